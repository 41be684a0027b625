// Photo library stand-in. The identity card's photo arrives packed in 1024
// bytes; this library expands the project's own packed format into a
// complete 24-bit bitmap file.
//
// Packed format:
//   0..3     "KVPH"
//   4        format version: 1 a portrait of 102 x 126 pixels, 2 a thumbnail
//   5        colours used, 1..16
//   6..53    palette, 16 entries of R, G, B
//   54..767  34 x 42 cells, one colour index of 4 bits each (high nibble
//            first), rows from the top, cells from the left
//   768, 769 version 2: width and height of the thumbnail in pixels, 1..255
//   770..    unused
// Pixel (x, y) of a W x H picture shows cell (x * 34 / W, y * 42 / H): the
// portrait draws every cell as 3 x 3 pixels, a thumbnail scales the grid.
// Thumbnails give the small bitmap files (a few hundred bytes) that tests
// of size limits need.
//
// Entry point (C++ linkage, as callers look it up by its mangled name):
//   int Unpack_Data(unsigned char* packed, int packed_len, unsigned char* bmp, int* bmp_len)
// bmp receives the whole bitmap file (38862 bytes for a portrait; callers
// provide 40960), *bmp_len its length. Returns 1 on success, 0 for a block
// that is not in the format above (nothing written then, *bmp_len 0).
#include <cstdint>
#include <cstring>

namespace {

constexpr int kPackedSize = 1024;
constexpr int kCellsWide = 34;
constexpr int kCellsHigh = 42;
constexpr int kScale = 3;
constexpr int kPortraitWidth = kCellsWide * kScale;    // 102
constexpr int kPortraitHeight = kCellsHigh * kScale;   // 126
constexpr int kHeaderBytes = 14 + 40;
constexpr int kPaletteAt = 6;
constexpr int kCellsAt = 54;
constexpr int kThumbSizeAt = 768;
constexpr int kOutputCapacity = 40960;

// Rows of 24-bit pixels are padded to 4 bytes.
constexpr int row_bytes(int width) { return (width * 3 + 3) / 4 * 4; }
constexpr int file_bytes(int width, int height) { return kHeaderBytes + row_bytes(width) * height; }
static_assert(file_bytes(kPortraitWidth, kPortraitHeight) == 38862);
static_assert(file_bytes(255, 255) > kOutputCapacity);  // large thumbnails are refused below

void le16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

int cell(const unsigned char* packed, int index) {
  const unsigned char b = packed[kCellsAt + index / 2];
  return index % 2 == 0 ? b >> 4 : b & 0x0F;
}

}  // namespace

__attribute__((visibility("default"))) int Unpack_Data(unsigned char* packed, int packed_len, unsigned char* bmp,
                                                       int* bmp_len) {
  if (bmp_len != nullptr) *bmp_len = 0;
  if (packed == nullptr || bmp == nullptr || bmp_len == nullptr || packed_len < kPackedSize) return 0;
  if (std::memcmp(packed, "KVPH", 4) != 0) return 0;
  int width = kPortraitWidth, height = kPortraitHeight;
  if (packed[4] == 2) {
    width = packed[kThumbSizeAt];
    height = packed[kThumbSizeAt + 1];
    if (width < 1 || height < 1 || file_bytes(width, height) > kOutputCapacity) return 0;
  } else if (packed[4] != 1) {
    return 0;
  }
  const int colours = packed[5];
  if (colours < 1 || colours > 16) return 0;
  for (int i = 0; i < kCellsWide * kCellsHigh; ++i)
    if (cell(packed, i) >= colours) return 0;

  const int size = file_bytes(width, height);
  const int row_size = row_bytes(width);
  std::memset(bmp, 0, static_cast<std::size_t>(size));
  // BITMAPFILEHEADER
  bmp[0] = 'B';
  bmp[1] = 'M';
  le32(bmp + 2, static_cast<std::uint32_t>(size));
  le32(bmp + 10, kHeaderBytes);
  // BITMAPINFOHEADER: positive height, rows stored bottom-up
  le32(bmp + 14, 40);
  le32(bmp + 18, static_cast<std::uint32_t>(width));
  le32(bmp + 22, static_cast<std::uint32_t>(height));
  le16(bmp + 26, 1);
  le16(bmp + 28, 24);
  le32(bmp + 30, 0);
  le32(bmp + 34, static_cast<std::uint32_t>(row_size * height));
  le32(bmp + 38, 3780);  // 96 dpi
  le32(bmp + 42, 3780);

  for (int y = 0; y < height; ++y) {
    unsigned char* row = bmp + kHeaderBytes + (height - 1 - y) * row_size;
    for (int x = 0; x < width; ++x) {
      const int c = cell(packed, (y * kCellsHigh / height) * kCellsWide + x * kCellsWide / width);
      const unsigned char* rgb = packed + kPaletteAt + 3 * c;
      row[3 * x + 0] = rgb[2];  // blue, green, red
      row[3 * x + 1] = rgb[1];
      row[3 * x + 2] = rgb[0];
    }
  }
  *bmp_len = size;
  return 1;
}
