// The terminal model of the output box (see terminal_text.h).
#include "runner/terminal_text.h"

#include <type_traits>

namespace {

const unsigned ESC = 0x1B;
const unsigned BEL = 0x07;
const unsigned BS = 0x08;
const unsigned CR = 0x0D;
const unsigned LF = 0x0A;

template <typename Ch>
unsigned Unit(Ch c)
{
    return static_cast<typename std::make_unsigned<Ch>::type>(c);
}

bool IsLeadByteOf(UINT uCodePage, unsigned b) { return IsDBCSLeadByteEx(uCodePage, static_cast<BYTE>(b)) != FALSE; }

}  // namespace

template <typename Ch>
TerminalText<Ch>::TerminalText(const std::basic_string<Ch>& strTag, bool bLfBreaks, bool bAtLineStart, UINT uCodePage)
    : m_strTag(strTag), m_bLfBreaks(bLfBreaks), m_uCodePage(uCodePage),
      m_bDoubleByte(sizeof(Ch) == 1 && uCodePage != CP_UTF8 && [uCodePage] {
          CPINFO info = {};
          return GetCPInfo(uCodePage, &info) && info.MaxCharSize > 1;
      }()),
      m_bTagDue(!strTag.empty() && bAtLineStart)
{
}

// Units of the character at p[i]: a surrogate pair, a double-byte character,
// a UTF-8 sequence; past n when its end has not come yet.
template <typename Ch>
size_t TerminalText<Ch>::CharUnits(const Ch* p, size_t i, size_t n) const
{
    const unsigned c = Unit(p[i]);
    if (sizeof(Ch) == 2) return c >= 0xD800 && c <= 0xDBFF ? 2 : 1;
    if (m_uCodePage == CP_UTF8)
    {
        size_t nUnits = c >= 0xF0 && c <= 0xF7 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC0 && c <= 0xDF ? 2 : 1;
        // Only as far as the bytes continue the sequence: a broken one is
        // shown a byte at a time rather than held.
        for (size_t k = 1; k < nUnits; ++k)
            if (i + k < n && (Unit(p[i + k]) & 0xC0) != 0x80) return k;
        return nUnits;
    }
    return m_bDoubleByte && IsLeadByteOf(m_uCodePage, c) ? 2 : 1;
}

// Units of the longest start of p[0..n) that ends on a character's end.
template <typename Ch>
size_t TerminalText<Ch>::WholeUnits(const Ch* p, size_t n) const
{
    if (sizeof(Ch) == 2) return Unit(p[n - 1]) >= 0xD800 && Unit(p[n - 1]) <= 0xDBFF ? n - 1 : n;
    if (m_uCodePage == CP_UTF8)
    {
        // From the last byte that starts a sequence.
        size_t nStart = n;
        while (nStart > 0 && n - nStart < 4 && (Unit(p[nStart - 1]) & 0xC0) == 0x80) --nStart;
        if (nStart == 0) return n;
        --nStart;
        return nStart + CharUnits(p, nStart, n) > n ? nStart : n;
    }
    if (!m_bDoubleByte) return n;
    // Lead and trail bytes look alike: walk from the start.
    size_t i = 0;
    while (i < n && i + CharUnits(p, i, n) <= n) i += CharUnits(p, i, n);
    return i;
}

// Where the character before column nCol starts (nCol past the margin).
template <typename Ch>
size_t TerminalText<Ch>::CharStartBefore(size_t nCol) const
{
    if (nCol > m_strLine.size()) return nCol - 1;  // blank room past the line's end
    if (sizeof(Ch) == 2)
        return nCol >= m_nMargin + 2 && Unit(m_strLine[nCol - 2]) >= 0xD800 && Unit(m_strLine[nCol - 2]) <= 0xDBFF
                   ? nCol - 2
                   : nCol - 1;
    if (!m_bDoubleByte && m_uCodePage != CP_UTF8) return nCol - 1;
    // Lead and trail bytes look alike: walk from the start of the line.
    size_t nStart = m_nMargin;
    for (size_t i = m_nMargin; i < nCol; i += CharUnits(m_strLine.data(), i, m_strLine.size())) nStart = i;
    return nStart;
}

