// The console this process shares with the children it runs, made with its
// window hidden where the process has none (a launch asks for it where this
// process has no standard error).
#pragma once

#include <windows.h>

// TRUE from a successful AllocConsole until the shutdown release.
extern BOOL g_bConsoleAllocated;

// Gives the process a console with its window hidden; returns g_bConsoleAllocated.
BOOL EnsureHiddenConsole();
// Shutdown release: frees the console if this process allocated it.
void ReleaseHiddenConsole();
