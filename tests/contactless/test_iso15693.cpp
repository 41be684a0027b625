// ISO 15693: frames sent with N = 1, answers from byte 4, the tag's
// blocks, locks, AFI and DSFID, and Read15693KWeb.
#include <libusb.h>

#include <cstring>
#include <functional>
#include <memory>

#include "fixture.h"

namespace {

using kvtest::Bytes;
using kvtest::report_hex;

class Vicc : public kvtest::Contactless {
 protected:
  void SetUp() override {
    Contactless::SetUp();
    // The tag's UID. Inventory answers carry it in reverse byte order followed by one more byte.
    tag_ = ksim::Iso15693Tag::sample({0xE0, 0x7F, 0x4B, 0x56, 0x00, 0x00, 0x20, 0x26});
    field().place(tag_);
    h_ = open_reader();
    // The 0xEE fill shows exactly how many bytes each call copied.
    std::memset(out_, 0xEE, sizeof out_);
  }
  void TearDown() override {
    ICC_Reader_Close(h_);
    Contactless::TearDown();
  }
  std::shared_ptr<ksim::Iso15693Tag> tag_;
  long h_ = 0;
  unsigned char out_[40];
};

TEST_F(Vicc, FramesOnTheWire) {
  unsigned char block[4] = {0x11, 0x22, 0x33, 0x44};
  unsigned char set7[2] = {0x00, 0x07};
  unsigned char lock_x[2] = {0x01, 0x55};
  unsigned char set5[2] = {0x00, 0x05};
  unsigned char lock1[2] = {0x01, 0x00};
  EXPECT_EQ(PICC_Reader_Inventory(h_, out_), 0);
  EXPECT_EQ(PICC_Reader_SystemInfor(h_, out_), 0);
  EXPECT_EQ(PICC_Reader_15693_Read(h_, 1, out_), 0);
  EXPECT_EQ(PICC_Reader_15693_Write(h_, 2, block, out_), 0);
  // First byte 00 sets the AFI to the second byte. First byte 01 locks it, and then the second
  // byte (0x55 here) is not sent at all, as the frames below show.
  EXPECT_EQ(PICC_Reader_API(h_, set7, out_), 0);
  EXPECT_EQ(PICC_Reader_API(h_, lock_x, out_), 0);
  EXPECT_EQ(PICC_Reader_DSFID(h_, set5, out_), 0);
  EXPECT_EQ(PICC_Reader_DSFID(h_, lock1, out_), 0);
  EXPECT_EQ(PICC_Reader_LockDataBlock(h_, 3, out_), 0);
  // Every frame announces a length of 1 whatever follows the command code. The check byte is the
  // XOR from offset 1, e.g. 08^01^91^01 = 99.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{
                            report_hex("02 08 00 01 00 90 99"), report_hex("02 08 00 01 00 96 9F"),
                            report_hex("02 08 00 01 00 91 01 99"), report_hex("02 08 00 01 00 92 02 11 22 33 44 DD"),
                            report_hex("02 08 00 01 00 93 00 07 9D"), report_hex("02 08 00 01 00 93 01 9B"),
                            report_hex("02 08 00 01 00 94 00 05 98"), report_hex("02 08 00 01 00 94 01 9C"),
                            report_hex("02 08 00 01 00 95 03 9F")}));
  EXPECT_EQ(tag_->afi, 0x07);
  EXPECT_TRUE(tag_->afi_locked);
  EXPECT_EQ(tag_->dsfid, 0x05);
  EXPECT_TRUE(tag_->dsfid_locked);
  EXPECT_EQ(ksim::hex(tag_->block(2).data(), 4), "11 22 33 44");
  EXPECT_TRUE(tag_->locked(3));
}

TEST_F(Vicc, AnswersComeFromByteFour) {
  ASSERT_EQ(PICC_Reader_Inventory(h_, out_), 0);
  EXPECT_EQ(received_hex().back(), report_hex("02 02 00 09 26 20 00 00 56 4B 7F E0 00"));
  // The answer count is 9, so the tenth byte keeps its fill.
  EXPECT_EQ(kvtest::hex_of(out_, 10), "26 20 00 00 56 4B 7F E0 00 EE");
  ASSERT_EQ(PICC_Reader_SystemInfor(h_, out_), 0);
  // The answer starts at byte 4 of the report: 14 bytes are copied, and the 15th keeps its fill.
  EXPECT_EQ(kvtest::hex_of(out_, 15), "0F 26 20 00 00 56 4B 7F E0 00 00 1B 03 01 EE");
  ASSERT_EQ(PICC_Reader_15693_Read(h_, 1, out_), 0);
  EXPECT_EQ(kvtest::hex_of(out_, 4), "11 22 33 44");
}

