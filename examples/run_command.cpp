// run_command: runs one command under cmd.exe with the Quillex runner,
// prints its output as it arrives and returns the command's exit code.
//
//   run_command [-t <milliseconds>] [-d <folder>] [-n] <command line...>
//
// With -t the command gets that long; then it is killed, and run_command
// returns 10, the code Kill gives, and says so. -d runs the command in that
// folder, -n with its input ended at once (so that sort or more, which read
// to the end of their input, end). 125: the command could not be run.
#include <runner/command_runner.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// The runner calls OnOutput on a reader thread of its own, with each chunk
// of the child's output and null once at the end. No output box and no
// message loop: OnOutput is the only sink.
class PrintingRunner : public CommandRunner
{
public:
    // TRUE: the NT family, whose command processor is cmd.exe. No output
    // box (nullptr). RF_KEEP_OBJECT: the runner outlives its run, so it can
    // live on the stack and tell how the command ended. RF_NO_OEM: the
    // child writes in the console's code page, and so does this program,
    // so the bytes are passed on unchanged.
    PrintingRunner() : CommandRunner(TRUE, nullptr, RF_KEEP_OBJECT | RF_NO_OEM) {}

    void OnOutput(const char* pszChunk) override
    {
        if (pszChunk == nullptr) return;  // the end; WaitForEnd returns after it
        std::fputs(pszChunk, stdout);
        std::fflush(stdout);
    }
};

int main(int argc, char** argv)
{
    DWORD dwLimit = INFINITE;
    const char* pszFolder = nullptr;
    bool bNoInput = false;
    int nFirst = 1;
    for (; nFirst < argc; ++nFirst)
    {
        if (std::strcmp(argv[nFirst], "-t") == 0 && nFirst + 1 < argc)
            dwLimit = std::strtoul(argv[++nFirst], nullptr, 10);
        else if (std::strcmp(argv[nFirst], "-d") == 0 && nFirst + 1 < argc)
            pszFolder = argv[++nFirst];
        else if (std::strcmp(argv[nFirst], "-n") == 0)
            bNoInput = true;
        else
            break;
    }
    if (nFirst >= argc)
    {
        std::fprintf(stderr, "usage: run_command [-t <milliseconds>] [-d <folder>] [-n] <command line...>\n");
        return 125;
    }
    std::string strCommand = argv[nFirst];
    for (int i = nFirst + 1; i < argc; ++i) strCommand += std::string(" ") + argv[i];

    PrintingRunner runner;
    if (pszFolder != nullptr)
    {
        // The runner takes the folder in UTF-16 (any name); main's arguments
        // are ANSI text. This process's own folder stays as it is.
        std::vector<wchar_t> vecFolder(std::strlen(pszFolder) + 1);
        MultiByteToWideChar(CP_ACP, 0, pszFolder, -1, vecFolder.data(), static_cast<int>(vecFolder.size()));
        runner.SetWorkingDirectory(vecFolder.data());
    }
    int nResult = runner.Execute(strCommand.c_str());
    DWORD dwError = GetLastError();
    if (nResult != EXEC_OK)
    {
        std::fprintf(stderr, "run_command: the command could not be started (%d, error %lu)\n", nResult, dwError);
        return 125;
    }
    // No message loop is needed: the wait blocks this thread until the
    // output has ended, or the time is up.
    // Input queued before it would still be written first.
    if (bNoInput) runner.CloseInput();
    if (!runner.WaitForEnd(dwLimit)) runner.Kill();
    if (runner.GetEndReason() == END_KILLED)
        std::fprintf(stderr, "run_command: killed after %lu ms\n", static_cast<unsigned long>(dwLimit));
    return static_cast<int>(runner.GetExitCode());
}
