// The reader's contactless front end (see contactless.h).
#include "modules/contactless.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "cards/kinds.h"
#include "ksim/module.h"

namespace ksim {

// New cards go on top of the stack. The back of the vector is the card laid last, and top_card
// finds it first.
void RfField::place(PiccPtr c) { piccs.push_back(std::move(c)); }
void RfField::place(std::shared_ptr<Iso15693Tag> t) { viccs.push_back(std::move(t)); }

// Removing a card that takes part in the session ends the session, as if the card had left the
// field. Removing any other card leaves the session intact.
void RfField::remove(const PiccPtr& c) {
  piccs.erase(std::remove(piccs.begin(), piccs.end(), c), piccs.end());
  if (woken == c || selected == c || active == c) deactivate();
}

// The last inventory's tag is forgotten only when it is the tag removed. current_tag then falls
// back to the top tag.
void RfField::remove(const std::shared_ptr<Iso15693Tag>& t) {
  viccs.erase(std::remove(viccs.begin(), viccs.end(), t), viccs.end());
  if (vicc == t) vicc.reset();
}

void RfField::clear() {
  // Deactivating before emptying the list lets every Mifare card still in it be halted.
  deactivate();
  piccs.clear();
  viccs.clear();
  vicc.reset();
}

// Every Mifare card is halted, not only the selected one. mode, rf_on, block_number, vicc and the
// test records are kept.
void RfField::deactivate() {
  for (auto& c : piccs)
    if (c->mifare) c->mifare->halt();
  woken.reset();
  uid_read = false;
  selected.reset();
  active.reset();
  wtx_pending = false;
  wtx_left = 0;
  held_response.clear();
}

// The field is a reader extension, so all handlers below share one RfField per reader.
RfField& rf_field(Reader& r) { return r.ext<RfField>(); }

namespace {

namespace st = picc_status;

// The card of the given type the reader's anticollision singles out: the top
// of the stack.
PiccPtr top_card(const RfField& f, Picc::Type t) {
  // Walks from the back, so the latest placed card of type t wins: with Type A cards [A1, A2] it
  // returns A2. It returns nullptr when no card of that type is present.
  for (auto it = f.piccs.rbegin(); it != f.piccs.rend(); ++it)
    if ((*it)->type == t) return *it;
  return nullptr;
}

std::uint8_t mifare_status(MifareClassic::Result r) {
  switch (r) {
    case MifareClassic::Result::Ok: return 0;
    case MifareClassic::Result::AuthFailed: return st::kAuthFailed;
    case MifareClassic::Result::Denied: return st::kDenied;
    case MifareClassic::Result::NotValue: return st::kValue;
    case MifareClassic::Result::BadAddress: return st::kAddress;
  }
  return st::kDenied;
}

// A Mifare card that refuses a command drops out of its session (it goes
// back to idle and needs a new request, anticollision and select).
Response mifare_reply(RfField& f, MifareClassic::Result r, Response ok) {
  // Precondition: f.selected has Mifare memory, which the callers checked through selected_mifare.
  // After a failure the next Mifare command gets kNoCard until request, anticollision and select
  // run again. active is left alone.
  if (r == MifareClassic::Result::Ok) return ok;
  f.selected->mifare->halt();
  f.selected.reset();
  f.woken.reset();
  f.uid_read = false;
  return Response::error(mifare_status(r));
}

Response no_card() { return Response::error(st::kNoCard); }

// ---------------------------------------------------------------- ISO 14443-3

Response set_type(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  // expect_params yields a ready error response when the parameter count is wrong. Most handlers
  // open this way.
  if (auto bad = expect_params(q, 1)) return *bad;
  if (q.params[0] != 0x41 && q.params[0] != 0x42)
    return Response::refused("type " + hex(q.params) + ", firmware expects 41 or 42");
  // A type change drops any session, so a card woken in the old mode cannot be selected in the new
  // one.
  f.deactivate();
  f.mode = q.params[0] == 0x41 ? Picc::Type::A : Picc::Type::B;
  return Response::ok();
}

Response request(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 0)) return *bad;
  // Every request starts from idle, so repeating it wakes the top card afresh and clears uid_read.
  f.deactivate();
  if (!f.rf_on) return no_card();
  PiccPtr c = top_card(f, f.mode);
  if (!c) return no_card();
  f.woken = c;
  // Type A answers with the card's ATQA. Type B answers with 0x50 followed by the UID, so UID 11
  // 22 33 44 gives 50 11 22 33 44.
  if (c->type == Picc::Type::A) return Response::ok(c->atqa);
  Bytes atqb{0x50};
  atqb.insert(atqb.end(), c->uid.begin(), c->uid.end());
  return Response::ok(atqb);
}

