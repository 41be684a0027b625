// Photo expansion through the photo library stand-in (found on this test's
// run path), bitmap files, Base64.
#include <dlfcn.h>

#include <climits>
#include <cstring>
#include <random>

#include "idcard_test.h"

namespace {

class IdPhoto : public idtest::IdCardTest {};

std::vector<std::uint8_t> bytes_of(const std::string& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// ---------------------------------------------------------------- Base64

TEST(Base64, KnownVectors) {
  // RFC 4648, section 10.
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, text] : vectors) {
    SCOPED_TRACE(plain);
    const auto in = bytes_of(plain);
    std::vector<char> out(text.size() + 1, '#');
    // base64_encode writes into the caller's buffer and returns nullptr; base64_encode1 returns a
    // new string that is released with free.
    EXPECT_EQ(base64_encode(in.data(), out.data(), static_cast<int>(in.size())), nullptr);
    EXPECT_EQ(std::string(out.data()), text);
    char* allocated = base64_encode1(in.data(), static_cast<int>(in.size()));
    ASSERT_NE(allocated, nullptr);
    EXPECT_EQ(std::string(allocated), text);
    std::free(allocated);
    std::vector<unsigned char> back(plain.size() + 1, '#');
    // base64_decode returns the byte count; the '#' after the data shows it writes no terminator.
    EXPECT_EQ(base64_decode(text.c_str(), back.data()), static_cast<int>(plain.size()));
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
    EXPECT_EQ(back[plain.size()], '#') << "no terminator written";
  }
}

// Both encoders against an independent one, into buffers of exactly the
// size the header gives; the decoder on the independent encoder's text.
TEST(Base64, MatchesAnIndependentEncoderAndDecodesItsText) {
  // Seed 7 keeps the data reproducible. The lengths cover every remainder mod 3 and the
  // 38,862-byte bitmap, whose Base64 is 4 × 12,954 = 51,816 characters.
  std::mt19937 rng(7);
  for (std::size_t n : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 11u, 12u, 13u, 31u, 32u, 33u, 100u, 255u, 1024u, 38862u}) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> data(n);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    const std::string want = idtest::b64(data);
    ASSERT_EQ(want.size(), 4 * ((n + 2) / 3));

    auto out = std::make_unique<char[]>(want.size() + 1);  // exact size
    EXPECT_EQ(base64_encode(data.data(), out.get(), static_cast<int>(n)), nullptr);
    EXPECT_EQ(std::string(out.get()), want);
    char* text = base64_encode1(data.data(), static_cast<int>(n));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), want);
    std::free(text);

    auto back = std::make_unique<unsigned char[]>(n);  // exact size
    EXPECT_EQ(base64_decode(want.c_str(), back.get()), static_cast<int>(n));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.get()));
  }
  std::vector<std::uint8_t> photo(1024, 0xA5);
  char* text = base64_encode1(photo.data(), 1024);
  // (1024 + 2) / 3 = 342 groups × 4 = 1368 characters.
  EXPECT_EQ(std::strlen(text), 1368u);
  std::free(text);
}

// Lengths whose buffer size cannot be computed are refused before anything
// is allocated or read.
TEST(Base64, Encode1RefusesLengthsItCannotSize) {
  const unsigned char data[3] = {'f', 'o', 'o'};
  const struct {
    const unsigned char* in;
    int n;
  } refused[] = {
      {data, -1}, {data, -3}, {data, INT_MIN}, {data, INT_MAX / 4 + 1}, {data, INT_MAX}, {nullptr, 3},
  };
  // Refused: negative lengths, a null input with a positive length, and INT_MAX / 4 + 1 and above,
  // where 4 × 536,870,912 = 2,147,483,648 exceeds INT_MAX.
  for (const auto& c : refused) EXPECT_EQ(base64_encode1(c.in, c.n), nullptr) << c.n;
  // Length zero gives an allocated empty string even for a null input.
  for (const unsigned char* in : {data, static_cast<const unsigned char*>(nullptr)}) {
    char* empty = base64_encode1(in, 0);
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    std::free(empty);
  }
}

// Unpadded text decodes from the characters present: "Zm9vY" gives "foo", since the lone 'Y'
// cannot make a full byte, and "Z" gives nothing.
TEST(Base64, TextNotAMultipleOfFourIsNotReadPastItsEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"Zm9vYg", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm8", "fo"}, {"Zg", "f"}, {"Zm9vY", "foo"}, {"Z", ""},
  };
  for (const auto& [text, plain] : cases) {
    SCOPED_TRACE(text);
    // Exactly the text and its terminator, so any read beyond is seen.
    auto in = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(in.get(), text.c_str(), text.size() + 1);
    std::vector<unsigned char> out(8, 0);
    EXPECT_EQ(base64_decode(in.get(), out.data()), static_cast<int>(plain.size()));
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(plain.size())), plain);
  }
}

