/*
 * Builds a real parent window with an edit control in it and routes the parent's messages back to
 * the test. A WM_RUNNER_DONE message is stored in a list and then passed to the done hook, while
 * an EN_CHANGE goes to the change hook if one is set. The list and both hooks are shared by all
 * boxes, and constructing a box resets them, so a test sets its hooks after construction and reads
 * the list before making another box.
 */
#include "runner/box_fixture.h"

#include "runner/command_runner.h"

namespace {

std::vector<WPARAM> g_vecDone;

LRESULT CALLBACK ParentProc(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam)
{
    if (uMsg == WM_RUNNER_DONE)
    {
        // Recorded before the hook runs, so a hook that calls Done() already finds this
        // announcement.
        g_vecDone.push_back(wParam);
        if (OutputBox::s_pfnOnDone) OutputBox::s_pfnOnDone(wParam);
        return 0;
    }
    if (uMsg == WM_COMMAND && HIWORD(wParam) == EN_CHANGE && OutputBox::s_pfnOnChange)
    {
        OutputBox::s_pfnOnChange(reinterpret_cast<HWND>(lParam));
        return 0;
    }
    return DefWindowProcA(hWnd, uMsg, wParam, lParam);
}

}  // namespace

void (*OutputBox::s_pfnOnDone)(WPARAM) = nullptr;
void (*OutputBox::s_pfnOnChange)(HWND) = nullptr;

OutputBox::OutputBox(bool bUnicode)
{
    // A window class name can be registered only once per module, while many boxes are made in one
    // process.
    static bool s_bRegistered = false;
    if (!s_bRegistered)
    {
        WNDCLASSA wc = {};
        wc.lpfnWndProc = ParentProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = "QuillexTestParent";
        RegisterClassA(&wc);
        s_bRegistered = true;
    }
    g_vecDone.clear();
    s_pfnOnDone = nullptr;
    s_pfnOnChange = nullptr;
    m_hParent = CreateWindowA("QuillexTestParent", "test", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                              nullptr, GetModuleHandleA(nullptr), nullptr);
    const DWORD dwStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL;
    m_hBox = bUnicode ? CreateWindowW(L"EDIT", L"", dwStyle, 0, 0, 380, 260, m_hParent,
                                      reinterpret_cast<HMENU>(1002), GetModuleHandleA(nullptr), nullptr)
                      : CreateWindowA("EDIT", "", dwStyle, 0, 0, 380, 260, m_hParent,
                                      reinterpret_cast<HMENU>(1002), GetModuleHandleA(nullptr), nullptr);
    // The tests' trim arithmetic counts on this limit. It does not cut text set through
    // SetWindowText.
    SendMessageA(m_hBox, EM_LIMITTEXT, 32766, 0);
}

OutputBox::~OutputBox()
{
    // Destroying the parent takes the child box with it; a test may already have destroyed it, or
    // ended its thread.
    if (IsWindow(m_hParent)) DestroyWindow(m_hParent);
    s_pfnOnDone = nullptr;
    s_pfnOnChange = nullptr;
}

std::string OutputBox::Text() const
{
    // The length leaves out the terminator and may exceed what is copied, so "abc" gets a buffer
    // of 4 and is cut to the 3 characters reported.
    int n = GetWindowTextLengthA(m_hBox);
    std::string str(static_cast<size_t>(n) + 1, '\0');
    n = GetWindowTextA(m_hBox, &str[0], n + 1);
    str.resize(static_cast<size_t>(n));
    return str;
}

std::wstring OutputBox::WideText() const
{
    int n = GetWindowTextLengthW(m_hBox);
    std::wstring str(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(m_hBox, &str[0], n + 1);
    str.resize(static_cast<size_t>(n));
    return str;
}

void OutputBox::SetText(const std::string& str) const
{
    SetWindowTextA(m_hBox, str.c_str());
}

const std::vector<WPARAM>& OutputBox::Done() const
{
    return g_vecDone;
}
