// ISO 15693 vicinity cards through the reader: inventory, 4-byte block read,
// write and lock, AFI and DSFID, system information. Every command is sent
// with N = 1 whatever follows the code; the reader passes the card's answer
// back from reply byte 4 (count in byte 3).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "contactless/picc.h"

namespace korvan {

namespace {

constexpr std::uint8_t kCmdInventory = 0x90;
constexpr std::uint8_t kCmdRead = 0x91;
constexpr std::uint8_t kCmdWrite = 0x92;
constexpr std::uint8_t kCmdAfi = 0x93;
constexpr std::uint8_t kCmdDsfid = 0x94;
constexpr std::uint8_t kCmdLock = 0x95;
constexpr std::uint8_t kCmdSystemInfo = 0x96;

// The header of these replies is not judged, only the status. A reply that
// never arrived (a zeroed report) would read as an empty success, so the
// read's own result is judged too.
long vicc_command(long h, Frame f, unsigned char* out) {
  if (bad_handle(h)) return KORVAN_E_HANDLE;
  f.declared_n(1);
  Reply r;
  if (int rc = transact(h, f, r); rc != 0) return rc;
  if (r.result <= 0) return KORVAN_E_TRANSFER;
  if (r.status() != 0) return r.status();
  r.copy_data(4, r.len8(), out, kFromByte4Max);
  return 0;
}

// AFI and DSFID: data[0] 0 sets the value in data[1]; anything else is the
// lock form, sent alone.
Frame set_or_lock(std::uint8_t code, const unsigned char* data) {
  Frame f(code);
  f.u8(data[0]);
  if (data[0] == 0) f.u8(data[1]);
  return f;
}

}  // namespace

}  // namespace korvan

using korvan::Frame;

extern "C" KORVAN_API long PICC_Reader_Inventory(long ReaderHandle, unsigned char* Response_APDU) {
  return korvan::guarded(
      [&] { return korvan::vicc_command(ReaderHandle, Frame(korvan::kCmdInventory), Response_APDU); });
}

extern "C" KORVAN_API long PICC_Reader_15693_Read(long ReaderHandle, unsigned char blk_add,
                                                  unsigned char* Response_APDU) {
  return korvan::guarded(
      [&] { return korvan::vicc_command(ReaderHandle, Frame(korvan::kCmdRead).u8(blk_add), Response_APDU); });
}

extern "C" KORVAN_API long PICC_Reader_15693_Write(long ReaderHandle, unsigned char blk_add, unsigned char* data,
                                                   unsigned char* Response_APDU) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return static_cast<long>(KORVAN_E_HANDLE);
    Frame f(korvan::kCmdWrite);
    f.u8(blk_add).bytes(data, 4);
    return korvan::vicc_command(ReaderHandle, f, Response_APDU);
  });
}

extern "C" KORVAN_API long PICC_Reader_API(long ReaderHandle, unsigned char* data, unsigned char* Response_APDU) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return static_cast<long>(KORVAN_E_HANDLE);
    return korvan::vicc_command(ReaderHandle, korvan::set_or_lock(korvan::kCmdAfi, data), Response_APDU);
  });
}

extern "C" KORVAN_API long PICC_Reader_DSFID(long ReaderHandle, unsigned char* data, unsigned char* Response_APDU) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return static_cast<long>(KORVAN_E_HANDLE);
    return korvan::vicc_command(ReaderHandle, korvan::set_or_lock(korvan::kCmdDsfid, data), Response_APDU);
  });
}

extern "C" KORVAN_API long PICC_Reader_LockDataBlock(long ReaderHandle, unsigned char blk_add,
                                                     unsigned char* Response_APDU) {
  return korvan::guarded(
      [&] { return korvan::vicc_command(ReaderHandle, Frame(korvan::kCmdLock).u8(blk_add), Response_APDU); });
}

extern "C" KORVAN_API long PICC_Reader_SystemInfor(long ReaderHandle, unsigned char* Response_APDU) {
  return korvan::guarded(
      [&] { return korvan::vicc_command(ReaderHandle, Frame(korvan::kCmdSystemInfo), Response_APDU); });
}

extern "C" KORVAN_API int Read15693KWeb(long ReaderHandle, char* webJson) {
  return korvan::guarded([&] {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    unsigned char buf[korvan::kFromByte4Max] = {};
    if (PICC_Reader_Inventory(ReaderHandle, buf) != 0) {
      korvan::put_text(webJson, "15693卡复位失败");
      return KORVAN_E_LOCAL;
    }
    std::string text = "15693寻卡数据:" + korvan::hex_upper(korvan::ByteView(buf, 8));
    // A block answer shorter than 4 bytes must not show inventory bytes.
    std::fill(std::begin(buf), std::end(buf), 0);
    if (PICC_Reader_15693_Read(ReaderHandle, 1, buf) != 0) {
      korvan::put_text(webJson, "15693卡读取失败");
      return KORVAN_E_LOCAL;
    }
    text += " 15693读取01块数据为:" + korvan::hex_upper(korvan::ByteView(buf, 4));
    korvan::put_text(webJson, text);
    return 0;
  });
}
