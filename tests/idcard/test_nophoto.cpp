// Without the photo library: reads still work, no bitmap is written.
// This program is built without the build directory on its run path, so
// "libwlt.so" is not found unless the environment adds it.
#include <dlfcn.h>

#include <cstring>

#include "idcard_test.h"

namespace {

class NoPhotoLibrary : public idtest::IdCardTest {
 protected:
  void SetUp() override {
    IdCardTest::SetUp();
    if (void* lib = dlopen("libwlt.so", RTLD_LAZY)) {
      dlclose(lib);
      GTEST_SKIP() << "a libwlt.so is on the library path";
    }
  }
};

TEST_F(NoPhotoLibrary, WritePhotoWritesNothing) {
  auto card = *ksim::idcard::sample_card("resident");
  EXPECT_EQ(writePhoto_dyna(card.photo.data(), nullptr, "out.bmp"), 0);
  EXPECT_TRUE(idtest::fs::is_empty(dir_));
}

TEST_F(NoPhotoLibrary, ReadsStillWork) {
  const auto& card = insert("Y");
  long h = open_reader();
  auto info = record();
  char err[32] = {};
  ASSERT_EQ(readIDCard(h, info.get(), err), 0);
  EXPECT_STREQ(info->passNu, "CAN23AB901234C4");
  EXPECT_EQ(info->BaseData, idtest::b64(card.photo));
  auto json = std::make_unique<char[]>(2048);
  EXPECT_EQ(readSFZWeb1(h, json.get()), 0);
  EXPECT_EQ(std::string(json.get()).rfind(R"({"chname":"卡尔松","sex":"男")", 0), 0u);
  ICC_Reader_Close(h);
  EXPECT_TRUE(idtest::fs::is_empty(dir_)) << "no bitmap file";
}

// The block decoder needs the bitmap to fill Photo: without the photo
// library readCard reports the decoding failure, and a bitmap left from an
// earlier read is not taken for this card's photo.
TEST_F(NoPhotoLibrary, ReadCardReportsTheMissingPhoto) {
  { std::ofstream("libwlt1.bmp", std::ios::binary) << "BM-an-old-photo"; }
  char msg[32] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(readCard(msg), KORVAN_ID_READCARD_FAILED);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_STREQ(msg, "analysis ID failed");
  EXPECT_NE(out.find("imagePath = ./libwlt1.bmp\nfile open file\n"), std::string::npos) << out;
  EXPECT_EQ(bus().live_contexts, 0);
}

}  // namespace
