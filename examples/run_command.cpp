// run_command: runs one command under cmd.exe with the Quillex runner,
// prints its output as it arrives and returns the command's exit code.
//
//   run_command [-t <milliseconds>] <command line...>
//
// With -t the command gets that long; then it is killed, and run_command
// returns 10, the code Kill gives. 125: the command could not be run.
#include <runner/command_runner.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    int nFirst = 1;
    if (argc > 2 && std::strcmp(argv[1], "-t") == 0)
    {
        dwLimit = std::strtoul(argv[2], nullptr, 10);
        nFirst = 3;
    }
    if (nFirst >= argc)
    {
        std::fprintf(stderr, "usage: run_command [-t <milliseconds>] <command line...>\n");
        return 125;
    }
    std::string strCommand = argv[nFirst];
    for (int i = nFirst + 1; i < argc; ++i) strCommand += std::string(" ") + argv[i];

    PrintingRunner runner;
    int nResult = runner.Execute(strCommand.c_str());
    DWORD dwError = GetLastError();
    if (nResult != EXEC_OK)
    {
        std::fprintf(stderr, "run_command: the command could not be started (%d, error %lu)\n", nResult, dwError);
        return 125;
    }
    // No message loop is needed: the wait blocks this thread until the
    // output has ended, or the time is up.
    if (!runner.WaitForEnd(dwLimit)) runner.Kill();
    return static_cast<int>(runner.GetExitCode());
}
