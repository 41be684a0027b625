/*
 * Simulates the card's memory and the checks it enforces. The constructor lays out a factory
 * image. `authenticate` records which sector the reader proved and with which key, and `read`,
 * `write`, `increment` and `decrement` then test that state against the sector trailer's access
 * bits. Those bits are decoded from the stored trailer on every command, so a trailer write takes
 * effect at once. The decoded C1C2C3 number indexes `kDataRules` or `kTrailerRules`, and the cell
 * is masked with the key used. A failed authentication ends the state through `halt`.
 */
#include "cards/mifare.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ksim {

namespace {

// Who may do what, by C1C2C3 (as the number C1*4 + C2*2 + C3).
// Bit 1: with key A, bit 2: with key B.
constexpr int kA = 1, kB = 2, kAB = 3, kNever = 0;

// Data blocks: read, write, increment, decrement (with transfer/restore).
enum DataOp { kRead = 0, kWrite = 1, kIncrement = 2, kDecrement = 3 };
// Indexed [C1C2C3][DataOp], and each cell is a mask of kA and kB tested against the key the sector
// was opened with. Example: row 110 with key A allows read and decrement only.
constexpr int kDataRules[8][4] = {
    {kAB, kAB, kAB, kAB},           // 000 transport configuration
    {kAB, kNever, kNever, kAB},     // 001 value block, decrement only
    {kAB, kNever, kNever, kNever},  // 010 read only
    {kB, kB, kNever, kNever},       // 011
    {kAB, kB, kNever, kNever},      // 100
    {kB, kNever, kNever, kNever},   // 101
    {kAB, kB, kB, kAB},             // 110 value block, top-up with key B
    {kNever, kNever, kNever, kNever},
};

// Trailer: write key A, read access bits, write access bits, read key B,
// write key B. Key A can never be read.
enum TrailerOp { kWriteKeyA = 0, kReadAccess = 1, kWriteAccess = 2, kReadKeyB = 3, kWriteKeyB = 4 };
// Indexed [C1C2C3][TrailerOp]. Row 001 lets key A read key B, so under the transport configuration
// key B opens nothing (see may).
constexpr int kTrailerRules[8][5] = {
    {kA, kA, kNever, kA, kA},                // 000
    {kA, kA, kA, kA, kA},                    // 001 transport configuration
    {kNever, kA, kNever, kA, kNever},        // 010
    {kB, kAB, kB, kNever, kB},               // 011
    {kB, kAB, kNever, kNever, kB},           // 100
    {kNever, kAB, kB, kNever, kNever},       // 101
    {kNever, kAB, kNever, kNever, kNever},   // 110
    {kNever, kAB, kNever, kNever, kNever},   // 111
};

// Maps a block to its access group. In 4-block sectors each block is its own group. In 16-block
// sectors the blocks share groups in runs of five, and the last block is the trailer. Example:
// block 140 is in sector 32 (first block 128) at index 12, so group 2; block 143 is at index 15,
// so group 3.
int group_of(int block) {
  const int sector = MifareClassic::sector_of(block);
  const int idx = block - MifareClassic::first_block(sector);
  if (sector < 32) return idx;  // 0..2 data, 3 trailer
  return idx == 15 ? 3 : idx / 5;
}

bool parse_access(const MifareClassic::Block& t, int group, int& c) {
  // C1 is the high nibble of byte 7, C2 the low nibble of byte 8 and C3 its high nibble, with one
  // bit per group. Byte 6 and the low nibble of byte 7 hold the inverted copies.
  const int c1 = t[7] >> 4, c2 = t[8] & 0x0F, c3 = t[8] >> 4;
  // Any mismatch with an inverted copy makes the whole sector's conditions unreadable, which
  // callers turn into Denied or AuthFailed.
  if ((t[6] & 0x0F) != (~c1 & 0x0F) || (t[6] >> 4) != (~c2 & 0x0F) || (t[7] & 0x0F) != (~c3 & 0x0F)) return false;
  // Takes bit `group` of each nibble and packs the three as C1C2C3, giving the row index 0..7.
  c = ((c1 >> group) & 1) << 2 | ((c2 >> group) & 1) << 1 | ((c3 >> group) & 1);
  return true;
}

// A value block holds the value, its inverse and the value again (4 bytes each), then an address
// byte, its inverse, the address and its inverse; any mismatch means the block is not a value
// block.
bool valid_value(const MifareClassic::Block& b) {
  for (std::size_t i = 0; i < 4; ++i)
    if (b[i] != b[8 + i] || b[4 + i] != static_cast<std::uint8_t>(~b[i])) return false;
  return b[12] == b[14] && b[13] == b[15] && b[13] == static_cast<std::uint8_t>(~b[12]);
}

// Builds that layout with the value little-endian. Example: v = 500 (0x1F4) and addr 8 give F4 01
// 00 00, 0B FE FF FF, F4 01 00 00, 08 F7 08 F7.
MifareClassic::Block value_block(std::uint32_t v, std::uint8_t addr) {
  MifareClassic::Block b{};
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
    b[static_cast<std::size_t>(i)] = byte;
    b[static_cast<std::size_t>(i + 4)] = static_cast<std::uint8_t>(~byte);
    b[static_cast<std::size_t>(i + 8)] = byte;
  }
  b[12] = b[14] = addr;
  b[13] = b[15] = static_cast<std::uint8_t>(~addr);
  return b;
}

}  // namespace

