# SPDX-License-Identifier: MIT
# The C++ runtime of the quillon tool. Linked in by default: a process that loads the shared
# libstdc++ spends more on binding it than `quillon sfs info` spends on a 16 MiB image's CRC
# (measured: `quillon --help` 1.6 ms shared, 1.0 ms linked in; a C program 0.8 ms). Only the tool
# takes it; libquillon.so and libquillon_sim.so keep the shared runtime of the host that loads
# them. A distribution that wants every program on its shared runtime (security updates without
# a rebuild) configures -DQUILLON_STATIC_CXX_RUNTIME=OFF.
option(QUILLON_STATIC_CXX_RUNTIME "Link the C++ runtime statically into the quillon tool" ON)

function(quillon_tool_runtime target)
  # Sanitizer runtimes replace operator new and friends, which a linked-in libstdc++ would hide.
  if(QUILLON_STATIC_CXX_RUNTIME AND NOT QUILLON_SANITIZE AND NOT WIN32
     AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
