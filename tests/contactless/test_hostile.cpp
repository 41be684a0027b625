// A hostile reader answering random reports: whatever the replies announce,
// every contactless operation stays inside the buffers its callers are told
// to provide (exactly that large here, so the sanitizer build sees any
// overrun) and every call ends.
#include <memory>
#include <vector>

#include "contactless/picc.h"
#include "fixture.h"

namespace {

class HostileContactless : public kvtest::Contactless {};

TEST_F(HostileContactless, EveryOperationStaysInsideItsBuffers) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  kvtest::ScratchDir dir;
  unsigned char key[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  unsigned char block[16] = {};
  unsigned char apdu[40] = {0x00, 0xA4, 0x04, 0x00, 0x0E};
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    dev().faults.chaos_seed = seed * 0x9E3779B97F4A7C15ull;
    auto uid = std::make_unique<unsigned char[]>(10);
    auto answer28 = std::make_unique<unsigned char[]>(28);
    auto data16 = std::make_unique<unsigned char[]>(16);
    auto num = std::make_unique<char[]>(11);
    auto mk = std::make_unique<char[]>(64);
    auto k15693 = std::make_unique<char[]>(80);
    unsigned long value = 0;
    PICC_Reader_SetTypeA(h);
    PICC_Reader_Request(h);
    PICC_Reader_anticoll(h, uid.get());
    PICC_Reader_Select(h);
    PICC_Reader_RFControl(h, 1);
    int n = PICC_Reader_PowerOnTypeA(h, answer28.get());
    EXPECT_LE(n, 28);
    n = PICC_Reader_PowerOnTypeB(h, answer28.get());
    EXPECT_LE(n, 28);
    PICC_Reader_Authentication_Pass(h, 0x60, 1, key);
    PICC_Reader_Read(h, 4, data16.get());
    PICC_Reader_Write(h, 4, block);
    PICC_Reader_Readval(h, 4, &value);
    PICC_Reader_Increment(h, 4, 1);
    n = ICC_M1Uid(h, uid.get());
    EXPECT_LE(n, 10);
    ICC_M1GetUid(h, num.get());
    ReadMKWeb(h, mk.get());
    PICC_Reader_Inventory(h, answer28.get());
    PICC_Reader_15693_Read(h, 1, answer28.get());
    PICC_Reader_SystemInfor(h, answer28.get());
    Read15693KWeb(h, k15693.get());
    // The APDU exchange into the 65,535 bytes it asks for, and the bounded
    // form into a small buffer.
    std::vector<unsigned char> resp(korvan::kApduResponseCap);
    n = PICC_Reader_Application(h, 19, apdu, resp.data());
    EXPECT_LE(n, 0xFFFF);
    auto small = std::make_unique<std::uint8_t[]>(30);
    n = korvan::picc_transmit(h, korvan::ByteView(apdu, 19), small.get(), 30);
    EXPECT_LE(n, 30);
  }
  dev().faults.chaos_seed = 0;
  ICC_Reader_Close(h);
}

}  // namespace
