/*
 * Implements the generic card. apdu logs and parses each command, drops data waiting for GET
 * RESPONSE unless the command is GET RESPONSE, and dispatches on INS. The command methods find
 * files through child, by_sfi and by_name, move the current DF and EF, and pass their data to
 * deliver for Le handling. T0Card replaces only deliver, so the same commands answer with 61xx and
 * 6Cxx.
 */
#include "cards/iso7816.h"

#include <algorithm>

#include "cards/kinds.h"

namespace ksim {

std::optional<Apdu> Apdu::parse(const Bytes& b) {
  // With fewer than four bytes there is no header, and apdu answers 6700.
  if (b.size() < 4) return std::nullopt;
  Apdu a;
  a.raw = b;
  a.cla = b[0];
  a.ins = b[1];
  a.p1 = b[2];
  a.p2 = b[3];
  if (b.size() == 4) return a;  // case 1
  if (b.size() == 5) {          // case 2
    a.has_le = true;
    a.le = b[4];
    return a;
  }
  // Lc sits in the fifth byte, and the length must then be 5 + Lc (case 3) or 6 + Lc (case 4), so
  // Lc 3 allows exactly 8 or 9 bytes.
  const std::size_t lc = b[4];
  if (lc == 0) return std::nullopt;  // extended lengths are not supported
  if (b.size() != 5 + lc && b.size() != 6 + lc) return std::nullopt;
  a.has_lc = true;
  a.data.assign(b.begin() + 5, b.begin() + 5 + static_cast<std::ptrdiff_t>(lc));
  if (b.size() == 6 + lc) {  // case 4
    a.has_le = true;
    a.le = b.back();
  }
  return a;
}

// ---------------------------------------------------------------- the card

Iso7816Card::Iso7816Card(Bytes atr) : atr_(std::move(atr)), mf_(std::make_unique<File>()) {
  mf_->kind = Kind::DF;
  mf_->fid = 0x3F00;
  reset();
}

void Iso7816Card::reset() {
  // Power on, power off and reset all return to the MF with no current EF and drop any data
  // waiting for GET RESPONSE.
  df_ = mf_.get();
  ef_ = nullptr;
  pending_.clear();
}

Iso7816Card::File& Iso7816Card::add_df(File& parent, std::uint16_t fid, Bytes name) {
  auto f = std::make_unique<File>();
  f->kind = Kind::DF;
  f->fid = fid;
  f->name = std::move(name);
  f->parent = &parent;
  parent.children.push_back(std::move(f));
  // Each File is owned through unique_ptr in its parent's children, so the returned reference and
  // the parent pointers stay valid as more children are added.
  return *parent.children.back();
}

Iso7816Card::File& Iso7816Card::add_binary(File& parent, std::uint16_t fid, Bytes data, std::uint8_t sfi) {
  auto f = std::make_unique<File>();
  f->kind = Kind::Transparent;
  f->fid = fid;
  f->sfi = sfi;
  f->data = std::move(data);
  f->parent = &parent;
  parent.children.push_back(std::move(f));
  return *parent.children.back();
}

Iso7816Card::File& Iso7816Card::add_records(File& parent, std::uint16_t fid, std::vector<Bytes> records,
                                            std::uint8_t sfi) {
  auto f = std::make_unique<File>();
  f->kind = Kind::Records;
  f->fid = fid;
  f->sfi = sfi;
  f->records = std::move(records);
  f->parent = &parent;
  parent.children.push_back(std::move(f));
  return *parent.children.back();
}

// With want given, only DF against non-DF is compared, so asking for Transparent also returns a
// record EF with that identifier; the first child in insertion order wins.
Iso7816Card::File* Iso7816Card::child(File& df, std::uint16_t fid, std::optional<Kind> want) {
  for (auto& c : df.children) {
    if (c->fid != fid) continue;
    if (!want) return c.get();
    const bool is_df = c->kind == Kind::DF;
    if ((*want == Kind::DF) == is_df) return c.get();
  }
  return nullptr;
}

Iso7816Card::File* Iso7816Card::by_sfi(File& df, std::uint8_t sfi) {
  for (auto& c : df.children)
    if (c->kind != Kind::DF && c->sfi == sfi) return c.get();
  return nullptr;
}

// Searches depth first from `from`, itself before its children in insertion order, and skips DFs
// without a name; prefix mode accepts a stored name that starts with the given bytes.
Iso7816Card::File* Iso7816Card::by_name(File& from, const Bytes& name, bool prefix) {
  if (from.kind == Kind::DF && !from.name.empty()) {
    const bool hit = prefix ? from.name.size() >= name.size() && std::equal(name.begin(), name.end(), from.name.begin())
                            : from.name == name;
    if (hit) return &from;
  }
  for (auto& c : from.children)
    if (File* f = by_name(*c, name, prefix)) return f;
  return nullptr;
}

Bytes Iso7816Card::apdu(const Bytes& command) {
  commands_.push_back(command);
  auto a = Apdu::parse(command);
  if (!a) {
    pending_.clear();
    return sw(sw_code::kWrongLength);
  }
  if (a->cla == 0xFF) {  // reserved for PPS, never a command class
    pending_.clear();
    return sw(sw_code::kClaUnknown);
  }
  // Any command but GET RESPONSE drops the waiting data, so only the commands that directly follow
  // can fetch it.
  if (a->ins != 0xC0) pending_.clear();
  return handle(*a);
}

Bytes Iso7816Card::handle(const Apdu& a) {
  switch (a.ins) {
    case 0xA4:
      return select(a);
    case 0xB0:
      return read_binary(a);
    case 0xB2:
      return read_record(a);
    case 0x84:
      return get_challenge(a);
    case 0xC0:
      return get_response(a);
    default:
      return sw(sw_code::kInsUnknown);
  }
}

Bytes Iso7816Card::select(const Apdu& a) {
  File* f = nullptr;
  auto fid = [&]() -> std::optional<std::uint16_t> {
    if (a.data.size() != 2) return std::nullopt;
    return static_cast<std::uint16_t>(a.data[0] << 8 | a.data[1]);
  };
  switch (a.p1) {
    case 0x00: {  // MF, DF or EF by identifier: the DF itself, its children, its siblings
      if (a.data.empty()) {
        f = mf_.get();
        break;
      }
      auto id = fid();
      if (!id) return sw(sw_code::kWrongLength);
      // Lookup order is the MF, the current DF, a child of the current DF, then a sibling under
      // its parent.
      if (*id == 0x3F00)
        f = mf_.get();
      else if (*id == df_->fid)
        f = df_;
      else if ((f = child(*df_, *id)) == nullptr && df_->parent)
        f = child(*df_->parent, *id);
      break;
    }
    case 0x01:    // child DF
    case 0x02: {  // EF under the current DF
      auto id = fid();
      if (!id) return sw(sw_code::kWrongLength);
      f = child(*df_, *id, a.p1 == 0x01 ? Kind::DF : Kind::Transparent);
      break;
    }
    case 0x03:  // parent DF
      if (!a.data.empty()) return sw(sw_code::kWrongLength);
      f = df_->parent;
      break;
    case 0x04:  // by DF name, whole or right-truncated
      if (a.data.empty()) return sw(sw_code::kWrongLength);
      // An exact name anywhere in the tree wins over a prefix, so A0 00 00 00 99 selects DF 1001
      // of the user card by prefix.
      f = by_name(*mf_, a.data, false);
      if (!f) f = by_name(*mf_, a.data, true);
      break;
    default:
      return sw(sw_code::kBadP1P2);
  }
  if (!f) return sw(sw_code::kNotFound);
  // Selecting an EF also makes its parent the current DF.
  if (f->kind == Kind::DF) {
    df_ = f;
    ef_ = nullptr;
  } else {
    df_ = f->parent;
    ef_ = f;
  }
  // The selection above has already taken effect; both 0x0C bits of P2 only suppress the FCI.
  if ((a.p2 & 0x0C) == 0x0C) return sw(sw_code::kOk);  // no response data asked for
  return deliver(a, fci(*f), sw_code::kOk);
}

// A DF answers 6F with its name under 84, or with its identifier under 83 when it has no name. An
// EF answers 62 with descriptor 82 (01 transparent, 02 records), identifier 83 and size 80, where
// the size counts records for a record EF.
Bytes Iso7816Card::fci(const File& f) const {
  Bytes inner;
  if (f.kind == Kind::DF) {
    if (!f.name.empty()) {
      inner = {0x84, static_cast<std::uint8_t>(f.name.size())};
      inner.insert(inner.end(), f.name.begin(), f.name.end());
    } else {
      inner = {0x83, 0x02, static_cast<std::uint8_t>(f.fid >> 8), static_cast<std::uint8_t>(f.fid)};
    }
    Bytes out{0x6F, static_cast<std::uint8_t>(inner.size())};
    out.insert(out.end(), inner.begin(), inner.end());
    return out;
  }
  const std::size_t size = f.kind == Kind::Transparent ? f.data.size() : f.records.size();
  inner = {0x82,
           0x01,
           static_cast<std::uint8_t>(f.kind == Kind::Transparent ? 0x01 : 0x02),
           0x83,
           0x02,
           static_cast<std::uint8_t>(f.fid >> 8),
           static_cast<std::uint8_t>(f.fid),
           0x80,
           0x02,
           static_cast<std::uint8_t>(size >> 8),
           static_cast<std::uint8_t>(size)};
  Bytes out{0x62, static_cast<std::uint8_t>(inner.size())};
  out.insert(out.end(), inner.begin(), inner.end());
  return out;
}

Bytes Iso7816Card::read_binary(const Apdu& a) {
  File* f = ef_;
  std::size_t offset;
  // With bit 0x80 of P1 set, the low five bits name the EF and P2 alone is the offset; otherwise
  // P1 bits 0x7F and P2 form a 15-bit offset, so P1 01 P2 10 gives 272.
  if (a.p1 & 0x80) {  // short EF identifier in P1, offset in P2
    f = by_sfi(*df_, a.p1 & 0x1F);
    if (!f) return sw(sw_code::kNotFound);
    offset = a.p2;
  } else {
    offset = static_cast<std::size_t>((a.p1 & 0x7F) << 8 | a.p2);
  }
  if (!f) return sw(sw_code::kNoCurrentEf);
  if (f->kind != Kind::Transparent) return sw(sw_code::kIncompatible);
  // An EF reached by its SFI becomes the current EF even when the offset check below fails.
  ef_ = f;
  // An offset equal to the size is allowed and yields no data, which deliver turns into 6282 when
  // the command sent a non-zero Le.
  if (offset > f->data.size()) return sw(sw_code::kOffsetBeyond);
  return deliver(a, Bytes(f->data.begin() + static_cast<std::ptrdiff_t>(offset), f->data.end()), sw_code::kOk);
}

Bytes Iso7816Card::read_record(const Apdu& a) {
  File* f = ef_;
  // P2 carries the SFI in its top five bits and the mode in its low three: P2 2C reads by record
  // number from the EF with SFI 5.
  if (const std::uint8_t sfi = a.p2 >> 3; sfi != 0) {
    f = by_sfi(*df_, sfi);
    if (!f) return sw(sw_code::kNotFound);
  }
  if (!f) return sw(sw_code::kNoCurrentEf);
  if (f->kind != Kind::Records) return sw(sw_code::kIncompatible);
  ef_ = f;
  const Bytes* rec = nullptr;
  switch (a.p2 & 0x07) {
    case 0x04:  // record number P1
      // Records are numbered from 1; P1 0 or a number past the last record gives 6A83.
      if (a.p1 != 0 && a.p1 <= f->records.size()) rec = &f->records[a.p1 - 1u];
      break;
    case 0x00:  // first record whose identifier (its tag, the first byte) is P1
      for (const Bytes& r : f->records)
        if (!r.empty() && r[0] == a.p1) {
          rec = &r;
          break;
        }
      break;
    default:
      return sw(sw_code::kBadP1P2);
  }
  if (!rec) return sw(sw_code::kRecordNotFound);
  return deliver(a, *rec, sw_code::kOk);
}

Bytes Iso7816Card::get_challenge(const Apdu& a) {
  if (a.p1 != 0 || a.p2 != 0) return sw(sw_code::kBadP1P2);
  if (!a.has_le || a.has_lc) return sw(sw_code::kWrongLength);
  // Ne random bytes, 256 for Le 00; the whole challenge is kept for last_challenge.
  challenge_ = random(a.ne());
  return deliver(a, challenge_, sw_code::kOk);
}

Bytes Iso7816Card::get_response(const Apdu& a) {
  // Without waiting data the answer is 6985, before P1, P2 and Le are checked.
  if (pending_.empty()) return sw(sw_code::kConditions);
  if (a.p1 != 0 || a.p2 != 0) return sw(sw_code::kBadP1P2);
  if (!a.has_le || a.has_lc) return sw(sw_code::kWrongLength);
  const std::size_t n = a.ne();
  // Asking for more than is waiting answers 6Cxx with the exact count and leaves the data waiting.
  if (n > pending_.size()) return sw(static_cast<std::uint16_t>(0x6C00 | (pending_.size() & 0xFF)));
  Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  if (pending_.empty()) return with_sw(std::move(out), sw_code::kOk);
  // When data remains, 61xx announces it, with 256 or more shown as 00.
  return with_sw(std::move(out),
                 static_cast<std::uint16_t>(0x6100 | (std::min<std::size_t>(pending_.size(), 256) & 0xFF)));
}

Bytes Iso7816Card::deliver(const Apdu& a, Bytes data, std::uint16_t status) {
  // Only a successful answer to a command with Le is adjusted: data is cut to Ne, and shorter data
  // gets 6282 unless Le was 00. A 15-byte EF read with Le 20 gives 15 bytes and 6282.
  if (status == sw_code::kOk && a.has_le) {
    const std::size_t ne = a.ne();
    if (data.size() > ne)
      data.resize(ne);
    else if (data.size() < ne && a.le != 0)
      status = sw_code::kEndReached;
  }
  return with_sw(std::move(data), status);
}

// One 64-bit xorshift step (shifts 13, 7, 17) per byte, taking bits 24 to 31 of the state, so the
// same seed gives the same bytes.
Bytes Iso7816Card::random(std::size_t n) {
  Bytes out(n);
  for (auto& b : out) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    b = static_cast<std::uint8_t>(rng_ >> 24);
  }
  return out;
}

