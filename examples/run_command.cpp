// run_command: runs one command under cmd.exe with the Quillex runner,
// prints its output as it arrives and returns the command's exit code.
//
//   run_command [-t <milliseconds>] <command line...>
//
// With -t the command gets that long; then it is killed, and run_command
// returns 10, the code Kill gives. 125: the command could not be run.
//
// The command goes to cmd.exe in UTF-16, every character as given; the
// output comes back in UTF-16 as the console's code page decoded it (after
// "chcp 65001" every character), and is printed with WriteConsoleW to a
// console, or as UTF-8 to a file or pipe.
#include <runner/command_runner.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

// The runner calls OnOutputW on a reader thread of its own, with each chunk
// of the child's output and null once at the end. No output box and no
// message loop: it is the only sink.
class PrintingRunner : public CommandRunner
{
public:
    // TRUE: the NT family, whose command processor is cmd.exe. No output
    // box (nullptr). RF_KEEP_OBJECT: the runner outlives its run, so it can
    // live on the stack and tell how the command ended.
    PrintingRunner() : CommandRunner(TRUE, nullptr, RF_KEEP_OBJECT) {}

    void OnOutputW(const wchar_t* pwszChunk) override
    {
        if (pwszChunk == nullptr) return;  // the end; WaitForEnd returns after it
        Print(STD_OUTPUT_HANDLE, pwszChunk);
    }

    // To standard output or standard error (dwStd).
    static void Print(DWORD dwStd, const wchar_t* pwszText)
    {
        HANDLE hOut = GetStdHandle(dwStd);
        const DWORD dwChars = static_cast<DWORD>(std::wcslen(pwszText));
        DWORD dwMode = 0;
        DWORD dwWritten = 0;
        if (GetConsoleMode(hOut, &dwMode))
        {
            WriteConsoleW(hOut, pwszText, dwChars, &dwWritten, nullptr);
            return;
        }
        // A chunk never ends inside a character, so each converts whole.
        int nBytes = WideCharToMultiByte(CP_UTF8, 0, pwszText, static_cast<int>(dwChars), nullptr, 0, nullptr,
                                         nullptr);
        if (nBytes <= 0) return;
        std::string strUtf8(static_cast<size_t>(nBytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, pwszText, static_cast<int>(dwChars), &strUtf8[0], nBytes, nullptr,
                            nullptr);
        WriteFile(hOut, strUtf8.data(), static_cast<DWORD>(nBytes), &dwWritten, nullptr);
    }
};

// The arguments in UTF-16, as given (with MinGW: link with -municode).
int wmain(int argc, wchar_t** argv)
{
    DWORD dwLimit = INFINITE;
    int nFirst = 1;
    if (argc > 2 && std::wcscmp(argv[1], L"-t") == 0)
    {
        dwLimit = std::wcstoul(argv[2], nullptr, 10);
        nFirst = 3;
    }
    if (nFirst >= argc)
    {
        PrintingRunner::Print(STD_ERROR_HANDLE, L"usage: run_command [-t <milliseconds>] <command line...>\n");
        return 125;
    }
    std::wstring strCommand = argv[nFirst];
    for (int i = nFirst + 1; i < argc; ++i) strCommand += std::wstring(L" ") + argv[i];

    PrintingRunner runner;
    int nResult = runner.Execute(strCommand.c_str());
    DWORD dwError = GetLastError();
    if (nResult != EXEC_OK)
    {
        std::wstring strWhy = L"run_command: the command could not be started (" + std::to_wstring(nResult) +
                              L", error " + std::to_wstring(dwError) + L")\n";
        PrintingRunner::Print(STD_ERROR_HANDLE, strWhy.c_str());
        return 125;
    }
    // No message loop is needed: the wait blocks this thread until the
    // output has ended, or the time is up.
    if (!runner.WaitForEnd(dwLimit)) runner.Kill();
    return static_cast<int>(runner.GetExitCode());
}
