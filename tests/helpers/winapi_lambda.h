// The calling convention of a captureless lambda that stands in for a Win32
// function or a thread procedure. On 32-bit x86 those are WINAPI (stdcall)
// while a lambda is cdecl: gcc and clang need the convention written after
// the lambda's parameter list. MSVC converts a captureless lambda to a
// pointer of any convention by itself and takes none written there.
#pragma once

#include <windows.h>

#if defined(_MSC_VER) && !defined(__clang__)
#define TEST_WINAPI
#else
#define TEST_WINAPI WINAPI
#endif
