# Cross-build Windows x86-64 executables with clang and lld on Debian/Ubuntu,
# against the headers and libraries of mingw-w64's posix gcc (the same C++
# library and threads as the gcc build): a second compiler for the same
# target. Needs clang, lld and g++-mingw-w64-x86-64-posix.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLEX_MINGW_TRIPLE x86_64-w64-mingw32)
set(QUILLEX_MINGW_ROOT /usr/${QUILLEX_MINGW_TRIPLE})
# gcc's own folder: libstdc++'s headers, libgcc and libstdc++ themselves.
# The posix flavour is the one whose C++ library has std::thread and
# std::mutex (GoogleTest needs them).
file(GLOB QUILLEX_GCC_DIRS LIST_DIRECTORIES true /usr/lib/gcc/${QUILLEX_MINGW_TRIPLE}/*-posix)
if(NOT QUILLEX_GCC_DIRS)
  message(FATAL_ERROR "no /usr/lib/gcc/${QUILLEX_MINGW_TRIPLE}/<version>-posix: "
                      "install g++-mingw-w64-x86-64-posix")
endif()
list(SORT QUILLEX_GCC_DIRS COMPARE NATURAL ORDER DESCENDING)
list(GET QUILLEX_GCC_DIRS 0 QUILLEX_GCC_DIR)

set(CMAKE_C_COMPILER   clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET   ${QUILLEX_MINGW_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${QUILLEX_MINGW_TRIPLE})
# Resources go through binutils' windres, which comes with the mingw-w64
# compilers.
set(CMAKE_RC_COMPILER ${QUILLEX_MINGW_TRIPLE}-windres)
set(CMAKE_SYSROOT ${QUILLEX_MINGW_ROOT})

# With the sysroot clang searches mingw-w64's C headers and libraries (and
# none of the host's); libstdc++'s headers it does not find in this layout:
# they come first, before clang's own headers, which libstdc++ reaches with
# #include_next.
set(QUILLEX_CXX_INCLUDE ${QUILLEX_GCC_DIR}/include/c++)
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES
  ${QUILLEX_CXX_INCLUDE} ${QUILLEX_CXX_INCLUDE}/${QUILLEX_MINGW_TRIPLE} ${QUILLEX_CXX_INCLUDE}/backward)
# lld links; -pthread brings winpthreads, which libstdc++'s threads use.
set(QUILLEX_LINK_FLAGS "-fuse-ld=lld -pthread -L${QUILLEX_GCC_DIR}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${QUILLEX_LINK_FLAGS}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${QUILLEX_LINK_FLAGS}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${QUILLEX_LINK_FLAGS}")

set(CMAKE_FIND_ROOT_PATH ${QUILLEX_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
