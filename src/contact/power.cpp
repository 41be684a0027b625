// Contact card power and status: card status, cold and warm reset with the
// answer to reset (ATR), power off, and the reader's protocol/ETU setting.
//
// After a reset the library negotiates a faster speed itself when the ATR
// offers one: it sends an ISO 7816-3 PPS request through the APDU exchange
// and tells the reader the new ETU.
#include <algorithm>
#include <array>
#include <bit>

#include "contact/contact.h"

extern "C" {
KORVAN_API bool _bpps = true;
}

namespace {

using korvan::Frame;
using korvan::Reply;
using namespace korvan::contact;

// Reader status bytes of the status command.
constexpr std::uint8_t kStatusNoCard = 0x02;
constexpr std::uint8_t kStatusOne = 0x01;

// An ATR comes back from byte 4 of one report, so at most 28 bytes of it
// are real.
constexpr std::size_t kAtrOffset = 4;
constexpr std::size_t kAtrMax = korvan::kReportSize - kAtrOffset;
// Within the power-on reply: T0 at byte 5, TA1 at byte 6, then TB1, TC1 and
// TD1 as T0 announces them.
constexpr std::size_t kT0At = 5;
constexpr std::size_t kTa1At = 6;

// The card's PPS answer is received into 20 bytes (a PPS answer has at most
// 6); a longer answer is read off the reader and cut there.
constexpr std::size_t kPpsAnswerCap = 20;

long set_etu(long handle, std::uint8_t slot_no, std::uint8_t cpupro, std::uint8_t cpuetu) {
  // No reply is read: the reader does not answer this command.
  korvan::send_frame(
      handle, Frame(kCmdSetEtu).u8(slot_byte(slot_no, SlotTable::Basic)).u8(cpupro).u8(cpuetu).check_from_byte2());
  return 0;
}

// Sends PPSS=FF, PPS0=10 (PPS1 follows, protocol T=0), PPS1=TA1, PCK through
// the APDU exchange and returns the card's answer. An exchange that fails
// leaves the answer zeroed, which the acceptance rule below takes as it is.
std::array<std::uint8_t, kPpsAnswerCap> send_pps(long handle, std::uint8_t slot_no, std::uint8_t ta1) {
  const std::array<std::uint8_t, 4> pps{0xFF, 0x10, ta1, static_cast<std::uint8_t>(0xFF ^ 0x10 ^ ta1)};
  std::array<std::uint8_t, kPpsAnswerCap> answer{};
  exchange(handle, slot_no, Route::Plain, pps, answer.data(), answer.size());
  return answer;
}

// Speed negotiation on a freshly reset card, read from the power-on reply
// (all positions lie inside the report). Returns the ATR length, or -1 when
// the card refused the PPS.
//
// The card offers a speed in TA1. With TD1 present the card either runs in
// specific mode (TA2 present: it already uses the speed TA1 names, no PPS is
// sent, and the reader follows when it can run that clock rate, F index 1 or
// 9) or takes the PPS, whose answer is not examined. Without TD1 the PPS is
// sent and, for the speeds whose D index is 2, 3, 4 or 8, an answer that
// does not start with PPSS (FF) and carries a protocol in its PPS0 low
// nibble is a refusal; anything else counts as accepted. Readers and cards
// are built against exactly this rule. Accepted: the reader's ETU is set to
// TA1.
long after_reset(long handle, std::uint8_t slot_no, SlotTable table, const Reply& r, long atr_len) {
  if (!_bpps) return atr_len;
  // The PPS and the ETU command address the slot through the basic table.
  // The slots only cold reset knows (0x21 to 0x24) have no code there: the
  // negotiation would reach another slot, so they stay at their default
  // speed. Every other slot is negotiated on the slot byte it was reset on.
  if (slot_byte(slot_no, table) != slot_byte(slot_no, SlotTable::Basic)) return atr_len;
  const std::uint8_t t0 = r.bytes[kT0At];
  if ((t0 & 0x0F) == 0) return atr_len;  // no historical bytes
  if ((t0 & 0x10) == 0) return atr_len;  // no TA1: nothing to offer
  const std::uint8_t ta1 = r.bytes[kTa1At];

  if (t0 & 0x80) {
    // TD1 follows TA1 and whichever of TB1 (0x20) and TC1 (0x40) are present.
    const std::size_t td1_at = kTa1At + 1 + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(t0 & 0x60)));
    const std::uint8_t td1 = r.bytes[td1_at];
    if (td1 & 0x10) {
      const std::uint8_t ta2 = r.bytes[td1_at + 1];
      if (ta2 & 0x10) return atr_len;  // implicit parameters
      const std::uint8_t fi = ta1 >> 4;
      if (fi != 0x1 && fi != 0x9) return atr_len;
    } else {
      send_pps(handle, slot_no, ta1);
    }
  } else {
    const auto answer = send_pps(handle, slot_no, ta1);
    const std::uint8_t di = ta1 & 0x0F;
    const bool judged = di == 2 || di == 3 || di == 4 || di == 8;
    if (judged && answer[0] != 0xFF && (answer[1] & 0x0F) != 0) return KORVAN_E_LOCAL;
  }
  set_etu(handle, slot_no, 0, ta1);
  return atr_len;
}

