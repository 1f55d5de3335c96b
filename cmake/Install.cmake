# SPDX-License-Identifier: MIT
# cmake --install: the shared library (libquillon.so with its SONAME links, or Quillon.dll with
# its import library), the simulated library for hosts' tests, the public header, the quillon
# tool with its manual page and bash completion, the udev rule (Linux), a CMake package (find_package(Quillon) -> Quillon::quillon) and
# quillon.pc. Both package files find the rest relative to where they are installed, so a prefix
# given only at install time (cmake --install build --prefix DIR) works too.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUILLON_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quillon)
set(quillon_installed_targets quillon_shared)
if(TARGET quillon_sim_shared)
  list(APPEND quillon_installed_targets quillon_sim_shared)
endif()
install(TARGETS ${quillon_installed_targets} EXPORT QuillonTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/quillon/quillon.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon)
if(TARGET quillon_cli)
  install(TARGETS quillon_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET quillon_docs)
  install(FILES ${PROJECT_BINARY_DIR}/quillon.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PROJECT_BINARY_DIR}/quillon.bash-completion DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
          RENAME quillon)
endif()
if(WIN32 AND MINGW)
  # For hosts that make their own import library (lib /def:Quillon.def).
  install(FILES ${PROJECT_BINARY_DIR}/Quillon.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()

install(EXPORT QuillonTargets NAMESPACE Quillon:: DESTINATION ${QUILLON_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillonConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/QuillonConfig.cmake INSTALL_DESTINATION ${QUILLON_CMAKE_DIR})
# A host asking for 1.x gets any 1.y: the exports only grow within a major version (the SONAME's).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QuillonConfig.cmake ${PROJECT_BINARY_DIR}/QuillonConfigVersion.cmake
        DESTINATION ${QUILLON_CMAKE_DIR})

# quillon.pc, with the prefix taken from the file's own place (${pcfiledir}).
set(QUILLON_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QUILLON_PC_TO_PREFIX /prefix/${QUILLON_PKGCONFIG_DIR} /prefix)
string(REGEX REPLACE "/$" "" QUILLON_PC_TO_PREFIX "${QUILLON_PC_TO_PREFIX}")
set(QUILLON_PC_LIBS "-lquillon")
if(WIN32)
  set(QUILLON_PC_LIBS "-lQuillon")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillon.pc.in ${PROJECT_BINARY_DIR}/quillon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillon.pc DESTINATION ${QUILLON_PKGCONFIG_DIR})

# The udev rule. udev reads rules from /etc/udev/rules.d (and /usr/lib/udev/rules.d) only, so an
# install for this machine (prefix /, /usr or /usr/local) puts it into /etc/udev/rules.d; any other
# prefix (a staging or temporary folder, /opt/...) keeps it inside the prefix, in
# <prefix>/lib/udev/rules.d, instead of writing to the system's /etc behind the prefix's back.
# The choice is made at install time, when the final prefix is known. QUILLON_UDEV_RULES_DIR
# overrides it (absolute, or relative to the prefix).
if(UNIX AND NOT APPLE)
  # Build folders configured before this choice cached /etc/udev/rules.d as a default, not as
  # a user's choice: forget it, or an install into a temporary prefix would write into /etc.
  get_property(quillon_udev_help CACHE QUILLON_UDEV_RULES_DIR PROPERTY HELPSTRING)
  if(quillon_udev_help STREQUAL "Where cmake --install puts the udev rule")
    unset(QUILLON_UDEV_RULES_DIR CACHE)
  endif()
  set(QUILLON_UDEV_RULES_DIR "" CACHE STRING
      "Where cmake --install puts the udev rule (empty: /etc/udev/rules.d for a system prefix, else <prefix>/lib/udev/rules.d)")
  set(quillon_udev_rule ${PROJECT_SOURCE_DIR}/udev/70-quillon.rules)
  install(CODE "
    set(quillon_udev_dir \"${QUILLON_UDEV_RULES_DIR}\")
    if(quillon_udev_dir STREQUAL \"\")
      if(CMAKE_INSTALL_PREFIX MATCHES \"^/(usr(/local)?)?/*$\")
        set(quillon_udev_dir /etc/udev/rules.d)
      else()
        set(quillon_udev_dir \"\${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d\")
      endif()
    elseif(NOT IS_ABSOLUTE \"\${quillon_udev_dir}\")
      set(quillon_udev_dir \"\${CMAKE_INSTALL_PREFIX}/\${quillon_udev_dir}\")
    endif()
    file(INSTALL DESTINATION \"\${quillon_udev_dir}\" TYPE FILE FILES \"${quillon_udev_rule}\")
  ")
endif()
