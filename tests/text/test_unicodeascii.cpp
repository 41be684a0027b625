// GB2312 / UCS-2 helpers: the table against the C library's converters, the
// three-byte form, and the buffer limits of every helper.

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "korvan.h"
#include "iconv_helper.h"

namespace {

using korvan_test::Iconv;

constexpr int kGb2312Count = 7445;

std::string bytes(const char* p, std::size_t n) { return std::string(p, n); }

std::string three_byte_form(unsigned v) {
  const char b[3] = {static_cast<char>(0xE0 | (v >> 12)), static_cast<char>(0x80 | ((v >> 6) & 0x3F)),
                     static_cast<char>(0x80 | (v & 0x3F))};
  return bytes(b, 3);
}

// Code point of a UTF-8 text holding exactly one character (any length).
long single_code_point(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.size() == 1) return p[0];
  if (s.size() == 2) return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
  if (s.size() == 3) return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
  return -1;
}

// U2A into a buffer with a canary after the three bytes it may write.
std::string u2a(const char* hex) {
  char out[4] = {'\x55', '\x55', '\x55', '\x55'};
  U2A(const_cast<char*>(hex), out);
  EXPECT_EQ(out[3], '\x55') << "U2A wrote past three bytes for " << hex;
  return bytes(out, 3);
}

// ---------------------------------------------------------------- table

TEST(Gb2312Table, HoldsEveryCharacterSortedWithTheCodePage936RowsInPlace) {
  struct Row {
    int index;
    long code, unicode;
  };
  for (const Row& r : {Row{0, 0xA1E8, 0x00A4}, Row{5, 0xA1A4, 0x00B7}, Row{616, 0xD6D0, 0x4E2D},
                       Row{1419, 0xB0A1, 0x554A}, Row{7363, 0xA3B1, 0xFF11}, Row{7444, 0xA3A4, 0xFFE5}}) {
    EXPECT_EQ(lGb2312[r.index], r.code) << "index " << r.index;
    EXPECT_EQ(lUnicode[r.index], r.unicode) << "index " << r.index;
  }
  for (int i = 1; i < kGb2312Count; ++i) ASSERT_LT(lUnicode[i - 1], lUnicode[i]) << "index " << i;
  for (int i = kGb2312Count; i < 8000; ++i) {
    ASSERT_EQ(lGb2312[i], 0) << "index " << i;
    ASSERT_EQ(lUnicode[i], 0) << "index " << i;
  }
}

// Every two-byte code through U2A and FindUnicode against iconv: GB2312
// membership from the C library's GB2312 converter, the character from its
// CP936 converter.
TEST(Gb2312Table, U2AAndFindUnicodeAgreeWithIconvForEveryCode) {
  Iconv gb2312("UTF-8", "GB2312");
  Iconv cp936("UTF-8", "CP936");
  ASSERT_TRUE(gb2312.ok());
  ASSERT_TRUE(cp936.ok());
  int members = 0;
  for (unsigned code = 0; code <= 0xFFFF; ++code) {
    const unsigned hi = code >> 8, lo = code & 0xFF;
    const char gb[2] = {static_cast<char>(hi), static_cast<char>(lo)};
    const bool two_byte_range = hi >= 0xA1 && hi <= 0xF7 && lo >= 0xA1 && lo <= 0xFE;
    const bool member = two_byte_range && gb2312(std::string_view(gb, 2)).has_value();

    char hex[5];
    std::snprintf(hex, sizeof hex, "%04X", code);
    const std::string got = u2a(hex);
    if (!member) {
      ASSERT_EQ(got, "\xE0\x80\x80") << hex;
      ASSERT_EQ(FindUnicode(code), 0) << hex;
      continue;
    }
    ++members;
    const auto want = cp936(std::string_view(gb, 2));
    ASSERT_TRUE(want.has_value()) << hex;
    const long want_cp = single_code_point(*want);
    ASSERT_EQ(FindUnicode(code), want_cp) << hex;
    // Same character; where it is 0x800 or more the bytes are plain UTF-8.
    ASSERT_EQ(single_code_point(got), want_cp) << hex;
    ASSERT_EQ(got, three_byte_form(static_cast<unsigned>(want_cp))) << hex;
    if (want_cp >= 0x800) {
      ASSERT_EQ(got, *want) << hex;
    }
    // Lower-case digits are digits too.
    std::snprintf(hex, sizeof hex, "%04x", code);
    ASSERT_EQ(u2a(hex), got) << hex;
  }
  EXPECT_EQ(members, kGb2312Count);
}

