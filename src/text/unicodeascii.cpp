// GB2312 and UCS-2 text to the three-byte UTF-8 form used in card records.
//
// The social security card stores names as GB2312 and hands them to us as
// hexadecimal text, four digits per character; the identity card stores
// UCS-2. Both end up as UTF-8 in the caller's buffers.
//
// The exported table (lUnicode/lGb2312) is ordered by Unicode value, which
// makes it useless for the direction we actually need (GB2312 -> Unicode) in
// anything but a linear scan. The decoders convert every character of every
// name through U2A, so the lookup goes through a 87 x 94 row/cell index built
// at compile time from the very same rows instead.

#include "korvan.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <iconv.h>

#include "link/link.h"

// ---------------------------------------------------------------- table
// The rows come from the generated file (tools/gen/gen_gb2312.py): one
// KORVAN_GB2312_ROW(code, unicode) per character.
extern "C" {

constexpr long lGb2312[8000] = {
#define KORVAN_GB2312_ROW(code, unicode) code,
#include "gb2312_table.inc"
#undef KORVAN_GB2312_ROW
};

constexpr long lUnicode[8000] = {
#define KORVAN_GB2312_ROW(code, unicode) unicode,
#include "gb2312_table.inc"
#undef KORVAN_GB2312_ROW
};

}  // extern "C"

namespace korvan {
namespace {

constexpr std::size_t kGb2312Count = 7445;
constexpr std::size_t kTableSize = 8000;

// GB2312 codes: first byte 0xA1..0xF7 (row), second byte 0xA1..0xFE (cell).
constexpr long kFirstByteMin = 0xA1;
constexpr long kFirstByteMax = 0xF7;
constexpr long kSecondByteMin = 0xA1;
constexpr long kSecondByteMax = 0xFE;
constexpr std::size_t kCells = kSecondByteMax - kSecondByteMin + 1;  // 94
constexpr std::size_t kRows = kFirstByteMax - kFirstByteMin + 1;     // 87

constexpr bool table_is_well_formed() {
  for (std::size_t i = 0; i < kGb2312Count; ++i) {
    const long code = lGb2312[i];
    const long hi = code >> 8;
    const long lo = code & 0xFF;
    if (hi < kFirstByteMin || hi > kFirstByteMax || lo < kSecondByteMin || lo > kSecondByteMax)
      return false;
    if (lUnicode[i] <= 0 || lUnicode[i] > 0xFFFF) return false;
    if (i > 0 && lUnicode[i] <= lUnicode[i - 1]) return false;  // sorted, no duplicates
  }
  for (std::size_t i = kGb2312Count; i < kTableSize; ++i)
    if (lGb2312[i] != 0 || lUnicode[i] != 0) return false;
  return true;
}

constexpr bool row_is(std::size_t index, long code, long unicode) {
  return lGb2312[index] == code && lUnicode[index] == unicode;
}

static_assert(table_is_well_formed(), "GB2312 table must hold 7445 sorted rows, then zeros");
static_assert(row_is(0, 0xA1E8, 0x00A4) && row_is(5, 0xA1A4, 0x00B7) &&
                  row_is(616, 0xD6D0, 0x4E2D) && row_is(1419, 0xB0A1, 0x554A) &&
                  row_is(7363, 0xA3B1, 0xFF11) && row_is(7444, 0xA3A4, 0xFFE5),
              "code page 936 rows out of place");

// Row/cell index: Unicode value of every GB2312 code, 0 for the holes.
constexpr std::array<std::uint16_t, kRows * kCells> kByRowCell = [] {
  std::array<std::uint16_t, kRows * kCells> index{};
  for (std::size_t i = 0; i < kGb2312Count; ++i) {
    const long code = lGb2312[i];
    index[static_cast<std::size_t>((code >> 8) - kFirstByteMin) * kCells +
          static_cast<std::size_t>((code & 0xFF) - kSecondByteMin)] =
        static_cast<std::uint16_t>(lUnicode[i]);
  }
  return index;
}();

// Same answer as scanning lGb2312[0..7445] for the first equal code (the
// scan hits the zero row 7445 for a code of 0 and yields 0 as well).
inline long gb2312_to_unicode(long code) {
  if (code < ((kFirstByteMin << 8) | kSecondByteMin) || code > ((kFirstByteMax << 8) | kSecondByteMax))
    return 0;
  const long lo = code & 0xFF;
  if (lo < kSecondByteMin || lo > kSecondByteMax) return 0;
  return kByRowCell[static_cast<std::size_t>((code >> 8) - kFirstByteMin) * kCells +
                    static_cast<std::size_t>(lo - kSecondByteMin)];
}

// The three-byte form: lead 1110xxxx, then two 10xxxxxx bytes. The value is
// taken the way "%04X" shows it: a value wider than 16 bits contributes its
// first four hexadecimal digits (of its low 32 bits).
inline void put_three_byte_form(long value, char* out) {
  auto v = static_cast<std::uint32_t>(static_cast<unsigned long>(value));
  while (v > 0xFFFF) v >>= 4;
  out[0] = static_cast<char>(0xE0 | (v >> 12));
  out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (v & 0x3F));
}

constexpr const char* kNibbleBits[16] = {"0000", "0001", "0010", "0011", "0100", "0101",
                                         "0110", "0111", "1000", "1001", "1010", "1011",
                                         "1100", "1101", "1110", "1111"};

// Every conversion of code_convert/u2g; the descriptor is closed on every path.
int convert_charset(const char* from_charset, const char* to_charset, char* inbuf, int inlen,
                    char* outbuf, int outlen) {
  if (from_charset == nullptr || to_charset == nullptr || outbuf == nullptr || inlen < 0 ||
      outlen < 0 || (inbuf == nullptr && inlen > 0))
    return -1;
  iconv_t cd = iconv_open(to_charset, from_charset);
  if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
  std::memset(outbuf, 0, static_cast<std::size_t>(outlen));
  char* in = inbuf;
  char* out = outbuf;
  std::size_t in_left = static_cast<std::size_t>(inlen);
  std::size_t out_left = static_cast<std::size_t>(outlen);
  const std::size_t r = iconv(cd, &in, &in_left, &out, &out_left);
  iconv_close(cd);
  return r == static_cast<std::size_t>(-1) ? -1 : 0;
}

}  // namespace
}  // namespace korvan