long power_on(long handle, std::uint8_t code, std::uint8_t slot_no, SlotTable table, std::uint8_t param,
              unsigned char* response) {
  if (korvan::bad_handle(handle)) return KORVAN_E_HANDLE;
  Reply r;
  if (int rc = korvan::transact(handle, Frame(code).u8(slot_byte(slot_no, table)).u8(param), r); rc != 0) return rc;
  // A reply that never came is not an empty answer to reset.
  if (r.result <= 0) return KORVAN_E_TRANSFER;
  // Only the status byte is judged; the marker and byte 1 are not.
  if (r.status() != 0) return -4;
  // Only ATR bytes that are really in the report are handed on.
  korvan::ByteView atr = r.data(kAtrOffset, std::min<std::size_t>(r.len8(), kAtrMax));
  std::copy(atr.begin(), atr.end(), response);
  return after_reset(handle, slot_no, table, r, static_cast<long>(atr.size()));
}

}  // namespace

extern "C" KORVAN_API long ICC_Reader_GetStatus(long ReaderHandle, unsigned char ICC_Slot_No) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    const Frame f = Frame(kCmdStatus).u8(slot_byte(ICC_Slot_No, SlotTable::Basic)).declared_n(1).check_from_byte2();
    if (int rc = korvan::transact(ReaderHandle, f, r); rc != 0) return rc;
    if (!r.header_ok()) return KORVAN_E_HEADER;
    if (r.status() == kStatusNoCard) return -2;
    if (r.status() == kStatusOne) return -3;
    return 0;
  });
}

extern "C" KORVAN_API long ICC_Reader_pre_PowerOn(long ReaderHandle, unsigned char ICC_Slot_No,
                                                  unsigned char* Response) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&] {
    return power_on(ReaderHandle, kCmdColdReset, ICC_Slot_No, SlotTable::ColdReset, 0x13, Response);
  });
}

extern "C" KORVAN_API long ICC_Reader_hot_PowerOn(long ReaderHandle, unsigned char ICC_Slot_No,
                                                  unsigned char* Response) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&] {
    return power_on(ReaderHandle, kCmdWarmReset, ICC_Slot_No, SlotTable::Basic, 0x40, Response);
  });
}

extern "C" KORVAN_API long ICC_Reader_PowerOff(long ReaderHandle, unsigned char ICC_Slot_No) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    const Frame f = Frame(kCmdPowerOff).u8(slot_byte(ICC_Slot_No, SlotTable::Basic)).declared_n(1).check_from_byte2();
    if (int rc = korvan::transact(ReaderHandle, f, r); rc != 0) return rc;
    if (!r.header_ok()) return KORVAN_E_LOCAL;
    return r.status();
  });
}

extern "C" KORVAN_API long ICC_SetCpuETU(long ReaderHandle, unsigned char ICC_Slot_No, unsigned char cpupro,
                                         unsigned char cpuetu) {
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    return set_etu(ReaderHandle, ICC_Slot_No, cpupro, cpuetu);
  });
}