Response anticoll(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 0)) return *bad;
  if (!f.rf_on || !f.woken) return no_card();
  // select refuses until this flag is set, which enforces the order request, anticollision,
  // select.
  f.uid_read = true;
  return Response::from_byte4(f.woken->uid);
}

Response select(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 0)) return *bad;
  if (!f.rf_on || !f.woken || !f.uid_read) return no_card();
  // woken stays set, so select can be repeated without a new request.
  f.selected = f.woken;
  return Response::ok(Bytes{f.selected->sak});
}

Response rf_control(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 1)) return *bad;
  // Both 0x00 and 0x02 power off each card's application and forget the inventoried tag. rf_on
  // ends true only for 0x02, so a reset leaves the field on with every card idle.
  switch (q.params[0]) {
    case 0x00:  // field off: every card loses power
    case 0x02:  // field reset: off, then on again
      f.deactivate();
      for (auto& c : f.piccs)
        if (c->app) c->app->power_off();
      f.vicc.reset();
      f.rf_on = q.params[0] == 0x02;
      return Response::ok();
    case 0x01:
      f.rf_on = true;
      return Response::ok();
    default:  // a flag the reader does not know: the caller's value, passed through
      return Response::error(kStatusBadFrame);
  }
}

// RATS (Type A, on the selected card) or REQB + ATTRIB (Type B, on the top
// Type B card): the card enters the ISO 14443-4 block protocol.
Response activate(RfField& f, const PiccPtr& c) {
  // A card without an ISO 14443-4 application loses the whole session.
  if (!c->app) {
    f.deactivate();
    return Response::error(st::kNotIso4);
  }
  f.active = c;
  // Each activation restarts the block protocol at block number 0 with nothing held, so an
  // exchange pending with an earlier card is dropped.
  f.block_number = 0;
  f.wtx_pending = false;
  f.held_response.clear();
  // The application is powered on before its ATR is read.
  c->app->power_on();
  return Response::from_byte4(c->app->atr());
}

Response power_on_a(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 0)) return *bad;
  // Type A activation needs a completed request, anticollision and select on a Type A card.
  if (!f.rf_on || !f.selected || f.selected->type != Picc::Type::A) return no_card();
  return activate(f, f.selected);
}

Response power_on_b(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 0)) return *bad;
  if (!f.rf_on) return no_card();
  // Type B needs no earlier request. The top Type B card is woken, selected and marked as UID-read
  // in one step. When no Type B card is present, the existing session is kept, because the handler
  // returns before deactivating.
  PiccPtr c = top_card(f, Picc::Type::B);
  if (!c) return no_card();
  f.deactivate();
  f.mode = Picc::Type::B;
  f.woken = f.selected = c;
  f.uid_read = true;
  return activate(f, c);
}

// ---------------------------------------------------------------- ISO 14443-4

constexpr std::uint8_t kSWtx = 0xF2;  // S(WTX) control byte

Response answer_block(RfField& f) {
  // With wtx_left at 2, the first two answers are S(WTX) 00 F2 wtxm, each echoed by the host, and
  // then the I-block follows. A negative count is never decremented, so extensions go on for ever.
  if (f.wtx_left != 0) {
    if (f.wtx_left > 0) --f.wtx_left;
    f.wtx_pending = true;
    return Response::ok(Bytes{0x00, kSWtx, f.active->wtxm});
  }
  f.wtx_pending = false;
  // The PCB alternates 02, 03, 02 across consecutive I-blocks because block_number is toggled
  // after each one.
  Bytes data{0x00, static_cast<std::uint8_t>(0x02 | f.block_number)};
  f.block_number ^= 1;
  data.insert(data.end(), f.held_response.begin(), f.held_response.end());
  // The card's response is sent once, then dropped.
  f.held_response.clear();
  return Response::ok(data);
}

