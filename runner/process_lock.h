// A lock for state that the whole process shares (the console, the runs'
// registry, the turns of launches that cannot list the handles a child
// inherits): it lives as long as the process and is entered by scope.
#pragma once

#include <windows.h>

class ProcessLock
{
public:
    ProcessLock() { InitializeCriticalSection(&m_cs); }
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;
    void Enter() { EnterCriticalSection(&m_cs); }
    void Leave() { LeaveCriticalSection(&m_cs); }

private:
    CRITICAL_SECTION m_cs;
};

class Locked
{
public:
    explicit Locked(ProcessLock& lock) : m_pLock(&lock) { m_pLock->Enter(); }
    ~Locked() { Unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    void Unlock()
    {
        if (m_pLock) m_pLock->Leave();
        m_pLock = nullptr;
    }

private:
    ProcessLock* m_pLock;
};
