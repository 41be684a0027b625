// Contact cards and SAMs: slot codes, the bounded APDU exchange every public
// exchange and the hex-string commands run on, and the status-word helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "link/link.h"

namespace korvan::contact {

// Command codes of the contact slots.
constexpr std::uint8_t kCmdApdu = 0x72;
constexpr std::uint8_t kCmdPowerOff = 0x73;
constexpr std::uint8_t kCmdColdReset = 0x74;
constexpr std::uint8_t kCmdWarmReset = 0x75;
constexpr std::uint8_t kCmdStatus = 0x77;
constexpr std::uint8_t kCmdSetEtu = 0x7A;

// Slot numbers as callers name them.
constexpr std::uint8_t kUserSlot = 0x01;
constexpr std::uint8_t kSam1Slot = 0x11;

// Which table turns a slot number into the slot byte of a frame. Most
// commands know the user card and the four SAMs; cold power-on and the
// wide-slot exchange each know a few more codes of their own.
enum class SlotTable { Basic, ColdReset, Wide };
std::uint8_t slot_byte(std::uint8_t slot_no, SlotTable table);

// How an APDU travels.
//  Plain:   frame + one 0x00 byte as a message (report run when longer than
//           one report), reply through the long-message receiver (busy polled).
//  Pausing: as Plain with a 5 ms pause before the reply is read.
//  Wide:    wide slot table; the frame alone, one report or a run; the reply
//           is read at once (busy is a failure) and may itself be a run.
enum class Route { Plain, Pausing, Wide };

// The largest APDU a frame can carry: N = APDU + 3 is a 16-bit field.
constexpr std::size_t kMaxApdu = 0xFFFF - 3;
// The most a reply can announce.
constexpr std::size_t kMaxAnswer = 0xFFFF;

// Sends one APDU and receives the card's answer into out (capacity cap).
// Returns the answer length (>= 0) or a negative code: KORVAN_E_HANDLE,
// KORVAN_E_FRAME_TOO_LONG, KORVAN_E_TRANSFER, KORVAN_E_BUSY_TIMEOUT,
// KORVAN_E_STATUS, KORVAN_E_HEADER, KORVAN_E_REPLY_TOO_LONG (the answer is
// longer than cap: the whole reply has been read off the reader, out holds
// its first cap bytes).
long exchange(long handle, std::uint8_t slot_no, Route route, ByteView apdu, std::uint8_t* out, std::size_t cap);


// Status word of an answer, when it has one.
inline std::optional<std::uint16_t> status_word(ByteView answer) {
  if (answer.size() < 2) return std::nullopt;
  return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer[answer.size() - 1]);
}

}  // namespace korvan::contact