// The exported columns row by row against iconv's CP936 mapping.
TEST(Gb2312Table, EveryRowAgreesWithIconv) {
  Iconv cp936("UTF-8", "CP936");
  ASSERT_TRUE(cp936.ok());
  for (int i = 0; i < kGb2312Count; ++i) {
    const char gb[2] = {static_cast<char>(lGb2312[i] >> 8), static_cast<char>(lGb2312[i] & 0xFF)};
    const auto want = cp936(std::string_view(gb, 2));
    ASSERT_TRUE(want.has_value()) << "index " << i;
    ASSERT_EQ(lUnicode[i], single_code_point(*want)) << "index " << i;
  }
}

TEST(Gb2312Table, FindUnicodeOfValuesOutsideTwoBytes) {
  for (long code : {-1L, -0xB0A1L, 0x10000L, 0x1B0A1L, 0xB0A1L + (1L << 32), LONG_MAX, LONG_MIN})
    EXPECT_EQ(FindUnicode(code), 0) << code;
}

// ---------------------------------------------------------------- U2A

TEST(U2A, ConvertsOneCharacterGivenAsFourHexDigits) {
  struct Case {
    const char* hex;
    std::string want;
  };
  const Case cases[] = {
      {"B0A1", "\xE5\x95\x8A"},         // U+554A
      {"D6D0", "\xE4\xB8\xAD"},         // U+4E2D
      {"A1A4", "\xE0\x82\xB7"},         // U+00B7 in the over-long form
      {"A1AA", "\xE2\x80\x94"},         // U+2014
      {"A3B1", "\xEF\xBC\x91"},         // U+FF11
      {"0000", "\xE0\x80\x80"},         // no character
      {"A1A0", "\xE0\x80\x80"},         // cell below the range
      {"AAA1", "\xE0\x80\x80"},         // unassigned row
      {"F8A1", "\xE0\x80\x80"},         // past the last row
      {"B0G1", "\xE0\x80\x80"},         // not a digit
      {"B0A1FFFF", "\xE5\x95\x8A"},     // only four digits are read
  };
  for (const Case& c : cases) EXPECT_EQ(u2a(c.hex), c.want) << c.hex;
}

TEST(U2A, ShortTextIsNotReadPastItsTerminator) {
  for (const char* text : {"", "B", "B0", "B0A"}) {
    const std::size_t n = std::strlen(text) + 1;
    auto exact = std::make_unique<char[]>(n);  // ASan flags any read past it
    std::memcpy(exact.get(), text, n);
    EXPECT_EQ(u2a(exact.get()), "\xE0\x80\x80") << '"' << text << '"';
  }
  EXPECT_EQ(u2a(nullptr), "\xE0\x80\x80");
}

// As the social security reader strings a name together: four digits at a time.
TEST(U2A, StringsANameTogether) {
  const char name[] = "D5C5C8FDB7E1";  // 张三丰 in GB2312
  std::string utf8;
  for (std::size_t i = 0; i + 4 <= std::strlen(name); i += 4) {
    char group[5] = {};
    std::memcpy(group, name + i, 4);
    utf8 += u2a(group);
  }
  EXPECT_EQ(utf8, "张三丰");
}

// ---------------------------------------------------------------- digit helpers

