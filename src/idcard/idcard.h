// Identity-card internals: the module's read reply, field conversion and the
// shared decoders behind the public entry points.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "korvan.h"
#include "link/link.h"

namespace korvan::idcard {

// The module's read reply: a two-byte module header, then the card's text
// block and its packed photo. Every consumer takes the blocks at these
// offsets (see module.cpp for why the header is there).
constexpr std::size_t kHeaderSize = 2;
constexpr std::size_t kTextSize = KORVAN_ID_TEXT_SIZE;
constexpr std::size_t kPhotoSize = KORVAN_ID_PHOTO_SIZE;
constexpr std::size_t kTextAt = kHeaderSize;
constexpr std::size_t kPhotoAt = kTextAt + kTextSize;
constexpr std::size_t kReplySize = kPhotoAt + kPhotoSize;
static_assert(kReplySize == KORVAN_ID_REPLY_SIZE);
// What is kept of a reply; longer replies (modules that append fingerprint
// data) are read off the reader whole and cut here.
constexpr std::size_t kResponseCap = KORVAN_ID_RESPONSE_SIZE;

// Block handed to AnalysisID: header, text, photo, fingerprints.
constexpr std::size_t kAnalysisHeader = 6;
constexpr std::size_t kAnalysisTextAt = kAnalysisHeader;
constexpr std::size_t kAnalysisPhotoAt = kAnalysisTextAt + kTextSize;
constexpr std::size_t kAnalysisFigAt = kAnalysisPhotoAt + kPhotoSize;
constexpr std::size_t kFigSize = 1024;
constexpr std::size_t kAnalysisSize = kAnalysisFigAt + kFigSize;

constexpr std::size_t kBmpMax = KORVAN_ID_BMP_MAX;

// Characters of the Base64 text of n bytes, without its terminator.
constexpr std::size_t base64_text_length(std::size_t n) { return 4 * (n / 3 + (n % 3 != 0)); }

// One module read, bounded.
struct CardBlock {
  std::array<std::uint8_t, kResponseCap> bytes{};
  std::size_t len = 0;  // announced reply length

  // A reply too short to hold the text and the photo is not a card read.
  bool complete() const { return len >= kReplySize; }
  ByteView text() const { return ByteView(bytes).subspan(kTextAt, kTextSize); }
  ByteView photo() const { return ByteView(bytes).subspan(kPhotoAt, kPhotoSize); }
};

// Module commands; results as the public ones (0, -2, long-message codes).
long request(long h);
long select(long h);
// Sends the read command and receives the reply into buf (capacity cap);
// *len gets the announced length. A reply longer than cap counts as read.
long read(long h, std::uint8_t* buf, std::size_t cap, std::size_t* len);

// Where a find-select-read sequence stopped.
enum class ReadOutcome { Ok, NoCard, SelectFailed, ReadFailed };
ReadOutcome read_card(long h, CardBlock& block);

// What a caller returns when the sequence stopped: its own code for "no
// card" (with "无卡" in its message buffer) and for a failed select or read.
struct ReadFailureCodes {
  int no_card;
  int failed;
};
constexpr ReadFailureCodes kRecordReadCodes{KORVAN_ID_NO_CARD, KORVAN_ID_READ_FAILED};
constexpr ReadFailureCodes kDumpReadCodes{-2, -4};
// 0 for a card read, else the caller's code for the outcome.
int read_failure(ReadOutcome outcome, char* message, ReadFailureCodes codes);

// ---------------------------------------------------------------- text

// UTF-8 text of a UCS-2 little-endian field of the text block, up to its
// first zero character (strict conversion: an ill-formed surrogate ends it).
std::string field_text(ByteView text, std::size_t offset, std::size_t length);
// The longest prefix of UTF-8 text s that has at most max bytes and ends on a
// character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max);
// Copies s into a field of cap bytes, cut at a character boundary, terminated.
void store(char* dst, std::size_t cap, std::string_view s);
template <std::size_t N>
void store(char (&dst)[N], std::string_view s) { store(dst, N, s); }
// Text up to the first space.
std::string_view cut_at_space(std::string_view s);

// Ethnic group name for a code 1..56, empty otherwise.
const char* ethnic_name(int code);
// "男", "女" or "其他" by the first byte of the sex text.
const char* sex_name(char first);
// Former card number of a "Y" card.
std::string former_number(std::string_view nationality, std::string_view number, std::string_view organs);

// Decodes a text block into info (already cleared). The two decoders differ
// in a few fields (see decode.cpp).
enum class Decoder { Module, Analysis };
void decode_text(ByteView text, IDINFO& info, Decoder d);

// The JSON text of readSFZWeb1 for a decoded record.
std::string card_json(const IDINFO& info);
std::string error_json(std::string_view message);


// Text outputs are written with the link's writer.
using korvan::put_text;

}  // namespace korvan::idcard
