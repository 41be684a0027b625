// The reader's contactless front end: an RF field holding zero or more
// cards, the ISO 14443 activation commands (type, request, anticollision,
// select, RF control, power-on A and B), the APDU exchange 0x86 with the
// card's block protocol (waiting-time extensions, multi-report answers),
// Mifare Classic commands 0x44-0x49 and ISO 15693 commands 0x90-0x96.
//
// Other modules and tests put cards in the field through rf_field(reader):
//
//   auto& field = ksim::rf_field(reader);
//   field.clear();
//   field.place(ksim::Picc::type_a(my_card, {0x08, 0x12, 0x34, 0x56}));
//
// Several cards may lie on the reader. When more than one card of the type
// the reader is set to answers, its anticollision singles out the card laid
// on the reader last (the top of the stack), so a card placed by a test or
// by another module is the one the library talks to.
//
// Profile keys (korvan-virtual --set KEY=VALUE):
//   cards=none            no cards at all (also empties the RF field)
//   picc=LIST             ISO 14443 cards, bottom first, comma separated: the
//                         card kinds that go into the field (cards/kinds.h):
//                         iso14443a, iso14443b, mifare1k, mifare4k, dual
//                         (a Type A card with both an ISO 14443-4 application
//                         and Mifare 1K memory; these in cards/picc.cpp), ssc
//                         (the social security card, cards/ssc_profile.cpp),
//                         ..., or none.
//                         Default: iso14443a,mifare1k (the Mifare card on top)
//   vicc=iso15693|none    the ISO 15693 tag (default iso15693)
//   picc.wtx=N            APDU cards ask N waiting-time extensions before
//                         every answer (-1: for ever)
//   iso14443.uid=HEX, mifare.uid=HEX, iso15693.uid=HEX   sample card UIDs
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cards/iso15693.h"
#include "cards/picc.h"
#include "ksim/reader.h"

namespace ksim {

// Status bytes the contactless front end answers with. ISO 15693 tag errors
// (0x10 block not available, 0x11 already locked, 0x12 locked) are passed on
// as the status unchanged.
namespace picc_status {
constexpr std::uint8_t kNoCard = 0x04;      // no card answered (or the field is off)
constexpr std::uint8_t kAuthFailed = 0x05;  // Mifare authentication refused
constexpr std::uint8_t kDenied = 0x06;      // not authenticated for that block, or access bits forbid it
constexpr std::uint8_t kValue = 0x07;       // not a value block, or the value would overflow
constexpr std::uint8_t kAddress = 0x08;     // sector or block outside the card
constexpr std::uint8_t kNotIso4 = 0x09;     // the selected card does not answer RATS / ATTRIB
constexpr std::uint8_t kNotActive = 0x0A;   // APDU while no card is activated
}  // namespace picc_status

struct RfField {
  // ---- cards in the field
  std::vector<PiccPtr> piccs;                         // bottom first
  std::vector<std::shared_ptr<Iso15693Tag>> viccs;    // bottom first
  void place(PiccPtr c);
  void place(std::shared_ptr<Iso15693Tag> t);
  void remove(const PiccPtr& c);
  void remove(const std::shared_ptr<Iso15693Tag>& t);
  // Takes every card away.
  void clear();

  // ---- reader state
  bool rf_on = true;
  Picc::Type mode = Picc::Type::A;
  PiccPtr woken;     // answered the last request
  bool uid_read = false;
  PiccPtr selected;  // singled out by select (Mifare commands go to it)
  PiccPtr active;    // activated for APDUs (RATS / ATTRIB)
  std::uint8_t block_number = 0;
  // A waiting-time extension request the host has not answered yet, and the
  // response the card will give once it is done.
  bool wtx_pending = false;
  int wtx_left = 0;
  Bytes held_response;
  std::shared_ptr<Iso15693Tag> vicc;  // the tag found by the last inventory

  // ---- what the reader saw (for tests)
  std::vector<Bytes> apdus;  // APDUs passed to the active card
  int wtx_answers = 0;       // waiting-time extension answers received

  // Drops every card back to idle (new request, field reset).
  void deactivate();
};

RfField& rf_field(Reader& r);

}  // namespace ksim