Response apdu(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (q.params.size() < 2) return Response::refused("frame without its two protocol bytes");
  // A non-zero first byte is reported but the exchange still goes on.
  if (q.params[0] != 0x00) rd.violation("contactless APDU: block byte " + hex(&q.params[0], 1));
  if (!f.rf_on || !f.active) return Response::error(st::kNotActive);
  if (f.wtx_pending) {
    const Bytes expected{0x00, kSWtx, f.active->wtxm};
    // While an S(WTX) is outstanding, only the exact echo counts as the host's answer. It is
    // counted and the next block is sent, without anything reaching the card.
    if (q.params == expected) {
      ++f.wtx_answers;
      return answer_block(f);
    }
    rd.violation("contactless APDU: waiting-time extension request answered with " + hex(q.params));
    // Any other frame abandons the held response and is handled as a new APDU.
    f.wtx_pending = false;
    f.held_response.clear();
  }
  if (q.params[1] != 0x00)
    rd.violation("contactless APDU: unexpected protocol byte " + hex(&q.params[1], 1));
  // The APDU is everything after the two protocol bytes.
  Bytes command(q.params.begin() + 2, q.params.end());
  f.apdus.push_back(command);
  f.held_response = f.active->app->apdu(command);
  // A silent card is reported as no card, with no block.
  if (f.active->app->silent()) return Response::error(st::kNoCard);
  // The count is reloaded from the card for every APDU, so each answer is preceded by that many
  // S(WTX) blocks.
  f.wtx_left = f.active->wtx_requests;
  return answer_block(f);
}

// ---------------------------------------------------------------- Mifare Classic

// The selected card, when it has Mifare memory.
MifareClassic* selected_mifare(RfField& f) {
  if (!f.rf_on || !f.selected || !f.selected->mifare) return nullptr;
  return f.selected->mifare.get();
}

Response mifare_auth(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 8)) return *bad;
  if (!f.rf_on || !f.selected) return no_card();
  MifareClassic* m = selected_mifare(f);
  // A selected card without Mifare memory fails authentication and loses the session, whereas
  // read, write and value answer kNoCard.
  if (!m) {
    f.deactivate();
    return Response::error(st::kAuthFailed);
  }
  MifareClassic::Key key;
  // Bytes 0 and 1 go to authenticate as they are. The six bytes after them are copied into the
  // key.
  std::copy(q.params.begin() + 2, q.params.end(), key.begin());
  return mifare_reply(f, m->authenticate(q.params[0], q.params[1], key), Response::ok());
}

Response mifare_read(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 1)) return *bad;
  MifareClassic* m = selected_mifare(f);
  if (!m) return no_card();
  MifareClassic::Block b{};
  auto r = m->read(q.params[0], b);
  // The OK reply is built from the block in any case, but mifare_reply discards it when r is not
  // Ok.
  return mifare_reply(f, r, Response::from_byte4(Bytes(b.begin(), b.end())));
}

Response mifare_write(Reader& rd, const Request& q) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 17)) return *bad;
  MifareClassic* m = selected_mifare(f);
  if (!m) return no_card();
  MifareClassic::Block b;
  // Byte 0 is the block address, and the 16 bytes after it are the data.
  std::copy(q.params.begin() + 1, q.params.end(), b.begin());
  return mifare_reply(f, m->write(q.params[0], b), Response::ok());
}

Response mifare_value(Reader& rd, const Request& q, bool up) {
  RfField& f = rf_field(rd);
  if (auto bad = expect_params(q, 5)) return *bad;
  MifareClassic* m = selected_mifare(f);
  if (!m) return no_card();
  // Little-endian: parameters 10 27 00 00 give 0x2710 = 10000.
  const std::uint32_t v = static_cast<std::uint32_t>(q.params[1]) | static_cast<std::uint32_t>(q.params[2]) << 8 |
                          static_cast<std::uint32_t>(q.params[3]) << 16 | static_cast<std::uint32_t>(q.params[4]) << 24;
  auto r = up ? m->increment(q.params[0], v) : m->decrement(q.params[0], v);
  return mifare_reply(f, r, Response::ok());
}

