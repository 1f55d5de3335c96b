# SPDX-License-Identifier: MIT
# The version header quillon/quillon_version.h, written from project()'s version into
# <dir>/quillon/ (a folder that goes on the include path beside include/).
function(quillon_version_header dir version)
  string(REPLACE "." ";" parts "${version}")
  list(LENGTH parts count)
  if(NOT count EQUAL 4)
    message(FATAL_ERROR "the project version '${version}' must have four numbers (major.minor.patch.build)")
  endif()
  list(GET parts 0 PROJECT_VERSION_MAJOR)
  list(GET parts 1 PROJECT_VERSION_MINOR)
  list(GET parts 2 PROJECT_VERSION_PATCH)
  list(GET parts 3 PROJECT_VERSION_TWEAK)
  set(PROJECT_VERSION ${version})
  get_filename_component(root ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/.. ABSOLUTE)
  configure_file(${root}/include/quillon/quillon_version.h.in ${dir}/quillon/quillon_version.h @ONLY)
endfunction()
