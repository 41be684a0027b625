// A request the reader never receives: the reader still holds its reply to
// the previous command, so no read may follow the lost write (the version
// text would come back as the serial number).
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
  struct Lost {
    int forced;  // what the write returns
    int result;  // what the exchange reports of it
  };
  for (const Lost& lost : {Lost{0, 0}, Lost{LIBUSB_ERROR_IO, LIBUSB_ERROR_IO}, Lost{7, 0}}) {
    const int forced = lost.forced;
    SCOPED_TRACE(forced);
    char buf[100];
    ASSERT_EQ(ICC_Reader_GetDeviceVersion(h, buf), 0);

    bus().clear_logs();
    dev().faults.set_results = {forced};
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(Dev_ReadXuliehao(h, buf), KORVAN_E_HEADER);
    EXPECT_EQ(buf[0], '#') << "the version text taken for the serial number";
    EXPECT_TRUE(bus().received().empty());

    dev().faults.set_results = {forced};
    EXPECT_EQ(ICC_Reader_GetDeviceVersion(h, buf), KORVAN_E_HEADER);
    EXPECT_EQ(buf[0], '#');
    EXPECT_TRUE(bus().received().empty());

    dev().faults.set_results = {forced};
    korvan::Reply r = korvan::transact(h, korvan::Frame(0xB2).u8(0x10));
    EXPECT_EQ(r.result, lost.result);
    EXPECT_EQ(r.bytes, korvan::Report{});
    EXPECT_TRUE(bus().received().empty());
    EXPECT_TRUE(reader().beeps.empty());
  }
  ICC_Reader_Close(h);
}

}  // namespace
