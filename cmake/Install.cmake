# SPDX-License-Identifier: MIT
# cmake --install: the shared library (libquillon.so with its SONAME links, or Quillon.dll with
# its import library), the simulated library for hosts' tests, the public header, the quillon
# tool with its manual page and bash completion, the udev rule (Linux), a CMake package
# (find_package(Quillon) -> Quillon::quillon), quillon.pc and the Python binding. Both package files find the rest relative to where they are installed, so a prefix
# given only at install time (cmake --install build --prefix DIR) works too.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILLON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillon)

# Components, for packagers who split the install (cmake --install build --component NAME):
#   runtime      libquillon.so.1 and its versioned file (Quillon.dll), the udev rule
#   development  the headers, the libquillon.so link, the import library, quillon.pc, the CMake package
#   tools        the quillon tool, its manual page and bash completion
#   simulated    libquillon_sim.so.1 and its link (Quillon_sim.dll), and its part of the CMake package
#   python       the Python binding
install(TARGETS quillon_shared EXPORT QuillonTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
if(TARGET quillon_sim_shared)
  # Preloaded by name (LD_PRELOAD=.../libquillon_sim.so), not linked: its link goes with it.
  install(TARGETS quillon_sim_shared EXPORT QuillonSimTargets
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT simulated
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulated NAMELINK_COMPONENT simulated
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT simulated)
  install(EXPORT QuillonSimTargets NAMESPACE Quillon:: DESTINATION ${QUILLON_CMAKE_DIR} COMPONENT simulated)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/quillon/quillon.h ${QUILLON_GENERATED_INCLUDE}/quillon/quillon_version.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon COMPONENT development)
if(TARGET quillon_cli)
  install(TARGETS quillon_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET quillon_docs)
  install(FILES ${PROJECT_BINARY_DIR}/quillon.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  install(FILES ${PROJECT_BINARY_DIR}/quillon.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME quillon COMPONENT tools)
endif()
if(WIN32 AND MINGW)
  # For hosts that make their own import library (lib /def:Quillon.def).
  install(FILES ${PROJECT_BINARY_DIR}/Quillon.def DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
endif()

install(EXPORT QuillonTargets NAMESPACE Quillon:: DESTINATION ${QUILLON_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillonConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuillonConfig.cmake INSTALL_DESTINATION ${QUILLON_CMAKE_DIR})
# A host asking for 1.x gets any 1.y: the exports only grow within a major version (the SONAME's).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillonConfig.cmake ${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
        DESTINATION ${QUILLON_CMAKE_DIR} COMPONENT development)

# quillon.pc, with the prefix taken from the file's own place (${pcfiledir}).
set(QUILLON_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QUILLON_PC_TO_PREFIX /prefix/${QUILLON_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" QUILLON_PC_TO_PREFIX "${QUILLON_PC_TO_PREFIX}")
set(QUILLON_PC_LIBS "-lquillon")
if(WIN32)
  set(QUILLON_PC_LIBS "-lQuillon")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillon.pc.in ${PROJECT_BINARY_DIR}/quillon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillon.pc DESTINATION ${QUILLON_PKGCONFIG_DIR} COMPONENT development)

# The udev rule, where udev reads it for the prefix of the install: /usr/lib/udev/rules.d for
# prefix /usr (where distributions put rules), /lib/udev/rules.d for /, /etc/udev/rules.d for
# /usr/local (udev does not read /usr/local); any other prefix (a staging or temporary folder,
# /opt/...) keeps it inside, in <prefix>/lib/udev/rules.d, instead of writing to the system's
# folders behind the prefix's back. The choice is made at install time, when the final prefix is
# known; QUILLON_UDEV_RULES_DIR overrides it (absolute, or relative to the prefix).
if(UNIX AND NOT APPLE)
  # Build folders configured before this choice cached /etc/udev/rules.d as a default, not as
  # a user's choice: forget it, or an install into a temporary prefix would write into /etc.
  get_property(quillon_udev_help CACHE QUILLON_UDEV_RULES_DIR PROPERTY HELPSTRING)
  if(quillon_udev_help STREQUAL "Where cmake --install puts the udev rule")
    unset(QUILLON_UDEV_RULES_DIR CACHE)
  endif()
  set(QUILLON_UDEV_RULES_DIR "" CACHE STRING
      "Where cmake --install puts the udev rule (empty: chosen by the prefix, see cmake/Install.cmake)")
  set(quillon_udev_choice [=[
    if(quillon_udev_dir STREQUAL "")
      if(prefix MATCHES "^/usr/*$")
        set(quillon_udev_dir /usr/lib/udev/rules.d)
      elseif(prefix MATCHES "^/*$")
        set(quillon_udev_dir /lib/udev/rules.d)
      elseif(prefix MATCHES "^/usr/local/*$")
        set(quillon_udev_dir /etc/udev/rules.d)
      else()
        set(quillon_udev_dir "${prefix}/lib/udev/rules.d")
      endif()
    elseif(NOT IS_ABSOLUTE "${quillon_udev_dir}")
      set(quillon_udev_dir "${prefix}/${quillon_udev_dir}")
    endif()
  ]=])
  # The same choice for the configured prefix, which the tool names in its hints and manual page.
  set(quillon_udev_dir "${QUILLON_UDEV_RULES_DIR}")
  set(prefix "${CMAKE_INSTALL_PREFIX}")
  cmake_language(EVAL CODE "${quillon_udev_choice}")
  set(QUILLON_UDEV_RULE_PATH "${quillon_udev_dir}/70-quillon.rules")
  if(TARGET quillon_cli_lib)
    target_compile_definitions(quillon_cli_lib PRIVATE QUILLON_UDEV_RULE_PATH="${QUILLON_UDEV_RULE_PATH}")
  endif()
  set(quillon_udev_rule ${PROJECT_SOURCE_DIR}/udev/70-quillon.rules)
  install(CODE "
    set(quillon_udev_dir \"${QUILLON_UDEV_RULES_DIR}\")
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    ${quillon_udev_choice}
    file(INSTALL DESTINATION \"\${quillon_udev_dir}\" TYPE FILE FILES \"${quillon_udev_rule}\")
  " COMPONENT runtime)
endif()

# The Python binding, for the system's Python (cmake/InstallPython.cmake chooses the folder).
if(UNIX AND NOT CMAKE_CROSSCOMPILING)
  set(quillon_default_python python3)
  if(EXISTS /usr/bin/python3)
    set(quillon_default_python /usr/bin/python3)  # the system's, not one of a user's PATH
  endif()
  set(QUILLON_PYTHON "${quillon_default_python}" CACHE STRING "The Python whose search path the binding is installed into")
  set(QUILLON_PYTHON_DIR "" CACHE STRING "Where cmake --install puts the Python binding (empty: where QUILLON_PYTHON finds it)")
  set(quillon_python_version_file ${PROJECT_BINARY_DIR}/python/_version.py)
  file(CONFIGURE OUTPUT ${quillon_python_version_file}
       CONTENT "# SPDX-License-Identifier: MIT\n# Written by the build from project().\nversion = \"${PROJECT_VERSION}\"\n")
  install(CODE "
    set(quillon_python \"${QUILLON_PYTHON}\")
    set(quillon_python_package \"${PROJECT_SOURCE_DIR}/python/quillon\")
    set(quillon_python_version_file \"${quillon_python_version_file}\")
    set(quillon_python_dir \"${QUILLON_PYTHON_DIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallPython.cmake\")
  " COMPONENT python)
endif()
