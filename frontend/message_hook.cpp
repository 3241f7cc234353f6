#include "message_hook.h"

#include <algorithm>
#include <vector>

namespace {

// One hook and one list a thread; the hook runs on the thread that set it.
struct ThreadFilters
{
    HHOOK hHook = nullptr;
    std::vector<MessageFilter*> vecFilters;
};

thread_local ThreadFilters* t_pFilters = nullptr;

LRESULT CALLBACK GetMessageProc(int nCode, WPARAM wParam, LPARAM lParam)
{
    ThreadFilters* pFilters = t_pFilters;
    if (pFilters == nullptr) return CallNextHookEx(nullptr, nCode, wParam, lParam);
    HHOOK hHook = pFilters->hHook;
    // Only a message that leaves the queue: one merely peeked at comes again.
    if (nCode == HC_ACTION && wParam == PM_REMOVE)
    {
        MSG* pMsg = reinterpret_cast<MSG*>(lParam);
        // A copy: a filter may open a box whose loop adds or removes filters.
        const std::vector<MessageFilter*> vecFilters = pFilters->vecFilters;
        for (MessageFilter* pFilter : vecFilters)
        {
            if (pFilter->FilterMessage(pMsg))
            {
                pMsg->message = WM_NULL;
                pMsg->wParam = 0;
                pMsg->lParam = 0;
                break;
            }
        }
    }
    return CallNextHookEx(hHook, nCode, wParam, lParam);
}

}  // namespace

BOOL AddMessageFilter(MessageFilter* pFilter)
{
    if (t_pFilters == nullptr)
    {
        HHOOK hHook = SetWindowsHookExW(WH_GETMESSAGE, GetMessageProc, nullptr, GetCurrentThreadId());
        if (hHook == nullptr) return FALSE;
        t_pFilters = new ThreadFilters;
        t_pFilters->hHook = hHook;
    }
    t_pFilters->vecFilters.insert(t_pFilters->vecFilters.begin(), pFilter);
    return TRUE;
}

void RemoveMessageFilter(MessageFilter* pFilter)
{
    ThreadFilters* pFilters = t_pFilters;
    if (pFilters == nullptr) return;
    std::vector<MessageFilter*>& vec = pFilters->vecFilters;
    vec.erase(std::remove(vec.begin(), vec.end(), pFilter), vec.end());
    if (!vec.empty()) return;
    UnhookWindowsHookEx(pFilters->hHook);
    t_pFilters = nullptr;
    delete pFilters;
}
