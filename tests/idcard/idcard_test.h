// Shared pieces of the identity-card tests: a fixture that runs each test in
// a working directory of its own (the library writes "./libwlt1.bmp"), a
// bitmap reader and a Base64 encoder written independently of the library.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/idcard.h"
#include "korvan.h"
#include "testing/testing.h"

namespace idtest {

namespace fs = std::filesystem;

// Runs each identity-card test in a fresh directory from mkdtemp. SetUp moves into it and TearDown
// moves back and deletes it, so a bitmap one test writes into the working directory never reaches
// the next test.
class IdCardTest : public ksim::SimTest {
 protected:
  // The old directory is saved before the change of directory so TearDown can return to it. If
  // mkdtemp fails, ASSERT_NE returns from SetUp before the change, leaving the directory
  // untouched.
  void SetUp() override {
    SimTest::SetUp();
    old_dir_ = fs::current_path();
    std::string templ = (fs::temp_directory_path() / "korvan-idcard-XXXXXX").string();
    // mkdtemp rewrites the six X characters of the buffer in place and creates the directory, so
    // it needs the string's writable data and returns null on failure.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The test leaves the directory before deleting it; the error_code overload keeps a failed
    // removal from throwing inside TearDown.
    fs::current_path(old_dir_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    SimTest::TearDown();
  }

  // The identity module of the simulated reader; tests set its card and status fields directly to
  // steer what the library sees.
  ksim::idcard::IdModule& module() { return reader().ext<ksim::idcard::IdModule>(); }
  // Puts a sample card (or a card of the test's own) into the field.
  const ksim::idcard::IdCard& insert(const std::string& kind) {
    // Replaces whatever card was in the field. The returned reference points into the module and
    // holds only until the next insert or reset of the card.
    module().card = ksim::idcard::sample_card(kind);
    return *module().card;
  }
  const ksim::idcard::IdCard& insert(const ksim::idcard::TextBlock& text) {
    // A card built from the test's text gets the fixed portrait(), so photo checks can compare
    // against a fresh portrait() call.
    module().card = ksim::idcard::make_card("test", text, portrait());
    return *module().card;
  }
  static ksim::idcard::Portrait portrait() {
    // Fixed colours make every call draw the same portrait, which the pixel comparisons in shows
    // rely on.
    return ksim::idcard::draw_portrait({255, 255, 255}, {10, 10, 10}, {230, 200, 170}, {0, 0, 128});
  }
  // make_unique value-initialises the record, so every byte starts at zero. The 8316-byte record
  // lives on the heap, and tests use a fresh one as the all-zero reference.
  std::unique_ptr<IDINFO> record() { return std::make_unique<IDINFO>(); }

  fs::path dir_, old_dir_;
};

// An uncompressed 24-bit bitmap file, read by the book.
struct Bitmap {
  // bits is the bits-per-pixel value from the header, which parse requires to be 24.
  int width = 0, height = 0, bits = 0;
  // file_size is the size the header declares. offset is where the pixel rows start, and data
  // keeps the whole file.
  std::size_t file_size = 0;
  std::vector<std::uint8_t> data;
  std::size_t offset = 0;

  // Little-endian read. The top byte is widened before the shift by 24, because a byte of 0x80 or
  // more would otherwise be shifted into the sign bit of the promoted int.
  static std::uint32_t u32(const std::vector<std::uint8_t>& d, std::size_t at) {
    return d[at] | d[at + 1] << 8 | d[at + 2] << 16 | static_cast<std::uint32_t>(d[at + 3]) << 24;
  }

  // Empty when the bytes are not a well-formed 24-bit bottom-up bitmap.
  static std::optional<Bitmap> parse(std::vector<std::uint8_t> d) {
    // 54 bytes is the 14-byte file header plus the 40-byte info header, the least a bitmap can
    // have.
    if (d.size() < 54 || d[0] != 'B' || d[1] != 'M') return std::nullopt;
    Bitmap b;
    b.file_size = u32(d, 2);
    b.offset = u32(d, 10);
    // Only the 40-byte info header layout is accepted.
    if (u32(d, 14) != 40) return std::nullopt;
    b.width = static_cast<int>(u32(d, 18));
    b.height = static_cast<int>(u32(d, 22));
    b.bits = d[28] | d[29] << 8;
    // Requires one plane, compression 0, 24 bits and positive dimensions. A negative height, which
    // marks a top-down bitmap, turns negative after the cast and is refused.
    if (d[26] != 1 || u32(d, 30) != 0 || b.bits != 24 || b.width <= 0 || b.height <= 0) return std::nullopt;
    // Rows are padded to a multiple of 4 bytes. Width 102 gives 306 bytes, padded to 308; width 2
    // gives 6, padded to 8.
    const std::size_t row = (static_cast<std::size_t>(b.width) * 3 + 3) / 4 * 4;
    // Both the declared size and offset plus all rows must equal the actual byte count, so
    // trailing or missing bytes fail.
    if (b.file_size != d.size() || b.offset + row * static_cast<std::size_t>(b.height) != d.size())
      return std::nullopt;
    b.data = std::move(d);
    return b;
  }
  static std::optional<Bitmap> load(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    // Reads the whole file as bytes. parse takes the vector by value and moves it into data.
    return parse(std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {}));
  }
  // R, G, B of pixel (x, y), y = 0 at the top.
  ksim::idcard::Rgb pixel(int x, int y) const {
    const std::size_t row = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
    // Rows are stored bottom-up, so y = 0 maps to the last stored row.
    const std::size_t at = offset + static_cast<std::size_t>(height - 1 - y) * row + static_cast<std::size_t>(x) * 3;
    // Each pixel is stored as blue, green, red, hence the reversed indices.
    return {data[at + 2], data[at + 1], data[at]};
  }
};

// Checks that the bitmap shows the portrait drawn width x height pixels
// (the portrait itself: 102 x 126), pixel by pixel.
inline ::testing::AssertionResult shows(const Bitmap& b, const ksim::idcard::Portrait& p, int width = 102,
                                        int height = 126) {
  // On a size mismatch the failure message reports the actual size.
  if (b.width != width || b.height != height) return ::testing::AssertionFailure() << b.width << "x" << b.height;
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x)
      if (b.pixel(x, y) != p.pixel(x, y, width, height))
        return ::testing::AssertionFailure() << "pixel " << x << "," << y;
  return ::testing::AssertionSuccess();
}

