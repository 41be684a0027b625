// A hostile reader: every reply is random bytes. Whatever a reply announces,
// the link must stay inside its buffers (the sanitizer build watches) and
// every wait must end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "korvan.h"
#include "link/link.h"
#include "testing/testing.h"

namespace {

class HostileReader : public ksim::SimTest {};

TEST_F(HostileReader, LinkStaysInsideItsBuffers) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  for (std::uint64_t seed = 1; seed <= 400; ++seed) {
    dev().faults.chaos_seed = seed * 0x9E3779B97F4A7C15ull;
    // Outputs are exactly as large as the header promises callers need, so
    // any write past them is caught.
    auto version = std::make_unique<char[]>(100);
    auto serial = std::make_unique<char[]>(100);
    ICC_Reader_GetDeviceVersion(h, version.get());
    Dev_ReadXuliehao(h, serial.get());
    ICC_SetTianxian(h, 1);
    ICC_PosBeep(h, 1);
    auto small = std::make_unique<std::uint8_t[]>(40);
    std::size_t len = 0;
    int rc = korvan::get_msg(h, small.get(), 40, &len);
    EXPECT_TRUE(rc == 0 || rc == KORVAN_E_REPLY_TOO_LONG || rc == KORVAN_E_HEADER || rc == KORVAN_E_STATUS ||
                rc == KORVAN_E_BUSY_TIMEOUT || rc == KORVAN_E_TRANSFER)
        << rc;
    if (rc == 0) {
      EXPECT_LE(len, 40u);
    }
    std::vector<unsigned char> full(0xFFFF);
    unsigned int ulen = 0;
    GetUsbMsg(h, full.data(), &ulen);
    EXPECT_LE(ulen, 0xFFFFu);
  }
  dev().faults.chaos_seed = 0;
  ICC_Reader_Close(h);
}

}  // namespace
