// The per-chunk output-box sink, the base sink's way without RF_COALESCE.
#pragma once

#include <windows.h>

#include <string>

class RunState;

// Puts one chunk into the box now, by messages of pRun (dropped once the run
// is stopped; pRun null: sent as they are), trimming the box's oldest text
// to keep it under its limit. With RF_PREFIX_LINES in dwFlags every line
// starts with strTag; with RF_UNICODE_BOX and a Unicode box the chunk goes
// in as the reader decoded it; with RF_TERMINAL (pRun given) it goes through
// the run's terminal model, and pszChunk null, the end of the output, puts
// in what the model holds back. Any of the messages' handlers may stop the
// run and destroy its runner: nothing of the runner is used here.
void InsertChunkIntoBox(RunState* pRun, HWND hBox, DWORD dwFlags, const std::string& strTag, const char* pszChunk);
