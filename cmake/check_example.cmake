# ctest entries example.package and example.subproject: build the host
# program of examples/ with the same toolchain and generator as this build,
# and run it: its output, the command's exit code (3 for "exit 3") and
# Kill's (10), so that neither way of taking the runner breaks unnoticed.
#
#   WAY=package     installs the build into a folder under the build tree and
#                   builds examples/ against that install tree
#                   (find_package(QuillexRunner)).
#   WAY=subproject  builds examples/subproject/, which takes this source tree
#                   with add_subdirectory; with no GoogleTest to be found, and
#                   none of the application, tests or benchmark may be built.
#
#   cmake -DWAY=... -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... [-DTOOLCHAIN=...]
#         [-DCONFIG=...] [-DEMULATOR=...] -P check_example.cmake
set(work "${BUILD_DIR}/example-${WAY}")
file(REMOVE_RECURSE "${work}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${line}\n${out}")
  endif()
  set(out "${out}" PARENT_SCOPE)
endfunction()

set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
set(configure_args -G "${GENERATOR}")
if(WAY STREQUAL "package")
  run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${work}/install" ${config_args})
  set(host "${SOURCE_DIR}/examples")
  list(APPEND configure_args "-DCMAKE_PREFIX_PATH=${work}/install")
elseif(WAY STREQUAL "subproject")
  set(host "${SOURCE_DIR}/examples/subproject")
  list(APPEND configure_args "-DQUILLEX_SOURCE_DIR=${SOURCE_DIR}" "-DQUILLEX_GTEST_DIR=${work}/no-googletest")
else()
  message(FATAL_ERROR "WAY is package or subproject, not \"${WAY}\"")
endif()
if(TOOLCHAIN)
  list(APPEND configure_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
if(CONFIG)
  list(APPEND configure_args "-DCMAKE_BUILD_TYPE=${CONFIG}")
endif()
run("${CMAKE_COMMAND}" -S "${host}" -B "${work}/build" ${configure_args})
run("${CMAKE_COMMAND}" --build "${work}/build" ${config_args})
if(WAY STREQUAL "subproject")
  file(GLOB_RECURSE extra "${work}/build/*quillex.exe" "${work}/build/*_tests.exe" "${work}/build/*bench*.exe"
       "${work}/build/*test_child.exe")
  if(extra)
    message(FATAL_ERROR "as a subproject Quillex built more than the runner: ${extra}")
  endif()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/example_runs.cmake")
check_example_runs("${work}/build" "the example" ${EMULATOR})
