// A small console child for the tests, started through cmd.exe.
//
//   test_child hex <hex bytes>        write these bytes in one write (NUL, >0x7F allowed)
//   test_child repeat <n> <hex bytes> write these bytes n times, all in one write
//   test_child parts <hex> <hex>...   write each part's bytes in a write of its own, and
//                                     before each part after the first read one input line
//                                     (the test sends it once the last part has arrived)
//   test_child readhex                read one input line and print its bytes, line
//                                     feed included, as "hex:<lower-case hex>" CR LF
//   test_child bytes <n> [<first>]    write n bytes made of numbered lines ending in CR LF;
//                                     with <first>: that many of them, then wait for a line
//                                     of input (or its end), then the rest
//   test_child progress <n> [erase]   write a count redrawn in place with CR ("NN%" CR, with
//                                     erase "NN%" ESC[K CR), at least n bytes, then "done"
//                                     CR LF, all in one write
//   test_child kana <n>               write whole numbered lines with double-byte characters
//                                     of code page 932, at least n bytes
//   test_child stamped <n>            write about n bytes of 80-character lines, each
//                                     "<number> <performance counter at its write> x..."
//                                     CR LF, 50 lines to a write
//   test_child echo                   echo every input line back as "echo:<line>" CR LF
//   test_child drain <n>              read n bytes of input, then print "drained <n> <sum>"
//   test_child wait                   run until the input ends, writing nothing
//   test_child flood                  write output forever, never reading input
//   test_child grandchild <ms>        start "sleep <ms>" inheriting our handles, print
//                                     "grandchild started <pid>", then exit
//   test_child sleep <ms>             sleep, then exit
//   test_child exit <code>            exit with this code
//   test_child line <n>               write n bytes of one line ("0123456789" repeated,
//                                     no line break)
//   test_child args <args...>         print each argument as "[<arg>]", then CR LF
//   test_child handles                print "pipes <n>": how many of this process's
//                                     handles are pipes (what it inherited of them)
//   test_child switch <n> <lines> <block|line>
//                                     n times: set the console's output code page to
//                                     437 and 65001 in turn, then write that many lines
//                                     "<A or B><number> <e acute in that page>" CR LF,
//                                     in one write or one write each
//   test_child cmdline <text>         print what follows "cmdline " in the command line
//                                     as this process reads it (GetCommandLineW), as
//                                     "wide:<UTF-16 units in 4-digit lower-case hex>" CR LF
//   test_child cwd                    print "cwd:<hex>": its current directory in UTF-16LE
//   test_child env <names...>         print "<name>=<hex>" (the value in UTF-16LE) or
//                                     "<name> unset" for each, each line ending CR LF
//   test_child sort                   read input to its end, then print its lines sorted,
//                                     each ending CR LF
//   test_child hold <event>           print "holding <pid>", then hold its handles (the
//                                     run's pipe) until the named event is set, 30 s at most
//
// Copied as cmd.exe it prints "PLANTED" and exits, so a test can tell that a
// planted command processor ran.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "numbered_lines.h"
#include "wide_hex.h"

namespace {

HANDLE Out() { return GetStdHandle(STD_OUTPUT_HANDLE); }

bool WriteAll(const void* p, DWORD n)
{
    const char* pc = static_cast<const char*>(p);
    while (n > 0)
    {
        DWORD dwWritten = 0;
        if (!WriteFile(Out(), pc, n, &dwWritten, nullptr) || dwWritten == 0) return false;
        pc += dwWritten;
        n -= dwWritten;
    }
    return true;
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHex(const char* pszHex, std::string& strBytes)
{
    for (size_t i = 0; pszHex[i] && pszHex[i + 1]; i += 2)
    {
        int hi = HexValue(pszHex[i]), lo = HexValue(pszHex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        strBytes += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

int WriteHex(const char* pszHex, unsigned long nTimes = 1)
{
    std::string strOnce;
    if (!ParseHex(pszHex, strOnce)) return 3;
    std::string strBytes;
    for (unsigned long i = 0; i < nTimes; ++i) strBytes += strOnce;
    return WriteAll(strBytes.data(), static_cast<DWORD>(strBytes.size())) ? 0 : 4;
}

// Reads up to a line feed: false when the input ended first.
bool ReadLine()
{
    char c;
    DWORD dwRead;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &dwRead, nullptr) && dwRead == 1)
        if (c == '\n') return true;
    return false;
}

int WriteParts(int nParts, char** ppszParts)
{
    for (int i = 0; i < nParts; ++i)
    {
        if (i > 0 && !ReadLine()) return 5;
        int nResult = WriteHex(ppszParts[i]);
        if (nResult != 0) return nResult;
    }
    return 0;
}

int ReadHex()
{
    std::string strReply = "hex:";
    char c;
    DWORD dwRead;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &dwRead, nullptr) && dwRead == 1)
    {
        char szByte[3];
        std::snprintf(szByte, sizeof(szByte), "%02x", static_cast<unsigned char>(c));
        strReply += szByte;
        if (c == '\n') break;
    }
    strReply += "\r\n";
    return WriteAll(strReply.data(), static_cast<DWORD>(strReply.size())) ? 0 : 4;
}

int Echo()
{
    std::string strLine;
    char c;
    DWORD dwRead;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &dwRead, nullptr) && dwRead == 1)
    {
        if (c == '\n')
        {
            if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
            std::string strReply = "echo:" + strLine + "\r\n";
            WriteAll(strReply.data(), static_cast<DWORD>(strReply.size()));
            strLine.clear();
        }
        else
        {
            strLine += c;
        }
    }
    return 0;
}

