#include "runner/console_text.h"

#include <cstring>

#include "platform/platform.h"

namespace {

// The chunk the reader on this thread is delivering, and its UTF-16 text:
// one thread-local object, since each access to one can cost a call.
struct DeliveredChunk
{
    const char* pszChunk;
    const char* pCopy;
    size_t nCopy;
    const wchar_t* pwszText;
    size_t nChars;
};
thread_local DeliveredChunk t_delivered = {nullptr, nullptr, 0, nullptr, 0};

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

bool IsBase64(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Length of the longest start of a UTF-7 text that decodes as it does in
// the whole text: it ends outside a run of base64 bytes, or inside one after
// a multiple of eight of its bytes (48 bits, three whole UTF-16 units) when
// the run is known to go on; then *pbInRun is set, and the rest must be read
// as a run of its own. A run's end ("-" is part of it) is taken whole.
size_t CompleteUtf7Length(const char* pBytes, size_t nCount, bool* pbInRun)
{
    size_t nWhole = 0;
    *pbInRun = false;
    bool bInRun = false;
    size_t nRunBytes = 0;
    for (size_t i = 0; i < nCount; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(pBytes[i]);
        if (!bInRun)
        {
            bInRun = c == '+';
            nRunBytes = 0;
            if (bInRun) continue;
        }
        else if (IsBase64(c))
        {
            // A cut after a run's last byte would put the byte that ends it
            // after a fresh "+", where "+-" reads as a plus sign.
            if (++nRunBytes % 8 != 0 || i + 1 == nCount || !IsBase64(static_cast<unsigned char>(pBytes[i + 1])))
                continue;
        }
        else
        {
            // The run ends here; a byte other than "-" is read as itself.
            bInRun = false;
        }
        nWhole = i + 1;
        *pbInRun = bInRun;
    }
    return nWhole;
}

const unsigned long long EIGHT_ONES = 0x0101010101010101ull;
const unsigned long long EIGHT_HIGH_BITS = 0x8080808080808080ull;

unsigned long long EightBytes(const char* p)
{
    unsigned long long v;
    std::memcpy(&v, p, sizeof(v));  // one load
    return v;
}

// The text functions here run on every byte of a flood: eight bytes at a
// time, since the C library's own loops take them one by one.
bool SameBytes(const char* pA, const char* pB, size_t nCount)
{
    size_t i = 0;
    for (; i + 8 <= nCount; i += 8)
        if (EightBytes(pA + i) != EightBytes(pB + i)) return false;
    for (; i < nCount; ++i)
        if (pA[i] != pB[i]) return false;
    return true;
}

// ASCII bytes appended to strText as UTF-16, a block at a time: four bytes
// spread to four characters in one step (Windows runs little-endian), and no
// fill of the room first, as resize would do.
void WidenAscii(const char* pBytes, size_t nCount, std::wstring& strText)
{
    wchar_t awcBlock[512];
    static_assert(sizeof(wchar_t) == 2, "UTF-16");
    size_t nDone = 0;
    while (nDone < nCount)
    {
        const size_t nBlock = nCount - nDone < 512 ? nCount - nDone : 512;
        const char* p = pBytes + nDone;
        size_t i = 0;
        for (; i + 4 <= nBlock; i += 4)
        {
            unsigned int uFour;
            std::memcpy(&uFour, p + i, sizeof(uFour));
            unsigned long long v = uFour;
            v = (v | (v << 16)) & 0x0000FFFF0000FFFFull;
            v = (v | (v << 8)) & 0x00FF00FF00FF00FFull;
            std::memcpy(awcBlock + i, &v, sizeof(v));
        }
        for (; i < nBlock; ++i) awcBlock[i] = static_cast<unsigned char>(p[i]);
        strText.append(awcBlock, nBlock);
        nDone += nBlock;
    }
}

}  // namespace

bool IsPlainAscii(const char* pBytes, size_t nCount)
{
    size_t i = 0;
    for (; i + 8 <= nCount; i += 8)
    {
        // A byte with its high bit set, or a zero byte (which borrows).
        const unsigned long long v = EightBytes(pBytes + i);
        if ((v | ((v - EIGHT_ONES) & ~v)) & EIGHT_HIGH_BITS) return false;
    }
    for (; i < nCount; ++i)
    {
        const unsigned char c = static_cast<unsigned char>(pBytes[i]);
        if (c == 0 || c >= 0x80) return false;
    }
    return true;
}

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

bool IsDoubleByteCodePage(UINT uCp)
{
    PlatformOps& ops = Platform::Ops();
    for (int b = 0x80; b <= 0xFF; ++b)
        if (ops.IsDBCSLeadByteEx(uCp, static_cast<BYTE>(b))) return true;
    return false;
}

// A double-byte character is never split, so a lead byte whose trail byte
// lies beyond the limit is left for later.
DWORD WholeCharacters(const char* pBuf, DWORD dwCount, DWORD dwMax, UINT uCp)
{
    PlatformOps& ops = Platform::Ops();
    DWORD dwLimit = dwCount < dwMax ? dwCount : dwMax;
    DWORD i = 0;
    while (i < dwLimit)
    {
        DWORD dwStep = ops.IsDBCSLeadByteEx(uCp, static_cast<BYTE>(pBuf[i])) ? 2 : 1;
        if (i + dwStep > dwLimit) break;
        i += dwStep;
    }
    return i;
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

bool ConsoleDecoder::KeepsAscii(UINT uCp)
{
    if (uCp != m_uAsciiCheckedCp)
    {
        // Every code page a console is normally set to reads ASCII as
        // itself; one that does not (UTF-7, say) takes the general way.
        char szAscii[128];
        for (int i = 0; i < 128; ++i) szAscii[i] = static_cast<char>(i);
        const std::wstring strRead = DecodeText(szAscii, sizeof(szAscii), uCp);
        m_bKeepsAscii = strRead.size() == sizeof(szAscii);
        for (size_t i = 0; m_bKeepsAscii && i < strRead.size(); ++i) m_bKeepsAscii = strRead[i] == wchar_t(i);
        m_uAsciiCheckedCp = uCp;
    }
    return m_bKeepsAscii;
}

void ConsoleDecoder::Decode(const char* pBytes, DWORD dwCount, UINT uCp, std::wstring& strText)
{
    m_bAsBytes = !Holding() && IsPlainAscii(pBytes, dwCount) && KeepsAscii(uCp);
    if (m_bAsBytes)
    {
        // Most output is plain ASCII: one byte, one character, and nothing
        // to hold back, without a conversion and its copies.
        WidenAscii(pBytes, dwCount, strText);
        return;
    }
    m_strHeld.append(pBytes, dwCount);
    const DWORD dwHeld = static_cast<DWORD>(m_strHeld.size());
    size_t nWhole = dwHeld;
    bool bInRun = false;
    if (uCp == CP_UTF8)
        nWhole = CompleteUtf8Length(m_strHeld.data(), dwHeld);
    else if (uCp == CP_UTF7)
        nWhole = CompleteUtf7Length(m_strHeld.data(), dwHeld, &bInRun);
    else if (IsDoubleByte(uCp))
        nWhole = WholeCharacters(m_strHeld.data(), dwHeld, dwHeld, uCp);
    if (nWhole == 0) return;
    TakeHeldHigh(strText);
    strText += DecodeText(m_strHeld.data(), nWhole, uCp);
    m_strHeld.erase(0, nWhole);
    if (bInRun)
    {
        // The rest of the run, read as a run of its own.
        m_strHeld.insert(0, 1, '+');
        if (!strText.empty() && IS_HIGH_SURROGATE(strText.back()))
        {
            m_wcHeldHigh = strText.back();
            strText.pop_back();
        }
    }
}

void ConsoleDecoder::TakeHeldHigh(std::wstring& strText)
{
    if (m_wcHeldHigh == 0) return;
    strText += m_wcHeldHigh;
    m_wcHeldHigh = 0;
}

void ConsoleDecoder::Flush(UINT uCp, std::wstring& strText)
{
    TakeHeldHigh(strText);
    if (m_strHeld.empty()) return;
    strText += DecodeText(m_strHeld.data(), m_strHeld.size(), uCp);
    m_strHeld.clear();
}

std::wstring DecodeText(const char* pszText, size_t nBytes, UINT uCp)
{
    std::wstring strText;
    DecodeTextInto(pszText, nBytes, uCp, strText);
    return strText;
}

void DecodeTextInto(const char* pszText, size_t nBytes, UINT uCp, std::wstring& strText)
{
    strText.clear();
    if (nBytes == 0) return;
    const int nIn = static_cast<int>(nBytes);
    // Without MB_ERR_INVALID_CHARS a byte that is no character becomes the
    // replacement character instead of failing the whole text.
    int nChars = MultiByteToWideChar(uCp, 0, pszText, nIn, nullptr, 0);
    if (nChars <= 0 && uCp != CP_ACP)
    {
        // Bytes that make no character of a code page this system converts
        // (a UTF-7 "+" with nothing after it) are no text.
        if (IsValidCodePage(uCp)) return;
        // A code page this system cannot convert: shown as ANSI text rather
        // than not at all.
        uCp = CP_ACP;
        nChars = MultiByteToWideChar(uCp, 0, pszText, nIn, nullptr, 0);
    }
    if (nChars <= 0)
    {
        strText.assign(nBytes, L'?');
        return;
    }
    strText.resize(static_cast<size_t>(nChars));
    MultiByteToWideChar(uCp, 0, pszText, nIn, &strText[0], nChars);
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

namespace {

// Code pages whose conversion takes no flags and no report of a default
// character: UTF-7, the ISO 2022 family, ISCII and the symbol page.
bool TakesNoFlags(UINT uCp)
{
    return uCp == CP_UTF7 || uCp == 42 || (uCp >= 50220 && uCp <= 50229) || (uCp >= 57002 && uCp <= 57011);
}

}  // namespace

bool EncodeTextExactly(const wchar_t* pwszText, size_t nChars, UINT uCp, std::string& strBytes)
{
    strBytes.clear();
    if (nChars == 0) return true;
    const int nIn = static_cast<int>(nChars);
    // Where the code page allows it, the conversion itself tells: no best
    // fit, and whether the default character was used; UTF-8 refuses a lone
    // surrogate. Either way the text must come back as it was, which alone
    // decides for the code pages that take no flags, and on systems that
    // know neither flag.
    DWORD dwFlags = uCp == CP_UTF8 ? WC_ERR_INVALID_CHARS : TakesNoFlags(uCp) ? 0 : WC_NO_BEST_FIT_CHARS;
    BOOL bUsedDefault = FALSE;
    LPBOOL pbUsedDefault = dwFlags == WC_NO_BEST_FIT_CHARS ? &bUsedDefault : nullptr;
    int nBytes = WideCharToMultiByte(uCp, dwFlags, pwszText, nIn, nullptr, 0, nullptr, pbUsedDefault);
    if (nBytes <= 0 && dwFlags != 0 && GetLastError() == ERROR_INVALID_FLAGS)
    {
        dwFlags = 0;
        pbUsedDefault = nullptr;
        nBytes = WideCharToMultiByte(uCp, 0, pwszText, nIn, nullptr, 0, nullptr, nullptr);
    }
    if (nBytes <= 0 || bUsedDefault) return false;
    std::string strOut(static_cast<size_t>(nBytes), '\0');
    if (WideCharToMultiByte(uCp, dwFlags, pwszText, nIn, &strOut[0], nBytes, nullptr, pbUsedDefault) != nBytes ||
        bUsedDefault)
        return false;
    const std::wstring strBack = DecodeText(strOut.data(), strOut.size(), uCp);
    if (strBack.size() != nChars || strBack.compare(0, nChars, pwszText, nChars) != 0) return false;
    strBytes.swap(strOut);
    return true;
}

size_t AnsiPiece(const wchar_t* pwszText, size_t nChars, size_t nMaxBytes, std::string& strAnsi)
{
    // A surrogate pair is one character: it goes whole or not at all.
    const bool bPairFirst = nChars >= 2 && IS_HIGH_SURROGATE(pwszText[0]) && IS_LOW_SURROGATE(pwszText[1]);
    const size_t nMin = bPairFirst ? 2 : 1;
    size_t nTake = nChars < nMaxBytes ? nChars : nMaxBytes;
    if (nTake < nMin) nTake = nMin;
    // ASCII is one byte, the same one, in every ANSI code page: most output
    // needs no conversion, and a flood brings tens of thousands of chunks a
    // second.
    size_t nAscii = 0;
    while (nAscii < nTake && pwszText[nAscii] < 0x80) ++nAscii;
    if (nAscii == nTake)
    {
        strAnsi.resize(nTake);
        for (size_t i = 0; i < nTake; ++i) strAnsi[i] = static_cast<char>(pwszText[i]);
        return nTake;
    }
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

void SetDeliveredText(const char* pszChunk, const char* pCopy, size_t nCopy, const wchar_t* pwszText,
                      size_t nChars)
{
    t_delivered = {pszChunk, pCopy, nCopy, pwszText, nChars};
}

const wchar_t* DeliveredTextOf(const char* pszChunk, size_t* pnChars)
{
    // A host that hands the sink text of its own, or changed the chunk, gets
    // exactly that text in the box.
    const DeliveredChunk& delivered = t_delivered;
    if (pszChunk == nullptr || pszChunk != delivered.pszChunk) return nullptr;
    if (!SameBytes(pszChunk, delivered.pCopy, delivered.nCopy) || pszChunk[delivered.nCopy] != '\0') return nullptr;
    *pnChars = delivered.nChars;
    return delivered.pwszText;
}

const char* DeliveredChunkOf(const wchar_t* pwszText)
{
    const DeliveredChunk& delivered = t_delivered;
    return pwszText != nullptr && pwszText == delivered.pwszText ? delivered.pszChunk : nullptr;
}

DeliveredTextScope::DeliveredTextScope(const char* pszChunk, size_t nBytes, const wchar_t* pwszText, size_t nChars)
    : m_pszChunk(t_delivered.pszChunk),
      m_pCopy(t_delivered.pCopy),
      m_nCopy(t_delivered.nCopy),
      m_pwszText(t_delivered.pwszText),
      m_nChars(t_delivered.nChars)
{
    t_delivered = {pszChunk, pszChunk, nBytes, pwszText, nChars};
}

DeliveredTextScope::~DeliveredTextScope() { t_delivered = {m_pszChunk, m_pCopy, m_nCopy, m_pwszText, m_nChars}; }
