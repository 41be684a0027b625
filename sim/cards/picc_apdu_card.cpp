/*
 * Implements the sample contactless application card. `apdu` logs each command, splits it with
 * `parse` into data and Le, and dispatches on CLA and INS. SELECT sets `app_` and `file_`, which
 * READ BINARY then uses. Both point into `apps_`, which only the constructor fills, and
 * `power_on`, `power_off` and `reset` clear them. GET CHALLENGE draws bytes from a generator whose
 * state survives those resets.
 */
#include "cards/picc_apdu_card.h"

#include <algorithm>
#include <cstring>

namespace ksim {

namespace {

constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kEndReached = 0x6282;
constexpr std::uint16_t kWrongLength = 0x6700;
constexpr std::uint16_t kNoCurrentEf = 0x6986;
constexpr std::uint16_t kNotFound = 0x6A82;
constexpr std::uint16_t kWrongP1P2 = 0x6A86;
constexpr std::uint16_t kOffsetOutside = 0x6B00;
constexpr std::uint16_t kInsUnknown = 0x6D00;
constexpr std::uint16_t kClaUnknown = 0x6E00;

// The parts of a command APDU (short or extended length).
struct Parsed {
  bool ok = false;
  Bytes data;
  std::size_t le = 0;  // 0: no Le
};

// Tells the ISO 7816-4 cases apart by length and byte 4: 4 bytes carry no body, 5 bytes a short
// Le, a nonzero byte 4 a short Lc with an optional Le, and a zero byte 4 an extended form. A zero
// Le means the maximum, 256 or 65536. Example: 80 EE 00 00 03 AA BB CC 00 gives data AA BB CC and
// le 256.
Parsed parse(const Bytes& c) {
  Parsed p;
  const std::size_t n = c.size();
  if (n == 4) {
    p.ok = true;
  } else if (n == 5) {
    p.le = c[4] == 0 ? 256 : c[4];
    p.ok = true;
  } else if (c[4] != 0) {
    const std::size_t lc = c[4];
    // The body must be exactly Lc bytes, or Lc bytes plus one Le byte; anything else leaves ok
    // false.
    if (n != 5 + lc && n != 6 + lc) return p;
    p.data.assign(c.begin() + 5, c.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
    if (n == 6 + lc) p.le = c.back() == 0 ? 256 : c.back();
    p.ok = true;
  } else if (n == 7) {
    const std::size_t le = static_cast<std::size_t>(c[5]) << 8 | c[6];
    p.le = le == 0 ? 65536 : le;
    p.ok = true;
  } else {
    const std::size_t lc = static_cast<std::size_t>(c[5]) << 8 | c[6];
    // An extended Lc must be nonzero and be followed by exactly Lc bytes, with an optional
    // two-byte Le.
    if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return p;
    p.data.assign(c.begin() + 7, c.begin() + 7 + static_cast<std::ptrdiff_t>(lc));
    if (n == 9 + lc) {
      const std::size_t le = static_cast<std::size_t>(c[n - 2]) << 8 | c[n - 1];
      p.le = le == 0 ? 65536 : le;
    }
    p.ok = true;
  }
  return p;
}

}  // namespace

Bytes PiccApduCard::sample_aid() { return {0x4B, 0x4F, 0x52, 0x56, 0x41, 0x4E, 0x2E, 0x50, 0x49, 0x43, 0x43}; }

std::shared_ptr<PiccApduCard> PiccApduCard::sample() {
  Application app;
  app.aid = sample_aid();
  // FCI template: tag 6F, whose length covers the 84 object (2 + 11 bytes) and the 5-byte A5
  // object appended below.
  app.fci = {0x6F, static_cast<std::uint8_t>(2 + app.aid.size() + 5), 0x84, static_cast<std::uint8_t>(app.aid.size())};
  app.fci.insert(app.fci.end(), app.aid.begin(), app.aid.end());
  app.fci.insert(app.fci.end(), {0xA5, 0x03, 0x88, 0x01, 0x01});
  const char text[] = "KORVAN CONTACTLESS SAMPLE FILE 1";
  app.files.push_back(File{0x0001, 1, Bytes(text, text + 32)});
  Bytes big(300);
  // Byte i holds i modulo 256, so the values wrap after FF.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  app.files.push_back(File{0x0002, 2, big});
  // ATS: TL, T0 (TA TB TC present, FSC 256), TA, TB (FWI 7), TC, "KVPICC".
  Bytes ats{0x0B, 0x78, 0x80, 0x70, 0x02, 'K', 'V', 'P', 'I', 'C', 'C'};
  return std::make_shared<PiccApduCard>(ats, std::vector<Application>{app});
}

void PiccApduCard::power_on() {
  app_ = nullptr;
  file_ = nullptr;
}

Bytes PiccApduCard::apdu(const Bytes& c) {
  // Logged before any check, so malformed commands appear in commands too.
  commands.push_back(c);
  if (c.size() < 4) return sw(kWrongLength);
  const Parsed p = parse(c);
  if (!p.ok) return sw(kWrongLength);
  const std::uint8_t cla = c[0], ins = c[1], p1 = c[2], p2 = c[3];
  // The echo returns its command data with 9000, whatever Le asked for.
  if (cla == 0x80 && ins == 0xEE) return with_sw(p.data, kOk);
  if (cla != 0x00) return sw(kClaUnknown);
  switch (ins) {
    case 0xA4:
      return select(c, p1, p2, p.data);
    case 0xB0:
      // READ BINARY needs an Le, and a zero Le byte already counts as 256.
      if (p.le == 0) return sw(kWrongLength);
      return read_binary(p1, p2, p.le);
    case 0x84: {
      if (p.le == 0 || p.le > 256) return sw(kWrongLength);
      Bytes out(p.le);
      for (auto& b : out) {
        // A linear congruential step in which each output byte is bits 16-23 of the new state;
        // power_on does not reset the state, so sequences continue across sessions.
        challenge_ = challenge_ * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(challenge_ >> 16);
      }
      return with_sw(out, kOk);
    }
    default:
      return sw(kInsUnknown);
  }
}

Bytes PiccApduCard::select(const Bytes&, std::uint8_t p1, std::uint8_t p2, const Bytes& data) {
  if (p1 == 0x04) {
    if (data.empty()) return sw(kWrongLength);
    for (const Application& a : apps_) {
      // The given name may be a leading part of an AID, and the first application in list order
      // that matches wins.
      if (data.size() <= a.aid.size() && std::equal(data.begin(), data.end(), a.aid.begin())) {
        app_ = &a;
        file_ = nullptr;
        // P2 with both bits 0x0C set asks for no response data.
        if ((p2 & 0x0C) == 0x0C) return sw(kOk);
        return with_sw(a.fci, kOk);
      }
    }
    return sw(kNotFound);
  }
  // Selection by file identifier searches only the selected application's files, so with no
  // application selected it answers 6A82.
  if (p1 == 0x00 || p1 == 0x02) {
    if (data.size() != 2) return sw(kWrongLength);
    const std::uint16_t fid = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    if (app_) {
      for (const File& f : app_->files) {
        if (f.fid == fid) {
          file_ = &f;
          return sw(kOk);
        }
      }
    }
    return sw(kNotFound);
  }
  return sw(kWrongP1P2);
}

Bytes PiccApduCard::read_binary(std::uint8_t p1, std::uint8_t p2, std::size_t le) {
  std::size_t offset;
  // With bit 8 of P1 set, the low five bits are an SFI whose file becomes current, and P2 alone is
  // the offset (0-255). Otherwise P1 bits 1-7 and P2 form a 15-bit offset into the current file.
  if (p1 & 0x80) {
    const std::uint8_t sfi = p1 & 0x1F;
    file_ = nullptr;
    if (app_) {
      for (const File& f : app_->files)
        if (f.sfi == sfi) file_ = &f;
    }
    if (!file_) return sw(kNotFound);
    offset = p2;
  } else {
    if (!file_) return sw(kNoCurrentEf);
    offset = static_cast<std::size_t>(p1 & 0x7F) << 8 | p2;
  }
  // An offset equal to the file size is accepted and returns no data with 6282.
  if (offset > file_->data.size()) return sw(kOffsetOutside);
  // Example: EF 0002 (300 bytes) read at offset 256 with Le 256 returns 44 bytes and 6282, because
  // fewer than Le bytes were left.
  const std::size_t n = std::min(le, file_->data.size() - offset);
  Bytes out(file_->data.begin() + static_cast<std::ptrdiff_t>(offset),
            file_->data.begin() + static_cast<std::ptrdiff_t>(offset + n));
  return with_sw(out, n < le ? kEndReached : kOk);
}

}  // namespace ksim