int Drain(unsigned long n)
{
    unsigned long total = 0, sum = 0;
    char buf[4096];
    while (total < n)
    {
        DWORD dwRead = 0;
        if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof(buf), &dwRead, nullptr) || dwRead == 0)
            break;
        for (DWORD i = 0; i < dwRead; ++i) sum += static_cast<unsigned char>(buf[i]);
        total += dwRead;
    }
    char szReply[64];
    std::snprintf(szReply, sizeof(szReply), "drained %lu %lu\r\n", total, sum);
    WriteAll(szReply, static_cast<DWORD>(std::strlen(szReply)));
    return 0;
}

int Stamped(unsigned long n)
{
    enum { LINE_CHARS = 80, LINES_PER_WRITE = 50 };
    std::string strBlock;
    unsigned long nLine = 0;
    for (unsigned long nWritten = 0; nWritten < n; nWritten += static_cast<unsigned long>(strBlock.size()))
    {
        LARGE_INTEGER li;
        QueryPerformanceCounter(&li);
        strBlock.clear();
        for (int i = 0; i < LINES_PER_WRITE; ++i)
        {
            char szLine[LINE_CHARS + 1];
            int nLen = std::snprintf(szLine, sizeof(szLine), "%08lu %016lld ", nLine++,
                                     static_cast<long long>(li.QuadPart));
            strBlock.append(szLine, static_cast<size_t>(nLen));
            strBlock.append(LINE_CHARS - 2 - static_cast<size_t>(nLen), 'x');
            strBlock += "\r\n";
        }
        if (!WriteAll(strBlock.data(), static_cast<DWORD>(strBlock.size()))) return 4;
    }
    return 0;
}

int Flood()
{
    const std::string strBlock = NumberedLines(1024);
    for (;;)
        if (!WriteAll(strBlock.data(), static_cast<DWORD>(strBlock.size()))) return 5;
}

