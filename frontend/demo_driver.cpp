// quillex_demo: drives a running Quillex window from outside, for the
// headless demo of scripts/run.sh.
//
//   quillex_demo start  starts quillex.exe (next to itself) without a console
//                       or standard handles, as Windows starts it from a
//                       shortcut: it then makes its hidden console, which its
//                       commands share (a chcp in a command reaches it)
//   quillex_demo run    waits for the main dialog, runs the demo command in
//                       it and waits until its output has arrived
//   quillex_demo quit   presses Quit and waits for the dialog to close
//
// Started in the application's virtual desktop, where its console output
// goes nowhere, it reports one line ("ok ..." or "failed ...") in
// quillex_demo.log next to itself.
#include <windows.h>

#include <cstdio>
#include <string>

#include "resource.h"

namespace {

// Ends with a line in UTF-8 (docs/hello_utf8.txt), shown after chcp 65001
// with every character the font has.
const char DEMO_COMMAND[] = "echo Hello from Quillex & dir resources & chcp 65001 >nul & type docs\\hello_utf8.txt";
enum { DEMO_WAIT_MS = 60000, DEMO_POLL_MS = 50 };

// A file next to this program.
std::string BesideSelf(const char* pszName)
{
    char szPath[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string str(szPath, n);
    str.resize(str.find_last_of('\\') + 1);
    return str + pszName;
}

std::string LogPath() { return BesideSelf("quillex_demo.log"); }

int Report(bool bOk, const std::string& strWhat)
{
    std::string strLine = (bOk ? "ok " : "failed ") + strWhat + "\n";
    if (FILE* pFile = std::fopen(LogPath().c_str(), "w"))
    {
        std::fputs(strLine.c_str(), pFile);
        std::fclose(pFile);
    }
    std::fputs(strLine.c_str(), bOk ? stdout : stderr);
    return bOk ? 0 : 1;
}

template <typename Pred>
bool WaitFor(Pred pred)
{
    const DWORD dwStart = GetTickCount();
    while (!pred())
    {
        if (GetTickCount() - dwStart > DEMO_WAIT_MS) return false;
        Sleep(DEMO_POLL_MS);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string strVerb = argc > 1 ? argv[1] : "";
    if (strVerb != "start" && strVerb != "run" && strVerb != "quit")
    {
        std::fprintf(stderr, "usage: quillex_demo start|run|quit\n");
        return 2;
    }

    if (strVerb == "start")
    {
        std::string strApp = BesideSelf("quillex.exe");
        std::string strCommandLine = "\"" + strApp + "\"";
        STARTUPINFOA si = {};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessA(strApp.c_str(), &strCommandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                            nullptr, &si, &pi))
            return Report(false, "could not start " + strApp + " (error " + std::to_string(GetLastError()) + ")");
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return Report(true, "started");
    }

    HWND hDlg = nullptr;
    if (!WaitFor([&] { return (hDlg = FindWindowA("#32770", "Quillex")) != nullptr; }))
        return Report(false, "no Quillex window");

    if (strVerb == "quit")
    {
        PostMessageA(GetDlgItem(hDlg, IDCANCEL), BM_CLICK, 0, 0);
        if (!WaitFor([&] { return !IsWindow(hDlg); })) return Report(false, "the dialog did not close");
        return Report(true, "quit");
    }

    HWND hCommand = GetDlgItem(hDlg, IDC_COMMAND);
    HWND hOutput = GetDlgItem(hDlg, IDC_OUTPUT);
    SendMessageA(hCommand, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(DEMO_COMMAND));
    SendMessageA(GetDlgItem(hDlg, IDOK), BM_CLICK, 0, 0);
    // A one-shot run has ended when Run is enabled again and Break is not.
    bool bEnded = WaitFor([&] {
        return IsWindowEnabled(GetDlgItem(hDlg, IDOK)) && !IsWindowEnabled(GetDlgItem(hDlg, IDC_BREAK)) &&
               SendMessageA(hOutput, WM_GETTEXTLENGTH, 0, 0) > 0;
    });
    if (!bEnded) return Report(false, "the command's output did not arrive");
    LRESULT nLength = SendMessageA(hOutput, WM_GETTEXTLENGTH, 0, 0);
    return Report(true, "ran \"" + std::string(DEMO_COMMAND) + "\": " + std::to_string(nLength) + " characters");
}