TEST(Base64, CharactersOutsideTheAlphabetDecodeAsAllOnes) {
  unsigned char out[3] = {};
  // Each invalid character contributes six 1-bits, so four of them give 24 ones, which is three
  // 0xFF bytes.
  EXPECT_EQ(base64_decode("!!!!", out), 3);
  EXPECT_EQ(out[0], 0xFF);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0xFF);
}

TEST(Base64, AddWraps) {
  EXPECT_EQ(add(2, 3), 5);
  EXPECT_EQ(add(-7, 3), -4);
  // INT_MAX + 1 comes back as INT_MIN.
  EXPECT_EQ(add(INT_MAX, 1), INT_MIN);
}

// ---------------------------------------------------------------- photo library

TEST_F(IdPhoto, ExpandsASamplePhotoIntoABitmapFile) {
  for (const char* kind : {"resident", "I", "Y", "Y2", "J"}) {
    SCOPED_TRACE(kind);
    auto card = *ksim::idcard::sample_card(kind);
    EXPECT_EQ(writePhoto_dyna(card.photo.data(), nullptr, "out.bmp"), 0);
    auto bitmap = idtest::Bitmap::load("out.bmp");
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->bits, 24);
    // 40960 is also the size of the output buffer passed to the decode entry below.
    EXPECT_LT(bitmap->file_size, 40960u);
    EXPECT_TRUE(idtest::shows(*bitmap, card.portrait));
  }
}

TEST_F(IdPhoto, APhotoTheLibraryRefusesWritesNothing) {
  { std::ofstream("out.bmp") << "left as it was"; }
  std::vector<unsigned char> junk(1024, 0x11);
  EXPECT_EQ(writePhoto_dyna(junk.data(), nullptr, "out.bmp"), 0);
  EXPECT_EQ(idtest::file_bytes("out.bmp"), bytes_of("left as it was"));
  EXPECT_EQ(writePhoto_dyna(junk.data(), nullptr, "other.bmp"), 0);
  EXPECT_FALSE(idtest::fs::exists("other.bmp"));
  // An unwritable target is ignored.
  auto card = *ksim::idcard::sample_card("J");
  // Returns 0 even when the target directory does not exist.
  EXPECT_EQ(writePhoto_dyna(card.photo.data(), nullptr, "no-such-dir/x.bmp"), 0);
}

TEST_F(IdPhoto, ReadIDCardWritesTheBitmapIntoTheWorkingDirectory) {
  const auto& card = insert("Y");
  long h = open_reader();
  auto info = record();
  char err[32] = {};
  ASSERT_EQ(readIDCard(h, info.get(), err), 0);
  ICC_Reader_Close(h);
  // readIDCard writes its bitmap as libwlt1.bmp in the working directory.
  auto bitmap = idtest::Bitmap::load("libwlt1.bmp");
  ASSERT_TRUE(bitmap);
  EXPECT_TRUE(idtest::shows(*bitmap, card.portrait));
}

// The stand-in itself, as the library calls it.
TEST_F(IdPhoto, StandInChecksItsInput) {
  void* lib = dlopen("libwlt.so", RTLD_LAZY);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Looks up the decode entry by its exact exported symbol and calls it directly, bypassing
  // writePhoto_dyna.
  auto unpack = reinterpret_cast<wltdecode_t>(dlsym(lib, "_Z11Unpack_DataPhiS_Pi"));
  ASSERT_NE(unpack, nullptr);
  const auto good = ksim::idcard::sample_card("I")->photo;
  struct Case {
    const char* what;
    std::function<void(std::vector<unsigned char>&)> spoil;
    int len;
    int rc;
    int bmp_len;
  };
  // Accepted blocks return 1 and the bitmap length, 54 + 48 × 14 = 726 for the 16 × 14 thumbnail;
  // every refusal returns 0 with length 0.
  const Case cases[] = {
      {"sample", nullptr, 1024, 1, 38862},
      {"thumbnail 16 x 14", [](auto& p) { p[4] = 2; p[768] = 16; p[769] = 14; }, 1024, 1, 54 + 48 * 14},
      {"short block", nullptr, 1000, 0, 0},
      {"magic", [](auto& p) { p[0] = 'X'; }, 1024, 0, 0},
      {"version", [](auto& p) { p[4] = 3; }, 1024, 0, 0},
      {"thumbnail without a size", [](auto& p) { p[4] = 2; }, 1024, 0, 0},
      {"thumbnail too large", [](auto& p) { p[4] = 2; p[768] = 255; p[769] = 255; }, 1024, 0, 0},
      {"no colours", [](auto& p) { p[5] = 0; }, 1024, 0, 0},
      {"index past the palette", [](auto& p) { p[54] = 0xF0; }, 1024, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> packed(good.begin(), good.end());
    if (c.spoil) c.spoil(packed);
    std::vector<unsigned char> out(40960, 0);
    // len starts at -1, so a refusal must actively set it to 0.
    int len = -1;
    EXPECT_EQ(unpack(packed.data(), c.len, out.data(), &len), c.rc);
    EXPECT_EQ(len, c.bmp_len);
  }
  dlclose(lib);
}

}  // namespace