MifareClassic::MifareClassic(Size size, const Bytes& uid) : size_(size), uid_(uid) {
  // Shorter UIDs are padded with zeros and longer ones cut, because block 0 and the BCC assume
  // exactly four bytes.
  uid_.resize(4);
  // Memory must be sized before block 0 and the trailers are written below.
  mem_.assign(static_cast<std::size_t>(blocks()), Block{});
  // Manufacturer block: UID, BCC, SAK, ATQA, manufacturer data.
  Block& m = mem_[0];
  std::copy(uid_.begin(), uid_.end(), m.begin());
  // BCC is the XOR of the four UID bytes.
  m[4] = static_cast<std::uint8_t>(uid_[0] ^ uid_[1] ^ uid_[2] ^ uid_[3]);
  m[5] = sak();
  const Bytes q = atqa();
  m[6] = q[0];
  m[7] = q[1];
  const char maker[] = "KVSIM001";
  std::memcpy(&m[8], maker, 8);
  Key ff;
  ff.fill(0xFF);
  // Every sector gets keys all FF, C1C2C3 001 on the trailer and 000 on the data groups;
  // access_bits(0, 0, 0, 1) yields FF 07 80 69.
  for (int s = 0; s < sectors(); ++s) set_trailer(s, ff, access_bits(0, 0, 0, 1), ff);
}

// Splits each group's value 0..7 into its C1, C2 and C3 bits and gathers them into three nibbles,
// bit i for group i. Each nibble is then stored beside its inverse in the layout parse_access
// reads. Example: (6, 6, 4, 3) gives C1 = 0111, C2 = 1011 and C3 = 1000, so the bytes are 48 77 8B
// and then gpb.
std::array<std::uint8_t, 4> MifareClassic::access_bits(int g0, int g1, int g2, int trailer, std::uint8_t gpb) {
  const int g[4] = {g0, g1, g2, trailer};
  int c1 = 0, c2 = 0, c3 = 0;
  for (int i = 0; i < 4; ++i) {
    c1 |= ((g[i] >> 2) & 1) << i;
    c2 |= ((g[i] >> 1) & 1) << i;
    c3 |= (g[i] & 1) << i;
  }
  return {static_cast<std::uint8_t>((~c2 & 0x0F) << 4 | (~c1 & 0x0F)),
          static_cast<std::uint8_t>(c1 << 4 | (~c3 & 0x0F)), static_cast<std::uint8_t>(c3 << 4 | c2), gpb};
}

// Writes the trailer raw, with no access checks. All four access bytes are copied, so byte 9 takes
// access[3].
void MifareClassic::set_trailer(int sector, const Key& a, const std::array<std::uint8_t, 4>& access, const Key& b) {
  Block& t = mem_[static_cast<std::size_t>(trailer_of(sector))];
  std::copy(a.begin(), a.end(), t.begin());
  std::copy(access.begin(), access.end(), t.begin() + 6);
  std::copy(b.begin(), b.end(), t.begin() + 10);
}

