# What `cmake --install` puts in place, and the ZIP that cpack makes of it.
#
#   Application (the ZIP):  bin/quillex.exe, README.txt (for users, with the
#                           version), LICENSE.txt, THIRD-PARTY-NOTICES.txt (MinGW
#                           builds), docs/screenshot.png
#   Development:            the runner as a library for other programs:
#                           include/runner/command_runner.h (with the hidden_console.h it
#                           includes), include/platform/platform.h,
#                           lib/libquillex_runner.a, lib/libquillex_platform.a, the
#                           CMake package QuillexRunner (target Quillex::runner) and,
#                           beside it, the toolchain file of a cross build
include(CMakePackageConfigHelpers)

if(TARGET quillex)
  install(TARGETS quillex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Application)
endif()
# The users' README and the licence, as text files that Notepad shows on
# every Windows (CR LF). The developers' README.md stays in the sources: its
# build, tests and quick start do not apply to someone who unzipped Quillex.
# A MinGW build holds parts of the toolchain's runtime, whose notices come
# along (below); the users' README says so.
if(MSVC)
  set(QUILLEX_README_NOTICES "")
else()
  set(QUILLEX_README_NOTICES " bin\\quillex.exe also holds parts of the\n\
runtime of the compiler it was built with (mingw-w64, libgcc, libstdc++);\n\
THIRD-PARTY-NOTICES.txt names them with their licences and notices.")
endif()
string(LENGTH "Quillex ${PROJECT_VERSION}" QUILLEX_README_TITLE_LENGTH)
string(REPEAT "=" ${QUILLEX_README_TITLE_LENGTH} QUILLEX_README_RULE)
# Filled in first, then given CR LF line ends, also on the lines a value
# brought in.
configure_file(${PROJECT_SOURCE_DIR}/docs/user-readme.txt.in ${CMAKE_BINARY_DIR}/package/README.lf.txt @ONLY)
configure_file(${CMAKE_BINARY_DIR}/package/README.lf.txt ${CMAKE_BINARY_DIR}/package/README.txt
               @ONLY NEWLINE_STYLE CRLF)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${CMAKE_BINARY_DIR}/package/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
install(FILES ${CMAKE_BINARY_DIR}/package/README.txt ${CMAKE_BINARY_DIR}/package/LICENSE.txt
        DESTINATION . COMPONENT Application)
# A MinGW build (gcc or clang) links parts of the toolchain's runtime into
# quillex.exe: the mingw-w64 C runtime, winpthreads, libgcc and libstdc++.
# Their licences, and the notices some of them ask for in every binary
# distribution, go beside LICENSE.txt. (MSVC's static runtime asks for none.)
if(NOT MSVC)
  configure_file(${PROJECT_SOURCE_DIR}/docs/third-party-notices.txt
                 ${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt DESTINATION . COMPONENT Application)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/docs/screenshot.png DESTINATION docs COMPONENT Application)

# The runner library. Consumers name it Quillex::runner; the platform layer
# under it comes along as Quillex::platform.
set_target_properties(quillex_runner PROPERTIES EXPORT_NAME runner)
set_target_properties(quillex_platform PROPERTIES EXPORT_NAME platform)
target_include_directories(quillex_runner PUBLIC $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
install(TARGETS quillex_runner quillex_platform EXPORT QuillexRunnerTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/runner/command_runner.h ${PROJECT_SOURCE_DIR}/runner/hidden_console.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/runner COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/platform/platform.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/platform COMPONENT Development)

set(QUILLEX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QuillexRunner)
install(EXPORT QuillexRunnerTargets NAMESPACE Quillex:: DESTINATION ${QUILLEX_PACKAGE_DIR}
        COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QuillexRunnerConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/package/QuillexRunnerConfig.cmake
                              INSTALL_DESTINATION ${QUILLEX_PACKAGE_DIR})
# Same major version: the runner's header is its interface, and only a major
# version may change it incompatibly.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/QuillexRunnerConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/QuillexRunnerConfig.cmake
              ${CMAKE_BINARY_DIR}/package/QuillexRunnerConfigVersion.cmake
        DESTINATION ${QUILLEX_PACKAGE_DIR} COMPONENT Development)
# A host cross-built from Linux needs the toolchain the runner was built
# with (a 64-bit runner does not fit a 32-bit host): the one of this build,
# under its own name, beside the package.
if(CMAKE_TOOLCHAIN_FILE)
  get_filename_component(QUILLEX_TOOLCHAIN_FILE "${CMAKE_TOOLCHAIN_FILE}" ABSOLUTE)
  get_filename_component(QUILLEX_TOOLCHAIN_DIR "${QUILLEX_TOOLCHAIN_FILE}" DIRECTORY)
  if(QUILLEX_TOOLCHAIN_DIR STREQUAL "${PROJECT_SOURCE_DIR}/cmake")
    install(FILES ${QUILLEX_TOOLCHAIN_FILE} DESTINATION ${QUILLEX_PACKAGE_DIR} COMPONENT Development)
  endif()
endif()

# cpack -G ZIP: Quillex-<version>-win64.zip (win32 for a 32-bit build) with
# the application alone.
set(CPACK_PACKAGE_NAME Quillex)
set(CPACK_PACKAGE_VENDOR "the Quillex developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Runs a console command and shows its output live")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(CPACK_SYSTEM_NAME win64)
else()
  set(CPACK_SYSTEM_NAME win32)
endif()
set(CPACK_GENERATOR ZIP)
# One archive of the Application component; the runner's files are for
# developers and come from `cmake --install`.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};Application;/")
include(CPack)