int Grandchild(const char* pszMs)
{
    char szSelf[MAX_PATH];
    GetModuleFileNameA(nullptr, szSelf, MAX_PATH);
    std::string strCmd = std::string("\"") + szSelf + "\" sleep " + pszMs;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    // Wine now and then refuses a start with ERROR_INTERNAL_ERROR and starts
    // nothing: tried once more. Any failure is said, so a test shows why.
    BOOL bStarted = CreateProcessA(nullptr, &strCmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    DWORD dwError = bStarted ? 0 : GetLastError();
    if (!bStarted && dwError == ERROR_INTERNAL_ERROR)
    {
        bStarted = CreateProcessA(nullptr, &strCmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
        dwError = bStarted ? 0 : GetLastError();
    }
    if (!bStarted)
    {
        char szFailed[64];
        std::snprintf(szFailed, sizeof(szFailed), "grandchild not started: error %lu\r\n", dwError);
        WriteAll(szFailed, static_cast<DWORD>(std::strlen(szFailed)));
        return 6;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    char szStarted[64];
    std::snprintf(szStarted, sizeof(szStarted), "grandchild started %lu\r\n", pi.dwProcessId);
    WriteAll(szStarted, static_cast<DWORD>(std::strlen(szStarted)));
    return 0;
}

int CountPipes()
{
    // Inherited handles keep their values; the handle table is scanned far
    // enough for any small process.
    int nPipes = 0;
    for (ULONG_PTR v = 4; v < 0x4000; v += 4)
    {
        HANDLE h = reinterpret_cast<HANDLE>(v);
        DWORD dwFlags = 0;
        if (GetHandleInformation(h, &dwFlags) && GetFileType(h) == FILE_TYPE_PIPE) ++nPipes;
    }
    char szReply[32];
    std::snprintf(szReply, sizeof(szReply), "pipes %d\r\n", nPipes);
    return WriteAll(szReply, static_cast<DWORD>(std::strlen(szReply))) ? 0 : 4;
}

int SwitchPages(unsigned long nSwitches, unsigned long nLines, bool bEachLine)
{
    unsigned long nLine = 0;
    for (unsigned long i = 0; i < nSwitches; ++i)
    {
        const bool bUtf8 = i % 2 != 0;
        if (!SetConsoleOutputCP(bUtf8 ? 65001 : 437)) return 7;
        std::string strBlock;
        for (unsigned long n = 0; n < nLines; ++n)
        {
            char szLine[32];
            std::snprintf(szLine, sizeof(szLine), "%c%05lu %s\r\n", bUtf8 ? 'B' : 'A', nLine++,
                          bUtf8 ? "\xC3\xA9" : "\x82");
            strBlock += szLine;
            if (bEachLine && !WriteAll(szLine, static_cast<DWORD>(std::strlen(szLine)))) return 4;
        }
        if (!bEachLine && !WriteAll(strBlock.data(), static_cast<DWORD>(strBlock.size()))) return 4;
    }
    return 0;
}

int PrintCommandLine()
{
    const std::wstring strLine = GetCommandLineW();
    const size_t nVerb = strLine.find(L" cmdline");
    std::string strReply = "wide:";
    if (nVerb != std::wstring::npos)
    {
        for (size_t i = nVerb + 8 + (nVerb + 8 < strLine.size() ? 1 : 0); i < strLine.size(); ++i)
        {
            char szUnit[5];
            std::snprintf(szUnit, sizeof(szUnit), "%04x", static_cast<unsigned>(strLine[i]));
            strReply += szUnit;
        }
    }
    strReply += "\r\n";
    return WriteAll(strReply.data(), static_cast<DWORD>(strReply.size())) ? 0 : 4;
}

int PrintDirectory()
{
    wchar_t wszDir[MAX_PATH * 4];
    DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, wszDir);
    std::string strOut = "cwd:" + WideHex(wszDir, n) + "\r\n";
    return WriteAll(strOut.data(), static_cast<DWORD>(strOut.size())) ? 0 : 4;
}

int PrintVariables(int argc, char** argv)
{
    std::string strOut;
    for (int i = 2; i < argc; ++i)
    {
        std::wstring strName(argv[i], argv[i] + std::strlen(argv[i]));
        wchar_t wszValue[4096];
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetEnvironmentVariableW(strName.c_str(), wszValue, 4096);
        if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND)
            strOut += std::string(argv[i]) + " unset\r\n";
        else
            strOut += std::string(argv[i]) + "=" + WideHex(wszValue, n) + "\r\n";
    }
    return WriteAll(strOut.data(), static_cast<DWORD>(strOut.size())) ? 0 : 4;
}

int SortInput()
{
    std::string strInput;
    char szBuffer[4096];
    DWORD dwRead = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), szBuffer, sizeof(szBuffer), &dwRead, nullptr) && dwRead > 0)
        strInput.append(szBuffer, dwRead);
    std::vector<std::string> vecLines;
    size_t nStart = 0;
    while (nStart < strInput.size())
    {
        size_t nEnd = strInput.find('\n', nStart);
        if (nEnd == std::string::npos) nEnd = strInput.size();
        std::string strLine = strInput.substr(nStart, nEnd - nStart);
        if (!strLine.empty() && strLine.back() == '\r') strLine.pop_back();
        vecLines.push_back(strLine);
        nStart = nEnd + 1;
    }
    std::sort(vecLines.begin(), vecLines.end());
    std::string strOut;
    for (const std::string& strLine : vecLines) strOut += strLine + "\r\n";
    return WriteAll(strOut.data(), static_cast<DWORD>(strOut.size())) ? 0 : 4;
}