bool MifareClassic::conditions(int block, int& c) const {
  return parse_access(mem_[static_cast<std::size_t>(trailer_of(sector_of(block)))], group_of(block), c);
}

bool MifareClassic::trailer_conditions(int sector, int& c) const {
  return parse_access(mem_[static_cast<std::size_t>(trailer_of(sector))], 3, c);
}

bool MifareClassic::key_b_readable(int sector) const {
  int c = 0;
  return trailer_conditions(sector, c) && (kTrailerRules[c][kReadKeyB] != kNever);
}

// Mode 0x60 compares key A (trailer bytes 0-5) and 0x61 compares key B (bytes 10-15).
MifareClassic::Result MifareClassic::authenticate(std::uint8_t mode, int sector, const Key& key) {
  // An out-of-range sector returns without touching the current authentication, while the failures
  // below end it.
  if (sector < 0 || sector >= sectors()) return Result::BadAddress;
  int c = 0;
  if ((mode != 0x60 && mode != 0x61) || !trailer_conditions(sector, c)) {
    halt();
    return Result::AuthFailed;
  }
  const Block& t = mem_[static_cast<std::size_t>(trailer_of(sector))];
  const auto* stored = mode == 0x60 ? &t[0] : &t[10];
  if (!std::equal(key.begin(), key.end(), stored)) {
    halt();
    return Result::AuthFailed;
  }
  // Only one sector is open at a time; each success replaces the previous sector and key.
  auth_sector_ = sector;
  auth_key_b_ = mode == 0x61;
  return Result::Ok;
}

// A key B that can be read opens nothing: after authenticating with it the
// card refuses every access.
bool MifareClassic::may(int block, int op) const {
  // Checked in order: the block must lie in the authenticated sector, key B must not be readable
  // there, and the group's access bits must be consistent before the rule cell is tested.
  const int sector = sector_of(block);
  if (auth_sector_ != sector) return false;
  if (auth_key_b_ && key_b_readable(sector)) return false;
  int c = 0;
  if (!conditions(block, c)) return false;
  return (kDataRules[c][op] & (auth_key_b_ ? kB : kA)) != 0;
}

MifareClassic::Result MifareClassic::read(int block, Block& out) {
  if (block < 0 || block >= blocks()) return Result::BadAddress;
  const int sector = sector_of(block);
  // These checks come before the trailer branch, so they apply to trailers too.
  if (auth_sector_ != sector || (auth_key_b_ && key_b_readable(sector))) return Result::Denied;
  if (block == trailer_of(sector)) {
    int c = 0;
    if (!trailer_conditions(sector, c)) return Result::Denied;
    const int who = auth_key_b_ ? kB : kA;
    const Block& t = mem_[static_cast<std::size_t>(block)];
    // Only the parts the trailer rule allows are copied in and the rest stays zero; byte 9 travels
    // with the access bits.
    out.fill(0);  // key A always reads as zeros
    if (kTrailerRules[c][kReadAccess] & who) std::copy(t.begin() + 6, t.begin() + 10, out.begin() + 6);
    if (kTrailerRules[c][kReadKeyB] & who) std::copy(t.begin() + 10, t.end(), out.begin() + 10);
    return Result::Ok;
  }
  if (!may(block, kRead)) return Result::Denied;
  out = mem_[static_cast<std::size_t>(block)];
  return Result::Ok;
}

MifareClassic::Result MifareClassic::write(int block, const Block& data) {
  if (block < 0 || block >= blocks()) return Result::BadAddress;
  const int sector = sector_of(block);
  // Block 0, the manufacturer block, can never be written.
  if (block == 0 || auth_sector_ != sector || (auth_key_b_ && key_b_readable(sector))) return Result::Denied;
  if (block == trailer_of(sector)) {
    int c = 0;
    if (!trailer_conditions(sector, c)) return Result::Denied;
    const int who = auth_key_b_ ? kB : kA;
    // Each part of the trailer is judged on its own. Permitted parts are replaced from data, while
    // forbidden parts keep their old bytes and the command still returns Ok.
    const bool key_a = kTrailerRules[c][kWriteKeyA] & who;
    const bool access = kTrailerRules[c][kWriteAccess] & who;
    const bool key_b = kTrailerRules[c][kWriteKeyB] & who;
    if (!key_a && !access && !key_b) return Result::Denied;
    Block& t = mem_[static_cast<std::size_t>(block)];
    if (key_a) std::copy(data.begin(), data.begin() + 6, t.begin());
    // New access bits apply from the next command on; if their inverted copies do not match, the
    // sector can no longer be authenticated.
    if (access) std::copy(data.begin() + 6, data.begin() + 10, t.begin() + 6);
    if (key_b) std::copy(data.begin() + 10, data.end(), t.begin() + 10);
    return Result::Ok;
  }
  if (!may(block, kWrite)) return Result::Denied;
  mem_[static_cast<std::size_t>(block)] = data;
  return Result::Ok;
}

