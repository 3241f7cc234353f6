// A real multi-line edit control in a parent window that records the
// runner's end announcements.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

class OutputBox
{
public:
    // bUnicode: the edit control is a Unicode window.
    explicit OutputBox(bool bUnicode = false);
    ~OutputBox();
    HWND Box() const { return m_hBox; }
    HWND Parent() const { return m_hParent; }
    std::string Text() const;
    std::wstring WideText() const;
    void SetText(const std::string& str) const;
    const std::vector<WPARAM>& Done() const;

    // Set by the test: called inside the parent's WM_RUNNER_DONE handler.
    static void (*s_pfnOnDone)(WPARAM);
    // Set by the test: called inside the parent's handler of the box's EN_CHANGE.
    static void (*s_pfnOnChange)(HWND hBox);

private:
    HWND m_hParent;
    HWND m_hBox;
};
