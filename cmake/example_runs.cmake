# What the example checks ask of a built run_command.exe, as docs/embedding.md
# says it behaves: it prints the command's output and returns its exit
# code, and a command killed when its time is up returns 10.
#
#   check_example_runs(<build folder> <what> [<emulator...>])
# finds run_command.exe in the build folder (<what> built it) and runs it.
function(check_example_runs folder what)
  set(emulator ${ARGN})
  file(GLOB_RECURSE exe "${folder}/run_command.exe")
  if(NOT exe)
    message(FATAL_ERROR "${what} built no run_command.exe")
  endif()
  list(GET exe 0 exe)
  execute_process(COMMAND ${emulator} "${exe}" echo example-says-hello
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0 OR NOT out MATCHES "example-says-hello")
    message(FATAL_ERROR "echo: result ${result}, the command's output not printed:\n${out}${err}")
  endif()
  execute_process(COMMAND ${emulator} "${exe}" "exit 3" RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 3)
    message(FATAL_ERROR "\"exit 3\" returned ${result}, not 3:\n${out}${err}")
  endif()
  execute_process(COMMAND ${emulator} "${exe}" -t 1000 "set /p x="
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  if(NOT result EQUAL 10)
    message(FATAL_ERROR "a command killed when its time was up returned ${result}, not 10:\n${out}${err}")
  endif()
  message(STATUS "${exe}: output printed, \"exit 3\" gave 3, Kill gave 10")
endfunction()