TEST(HexDigits, Chartoint1AndCtoBForEveryByte) {
  for (int c = 0; c < 256; ++c) {
    int want = 1000;
    if (c >= '0' && c <= '9') want = c - '0';
    if (c >= 'A' && c <= 'F') want = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') want = c - 'a' + 10;
    const char ch = static_cast<char>(c);
    ASSERT_EQ(chartoint1(ch), want) << c;

    char bstr[6] = "#####";
    if (want == 1000) {
      ASSERT_EQ(CtoB(ch, bstr), 1000) << c;
      ASSERT_STREQ(bstr, "#####") << c;  // left as it was
    } else {
      ASSERT_EQ(CtoB(ch, bstr), 0) << c;
      char expect[5];
      for (int bit = 0; bit < 4; ++bit) expect[bit] = (want >> (3 - bit)) & 1 ? '1' : '0';
      expect[4] = '\0';
      ASSERT_EQ(std::memcmp(bstr, expect, 5), 0) << c;
      ASSERT_EQ(bstr[5], '\0');  // five bytes written, not six
    }
  }
}

TEST(Format, TurnsBinaryGroupsIntoHexDigits) {
  struct Case {
    const char* bstr;
    const char* want;
  };
  const Case cases[] = {
      {"000101011010111111110000", "15AFF0"},
      {"111010001000000010000000", "E88080"},
      {"0001010120100000000000000", "15"},   // third group is not binary: text ends there
      {"x00101011010111111110000", ""},
      {"00010101", "15"},                    // ends at the terminator
  };
  for (const Case& c : cases) {
    const std::size_t n = std::strlen(c.bstr) + 1;
    auto exact = std::make_unique<char[]>(n);
    std::memcpy(exact.get(), c.bstr, n);
    char ascii[9];
    std::memset(ascii, '#', sizeof ascii);
    EXPECT_EQ(Format(exact.get(), ascii), 0);
    EXPECT_STREQ(ascii, c.want) << c.bstr;
    EXPECT_EQ(ascii[7], '#') << "wrote past 7 bytes for " << c.bstr;
  }
}

// The documented text route of TurnAscii, written here without the
// library's helpers: "%04X", each digit as four binary digits, the template
// 1110xxxx 10xxxxxx 10xxxxxx, the 24 binary digits read back as three bytes.
std::string text_route(long v) {
  static const char* const kBits[16] = {"0000", "0001", "0010", "0011", "0100", "0101", "0110", "0111",
                                        "1000", "1001", "1010", "1011", "1100", "1101", "1110", "1111"};
  static const std::string kDigits = "0123456789ABCDEF";
  char hex[24];
  std::snprintf(hex, sizeof hex, "%04lX", v);
  std::string bits;
  for (int i = 0; i < 4; ++i) bits += kBits[kDigits.find(hex[i])];
  const std::string t = "1110" + bits.substr(0, 4) + "10" + bits.substr(4, 6) + "10" + bits.substr(10, 6);
  std::string out;
  for (int b = 0; b < 3; ++b) out += static_cast<char>(std::stoi(t.substr(8 * b, 8), nullptr, 2));
  return out;
}

TEST(TurnAscii, MatchesTheTextRouteForEvery16BitValue) {
  for (long v = 0; v <= 0xFFFF; ++v) {
    char out[4] = {0, 0, 0, '\x55'};
    ASSERT_EQ(TurnAscii(v, out), 0);
    ASSERT_EQ(bytes(out, 3), text_route(v)) << v;
    ASSERT_EQ(out[3], '\x55');
  }
}

