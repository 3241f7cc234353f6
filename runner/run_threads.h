// A run's two threads, which work on its RunState and its sinks alone: the
// reader takes the child's output from the pipe, decodes it and delivers it
// chunk by chunk to the runner's sink (OnOutputW, whose base form passes it
// on to OnOutput), then announces the end; the writer writes the queued
// input to the child's standard input.
#pragma once

#include <windows.h>

#include <string>

class RunState;

// Start the run's reader or writer on the run, which holds a reference for
// it already. False, with GetLastError() that of CreateThread, where the
// thread cannot be created.
bool StartReader(RunState& run);
bool StartWriter(RunState& run);

// Queues bytes for the run's writer: ERROR_SUCCESS, or, where a failed write
// has ended the run's input, that write's error, and the bytes are dropped.
DWORD QueueInput(RunState* pRun, std::string strBytes);
// The writer ends at its next wake, leaving the queue as it is.
void TellWriterToStop(RunState* pRun);

// The run whose chunks the reader on this thread delivers, or null.
RunState* DeliveringRun();