int Hold(const char* pszEvent)
{
    HANDLE hEvent = OpenEventA(SYNCHRONIZE, FALSE, pszEvent);
    char szHolding[64];
    std::snprintf(szHolding, sizeof(szHolding), "holding %lu\r\n", GetCurrentProcessId());
    WriteAll(szHolding, static_cast<DWORD>(std::strlen(szHolding)));
    if (hEvent == nullptr) return 7;
    DWORD dwWait = WaitForSingleObject(hEvent, 30000);
    CloseHandle(hEvent);
    return dwWait == WAIT_OBJECT_0 ? 0 : 8;
}

}  // namespace

int main(int argc, char** argv)
{
    const char* pszSelf = std::strrchr(argv[0], '\\');
    pszSelf = pszSelf ? pszSelf + 1 : argv[0];
    if (_stricmp(pszSelf, "cmd.exe") == 0 || _stricmp(pszSelf, "cmd") == 0)
    {
        WriteAll("PLANTED\r\n", 9);
        return 0;
    }
    if (argc < 2) return 2;
    std::string strVerb = argv[1];
    const char* pszArg = argc > 2 ? argv[2] : "";
    if (strVerb == "hex") return WriteHex(pszArg);
    if (strVerb == "repeat") return argc > 3 ? WriteHex(argv[3], std::strtoul(pszArg, nullptr, 10)) : 2;
    if (strVerb == "parts") return WriteParts(argc - 2, argv + 2);
    if (strVerb == "readhex") return ReadHex();
    if (strVerb == "bytes")
    {
        std::string strOut = NumberedLines(std::strtoul(pszArg, nullptr, 10));
        size_t nFirst = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : strOut.size();
        if (nFirst > strOut.size()) nFirst = strOut.size();
        if (!WriteAll(strOut.data(), static_cast<DWORD>(nFirst))) return 4;
        if (nFirst == strOut.size()) return 0;
        ReadLine();  // the end of input lets the rest go too
        return WriteAll(strOut.data() + nFirst, static_cast<DWORD>(strOut.size() - nFirst)) ? 0 : 4;
    }
    if (strVerb == "kana")
    {
        std::string strOut = DoubleByteLines(std::strtoul(pszArg, nullptr, 10));
        return WriteAll(strOut.data(), static_cast<DWORD>(strOut.size())) ? 0 : 4;
    }
    if (strVerb == "progress")
    {
        const bool bErase = argc > 3 && std::strcmp(argv[3], "erase") == 0;
        std::string strOut = ProgressLines(std::strtoul(pszArg, nullptr, 10), bErase);
        return WriteAll(strOut.data(), static_cast<DWORD>(strOut.size())) ? 0 : 4;
    }
    if (strVerb == "stamped") return Stamped(std::strtoul(pszArg, nullptr, 10));
    if (strVerb == "echo") return Echo();
    if (strVerb == "wait")
    {
        // Runs until its input ends, so it never outlives the run that started it.
        char c;
        DWORD dwRead;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &dwRead, nullptr) && dwRead == 1)
        {
        }
        return 0;
    }
    if (strVerb == "drain") return Drain(std::strtoul(pszArg, nullptr, 10));
    if (strVerb == "flood") return Flood();
    if (strVerb == "grandchild") return Grandchild(pszArg);
    if (strVerb == "sleep")
    {
        Sleep(std::strtoul(pszArg, nullptr, 10));
        return 0;
    }
    if (strVerb == "exit") return std::atoi(pszArg);
    if (strVerb == "line")
    {
        std::string strOut(std::strtoul(pszArg, nullptr, 10), '0');
        for (size_t i = 0; i < strOut.size(); ++i) strOut[i] = static_cast<char>('0' + i % 10);
        return WriteAll(strOut.data(), static_cast<DWORD>(strOut.size())) ? 0 : 4;
    }
    if (strVerb == "args")
    {
        std::string strOut;
        for (int i = 2; i < argc; ++i) strOut += std::string("[") + argv[i] + "]";
        strOut += "\r\n";
        return WriteAll(strOut.data(), static_cast<DWORD>(strOut.size())) ? 0 : 4;
    }
    if (strVerb == "handles") return CountPipes();
    if (strVerb == "switch")
        return argc > 4 ? SwitchPages(std::strtoul(pszArg, nullptr, 10), std::strtoul(argv[3], nullptr, 10),
                                      std::strcmp(argv[4], "line") == 0)
                        : 2;
    if (strVerb == "cmdline") return PrintCommandLine();
    if (strVerb == "cwd") return PrintDirectory();
    if (strVerb == "env") return PrintVariables(argc, argv);
    if (strVerb == "sort") return SortInput();
    if (strVerb == "hold") return Hold(pszArg);
    return 2;
}
