// Reader-level services: beeper, version string, serial number, antenna
// selection, and the one-line message file.
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "link/link.h"

namespace {

using korvan::Frame;
using korvan::Reply;

// Version, serial number and the like land in caller buffers of unknown
// size; the library's own callers and the header promise 100 bytes.
constexpr std::size_t kIdTextCap = 100;

// The serial-number reply is judged on the second of two reads.
int read_serial(long h, std::uint8_t* out) {
  Reply r;
  if (int rc = korvan::transact(h, Frame(0x14), r, 2); rc != 0) return rc;
  if (r.bytes[0] != 0x02 || r.bytes[1] != 0x02) return KORVAN_E_HEADER;
  if (r.status() != 0) return r.status();
  // Only the bytes that arrived are copied; the caller's buffer is zeroed.
  auto data = r.data(5, std::min<std::size_t>(r.len8(), kIdTextCap));
  std::memcpy(out, data.data(), data.size());
  return 0;
}

}  // namespace

extern "C" KORVAN_API long ICC_PosBeep(long ReaderHandle, unsigned char time) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    // The beep makes its reader the current device: replies are read
    // through it until the next open or beep, or until it is closed.
    devh = reinterpret_cast<libusb_device_handle*>(ReaderHandle);
    // The beep has no answer worth judging: whatever the reader says, 0.
    Reply r;
    korvan::transact(ReaderHandle, Frame(0xB2).u8(time), r);
    return 0;
  });
}

extern "C" KORVAN_API long ICC_Reader_GetDeviceVersion(long ReaderHandle, char* VDate) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    if (int rc = korvan::transact(ReaderHandle, Frame(0x10).u8(0x46).declared_n(1), r); rc != 0) return rc;
    if (r.b1() != 0x02) return KORVAN_E_HEADER;
    if (r.status() != 0) return r.status();
    // The version text may continue over further reports; all of them are
    // read off the reader and what fits the caller's 100 bytes is kept. A
    // reply with an unknown marker carries no text: nothing is copied.
    korvan::Sink sink(reinterpret_cast<std::uint8_t*>(VDate), kIdTextCap);
    std::size_t length = 0;
    const int rc = korvan::take_reply(ReaderHandle, r, korvan::kLongReply, sink, &length);
    return rc == KORVAN_E_HEADER ? 0 : rc;
  });
}

extern "C" KORVAN_API long Dev_ReadXuliehao(long ReaderHandle, char* IdNo) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    return read_serial(ReaderHandle, reinterpret_cast<std::uint8_t*>(IdNo));
  });
}

extern "C" KORVAN_API long iReadDevUid(char* pOutInfo) {
  return korvan::guarded([&]() -> long {
    korvan::OwnedReader reader;
    if (!reader.ok()) {
      korvan::put_text(pOutInfo, "读卡器连接错误");
      return KORVAN_E_OPEN;
    }
    return read_serial(reader.handle(), reinterpret_cast<std::uint8_t*>(pOutInfo));
  });
}

extern "C" KORVAN_API long ICC_SetTianxian(long ReaderHandle, int ttype) {
  return korvan::guarded([&]() -> long {
    if (korvan::bad_handle(ReaderHandle)) return KORVAN_E_HANDLE;
    Reply r;
    const Frame f = Frame(0xF1).u8(static_cast<std::uint8_t>(ttype & 0xFF)).declared_n(1);
    if (int rc = korvan::transact(ReaderHandle, f, r); rc != 0) return rc;
    if (r.marker() == 0x02 && r.status() != 0) return -1;
    return 0;
  });
}

extern "C" KORVAN_API void WMsg(char* msg) {
  korvan::guarded([&] {
    std::FILE* f = std::fopen("LogSFZ.txt", "ab");
    if (!f) return;
    std::fwrite(msg, 1, std::strlen(msg), f);
    std::fclose(f);
  });
}

extern "C" KORVAN_API void RMsg(char* msg) {
  korvan::guarded([&] {
    std::FILE* f = std::fopen("LogSFZ.txt", "rb");
    if (!f) {
      korvan::put_text(msg, "000000000000000000");  // 18 zeros and the NUL: 19 bytes
      return;
    }
    // Up to 19 bytes from the start of the file; no terminator is added.
    const std::size_t n = std::fread(msg, 1, 19, f);
    static_cast<void>(n);
    std::fclose(f);
  });
}
