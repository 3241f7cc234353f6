// The per-chunk sink's terminal model of one run (see run_terminal.h).
#include "runner/run_terminal.h"

#include "runner/box_text.h"

namespace {

// One lock guards the model's creation, its use and the query whether it exists. Edit picks the
// pointer for its character type through ModelOf, fills it on first use, then passes the text on.
// The model carries the line, cursor and any cut sequence from call to call.
template <typename Ch>
std::unique_ptr<TerminalText<Ch>>& ModelOf(std::unique_ptr<TerminalText<char>>& pAnsi,
                                           std::unique_ptr<TerminalText<wchar_t>>& pWide);
template <>
std::unique_ptr<TerminalText<char>>& ModelOf<char>(std::unique_ptr<TerminalText<char>>& pAnsi,
                                                   std::unique_ptr<TerminalText<wchar_t>>&)
{
    return pAnsi;
}
template <>
std::unique_ptr<TerminalText<wchar_t>>& ModelOf<wchar_t>(std::unique_ptr<TerminalText<char>>&,
                                                         std::unique_ptr<TerminalText<wchar_t>>& pWide)
{
    return pWide;
}

}  // namespace

RunTerminal::RunTerminal() { InitializeCriticalSection(&m_cs); }

RunTerminal::~RunTerminal() { DeleteCriticalSection(&m_cs); }

bool RunTerminal::Started()
{
    EnterCriticalSection(&m_cs);
    bool bStarted = m_pAnsi || m_pWide;
    LeaveCriticalSection(&m_cs);
    return bStarted;
}

template <typename Ch>
void RunTerminal::Edit(const Ch* pText, size_t nUnits, const std::basic_string<Ch>& strTag, bool bAtLineStart,
                       TerminalEdit<Ch>& edit)
{
    EnterCriticalSection(&m_cs);
    // A reference to the member itself, so the reset below stores the model for later calls.
    std::unique_ptr<TerminalText<Ch>>& pModel = ModelOf<Ch>(m_pAnsi, m_pWide);
    // Later calls ignore strTag and bAtLineStart.
    if (!pModel)
    {
        bool bLfBreaks = false, bCrBreaks = false;
        RunnerLineBreakRules(bLfBreaks, bCrBreaks);
        pModel.reset(new TerminalText<Ch>(strTag, bLfBreaks, bAtLineStart, CP_ACP));
    }
    // Only null finishes and flushes held units; an empty chunk is still fed. "abc\r" and then
    // "\n" in separate calls give one CR LF break.
    if (pText != nullptr)
        pModel->Feed(pText, nUnits, edit);
    else
        pModel->Finish(edit);
    LeaveCriticalSection(&m_cs);
}

// The template's body is visible only here, so other files link to these two instantiations.
template void RunTerminal::Edit(const char*, size_t, const std::string&, bool, TerminalEdit<char>&);
template void RunTerminal::Edit(const wchar_t*, size_t, const std::wstring&, bool, TerminalEdit<wchar_t>&);
