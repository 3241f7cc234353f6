# ctest entry package.zip: makes the application's ZIP as `cpack -G ZIP`
# does, into a folder of its own, unpacks it and checks that it holds the
# application and its README under Quillex-<version>-win64/.
#
#   cmake -DBUILD_DIR=... -DCPACK=... -DVERSION=... [-DCONFIG=...] -P check_package.cmake
set(work "${BUILD_DIR}/package-check")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}/unpacked")

set(config_args)
if(CONFIG)
  set(config_args -C "${CONFIG}")
endif()
execute_process(COMMAND "${CPACK}" -G ZIP -B "${work}" --config "${BUILD_DIR}/CPackConfig.cmake" ${config_args}
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cpack failed (${result}):\n${out}")
endif()

set(name "Quillex-${VERSION}-win64")
if(NOT EXISTS "${work}/${name}.zip")
  file(GLOB made "${work}/*.zip")
  message(FATAL_ERROR "no ${name}.zip; cpack made: ${made}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${work}/${name}.zip" WORKING_DIRECTORY "${work}/unpacked"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${name}.zip does not unpack")
endif()
foreach(file bin/quillex.exe README.md)
  if(NOT EXISTS "${work}/unpacked/${name}/${file}")
    message(FATAL_ERROR "${name}.zip lacks ${name}/${file}")
  endif()
endforeach()
message(STATUS "${name}.zip holds bin/quillex.exe and README.md")