template <typename Ch>
void TerminalText<Ch>::Touch(size_t nCol)
{
    if (m_bBroke || nCol >= m_nKeep) return;
    // What goes is as it was shown: every change lowers the mark first.
    if (sizeof(Ch) == 1 && (m_bDoubleByte || m_uCodePage == CP_UTF8))
        m_nEraseChars += static_cast<size_t>(MultiByteToWideChar(m_uCodePage, 0,
                                                                reinterpret_cast<const char*>(m_strLine.data() + nCol),
                                                                static_cast<int>(m_nKeep - nCol), nullptr, 0));
    else
        m_nEraseChars += m_nKeep - nCol;
    m_nKeep = nCol;
}

template <typename Ch>
void TerminalText<Ch>::EnsureTag()
{
    if (!m_bTagDue) return;
    m_bTagDue = false;
    m_strLine = m_strTag;
    m_nMargin = m_strTag.size();
    if (m_nCol < m_nMargin) m_nCol = m_nMargin;
}

// One character at the cursor: appended at the end of the line, or over
// the characters it covers.
template <typename Ch>
void TerminalText<Ch>::Put(const Ch* p, size_t nUnits)
{
    EnsureTag();
    m_bCr = false;
    if (m_nCol >= m_strLine.size())
    {
        if (m_nCol > m_strLine.size())
        {
            Touch(m_strLine.size());
            m_strLine.append(m_nCol - m_strLine.size(), Ch(' '));
        }
        m_strLine.append(p, nUnits);
    }
    else
    {
        Touch(m_nCol);
        size_t nEnd = m_nCol;
        while (nEnd < m_strLine.size() && nEnd - m_nCol < nUnits)
            nEnd += CharUnits(m_strLine.data(), nEnd, m_strLine.size());
        if (nEnd > m_strLine.size()) nEnd = m_strLine.size();
        m_strLine.replace(m_nCol, nEnd - m_nCol, p, nUnits);
    }
    m_nCol += nUnits;
}

// The line ends: it stays as it is shown, whatever the cursor's column,
// with pTail's nTail units of plain text at its end first.
template <typename Ch>
void TerminalText<Ch>::Break(bool bCrLf, TerminalEdit<Ch>& edit, const Ch* pTail, size_t nTail)
{
    EnsureTag();
    if (m_bBroke)
        edit.strText += m_strLine;
    else
        edit.strText.append(m_strLine, m_nKeep, std::basic_string<Ch>::npos);
    if (nTail != 0) edit.strText.append(pTail, nTail);
    if (bCrLf) edit.strText += Ch('\r');
    edit.strText += Ch('\n');
    m_bBroke = true;
    m_strLine.clear();
    m_nMargin = 0;
    m_nCol = 0;
    m_bCr = false;
    m_bTagDue = !m_strTag.empty() && (bCrLf || m_bLfBreaks);
}

// CSI K with no parameter or 0: from the cursor to the end of the line;
// 1: from the start to the cursor, which a terminal shows blank; 2: all of
// the line. The tag stays.
template <typename Ch>
void TerminalText<Ch>::EraseInLine(const Ch* pParams, size_t nParams)
{
    unsigned nMode = 0;
    for (size_t i = 0; i < nParams; ++i)
    {
        const unsigned c = Unit(pParams[i]);
        if (c < '0' || c > '9') return;  // a private or a list of parameters: not one of these
        nMode = nMode * 10 + (c - '0');
        if (nMode > 2) return;
    }
    const size_t nSize = m_strLine.size();
    if (nMode == 0)
    {
        if (m_nCol >= nSize) return;
        Touch(m_nCol);
        m_strLine.resize(m_nCol);
        return;
    }
    size_t nEnd = nSize;
    if (nMode == 1 && m_nCol < nSize) nEnd = m_nCol + CharUnits(m_strLine.data(), m_nCol, nSize);
    if (nEnd >= nSize)
    {
        // Blanks to the end of the line are no line at all.
        if (nSize <= m_nMargin) return;
        Touch(m_nMargin);
        m_strLine.resize(m_nMargin);
        return;
    }
    Touch(m_nMargin);
    for (size_t i = m_nMargin; i < nEnd; ++i) m_strLine[i] = Ch(' ');
}

