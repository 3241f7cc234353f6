# Run by ctest before and after the tests (CTestCustom.cmake in the build
# folder): the tests and the Wine wrapper leave one file in DIR for every
# launch they tried once more after Wine's transient failure to start a
# process; at the end their counts are printed.
#   cmake -DMODE=clear|report -DDIR=<build>/launch-retries -P launch_retries.cmake
if(MODE STREQUAL "clear")
  file(REMOVE_RECURSE "${DIR}")
  return()
endif()

function(_quillex_report prefix title)
  file(GLOB files "${DIR}/${prefix}-*.txt")
  list(LENGTH files count)
  message("${title}: ${count}")
  list(SORT files)
  foreach(f IN LISTS files)
    file(READ "${f}" text)
    string(STRIP "${text}" text)
    message("  ${text}")
  endforeach()
endfunction()

_quillex_report(launch "launch retries")
_quillex_report(start "test program start retries")
