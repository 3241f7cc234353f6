// Messages of a thread as its message loop takes them from the queue, offered
// to filters first, whichever loop that is: a modal dialog's, a message
// box's, a host's. A filter gives a modeless box its dialog keys and a
// dialog its shortcut keys, which the loop of a modal dialog knows nothing of.
#pragma once

#include <windows.h>

class MessageFilter
{
public:
    // A message just taken from the queue (never a sent one). TRUE when the
    // filter has dealt with it: the loop then gets it as WM_NULL.
    virtual BOOL FilterMessage(MSG* pMsg) = 0;

protected:
    ~MessageFilter() = default;
};

// The calling thread's filters, newest first, behind one WH_GETMESSAGE hook
// of that thread, set while it has a filter. Add and Remove on the thread
// whose messages are meant.
BOOL AddMessageFilter(MessageFilter* pFilter);
void RemoveMessageFilter(MessageFilter* pFilter);