MifareClassic::Result MifareClassic::increment(int block, std::uint32_t operand) { return value_op(block, +1, operand); }
MifareClassic::Result MifareClassic::decrement(int block, std::uint32_t operand) { return value_op(block, -1, operand); }

// The card keeps values as signed 32-bit numbers and refuses a result that
// does not fit.
MifareClassic::Result MifareClassic::value_op(int block, std::int64_t sign, std::uint32_t operand) {
  if (block < 0 || block >= blocks()) return Result::BadAddress;
  const int sector = sector_of(block);
  // Trailers and block 0 never hold values.
  if (block == 0 || block == trailer_of(sector)) return Result::Denied;
  // Rights are checked before the format, so a forbidden block answers Denied even if it is not a
  // value block.
  if (!may(block, sign > 0 ? kIncrement : kDecrement)) return Result::Denied;
  Block& b = mem_[static_cast<std::size_t>(block)];
  if (!valid_value(b)) return Result::NotValue;
  const auto current = static_cast<std::int32_t>(static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                                                 static_cast<std::uint32_t>(b[2]) << 16 |
                                                 static_cast<std::uint32_t>(b[3]) << 24);
  // The sum is done in 64 bits, so any int32 value plus or minus any uint32 operand is exact
  // before the range check. Example: 2147483600 + 100 exceeds INT32_MAX, so the call returns
  // NotValue and leaves the block unchanged.
  const std::int64_t next = static_cast<std::int64_t>(current) + sign * static_cast<std::int64_t>(operand);
  if (next > INT32_MAX || next < INT32_MIN) return Result::NotValue;
  const Block updated = value_block(static_cast<std::uint32_t>(static_cast<std::int32_t>(next)), b[12]);
  // Only the 12 value bytes are replaced and address bytes 12-15 stay as stored. Example: block 4
  // holding 100, decremented by 30, becomes 46 00 00 00 B9 FF FF FF 46 00 00 00.
  std::copy(updated.begin(), updated.begin() + 12, b.begin());
  return Result::Ok;
}

// Starts from the factory image, so sectors other than 2 keep keys all FF and the transport
// conditions.
std::shared_ptr<MifareClassic> MifareClassic::sample(Size size, const Bytes& uid) {
  auto m = std::make_shared<MifareClassic>(size, uid);
  const char text[] = "KORVAN M1 SAMPLE";
  std::memcpy(m->block(1).data(), text, 16);
  for (int i = 0; i < 16; ++i) m->block(2)[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  // These value blocks carry their own block numbers as address, and the transport conditions open
  // them to key A.
  m->block(4) = value_block(100, 4);
  m->block(5) = value_block(0, 5);
  // Sector 2, a wallet: anyone with key A reads and spends, only key B tops
  // up or rewrites; the trailer is managed with key B.
  m->block(8) = value_block(500, 8);
  const Key a{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  const Key b{0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5};
  // Blocks 8 and 9 get 110, block 10 gets 100 and the trailer 011. Row 011 never reveals key B, so
  // key B works in this sector.
  m->set_trailer(2, a, access_bits(6, 6, 4, 3), b);
  if (size == Size::k4K) {
    const char last[] = "KORVAN 4K SECT39";
    // trailer_of(39) is block 255, so the text goes into block 254, the card's last data block.
    std::memcpy(m->block(trailer_of(39) - 1).data(), last, 16);
  }
  return m;
}

}  // namespace ksim