// From U+0800 on the three-byte form is UTF-8: iconv gives the same bytes.
// Below it, the over-long forms, by hand.
TEST(TurnAscii, IsUtf8FromU0800AndOverLongBelow) {
  Iconv to_utf8("UTF-8", "UTF-16LE");
  ASSERT_TRUE(to_utf8.ok());
  for (long v = 0x800; v <= 0xFFFF; ++v) {
    if (v >= 0xD800 && v <= 0xDFFF) continue;
    const char unit[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    const auto want = to_utf8(std::string_view(unit, 2));
    ASSERT_TRUE(want.has_value()) << v;
    char out[3];
    TurnAscii(v, out);
    ASSERT_EQ(bytes(out, 3), *want) << v;
  }
  const std::pair<long, std::string> over_long[] = {
      {0x0000, "\xE0\x80\x80"}, {0x0041, "\xE0\x81\x81"}, {0x00B7, "\xE0\x82\xB7"}, {0x07FF, "\xE0\x9F\xBF"},
  };
  for (const auto& [v, want] : over_long) {
    char out[3];
    TurnAscii(v, out);
    EXPECT_EQ(bytes(out, 3), want) << v;
  }
}

TEST(TurnAscii, WiderValuesUseTheirFirstFourHexDigits) {
  char out[3];
  TurnAscii(0x12345, out);
  EXPECT_EQ(bytes(out, 3), three_byte_form(0x1234));
  TurnAscii(0x1F600, out);
  EXPECT_EQ(bytes(out, 3), three_byte_form(0x1F60));
  TurnAscii(0x41, out);
  EXPECT_EQ(bytes(out, 3), "\xE0\x81\x81");
}

// ---------------------------------------------------------------- UCS-2 helpers

TEST(UnicodeToAnsihc, DigitsBecomeTwoSpacesAndTheDigitAndASpaceEnds) {
  unsigned char src[] = {'1', 0, '2', 0, ' ', 0, '3', 0};
  std::vector<unsigned char> des(3 * 4 + 1, 0xAA);
  EXPECT_EQ(UnicodeToAnsihc(src, des.data(), 0, sizeof src), '1');
  EXPECT_EQ(std::string(des.begin(), des.begin() + 6), "  1  2");
  EXPECT_EQ(des[6], 0xAA);  // nothing from the space on
}

TEST(UnicodeToAnsihc, OtherCharactersGetTheirThreeByteForm) {
  unsigned char src[] = {0x2D, 0x4E, 'A', 0, 0x87, 0x65, 0x35, 0x00, 0x00, 0x00};  // 中 A 文 5 U+0000
  std::vector<unsigned char> des(3 * 5, 0xAA);  // exactly 3 * (len / 2)
  EXPECT_EQ(UnicodeToAnsihc(src, des.data(), 7, sizeof src), 0x4E2D);
  EXPECT_EQ(std::string(des.begin(), des.end()),
            "\xE4\xB8\xAD" "\xE0\x81\x81" "\xE6\x96\x87" "  5" "\xE0\x80\x80");
}

TEST(UnicodeToAnsihc, OddAndEmptyLengthsStayInsideTheBuffers) {
  unsigned char src[3] = {0x2D, 0x4E, 0x41};
  auto des = std::make_unique<unsigned char[]>(3);
  EXPECT_EQ(UnicodeToAnsihc(src, des.get(), 0, 3), 0x4E2D);  // the odd byte is not a character
  EXPECT_EQ(bytes(reinterpret_cast<char*>(des.get()), 3), "\xE4\xB8\xAD");
  unsigned char untouched[1] = {0xAA};
  EXPECT_EQ(UnicodeToAnsihc(src, untouched, 0, 1), 0);
  EXPECT_EQ(UnicodeToAnsihc(src, untouched, 0, -4), 0);
  EXPECT_EQ(untouched[0], 0xAA);
}

class UnicodeToAnsiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* now = std::setlocale(LC_ALL, nullptr);
    saved_ = now ? now : "C";
  }
  void TearDown() override { std::setlocale(LC_ALL, saved_.c_str()); }

  // Widens each byte of the UCS-2 text into its own element, as the
  // identity-card module reader lays it out.
  static std::vector<unsigned short> widen(const std::vector<unsigned char>& ucs2) {
    return std::vector<unsigned short>(ucs2.begin(), ucs2.end());
  }

 private:
  std::string saved_;
};

TEST_F(UnicodeToAnsiTest, ConvertsInTheCurrentLocale) {
  ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
  auto src = widen({0x20, 0x5F, 0x09, 0x4E, 'A', 0});  // 张三A
  char des[32];
  std::memset(des, '#', sizeof des);
  EXPECT_EQ(UnicodeToAnsi(src.data(), des, 0, static_cast<int>(src.size())), 0);
  EXPECT_STREQ(des, "张三A");
}