using korvan::guarded;
using korvan::kNotHexDigit;

extern "C" {

int chartoint1(char c) {
  return guarded(kNotHexDigit, [&] { return korvan::hex_digit(c); });
}

int CtoB(char c, char* Bstr) {
  return guarded(kNotHexDigit, [&] {
    const int v = korvan::hex_digit(c);
    if (v == kNotHexDigit) return kNotHexDigit;
    if (Bstr != nullptr) korvan::put_text(Bstr, korvan::kNibbleBits[v]);
    return 0;
  });
}

long FindUnicode(long lgb2312) {
  return guarded(0L, [&] { return korvan::gb2312_to_unicode(lgb2312); });
}

int Format(char* Bstr, char* Ascii) {
  return guarded(0, [&] {
    if (Ascii == nullptr) return 0;
    // Each group of four binary digits becomes one upper-case digit; a group
    // that is not binary (or runs into the end of the text) ends the result.
    char text[7] = {};
    bool ended = Bstr == nullptr;
    for (int group = 0; group < 6 && !ended; ++group) {
      int value = 0;
      for (int bit = 0; bit < 4; ++bit) {
        const char c = Bstr[group * 4 + bit];
        if (c != '0' && c != '1') {
          ended = true;  // also stops at a terminator: nothing past it is read
          break;
        }
        value = value * 2 + (c - '0');
      }
      if (!ended) text[group] = korvan::kUpperHexDigits[value];
    }
    korvan::put_text(Ascii, text);
    return 0;
  });
}

int TurnAscii(long cUnicode, char* Ascii) {
  return guarded(0, [&] {
    if (Ascii != nullptr) korvan::put_three_byte_form(cUnicode, Ascii);
    return 0;
  });
}

void U2A(char* Gb2312, char* UAscii) {
  guarded(0, [&] {
    if (UAscii == nullptr) return 0;
    // Digits weighted 4096, 256, 16, 1; a non-digit counts 1000, so it never
    // forms a valid code by accident except where the weighted sum does. The
    // terminator counts as a non-digit and nothing after it is read.
    long code = 0;
    bool ended = Gb2312 == nullptr;
    for (int i = 0; i < 4; ++i) {
      int digit = kNotHexDigit;
      if (!ended) {
        if (Gb2312[i] == '\0')
          ended = true;
        else
          digit = korvan::hex_digit(Gb2312[i]);
      }
      code = code * 16 + digit;
    }
    korvan::put_three_byte_form(korvan::gb2312_to_unicode(code), UAscii);
    return 0;
  });
}

int UnicodeToAnsihc(unsigned char* Src, unsigned char* Des, int /*start*/, int len) {
  return guarded(0, [&] {
    if (Src == nullptr || Des == nullptr || len < 2) return 0;
    const int count = len / 2;
    const int first = Src[0] + 256 * Src[1];
    for (int i = 0; i < count; ++i) {
      const int ch = Src[2 * i] + 256 * Src[2 * i + 1];
      if (ch == 0x0020) break;
      unsigned char* out = Des + 3 * i;
      if (ch >= '0' && ch <= '9') {
        out[0] = ' ';
        out[1] = ' ';
        out[2] = static_cast<unsigned char>(ch);
      } else {
        korvan::put_three_byte_form(ch, reinterpret_cast<char*>(out));
      }
    }
    return first;
  });
}

int UnicodeToAnsi(unsigned short* Src, char* Des, int /*start*/, int len) {
  return guarded(0, [&] {
    if (Des == nullptr) return 0;
    constexpr int kMaxChars = 69;
    wchar_t wide[kMaxChars + 1] = {};
    int count = len > 0 ? len / 2 : 0;
    if (count > kMaxChars) count = kMaxChars;
    if (Src == nullptr) count = 0;
    for (int i = 0; i < count; ++i)
      wide[i] = static_cast<wchar_t>(Src[2 * i] + 256 * Src[2 * i + 1]);
    // The C library's wide-to-multibyte conversion in the current locale; a
    // character it cannot convert leaves an empty text.
    if (std::sprintf(Des, "%ls", wide) < 0) Des[0] = '\0';
    return 0;
  });
}

int E080(char* E080, char* asc) {
  return guarded(0, [&] {
    if (E080 == nullptr || asc == nullptr) return 0;
    std::size_t n = 0;
    for (const char* p = E080; *p != '\0'; ++p) {
      const auto b = static_cast<unsigned char>(*p);
      if (b >= 0xB0 && b <= 0xB9) asc[n++] = static_cast<char>('0' + (b - 0xB0));
    }
    return 0;
  });
}

int code_convert(char* from_charset, char* to_charset, char* inbuf, int inlen, char* outbuf,
                 int outlen) {
  return guarded(-1, [&] { return korvan::convert_charset(from_charset, to_charset, inbuf, inlen, outbuf, outlen); });
}

int u2g(char* inbuf, int inlen, char* outbuf, int outlen) {
  return guarded(-1, [&] { return korvan::convert_charset("utf-8", "gb2312", inbuf, inlen, outbuf, outlen); });
}

}  // extern "C"
