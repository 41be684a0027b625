// The reader's contact slots: the user card slot, SAM slots 1 to 4 and the
// extra slot codes that cold power-on (0x8D..0x90) and the wide-slot
// exchange (0x8C..0x91) address. Other modules and tests put cards in them
// with `insert`; the default sample cards are placed with `insert_default`,
// which leaves a slot another module already filled alone.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "cards/card.h"
#include "ksim/reader.h"

namespace ksim::contact {

// Slot bytes as they appear in frames.
constexpr std::uint8_t kUser = 0x0C;
constexpr std::uint8_t kSam1 = 0x0D;
constexpr std::uint8_t kSam2 = 0x0E;
constexpr std::uint8_t kSam3 = 0x0F;
constexpr std::uint8_t kSam4 = 0x10;

// Reader status bytes of the contact commands.
constexpr std::uint8_t kStatusBadSlot = 0x01;     // no such slot
constexpr std::uint8_t kStatusNoCard = 0x02;      // the slot is empty
constexpr std::uint8_t kStatusNotPowered = 0x03;  // APDU to a card that is not powered
constexpr std::uint8_t kStatusMute = 0x04;        // the card did not answer

// How the card in a slot answers a PPS request.
enum class Pps {
  Accept,       // echoes the request and switches to the speed asked for
  KeepDefault,  // answers FF 00 FF: PPS1 not accepted, default speed kept
  Mute,         // does not answer (and stays mute until the next reset)
  AsApdu,       // knows no PPS: takes the bytes for an APDU (CLA FF: 6E00)
};

// TA1-format speed: F index high nibble, D index low nibble.
constexpr std::uint8_t kDefaultSpeed = 0x11;

struct Slot {
  CardPtr card;
  Pps pps = Pps::Accept;

  bool powered = false;
  bool mute = false;         // a failed PPS left the card waiting for a reset
  bool pps_allowed = false;  // only as the first exchange after a reset
  std::uint8_t card_speed = kDefaultSpeed;
  std::uint8_t reader_etu = kDefaultSpeed;
  std::uint8_t reader_protocol = 0;

  // What happened, for tests.
  int resets = 0;
  std::vector<Bytes> pps_requests;
  std::vector<Bytes> apdus;  // APDUs handed to the card
};

struct State {
  std::map<std::uint8_t, Slot> slots;  // every valid slot byte, filled or not
  State();
};

State& state(Reader& r);
// The slot a slot byte addresses, or nullptr for a byte no slot answers to.
Slot* slot(Reader& r, std::uint8_t slot_byte);
// Puts a card in a slot (replacing any), not powered.
void insert(Reader& r, std::uint8_t slot_byte, CardPtr card, Pps pps = Pps::Accept);
// Puts a card in a slot unless one is there already.
void insert_default(Reader& r, std::uint8_t slot_byte, CardPtr card, Pps pps = Pps::Accept);
void remove(Reader& r, std::uint8_t slot_byte);

}  // namespace ksim::contact