// ---------------------------------------------------------------- T=0

Bytes T0Card::deliver(const Apdu& a, Bytes data, std::uint16_t status) {
  if (status != sw_code::kOk || data.empty()) return with_sw(std::move(data), status);
  if (a.has_lc || !a.has_le) {
    // T=0 carries no response data after command data: it waits for GET RESPONSE.
    const std::size_t n = std::min<std::size_t>(data.size(), 256);
    pending_ = std::move(data);
    return sw(static_cast<std::uint16_t>(0x6100 | (n & 0xFF)));
  }
  // Le must equal the available length, capped at 256: a 15-byte EF read with Le 00 answers 6C0F,
  // and the host repeats the command with Le 0F.
  const std::size_t available = std::min<std::size_t>(data.size(), 256);
  if (a.ne() != available) return sw(static_cast<std::uint16_t>(0x6C00 | (available & 0xFF)));
  data.resize(available);
  return with_sw(std::move(data), status);
}

// ---------------------------------------------------------------- ATRs

namespace atrs {
namespace {
// Ten historical bytes; make puts their count in the low nibble of T0.
const Bytes kHistorical = {'K', 'O', 'R', 'V', 'A', 'N', '-', 'S', 'I', 'M'};
Bytes make(std::uint8_t y1, Bytes interface) {
  // y1 is the high nibble that says which of TA1 to TD1 follow, so ta1_only gives 3B 1A, then TA1,
  // then the historical bytes.
  Bytes atr{0x3B, static_cast<std::uint8_t>(y1 | kHistorical.size())};
  atr.insert(atr.end(), interface.begin(), interface.end());
  atr.insert(atr.end(), kHistorical.begin(), kHistorical.end());
  return atr;
}
}  // namespace

Bytes bare() { return {0x3B, 0x00}; }
Bytes no_ta1() { return make(0x00, {}); }
Bytes ta1_only(std::uint8_t ta1) { return make(0x10, {ta1}); }
Bytes ta1_td1(std::uint8_t ta1, bool with_tb1_tc1) {
  // TD1 = 0x00: protocol T=0, no further interface bytes.
  return with_tb1_tc1 ? make(0xF0, {ta1, 0x00, 0x00, 0x00}) : make(0x90, {ta1, 0x00});
}
Bytes specific(std::uint8_t ta1, std::uint8_t ta2) {
  // TD1 = 0x10: TA2 follows, protocol T=0.
  return make(0x90, {ta1, 0x10, ta2});
}
}  // namespace atrs

