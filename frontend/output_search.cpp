/*
 * Searches the box's text as one UTF-16 string: FindInOutput turns an end of the selection into an
 * index of that string, FindWrapping searches plain strings without touching the window, and both
 * ends of the match go back to the box's own counting to be selected. As the match becomes the
 * selection, a repeated search goes on from it and no position is kept here.
 */
#include "output_search.h"

#include "output_text.h"

namespace {

std::wstring Folded(const std::wstring& str)
{
    // One UTF-16 unit for one: indexes into the folded text are indexes
    // into the text.
    std::wstring strFolded = str;
    if (!strFolded.empty()) CharLowerBuffW(&strFolded[0], static_cast<DWORD>(strFolded.size()));
    return strFolded;
}

}  // namespace

int FindWrapping(const std::wstring& strIn, const FindRequest& request, int nFrom, BOOL bDown)
{
    // An empty text would match at every position, so it counts as not found.
    if (request.strText.empty() || request.strText.size() > strIn.size()) return -1;
    const std::wstring strText = request.bMatchCase ? strIn : Folded(strIn);
    const std::wstring strWanted = request.bMatchCase ? request.strText : Folded(request.strText);
    size_t nFound;
    if (bDown)
    {
        nFound = strText.find(strWanted, static_cast<size_t>(nFrom));
        if (nFound == std::wstring::npos) nFound = strText.find(strWanted);
    }
    else
    {
        // rfind takes the last index a match may start at, so nFrom - 1 leaves out a match at
        // nFrom itself. For "ab" in "abab", 2 gives 0, and 0 wraps around to 2.
        nFound = nFrom > 0 ? strText.rfind(strWanted, static_cast<size_t>(nFrom - 1)) : std::wstring::npos;
        if (nFound == std::wstring::npos) nFound = strText.rfind(strWanted);
    }
    return nFound == std::wstring::npos ? -1 : static_cast<int>(nFound);
}

BOOL FindInOutput(HWND hBox, const FindRequest& request, BOOL bDown)
{
    const std::wstring strBox = OutputBoxText(hBox);
    DWORD dwStart = 0;
    DWORD dwEnd = 0;
    SendMessageW(hBox, EM_GETSEL, reinterpret_cast<WPARAM>(&dwStart), reinterpret_cast<LPARAM>(&dwEnd));
    // Down goes on after the selection (the last match), up before it.
    const int nFrom = TextIndexFromBox(hBox, strBox, static_cast<int>(bDown ? dwEnd : dwStart));
    const int nFound = FindWrapping(strBox, request, nFrom, bDown);
    if (nFound < 0) return FALSE;
    const int nEnd = nFound + static_cast<int>(request.strText.size());
    SendMessageW(hBox, EM_SETSEL, BoxIndexFromText(hBox, strBox, nFound), BoxIndexFromText(hBox, strBox, nEnd));
    SendMessageW(hBox, EM_SCROLLCARET, 0, 0);
    return TRUE;
}
