// A card in the reader's RF field as the ISO 14443 front end sees it: its
// type (A or B), UID (or Type B PUPI), ATQA and SAK, and what it can do once
// singled out: an ISO 14443-4 application behind the ksim::Card interface
// (any card model, the same object that may also sit in a contact slot, as a
// dual-interface card does), Mifare Classic memory, or both.
#pragma once

#include <cstdint>
#include <memory>

#include "cards/card.h"
#include "cards/mifare.h"

namespace ksim {

struct Picc {
  enum class Type { A, B };
  Type type = Type::A;
  Bytes uid;            // Type A: 4, 7 or 10 bytes; Type B: the 4-byte PUPI
  Bytes atqa{0x04, 0x00};
  std::uint8_t sak = 0x20;
  CardPtr app;                              // ISO 14443-4 application; null: none
  std::shared_ptr<MifareClassic> mifare;    // Mifare Classic memory; null: none

  // Block-protocol behaviour of the application: how many waiting-time
  // extension requests (S(WTX), control byte 0xF2, multiplier wtxm) the card
  // sends before each response (-1: it never stops asking).
  int wtx_requests = 0;
  std::uint8_t wtxm = 0x01;

  // An ISO 14443-4 Type A card (SAK 0x20).
  static std::shared_ptr<Picc> type_a(CardPtr app, Bytes uid);
  // An ISO 14443-4 Type B card.
  static std::shared_ptr<Picc> type_b(CardPtr app, Bytes pupi);
  // A Mifare Classic card (SAK 0x08 for 1K, 0x18 for 4K); its UID is the
  // memory's.
  static std::shared_ptr<Picc> mifare_classic(std::shared_ptr<MifareClassic> m);
};

using PiccPtr = std::shared_ptr<Picc>;

}  // namespace ksim
