// A simulated smart card, as the reader's slots and RF field see it: an
// answer to reset, power up/down, reset, and one APDU at a time. The same
// card object can sit in a contact slot or in the RF field (a
// dual-interface card).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace ksim {

using Bytes = std::vector<std::uint8_t>;

class Card {
 public:
  virtual ~Card() = default;
  // Answer to reset (contact) or the activation answer the reader reports.
  virtual Bytes atr() const = 0;
  virtual void power_on() {}
  virtual void power_off() {}
  virtual void reset() {}
  // One command APDU in, one response APDU (data + SW1 SW2) out.
  virtual Bytes apdu(const Bytes& command) = 0;
  // True when the card gave no answer at all to the last APDU: the reader
  // then reports that the card did not answer.
  virtual bool silent() const { return false; }
};

using CardPtr = std::shared_ptr<Card>;

inline Bytes sw(std::uint16_t v) { return Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
inline Bytes with_sw(Bytes data, std::uint16_t v) {
  data.push_back(static_cast<std::uint8_t>(v >> 8));
  data.push_back(static_cast<std::uint8_t>(v));
  return data;
}

}  // namespace ksim