// ---------------------------------------------------------------- ISO 15693

// The tag commands go to: the tag of the last inventory while it is still in
// the field, else the top tag.
Iso15693Tag* current_tag(RfField& f) {
  if (!f.rf_on || f.viccs.empty()) return nullptr;
  // The inventoried tag is used only while it is still in the list.
  if (f.vicc && std::find(f.viccs.begin(), f.viccs.end(), f.vicc) != f.viccs.end()) return f.vicc.get();
  return f.viccs.back().get();
}

// A non-zero tag code becomes the status byte unchanged. Zero sends the data.
Response tag_result(std::uint8_t code, Bytes data = {}) {
  if (code != 0) return Response::error(code);
  return Response::from_byte4(std::move(data));
}

Response vicc_inventory(Reader& rd, const Request&) {
  RfField& f = rf_field(rd);
  if (!f.rf_on || f.viccs.empty()) return no_card();
  // Inventory always finds the top tag and remembers it for later commands.
  f.vicc = f.viccs.back();
  return tag_result(0, f.vicc->inventory());
}

Response vicc_read(Reader& rd, const Request& q) {
  Iso15693Tag* t = current_tag(rf_field(rd));
  if (!t) return no_card();
  Bytes out;
  const std::uint8_t code = t->read(q.params[0], out);
  return tag_result(code, out);
}

Response vicc_write(Reader& rd, const Request& q) {
  Iso15693Tag* t = current_tag(rf_field(rd));
  if (!t) return no_card();
  Iso15693Tag::BlockData d;
  // Byte 0 is the block number, and the four bytes after it are the data.
  std::copy(q.params.begin() + 1, q.params.end(), d.begin());
  return tag_result(t->write(q.params[0], d));
}

Response vicc_lock(Reader& rd, const Request& q) {
  Iso15693Tag* t = current_tag(rf_field(rd));
  if (!t) return no_card();
  return tag_result(t->lock(q.params[0]));
}

Response vicc_system_info(Reader& rd, const Request&) {
  Iso15693Tag* t = current_tag(rf_field(rd));
  if (!t) return no_card();
  return tag_result(0, t->system_info());
}

// AFI (0x93) and DSFID (0x94): 00 value writes, anything else alone locks.
// Sent with N = 1 whatever follows, so the length comes from the first byte.
std::size_t set_or_lock_len(const Bytes& after_code, const Request&) {
  // The byte 00 means a value follows, so 00 07 is two bytes and writes 07. Any other first byte
  // stands alone and locks. Nothing after the code gives length 0.
  if (after_code.empty()) return 0;
  return after_code[0] == 0x00 ? 2 : 1;
}

Response vicc_set_or_lock(Reader& rd, const Request& q, bool afi) {
  if (q.params.empty()) return Response::refused("no parameter byte");
  Iso15693Tag* t = current_tag(rf_field(rd));
  if (!t) return no_card();
  // params[1] is read only when params[0] is 00, the case set_or_lock_len sized at two bytes.
  if (q.params[0] == 0x00) return tag_result(afi ? t->write_afi(q.params[1]) : t->write_dsfid(q.params[1]));
  return tag_result(afi ? t->lock_afi() : t->lock_dsfid());
}