// ---------------------------------------------------------------- samples

namespace {
std::shared_ptr<Iso7816Card> make_card(bool t0, Bytes atr) {
  if (t0) return std::make_shared<T0Card>(std::move(atr));
  return std::make_shared<Iso7816Card>(std::move(atr));
}
}  // namespace

std::shared_ptr<Iso7816Card> sample_user_card(bool t0) {
  // MF 3F00
  //   EF 2F01 (SFI 1)  transparent, 15 bytes
  //   DF 1001 "A0 00 00 00 99 4B 4F 52 56 41 4E" (…"KORVAN")
  //     EF 0005 (SFI 5)  records (tag, length, value): 01 serial, 02 holder, 03 version
  //     EF 0006 (SFI 6)  transparent, 32 bytes
  auto c = make_card(t0, atrs::ta1_only(0x13));
  auto& mf = c->mf();
  c->add_binary(mf, 0x2F01, {0x61, 0x0D, 0x4F, 0x08, 0xA0, 0x00, 0x00, 0x00, 0x99, 0x4B, 0x4F, 0x52, 0x50, 0x01, 0x4B},
                1);
  auto& df = c->add_df(mf, 0x1001, {0xA0, 0x00, 0x00, 0x00, 0x99, 0x4B, 0x4F, 0x52, 0x56, 0x41, 0x4E});
  c->add_records(df, 0x0005,
                 {{0x01, 0x08, 0x20, 0x26, 0x12, 0x01, 0x00, 0x00, 0x00, 0x42},
                  {0x02, 0x06, 'S', 'A', 'M', 'P', 'L', 'E'},
                  {0x03, 0x04, '1', '.', '0', '0'}},
                 5);
  Bytes ef6(32);
  for (std::size_t i = 0; i < ef6.size(); ++i) ef6[i] = static_cast<std::uint8_t>(0xA0 + i);
  c->add_binary(df, 0x0006, ef6, 6);
  return c;
}

