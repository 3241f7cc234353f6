// What the test and benchmark programs share about their neighbours: the
// folder they are built in, command-line quoting, and starting the
// application the way a user's shell would, from outside.
#pragma once

#include <windows.h>

#include <string>

// The folder of this executable, with a trailing backslash.
inline std::string BinDir()
{
    char szPath[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, szPath, MAX_PATH);
    std::string strDir(szPath, n);
    strDir.resize(strDir.find_last_of('\\') + 1);
    return strDir;
}

// A path as one command-line argument.
inline std::string Quoted(const std::string& str)
{
    return str.find(' ') == std::string::npos ? str : "\"" + str + "\"";
}

// Starts a program detached (no console, no standard handles) in a job
// that ends it and everything it started when the job's handle is closed.
// *phJob is null where no job could be made; the program then runs alone.
// On success *ppi holds the process (its thread handle is closed already).
inline bool StartDetachedInJob(const std::string& strCommandLine, HANDLE* phJob, PROCESS_INFORMATION* ppi)
{
    *phJob = CreateJobObjectA(nullptr, nullptr);
    if (*phJob != nullptr)
    {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(*phJob, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
    }
    std::string strLine = strCommandLine;
    STARTUPINFOA si = {};
    si.cb = sizeof(si);
    *ppi = PROCESS_INFORMATION();
    // Suspended until it is in the job, so that nothing it starts escapes.
    if (!CreateProcessA(nullptr, &strLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS | CREATE_SUSPENDED, nullptr,
                        nullptr, &si, ppi))
        return false;
    if (*phJob != nullptr) AssignProcessToJobObject(*phJob, ppi->hProcess);
    ResumeThread(ppi->hThread);
    CloseHandle(ppi->hThread);
    ppi->hThread = nullptr;
    return true;
}
