// Mifare Classic through the reader: sector authentication, 16-byte block
// read and write, value blocks, the serial number as a decimal text, and the
// one-call block read of ReadMKWeb. The reader performs the Mifare crypto;
// the card must have been singled out with request / anticollision / select.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>

#include "contactless/picc.h"

namespace korvan {

namespace {

// Reader command codes of the Mifare operations. The anticollision code is the same one the
// activation steps send, so ICC_M1Uid gets the serial number by running anticollision again.
constexpr std::uint8_t kCmdAuth = 0x44;
constexpr std::uint8_t kCmdRead = 0x46;
constexpr std::uint8_t kCmdWrite = 0x47;
constexpr std::uint8_t kCmdIncrement = 0x48;
constexpr std::uint8_t kCmdDecrement = 0x49;
constexpr std::uint8_t kCmdAnticoll = 0x42;

constexpr std::uint8_t kLastSector = 39;  // 4K cards: 32 small and 8 large sectors
// Largest amount a value block holds. unsigned long can be wider than 32 bits, so larger amounts
// are refused with KORVAN_E_MIFARE before any frame is sent.
constexpr unsigned long kValueMax = 0xFFFFFFFFul;
constexpr std::size_t kBlockSize = 16;
using Block = std::array<std::uint8_t, kBlockSize>;

// Block data in a read reply starts at byte 4.
constexpr std::size_t kBlockDataAt = 4;

// ReadMKWeb's result when no card answers the request.
constexpr int kNoCardResult = -11;

// Value block: value, its inverse, value again (least significant byte
// first), then the address, its inverse, the address, its inverse.
Block value_block(std::uint8_t addr, std::uint32_t v) {
  // Example: address 5, value 0x12 gives 12 00 00 00, ED FF FF FF, 12 00 00 00, 05 FA 05 FA.
  Block b{};
  for (int i = 0; i < 4; ++i) {
    const auto byte = static_cast<std::uint8_t>(v >> (8 * i));
    b[static_cast<std::size_t>(i)] = byte;
    b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(~byte);
    b[static_cast<std::size_t>(8 + i)] = byte;
  }
  b[12] = addr;
  b[13] = static_cast<std::uint8_t>(~addr);
  b[14] = addr;
  b[15] = static_cast<std::uint8_t>(~addr);
  return b;
}

// Checks the layout value_block writes, so a block written by PICC_Reader_Initval parses back to
// its value. Any mismatch in the copies, the inverse bytes or the address bytes rejects the block
// and leaves v untouched.
bool parse_value_block(const Block& b, std::uint32_t& v) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (b[i] != b[8 + i]) return false;
    if (b[4 + i] != static_cast<std::uint8_t>(~b[i])) return false;
  }
  if (b[12] != b[14] || b[13] != b[15] || b[13] != static_cast<std::uint8_t>(~b[12])) return false;
  // Least significant byte first: bytes 2C 01 00 00 give 300.
  v = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  return true;
}

// Increment and decrement frames carry the address, then the amount in four bytes least
// significant first. For example, 300 (0x12C) goes out as 2C 01 00 00.
Frame with_value(std::uint8_t code, std::uint8_t addr, std::uint32_t v) {
  Frame f(code);
  f.u8(addr);
  for (int i = 0; i < 4; ++i) f.u8(static_cast<std::uint8_t>(v >> (8 * i)));
  return f;
}

// The value operations: header -1, any reader status -14.
int value_command(long h, const Frame& f) {
  // Makes no handle check; every caller checks the handle before building the frame.
  Reply r;
  if (int rc = transact(h, f, r); rc != 0) return rc;
  if (!r.header_ok()) return KORVAN_E_LOCAL;
  return r.status() != 0 ? KORVAN_E_MIFARE : 0;
}

// The key ReadMKWeb authenticates sector 0 with: the transport key that
// cards leave the factory with.
std::array<std::uint8_t, 6> read_key() {
  std::array<std::uint8_t, 6> k{};
  k.fill(0xFF);
  return k;
}

}  // namespace

}  // namespace korvan

using korvan::Frame;
using korvan::Reply;

