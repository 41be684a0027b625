// A request the reader never receives: the reader still holds its reply to
// the previous command, so no read may follow the lost write (the version
// text would come back as the serial number). The command fails with the
// one code for a command that did not go out, KORVAN_E_TRANSFER.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <string>

#include "korvan.h"
#include "link/link.h"
#include "testing/testing.h"

namespace {

class LinkDroppedWrite : public ksim::SimTest {};

TEST_F(LinkDroppedWrite, NothingIsReadAfterALostWrite) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  // A write that moved nothing, one that failed, and one cut short at 7 of
  // its 32 bytes: none of them delivered a report.
  for (int forced : {0, int{LIBUSB_ERROR_IO}, 7}) {
    SCOPED_TRACE(forced);
    char buf[100];
    ASSERT_EQ(ICC_Reader_GetDeviceVersion(h, buf), 0);

    bus().clear_logs();
    dev().faults.set_results = {forced};
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(Dev_ReadXuliehao(h, buf), KORVAN_E_TRANSFER);
    EXPECT_EQ(buf[0], '#') << "the version text taken for the serial number";
    EXPECT_TRUE(bus().received().empty());

    dev().faults.set_results = {forced};
    EXPECT_EQ(ICC_Reader_GetDeviceVersion(h, buf), KORVAN_E_TRANSFER);
    EXPECT_EQ(buf[0], '#');
    EXPECT_TRUE(bus().received().empty());

    dev().faults.set_results = {forced};
    EXPECT_EQ(ICC_SetTianxian(h, 1), KORVAN_E_TRANSFER);
    EXPECT_TRUE(bus().received().empty());

    dev().faults.set_results = {forced};
    korvan::Reply r;
    r.bytes.fill(0xEE);
    EXPECT_EQ(korvan::transact(h, korvan::Frame(0xB2).u8(0x10), r), KORVAN_E_TRANSFER);
    EXPECT_EQ(r.bytes, korvan::Report{});
    EXPECT_TRUE(bus().received().empty());
    EXPECT_TRUE(reader().beeps.empty());
  }
  ICC_Reader_Close(h);
}

}  // namespace
