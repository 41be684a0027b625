// UTF-8 <-> UTF-16: results, what stays in the target, the exact "ERR, ..."
// lines on standard output, and the target limits.

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "iconv_helper.h"
#include "korvan.h"

namespace {

using korvan_test::Iconv;

// Every UTF-16 target slot is filled with this before a call; a slot that still holds it
// afterwards was never written, which is how the tests show that no terminator and no part of a
// rejected character gets stored.
constexpr UTF16 kCanary16 = 0xAAAA;
// Plays the same role for UTF-8 targets; the tests check the byte just after the expected text
// against it.
constexpr UTF8 kCanary8 = 0xAA;

// printf-style formatting into a std::string, so the expected ERR text can embed pointers through
// %p exactly as the converters print them; vsnprintf cuts anything longer than 511 characters.
std::string format(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Runs f while gtest captures standard output and returns everything f printed; callers compare it
// byte for byte, trailing newline included.
template <class F>
std::string stdout_of(F&& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

// Reinterprets the string's bytes in place, so the pointer is valid only while s lives unchanged;
// c_str() supplies the zero the converters treat as the end of the source.
const UTF8* u8(const std::string& s) { return reinterpret_cast<const UTF8*>(s.c_str()); }

// Keeps only the first n bytes, so a comparison ignores the canary bytes beyond the expected text;
// n must not exceed v.size().
std::string as_string(const std::vector<UTF8>& v, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(v.data()), n);
}

// ---------------------------------------------------------------- isLegalUTF8

TEST(IsLegalUTF8, JudgesOneSequenceAndNamesTheOffendingByte) {
  // An empty line means the call must print nothing at all.
  struct Case {
    std::string seq;
    int length;
    bool legal;
    std::string line;
  };
  // length is what isLegalUTF8 is told, not seq's size: the last case passes 0 with "A". The
  // numbered ERR variants show which check rejected the sequence and which byte it read.
  const Case cases[] = {
      {"A", 1, true, ""},
      {"\xC2\xA9", 2, true, ""},
      {"\xE4\xB8\xAD", 3, true, ""},
      {"\xEF\xBF\xBF", 3, true, ""},
      {"\xF0\x9F\x98\x80", 4, true, ""},
      {"\xF4\x8F\xBF\xBF", 4, true, ""},
      {"\xF0\x9F\x98\x41", 4, false, "ERR, isLegalUTF8 2: length=4, a=41\n"},
      {"\xE4\xB8\xC0", 3, false, "ERR, isLegalUTF8 3: length=3, a=c0\n"},
      {"\xE4\xC0\x80", 3, false, "ERR, isLegalUTF8 4: length=3, a=c0\n"},
      {"\xE0\x80\x80", 3, false, "ERR, isLegalUTF8 1: source=e0, a=80\n"},  // over-long U+0000
      {"\xE0\x9F\xBF", 3, false, "ERR, isLegalUTF8 1: source=e0, a=9f\n"},  // over-long U+07FF
      {"\xED\xA0\x80", 3, false, "ERR, isLegalUTF8 2: source=ed, a=a0\n"},  // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", 4, false, "ERR, isLegalUTF8 3: source=f0, a=8f\n"},  // over-long U+FFFF
      {"\xF4\x90\x80\x80", 4, false, "ERR, isLegalUTF8 4: source=f4, a=90\n"},  // above U+10FFFF
      {"\xC2\x41", 2, false, "ERR, isLegalUTF8 5: source=c2, a=41\n"},
      {"\xC0\x80", 2, false, "ERR, isLegalUTF8: source=c0\n"},  // over-long two-byte form
      {"\xC1\xBF", 2, false, "ERR, isLegalUTF8: source=c1\n"},
      {"\x80", 1, false, "ERR, isLegalUTF8: source=80\n"},
      {"\xF5\x80\x80\x80", 4, false, ""},  // no lead byte above F4, silently
      {"\xFF", 1, false, ""},
      {"\xF8\x88\x80\x80\x80", 5, false, "ERR, isLegalUTF8 1: length=5\n"},
      {"A", 0, false, "ERR, isLegalUTF8 1: length=0\n"},
  };
  for (const Case& c : cases) {
    // Starts at 2, which matches neither expected value, so the check can pass only on a value the
    // call actually returned.
    boolean legal = 2;
    const std::string out = stdout_of([&] { legal = isLegalUTF8(u8(c.seq), c.length); });
    // boolean is compared as an integer, so a true result must be exactly 1.
    EXPECT_EQ(legal, c.legal ? 1 : 0) << testing::PrintToString(c.seq);
    EXPECT_EQ(out, c.line) << testing::PrintToString(c.seq);
  }
  // The pointer's %p spelling depends on the C library, so the expected text is built with format
  // instead of written as a literal.
  std::string out = stdout_of([] { EXPECT_EQ(isLegalUTF8(nullptr, 1), 0); });
  EXPECT_EQ(out, format("ERR, isLegalUTF8: source=%p\n", static_cast<void*>(nullptr)));
}

// ---------------------------------------------------------------- Utf8_To_Utf16

struct Utf8Run {
  ConversionResult result;
  // The whole buffer after the call, canary slots included, so the comparisons also see what was
  // left untouched.
  std::vector<UTF16> target;
  std::string out;
};

// units sizes the buffer in UTF16 elements, while outLen is passed on unchanged in bytes, so the
// two can disagree on purpose. source_seen receives the pointer handed to the converter; callers
// use it only for its address in expected messages.
Utf8Run to_utf16(const std::string& text, std::size_t units, std::size_t outLen, ConversionFlags flags,
                 const UTF8** source_seen = nullptr) {
  Utf8Run r{conversionOK, std::vector<UTF16>(units, kCanary16), {}};
  const UTF8* src = u8(text);
  if (source_seen) *source_seen = src;
  r.out = stdout_of([&] { r.result = Utf8_To_Utf16(src, r.target.data(), outLen, flags); });
  return r;
}

TEST(Utf8ToUtf16, ConvertsWithoutWritingATerminator) {
  const std::string text = "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";  // A é 中 😀
  for (ConversionFlags flags : {strictConversion, lenientConversion}) {
    // 12 bytes is room for all six units. Worked pair: U+1F600 minus 0x10000 is 0xF600; 0xF600>>10
    // is 0x3D, giving 0xD83D, and 0xF600&0x3FF is 0x200, giving 0xDE00. The sixth slot keeps its
    // canary although there is room for a terminator.
    Utf8Run r = to_utf16(text, 6, 12, flags);
    EXPECT_EQ(r.result, conversionOK);
    EXPECT_EQ(r.target, (std::vector<UTF16>{0x41, 0xE9, 0x4E2D, 0xD83D, 0xDE00, kCanary16}));
    EXPECT_EQ(r.out, "");
  }
  // Empty input succeeds and writes nothing.
  Utf8Run empty = to_utf16("", 2, 4, strictConversion);
  EXPECT_EQ(empty.result, conversionOK);
  EXPECT_EQ(empty.target, (std::vector<UTF16>{kCanary16, kCanary16}));
}

// Malformed input: isLegalUTF8's own line, then the converter's line with the
// start of the offending sequence; the units before it stay, in both modes
// (encoded surrogates never get past isLegalUTF8, lenient or not).
TEST(Utf8ToUtf16, RejectsMalformedSequencesInBothModes) {
  struct Case {
    std::string bad;
    // The extraBytesToRead the converter reports: one less than the length the lead byte announces
    // (C0 gives 1, F8 gives 4, FC gives 5), and 0 for a lone continuation byte.
    int extra;
    std::string legal_line;
  };
  const Case cases[] = {
      {"\xC0\x80", 1, "ERR, isLegalUTF8: source=c0\n"},
      {"\xE0\x81\x81", 2, "ERR, isLegalUTF8 1: source=e0, a=81\n"},
      {"\xF0\x80\x80\x80", 3, "ERR, isLegalUTF8 3: source=f0, a=80\n"},
      {"\xED\xA0\x80", 2, "ERR, isLegalUTF8 2: source=ed, a=a0\n"},
      {"\xED\xBF\xBF", 2, "ERR, isLegalUTF8 2: source=ed, a=bf\n"},
      {"\xF4\x90\x80\x80", 3, "ERR, isLegalUTF8 4: source=f4, a=90\n"},
      {"\x80", 0, "ERR, isLegalUTF8: source=80\n"},
      {"\xE4\x41\x80", 2, "ERR, isLegalUTF8 5: source=e4, a=41\n"},
      {"\xF8\x88\x80\x80\x80", 4, "ERR, isLegalUTF8 1: length=5\n"},
      {"\xFC\x84\x80\x80\x80\x80", 5, "ERR, isLegalUTF8 1: length=6\n"},
      {"\xF5\x80\x80\x80", 3, ""},
  };
  for (const Case& c : cases) {
    for (ConversionFlags flags : {strictConversion, lenientConversion}) {
      const UTF8* src = nullptr;
      // 8 bytes hold four units, so running out of target cannot be the cause. Only 'A' is stored:
      // 'B' is never reached, because conversion stops at the first bad sequence.
      Utf8Run r = to_utf16("A" + c.bad + "B", 4, 8, flags, &src);
      EXPECT_EQ(r.result, sourceIllegal) << testing::PrintToString(c.bad);
      EXPECT_EQ(r.target, (std::vector<UTF16>{0x41, kCanary16, kCanary16, kCanary16}));
      // src + 1 is the lead byte of the bad sequence, so the reported source has not moved past
      // it.
      EXPECT_EQ(r.out, c.legal_line + format("ERR, Utf8_To_Utf16----isLegalUTF8 return FALSE: source=%p, "
                                             "extraBytesToRead=%d\n",
                                             static_cast<const void*>(src + 1), c.extra))
          << testing::PrintToString(c.bad);
    }
  }
}

TEST(Utf8ToUtf16, SequenceRunningIntoTheTerminatorIsSourceExhausted) {
  // Each cut is one byte short of a whole character, so the extraBytesToRead it reports equals
  // cut.size(). For "A\xE4\xB8" that is 2, with source at src+1 and sourceEnd at src+3, where the
  // terminator sits.
  for (const std::string& cut : {std::string("\xE4\xB8"), std::string("\xF0\x9F\x98"), std::string("\xC3")}) {
    const UTF8* src = nullptr;
    Utf8Run r = to_utf16("A" + cut, 3, 6, strictConversion, &src);
    EXPECT_EQ(r.result, sourceExhausted);
    EXPECT_EQ(r.target, (std::vector<UTF16>{0x41, kCanary16, kCanary16}));
    EXPECT_EQ(r.out, format("ERR, Utf8_To_Utf16----sourceExhausted: source=%p, extraBytesToRead=%d, "
                            "sourceEnd=%p\n",
                            static_cast<const void*>(src + 1), static_cast<int>(cut.size()),
                            static_cast<const void*>(src + 1 + cut.size())));
  }
}

// outLen counts bytes and is rounded down to whole units; the target vectors
// are exactly that size so that ASan sees any write beyond.
TEST(Utf8ToUtf16, StopsAtTheEndOfTheTarget) {
  {  // 3 bytes hold one unit: the second character has no room
    const UTF8* src = nullptr;
    // 3 bytes round down to one unit: 中 fills it, and the failure names the start of the second
    // character, src+3, still needing 2 extra bytes.
    Utf8Run r = to_utf16("\xE4\xB8\xAD\xE6\x96\x87", 1, 3, strictConversion, &src);
    EXPECT_EQ(r.result, targetExhausted);
    EXPECT_EQ(r.target, std::vector<UTF16>{0x4E2D});
    EXPECT_EQ(r.out, format("ERR, Utf8_To_Utf16----target >= targetEnd: source=%p, extraBytesToRead=2\n",
                            static_cast<const void*>(src + 3)));
  }
  {  // a pair needs two units, one is left
    const UTF8* src = nullptr;
    // 5 bytes give two units; 'A' uses one, and the surrogate pair needs both, so neither half is
    // written.
    Utf8Run r = to_utf16("A\xF0\x9F\x98\x80", 2, 5, strictConversion, &src);
    EXPECT_EQ(r.result, targetExhausted);
    EXPECT_EQ(r.target, (std::vector<UTF16>{0x41, kCanary16}));
    EXPECT_EQ(r.out, format("ERR, Utf8_To_Utf16----target + 1 >= targetEnd: source=%p, extraBytesToRead=3\n",
                            static_cast<const void*>(src + 1)));
  }
  {  // exactly full is fine
    // 4 bytes hold exactly the pair, and the result is still conversionOK, so no slot has to be
    // left for a terminator.
    Utf8Run r = to_utf16("\xF0\x9F\x98\x80", 2, 4, strictConversion);
    EXPECT_EQ(r.result, conversionOK);
    EXPECT_EQ(r.target, (std::vector<UTF16>{0xD83D, 0xDE00}));
  }
  {  // no room at all
    // outLen 1 rounds down to zero units; a lone variable makes any write visible.
    UTF16 none = kCanary16;
    ConversionResult res = conversionOK;
    const std::string out = stdout_of([&] { res = Utf8_To_Utf16(u8("A"), &none, 1, strictConversion); });
    EXPECT_EQ(res, targetExhausted);
    EXPECT_EQ(none, kCanary16);
    // Only the start is matched, because the rest of the output carries addresses.
    EXPECT_NE(out.find("ERR, Utf8_To_Utf16----target >= targetEnd"), std::string::npos);
  }
}

TEST(Utf8ToUtf16, NullPointersFail) {
  // t is never read: each call must fail before touching the target.
  UTF16 t[2];
  const UTF8* s = u8("A");
  std::string out = stdout_of([&] { EXPECT_EQ(Utf8_To_Utf16(nullptr, t, 4, strictConversion), conversionFailed); });
  EXPECT_EQ(out, format("ERR, Utf8_To_Utf16: source=%p, targetStart=%p\n", static_cast<void*>(nullptr),
                        static_cast<void*>(t)));
  out = stdout_of([&] { EXPECT_EQ(Utf8_To_Utf16(s, nullptr, 4, strictConversion), conversionFailed); });
  EXPECT_EQ(out, format("ERR, Utf8_To_Utf16: source=%p, targetStart=%p\n", static_cast<const void*>(s),
                        static_cast<void*>(nullptr)));
}

// ---------------------------------------------------------------- Utf16_To_Utf8

TEST(Utf16ToUtf8, ConvertsWithoutWritingATerminatorAndPrintsNothing) {
  struct Case {
    // The terminator is appended inside the loop, so {} is the empty text.
    std::vector<UTF16> src;  // zero-terminated by the test
    ConversionFlags flags;
    int result;
    std::string want;
  };
  // 0xDBFF,0xDFFF gives (0x3FF<<10)+0x3FF+0x10000 = U+10FFFF. In lenient mode an unpaired
  // surrogate is written as its own three-byte form (0xD800 as ED A0 80), and a valid pair that
  // follows still combines, here into U+10000.
  const Case cases[] = {
      {{}, strictConversion, conversionOK, ""},
      {{0x41, 0xE9, 0x4E2D, 0xD83D, 0xDE00, 0xFFFF}, strictConversion, conversionOK,
       "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\xEF\xBF\xBF"},
      {{0xDBFF, 0xDFFF}, strictConversion, conversionOK, "\xF4\x8F\xBF\xBF"},
      // a high surrogate with nothing after it
      {{0x41, 0xD800}, strictConversion, sourceExhausted, "A"},
      {{0x41, 0xD800}, lenientConversion, sourceExhausted, "A"},
      // a high surrogate followed by something else
      {{0x41, 0xD800, 0x42}, strictConversion, sourceIllegal, "A"},
      {{0x41, 0xD800, 0x42}, lenientConversion, conversionOK, "A\xED\xA0\x80" "B"},
      {{0xDBFF, 0xD800, 0xDC00}, lenientConversion, conversionOK, "\xED\xAF\xBF\xF0\x90\x80\x80"},
      // a lone low surrogate
      {{0x41, 0xDC00, 0x42}, strictConversion, sourceIllegal, "A"},
      {{0x41, 0xDC00, 0x42}, lenientConversion, conversionOK, "A\xED\xB0\x80" "B"},
  };
  for (const Case& c : cases) {
    std::vector<UTF16> src = c.src;
    src.push_back(0);
    std::vector<UTF8> target(32, kCanary8);
    int res = -1;
    // The full 32 bytes are offered, so each stop comes from the source and never from the target.
    const std::string out = stdout_of([&] { res = Utf16_To_Utf8(src.data(), target.data(), target.size(), c.flags); });
    EXPECT_EQ(res, c.result) << testing::PrintToString(c.src);
    EXPECT_EQ(as_string(target, c.want.size()), c.want) << testing::PrintToString(c.src);
    // The byte right after the expected text must still be the canary, so no terminator was
    // written.
    EXPECT_EQ(target[c.want.size()], kCanary8) << testing::PrintToString(c.src);
    // Unlike Utf8_To_Utf16, this converter prints nothing, even on sourceIllegal or
    // sourceExhausted.
    EXPECT_EQ(out, "");
  }
}

// outLen is the target's size in bytes: a character that does not fit whole
// is not written at all. Targets are exactly outLen bytes for ASan.
TEST(Utf16ToUtf8, StopsAtTheEndOfAThreeByteTarget) {
  struct Case {
    std::vector<UTF16> src;
    std::string want;
    int result;
  };
  const Case cases[] = {
      {{0x4E2D, 0x6587}, "\xE4\xB8\xAD", targetExhausted},  // 中 fits, 文 does not
      {{0x4E2D}, "\xE4\xB8\xAD", conversionOK},
      {{0x41, 0x42, 0x4E2D}, "AB", targetExhausted},
      {{0x41, 0xE9}, "A\xC3\xA9", conversionOK},
      {{0xD83D, 0xDE00}, "", targetExhausted},
      {{0x41, 0x42, 0x43, 0x44}, "ABC", targetExhausted},
  };
  for (const Case& c : cases) {
    std::vector<UTF16> src = c.src;
    src.push_back(0);
    std::vector<UTF8> target(3, kCanary8);
    EXPECT_EQ(Utf16_To_Utf8(src.data(), target.data(), 3, strictConversion), c.result);
    std::vector<UTF8> want(3, kCanary8);
    // Expected output is the canary buffer overlaid with want, so every byte the converter must
    // not write is checked too.
    std::memcpy(want.data(), c.want.data(), c.want.size());
    EXPECT_EQ(target, want) << testing::PrintToString(c.src);
  }
  UTF8 none = kCanary8;
  const UTF16 a[] = {0x41, 0};
  // A zero-length target fails without a write.
  EXPECT_EQ(Utf16_To_Utf8(a, &none, 0, strictConversion), targetExhausted);
  EXPECT_EQ(none, kCanary8);
}

TEST(Utf16ToUtf8, NullPointersFail) {
  UTF8 t[4];
  // s carries its own terminator because the converter reads up to the zero.
  const UTF16 s[] = {0x41, 0};
  std::string out = stdout_of([&] { EXPECT_EQ(Utf16_To_Utf8(nullptr, t, 4, strictConversion), conversionFailed); });
  EXPECT_EQ(out, format("ERR, Utf16_To_Utf8: source=%p, targetStart=%p\n", static_cast<void*>(nullptr),
                        static_cast<void*>(t)));
  out = stdout_of([&] { EXPECT_EQ(Utf16_To_Utf8(s, nullptr, 4, strictConversion), conversionFailed); });
  EXPECT_EQ(out, format("ERR, Utf16_To_Utf8: source=%p, targetStart=%p\n", static_cast<const void*>(s),
                        static_cast<void*>(nullptr)));
}

// Every code point from U+0001 to U+10FFFF (surrogates aside), both ways, in
// one text each, against the C library's converter: UTF-16 into UTF-8 gives
// iconv's text, iconv's text into UTF-16 gives the units back.
TEST(UtfRoundTrip, EveryCodePointAgreesWithIconv) {
  std::vector<UTF16> utf16;
  // Starts at 1 because a zero unit would end the source early. Surrogate code points are skipped
  // since they are not characters of their own.
  for (UTF32 cp = 1; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    if (cp < 0x10000) {
      utf16.push_back(static_cast<UTF16>(cp));
    } else {
      // Worked case: U+10000 becomes 0xD800 0xDC00, and U+10FFFF becomes 0xDBFF 0xDFFF.
      utf16.push_back(static_cast<UTF16>(0xD800 + ((cp - 0x10000) >> 10)));
      utf16.push_back(static_cast<UTF16>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    }
  }
  Iconv to_utf8("UTF-8", "UTF-16LE");
  ASSERT_TRUE(to_utf8.ok());
  // size()*2 is the byte length of the units.
  const auto want = to_utf8(std::string_view(reinterpret_cast<const char*>(utf16.data()), utf16.size() * 2));
  ASSERT_TRUE(want.has_value());

  // Counted before the terminator is appended, so it covers real units only.
  const std::size_t units = utf16.size();
  utf16.push_back(0);
  // One zero byte beyond the bytes offered through outLen; it must still be zero afterwards, and
  // an exactly full target must still yield conversionOK.
  std::vector<UTF8> utf8(want->size() + 1, 0);
  ASSERT_EQ(Utf16_To_Utf8(utf16.data(), utf8.data(), want->size(), strictConversion), conversionOK);
  ASSERT_EQ(as_string(utf8, want->size()), *want);
  ASSERT_EQ(utf8.back(), 0);

  std::vector<UTF16> back(units + 1, 0);
  // units * 2 bytes allow exactly units slots, so back's last zero lies outside the target and
  // lines up with the terminator pushed onto utf16.
  ASSERT_EQ(Utf8_To_Utf16(reinterpret_cast<const UTF8*>(want->c_str()), back.data(), units * 2, strictConversion),
            conversionOK);
  ASSERT_EQ(back, utf16);
}

}  // namespace
