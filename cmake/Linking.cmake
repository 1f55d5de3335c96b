# SPDX-License-Identifier: MIT
# Link options of the products.
#
# Windows: a Release build is what is shipped, so it is linked without a symbol table and without
# the debug sections that the statically linked compiler runtime brings along (Quillon.dll of a
# RelWithDebInfo build is about seven times the size).
if(MINGW)
  add_link_options("$<$<CONFIG:Release,MinSizeRel>:-s>")
endif()

# The C++ runtime of the quillon tool. Linked in by default: loading and binding the shared
# libstdc++ costs each run of the tool about 0.6 ms (measured: `quillon --help` 1.6 ms with it,
# 1.0 ms with the runtime linked in, an empty C program 0.8 ms), which is most of what the tool
# takes beyond a C program for `sfs info` of a 16 MiB image (bench_tool_process). Only the tool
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
