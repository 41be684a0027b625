// UTF-8 <-> UTF-16 conversion for card text.
//
// Table-driven: a lead byte tells how many continuation bytes follow, the
// bytes are shifted together and the marker bits removed by subtracting one
// constant per sequence length. Both directions run up to a NUL terminator
// (card fields are NUL-terminated in zeroed buffers), never write a
// terminator themselves, and never write past `outLen` bytes of target.
// Every rejection of UTF-8 input is reported with an "ERR, ..." line on
// standard output, which is what field logs are searched for.

#include "korvan.h"
#include "link/link.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace korvan {
namespace {

// Continuation bytes announced by a lead byte (0xF8..0xFF announce the old
// five- and six-byte forms, which isLegalUTF8 then rejects).
constexpr std::array<std::uint8_t, 256> kTrailingBytesForUTF8 = [] {
  std::array<std::uint8_t, 256> t{};
  for (int b = 0xC0; b <= 0xFF; ++b) {
    t[static_cast<std::size_t>(b)] = b <= 0xDF ? 1 : b <= 0xEF ? 2 : b <= 0xF7 ? 3 : b <= 0xFB ? 4 : 5;
  }
  return t;
}();

// Marker bits of a whole sequence, removed after shifting the bytes together.
constexpr UTF32 kOffsetsFromUTF8[6] = {0x00000000UL, 0x00003080UL, 0x000E2080UL,
                                       0x03C82080UL, 0xFA082080UL, 0x82082080UL};

// Lead-byte marker for a sequence of n bytes.
constexpr UTF8 kFirstByteMark[7] = {0x00, 0x00, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};

constexpr int kHalfShift = 10;
constexpr UTF32 kHalfBase = 0x0010000UL;
constexpr UTF32 kHalfMask = 0x3FFUL;
constexpr UTF32 kSurHighStart = 0xD800;
constexpr UTF32 kSurHighEnd = 0xDBFF;
constexpr UTF32 kSurLowStart = 0xDC00;
constexpr UTF32 kSurLowEnd = 0xDFFF;
constexpr UTF32 kReplacementChar = 0x0000FFFD;
constexpr UTF32 kMaxBmp = 0x0000FFFF;
constexpr UTF32 kMaxUtf16 = 0x0010FFFF;

boolean legal_utf8(const UTF8* source, int length) {
  if (source == nullptr) {
    std::printf("ERR, isLegalUTF8: source=%p\n", static_cast<const void*>(source));
    return 0;
  }
  if (length < 1 || length > 4) {
    std::printf("ERR, isLegalUTF8 1: length=%d\n", length);
    return 0;
  }
  // Checked from the last byte back to the first; each case falls through
  // to the shorter ones.
  UTF8 a = 0;
  switch (length) {
    case 4:
      a = source[3];
      if (a < 0x80 || a > 0xBF) {
        std::printf("ERR, isLegalUTF8 2: length=%d, a=%x\n", length, a);
        return 0;
      }
      [[fallthrough]];
    case 3:
      a = source[2];
      if (a < 0x80 || a > 0xBF) {
        std::printf("ERR, isLegalUTF8 3: length=%d, a=%x\n", length, a);
        return 0;
      }
      [[fallthrough]];
    case 2:
      a = source[1];
      if (a > 0xBF) {
        std::printf("ERR, isLegalUTF8 4: length=%d, a=%x\n", length, a);
        return 0;
      }
      // The second byte also rules out over-long forms (E0, F0), UTF-16
      // surrogates (ED) and values above U+10FFFF (F4).
      switch (source[0]) {
        case 0xE0:
          if (a < 0xA0) {
            std::printf("ERR, isLegalUTF8 1: source=%x, a=%x\n", source[0], a);
            return 0;
          }
          break;
        case 0xED:
          if (a > 0x9F) {
            std::printf("ERR, isLegalUTF8 2: source=%x, a=%x\n", source[0], a);
            return 0;
          }
          break;
        case 0xF0:
          if (a < 0x90) {
            std::printf("ERR, isLegalUTF8 3: source=%x, a=%x\n", source[0], a);
            return 0;
          }
          break;
        case 0xF4:
          if (a > 0x8F) {
            std::printf("ERR, isLegalUTF8 4: source=%x, a=%x\n", source[0], a);
            return 0;
          }
          break;
        default:
          if (a < 0x80) {
            std::printf("ERR, isLegalUTF8 5: source=%x, a=%x\n", source[0], a);
            return 0;
          }
          break;
      }
      [[fallthrough]];
    case 1:
      // Continuation bytes cannot lead; C0/C1 only start over-long forms.
      if (source[0] >= 0x80 && source[0] < 0xC2) {
        std::printf("ERR, isLegalUTF8: source=%x\n", source[0]);
        return 0;
      }
      break;
  }
  if (source[0] > 0xF4) return 0;
  return 1;
}

ConversionResult utf8_to_utf16(const UTF8* sourceStart, UTF16* targetStart, size_t outLen,
                               ConversionFlags flags) {
  if (sourceStart == nullptr || targetStart == nullptr) {
    std::printf("ERR, Utf8_To_Utf16: source=%p, targetStart=%p\n",
                static_cast<const void*>(sourceStart), static_cast<void*>(targetStart));
    return conversionFailed;
  }
  const UTF8* source = sourceStart;
  const UTF8* const sourceEnd = sourceStart + std::strlen(reinterpret_cast<const char*>(sourceStart));
  // Counted in units, so no pointer is ever formed past the target.
  const std::size_t capacity = outLen / 2;
  std::size_t written = 0;

  while (*source != 0) {
    const int extraBytesToRead = kTrailingBytesForUTF8[*source];
    if (extraBytesToRead >= sourceEnd - source) {
      std::printf("ERR, Utf8_To_Utf16----sourceExhausted: source=%p, extraBytesToRead=%d, sourceEnd=%p\n",
                  static_cast<const void*>(source), extraBytesToRead,
                  static_cast<const void*>(sourceEnd));
      return sourceExhausted;
    }
    if (!legal_utf8(source, extraBytesToRead + 1)) {
      std::printf("ERR, Utf8_To_Utf16----isLegalUTF8 return FALSE: source=%p, extraBytesToRead=%d\n",
                  static_cast<const void*>(source), extraBytesToRead);
      return sourceIllegal;
    }
    const UTF8* const sequence = source;
    UTF32 ch = 0;
    for (int i = 0; i <= extraBytesToRead; ++i) ch = (ch << 6) + *source++;
    ch -= kOffsetsFromUTF8[extraBytesToRead];

    if (written >= capacity) {
      std::printf("ERR, Utf8_To_Utf16----target >= targetEnd: source=%p, extraBytesToRead=%d\n",
                  static_cast<const void*>(sequence), extraBytesToRead);
      return targetExhausted;
    }
    if (ch <= kMaxBmp) {
      if (ch >= kSurHighStart && ch <= kSurLowEnd) {
        if (flags == strictConversion) {
          std::printf("ERR, Utf8_To_Utf16----ch >= UNI_SUR_HIGH_START && ch <= UNI_SUR_LOW_END: "
                      "source=%p, extraBytesToRead=%d\n",
                      static_cast<const void*>(sequence), extraBytesToRead);
          return sourceIllegal;
        }
        targetStart[written++] = static_cast<UTF16>(kReplacementChar);
      } else {
        targetStart[written++] = static_cast<UTF16>(ch);
      }
    } else if (ch > kMaxUtf16) {
      if (flags == strictConversion) {
        std::printf("ERR, Utf8_To_Utf16----ch > UNI_MAX_UTF16: source=%p, extraBytesToRead=%d\n",
                    static_cast<const void*>(sequence), extraBytesToRead);
        return sourceIllegal;
      }
      targetStart[written++] = static_cast<UTF16>(kReplacementChar);
    } else {
      if (written + 1 >= capacity) {
        std::printf("ERR, Utf8_To_Utf16----target + 1 >= targetEnd: source=%p, extraBytesToRead=%d\n",
                    static_cast<const void*>(sequence), extraBytesToRead);
        return targetExhausted;
      }
      ch -= kHalfBase;
      targetStart[written++] = static_cast<UTF16>((ch >> kHalfShift) + kSurHighStart);
      targetStart[written++] = static_cast<UTF16>((ch & kHalfMask) + kSurLowStart);
    }
  }
  return conversionOK;
}

int utf16_to_utf8(const UTF16* sourceStart, UTF8* targetStart, size_t outLen, ConversionFlags flags) {
  if (sourceStart == nullptr || targetStart == nullptr) {
    std::printf("ERR, Utf16_To_Utf8: source=%p, targetStart=%p\n",
                static_cast<const void*>(sourceStart), static_cast<void*>(targetStart));
    return conversionFailed;
  }
  const UTF16* source = sourceStart;
  std::size_t written = 0;

  while (*source != 0) {
    UTF32 ch = *source++;
    if (ch >= kSurHighStart && ch <= kSurHighEnd) {
      // A high surrogate wants a low one next; the unit after it exists,
      // since the terminator has not been reached yet.
      const UTF32 ch2 = *source;
      if (ch2 == 0) return sourceExhausted;
      if (ch2 >= kSurLowStart && ch2 <= kSurLowEnd) {
        ch = ((ch - kSurHighStart) << kHalfShift) + (ch2 - kSurLowStart) + kHalfBase;
        ++source;
      } else if (flags == strictConversion) {
        return sourceIllegal;
      }
    } else if (flags == strictConversion && ch >= kSurLowStart && ch <= kSurLowEnd) {
      return sourceIllegal;
    }

    std::size_t bytesToWrite;
    if (ch < 0x80) {
      bytesToWrite = 1;
    } else if (ch < 0x800) {
      bytesToWrite = 2;
    } else if (ch < 0x10000) {
      bytesToWrite = 3;
    } else if (ch <= kMaxUtf16) {
      bytesToWrite = 4;
    } else {
      bytesToWrite = 3;
      ch = kReplacementChar;
    }
    if (bytesToWrite > outLen - written) return targetExhausted;

    UTF8* const out = targetStart + written;
    switch (bytesToWrite) {
      case 4:
        out[3] = static_cast<UTF8>((ch | 0x80) & 0xBF);
        ch >>= 6;
        [[fallthrough]];
      case 3:
        out[2] = static_cast<UTF8>((ch | 0x80) & 0xBF);
        ch >>= 6;
        [[fallthrough]];
      case 2:
        out[1] = static_cast<UTF8>((ch | 0x80) & 0xBF);
        ch >>= 6;
        [[fallthrough]];
      default:
        out[0] = static_cast<UTF8>(ch | kFirstByteMark[bytesToWrite]);
        break;
    }
    written += bytesToWrite;
  }
  return conversionOK;
}

}  // namespace
}  // namespace korvan

extern "C" {

boolean isLegalUTF8(const UTF8* source, int length) {
  return korvan::guarded(boolean{0}, [&] { return korvan::legal_utf8(source, length); });
}

ConversionResult Utf8_To_Utf16(const UTF8* sourceStart, UTF16* targetStart, size_t outLen,
                               ConversionFlags flags) {
  return korvan::guarded(conversionFailed,
                         [&] { return korvan::utf8_to_utf16(sourceStart, targetStart, outLen, flags); });
}

int Utf16_To_Utf8(const UTF16* sourceStart, UTF8* targetStart, size_t outLen, ConversionFlags flags) {
  return korvan::guarded(int{conversionFailed},
                         [&] { return korvan::utf16_to_utf8(sourceStart, targetStart, outLen, flags); });
}

}  // extern "C"
