// Contact slots of the reader firmware: card status (0x77), cold and warm
// reset (0x74, 0x75), power off (0x73), protocol/ETU setting (0x7A) and the
// APDU exchange (0x72). The firmware also stands in for the card's side of
// the speed negotiation: the first exchange after a reset may carry a PPS
// request, which the card confirms, declines or ignores; afterwards the card
// only understands the reader when the reader's ETU matches the card's speed.
#include "modules/contact.h"

#include <algorithm>
#include <cstdio>

#include "cards/iso7816.h"
#include "cards/kinds.h"
#include "ksim/module.h"

namespace ksim::contact {

State::State() {
  for (std::uint8_t b : {0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x8C, 0x8D, 0x8E, 0x8F, 0x90, 0x91}) slots[b];
}

State& state(Reader& r) { return r.ext<State>(); }

Slot* slot(Reader& r, std::uint8_t slot_byte) {
  auto& slots = state(r).slots;
  auto it = slots.find(slot_byte);
  return it == slots.end() ? nullptr : &it->second;
}

void insert(Reader& r, std::uint8_t slot_byte, CardPtr card, Pps pps) {
  Slot* s = slot(r, slot_byte);
  if (!s) return;
  *s = Slot{};
  s->card = std::move(card);
  s->pps = pps;
}

void insert_default(Reader& r, std::uint8_t slot_byte, CardPtr card, Pps pps) {
  Slot* s = slot(r, slot_byte);
  if (s && !s->card) insert(r, slot_byte, std::move(card), pps);
}

void remove(Reader& r, std::uint8_t slot_byte) {
  if (Slot* s = slot(r, slot_byte)) *s = Slot{};
}

}  // namespace ksim::contact

