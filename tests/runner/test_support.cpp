#include "runner/test_support.h"

std::string Child(const std::string& strArgs)
{
    char szPath[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strDir(szPath, n);
    strDir.resize(strDir.find_last_of('\\') + 1);
    std::string strExe = strDir + QUILLEX_TEST_CHILD;
    if (strExe.find(' ') != std::string::npos) strExe = "\"" + strExe + "\"";
    return strExe + " " + strArgs;
}

Collected::Collected() : m_hEnded(CreateEventA(nullptr, TRUE, FALSE, nullptr))
{
    InitializeCriticalSection(&m_cs);
}

Collected::~Collected()
{
    CloseHandle(m_hEnded);
    DeleteCriticalSection(&m_cs);
}

void Collected::Add(const char* pszChunk)
{
    EnterCriticalSection(&m_cs);
    if (pszChunk)
    {
        m_vecChunks.emplace_back(pszChunk);
    }
    else
    {
        ++m_nEnds;
        m_dwEndThread = GetCurrentThreadId();
    }
    LeaveCriticalSection(&m_cs);
    if (!pszChunk) SetEvent(m_hEnded);
}

void Collected::Destroyed()
{
    EnterCriticalSection(&m_cs);
    ++m_nDestroyed;
    LeaveCriticalSection(&m_cs);
}

std::vector<std::string> Collected::Chunks()
{
    EnterCriticalSection(&m_cs);
    std::vector<std::string> vec = m_vecChunks;
    LeaveCriticalSection(&m_cs);
    return vec;
}

std::string Collected::Text()
{
    std::string str;
    for (const std::string& s : Chunks()) str += s;
    return str;
}

int Collected::EndCount()
{
    EnterCriticalSection(&m_cs);
    int n = m_nEnds;
    LeaveCriticalSection(&m_cs);
    return n;
}

int Collected::DestroyCount()
{
    EnterCriticalSection(&m_cs);
    int n = m_nDestroyed;
    LeaveCriticalSection(&m_cs);
    return n;
}

bool Collected::WaitEnd(DWORD dwTimeoutMs)
{
    if (!WaitFor([&] { return WaitForSingleObject(m_hEnded, 0) == WAIT_OBJECT_0; }, dwTimeoutMs))
        return false;
    EnterCriticalSection(&m_cs);
    DWORD dwThread = m_dwEndThread;
    LeaveCriticalSection(&m_cs);
    HANDLE hThread = OpenThread(SYNCHRONIZE, FALSE, dwThread);
    if (hThread == nullptr) return true;  // already gone
    bool bEnded = WaitForSingleObject(hThread, dwTimeoutMs) == WAIT_OBJECT_0;
    CloseHandle(hThread);
    return bEnded;
}

bool Collected::WaitText(const std::string& strNeedle, DWORD dwTimeoutMs)
{
    return WaitFor([&] { return Text().find(strNeedle) != std::string::npos; }, dwTimeoutMs);
}

void Collected::Reset()
{
    EnterCriticalSection(&m_cs);
    m_vecChunks.clear();
    m_nEnds = 0;
    LeaveCriticalSection(&m_cs);
    ResetEvent(m_hEnded);
}