std::shared_ptr<Iso7816Card> sample_sam_card(bool t0) {
  // MF 3F00
  //   EF 0016 (SFI 0x16)  transparent, 6 bytes: the module's number
  //   DF 1001 "KORVAN.SAM"
  auto c = make_card(t0, atrs::ta1_td1(0x13));
  // A fixed seed of its own makes the SAM's challenges repeat from run to run.
  c->seed(0x5A5A0001);
  auto& mf = c->mf();
  c->add_binary(mf, 0x0016, {0x00, 0x00, 0x20, 0x26, 0x00, 0x01}, 0x16);
  c->add_df(mf, 0x1001, {'K', 'O', 'R', 'V', 'A', 'N', '.', 'S', 'A', 'M'});
  return c;
}

namespace {

// Only site.sam decides between the SAM and the user card.
CardPtr make_generic(const CardSite& site) { return site.sam ? sample_sam_card(false) : sample_user_card(false); }
CardPtr make_t0(const CardSite& site) { return site.sam ? sample_sam_card(true) : sample_user_card(true); }

}  // namespace

KSIM_CARD_KIND("generic", "the sample user card or SAM (T=1 answers)", make_generic);
KSIM_CARD_KIND("t0", "the same sample cards behind the T=0 answers (61xx, 6Cxx)", make_t0);

}  // namespace ksim
