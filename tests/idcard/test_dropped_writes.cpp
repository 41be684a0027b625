// A find or select command the reader never receives: the reply the reader
// still holds belongs to the previous command, and taking it for this one's
// would report a card that is not there.
#include <libusb.h>

#include "idcard_test.h"

namespace {

class IdDroppedWrite : public idtest::IdCardTest {};

TEST_F(IdDroppedWrite, FindAndSelectAreFailuresNotThePreviousReply) {
  insert("resident");
  long h = open_reader();
  for (int forced : {0, int{LIBUSB_ERROR_IO}}) {
    ASSERT_EQ(PICC_Reader_ID_Request(h), 0);
    module().card.reset();  // the card leaves the field
    bus().clear_logs();
    dev().faults.set_results = {forced};
    EXPECT_EQ(PICC_Reader_ID_Request(h), KORVAN_E_TRANSFER) << forced;
    EXPECT_TRUE(bus().received().empty()) << "a read after the lost write";

    insert("resident");
    ASSERT_EQ(PICC_Reader_ID_Request(h), 0);
    ASSERT_EQ(PICC_Reader_ID_Select(h), 0);
    bus().clear_logs();
    dev().faults.set_results = {forced};
    EXPECT_EQ(PICC_Reader_ID_Select(h), KORVAN_E_TRANSFER) << forced;
    EXPECT_TRUE(bus().received().empty()) << "a read after the lost write";
  }
  ICC_Reader_Close(h);
}

}  // namespace