// The sequence that starts with the ESC at p[i]: SCAN_END with nEnd past
// its last unit; SCAN_BAD with nEnd at the unit that broke it off (dropped
// up to there, that unit then read on its own); SCAN_CUT when the chunk
// ends first; SCAN_TEXT when it has not ended within the bound.
template <typename Ch>
typename TerminalText<Ch>::Scan TerminalText<Ch>::ScanSequence(const Ch* p, size_t i, size_t n, size_t& nEnd) const
{
    const size_t nStop = n - i > size_t(TERMINAL_MAX_SEQUENCE) ? i + TERMINAL_MAX_SEQUENCE : n;
    // Ran out of units: the chunk ended, or the bound.
    auto Out = [&]() { return nStop == n && n - i < size_t(TERMINAL_MAX_SEQUENCE) ? SCAN_CUT : SCAN_TEXT; };
    size_t j = i + 1;
    // Intermediates, then a final byte from nLowest to 0x7E.
    auto ToFinal = [&](unsigned nLowest) {
        while (j < nStop && Unit(p[j]) >= 0x20 && Unit(p[j]) <= 0x2F) ++j;
        if (j >= nStop) return Out();
        nEnd = j;
        if (Unit(p[j]) < nLowest || Unit(p[j]) > 0x7E) return SCAN_BAD;
        nEnd = j + 1;
        return SCAN_END;
    };
    if (j >= nStop) return Out();
    const unsigned c1 = Unit(p[j]);
    if (c1 == '[')
    {
        // Parameters first.
        ++j;
        while (j < nStop && Unit(p[j]) >= 0x30 && Unit(p[j]) <= 0x3F) ++j;
        return ToFinal(0x40);
    }
    if (c1 == ']' || c1 == 'P' || c1 == 'X' || c1 == '^' || c1 == '_')
    {
        // A control string, up to the string terminator ESC \ (an OSC
        // also up to BEL).
        for (++j; j < nStop; ++j)
        {
            const unsigned c = Unit(p[j]);
            if (c == BEL && c1 == ']')
            {
                nEnd = j + 1;
                return SCAN_END;
            }
            if (c == ESC)
            {
                if (j + 1 >= nStop) return Out();
                nEnd = Unit(p[j + 1]) == '\\' ? j + 2 : j;
                return Unit(p[j + 1]) == '\\' ? SCAN_END : SCAN_BAD;
            }
        }
        return Out();
    }
    return ToFinal(0x30);
}

