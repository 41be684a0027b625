// The card models the contact slots (and later subsystems) build on: the
// generic ISO 7816-4 card and its T=0 form, driven APDU by APDU.
#include <gtest/gtest.h>

#include "cards/iso7816.h"
#include "ksim/reader.h"

namespace {

using ksim::Bytes;

struct Step {
  const char* command;
  const char* answer;
};

void run(ksim::Card& card, const std::vector<Step>& steps) {
  for (const auto& s : steps) {
    SCOPED_TRACE(s.command);
    EXPECT_EQ(ksim::hex(card.apdu(ksim::unhex(s.command))), ksim::hex(ksim::unhex(s.answer)));
  }
}

// Sample user card: MF with EF 2F01 (SFI 1, 15 bytes) and DF 1001
// (A0 00 00 00 99 4B 4F 52 56 41 4E) holding record EF 0005 (SFI 5: records
// tagged 01, 02, 03) and transparent EF 0006 (SFI 6, 32 bytes A0..BF).
TEST(GenericCard, FilesRecordsAndBinaries) {
  auto card = ksim::sample_user_card();
  run(*card, {
                 // DF by whole and by right-truncated name; FCI unless P2 = 0C.
                 {"00A404000BA0000000994B4F5256414E", "6F0D840BA0000000994B4F5256414E 9000"},
                 {"00A4040C05A000000099", "9000"},
                 {"00A4040005A000000098", "6A82"},
                 {"00B2010400", "6986"},  // no current EF
                                          // Records: by number through the SFI, then in the current EF.
                 {"00B2012C00", "01082026120100000042 9000"},
                 {"00B2010404", "01082026 9000"},
                 {"00B2030006", "0304312E3030 9000"},  // identifier 03 (its tag)
                 {"00B2020008", "020653414D504C45 9000"},
                 {"00B2030410", "0304312E3030 6282"},  // Le beyond the record
                 {"00B2090400", "6A83"},
                 {"00B2010500", "6A86"},
                 {"00B0000001", "6981"},  // not a transparent EF
                                          // Transparent EF: by identifier under the DF, by SFI, offsets.
                 {"00A4020C020006", "9000"},
                 {"00B0001004", "B0B1B2B3 9000"},
                 {"00B0002000", "9000"},
                 {"00B0002100", "6B00"},
                 {"00B0860002", "A0A1 9000"},
                 {"00B2012C00", "01082026120100000042 9000"},
                 // P1 00 finds siblings and the parent's children; 3F00 the MF.
                 {"00A4000C020005", "9000"},
                 {"00A4000C022F01", "9000"},
                 {"00B0000003", "610D4F 9000"},
                 {"00A4000C023F00", "9000"},
                 {"00A40300", "6A82"},
                 {"00A4020C021001", "6A82"},  // P1 02 selects EFs only
                 {"00A4010C021001", "9000"},
                 {"00A4000002EF05", "6A82"},
                 // Whatever the card does not know.
                 {"00C0000010", "6985"},
                 {"00DA000000", "6D00"},
                 {"FF10139C", "6E00"},
                 {"00A4", "6700"},
                 {"00A4040005A0", "6700"},
             });
}

TEST(GenericCard, ChallengesRepeatFromTheSeed) {
  auto a = ksim::sample_user_card();
  auto b = ksim::sample_user_card();
  const Bytes ra = a->apdu({0x00, 0x84, 0x00, 0x00, 0x08});
  const Bytes rb = b->apdu({0x00, 0x84, 0x00, 0x00, 0x08});
  ASSERT_EQ(ra.size(), 10u);
  EXPECT_EQ(ra, rb);
  EXPECT_EQ(Bytes(ra.begin(), ra.begin() + 8), a->last_challenge());
  EXPECT_NE(a->apdu({0x00, 0x84, 0x00, 0x00, 0x08}), ra) << "each challenge is new";
  EXPECT_EQ(ksim::hex(a->apdu({0x00, 0x84, 0x01, 0x00, 0x08})), "6A 86");
}

TEST(GenericCard, ResetReturnsToTheMf) {
  auto card = ksim::sample_user_card();
  card->apdu(ksim::unhex("00A4040C05A000000099"));
  card->apdu(ksim::unhex("00A4020C020006"));
  ASSERT_NE(card->current_ef(), nullptr);
  card->reset();
  EXPECT_EQ(card->current_df()->fid, 0x3F00);
  EXPECT_EQ(card->current_ef(), nullptr);
}

TEST(T0Card, DataWaitsBehind61xxAndLeMustMatch) {
  auto card = ksim::sample_user_card(/*t0=*/true);
  run(*card, {
                 {"00A404000BA0000000994B4F5256414E", "610F"},
                 {"00C0000008", "6F0D840BA0000000 6107"},
                 {"00C0000010", "6C07"},
                 {"00C0000007", "994B4F5256414E 9000"},
                 {"00C0000007", "6985"},
                 {"00B2012C04", "6C0A"},
                 {"00B2012C0A", "01082026120100000042 9000"},
                 {"00A4000C022F01", "9000"},
                 {"00B0000006", "6C0F"},
                 {"00B000000F", "610D4F08A0000000994B4F5250014B 9000"},
                 {"00A40000022F01", "610D"},
                 {"00B0000000", "6C0F"},  // any other command drops the waiting data
                 {"00C000000D", "6985"},
             });
}

TEST(Atrs, EachNegotiationBranch) {
  auto head = [](const Bytes& atr, std::size_t n) { return ksim::hex(Bytes(atr.begin(), atr.begin() + n)); };
  EXPECT_EQ(ksim::hex(ksim::atrs::bare()), "3B 00");
  EXPECT_EQ(head(ksim::atrs::no_ta1(), 2), "3B 0A");
  EXPECT_EQ(head(ksim::atrs::ta1_only(0x13), 3), "3B 1A 13");
  EXPECT_EQ(head(ksim::atrs::ta1_td1(0x96), 4), "3B 9A 96 00");
  EXPECT_EQ(head(ksim::atrs::ta1_td1(0x13, true), 6), "3B FA 13 00 00 00");
  EXPECT_EQ(head(ksim::atrs::specific(0x95, 0x10), 5), "3B 9A 95 10 10");
  EXPECT_EQ(ksim::atrs::ta1_only(0x13).size(), 13u);
}

}  // namespace
