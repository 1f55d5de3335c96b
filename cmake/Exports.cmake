# SPDX-License-Identifier: MIT
# The export surface of libquillon.so: the C functions of include/quillon/quillon.h and nothing
# else. The objects are compiled with hidden visibility, and a version script generated from the
# header makes everything else local, template instantiations of the standard library included.
# The SONAME carries the major version: libquillon.so.1 -> libquillon.so.<project version>.

# Names of the functions the header marks QUILLON_API, in header order.
function(quillon_exported_names header out_var)
  file(STRINGS ${header} lines REGEX "^QUILLON_API ")
  set(names "")
  foreach(line ${lines})
    if(line MATCHES "([A-Za-z_][A-Za-z0-9_]*)\\(")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

# Applies the export surface and the versioned SONAME to a shared library target (ELF only).
function(quillon_export_only_api target header version)
  quillon_exported_names(${header} names)
  list(JOIN names ";\n    " symbols)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.map)
  file(CONFIGURE OUTPUT ${script} CONTENT "{\n  global:\n    ${symbols};\n  local: *;\n};\n" @ONLY)
  string(REGEX MATCH "^[0-9]+" major ${version})
  set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                        VERSION ${version} SOVERSION ${major} LINK_DEPENDS ${script})
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
endfunction()
