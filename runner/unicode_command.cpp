// The runner's UTF-16 forms: commands that reach cmd.exe as given, input
// that is written only when it converts exactly, and output in UTF-16.
#include "runner/unicode_command.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/platform.h"
#include "runner/command_runner.h"
#include "runner/console_text.h"

bool FormatProcessorLine(BOOL, DWORD dwFlags, const wchar_t* pwszCommand, ProcessorLine& line)
{
    // The same plain forms as for an ANSI command, counted in UTF-16 units.
    const bool bPersistent = (dwFlags & RF_PERSISTENT) != 0;
    const wchar_t* pwszCounted = bPersistent ? L"cmd.exe /A /K @echo off & prompt $S$H & " : L"cmd.exe /A /C ";
    if (std::wcslen(pwszCounted) + std::wcslen(pwszCommand) > size_t(RUNNER_MAX_COMMAND_LINE)) return false;
    line.strWideCommandLine = std::wstring(bPersistent ? L"cmd.exe /A /S /K \"@echo off & prompt $S$H & "
                                                       : L"cmd.exe /A /S /C \"") +
                              pwszCommand + L"\"";
    return true;
}

BOOL CreateProcessWide(const char* pszApplication, const wchar_t* pwszCommandLine, DWORD dwCreation,
                       STARTUPINFOEXA& si, PROCESS_INFORMATION& pi)
{
    // The processor's path is the system directory's, which the ANSI form
    // uses as well.
    const std::wstring strApplication = DecodeText(pszApplication, std::strlen(pszApplication), CP_ACP);
    std::vector<wchar_t> vecCommandLine(pwszCommandLine, pwszCommandLine + std::wcslen(pwszCommandLine) + 1);
    STARTUPINFOEXW siWide = {};
    siWide.StartupInfo.cb = si.StartupInfo.cb;  // the two forms have the same size
    siWide.StartupInfo.dwFlags = si.StartupInfo.dwFlags;
    siWide.StartupInfo.hStdInput = si.StartupInfo.hStdInput;
    siWide.StartupInfo.hStdOutput = si.StartupInfo.hStdOutput;
    siWide.StartupInfo.hStdError = si.StartupInfo.hStdError;
    siWide.lpAttributeList = si.lpAttributeList;
    return Platform::CreateProcessW(strApplication.c_str(), vecCommandLine.data(), nullptr, nullptr, TRUE,
                                    dwCreation, nullptr, nullptr, &siWide.StartupInfo, &pi);
}

int CommandRunner::Execute(const wchar_t* pwszCommand)
{
    if (m_bNT) return ExecuteAs(pwszCommand);
    // command.com takes ANSI text: the command goes only if it converts
    // exactly, and, as a persistent processor's input line, on to the code
    // page the console reads input in.
    std::string strAnsi;
    std::string strInput;
    const size_t nChars = pwszCommand ? std::wcslen(pwszCommand) : 0;
    if (pwszCommand != nullptr &&
        (!EncodeTextExactly(pwszCommand, nChars, CP_ACP, strAnsi) ||
         ((m_dwFlags & RF_PERSISTENT) && !EncodeInputExactly(pwszCommand, strInput, nullptr))))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return EXEC_FAILED;
    }
    return Execute(pwszCommand ? strAnsi.c_str() : nullptr);
}

bool CommandRunner::EncodeInputExactly(const std::wstring& strText, std::string& strBytes, UINT* puCodePage) const
{
    const UINT uCp = (m_dwFlags & RF_NO_OEM) ? CP_ACP : ConsoleInputCodePage();
    if (puCodePage != nullptr) *puCodePage = uCp;
    return EncodeTextExactly(strText.data(), strText.size(), uCp, strBytes);
}

BOOL CommandRunner::SendInputExact(const wchar_t* pwszText, UINT* puCodePage)
{
    std::string strBytes;
    if (!EncodeInputExactly(pwszText ? pwszText : L"", strBytes, puCodePage))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return FALSE;
    }
    if (strBytes.empty()) return TRUE;
    if (!SendToOpenRun(std::move(strBytes)))
    {
        SetLastError(ERROR_PIPE_NOT_CONNECTED);
        return FALSE;
    }
    return TRUE;
}

bool CommandRunner::SendCommandLine(const char* pszCommand)
{
    const std::string strCommand = pszCommand ? pszCommand : "";
    if (m_dwFlags & RF_NO_OEM)
    {
        SendInput((strCommand + "\r\n").c_str());  // the bytes as they are: nothing to lose
        return true;
    }
    return SendCommandLine(DecodeText(strCommand.data(), strCommand.size(), CP_ACP).c_str());
}

bool CommandRunner::SendCommandLine(const wchar_t* pwszCommand)
{
    const std::wstring strLine = std::wstring(pwszCommand ? pwszCommand : L"") + L"\r\n";
    std::string strBytes;
    if (!EncodeInputExactly(strLine, strBytes, nullptr))
    {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return false;
    }
    SendToOpenRun(std::move(strBytes));
    return true;
}

void CommandRunner::OnOutputW(const wchar_t* pwszChunk)
{
    if (pwszChunk == nullptr)
    {
        OnOutput(nullptr);
        return;
    }
    // The reader's own chunk goes on as its ANSI chunk, with the UTF-16
    // text beside it for a Unicode box.
    const char* pszChunk = DeliveredChunkOf(pwszChunk);
    if (pszChunk != nullptr)
    {
        OnOutput(pszChunk);
        return;
    }
    // Text of another origin (the break marker, a host's own): its ANSI
    // form, and this text beside it, for that one call.
    const size_t nChars = std::wcslen(pwszChunk);
    const std::string strAnsi = EncodeText(pwszChunk, nChars, CP_ACP);
    DeliveredTextScope scope(strAnsi.c_str(), strAnsi.size(), pwszChunk, nChars);
    OnOutput(strAnsi.c_str());
}
