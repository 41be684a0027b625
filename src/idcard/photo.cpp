// The card's photo arrives packed in 1024 bytes that only the outside photo
// library ("libwlt.so") can expand into a bitmap file; it is loaded on
// demand, so everything else works without it. Base64 carries photos to
// applications as text.
#include <dlfcn.h>

#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "idcard/idcard.h"

// Declared with its linkage in korvan.h.
extern "C" {
constexpr const char* base64char = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

namespace {

// The library's entry point, Unpack_Data(unsigned char*, int, unsigned char*, int*),
// is a C++ function: it is looked up by its mangled name.
constexpr char kPhotoLibrary[] = "libwlt.so";
constexpr char kUnpackSymbol[] = "_Z11Unpack_DataPhiS_Pi";
constexpr int kUnpackOk = 1;

// Longest input of base64_encode1.
constexpr int kEncode1MaxLength = INT_MAX / 4;

struct PhotoLibraryCloser {
  void operator()(void* lib) const { dlclose(lib); }
};

int b64_value(char c) {
  const char* p = std::strchr(base64char, c);
  return (c != '\0' && p != nullptr) ? static_cast<int>(p - base64char) : 0xFF;
}

// The alphabet characters of every 12-bit value, in pairs: a group of
// three bytes (24 bits) takes two lookups, and the two pairs are stored
// side by side.
using CharPair = std::array<char, 2>;
constexpr std::array<CharPair, 4096> kPairs = [] {
  constexpr std::string_view alphabet = base64char;
  static_assert(alphabet.size() == 64);
  std::array<CharPair, 4096> t{};
  for (std::size_t v = 0; v < t.size(); ++v) t[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return t;
}();

// Base64 of n bytes and a terminator: 4 * ceil(n / 3) + 1 characters.
void encode(const unsigned char* in, std::size_t n, char* out) {
  const unsigned char* const full_end = in + (n - n % 3);
  for (; in != full_end; in += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs[v & 0xFFF].data(), 2);
  }
  // One or two bytes left over: two or three characters, then "=" padding.
  if (n % 3 != 0) {
    const bool two = n % 3 == 2;
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (two ? std::uint32_t{in[1]} << 8 : 0);
    std::memcpy(out, kPairs[v >> 12].data(), 2);
    out[2] = two ? kPairs[v & 0xFFF][0] : '=';
    out[3] = '=';
    out += 4;
  }
  *out = '\0';
}

}  // namespace

extern "C" KORVAN_API int writePhoto_dyna(unsigned char* photo, unsigned char* /*bmpfileData*/,
                                          const char* image_file) {
  // Memory running out, or an exception from the photo library, means no
  // file; the library is closed on every path.
  return korvan::guarded(0, [&] {
    if (photo == nullptr || image_file == nullptr) return 0;
    std::unique_ptr<void, PhotoLibraryCloser> lib(dlopen(kPhotoLibrary, RTLD_LAZY));
    if (lib == nullptr) return 0;
    auto unpack = reinterpret_cast<wltdecode_t>(dlsym(lib.get(), kUnpackSymbol));
    if (unpack == nullptr) return 0;
    std::vector<unsigned char> bmp(korvan::idcard::kBmpMax, 0);
    // The library gets its own copy: it takes a writable pointer.
    std::array<unsigned char, korvan::idcard::kPhotoSize> packed{};
    std::memcpy(packed.data(), photo, packed.size());
    int out_len = 0;
    const int r = unpack(packed.data(), static_cast<int>(packed.size()), bmp.data(), &out_len);
    // Only a length that fits the buffer it was given is believed.
    if (r == kUnpackOk && out_len > 0 && static_cast<std::size_t>(out_len) <= bmp.size()) {
      if (std::FILE* f = std::fopen(image_file, "wb")) {
        std::fwrite(bmp.data(), 1, static_cast<std::size_t>(out_len), f);
        std::fclose(f);
      }
    }
    return 0;
  });
}

extern "C" KORVAN_API char* base64_encode(const unsigned char* bindata, char* base64, int binlength) {
  return korvan::guarded(static_cast<char*>(nullptr), [&]() -> char* {
    if (base64 == nullptr) return nullptr;
    encode(bindata, bindata != nullptr && binlength > 0 ? static_cast<std::size_t>(binlength) : 0, base64);
    return nullptr;
  });
}

extern "C" KORVAN_API char* base64_encode1(const unsigned char* bindata, int binlength) {
  // The buffer is (binlength * 4) / 3 + 4 bytes, which always holds the text
  // and its terminator. A length whose binlength * 4 does not fit an int
  // has no such size, and a negative one is no length at all.
  return korvan::guarded(static_cast<char*>(nullptr), [&]() -> char* {
    if (binlength < 0 || binlength > kEncode1MaxLength) return nullptr;
    if (bindata == nullptr && binlength > 0) return nullptr;
    const auto n = static_cast<std::size_t>(binlength);
    char* out = static_cast<char*>(std::malloc(n * 4 / 3 + 4));
    if (out == nullptr) return nullptr;
    encode(bindata, n, out);
    return out;
  });
}

// Groups of four characters; "=" in the third or fourth place ends the text.
// A final group cut short by the terminator is decoded as far as it goes
// (two characters give one byte, three give two) and never read past.
extern "C" KORVAN_API int base64_decode(const char* base64, unsigned char* bindata) {
  return korvan::guarded(0, [&] {
    if (base64 == nullptr || bindata == nullptr) return 0;
    int written = 0;
    std::size_t i = 0;
    while (base64[i] != '\0') {
      std::size_t avail = 1;
      while (avail < 4 && base64[i + avail] != '\0') ++avail;
      if (avail < 2) break;  // a single character carries no whole byte
      const int v0 = b64_value(base64[i]);
      const int v1 = b64_value(base64[i + 1]);
      bindata[written++] = static_cast<unsigned char>((v0 << 2) | ((v1 >> 4) & 3));
      if (avail < 3 || base64[i + 2] == '=') break;
      const int v2 = b64_value(base64[i + 2]);
      bindata[written++] = static_cast<unsigned char>((v1 << 4) | ((v2 >> 2) & 15));
      if (avail < 4 || base64[i + 3] == '=') break;
      const int v3 = b64_value(base64[i + 3]);
      bindata[written++] = static_cast<unsigned char>((v2 << 6) | (v3 & 63));
      i += 4;
    }
    return written;
  });
}

extern "C" KORVAN_API int add(int a, int b) {
  return korvan::guarded(0, [&] { return static_cast<int>(static_cast<unsigned>(a) + static_cast<unsigned>(b)); });
}
