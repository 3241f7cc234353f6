// run_command: runs one command under cmd.exe with the Quillex runner and
// prints its output as it arrives.
//
//   run_command <command line...>
//
// The runner delivers the child's output, chunk by chunk, to OnOutput on a
// reader thread of its own, and null once at the end. This host overrides
// OnOutput to print the chunks instead of writing them into an edit
// control, and waits for the end before it returns.
#include <runner/command_runner.h>

#include <cstdio>
#include <string>

namespace {

class PrintingRunner : public CommandRunner
{
public:
    // TRUE: the NT family, whose command processor is cmd.exe. No output
    // box: OnOutput below takes its place. RF_KEEP_OBJECT keeps
    // the runner alive after the run, so that it can live on the stack.
    // RF_NO_OEM: the child writes in the console's code page, and so does
    // this program, so the bytes are passed on unchanged.
    PrintingRunner()
        : CommandRunner(TRUE, nullptr, RF_KEEP_OBJECT | RF_NO_OEM),
          m_hEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr))
    {
    }

    ~PrintingRunner() override
    {
        // Waits for the reader to finish releasing the run before the event
        // it signalled goes away.
        Cleanup();
        if (m_hEnded != nullptr) CloseHandle(m_hEnded);
    }

    void OnOutput(const char* pszChunk) override
    {
        if (pszChunk == nullptr)
        {
            SetEvent(m_hEnded);
            return;
        }
        std::fputs(pszChunk, stdout);
        std::fflush(stdout);
    }

    void WaitForEnd() const { WaitForSingleObject(m_hEnded, INFINITE); }

private:
    HANDLE m_hEnded;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: run_command <command line...>\n");
        return 2;
    }
    std::string strCommand = argv[1];
    for (int i = 2; i < argc; ++i) strCommand += std::string(" ") + argv[i];

    PrintingRunner runner;
    int nResult = runner.Execute(strCommand.c_str());
    if (nResult != EXEC_OK)
    {
        std::fprintf(stderr, "run_command: the command could not be started (%d)\n", nResult);
        return 1;
    }
    runner.WaitForEnd();
    return 0;
}