void install(Reader& r) {
  r.on(0x87, CommandDef{.name = "set contactless type", .handle = set_type});
  r.on(0x41, CommandDef{.name = "contactless request", .handle = request});
  r.on(0x42, CommandDef{.name = "contactless anticollision", .handle = anticoll});
  r.on(0x43, CommandDef{.name = "contactless select", .handle = select});
  // Both codes reach the same select handler.
  r.on(0x8A, CommandDef{.name = "contactless select (second form)", .handle = select});
  r.on(0x4E, CommandDef{.name = "RF control", .handle = rf_control});
  r.on(0x85, CommandDef{.name = "power-on Type A", .handle = power_on_a});
  r.on(0x88, CommandDef{.name = "power-on Type B", .handle = power_on_b});
  r.on(0x86, CommandDef{.name = "contactless APDU", .handle = apdu});
  r.on(0x44, CommandDef{.name = "Mifare authentication", .handle = mifare_auth});
  r.on(0x46, CommandDef{.name = "Mifare read", .handle = mifare_read});
  r.on(0x47, CommandDef{.name = "Mifare write", .handle = mifare_write});
  r.on(0x48, CommandDef{.name = "Mifare increment",
                        .handle = [](Reader& rd, const Request& q) { return mifare_value(rd, q, true); }});
  r.on(0x49, CommandDef{.name = "Mifare decrement",
                        .handle = [](Reader& rd, const Request& q) { return mifare_value(rd, q, false); }});
  // ISO 15693: every command is sent with N = 1.
  r.on(0x90, CommandDef{.name = "ISO 15693 inventory", .declared_n = 1, .params = 0, .handle = vicc_inventory});
  r.on(0x91, CommandDef{.name = "ISO 15693 read", .declared_n = 1, .params = 1, .handle = vicc_read});
  r.on(0x92, CommandDef{.name = "ISO 15693 write", .declared_n = 1, .params = 5, .handle = vicc_write});
  r.on(0x93, CommandDef{.name = "ISO 15693 AFI",
                        .declared_n = 1,
                        .param_len = set_or_lock_len,
                        .handle = [](Reader& rd, const Request& q) { return vicc_set_or_lock(rd, q, true); }});
  r.on(0x94, CommandDef{.name = "ISO 15693 DSFID",
                        .declared_n = 1,
                        .param_len = set_or_lock_len,
                        .handle = [](Reader& rd, const Request& q) { return vicc_set_or_lock(rd, q, false); }});
  r.on(0x95, CommandDef{.name = "ISO 15693 lock block", .declared_n = 1, .params = 1, .handle = vicc_lock});
  r.on(0x96,
       CommandDef{.name = "ISO 15693 system information", .declared_n = 1, .params = 0, .handle = vicc_system_info});
}

Bytes uid_from(const Profile& p, const std::string& key, const Bytes& fallback) {
  // A missing key, or text that decodes to no bytes, gives the fallback.
  if (!p.has(key)) return fallback;
  Bytes b = unhex(p.get(key));
  return b.empty() ? fallback : b;
}

void populate(Reader& r, const Profile& p) {
  RfField& f = rf_field(r);
  // Clearing first makes a second populate replace the cards instead of adding to them. cards=none
  // then returns with no PICC and no tag.
  f.clear();
  if (p.get("cards") == "none") return;
  const Bytes v_uid = uid_from(p, "iso15693.uid", {0xE0, 0x7F, 0x4B, 0x56, 0x00, 0x00, 0x20, 0x26});
  const CardSite site{"field", false, "picc", &p, &r};
  std::stringstream list(p.get("picc", "iso14443a,mifare1k"));
  std::string name;
  // Names are placed in list order, so the last name becomes the top card.
  while (std::getline(list, name, ',')) {
    if (name.empty() || name == "none") continue;
    if (const CardKind* kind = find_card_kind(name, CardPlace::Field)) {
      // A kind that makes no card is skipped silently.
      if (PiccPtr c = kind->make_picc(site)) f.place(c);
    } else {
      std::fprintf(stderr, "virtual reader: unknown contactless card '%s' (picc=; known: %s, none)\n", name.c_str(),
                   card_kind_names(CardPlace::Field).c_str());
    }
  }
  if (p.has("picc.wtx")) {
    // atoi turns a non-numeric value into 0. The count goes to every PICC placed above.
    const int n = std::atoi(p.get("picc.wtx").c_str());
    for (auto& c : f.piccs) c->wtx_requests = n;
  }
  const std::string vicc = p.get("vicc", "iso15693");
  // Any value other than iso15693 or none only prints a warning, leaving no tag.
  if (vicc == "iso15693") f.place(Iso15693Tag::sample(v_uid));
  else if (vicc != "none") std::fprintf(stderr, "virtual reader: unknown vicinity card '%s' (vicc=)\n", vicc.c_str());
}

}  // namespace

}  // namespace ksim

// Registers the module under "contactless" with its install and populate functions.
KSIM_MODULE("contactless", ksim::install, ksim::populate);
