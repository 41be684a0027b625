// The reader's identity-card module: find (0xB0), select (0xB1) and read
// (0xB5) a card in the field. The read answers, after the module has been
// busy reading the card, with a report run: the module's two-byte header,
// the card's text block and its packed photo.
//
// Profile keys:
//   idcard=resident|I|Y|Y2|J|none   the card in the field (default resident;
//                                   cards=none leaves the field empty)
//   idcard.fail=select|read         the module fails that step
//   idcard.busy=N                   busy reports while the card is read
#include <cstdio>
#include <cstdlib>

#include "cards/idcard.h"
#include "ksim/module.h"
#include "ksim/reader.h"

namespace {

using ksim::CommandDef;
using ksim::Reader;
using ksim::Request;
using ksim::Response;
using ksim::idcard::IdModule;

// The three commands carry no parameters (N = 1, the code alone).
CommandDef command(const char* name, Response (*handle)(IdModule&)) {
  return CommandDef{.name = name, .handle = [handle](Reader& rd, const Request& q) {
                      if (auto bad = ksim::expect_params(q, 0)) return *bad;
                      return handle(rd.ext<IdModule>());
                    }};
}

Response find(IdModule& m) {
  m.selected = false;
  m.found = m.card.has_value();
  return m.found ? Response::ok() : Response::error(ksim::idcard::kStatusNoCard);
}

Response select(IdModule& m) {
  if (m.select_status != 0) return Response::error(m.select_status);
  if (!m.found) return Response::error(ksim::idcard::kStatusNotSelected);
  m.selected = true;
  return Response::ok();
}

Response read(IdModule& m) {
  if (!m.selected) return Response::error(ksim::idcard::kStatusNoSelection);
  // A card is found and selected again before each read.
  m.selected = m.found = false;
  Response r;
  if (m.read_status != 0) {
    r = Response::error(m.read_status);
  } else if (m.read_reply) {
    r = Response::ok(*m.read_reply);
  } else {
    ksim::Bytes data = m.reply_header;
    data.insert(data.end(), m.card->text.begin(), m.card->text.end());
    data.insert(data.end(), m.card->photo.begin(), m.card->photo.end());
    r = Response::ok(std::move(data));
    ++m.reads;
  }
  r.busy = m.read_busy;
  return r;
}

void install(Reader& r) {
  r.on(0xB0, command("id find", find));
  r.on(0xB1, command("id select", select));
  r.on(0xB5, command("id read", read));
}

void populate(Reader& r, const ksim::Profile& p) {
  IdModule& m = r.ext<IdModule>();
  const std::string kind = p.get("idcard", "resident");
  m.card.reset();
  if (p.get("cards") != "none" && kind != "none") {
    m.card = ksim::idcard::sample_card(kind);
    if (!m.card) std::fprintf(stderr, "virtual reader: unknown identity card '%s' (resident, I, Y, Y2, J, none)\n", kind.c_str());
  }
  const std::string fail = p.get("idcard.fail");
  if (fail == "select") m.select_status = ksim::idcard::kStatusNotSelected;
  if (fail == "read") m.read_status = ksim::idcard::kStatusReadFailed;
  if (p.has("idcard.busy")) m.read_busy = std::atoi(p.get("idcard.busy").c_str());
}

}  // namespace

KSIM_MODULE("idcard", install, populate);
