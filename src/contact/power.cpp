// Contact card power and status: card status, cold and warm reset with the
// answer to reset (ATR), power off, and the reader's protocol/ETU setting.
//
// After a reset the library negotiates a faster speed itself when the ATR
// offers one: it sends an ISO 7816-3 PPS request through the APDU exchange
// and, once the card has confirmed it, tells the reader the new ETU.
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

// A PPS answer is at most 6 bytes; anything longer than this is not one
// (and is received no further than this buffer).
constexpr std::size_t kPpsAnswerCap = 20;

long set_etu(long handle, std::uint8_t slot_no, std::uint8_t cpupro, std::uint8_t cpuetu) {
  // No reply is read: the reader does not answer this command.
  korvan::send_frame(
      handle, Frame(kCmdSetEtu).u8(slot_byte(slot_no, SlotTable::Basic)).u8(cpupro).u8(cpuetu).check_from_byte2());
  return 0;
}

enum class PpsOutcome { Confirmed, DefaultKept, NotConfirmed };

// Sends PPSS=FF, PPS0=10 (PPS1 follows, protocol T=0), PPS1=TA1, PCK and
// judges the card's answer. The card confirms by echoing the request; an
// answer FF 00 FF (PPS1 left out) means it stays at the default speed.
// Anything else (no answer, an error, a different echo) leaves the card in an
// unknown state: the reader must not switch speed.
PpsOutcome negotiate(long handle, std::uint8_t slot_no, std::uint8_t ta1) {
  const std::array<std::uint8_t, 4> pps{0xFF, 0x10, ta1, static_cast<std::uint8_t>(0xFF ^ 0x10 ^ ta1)};
  std::array<std::uint8_t, kPpsAnswerCap> answer{};
  const long n = exchange(handle, slot_no, Route::Plain, pps, answer.data(), answer.size());
  if (n == static_cast<long>(pps.size()) && std::equal(pps.begin(), pps.end(), answer.begin()))
    return PpsOutcome::Confirmed;
  if (n == 3 && answer[0] == 0xFF && answer[1] == 0x00 && answer[2] == 0xFF) return PpsOutcome::DefaultKept;
  return PpsOutcome::NotConfirmed;
}

// Speed negotiation on a freshly reset card, from its ATR. Returns the ATR
// length, or -1 when the card did not confirm the PPS.
long after_reset(long handle, std::uint8_t slot_no, korvan::ByteView atr) {
  const long atr_len = static_cast<long>(atr.size());
  if (!_bpps) return atr_len;
  // The PPS and the ETU command address the slot through the basic table;
  // a slot only cold reset knows cannot be negotiated and stays at its
  // default speed.
  if (slot_byte(slot_no, SlotTable::Basic) == 0x00) return atr_len;
  if (atr.size() < 3) return atr_len;
  const std::uint8_t t0 = atr[1];
  if ((t0 & 0x0F) == 0) return atr_len;  // no historical bytes
  if ((t0 & 0x10) == 0) return atr_len;  // no TA1: nothing to offer
  const std::uint8_t ta1 = atr[2];

  if (t0 & 0x80) {
    // TD1 follows TA1 and whichever of TB1 (0x20) and TC1 (0x40) are present.
    const std::size_t td1_at = 3 + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(t0 & 0x60)));
    if (td1_at >= atr.size()) return atr_len;  // the ATR stops short of it
    const std::uint8_t td1 = atr[td1_at];
    if (td1 & 0x10) {
      // TA2 present: the card is in specific mode and already runs at the
      // speed TA1 names (unless TA2 says the parameters are implicit). No
      // PPS is sent; the reader follows when it can run that clock rate.
      if (td1_at + 1 >= atr.size()) return atr_len;
      const std::uint8_t ta2 = atr[td1_at + 1];
      if (ta2 & 0x10) return atr_len;
      const std::uint8_t fi = ta1 >> 4;
      if (fi != 0x1 && fi != 0x9) return atr_len;
      set_etu(handle, slot_no, 0, ta1);
      return atr_len;
    }
  }
  switch (negotiate(handle, slot_no, ta1)) {
    case PpsOutcome::Confirmed:
      set_etu(handle, slot_no, 0, ta1);
      return atr_len;
    case PpsOutcome::DefaultKept:
      return atr_len;
    case PpsOutcome::NotConfirmed:
      break;
  }
  return KORVAN_E_LOCAL;
}

long power_on(long handle, std::uint8_t code, std::uint8_t slot_no, SlotTable table, std::uint8_t param,
              unsigned char* response) {
  if (korvan::bad_handle(handle)) return KORVAN_E_HANDLE;
  Reply r;
  if (int rc = korvan::transact(handle, Frame(code).u8(slot_byte(slot_no, table)).u8(param), r); rc != 0) return rc;
  // A reply that never came is not an empty answer to reset.
  if (r.result <= 0) return KORVAN_E_TRANSFER;
  if (!r.header_ok()) return KORVAN_E_HEADER;
  if (r.status() != 0) return -4;
  // Only ATR bytes that are really in the report are handed on.
  korvan::ByteView atr = r.data(kAtrOffset, std::min<std::size_t>(r.len8(), kAtrMax));
  std::copy(atr.begin(), atr.end(), response);
  return after_reset(handle, slot_no, atr);
}

}  // namespace

extern "C" KORVAN_API long ICC_Reader_GetStatus(long ReaderHandle, unsigned char ICC_Slot_No) {
  if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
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
  if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&]() -> long {
    Reply r;
    const Frame f = Frame(kCmdPowerOff).u8(slot_byte(ICC_Slot_No, SlotTable::Basic)).declared_n(1).check_from_byte2();
    if (int rc = korvan::transact(ReaderHandle, f, r); rc != 0) return rc;
    if (!r.header_ok()) return KORVAN_E_LOCAL;
    return r.status();
  });
}

extern "C" KORVAN_API long ICC_SetCpuETU(long ReaderHandle, unsigned char ICC_Slot_No, unsigned char cpupro,
                                         unsigned char cpuetu) {
  if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
  return korvan::guarded<long>(KORVAN_E_LOCAL, [&] { return set_etu(ReaderHandle, ICC_Slot_No, cpupro, cpuetu); });
}
