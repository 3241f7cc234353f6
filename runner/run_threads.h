// A run's threads, which work on its RunState and its sinks alone: the
// reader takes the child's output from the pipe, decodes it and delivers it
// chunk by chunk to the runner's sink (OnOutputW, whose base form passes it
// on to OnOutput), then announces the end; the writer writes the queued
// input to the child's standard input, and closes it at the end of input;
// with RF_END_WITH_PROCESSOR, the watcher ends the reader's run once the
// command processor has ended.
#pragma once

#include <windows.h>

#include <string>

class RunState;

// Start the run's reader or writer on the run, which holds a reference for
// it already. False, with GetLastError() that of CreateThread, where the
// thread cannot be created.
bool StartReader(RunState& run);
bool StartWriter(RunState& run);
// With RF_END_WITH_PROCESSOR: the watcher, which waits for the command
// processor's end and then for the pipe to stay quiet, and then ends the
// reader's run. Its events are made before the reader starts, which uses
// one; the run holds a reference for the thread already. False, with
// GetLastError(), where an event or the thread cannot be made.
bool PrepareWatcher(RunState& run);
bool StartWatcher(RunState& run);
// The watcher ends at once, wherever it waits.
void TellWatcherToStop(RunState* pRun);

// Queues bytes for the run's writer: ERROR_SUCCESS, or, dropping them, the
// error of the failed write that has ended the run's input, or
// ERROR_PIPE_NOT_CONNECTED once the end of input has been queued.
DWORD QueueInput(RunState* pRun, std::string strBytes);
// The writer closes the child's standard input once it has written what is
// queued now (at once where a failed write has ended it); input queued later
// is dropped.
void QueueEndOfInput(RunState* pRun);
// The writer ends at its next wake, leaving the queue as it is.
void TellWriterToStop(RunState* pRun);

// The run whose chunks the reader on this thread delivers, or null.
RunState* DeliveringRun();
