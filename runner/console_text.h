// Text between the child and the host: the child writes and reads in the
// code pages of the console it shares with this process, the host works in
// the ANSI code page (and a Unicode output box in UTF-16).
#pragma once

#include <windows.h>

#include <string>

// The code page the console writes output in now; the OEM code page when
// this process has no console (a child started then gets a console of its
// own, in the OEM code page).
UINT ConsoleOutputCodePage();
// The code page the console reads input in now; the OEM code page when this
// process has no console.
UINT ConsoleInputCodePage();

// True when every byte is ASCII (below 0x80) other than NUL.
bool IsPlainAscii(const char* pBytes, size_t nCount);

// Cuts a child's output into whole characters of the code page it was
// written in and decodes them to UTF-16. A character cut at the end of one
// read (a double-byte lead byte, the start of a UTF-8 sequence) waits for
// the rest from the next read; a byte that starts no valid character is
// decoded to the conversion's replacement character at once, so it neither
// disappears nor holds up what follows.
//
// UTF-7 (65000) keeps state from byte to byte: after a "+" the bytes up to
// the first one outside the base64 alphabet carry UTF-16 units, three in
// every eight bytes, and a unit may span two reads. Its output is cut where
// the conversion starts afresh: outside such a run, or inside one after a
// multiple of eight of its bytes, the rest then read as a run of its own
// (and a surrogate pair cut there waits for its second half). So a run is
// never held for longer than its next eight bytes. Other code pages that
// keep state (the ISO-2022 family, say) are not supported: each read is
// decoded on its own, so a character cut between two reads may show wrong.
class ConsoleDecoder
{
public:
    // Appends the whole characters of what is held plus these bytes, read
    // in code page uCp, to strText, and holds back a cut character.
    void Decode(const char* pBytes, DWORD dwCount, UINT uCp, std::wstring& strText);
    // The end of the output: what is held back, decoded as it is.
    void Flush(UINT uCp, std::wstring& strText);
    // True while the start of a character waits for the rest of it.
    bool Holding() const { return !m_strHeld.empty() || m_wcHeldHigh != 0; }
    // True when the last Decode read each byte as the character of the same
    // value (plain ASCII, nothing held): those bytes are also its ANSI text.
    bool DecodedAsBytes() const { return m_bAsBytes; }

private:
    bool IsDoubleByte(UINT uCp);
    bool KeepsAscii(UINT uCp);
    // Appends the held first half of a surrogate pair, if any.
    void TakeHeldHigh(std::wstring& strText);

    std::string m_strHeld;
    wchar_t m_wcHeldHigh = 0;  // the first half of a UTF-7 surrogate pair cut inside a run
    UINT m_uCheckedCp = 0;  // the code page m_bDoubleByte was found for
    bool m_bDoubleByte = false;
    UINT m_uAsciiCheckedCp = 0;  // the code page m_bKeepsAscii was found for
    bool m_bKeepsAscii = false;
    bool m_bAsBytes = false;
};

// True when uCp has lead bytes (a double-byte code page).
bool IsDoubleByteCodePage(UINT uCp);
// Length of the longest start of pBuf, at most dwMax of its dwCount bytes,
// that ends on a character boundary of code page uCp.
DWORD WholeCharacters(const char* pBuf, DWORD dwCount, DWORD dwMax, UINT uCp);

// Length of the longest start of a UTF-8 text that ends on a sequence
// boundary: a sequence whose last bytes have not arrived is left out.
size_t CompleteUtf8Length(const char* pBytes, size_t nCount);

// The longest start of pwszText (nChars UTF-16 units, at least one) whose
// ANSI form has at most nMaxBytes bytes, never splitting a surrogate pair:
// its length in UTF-16 units; its ANSI form goes to strAnsi.
size_t AnsiPiece(const wchar_t* pwszText, size_t nChars, size_t nMaxBytes, std::string& strAnsi);

// UTF-16 text in code page uCp, and text of code page uCp in UTF-16.
std::string EncodeText(const wchar_t* pwszText, size_t nChars, UINT uCp);
std::wstring DecodeText(const char* pszText, size_t nBytes, UINT uCp);
// UTF-16 text in code page uCp only where that is exact: every character
// comes back as itself, none was replaced by the default character (the
// '?' that cmd.exe takes for a wildcard) or by a like one (a best fit, O
// for an omega). False, with strBytes empty, otherwise: UTF-8 holds every
// character but a lone surrogate.
bool EncodeTextExactly(const wchar_t* pwszText, size_t nChars, UINT uCp, std::string& strBytes);
// The same into strText, whose room is used again (for text of every chunk).
void DecodeTextInto(const char* pszText, size_t nBytes, UINT uCp, std::wstring& strText);

// The reader publishes the UTF-16 text of the chunk it is delivering, so
// that the output-box sink of a Unicode box inserts every character, also
// those the ANSI chunk cannot hold: pCopy holds the chunk's nCopy bytes as
// they were delivered (it has no NUL among them), pwszText its nChars UTF-16
// characters. Valid during that OnOutput call only; all null afterwards.
void SetDeliveredText(const char* pszChunk, const char* pCopy, size_t nCopy, const wchar_t* pwszText,
                      size_t nChars);
// The UTF-16 text of pszChunk, and its length in *pnChars, when it is the
// chunk the reader on this thread is delivering, unchanged; otherwise null.
const wchar_t* DeliveredTextOf(const char* pszChunk, size_t* pnChars);
// The ANSI chunk whose UTF-16 text pwszText is, when that is the text the
// reader on this thread is delivering; otherwise null.
const char* DeliveredChunkOf(const wchar_t* pwszText);

// Publishes text of another origin as the chunk being delivered, for the
// calls made while it lives (pszChunk, nBytes long, has no NUL among its
// bytes; pwszText is its UTF-16 text), and puts back what was published
// before when it goes.
class DeliveredTextScope
{
public:
    DeliveredTextScope(const char* pszChunk, size_t nBytes, const wchar_t* pwszText, size_t nChars);
    ~DeliveredTextScope();
    DeliveredTextScope(const DeliveredTextScope&) = delete;
    DeliveredTextScope& operator=(const DeliveredTextScope&) = delete;

private:
    const char* m_pszChunk;
    const char* m_pCopy;
    size_t m_nCopy;
    const wchar_t* m_pwszText;
    size_t m_nChars;
};
