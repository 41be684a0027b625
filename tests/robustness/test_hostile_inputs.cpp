// The identity-card interface's data helpers fed with random data: the
// block decoder, the Base64 functions, the photo expansion and the field
// lookup over a record an application has overwritten. Buffers are exactly
// as large as the header says.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "cards/idcard.h"
#include "robust.h"

namespace {

using robust::Bytes;
using robust::Out;
using robust::Rng;

class HostileInputs : public robust::Sweep {};

// Header (6), text (256), photo (1024), fingerprints (1024).
constexpr std::size_t kBlock = 6 + 256 + 1024 + 1024;

TEST_F(HostileInputs, AnalysisIdDecodesRandomBlocks) {
  const Bytes photo = ksim::idcard::sample_card("J")->photo;
  bool photos = false;
  if (void* lib = dlopen("libwlt.so", RTLD_LAZY)) {
    photos = true;
    dlclose(lib);
  }
  robust::QuietStdout quiet;
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed * 0x94D049BB133111EBull);
    Out<> block(kBlock);
    const Bytes random = rng.bytes(kBlock);
    std::copy(random.begin(), random.end(), block.get());
    // A type character for each layout, and mostly a photo the library can
    // expand.
    block.get()[6 + 248] = rng.pick<std::uint8_t>({'I', 'Y', 'J', ' '});
    block.get()[6 + 249] = 0;
    const bool good = rng.below(4) != 0;
    if (good) std::copy(photo.begin(), photo.end(), block.get() + 6 + 256);
    auto info = std::make_unique<IDINFO>();
    std::memset(info.get(), 0x5A, sizeof(IDINFO));
    Out<char> msg(64);
    const int rc = AnalysisID(block.get(), info.get(), msg.get());
    EXPECT_EQ(rc, good && photos ? 0 : -1);
    EXPECT_TRUE(std::memchr(info->name, 0, sizeof info->name) && std::memchr(info->address, 0, sizeof info->address) &&
                std::memchr(info->ENfullname, 0, sizeof info->ENfullname) &&
                std::memchr(info->number, 0, sizeof info->number) && std::memchr(info->organs, 0, sizeof info->organs) &&
                std::memchr(info->passNu, 0, sizeof info->passNu) &&
                std::memchr(info->signCount, 0, sizeof info->signCount));
    EXPECT_EQ(Bytes(info->figData, info->figData + 1024), Bytes(block.get() + 6 + 256 + 1024, block.get() + kBlock));
    // The bitmap (38,862 bytes) is handed over as the file at imagePath;
    // its text does not fit Photo.
    EXPECT_EQ(info->Photo[0], 0);
    EXPECT_EQ(std::filesystem::exists(imagePath), rc == 0);
    if (rc == 0) {
      EXPECT_EQ(std::filesystem::file_size(imagePath), 38862u);
    }
  }
}

// imagePath belongs to the application, which may fill all 256 bytes.
TEST_F(HostileInputs, AnalysisIdWithAnUnterminatedImagePath) {
  char saved[sizeof imagePath];
  std::memcpy(saved, imagePath, sizeof imagePath);
  std::memset(imagePath, 'x', sizeof imagePath);
  Out<> block(kBlock);
  std::memset(block.get(), 0, kBlock);
  auto info = std::make_unique<IDINFO>();
  Out<char> msg(64);
  robust::QuietStdout quiet;
  EXPECT_EQ(AnalysisID(block.get(), info.get(), msg.get()), -1) << "a 256-character file name cannot be opened";
  std::memcpy(imagePath, saved, sizeof imagePath);
}

TEST_F(HostileInputs, WritePhotoWithRandomBlocks) {
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    Rng rng(seed);
    Out<> packed(1024);
    const Bytes random = rng.bytes(1024);
    std::copy(random.begin(), random.end(), packed.get());
    if (rng.below(2)) std::memcpy(packed.get(), "KVPH\x01", 5);  // a header the library knows, random cells
    EXPECT_EQ(writePhoto_dyna(packed.get(), nullptr, "random.bmp"), 0);
  }
}

TEST_F(HostileInputs, Base64OfRandomData) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed * 0xBF58476D1CE4E5B9ull);
    const std::size_t n = rng.below(4) == 0 ? rng.below(6) : rng.below(3000);
    const Bytes data = rng.bytes(n);
    Out<> in(n);
    std::copy(data.begin(), data.end(), in.get());
    const std::string want = robust::b64(data.data(), n);

    Out<char> text(4 * ((n + 2) / 3) + 1);
    EXPECT_EQ(base64_encode(in.get(), text.get(), static_cast<int>(n)), nullptr);
    EXPECT_EQ(std::string(text.get()), want);
    char* heap = base64_encode1(in.get(), static_cast<int>(n));
    ASSERT_NE(heap, nullptr);
    EXPECT_EQ(std::string(heap), want);
    std::free(heap);

    // Decoding well-formed text gives the data back, into exactly its size.
    Out<> back(n);
    EXPECT_EQ(base64_decode(want.c_str(), back.get()), static_cast<int>(n));
    EXPECT_EQ(Bytes(back.get(), back.get() + n), data);

    // Any text: at most three bytes per group of four, one or two for a
    // final group of two or three characters.
    std::string junk(rng.below(200), 'A');
    for (char& c : junk) c = static_cast<char>(1 + rng.below(255));
    for (std::size_t i = 0; i < junk.size(); ++i)
      if (rng.below(8) == 0) junk[i] = '=';
    const std::size_t rem = junk.size() % 4;
    const std::size_t bound = 3 * (junk.size() / 4) + (rem == 2 ? 1 : rem == 3 ? 2 : 0);
    Out<> out(bound);
    const int got = base64_decode(junk.c_str(), out.get());
    EXPECT_GE(got, 0);
    EXPECT_LE(static_cast<std::size_t>(got), bound);
    EXPECT_TRUE(out.untouched(static_cast<std::size_t>(got)));
  }
}

// An application may overwrite IdInfo and g_chSAM (they are exported): the
// lookup stays within each field and within the value buffer sized for it.
TEST_F(HostileInputs, GetCardInfoOnAnOverwrittenRecord) {
  for (int fig : {0, 1}) {
    std::memset(&IdInfo, 'A', sizeof IdInfo);
    std::memset(g_chSAM, 'B', sizeof g_chSAM);
    IdInfo.nisFig = fig;
    robust::sweep_card_info();
  }
  std::memset(&IdInfo, 0, sizeof IdInfo);
  std::memset(g_chSAM, 0, sizeof g_chSAM);
}

TEST_F(HostileInputs, DoNothingCalls) {
  Out<char> a(1), b(1), c(1);
  EXPECT_EQ(OpenDevice(1, a.get()), 0);
  EXPECT_EQ(getDeviceStatus(b.get()), 0);
  EXPECT_EQ(CloseDevice(c.get()), 0);
  EXPECT_TRUE(a.untouched() && b.untouched() && c.untouched());
  EXPECT_EQ(add(0x7FFFFFFF, 1), static_cast<int>(0x80000000u));
}

}  // namespace
