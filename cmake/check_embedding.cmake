# ctest entry example.embedding: docs/embedding.md, the document for
# programmers who use the runner, taken as it is written. Its CMakeLists.txt
# and run_command.cpp blocks become a fresh project, its build commands build
# that project against an installed tree, and the program must do what the
# document says. The two blocks must also be examples/ verbatim, so that
# neither copy drifts.
#
# The build commands are run as written, with <quillex> and <install>
# filled in; the test adds only what its own build uses: the generator and
# configuration, and in the toolchain file's path the name of its own
# toolchain file in place of the document's, which the install tree must
# hold (none on a native build).
#
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DGENERATOR=... [-DTOOLCHAIN=...]
#         [-DCONFIG=...] [-DEMULATOR=...] -P check_embedding.cmake
set(work "${BUILD_DIR}/embedding-check")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${work}" RESULT_VARIABLE result OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  if(NOT result EQUAL 0)
    string(REPLACE ";" " " line "${ARGN}")
    message(FATAL_ERROR "failed (${result}): ${line}\n${out}")
  endif()
endfunction()

set(document docs/embedding.md)
file(READ "${SOURCE_DIR}/${document}" section)

# The first block fenced as ```<fence> after <marker> in the document.
function(block_after marker fence outvar)
  string(FIND "${section}" "${marker}" at)
  if(at LESS 0)
    message(FATAL_ERROR "${document} lacks ${marker}")
  endif()
  string(SUBSTRING "${section}" ${at} -1 tail)
  set(open "```${fence}\n")
  string(FIND "${tail}" "${open}" at)
  if(at LESS 0)
    message(FATAL_ERROR "no ${open} block after ${marker}")
  endif()
  string(LENGTH "${open}" n)
  math(EXPR at "${at} + ${n}")
  string(SUBSTRING "${tail}" ${at} -1 tail)
  string(FIND "${tail}" "\n```" end)
  if(end LESS 0)
    message(FATAL_ERROR "the ${fence} block after ${marker} is not closed")
  endif()
  math(EXPR end "${end} + 1")
  string(SUBSTRING "${tail}" 0 ${end} body)
  set(${outvar} "${body}" PARENT_SCOPE)
endfunction()

block_after("`myhost/CMakeLists.txt`" cmake lists)
block_after("`myhost/run_command.cpp`" cpp program)
block_after("Build it against the installed tree" sh commands)

foreach(pair "lists;CMakeLists.txt" "program;run_command.cpp")
  list(GET pair 0 var)
  list(GET pair 1 name)
  file(READ "${SOURCE_DIR}/examples/${name}" original)
  if(NOT "${${var}}" STREQUAL "${original}")
    message(FATAL_ERROR "the ${name} of ${document} is not examples/${name} verbatim")
  endif()
  file(WRITE "${work}/myhost/${name}" "${${var}}")
endforeach()

set(config_args)
if(CONFIG)
  set(config_args --config "${CONFIG}")
endif()
run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${work}/install" ${config_args})

string(REPLACE "\n" ";" lines "${commands}")
set(ran 0)
foreach(line IN LISTS lines)
  if(line STREQUAL "")
    continue()
  endif()
  string(REPLACE "<quillex>" "${SOURCE_DIR}" line "${line}")
  string(REPLACE "<install>" "${work}/install" line "${line}")
  separate_arguments(args UNIX_COMMAND "${line}")
  list(POP_FRONT args tool)
  if(NOT tool STREQUAL "cmake")
    message(FATAL_ERROR "the build commands of ${document} run ${tool}, not cmake: ${line}")
  endif()
  # The document names the x86-64 gcc toolchain file of the install tree; the
  # install tree is of the build under test, whose toolchain file (i686,
  # clang) it holds in the same folder.
  set(kept)
  foreach(arg IN LISTS args)
    if(arg MATCHES "^-DCMAKE_TOOLCHAIN_FILE=(.*)$")
      if(NOT TOOLCHAIN)
        continue()
      endif()
      get_filename_component(folder "${CMAKE_MATCH_1}" DIRECTORY)
      get_filename_component(own "${TOOLCHAIN}" NAME)
      set(arg "-DCMAKE_TOOLCHAIN_FILE=${folder}/${own}")
      if(NOT EXISTS "${folder}/${own}")
        message(FATAL_ERROR "the install tree has no ${folder}/${own}, the toolchain file ${document} names")
      endif()
    endif()
    list(APPEND kept "${arg}")
  endforeach()
  set(args ${kept})
  list(GET args 0 verb)
  if(verb STREQUAL "--build")
    list(APPEND args ${config_args})
  else()
    list(APPEND args -G "${GENERATOR}")
    if(CONFIG)
      list(APPEND args "-DCMAKE_BUILD_TYPE=${CONFIG}")
    endif()
  endif()
  run("${CMAKE_COMMAND}" ${args})
  math(EXPR ran "${ran} + 1")
endforeach()
if(ran LESS 2)
  message(FATAL_ERROR "the build commands of ${document} are not a configure and a build:\n${commands}")
endif()

include("${CMAKE_CURRENT_LIST_DIR}/example_runs.cmake")
check_example_runs("${work}/myhost/build" "the project of ${document}" ${EMULATOR})
