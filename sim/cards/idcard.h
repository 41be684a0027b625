// Identity cards as the reader's identity-card module reads them: a 256-byte
// text block (UCS-2 little-endian, fixed-width fields padded with spaces,
// type character at offset 248) and a 1024-byte packed photo, plus the state
// of the module itself.
//
// Packed photo format (read by the project's photo library stand-in,
// photo/): a 34 x 42 grid of cells, each shown as 3 x 3 pixels of the
// 102 x 126 picture.
//   0..3     "KVPH"
//   4        format version: 1 the 102 x 126 portrait, 2 a thumbnail
//   5        colours used, 1..16
//   6..53    palette, 16 entries of R, G, B
//   54..767  cell colour indexes, 4 bits each, high nibble first, rows from
//            the top, cells from the left
//   768, 769 version 2: thumbnail width and height in pixels (1..255)
//   770..    zero
// Pixel (x, y) of a W x H picture shows cell (x * 34 / W, y * 42 / H).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ksim::idcard {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kTextSize = 256;
constexpr std::size_t kPhotoSize = 1024;
constexpr int kCellsWide = 34;
constexpr int kCellsHigh = 42;
constexpr int kCellPixels = 3;
constexpr int kPictureWidth = kCellsWide * kCellPixels;   // 102
constexpr int kPictureHeight = kCellsHigh * kCellPixels;  // 126

using Rgb = std::array<std::uint8_t, 3>;

// A small portrait: a palette and one colour index per cell.
struct Portrait {
  std::array<Rgb, 16> palette{};
  std::uint8_t colours = 0;
  std::array<std::uint8_t, kCellsWide * kCellsHigh> cells{};
  // Colour of pixel (x, y) of the picture drawn width x height pixels
  // (102 x 126 for the portrait itself), y = 0 at the top.
  Rgb pixel(int x, int y, int width = kPictureWidth, int height = kPictureHeight) const {
    return palette[cells[(y * kCellsHigh / height) * kCellsWide + x * kCellsWide / width]];
  }
};

// Head and shoulders on a plain background in the given colours.
Portrait draw_portrait(Rgb background, Rgb hair, Rgb skin, Rgb clothes);
// The portrait in the packed format above (1024 bytes).
Bytes pack_photo(const Portrait& p);
// The portrait packed as a thumbnail of width x height pixels (version 2).
Bytes pack_thumbnail(const Portrait& p, std::uint8_t width, std::uint8_t height);

// Builds a text block field by field. Every character position starts as a
// space, the way cards pad their fields.
class TextBlock {
 public:
  TextBlock();
  // UTF-8 text into the field at `offset` (`length` bytes), as UCS-2
  // little-endian (characters beyond the basic plane as surrogate pairs),
  // padded with spaces; text longer than the field is cut.
  TextBlock& put(std::size_t offset, std::size_t length, const std::string& utf8);
  // Raw 16-bit units from `offset`.
  TextBlock& units(std::size_t offset, const std::vector<std::uint16_t>& u);
  // Zero bytes: a field the card does not have.
  TextBlock& zero(std::size_t offset, std::size_t length);
  const std::array<std::uint8_t, kTextSize>& bytes() const { return bytes_; }

 private:
  std::array<std::uint8_t, kTextSize> bytes_{};
};

struct IdCard {
  std::string kind;  // "resident", "I", "Y", "Y2", "J" or a test's own
  std::array<std::uint8_t, kTextSize> text{};
  Portrait portrait;
  Bytes photo;  // packed, kPhotoSize bytes
};

IdCard make_card(std::string kind, const TextBlock& text, const Portrait& portrait);

// The sample cards (all data invented):
//  resident  resident identity card, address filling its field, validity end "长期"
//  I         foreign permanent resident card
//  Y         new-format foreign permanent resident card with related items
//  Y2        the same kind without the related-items field
//  J         residence permit for Hong Kong, Macau and Taiwan residents
std::optional<IdCard> sample_card(const std::string& kind);
// The text blocks of the sample cards, for tests that vary one field.
TextBlock resident_text();
TextBlock foreign_i_text();
TextBlock foreign_y_text(bool related_items);
TextBlock permit_j_text();

// The reader's identity-card module.
struct IdModule {
  std::optional<IdCard> card;  // the card in the field, if any
  // The module's header in front of the text block in its read reply.
  Bytes reply_header{0x90, 0x00};
  // Busy reports the host reads while the module reads the card.
  int read_busy = 400;
  // Forced failures (0 = none): the status answered to select or read.
  std::uint8_t select_status = 0;
  std::uint8_t read_status = 0;
  // Reply in place of the card data (tests of hostile lengths).
  std::optional<Bytes> read_reply;

  bool found = false;
  bool selected = false;
  int reads = 0;  // completed reads
};

// Statuses the module answers.
constexpr std::uint8_t kStatusNoCard = 0x80;
constexpr std::uint8_t kStatusNotSelected = 0x01;  // select without a card found
constexpr std::uint8_t kStatusNoSelection = 0x41;  // read without a selected card
constexpr std::uint8_t kStatusReadFailed = 0x31;    // the card could not be read (profile idcard.fail=read)

}  // namespace ksim::idcard