// Base64 by a bit accumulator, independent of the library's encoder.
inline std::string b64(const std::vector<std::uint8_t>& in) {
  // The standard Base64 alphabet with + and /.
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : in) {
    // Only the low bits not yet emitted matter. Older bits shift out or are masked by & 63, so
    // wraparound of acc is harmless.
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += a[(acc >> bits) & 63];
    }
  }
  // The 2 or 4 leftover bits are left-aligned into one last digit. A single byte 0xFF emits '/'
  // (63), then (0xFF << 4) & 63 = 48 'w', and padding gives "/w==".
  if (bits > 0) out += a[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

// The sample cards as the record decoder gives them.
struct Fields {
  // kind is the key passed to insert; the strings are what the decoder should write into the
  // matching record fields.
  const char* kind;
  std::string certType, name, ENfullname, sex, people, birthday, address, number, organs, signdate, validterm,
      Nationality, certVersion, passNu, signCount;
};

// Besides the text fields, the function requires Other, samNu and nisFig to stay empty, since no
// sample card fills them.
inline void expect_fields(const IDINFO& i, const Fields& f) {
  EXPECT_EQ(i.certType, f.certType);
  EXPECT_EQ(i.name, f.name);
  EXPECT_EQ(i.ENfullname, f.ENfullname);
  EXPECT_EQ(i.sex, f.sex);
  EXPECT_EQ(i.people, f.people);
  EXPECT_EQ(i.birthday, f.birthday);
  EXPECT_EQ(i.address, f.address);
  EXPECT_EQ(i.number, f.number);
  EXPECT_EQ(i.organs, f.organs);
  EXPECT_EQ(i.signdate, f.signdate);
  EXPECT_EQ(i.validterm, f.validterm);
  EXPECT_EQ(i.Nationality, f.Nationality);
  EXPECT_EQ(i.certVersion, f.certVersion);
  EXPECT_EQ(i.passNu, f.passNu);
  EXPECT_EQ(i.signCount, f.signCount);
  EXPECT_EQ(i.Other[0], 0);
  EXPECT_EQ(i.samNu[0], 0);
  EXPECT_EQ(i.nisFig, 0);
}

inline const std::string kAddress = "江宁省临川市青石区柳岸街道望湖路一百二十八号锦绣花园七栋二单元一零二室";
// Builds trailing padding that the decoder keeps in some fields, such as the issuing office.
inline std::string sp(std::size_t n) { return std::string(n, ' '); }

// The resident card's certType is a single space, and its validterm is what readIDCard gives.
// AnalysisIDOfEachType swaps in the padded form.
inline const Fields kSamples[] = {
    {"resident", " ", "李明华", "", "男", "满", "19850312", kAddress, "36010219850312003X",
     "临川市公安局青石分局" + sp(5), "20150601", "长期", "", "", "", ""},
    {"I", "I", "摩根", "MORGAN,ALEXANDRA", "女", "", "19851201", "", "USA310085051201", "1500", "20180101",
     "20280101", "USA", "01", "", ""},
    {"Y", "Y", "卡尔松", "LEBLANC-FONTAINE,JEAN-CHRISTOPHE MAXIMILIEN" + sp(3), "男", "", "19900715", "",
     "123456789012345678", "ABC", "20230301", "20330301", "CAN", "", "CAN23AB901234C4", "01"},
    {"Y2", "Y", "苏菲", "DUBOIS,SOPHIE" + sp(33), "女", "", "19920228", "", "925000199202280026", "", "20240110",
     "20340110", "FRA", "", "", "00"},
    {"J", "J", "陈嘉欣", "", "女", "", "19950420", "香港特别行政区九龙青柳道二十八号" + sp(19), "810000199504200022",
     "临川市公安局" + sp(9), "20190101", "20240101", "", "", "H12345678", "03"},
};

// A missing file leaves the stream unopened and the vector empty, so callers see a size mismatch
// rather than an exception.
inline std::vector<std::uint8_t> file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

}  // namespace idtest