namespace {

using ksim::Bytes;
using ksim::CommandDef;
using ksim::Reader;
using ksim::Request;
using ksim::Response;
using namespace ksim::contact;

// The speed a card runs at right after reset: the default, unless TA2 puts
// it in specific mode with the parameters of TA1 (TA2 bit 0x10 clear).
std::uint8_t speed_after_reset(const Bytes& atr) {
  if (atr.size() < 2) return kDefaultSpeed;
  const std::uint8_t t0 = atr[1];
  std::size_t i = 2;
  int ta1 = -1;
  auto next = [&]() -> int { return i < atr.size() ? atr[i++] : -1; };
  if (t0 & 0x10) ta1 = next();
  if (t0 & 0x20) next();
  if (t0 & 0x40) next();
  if (!(t0 & 0x80)) return kDefaultSpeed;
  const int td1 = next();
  if (td1 < 0 || !(td1 & 0x10)) return kDefaultSpeed;
  const int ta2 = next();
  if (ta2 < 0 || (ta2 & 0x10) || ta1 < 0) return kDefaultSpeed;
  return static_cast<std::uint8_t>(ta1);
}

int ta1_of(const Bytes& atr) { return atr.size() >= 3 && (atr[1] & 0x10) ? atr[2] : -1; }

Response reset_card(Reader& r, const Request& q, std::uint8_t expect, bool cold) {
  if (auto bad = ksim::expect_params(q, 2)) return *bad;
  if (q.params[1] != expect)
    return Response::refused("second parameter " + ksim::hex(&q.params[1], 1) + ", firmware expects " +
                             ksim::hex(&expect, 1));
  Slot* s = slot(r, q.params[0]);
  if (!s) return Response::error(kStatusBadSlot);
  if (!s->card) return Response::error(kStatusNoCard);
  if (cold || !s->powered)
    s->card->power_on();
  else
    s->card->reset();
  const Bytes atr = s->card->atr();
  s->powered = true;
  s->mute = false;
  s->pps_allowed = true;
  s->card_speed = speed_after_reset(atr);
  s->reader_etu = kDefaultSpeed;
  s->reader_protocol = 0;
  ++s->resets;
  return Response::from_byte4(atr);
}

// PPSS FF, PPS0 (bits 5..7: PPS1..PPS3 follow; low nibble: protocol),
// PPS1..PPS3, PCK (XOR of the whole request is 0).
bool well_formed_pps(const Bytes& p) {
  if (p.size() < 3 || p[0] != 0xFF) return false;
  std::size_t want = 3;
  for (int bit = 4; bit <= 6; ++bit)
    if (p[1] >> bit & 1) ++want;
  if (p.size() != want) return false;
  std::uint8_t x = 0;
  for (std::uint8_t b : p) x ^= b;
  return x == 0;
}

Response pps(Reader& r, Slot& s, const Bytes& request) {
  s.pps_requests.push_back(request);
  s.pps_allowed = false;
  if (!well_formed_pps(request)) {
    r.violation("malformed PPS request " + ksim::hex(request));
    s.mute = true;
    return Response::error(kStatusMute);
  }
  const std::uint8_t pps0 = request[1];
  switch (s.pps) {
    case Pps::Accept: {
      if (pps0 & 0x10) {
        // The card accepts its own offer (TA1) or the default speed.
        const std::uint8_t asked = request[2];
        if (asked != ta1_of(s.card->atr()) && asked != kDefaultSpeed) {
          s.mute = true;
          return Response::error(kStatusMute);
        }
        s.card_speed = asked;
      }
      return Response::ok(request);
    }
    case Pps::KeepDefault: {
      const std::uint8_t p0 = pps0 & 0x0F;
      return Response::ok({0xFF, p0, static_cast<std::uint8_t>(0xFF ^ p0)});
    }
    case Pps::Mute:
    case Pps::AsApdu:
      break;
  }
  s.mute = true;
  return Response::error(kStatusMute);
}

Response apdu(Reader& r, const Request& q) {
  if (q.params.size() < 2) return Response::refused("no slot byte and 00 before the APDU");
  if (q.params[1] != 0x00) return Response::refused("second parameter " + ksim::hex(&q.params[1], 1) + ", firmware expects 00");
  Slot* s = slot(r, q.params[0]);
  if (!s) return Response::error(kStatusBadSlot);
  if (!s->card) return Response::error(kStatusNoCard);
  if (!s->powered) return Response::error(kStatusNotPowered);
  if (s->mute) return Response::error(kStatusMute);
  const Bytes command(q.params.begin() + 2, q.params.end());
  if (s->pps_allowed && !command.empty() && command[0] == 0xFF && s->pps != Pps::AsApdu) return pps(r, *s, command);
  s->pps_allowed = false;
  // At another speed than its own the card hears noise and stays silent.
  if (s->reader_etu != s->card_speed) return Response::error(kStatusMute);
  s->apdus.push_back(command);
  Bytes answer = s->card->apdu(command);
  if (s->card->silent()) return Response::error(kStatusMute);
  return Response::ok(std::move(answer));
}

void install(Reader& r) {
  // Status and power off: sent with N = 1, check byte from byte 2.
  r.on(0x77, CommandDef{.name = "contact status",
                        .declared_n = 1,
                        .params = 1,
                        .check_from = 2,
                        .handle = [](Reader& rd, const Request& q) {
                          Slot* s = slot(rd, q.params[0]);
                          if (!s) return Response::error(kStatusBadSlot);
                          if (!s->card) return Response::error(kStatusNoCard);
                          return Response::ok({static_cast<std::uint8_t>(s->powered ? 1 : 0)});
                        }});
  r.on(0x73, CommandDef{.name = "contact power off",
                        .declared_n = 1,
                        .params = 1,
                        .check_from = 2,
                        .handle = [](Reader& rd, const Request& q) {
                          Slot* s = slot(rd, q.params[0]);
                          if (!s) return Response::error(kStatusBadSlot);
                          if (!s->card) return Response::error(kStatusNoCard);
                          if (s->powered) s->card->power_off();
                          s->powered = false;
                          s->pps_allowed = false;
                          return Response::ok();
                        }});
  r.on(0x74, CommandDef{.name = "contact cold reset",
                        .handle = [](Reader& rd, const Request& q) { return reset_card(rd, q, 0x13, true); }});
  r.on(0x75, CommandDef{.name = "contact warm reset",
                        .handle = [](Reader& rd, const Request& q) { return reset_card(rd, q, 0x40, false); }});
  // Protocol and ETU: check byte from byte 2; the reader does not answer.
  r.on(0x7A, CommandDef{.name = "contact set ETU", .check_from = 2, .handle = [](Reader& rd, const Request& q) {
                          if (auto bad = ksim::expect_params(q, 3, Response::none())) return *bad;
                          if (Slot* s = slot(rd, q.params[0])) {
                            s->reader_protocol = q.params[1];
                            s->reader_etu = q.params[2];
                          }
                          return Response::none();
                        }});
  r.on(0x72, CommandDef{.name = "contact APDU", .trailing_zeros = 1, .handle = apdu});
}

// Profile keys: contact.user, contact.sam1 .. contact.sam4 = a registered
// card kind (cards/kinds.h: generic, t0, ssc, psam, ...) or none (default:
// the generic card in the user slot and SAM slot 1, unless a kind takes the
// slot, as the PSAM takes SAM slot 1 beside a social security card);
// contact.<slot>.atr = hex ATR (cards built on the ISO 7816 model);
// contact.<slot>.pps = accept | default | mute | apdu. cards=none leaves
// every slot empty.
void populate(Reader& r, const ksim::Profile& p) {
  if (p.get("cards") == "none") return;
  struct Named {
    const char* name;
    std::uint8_t byte;
    const char* fallback;
  };
  const Named slots[] = {{"user", kUser, "generic"},
                         {"sam1", kSam1, "generic"},
                         {"sam2", kSam2, "none"},
                         {"sam3", kSam3, "none"},
                         {"sam4", kSam4, "none"}};
  for (const Named& n : slots) {
    const std::string key = std::string("contact.") + n.name;
    const ksim::CardSite site{n.name, n.byte != kUser, key, &p, &r};
    std::string kind_name = n.fallback;
    if (p.has(key))
      kind_name = p.get(key);
    else if (const ksim::CardKind* taker = ksim::default_card_kind(site))
      kind_name = taker->name;
    if (kind_name == "none") continue;
    const ksim::CardKind* kind = ksim::find_card_kind(kind_name);
    if (!kind) {
      std::fprintf(stderr, "virtual reader: unknown card kind '%s' (%s=; known: %s, none)\n", kind_name.c_str(),
                   key.c_str(), ksim::card_kind_names().c_str());
      continue;
    }
    ksim::CardPtr card = kind->make(site);
    if (!card) continue;
    if (p.has(key + ".atr"))
      if (auto iso = std::dynamic_pointer_cast<ksim::Iso7816Card>(card)) iso->set_atr(ksim::unhex(p.get(key + ".atr")));
    const std::string pps_name = p.get(key + ".pps", "accept");
    const Pps pps = pps_name == "default" ? Pps::KeepDefault
                    : pps_name == "mute"  ? Pps::Mute
                    : pps_name == "apdu"  ? Pps::AsApdu
                                          : Pps::Accept;
    if (p.has(key))
      insert(r, n.byte, card, pps);
    else
      insert_default(r, n.byte, card, pps);
  }
}

}  // namespace

KSIM_MODULE("contact", install, populate);
