// The command processor's line for a command, in the command's own form:
// ANSI for CreateProcessA, UTF-16 for CreateProcessW.
#pragma once

#include <windows.h>

#include <string>

struct ProcessorLine
{
    std::string strCommandLine;       // the ANSI line, when the child gets one
    std::string strFirstInput;        // command.com's first command, as an input line
    std::wstring strWideCommandLine;  // the UTF-16 line (NT family), when the child gets that one
};

// The processor's line for pszCommand, the command quoted after /S on the
// NT family; false when its plain form is longer than
// RUNNER_MAX_COMMAND_LINE characters (UTF-16 units for a UTF-16 command).
// A UTF-16 command is formatted for the NT family only.
bool FormatProcessorLine(BOOL bNT, DWORD dwFlags, const char* pszCommand, ProcessorLine& line);
bool FormatProcessorLine(BOOL bNT, DWORD dwFlags, const wchar_t* pwszCommand, ProcessorLine& line);

// CreateProcessW through the platform layer with the same start-up data
// as CreateProcessA would get (si: no strings in it).
BOOL CreateProcessWide(const char* pszApplication, const wchar_t* pwszCommandLine, DWORD dwCreation,
                       STARTUPINFOEXA& si, PROCESS_INFORMATION& pi);
