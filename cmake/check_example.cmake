# ctest entry example.package: installs the build into a folder under the
# build tree, builds examples/ against that install tree with the same
# toolchain and generator (find_package(QuillexRunner)), and runs the
# example: its output, the command's exit code (3 for "exit 3") and Kill's
# (10), so that the runner's package never breaks unnoticed.
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... [-DTOOLCHAIN=...]
#         [-DCONFIG=...] [-DEMULATOR=...] -P check_example.cmake
set(work "${BUILD_DIR}/example")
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
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${work}/install" ${config_args})

set(configure_args -G "${GENERATOR}" "-DCMAKE_PREFIX_PATH=${work}/install")
if(TOOLCHAIN)
  list(APPEND configure_args "-DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}")
endif()
if(CONFIG)
  list(APPEND configure_args "-DCMAKE_BUILD_TYPE=${CONFIG}")
endif()
run("${CMAKE_COMMAND}" -S "${SOURCE_DIR}/examples" -B "${work}/build" ${configure_args})
run("${CMAKE_COMMAND}" --build "${work}/build" ${config_args})

file(GLOB_RECURSE exe "${work}/build/run_command.exe")
if(NOT exe)
  message(FATAL_ERROR "the example built no run_command.exe")
endif()
list(GET exe 0 exe)
include("${CMAKE_CURRENT_LIST_DIR}/example_runs.cmake")
check_example_runs("${exe}" ${EMULATOR})
