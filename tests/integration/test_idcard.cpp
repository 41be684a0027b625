// An identity-card read through the system's libusb: three module commands,
// then a reply of some 1,300 bytes as a run of 42 reports after the module's
// busy replies, all through usbfs control transfers.
#include <cstring>
#include <memory>

#include "usbfs_test.h"

namespace integration {
namespace {

class IdCard : public Usbfs {};

TEST_F(IdCard, ReadsTheSampleCardAsJson) {
  long h = open();
  ASSERT_GT(h, 0);
  auto json = std::make_unique<char[]>(2048);
  std::memset(json.get(), 0, 2048);
  ASSERT_EQ(readSFZWeb1(h, json.get()), 0) << json.get();
  const std::string text(json.get());
  EXPECT_EQ(text.rfind(R"({"name":"李明华","sex":"男","nation":"满","birthday":"19850312","address":")", 0), 0u) << text;
  EXPECT_NE(text.find(R"("cardno": "36010219850312003X")"), std::string::npos) << text;
  // Find, select, read: three short frames on the wire.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{report_hex("02 08 00 01 00 B0 B9"), report_hex("02 08 00 01 00 B1 B8"),
                                                  report_hex("02 08 00 01 00 B5 BC")}));
}

TEST_F(IdCard, SelfContainedEntryPointOpensAndCloses) {
  auto dest = std::make_unique<char[]>(2560);
  std::memset(dest.get(), 0, 2560);
  ASSERT_EQ(iReadSFZ(dest.get()), 0) << dest.get();
  EXPECT_EQ(std::string(dest.get()).rfind("36010219850312003X^李明华^", 0), 0u) << dest.get();
  // The reader was handed back: opening it again works.
  EXPECT_GT(open(), 0);
}

TEST_F(IdCard, NoCardGivesItsCode) {
  plug([](ksim::Bus& b) {
    ksim::Profile p;
    p.values["cards"] = "none";
    b.add_reader(0x422F, 0x4771, p);
  });
  long h = open();
  ASSERT_GT(h, 0);
  char json[2048] = {};
  EXPECT_EQ(readSFZWeb1(h, json), 244);
  EXPECT_STREQ(json, R"({"error":"无卡"})");
}

}  // namespace
}  // namespace integration
