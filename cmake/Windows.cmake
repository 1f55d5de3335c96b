# SPDX-License-Identifier: MIT
# Windows additions to the build of Quillon.dll (included from the top-level CMakeLists.txt when
# WIN32): the version resource, the export surface, and the host program that loads the DLL.
enable_language(RC)

# Version resource: "1.0.60.63" from the project version.
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillon.rc.in ${PROJECT_BINARY_DIR}/quillon.rc @ONLY)
target_sources(quillon_shared PRIVATE ${PROJECT_BINARY_DIR}/quillon.rc)

# Exactly the functions marked QUILLON_API (__declspec(dllexport)) are exported, by their plain C
# names; nothing is exported automatically. A .def of the exports is written beside the import
# library for hosts that make their own import library (lib /def:Quillon.def).
if(MINGW)
  string(APPEND CMAKE_SHARED_LINKER_FLAGS " -Wl,--major-subsystem-version,6,--minor-subsystem-version,0")  # CancelIoEx, GetTickCount64: Vista on
  target_link_options(quillon_shared PRIVATE -Wl,--exclude-all-symbols
                      -Wl,--output-def,${PROJECT_BINARY_DIR}/Quillon.def)
endif()

# Programs linked with the static library call the exports directly, not through the DLL's
# import table.
target_compile_definitions(quillon_core INTERFACE QUILLON_STATIC)

# tests/host: loads Quillon.dll at run time, as a host application does; it links nothing of ours.
if(QUILLON_TESTS)
  file(GLOB QUILLON_HOST_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/host/*.cpp)
  if(QUILLON_HOST_SOURCES)
    add_executable(quillon_host ${QUILLON_HOST_SOURCES})
    target_include_directories(quillon_host PRIVATE ${PROJECT_SOURCE_DIR}/include ${QUILLON_GENERATED_INCLUDE})
    target_link_libraries(quillon_host PRIVATE version)
    add_dependencies(quillon_host quillon_shared)
    quillon_warnings(quillon_host)
  endif()
endif()
