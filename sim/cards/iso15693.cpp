/*
 * Implements the simulated vicinity tag: each command checks the block range, then the lock flags,
 * and answers a status byte; inventory and system information send the stored UID in reverse, as
 * the tag sends it on the air.
 */
#include "cards/iso15693.h"

#include <algorithm>

namespace ksim {

Iso15693Tag::Iso15693Tag(const Bytes& uid, int blocks)
    : uid_(uid), blocks_(static_cast<std::size_t>(std::max(blocks, 1))), locked_(blocks_.size(), false) {
  // A shorter UID is padded with zero bytes at the end and a longer one is cut, so eight UID bytes
  // always go out.
  uid_.resize(8);
}

std::shared_ptr<Iso15693Tag> Iso15693Tag::sample(const Bytes& uid) {
  auto t = std::make_shared<Iso15693Tag>(uid, 28);
  // Blocks 0 to 2 get fixed contents; the other blocks stay zero.
  t->block(0) = {'K', 'V', 'T', 'G'};
  t->block(1) = {0x11, 0x22, 0x33, 0x44};
  t->block(2) = {0x20, 0x26, 0x12, 0x01};
  t->dsfid = 0x00;
  t->afi = 0x00;
  return t;
}

Bytes Iso15693Tag::inventory() const {
  Bytes out(uid_.rbegin(), uid_.rend());
  out.push_back(dsfid);
  return out;
}

Bytes Iso15693Tag::system_info() const {
  Bytes out;
  out.reserve(14);
  out.push_back(0x0F);
  for (auto it = uid_.rbegin(); it != uid_.rend(); ++it) out.push_back(*it);
  out.push_back(dsfid);
  out.push_back(afi);
  // Block count minus one: 28 blocks report 1B.
  out.push_back(static_cast<std::uint8_t>(block_count() - 1));
  out.push_back(0x03);  // 4-byte blocks
  out.push_back(ic_reference);
  return out;
}

std::uint8_t Iso15693Tag::read(int n, Bytes& out) const {
  if (!in_range(n)) return kErrBlockNotAvailable;
  const BlockData& b = blocks_[static_cast<std::size_t>(n)];
  out.assign(b.begin(), b.end());
  return kOk;
}

std::uint8_t Iso15693Tag::write(int n, const BlockData& data) {
  if (!in_range(n)) return kErrBlockNotAvailable;
  if (locked_[static_cast<std::size_t>(n)]) return kErrLocked;
  blocks_[static_cast<std::size_t>(n)] = data;
  return kOk;
}

std::uint8_t Iso15693Tag::lock(int n) {
  if (!in_range(n)) return kErrBlockNotAvailable;
  if (locked_[static_cast<std::size_t>(n)]) return kErrAlreadyLocked;
  locked_[static_cast<std::size_t>(n)] = true;
  return kOk;
}

std::uint8_t Iso15693Tag::write_afi(std::uint8_t v) {
  if (afi_locked) return kErrLocked;
  afi = v;
  return kOk;
}

std::uint8_t Iso15693Tag::lock_afi() {
  if (afi_locked) return kErrAlreadyLocked;
  afi_locked = true;
  return kOk;
}

std::uint8_t Iso15693Tag::write_dsfid(std::uint8_t v) {
  if (dsfid_locked) return kErrLocked;
  dsfid = v;
  return kOk;
}

std::uint8_t Iso15693Tag::lock_dsfid() {
  if (dsfid_locked) return kErrAlreadyLocked;
  dsfid_locked = true;
  return kOk;
}

}  // namespace ksim