TEST_F(Vicc, EmptyAnswerLeavesTheBufferUntouched) {
  unsigned char block[4] = {1, 2, 3, 4};
  // An answer with count 0 still returns 0 and copies nothing.
  ASSERT_EQ(PICC_Reader_15693_Write(h_, 5, block, out_), 0);
  EXPECT_EQ(received_hex().back(), report_hex("02 02 00 00"));
  EXPECT_EQ(out_[0], 0xEE);
  ASSERT_EQ(PICC_Reader_15693_Read(h_, 5, out_), 0);
  EXPECT_EQ(kvtest::hex_of(out_, 5), "01 02 03 04 EE");
}

TEST_F(Vicc, LocksAreEnforcedByTheTag) {
  unsigned char block[4] = {9, 9, 9, 9};
  ASSERT_EQ(PICC_Reader_LockDataBlock(h_, 4, out_), 0);
  // The tag's own error code is returned unchanged as the result.
  EXPECT_EQ(PICC_Reader_15693_Write(h_, 4, block, out_), ksim::Iso15693Tag::kErrLocked);
  EXPECT_EQ(PICC_Reader_LockDataBlock(h_, 4, out_), ksim::Iso15693Tag::kErrAlreadyLocked);
  // The sample tag has no block 28.
  EXPECT_EQ(PICC_Reader_15693_Read(h_, 28, out_), ksim::Iso15693Tag::kErrBlockNotAvailable);
  unsigned char lock[2] = {0x01, 0x00};
  unsigned char set[2] = {0x00, 0x42};
  ASSERT_EQ(PICC_Reader_API(h_, lock, out_), 0);
  EXPECT_EQ(PICC_Reader_API(h_, set, out_), ksim::Iso15693Tag::kErrLocked);
  // The set was refused after the lock, so the AFI keeps its sample value.
  EXPECT_EQ(tag_->afi, 0x00);
  EXPECT_EQ(out_[0], 0xEE) << "nothing copied on a failure";
}

// A count byte past what one report holds is cut to 28 bytes: the buffer
// here is exactly 28 bytes.
TEST_F(Vicc, OversizedCountIsCut) {
  // A count of 0xC8 = 200 is announced, but a report holds only 28 bytes from byte 4. With r[i] =
  // i, buffer byte 27 is report byte 31.
  ksim::Report r = report("02 02 00 C8");
  for (std::size_t i = 4; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i);
  answer(0x96, {r});
  auto buf = std::make_unique<unsigned char[]>(28);
  ASSERT_EQ(PICC_Reader_SystemInfor(h_, buf.get()), 0);
  EXPECT_EQ(buf[27], 31);
}

TEST_F(Vicc, HeaderIsNotJudgedButALostReplyIs) {
  // A header of 05 07 is not checked. The count in byte 3 (2) still selects AA BB.
  answer(0x90, {report("05 07 00 02 AA BB")});
  ASSERT_EQ(PICC_Reader_Inventory(h_, out_), 0);
  EXPECT_EQ(kvtest::hex_of(out_, 3), "AA BB EE");
  // A failed read or a failed send is the one thing that gives KORVAN_E_TRANSFER.
  dev().faults.get_results = {LIBUSB_ERROR_IO};
  EXPECT_EQ(PICC_Reader_Inventory(h_, out_), KORVAN_E_TRANSFER);
  dev().faults.set_results = {LIBUSB_ERROR_IO};
  EXPECT_EQ(PICC_Reader_Inventory(h_, out_), KORVAN_E_TRANSFER);
}

TEST_F(Vicc, Read15693KWebText) {
  char text[80];
  ASSERT_EQ(Read15693KWeb(h_, text), 0);
  // The text shows the first 8 inventory answer bytes as hex, then block 1 as hex.
  EXPECT_EQ(std::string(text), "15693寻卡数据:26200000564B7FE0 15693读取01块数据为:11223344");
}

TEST_F(Vicc, Read15693KWebFailures) {
  char text[80];
  // A tag with one block: inventory works, block 1 does not exist.
  field().clear();
  // The second constructor argument gives the tag one block. Inventory succeeds, but block 1 does
  // not exist.
  field().place(std::make_shared<ksim::Iso15693Tag>(Bytes{0xE0, 1, 2, 3, 4, 5, 6, 7}, 1));
  EXPECT_EQ(Read15693KWeb(h_, text), -1);
  EXPECT_STREQ(text, "15693卡读取失败");
  field().clear();
  EXPECT_EQ(Read15693KWeb(h_, text), -1);
  EXPECT_STREQ(text, "15693卡复位失败");
}

// A read answer shorter than a block must not show inventory bytes as data.
TEST_F(Vicc, Read15693KWebShortBlockAnswer) {
  // The block answer has only 2 bytes, so the text pads the block with zeros instead of showing
  // leftover inventory bytes.
  answer(0x91, {report("02 02 00 02 AB CD")}, 1);
  char text[80];
  ASSERT_EQ(Read15693KWeb(h_, text), 0);
  EXPECT_EQ(std::string(text), "15693寻卡数据:26200000564B7FE0 15693读取01块数据为:ABCD0000");
}

}  // namespace
