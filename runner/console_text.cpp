#include "runner/console_text.h"

#include <cstring>

#include "platform/platform.h"
#include "runner/run_state.h"

namespace {

// The chunk the reader on this thread is delivering, and its UTF-16 text.
thread_local const char* t_pszDeliveredChunk = nullptr;
thread_local const char* t_pszDeliveredCopy = nullptr;
thread_local const wchar_t* t_pwszDeliveredText = nullptr;

// Bytes a UTF-8 sequence has, by its first byte; 0 for a byte that starts
// none (a continuation byte, or one no valid sequence begins with).
size_t Utf8SequenceLength(unsigned char c)
{
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return 2;
    if (c >= 0xE0 && c <= 0xEF) return 3;
    if (c >= 0xF0 && c <= 0xF4) return 4;
    return 0;
}

}  // namespace

UINT ConsoleOutputCodePage()
{
    PlatformOps& ops = Platform::Ops();
    UINT uCp = ops.GetConsoleOutputCP();
    return uCp != 0 ? uCp : ops.GetOEMCP();
}

UINT ConsoleInputCodePage()
{
    PlatformOps& ops = Platform::Ops();
    UINT uCp = ops.GetConsoleCP();
    return uCp != 0 ? uCp : ops.GetOEMCP();
}

size_t CompleteUtf8Length(const char* pBytes, size_t nCount)
{
    // Only the last three bytes can belong to a sequence still missing its
    // end: find the byte that starts the last sequence.
    size_t i = nCount;
    while (i > 0 && nCount - i < 3 && (static_cast<unsigned char>(pBytes[i - 1]) & 0xC0) == 0x80) --i;
    if (i == 0) return nCount;
    size_t nLead = i - 1;
    size_t nNeeded = Utf8SequenceLength(static_cast<unsigned char>(pBytes[nLead]));
    if (nNeeded > 1 && nCount - nLead < nNeeded) return nLead;
    return nCount;
}

bool ConsoleDecoder::IsDoubleByte(UINT uCp)
{
    if (uCp != m_uCheckedCp)
    {
        m_uCheckedCp = uCp;
        m_bDoubleByte = uCp != CP_UTF8 && IsDoubleByteCodePage(uCp);
    }
    return m_bDoubleByte;
}

void ConsoleDecoder::Decode(const char* pBytes, DWORD dwCount, UINT uCp, std::wstring& strText)
{
    m_strHeld.append(pBytes, dwCount);
    const DWORD dwHeld = static_cast<DWORD>(m_strHeld.size());
    size_t nWhole = dwHeld;
    if (uCp == CP_UTF8)
        nWhole = CompleteUtf8Length(m_strHeld.data(), dwHeld);
    else if (IsDoubleByte(uCp))
        nWhole = WholeCharacters(m_strHeld.data(), dwHeld, dwHeld, uCp);
    if (nWhole == 0) return;
    strText += DecodeText(m_strHeld.data(), nWhole, uCp);
    m_strHeld.erase(0, nWhole);
}

void ConsoleDecoder::Flush(UINT uCp, std::wstring& strText)
{
    if (m_strHeld.empty()) return;
    strText += DecodeText(m_strHeld.data(), m_strHeld.size(), uCp);
    m_strHeld.clear();
}

std::wstring DecodeText(const char* pszText, size_t nBytes, UINT uCp)
{
    if (nBytes == 0) return std::wstring();
    const int nIn = static_cast<int>(nBytes);
    // Without MB_ERR_INVALID_CHARS a byte that is no character becomes the
    // replacement character instead of failing the whole text.
    int nChars = MultiByteToWideChar(uCp, 0, pszText, nIn, nullptr, 0);
    if (nChars <= 0 && uCp != CP_ACP)
    {
        // A code page this system cannot convert: shown as ANSI text rather
        // than not at all.
        uCp = CP_ACP;
        nChars = MultiByteToWideChar(uCp, 0, pszText, nIn, nullptr, 0);
    }
    if (nChars <= 0) return std::wstring(nBytes, L'?');
    std::wstring strText(static_cast<size_t>(nChars), L'\0');
    MultiByteToWideChar(uCp, 0, pszText, nIn, &strText[0], nChars);
    return strText;
}

std::string EncodeText(const wchar_t* pwszText, size_t nChars, UINT uCp)
{
    if (nChars == 0) return std::string();
    const int nIn = static_cast<int>(nChars);
    int nBytes = WideCharToMultiByte(uCp, 0, pwszText, nIn, nullptr, 0, nullptr, nullptr);
    if (nBytes <= 0 && uCp != CP_ACP)
    {
        uCp = CP_ACP;
        nBytes = WideCharToMultiByte(uCp, 0, pwszText, nIn, nullptr, 0, nullptr, nullptr);
    }
    if (nBytes <= 0) return std::string(nChars, '?');
    std::string strBytes(static_cast<size_t>(nBytes), '\0');
    WideCharToMultiByte(uCp, 0, pwszText, nIn, &strBytes[0], nBytes, nullptr, nullptr);
    return strBytes;
}

size_t AnsiPiece(const wchar_t* pwszText, size_t nChars, size_t nMaxBytes, std::string& strAnsi)
{
    // A surrogate pair is one character: it goes whole or not at all.
    const bool bPairFirst = nChars >= 2 && IS_HIGH_SURROGATE(pwszText[0]) && IS_LOW_SURROGATE(pwszText[1]);
    const size_t nMin = bPairFirst ? 2 : 1;
    size_t nTake = nChars < nMaxBytes ? nChars : nMaxBytes;
    if (nTake < nMin) nTake = nMin;
    for (;;)
    {
        if (nTake < nChars && nTake > nMin && IS_HIGH_SURROGATE(pwszText[nTake - 1])) --nTake;
        const int nIn = static_cast<int>(nTake);
        int nBytes = WideCharToMultiByte(CP_ACP, 0, pwszText, nIn, nullptr, 0, nullptr, nullptr);
        if (nBytes <= 0)
        {
            strAnsi.assign(nTake, '?');
            return nTake;
        }
        if (static_cast<size_t>(nBytes) <= nMaxBytes || nTake == nMin)
        {
            strAnsi.assign(static_cast<size_t>(nBytes), '\0');
            WideCharToMultiByte(CP_ACP, 0, pwszText, nIn, &strAnsi[0], nBytes, nullptr, nullptr);
            // One character never needs more than a chunk holds.
            if (strAnsi.size() > nMaxBytes) strAnsi.resize(nMaxBytes);
            return nTake;
        }
        // Characters of several bytes: shrink in proportion, at least by one.
        size_t nFewer = nTake * nMaxBytes / static_cast<size_t>(nBytes);
        nTake = nFewer < nTake ? nFewer : nTake - 1;
        if (nTake < nMin) nTake = nMin;
    }
}

void SetDeliveredText(const char* pszChunk, const char* pszCopy, const wchar_t* pwszText)
{
    t_pszDeliveredChunk = pszChunk;
    t_pszDeliveredCopy = pszCopy;
    t_pwszDeliveredText = pwszText;
}

const wchar_t* DeliveredTextOf(const char* pszChunk)
{
    // A host that hands the sink text of its own, or changed the chunk, gets
    // exactly that text in the box.
    if (pszChunk == nullptr || pszChunk != t_pszDeliveredChunk) return nullptr;
    if (std::strcmp(pszChunk, t_pszDeliveredCopy) != 0) return nullptr;
    return t_pwszDeliveredText;
}
