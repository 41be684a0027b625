/*
 * Builds the simulated identity cards: a fixed-layout text block of little-endian UTF-16 units, a
 * 34 x 42 cell portrait drawn from a few shapes, and that portrait packed into the KVPH block the
 * photo library expands. A TextBlock starts as all spaces and is filled by chained put and zero
 * calls at byte offsets. draw_portrait gives the cell grid that pack_photo and pack_thumbnail
 * encode, and make_card joins text, portrait and packed photo. sample_card picks one of five fixed
 * samples by kind name.
 */
#include "cards/idcard.h"

#include <algorithm>
#include <cmath>

namespace ksim::idcard {

namespace {

// Code points of UTF-8 text (the sample data is well formed).
std::vector<std::uint32_t> code_points(const std::string& s) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte sets the continuation count: below 0x80 none, below 0xE0 one, below 0xF0 two,
    // otherwise three. Continuation bytes are not checked. For example, 李 is E6 9D 8E: 6, then
    // 0x19D, then 0x674E.
    int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
    std::uint32_t cp = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
    // A sequence cut short by the end of the string keeps only the bits read so far, and i still
    // moves past it.
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::vector<std::uint16_t> ucs2(const std::string& s) {
  std::vector<std::uint16_t> u;
  for (std::uint32_t cp : code_points(s)) {
    if (cp < 0x10000) {
      u.push_back(static_cast<std::uint16_t>(cp));
    } else {
      // Code points above the BMP become a surrogate pair. For example, U+1F600 leaves 0xF600,
      // which gives 0xD83D and then 0xDE00.
      cp -= 0x10000;
      u.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      u.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    }
  }
  return u;
}

bool in_ellipse(int x, int y, double cx, double cy, double rx, double ry) {
  // Each cell is tested at its centre, hence the 0.5.
  const double dx = (x + 0.5 - cx) / rx, dy = (y + 0.5 - cy) / ry;
  return dx * dx + dy * dy <= 1.0;
}

}  // namespace

TextBlock::TextBlock() {
  // Every two-byte unit becomes 0x0020 little-endian, so untouched fields read as spaces.
  for (std::size_t i = 0; i < kTextSize; i += 2) {
    bytes_[i] = 0x20;
    bytes_[i + 1] = 0x00;
  }
}

TextBlock& TextBlock::put(std::size_t offset, std::size_t length, const std::string& utf8) {
  std::vector<std::uint16_t> u = ucs2(utf8);
  // The text is cut or space-padded to exactly length / 2 units, and an odd length drops its last
  // byte. For example, put(30, 2, "1") writes the single unit 0x0031.
  u.resize(length / 2, 0x0020);
  return units(offset, u);
}

TextBlock& TextBlock::units(std::size_t offset, const std::vector<std::uint16_t>& u) {
  // The check on offset + 2i + 1 stops writing at the block end, so both bytes of a unit are
  // written or neither is.
  for (std::size_t i = 0; i < u.size() && offset + 2 * i + 1 < kTextSize; ++i) {
    bytes_[offset + 2 * i] = static_cast<std::uint8_t>(u[i] & 0xFF);
    bytes_[offset + 2 * i + 1] = static_cast<std::uint8_t>(u[i] >> 8);
  }
  return *this;
}

TextBlock& TextBlock::zero(std::size_t offset, std::size_t length) {
  for (std::size_t i = offset; i < offset + length && i < kTextSize; ++i) bytes_[i] = 0;
  return *this;
}

Portrait draw_portrait(Rgb background, Rgb hair, Rgb skin, Rgb clothes) {
  enum : std::uint8_t { kBack, kHair, kSkin, kClothes, kEyes, kMouth, kCollar };
  Portrait p;
  p.palette[kBack] = background;
  p.palette[kHair] = hair;
  p.palette[kSkin] = skin;
  p.palette[kClothes] = clothes;
  p.palette[kEyes] = Rgb{40, 30, 30};
  p.palette[kMouth] = Rgb{170, 60, 60};
  p.palette[kCollar] = Rgb{245, 245, 245};
  // Seven colours keep every cell index from 0 to 6 below the count, which the library requires.
  p.colours = 7;
  for (int y = 0; y < kCellsHigh; ++y) {
    for (int x = 0; x < kCellsWide; ++x) {
      std::uint8_t c = kBack;
      // Because the grid width is even, dx is always odd. For example, x = 16 gives 1 and x = 0
      // gives 33.
      const int dx = std::abs(2 * x + 1 - kCellsWide);  // distance from the middle, in half cells
      // Later tests overwrite earlier ones, so their order sets the layering: clothes, neck,
      // collar, face, hair, eyes, mouth. The clothes widen by 3 half cells per row and fill the
      // full width by row 41.
      if (y >= 32 && dx <= 12 + (y - 32) * 3) c = kClothes;
      if (y >= 26 && y <= 33 && dx <= 6) c = kSkin;  // neck
      if (y >= 31 && y <= 34 && dx >= 4 && dx <= 9) c = kCollar;
      if (in_ellipse(x, y, 17, 17, 8, 10.5)) c = kSkin;
      // Hair covers only the top of its ellipse above row 11, and the sides (dx 14 or more) down
      // to row 19.
      if (in_ellipse(x, y, 17, 15, 9.5, 10.5) && (y < 11 || (y < 20 && dx >= 14))) c = kHair;
      if (y == 17 && (x == 13 || x == 14 || x == 19 || x == 20)) c = kEyes;
      if (y == 23 && x >= 15 && x <= 18) c = kMouth;
      p.cells[static_cast<std::size_t>(y * kCellsWide + x)] = c;
    }
  }
  return p;
}

Bytes pack_photo(const Portrait& p) {
  Bytes out(kPhotoSize, 0);
  out[0] = 'K';
  out[1] = 'V';
  out[2] = 'P';
  out[3] = 'H';
  out[4] = 1;
  out[5] = p.colours;
  for (std::size_t i = 0; i < 16; ++i)
    for (std::size_t k = 0; k < 3; ++k) out[6 + 3 * i + k] = p.palette[i][k];
  for (std::size_t i = 0; i < p.cells.size(); ++i) {
    // The output starts zeroed, so OR-ing works. Even cells take the high nibble, matching the
    // library's reading order.
    const std::uint8_t v = p.cells[i] & 0x0F;
    out[54 + i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? v << 4 : v);
  }
  return out;
}

Bytes pack_thumbnail(const Portrait& p, std::uint8_t width, std::uint8_t height) {
  Bytes out = pack_photo(p);
  out[4] = 2;
  // The thumbnail size is not checked here. The library refuses 0 and any size whose bitmap
  // exceeds its output capacity.
  out[768] = width;
  out[769] = height;
  return out;
}

IdCard make_card(std::string kind, const TextBlock& text, const Portrait& portrait) {
  IdCard c;
  c.kind = std::move(kind);
  c.text = text.bytes();
  c.portrait = portrait;
  // The stored photo is always the version-1 portrait.
  c.photo = pack_photo(portrait);
  return c;
}

TextBlock resident_text() {
  TextBlock t;
  t.put(0, 30, "李明华")
      .put(30, 2, "1")
      .put(32, 4, "11")
      .put(36, 16, "19850312")
      .put(52, 70, "江宁省临川市青石区柳岸街道望湖路一百二十八号锦绣花园七栋二单元一零二室")
      .put(122, 36, "36010219850312003X")
      .put(158, 30, "临川市公安局青石分局")
      .put(188, 16, "20150601")
      .put(204, 16, "长期");
  return t;
}

TextBlock foreign_i_text() {
  TextBlock t;
  t.put(0, 120, "MORGAN,ALEXANDRA")
      .put(120, 2, "2")
      .put(122, 30, "USA310085051201")
      .put(152, 6, "USA")
      .put(158, 30, "摩根")
      .put(188, 16, "20180101")
      .put(204, 16, "20280101")
      .put(220, 16, "19851201")
      .put(236, 4, "01")
      .put(240, 8, "1500")
      .put(248, 2, "I");
  return t;
}

TextBlock foreign_y_text(bool related_items) {
  TextBlock t;
  // In this branch the English name fills its whole 70-byte field, 35 units, and carries on at
  // offset 220.
  if (related_items) {
    // The English name runs on past its first field into the continuation.
    t.put(0, 30, "卡尔松")
        .put(30, 2, "1")
        .put(32, 4, "01")
        .put(36, 16, "19900715")
        .put(52, 70, "LEBLANC-FONTAINE,JEAN-CHRISTOPHE MA")
        .put(122, 36, "123456789012345678")
        .put(188, 16, "20230301")
        .put(204, 16, "20330301")
        .put(220, 22, "XIMILIEN")
        .put(242, 6, "CAN")
        .put(248, 2, "Y")
        .put(250, 6, "ABC");
  } else {
    // Offsets 250 to 255 end up zero rather than spaces, marking the absent field.
    t.put(0, 30, "苏菲")
        .put(30, 2, "2")
        .put(32, 4, "00")
        .put(36, 16, "19920228")
        .put(52, 70, "DUBOIS,SOPHIE")
        .put(122, 36, "925000199202280026")
        .put(188, 16, "20240110")
        .put(204, 16, "20340110")
        .put(242, 6, "FRA")
        .put(248, 2, "Y")
        .zero(250, 6);  // no related-items field
  }
  return t;
}

TextBlock permit_j_text() {
  TextBlock t;
  t.put(0, 30, "陈嘉欣")
      .put(30, 2, "2")
      .put(36, 16, "19950420")
      .put(52, 70, "香港特别行政区九龙青柳道二十八号")
      .put(122, 36, "810000199504200022")
      .put(158, 30, "临川市公安局")
      .put(188, 16, "20190101")
      .put(204, 16, "20240101")
      .put(220, 18, "H12345678")
      .put(238, 4, "03")
      .put(248, 2, "J");
  return t;
}

// The recognised kinds are resident, I, Y, Y2 and J, and any other kind gives nullopt. Y and Y2
// differ in their text, including the related-items field.
std::optional<IdCard> sample_card(const std::string& kind) {
  if (kind == "resident")
    return make_card(kind, resident_text(),
                     draw_portrait({235, 240, 250}, {30, 25, 25}, {236, 200, 170}, {40, 60, 110}));
  if (kind == "I")
    return make_card(kind, foreign_i_text(),
                     draw_portrait({250, 250, 250}, {200, 150, 60}, {245, 215, 195}, {120, 30, 40}));
  if (kind == "Y")
    return make_card(kind, foreign_y_text(true),
                     draw_portrait({225, 235, 245}, {90, 60, 40}, {240, 210, 185}, {30, 30, 30}));
  if (kind == "Y2")
    return make_card(kind, foreign_y_text(false),
                     draw_portrait({245, 240, 230}, {60, 40, 30}, {238, 205, 180}, {70, 110, 80}));
  if (kind == "J")
    return make_card(kind, permit_j_text(),
                     draw_portrait({230, 240, 255}, {20, 20, 20}, {240, 205, 175}, {200, 200, 210}));
  return std::nullopt;
}

}  // namespace ksim::idcard
