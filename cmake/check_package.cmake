# ctest entry package.zip: makes the application's ZIP as `cpack -G ZIP`
# does, into a folder of its own, unpacks it and checks that it holds the
# application, the users' README with the version and the licence under the
# folder that CPack names (Quillex-<version>-win64/, win32 for a 32-bit build).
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

# The name as CPack makes it, from the same configuration.
include("${BUILD_DIR}/CPackConfig.cmake")
set(name "${CPACK_PACKAGE_FILE_NAME}")
if(NOT name MATCHES "^Quillex-${VERSION}-")
  message(FATAL_ERROR "the package is named ${name}, not Quillex-${VERSION}-<system>")
endif()
if(NOT EXISTS "${work}/${name}.zip")
  file(GLOB made "${work}/*.zip")
  message(FATAL_ERROR "no ${name}.zip; cpack made: ${made}")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E tar xf "${work}/${name}.zip" WORKING_DIRECTORY "${work}/unpacked"
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${name}.zip does not unpack")
endif()
set(top "${work}/unpacked/${name}")
foreach(file bin/quillex.exe README.txt LICENSE.txt)
  if(NOT EXISTS "${top}/${file}")
    message(FATAL_ERROR "${name}.zip lacks ${name}/${file}")
  endif()
endforeach()

# What a user reads: the version, how to start Quillex on Windows and under
# Wine and what differs there; the licence with its holders.
# Both text files have CR LF line ends, which every Notepad shows (file(READ)
# drops the CRs; the bytes show them).
foreach(file README.txt LICENSE.txt)
  file(READ "${top}/${file}" head LIMIT 256 HEX)
  if(NOT head MATCHES "0d0a")
    message(FATAL_ERROR "${name}/${file} has no CR LF line ends")
  endif()
endforeach()
# Each text must be in content, which is shown when one is missing.
function(require_texts content what)
  foreach(text ${ARGN})
    string(FIND "${content}" "${text}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "${what} lacks \"${text}\":\n${content}")
    endif()
  endforeach()
endfunction()

file(READ "${top}/README.txt" readme)
string(FIND "${readme}" "Quillex ${VERSION}\n" at)
if(NOT at EQUAL 0)
  message(FATAL_ERROR "${name}/README.txt does not start with \"Quillex ${VERSION}\":\n${readme}")
endif()
require_texts("${readme}" "${name}/README.txt" "bin\\quillex.exe" "wine bin/quillex.exe"
              "What is different under Wine" "MIT")
string(FIND "${readme}" "@" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${name}/README.txt has a placeholder left:\n${readme}")
endif()
file(READ "${top}/LICENSE.txt" licence)
require_texts("${licence}" "${name}/LICENSE.txt" "MIT License" "Copyright (c) " "the Quillex developers"
              "WITHOUT WARRANTY")
message(STATUS "${name}.zip holds bin/quillex.exe, README.txt for Quillex ${VERSION} and LICENSE.txt")
