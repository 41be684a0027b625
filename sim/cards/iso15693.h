// A simulated ISO 15693 vicinity tag: an 8-byte UID, blocks of 4 bytes that
// can be locked one by one, AFI and DSFID bytes that can be written and
// locked, and the system information it reports.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cards/card.h"

namespace ksim {

class Iso15693Tag {
 public:
  using BlockData = std::array<std::uint8_t, 4>;

  // Error codes the tag answers with (ISO 15693).
  static constexpr std::uint8_t kOk = 0x00;
  static constexpr std::uint8_t kErrBlockNotAvailable = 0x10;
  static constexpr std::uint8_t kErrAlreadyLocked = 0x11;
  static constexpr std::uint8_t kErrLocked = 0x12;

  // uid is given most significant byte first, as printed (E0 ...); on the
  // air the tag sends it least significant byte first.
  Iso15693Tag(const Bytes& uid, int blocks = 28);
  static std::shared_ptr<Iso15693Tag> sample(const Bytes& uid);

  const Bytes& uid() const { return uid_; }
  int block_count() const { return static_cast<int>(blocks_.size()); }
  BlockData& block(int n) { return blocks_[static_cast<std::size_t>(n)]; }
  bool locked(int n) const { return locked_[static_cast<std::size_t>(n)]; }

  std::uint8_t afi = 0x00;
  std::uint8_t dsfid = 0x00;
  bool afi_locked = false;
  bool dsfid_locked = false;
  std::uint8_t ic_reference = 0x01;

  // Answers without the response flags byte, as the reader hands them on.
  // Inventory: the UID as sent on the air (least significant byte first),
  // then the DSFID.
  Bytes inventory() const;
  // Info flags 0F, UID (air order), DSFID, AFI, block count - 1, block size
  // - 1, IC reference.
  Bytes system_info() const;
  std::uint8_t read(int n, Bytes& out) const;
  std::uint8_t write(int n, const BlockData& data);
  std::uint8_t lock(int n);
  std::uint8_t write_afi(std::uint8_t v);
  std::uint8_t lock_afi();
  std::uint8_t write_dsfid(std::uint8_t v);
  std::uint8_t lock_dsfid();

 private:
  bool in_range(int n) const { return n >= 0 && n < block_count(); }
  Bytes uid_;
  std::vector<BlockData> blocks_;
  std::vector<bool> locked_;
};

}  // namespace ksim
