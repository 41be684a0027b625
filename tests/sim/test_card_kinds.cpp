// A card model joins the profile's card kinds from a file of its own: this
// one registers "echo", a user-slot card that answers each APDU with the
// APDU itself and 90 00, and lies in the RF field too.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cards/kinds.h"
#include "cards/ssc.h"
#include "korvan.h"
#include "modules/contact.h"
#include "modules/contactless.h"
#include "testing/testing.h"

namespace {

// The ATR is two bytes, and each APDU comes back unchanged with 90 00 appended.
class EchoCard : public ksim::Card {
 public:
  ksim::Bytes atr() const override { return {0x3B, 0x00}; }
  ksim::Bytes apdu(const ksim::Bytes& command) override { return ksim::with_sw(command, 0x9000); }
};

// Returns nullptr for a SAM site, so a profile that names echo for a SAM slot leaves that slot
// empty.
ksim::CardPtr make_echo(const ksim::CardSite& site) {
  if (site.sam) return nullptr;  // a user card only
  return std::make_shared<EchoCard>();
}

// Every echo card in the field is a type A PICC with this fixed four-byte UID.
ksim::PiccPtr make_echo_picc(const ksim::CardSite&) {
  return ksim::Picc::type_a(std::make_shared<EchoCard>(), {0x08, 0x45, 0x43, 0x48});
}

// Registration at namespace scope makes "echo" a known kind before any profile is parsed.
KSIM_CARD_KIND(.name = "echo", .about = "answers each APDU with itself", .make = make_echo, .make_picc = make_echo_picc);

class CardKinds : public ksim::SimTest {
 protected:
  // Replaces the whole bus with one reader, with vendor 422F and product 4771, whose cards follow
  // the given profile.
  void rebuild(const std::string& profile) {
    bus().reset();
    dev_ = &bus().add_reader(0x422F, 0x4771, ksim::Profile::parse(profile));
  }
  ksim::CardPtr card_in(std::uint8_t slot_byte) { return ksim::contact::slot(reader(), slot_byte)->card; }
  template <class T>
  bool holds(std::uint8_t slot_byte) {
    // False both for an empty slot and for a card of another type.
    return std::dynamic_pointer_cast<T>(card_in(slot_byte)) != nullptr;
  }
};

TEST_F(CardKinds, ARegisteredKindGoesWhereTheProfileSays) {
  rebuild("contact.user=echo;contact.sam1=echo");
  EXPECT_NE(std::dynamic_pointer_cast<EchoCard>(card_in(ksim::contact::kUser)), nullptr);
  EXPECT_EQ(card_in(ksim::contact::kSam1), nullptr) << "the kind has no SAM";
  long h = open_reader();
  unsigned char atr[40] = {};
  // The return value 2 is the length of the echo card's two-byte ATR.
  ASSERT_EQ(ICC_Reader_pre_PowerOn(h, 0x01, atr), 2);
  unsigned char apdu[] = {0x00, 0xCA, 0x01, 0x02, 0x00};
  unsigned char resp[64] = {};
  // Seven bytes come back: the five-byte APDU echoed plus the two status bytes.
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
  // The list of known kinds includes the kinds built into the reader and the one registered in
  // this file.
  for (const char* kind : {"generic", "t0", "echo"}) EXPECT_NE(err.find(kind), std::string::npos) << kind;
}

TEST_F(CardKinds, ARegisteredKindLiesInTheFieldWhereThePiccListSaysSo) {
  rebuild("picc=mifare1k,echo");
  const auto& piccs = ksim::rf_field(reader()).piccs;
  ASSERT_EQ(piccs.size(), 2u);
  // PICCs are kept in listed order, with the first name at index 0.
  EXPECT_NE(piccs[0]->mifare, nullptr) << "bottom first";
  EXPECT_NE(std::dynamic_pointer_cast<EchoCard>(piccs[1]->app), nullptr);
  EXPECT_EQ(ksim::hex(piccs[1]->uid), "08 45 43 48");
}

TEST_F(CardKinds, AKindThatHasNoCardForThatPlaceIsUnknownThere) {
  testing::internal::CaptureStderr();
  // mifare1k is refused as a contact card and generic as a contactless one. Each slot or field
  // stays empty, and stderr names each refusal.
  rebuild("contact.user=mifare1k;picc=generic");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(card_in(ksim::contact::kUser), nullptr);
  EXPECT_TRUE(ksim::rf_field(reader()).piccs.empty());
  EXPECT_NE(err.find("virtual reader: unknown card kind 'mifare1k' (contact.user=; known: "), std::string::npos) << err;
  EXPECT_NE(err.find("virtual reader: unknown contactless card 'generic' (picc=; known: "), std::string::npos) << err;
}

// The social security card and its PSAM are kinds like any other: the PSAM
// takes SAM slot 1 beside the card only while the profile names no card for
// that slot.
TEST_F(CardKinds, ThePsamTakesSamSlotOneOnlyWhenTheProfileLeavesItUnnamed) {
  struct Case {
    const char* profile;
    bool psam_in_sam1;
    bool generic_in_sam1;
  };
  // Only naming ssc, for the user slot or in the field, brings the PSAM into SAM1. Naming SAM1
  // explicitly (generic or none), placing the PSAM in SAM2, or cards=none keeps it out, and the
  // generic card fills SAM1 when the profile leaves it alone.
  const Case cases[] = {
      {"", false, true},
      {"contact.user=ssc", true, false},
      {"picc=ssc;contact.user=none", true, false},
      {"contact.user=ssc;contact.sam1=generic", false, true},
      {"contact.user=ssc;contact.sam1=none", false, false},
      {"contact.sam2=psam", false, true},
      {"cards=none;contact.user=ssc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    rebuild(c.profile);
    EXPECT_EQ(holds<ksim::ssc::Psam>(ksim::contact::kSam1), c.psam_in_sam1);
    // generic_in_sam1 stands for any card in SAM1 other than the PSAM.
    EXPECT_EQ(card_in(ksim::contact::kSam1) != nullptr && !c.psam_in_sam1, c.generic_in_sam1);
  }
  rebuild("contact.sam2=psam");
  EXPECT_TRUE(holds<ksim::ssc::Psam>(ksim::contact::kSam2));
}

TEST_F(CardKinds, TheSocialSecurityCardIsOneObjectInTheSlotAndInTheField) {
  rebuild("contact.user=ssc;picc=ssc");
  ASSERT_TRUE(holds<ksim::ssc::SocialSecurityCard>(ksim::contact::kUser));
  const auto& piccs = ksim::rf_field(reader()).piccs;
  ASSERT_EQ(piccs.size(), 1u);
  EXPECT_EQ(ksim::hex(piccs[0]->uid), "08 53 53 43");
  // What the card counts (here the PIN tries) is one count behind both
  // interfaces.
  auto card = std::dynamic_pointer_cast<ksim::ssc::SocialSecurityCard>(card_in(ksim::contact::kUser));
  // The same wrong try is sent once through the slot's card and once through the PICC's app. The
  // second answer's last byte is one lower, so both interfaces share one count.
  const ksim::Bytes wrong_pin{0x00, 0x20, 0x00, 0x00, 0x03, 0x99, 0x99, 0x99};
  card->power_on();
  EXPECT_EQ(ksim::hex(card->apdu(wrong_pin)), "63 C2");
  piccs[0]->app->power_on();
  EXPECT_EQ(ksim::hex(piccs[0]->app->apdu(wrong_pin)), "63 C1");
}

}  // namespace
