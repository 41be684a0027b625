// A simulated Mifare Classic card (1K or 4K): manufacturer block, sector
// trailers with key A, access bits and key B, authentication state, block
// read and write, and value blocks with increment and decrement, as the card
// enforces them.
//
// Memory: 1K has 16 sectors of 4 blocks; 4K has 32 sectors of 4 blocks and 8
// of 16. The last block of each sector is its trailer: key A (bytes 0-5),
// access bits (6-8), a free byte (9), key B (10-15). The access bits hold
// three bits C1 C2 C3 per block group (groups 0-2 are the data blocks, 3 the
// trailer), each stored once inverted as well.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "cards/card.h"

namespace ksim {

class MifareClassic {
 public:
  enum class Size { k1K, k4K };
  using Block = std::array<std::uint8_t, 16>;
  using Key = std::array<std::uint8_t, 6>;

  enum class Result {
    Ok,
    AuthFailed,  // wrong key, unknown mode, or a sector whose access bits are corrupt
    Denied,      // not authenticated for that sector, or the access bits forbid it
    NotValue,    // the block does not hold a valid value, or the value would overflow
    BadAddress,  // sector or block outside the card
  };

  // A card in its factory state: the manufacturer block with uid (4 bytes),
  // every trailer FF..FF FF 07 80 69 FF..FF (keys all FF, transport access
  // conditions), every data block zero.
  MifareClassic(Size size, const Bytes& uid);
  // A card with sample content (see mifare.cpp): text in block 1, value
  // blocks in sector 1, and a "wallet" in sector 2 with its own keys.
  static std::shared_ptr<MifareClassic> sample(Size size, const Bytes& uid);

  Size size() const { return size_; }
  const Bytes& uid() const { return uid_; }
  std::uint8_t sak() const { return size_ == Size::k1K ? 0x08 : 0x18; }
  Bytes atqa() const { return size_ == Size::k1K ? Bytes{0x04, 0x00} : Bytes{0x02, 0x00}; }
  int sectors() const { return size_ == Size::k1K ? 16 : 40; }
  int blocks() const { return size_ == Size::k1K ? 64 : 256; }
  static int sector_of(int block) { return block < 128 ? block / 4 : 32 + (block - 128) / 16; }
  static int first_block(int sector) { return sector < 32 ? sector * 4 : 128 + (sector - 32) * 16; }
  static int blocks_in(int sector) { return sector < 32 ? 4 : 16; }
  static int trailer_of(int sector) { return first_block(sector) + blocks_in(sector) - 1; }

  // Access bits bytes 6..9 for the given C1C2C3 values (each 0..7, written
  // as the three bits C1 C2 C3) of groups 0, 1, 2 and the trailer.
  static std::array<std::uint8_t, 4> access_bits(int g0, int g1, int g2, int trailer, std::uint8_t gpb = 0x69);
  // Sets a sector's trailer.
  void set_trailer(int sector, const Key& a, const std::array<std::uint8_t, 4>& access, const Key& b);

  // Raw memory, as the card holds it (tests look here).
  Block& block(int n) { return mem_[static_cast<std::size_t>(n)]; }

  // The reader's commands, after the card has been selected.
  Result authenticate(std::uint8_t mode, int sector, const Key& key);
  Result read(int block, Block& out);
  Result write(int block, const Block& data);
  Result increment(int block, std::uint32_t operand);
  Result decrement(int block, std::uint32_t operand);
  // Leaves the authenticated state (halt, a failed command, field off).
  void halt() { auth_sector_ = -1; }
  int authenticated_sector() const { return auth_sector_; }

 private:
  // C1C2C3 of the group `block` belongs to; false when the sector's access
  // bits are not consistent.
  bool conditions(int block, int& c) const;
  bool trailer_conditions(int sector, int& c) const;
  // Whether key B is readable in this sector (then it opens nothing).
  bool key_b_readable(int sector) const;
  Result value_op(int block, std::int64_t delta_sign, std::uint32_t operand);
  bool may(int block, int op) const;

  Size size_;
  Bytes uid_;
  std::vector<Block> mem_;
  int auth_sector_ = -1;
  bool auth_key_b_ = false;
};

}  // namespace ksim
