#include "runner/run_threads.h"

#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/platform.h"
#include "runner/command_runner.h"
#include "runner/console_text.h"
#include "runner/run_state.h"

namespace {

// The output pipe breaks as the child's handles close, a moment before the
// child counts as ended; its exit code is waited for this long at most.
enum { EXIT_CODE_WAIT_MS = 1000 };
// Bytes the reader takes from the pipe at once; OnOutput still gets chunks
// of at most RUNNER_READ_SIZE bytes. A read returns what the pipe holds, so
// a small output comes at once; a flood comes in fewer reads (under Wine each
// read of a pipe costs about a tenth of a millisecond besides its bytes).
enum { READER_BUFFER_SIZE = 262144 };

// The run whose chunks the reader on this thread delivers.
thread_local RunState* t_pDelivering = nullptr;

// One chunk to OnOutputW (which passes its ANSI chunk on to OnOutput), only
// while the run is open.
bool Deliver(RunState* pRun, const wchar_t* pwszChunk)
{
    if (!pRun->MoveGate(RUN_OPEN, RUN_BUSY)) return false;
    pRun->m_pRunner->OnOutputW(pwszChunk);
    if (pRun->MoveGate(RUN_BUSY, RUN_OPEN)) return true;
    // Stopped meanwhile: the stopper may wait for us to leave OnOutput.
    pRun->MoveGate(RUN_CLOSING, RUN_CLOSED);
    SetEvent(pRun->m_hLeftOutput.Get());
    return false;
}

// Decoded output to OnOutputW as chunks whose ANSI form (for OnOutput) has
// at most RUNNER_READ_SIZE bytes, each ending on a character boundary; a
// Unicode box's sink finds the UTF-16 text of each chunk beside it. pBytes, when given, is the read
// that strText was decoded from byte for byte (plain ASCII): its bytes are
// the chunks as they are.
bool DeliverText(RunState* pRun, const std::wstring& strText, const char* pBytes, char* pszChunk)
{
    std::string strAnsi;
    std::wstring strPiece;
    size_t nPos = 0;
    bool bOpen = true;
    while (bOpen && nPos < strText.size())
    {
        size_t nChars = 0;
        if (pBytes != nullptr)
        {
            nChars = strText.size() - nPos < size_t(RUNNER_READ_SIZE) ? strText.size() - nPos
                                                                      : size_t(RUNNER_READ_SIZE);
            memcpy(pszChunk, pBytes + nPos, nChars);
            pszChunk[nChars] = '\0';
            strPiece.assign(strText, nPos, nChars);
            SetDeliveredText(pszChunk, pBytes + nPos, nChars, strPiece.c_str(), nChars);
        }
        else
        {
            nChars = AnsiPiece(strText.data() + nPos, strText.size() - nPos, RUNNER_READ_SIZE, strAnsi);
            memcpy(pszChunk, strAnsi.data(), strAnsi.size());
            pszChunk[strAnsi.size()] = '\0';
            // A NUL the child wrote ends the chunk's text, in both its forms.
            strPiece.assign(strText, nPos, nChars);
            SetDeliveredText(pszChunk, strAnsi.c_str(), std::strlen(strAnsi.c_str()), strPiece.c_str(),
                             std::wcslen(strPiece.c_str()));
        }
        bOpen = Deliver(pRun, strPiece.c_str());
        SetDeliveredText(nullptr, nullptr, 0, nullptr, 0);
        nPos += nChars;
    }
    return bOpen;
}

// Writes all of strBytes; ERROR_SUCCESS or the error of the write that failed.
DWORD WriteInput(HANDLE hPipe, const std::string& strBytes)
{
    size_t nDone = 0;
    while (nDone < strBytes.size())
    {
        DWORD dwWritten = 0;
        if (!Platform::Ops().WriteFile(hPipe, strBytes.data() + nDone, static_cast<DWORD>(strBytes.size() - nDone),
                                       &dwWritten, nullptr))
        {
            const DWORD dwError = GetLastError();
            return dwError != ERROR_SUCCESS ? dwError : ERROR_WRITE_FAULT;
        }
        if (dwWritten == 0) return ERROR_WRITE_FAULT;
        nDone += dwWritten;
    }
    return ERROR_SUCCESS;
}

// The run takes no more input: what is queued goes, and the error stays for
// SendInput.
void EndInput(RunState* pRun, DWORD dwError)
{
    EnterCriticalSection(&pRun->m_cs);
    pRun->m_dwInputError = dwError;
    pRun->m_queInput.clear();
    LeaveCriticalSection(&pRun->m_cs);
}

// Writes queued input in order, one WriteFile per text. It may block on a
// full pipe while the child is busy writing; only this thread waits then.
DWORD WINAPI WriterThread(LPVOID pParam)
{
    RunState* pRun = static_cast<RunState*>(pParam);
    HANDLE hPipe = pRun->m_hStdinWrite.Get();
    for (;;)
    {
        WaitForSingleObject(pRun->m_hWriterWake.Get(), INFINITE);
        for (;;)
        {
            if (InterlockedCompareExchange(&pRun->m_bWriterStop, 0, 0))
            {
                ThreadLetsGo(pRun, pRun->m_bWriterDone);
                return 0;
            }
            std::string strBytes;
            EnterCriticalSection(&pRun->m_cs);
            bool bEmpty = pRun->m_queInput.empty();
            if (!bEmpty)
            {
                strBytes.swap(pRun->m_queInput.front());
                pRun->m_queInput.pop_front();
            }
            LeaveCriticalSection(&pRun->m_cs);
            if (bEmpty) break;
            const DWORD dwError = WriteInput(hPipe, strBytes);
            if (dwError != ERROR_SUCCESS)
            {
                // The child's input has ended (it closed it, say): later
                // texts are dropped and SendInput says why.
                EndInput(pRun, dwError);
                ThreadLetsGo(pRun, pRun->m_bWriterDone);
                return 0;
            }
        }
    }
}

// The code page the console writes in now, where output waits in the pipe
// once it is asked and the read before was not plain ASCII (a flood of that
// does not pay for the question); 0 otherwise. The pipe does not tell which
// of its bytes the child wrote before a switch: those that wait once the
// page is asked were written before it, nearly all.
UINT CodePageOfWaitingOutput(HANDLE hRead, UINT uCp, const ConsoleDecoder& decoder)
{
    if (uCp == 0 || decoder.DecodedAsBytes()) return 0;
    const UINT uNow = ConsoleOutputCodePage();
    DWORD dwWaiting = 0;
    if (!Platform::Ops().PeekNamedPipe(hRead, nullptr, 0, nullptr, &dwWaiting, nullptr) || dwWaiting == 0) return 0;
    return uNow;
}

DWORD WINAPI ReaderThread(LPVOID pParam)
{
    RunState* pRun = static_cast<RunState*>(pParam);
    t_pDelivering = pRun;
    PlatformOps& ops = Platform::Ops();
    const bool bConvert = !(pRun->m_dwFlags & RF_NO_OEM);
    const HANDLE hRead = pRun->m_hStdoutRead.Get();

    std::vector<char> vecBuffer(READER_BUFFER_SIZE);
    char szChunk[RUNNER_READ_SIZE + 1];
    ConsoleDecoder decoder;
    std::wstring strText;
    UINT uCp = 0;
    bool bOpen = !pRun->IsStopped();
    while (bOpen)
    {
        const UINT uBefore = bConvert ? CodePageOfWaitingOutput(hRead, uCp, decoder) : 0;
        DWORD dwCount = 0;
        if (!ops.ReadFile(hRead, vecBuffer.data(), READER_BUFFER_SIZE, &dwCount, nullptr) || dwCount == 0) break;
        if (!bConvert)
        {
            // The bytes as they came, in chunks of at most RUNNER_READ_SIZE.
            for (DWORD dwPos = 0; bOpen && dwPos < dwCount; dwPos += RUNNER_READ_SIZE)
            {
                DWORD dwTake = dwCount - dwPos < DWORD(RUNNER_READ_SIZE) ? dwCount - dwPos : DWORD(RUNNER_READ_SIZE);
                memcpy(szChunk, vecBuffer.data() + dwPos, dwTake);
                szChunk[dwTake] = '\0';
                // Its UTF-16 form: what it shows, read as ANSI text.
                const size_t nShown = std::strlen(szChunk);
                DecodeTextInto(szChunk, nShown, CP_ACP, strText);
                SetDeliveredText(szChunk, vecBuffer.data() + dwPos, nShown, strText.c_str(), strText.size());
                bOpen = Deliver(pRun, strText.c_str());
                SetDeliveredText(nullptr, nullptr, 0, nullptr, 0);
            }
            continue;
        }
        // The code page the console writes in now, asked once the bytes are
        // here: whatever the child wrote after a switch is read after it.
        // Plain ASCII reads the same in every code page a console is set to,
        // so a read of nothing else, with no character held back, keeps the
        // page asked last: asking is a trip to the console, which a flood of
        // such text would otherwise pay on every read.
        if (uCp == 0 || decoder.Holding() || !IsPlainAscii(vecBuffer.data(), dwCount))
            uCp = ConsoleOutputCodePage();
        // Output that waited in the pipe before the read was written before
        // the page asked then; a switch since came after most of it.
        if (uBefore != 0) uCp = uBefore;
        strText.clear();
        decoder.Decode(vecBuffer.data(), dwCount, uCp, strText);
        bOpen = DeliverText(pRun, strText, decoder.DecodedAsBytes() ? vecBuffer.data() : nullptr, szChunk);
    }
    if (bOpen && bConvert)
    {
        // The output ended inside a character: what came of it is shown.
        strText.clear();
        decoder.Flush(uCp, strText);
        bOpen = DeliverText(pRun, strText, nullptr, szChunk);
    }

    // A coalescing sink's output goes into the box before the end is told,
    // also by IsReaderActive.
    if (bOpen && pRun->m_pSink) pRun->m_pSink->WaitDrained();
    // The pipe broke as the child's handles closed; the child counts as
    // ended a moment later, and its exit code is known then.
    if (bOpen && ExitCodeOf(pRun) == STILL_ACTIVE)
        WaitForSingleObject(pRun->m_hProcess.Get(), EXIT_CODE_WAIT_MS);
    const DWORD dwExitCode = ExitCodeOf(pRun);

    // End of run, unless the owner stopped it first.
    if (bOpen && pRun->MoveGate(RUN_OPEN, RUN_ENDING))
    {
        CommandRunner* pRunner = pRun->m_pRunner;
        {
            Locked lock(g_runLock);
            pRun->m_endCalls.pfnKeepExitCode(*pRunner, *pRun, dwExitCode);
        }
        pRunner->OnOutputW(nullptr);
        // Whoever detaches the run owns its end. The gate moves and the run
        // is detached in one step, so an owner that stops the run meanwhile
        // finds it either still attached or ended and detached.
        bool bEnded = false;
        bool bOwnsEnd = false;
        {
            Locked lock(g_runLock);
            bEnded = pRun->MoveGate(RUN_ENDING, RUN_ENDED);
            if (bEnded) bOwnsEnd = pRun->m_endCalls.pfnDetach(*pRunner, *pRun);
        }
        if (bEnded)
        {
            // The run ended by itself: the runner lets go of it, and without
            // RF_KEEP_OBJECT goes with it, unless its owner has let go first.
            if (bOwnsEnd)
            {
                pRun->Release();  // the runner's reference
                if (!(pRun->m_dwFlags & RF_KEEP_OBJECT)) delete pRunner;
            }
        }
        else
        {
            // Stopped during the announcement. A Kill or Release that met it
            // left the runner's destruction to this thread.
            CommandRunner* pDestroy = pRun->m_pDestroyOnLeave;
            pRun->MoveGate(RUN_CLOSING, RUN_CLOSED);
            SetEvent(pRun->m_hLeftOutput.Get());
            delete pDestroy;
        }
    }
    // No more output: the box lets go of the run.
    if (pRun->m_pSink) pRun->m_pSink->Close();
    // The writer has nothing left to do either.
    TellWriterToStop(pRun);
    if (ops.CancelSynchronousIo) ops.CancelSynchronousIo(pRun->m_hWriter.Get());
    t_pDelivering = nullptr;
    ThreadLetsGo(pRun, pRun->m_bReaderDone);
    return 1;
}

}  // namespace

bool StartReader(RunState& run)
{
    DWORD dwReaderId = 0;
    run.m_hReader = ScopedHandle(Platform::CreateThread(ReaderThread, &run, 0, &dwReaderId));
    if (!run.m_hReader.Valid()) return false;
    run.m_dwReaderId = dwReaderId;
    return true;
}

bool StartWriter(RunState& run)
{
    run.m_hWriter = ScopedHandle(Platform::CreateThread(WriterThread, &run, 0, nullptr));
    return run.m_hWriter.Valid();
}

DWORD QueueInput(RunState* pRun, std::string strBytes)
{
    EnterCriticalSection(&pRun->m_cs);
    const DWORD dwError = pRun->m_dwInputError;
    if (dwError == ERROR_SUCCESS) pRun->m_queInput.push_back(std::move(strBytes));
    LeaveCriticalSection(&pRun->m_cs);
    if (dwError == ERROR_SUCCESS) SetEvent(pRun->m_hWriterWake.Get());
    return dwError;
}

void TellWriterToStop(RunState* pRun)
{
    InterlockedExchange(&pRun->m_bWriterStop, 1);
    SetEvent(pRun->m_hWriterWake.Get());
}

RunState* DeliveringRun() { return t_pDelivering; }
