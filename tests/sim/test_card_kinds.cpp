// A card model joins the profile's card kinds from a file of its own: this
// one registers "echo", a user-slot card that answers each APDU with the
// APDU itself and 90 00.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cards/kinds.h"
#include "korvan.h"
#include "modules/contact.h"
#include "testing/testing.h"

namespace {

class EchoCard : public ksim::Card {
 public:
  ksim::Bytes atr() const override { return {0x3B, 0x00}; }
  ksim::Bytes apdu(const ksim::Bytes& command) override { return ksim::with_sw(command, 0x9000); }
};

ksim::CardPtr make_echo(const ksim::CardSite& site) {
  if (site.sam) return nullptr;  // a user card only
  return std::make_shared<EchoCard>();
}

KSIM_CARD_KIND("echo", "answers each APDU with itself", make_echo);

class CardKinds : public ksim::SimTest {
 protected:
  void rebuild(const std::string& profile) {
    bus().reset();
    dev_ = &bus().add_reader(0x422F, 0x4771, ksim::Profile::parse(profile));
  }
  ksim::CardPtr card_in(std::uint8_t slot_byte) { return ksim::contact::slot(reader(), slot_byte)->card; }
};

TEST_F(CardKinds, ARegisteredKindGoesWhereTheProfileSays) {
  rebuild("contact.user=echo;contact.sam1=echo");
  EXPECT_NE(std::dynamic_pointer_cast<EchoCard>(card_in(ksim::contact::kUser)), nullptr);
  EXPECT_EQ(card_in(ksim::contact::kSam1), nullptr) << "the kind has no SAM";
  long h = open_reader();
  unsigned char atr[40] = {};
  ASSERT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), 2);
  unsigned char apdu[] = {0x00, 0xCA, 0x01, 0x02, 0x00};
  unsigned char resp[64] = {};
  ASSERT_EQ(ICC_Reader_Application(h, 0x01, sizeof apdu, apdu, resp), 7);
  EXPECT_EQ(ksim::hex(resp, 7), "00 CA 01 02 00 90 00");
  ICC_Reader_Close(h);
}

TEST_F(CardKinds, AnUnknownKindIsNamedAndLeavesTheSlotEmpty) {
  testing::internal::CaptureStderr();
  rebuild("contact.user=nonesuch");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(card_in(ksim::contact::kUser), nullptr);
  EXPECT_NE(err.find("virtual reader: unknown card kind 'nonesuch' (contact.user=; known: "), std::string::npos) << err;
  for (const char* kind : {"generic", "t0", "echo"}) EXPECT_NE(err.find(kind), std::string::npos) << kind;
}

}  // namespace