extern "C" KORVAN_API int PICC_Reader_Authentication_Pass(long ReaderHandle, unsigned char Mode, unsigned char SecNr,
                                                          unsigned char* PassWord) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    // Sector numbers past the last 4K sector are refused before anything is sent. The frame
    // carries Mode, SecNr and six key bytes read from PassWord.
    if (SecNr > korvan::kLastSector) return KORVAN_E_MIFARE;
    Reply r;
    Frame f(korvan::kCmdAuth);
    f.u8(Mode).u8(SecNr).bytes(PassWord, 6);
    if (int rc = korvan::transact(ReaderHandle, f, r); rc != 0) return rc;
    if (!r.header_ok()) return KORVAN_E_LOCAL;
    // Zero is success; any other reader status is handed back unchanged as the result.
    return static_cast<int>(r.status());
  });
}

extern "C" KORVAN_API int PICC_Reader_Read(long ReaderHandle, unsigned char Addr, unsigned char* Data) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    if (int rc = korvan::transact(ReaderHandle, Frame(korvan::kCmdRead).u8(Addr), r); rc != 0) return rc;
    if (!r.header_ok()) return KORVAN_E_HEADER;
    if (r.status() != 0) return static_cast<int>(r.status());
    // Exactly 16 bytes are copied from byte 4 whatever the count byte says, so Data must hold 16.
    r.copy_data(korvan::kBlockDataAt, korvan::kBlockSize, Data, korvan::kBlockSize);
    return 0;
  });
}

extern "C" KORVAN_API int PICC_Reader_Write(long ReaderHandle, unsigned char Addr, unsigned char* Data) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    Frame f(korvan::kCmdWrite);
    // The frame is the address followed by the whole 16-byte block, so Data must hold 16 bytes.
    f.u8(Addr).bytes(Data, korvan::kBlockSize);
    if (int rc = korvan::transact(ReaderHandle, f, r); rc != 0) return rc;
    if (!r.header_ok()) return KORVAN_E_HEADER;
    return static_cast<int>(r.status());
  });
}

extern "C" KORVAN_API int PICC_Reader_Readval(long ReaderHandle, unsigned char Addr, unsigned long* value) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    if (int rc = korvan::transact(ReaderHandle, Frame(korvan::kCmdRead).u8(Addr), r); rc != 0) return rc;
    // Unlike PICC_Reader_Read, a bad header gives KORVAN_E_LOCAL here and any non-zero status
    // gives KORVAN_E_MIFARE, the same codes value_command uses.
    if (!r.header_ok()) return KORVAN_E_LOCAL;
    if (r.status() != 0) return KORVAN_E_MIFARE;
    korvan::Block b{};
    r.copy_data(korvan::kBlockDataAt, korvan::kBlockSize, b.data(), b.size());
    std::uint32_t v = 0;
    // A block that is not in value-block form is an error, and *value keeps whatever it held.
    if (!korvan::parse_value_block(b, v)) return KORVAN_E_MIFARE;
    *value = v;
    return 0;
  });
}

extern "C" KORVAN_API int PICC_Reader_Initval(long ReaderHandle, unsigned char Addr, unsigned long value) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    if (value > korvan::kValueMax) return KORVAN_E_MIFARE;
    // The block is built with this same address in its trailer bytes and written with the plain
    // block-write command.
    const korvan::Block b = korvan::value_block(Addr, static_cast<std::uint32_t>(value));
    Frame f(korvan::kCmdWrite);
    f.u8(Addr).bytes(b.data(), b.size());
    return korvan::value_command(ReaderHandle, f);
  });
}

extern "C" KORVAN_API int PICC_Reader_Increment(long ReaderHandle, unsigned char Addr, unsigned long value) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    if (value > korvan::kValueMax) return KORVAN_E_MIFARE;
    return korvan::value_command(
        ReaderHandle, korvan::with_value(korvan::kCmdIncrement, Addr, static_cast<std::uint32_t>(value)));
  });
}

