# ctest entry package.zip: makes the application's ZIP as `cpack -G ZIP`
# does, into a folder of its own, unpacks it and checks that it holds the
# application, the users' README with the version and the licence under the
# folder that CPack names (Quillex-<version>-win64/, win32 for a 32-bit build),
# and, with NOTICES (a MinGW build), the notices of every part of the
# toolchain's runtime that quillex.exe is seen to hold.
#
#   cmake -DBUILD_DIR=... -DCPACK=... -DVERSION=... [-DCONFIG=...] [-DNOTICES=ON]
#         -P check_package.cmake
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
# Every text file has CR LF line ends throughout, which every Notepad shows
# (file(READ) drops the CRs; the bytes show them).
set(texts README.txt LICENSE.txt)
if(NOTICES)
  list(APPEND texts THIRD-PARTY-NOTICES.txt)
endif()
foreach(file ${texts})
  if(NOT EXISTS "${top}/${file}")
    message(FATAL_ERROR "${name}.zip lacks ${name}/${file}")
  endif()
  file(READ "${top}/${file}" bytes HEX)
  string(REGEX REPLACE "(..)" "\\1 " bytes "${bytes}")
  string(FIND "${bytes}" "0d 0a " crlf)
  string(REPLACE "0d 0a " "" bytes "${bytes}")
  if(crlf EQUAL -1 OR bytes MATCHES "(^| )0a ")
    message(FATAL_ERROR "${name}/${file} has line ends other than CR LF")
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
if(NOTICES)
  require_texts("${readme}" "${name}/README.txt" "THIRD-PARTY-NOTICES.txt")
endif()
string(FIND "${readme}" "@" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "${name}/README.txt has a placeholder left:\n${readme}")
endif()
file(READ "${top}/LICENSE.txt" licence)
require_texts("${licence}" "${name}/LICENSE.txt" "MIT License" "Copyright (c) " "the Quillex developers"
              "WITHOUT WARRANTY")

# The parts of the toolchain's runtime linked into quillex.exe, each known by
# a text it leaves in the program (also in a stripped one), and the notice
# THIRD-PARTY-NOTICES.txt must then carry for it:
#   <part>|<regular expression for the program's strings>|<notice texts...>
set(parts
  "the mingw-w64 runtime|Mingw-w64 runtime failure|1. The mingw-w64 runtime|Zope Public License 2.1|Copyright (c) 2009-2016 the mingw-w64 project|Redistributions in binary form must reproduce the accompanying"
  "gdtoa|^Infinity$|2. gdtoa|Copyright (C) 1997-2001 Lucent Technologies|LUCENT DISCLAIMS ALL WARRANTIES"
  "winpthreads|winpthreads/src/|3. winpthreads|Copyright (c) 2011-2016 mingw-w64 project|Permission is hereby granted, free of charge|Copyright (c) 2010 Lockless Inc."
  "libgcc|GCC: \\(GNU\\)|4. libgcc and libstdc++|GCC RUNTIME LIBRARY EXCEPTION|Version 3.1, 31 March 2009"
  "libstdc++|__gnu_cxx|4. libgcc and libstdc++|Copyright (c) 1994 Hewlett-Packard Company|Copyright (c) 1996 Silicon Graphics Computer Systems, Inc.")
set(regexes)
foreach(part IN LISTS parts)
  string(REPLACE "|" ";" fields "${part}")
  list(GET fields 1 regex)
  list(APPEND regexes "${regex}")
endforeach()
list(JOIN regexes "|" any)
file(STRINGS "${top}/bin/quillex.exe" seen REGEX "${any}")
set(found)
if(EXISTS "${top}/THIRD-PARTY-NOTICES.txt")
  file(READ "${top}/THIRD-PARTY-NOTICES.txt" notices)
endif()
foreach(part IN LISTS parts)
  string(REPLACE "|" ";" fields "${part}")
  list(POP_FRONT fields what regex)
  set(hit OFF)
  foreach(line IN LISTS seen)
    if(line MATCHES "${regex}")
      set(hit ON)
      break()
    endif()
  endforeach()
  if(NOT hit)
    continue()
  endif()
  if(NOT EXISTS "${top}/THIRD-PARTY-NOTICES.txt")
    message(FATAL_ERROR "bin/quillex.exe holds ${what}, and ${name}.zip has no THIRD-PARTY-NOTICES.txt")
  endif()
  require_texts("${notices}" "${name}/THIRD-PARTY-NOTICES.txt (for ${what})" ${fields})
  list(APPEND found "${what}")
endforeach()
if(NOTICES AND NOT found)
  message(FATAL_ERROR "bin/quillex.exe shows none of the runtime's parts; the check's markers no longer fit")
endif()
list(JOIN found ", " found)
message(STATUS "${name}.zip holds bin/quillex.exe, README.txt for Quillex ${VERSION}, LICENSE.txt"
               " and the notices of the runtime parts in it: ${found}")