TEST_F(UnicodeToAnsiTest, UsesAtMost69Characters) {
  std::vector<unsigned char> ucs2;
  for (int i = 0; i < 100; ++i) {
    ucs2.push_back(static_cast<unsigned char>('a' + i % 26));
    ucs2.push_back(0);
  }
  auto src = widen(ucs2);
  char des[128];
  std::memset(des, '#', sizeof des);
  EXPECT_EQ(UnicodeToAnsi(src.data(), des, 0, static_cast<int>(src.size())), 0);
  EXPECT_EQ(std::strlen(des), 69u);
  EXPECT_EQ(des[70], '#');
}

TEST_F(UnicodeToAnsiTest, UnconvertibleTextLeavesAnEmptyString) {
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  auto src = widen({'A', 0, 0x2D, 0x4E});
  char des[8];
  std::memset(des, '#', sizeof des);
  EXPECT_EQ(UnicodeToAnsi(src.data(), des, 0, 4), 0);
  EXPECT_STREQ(des, "");
  auto ascii = widen({'O', 0, 'K', 0});
  EXPECT_EQ(UnicodeToAnsi(ascii.data(), des, 0, 4), 0);
  EXPECT_STREQ(des, "OK");
}

// ---------------------------------------------------------------- E080

TEST(E080, ExtractsFullWidthDigitsWithoutATerminator) {
  char text[] = "\xA3\xB2\xA3\xB0\xA3\xB1\xA3\xB9";  // ２０１９
  char asc[6];
  std::memset(asc, '#', sizeof asc);
  EXPECT_EQ(E080(text, asc), 0);
  EXPECT_EQ(bytes(asc, 5), "2019#");
  char mixed[] = "\xD5\xC5" "A" "\xA3\xB7" "\xBA";  // 张 A ７ and a stray 0xBA: only B0..B9 count
  std::memset(asc, '#', sizeof asc);
  E080(mixed, asc);
  EXPECT_EQ(bytes(asc, 2), "7#");
}

// ---------------------------------------------------------------- iconv wrapper

TEST(CodeConvert, ConvertsIntoAClearedBuffer) {
  char in[] = "中文";
  char out[8];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(u2g(in, static_cast<int>(std::strlen(in)), out, 6), 0);
  EXPECT_EQ(bytes(out, 8), std::string("\xD6\xD0\xCE\xC4\0\0##", 8));

  char from[] = "gb2312", to[] = "utf-8";
  char gb[] = "\xD6\xD0\xCE\xC4";
  char back[16];
  EXPECT_EQ(code_convert(from, to, gb, 4, back, sizeof back), 0);
  EXPECT_STREQ(back, "中文");
}

TEST(CodeConvert, FailuresReturnMinusOne) {
  char in[] = "中文";
  char out[8];
  EXPECT_EQ(u2g(in, 6, out, 3), -1);                  // output too small
  char bad[] = "\xFF\xFE";
  EXPECT_EQ(u2g(bad, 2, out, sizeof out), -1);        // not UTF-8
  EXPECT_EQ(u2g(in, 2, out, sizeof out), -1);         // incomplete character
  char emoji[] = "\xF0\x9F\x98\x80";
  EXPECT_EQ(u2g(emoji, 4, out, sizeof out), -1);      // no GB2312 form
  char nowhere[] = "no-such-charset", utf8[] = "utf-8";
  EXPECT_EQ(code_convert(nowhere, utf8, in, 6, out, sizeof out), -1);
  EXPECT_EQ(u2g(in, -1, out, sizeof out), -1);
  EXPECT_EQ(u2g(in, 6, out, -1), -1);
  EXPECT_EQ(u2g(in, 6, nullptr, 8), -1);
  EXPECT_EQ(code_convert(nullptr, utf8, in, 6, out, sizeof out), -1);
}

TEST(CodeConvert, EmptyInputGivesAnEmptyText) {
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(u2g(nullptr, 0, out, 4), 0);
  EXPECT_EQ(bytes(out, 4), std::string(4, '\0'));
}

}  // namespace