extern "C" KORVAN_API int PICC_Reader_Decrement(long ReaderHandle, unsigned char Addr, unsigned long value) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    if (value > korvan::kValueMax) return KORVAN_E_MIFARE;
    return korvan::value_command(
        ReaderHandle, korvan::with_value(korvan::kCmdDecrement, Addr, static_cast<std::uint32_t>(value)));
  });
}

// Does nothing and always returns 0. ICC_M1GetUid calls it before reading the serial number.
extern "C" KORVAN_API long ICC_M1sleckt(long /*ReaderHandle*/) {
  return korvan::guarded([]() -> long { return 0; });
}

extern "C" KORVAN_API int ICC_M1Uid(long ReaderHandle, unsigned char* buf) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    if (int rc = korvan::transact(ReaderHandle, Frame(korvan::kCmdAnticoll), r); rc != 0) return rc;
    if (!r.header_ok()) return KORVAN_E_LOCAL;
    if (r.status() != 0) return KORVAN_E_STATUS;
    // Returns the count of serial bytes copied, at most kUidMax. A positive result therefore means
    // success here.
    return static_cast<int>(r.copy_data(4, r.len8(), buf, korvan::kUidMax));
  });
}

extern "C" KORVAN_API int ICC_M1GetUid(long ReaderHandle, char* num) {
  return korvan::guarded([&] {
    ICC_M1sleckt(ReaderHandle);
    unsigned char uid[korvan::kUidMax] = {};
    // Only a negative result stops here. The byte count is not used otherwise; the first four
    // bytes of uid are read, and they stay zero where fewer came.
    if (int n = ICC_M1Uid(ReaderHandle, uid); n < 0) return n;
    // Example: serial bytes 01 02 03 04 give 0x04030201, which is 67305985 and prints as
    // "0067305985".
    const std::uint32_t v = static_cast<std::uint32_t>(uid[0]) | static_cast<std::uint32_t>(uid[1]) << 8 |
                            static_cast<std::uint32_t>(uid[2]) << 16 | static_cast<std::uint32_t>(uid[3]) << 24;
    // Ten digits cover the largest 32-bit value, 4294967295, and the eleventh byte holds the
    // terminator.
    char text[11];
    std::snprintf(text, sizeof text, "%010u", static_cast<unsigned>(v));
    // The number last stored in the message file: the same card again is
    // refused. RMsg reads at most 19 bytes; the 20th stays the terminator.
    char stored[20] = {};
    RMsg(stored);
    // A match returns -1 and leaves num unwritten.
    if (std::strcmp(stored, text) == 0) return -1;
    korvan::put_text(num, text);
    return 0;
  });
}

extern "C" KORVAN_API int ReadMKWeb(long ReaderHandle, char* webJson) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    // Any non-zero answer to the request means no card answered.
    if (PICC_Reader_Request(ReaderHandle) != 0) {
      korvan::put_text(webJson, "无卡");
      return korvan::kNoCardResult;
    }
    // Every failure after the request writes the same message and returns KORVAN_E_LOCAL,
    // whichever step failed.
    auto read_failed = [&] {
      korvan::put_text(webJson, "读卡失败");
      return KORVAN_E_LOCAL;
    };
    // Only the first four bytes of uid reach the text.
    unsigned char uid[20] = {};
    if (PICC_Reader_anticoll(ReaderHandle, uid) != 0) return read_failed();
    if (PICC_Reader_Select(ReaderHandle) != 0) return read_failed();
    auto key = korvan::read_key();
    // Authenticates sector 0 in mode 0x60 with read_key. Block 1, read next, lies in that sector,
    // so the read depends on this step succeeding.
    if (PICC_Reader_Authentication_Pass(ReaderHandle, 0x60, 0, key.data()) != 0) return read_failed();
    // PICC_Reader_Read fills only the first 16 bytes; only those are shown.
    unsigned char block[128] = {};
    if (PICC_Reader_Read(ReaderHandle, 1, block) != 0) return read_failed();
    korvan::put_text(webJson, "M1data:" + korvan::hex_upper(korvan::ByteView(block, korvan::kBlockSize)) + " uid:" +
                                  korvan::hex_upper(korvan::ByteView(uid, 4)));
    return 0;
  });
}
