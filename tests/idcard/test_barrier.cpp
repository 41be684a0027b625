// Memory running out inside an identity-card function: the failure comes
// back as the function's result and no exception reaches the caller (a C
// caller cannot catch one). This program replaces the global allocation
// functions so that a test can make every allocation fail.
#include <vector>

#include "idcard_test.h"
#include "out_of_memory.h"

namespace {

class IdBarrier : public idtest::IdCardTest {};

TEST_F(IdBarrier, MemoryRunningOutIsAResultNotAnException) {
  insert("resident");
  const long h = open_reader();
  std::vector<unsigned char> response(KORVAN_ID_RESPONSE_SIZE);
  std::vector<char> gen(513), pic(2049), json(2048);
  char name[46], sex[8], nation[16], birth[8], address[106], certno[18], dept[46], expire[8], err[64];
  char f[15][200];
  unsigned char wlt[1024];
  auto info = record();
  std::vector<unsigned char> block(6 + 256 + 1024 + 1024, 0);
  const auto photo = ksim::idcard::sample_card("J")->photo;
  std::copy(photo.begin(), photo.end(), block.begin() + 262);

  const std::vector<out_of_memory::Case> cases = {
      {"PICC_Reader_ID_Request", [&] { return PICC_Reader_ID_Request(h); }, KORVAN_E_LOCAL},
      {"PICC_Reader_ID_Select", [&] { return PICC_Reader_ID_Select(h); }, KORVAN_E_LOCAL},
      {"PICC_Reader_ID_Read", [&] { return PICC_Reader_ID_Read(h, response.data()); }, KORVAN_E_LOCAL},
      {"ReadIDMsgTest", [&] { return ReadIDMsgTest(h, gen.data(), pic.data()); }, KORVAN_E_LOCAL},
      {"PICC_Reader_ReadIDMsg",
       [&] {
         return long{PICC_Reader_ReadIDMsg(h, nullptr, name, sex, nation, birth, address, certno, dept, expire, wlt,
                                           err)};
       },
       KORVAN_E_LOCAL},
      {"readIDCard", [&] { return long{readIDCard(h, info.get(), err)}; }, KORVAN_E_LOCAL},
      {"readSFZWeb",
       [&] {
         return long{readSFZWeb(h, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[8], f[9], f[10], f[11], f[12],
                                f[13], f[14])};
       },
       KORVAN_E_LOCAL},
      {"readSFZWeb1", [&] { return long{readSFZWeb1(h, json.data())}; }, KORVAN_E_LOCAL},
      // The photo cannot be expanded without memory: no bitmap to read back.
      {"AnalysisID", [&] { return long{AnalysisID(block.data(), info.get(), err)}; }, -1},
      {"writePhoto_dyna", [&] { return long{writePhoto_dyna(block.data() + 262, nullptr, "out.bmp")}; }, 0},
  };
  out_of_memory::expect_failures_without_memory(cases);
  EXPECT_FALSE(idtest::fs::exists("out.bmp"));
  ICC_Reader_Close(h);
}

}  // namespace