template <typename Ch>
void TerminalText<Ch>::Run(const Ch* p, size_t n, bool bFinal, TerminalEdit<Ch>& edit)
{
    const size_t nShown = m_strLine.size();
    m_nKeep = nShown;
    m_nEraseChars = 0;
    m_bBroke = false;
    edit.strText.clear();
    size_t i = 0;
    while (i < n)
    {
        const unsigned c = Unit(p[i]);
        if (c >= 0x20 && m_nCol == m_strLine.size() && !m_bTagDue)
        {
            // Plain text at the end of the line, the usual case: all of it
            // at once. No unit inside a character is a control, so it ends
            // at one; only at the end of the chunk can a character be cut.
            size_t j = i + 1;
            while (j < n && Unit(p[j]) >= 0x20) ++j;
            const size_t nWhole = j == n && !bFinal ? i + WholeUnits(p + i, j - i) : j;
            if (nWhole == j && j + 1 < n && Unit(p[j]) == CR && Unit(p[j + 1]) == LF)
            {
                // A whole line: out at once, never kept.
                Break(true, edit, p + i, j - i);
                i = j + 2;
                continue;
            }
            m_strLine.append(p + i, nWhole - i);
            m_nCol = m_strLine.size();
            m_bCr = false;
            if (nWhole < j)
            {
                m_strHeld.assign(p + nWhole, n - nWhole);  // a cut character waits
                break;
            }
            i = j;
            continue;
        }
        if (c == ESC)
        {
            size_t nEnd = i + 1;
            const Scan scan = ScanSequence(p, i, n, nEnd);
            if (scan == SCAN_CUT && !bFinal)
            {
                m_strHeld.assign(p + i, n - i);
                break;
            }
            if (scan == SCAN_CUT || scan == SCAN_TEXT)
            {
                Put(p + i, 1);  // the ESC shows as it is, and what follows is read as text
                ++i;
                continue;
            }
            if (scan == SCAN_END && nEnd - i >= 3 && Unit(p[i + 1]) == '[' && Unit(p[nEnd - 1]) == 'K')
                EraseInLine(p + i + 2, nEnd - i - 3);
            i = nEnd;
            continue;
        }
        if (c == CR)
        {
            m_nCol = m_nMargin;
            m_bCr = true;
            ++i;
            continue;
        }
        if (c == LF)
        {
            Break(m_bCr, edit);
            ++i;
            continue;
        }
        if (c == BS)
        {
            if (m_nCol > m_nMargin) m_nCol = CharStartBefore(m_nCol);
            ++i;
            continue;
        }
        if (c == BEL)
        {
            ++i;
            continue;
        }
        // Any other character, controls such as a tab included, shows.
        size_t nUnits = CharUnits(p, i, n);
        if (i + nUnits > n)
        {
            if (!bFinal)
            {
                m_strHeld.assign(p + i, n - i);
                break;
            }
            nUnits = n - i;
        }
        Put(p + i, nUnits);
        i += nUnits;
    }
    edit.nErase = nShown - m_nKeep;
    edit.nEraseChars = m_nEraseChars;
    if (m_bBroke)
        edit.strText += m_strLine;
    else
        edit.strText.append(m_strLine, m_nKeep, std::basic_string<Ch>::npos);
    LetGoOfLineStart();
}

template <typename Ch>
void TerminalText<Ch>::LetGoOfLineStart()
{
    if (m_strLine.size() <= size_t(TERMINAL_MAX_LINE)) return;
    // On a character's start, found from the line's start.
    const size_t nWant = m_strLine.size() - TERMINAL_MAX_LINE / 2;
    size_t nCut = 0;
    while (nCut < nWant) nCut += CharUnits(m_strLine.data(), nCut, m_strLine.size());
    m_strLine.erase(0, nCut);
    m_nCol = m_nCol > nCut ? m_nCol - nCut : 0;
    m_nMargin = 0;
}

template <typename Ch>
void TerminalText<Ch>::KeepLineEnd(size_t nUnits)
{
    if (nUnits >= m_strLine.size()) return;
    // On a character's start, found from the line's start.
    const size_t nWant = m_strLine.size() - nUnits;
    size_t nCut = 0;
    while (nCut < nWant) nCut += CharUnits(m_strLine.data(), nCut, m_strLine.size());
    m_strLine.erase(0, nCut);
    m_nCol = m_nCol > nCut ? m_nCol - nCut : 0;
    m_nMargin = m_nMargin > nCut ? m_nMargin - nCut : 0;
}

template <typename Ch>
void TerminalText<Ch>::Feed(const Ch* pText, size_t nUnits, TerminalEdit<Ch>& edit)
{
    if (m_strHeld.empty())
    {
        Run(pText, nUnits, false, edit);
        return;
    }
    m_strWork.swap(m_strHeld);
    m_strHeld.clear();
    m_strWork.append(pText, nUnits);
    Run(m_strWork.data(), m_strWork.size(), false, edit);
    m_strWork.clear();
}

template <typename Ch>
void TerminalText<Ch>::Finish(TerminalEdit<Ch>& edit)
{
    m_strWork.swap(m_strHeld);
    m_strHeld.clear();
    Run(m_strWork.data(), m_strWork.size(), true, edit);
    m_strWork.clear();
}

template class TerminalText<char>;
template class TerminalText<wchar_t>;
