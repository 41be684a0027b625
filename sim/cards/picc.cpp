/*
 * Builds the Picc descriptions the RF field presents and registers the sample card kinds. The
 * factories set type, UID, ATQA and SAK, then attach an ISO 14443-4 application, a MifareClassic
 * memory, or both (make_dual). The sample makers take their UID from the site's profile when it
 * supplies one.
 */
#include "cards/picc.h"

#include <string>

#include "cards/kinds.h"
#include "cards/picc_apdu_card.h"
#include "ksim/reader.h"

namespace ksim {

std::shared_ptr<Picc> Picc::type_a(CardPtr app, Bytes uid) {
  auto p = std::make_shared<Picc>();
  p->type = Type::A;
  // ATQA tells the UID size: single 0x04, double 0x44, triple 0x84.
  p->atqa = {static_cast<std::uint8_t>(uid.size() >= 10 ? 0x84 : uid.size() >= 7 ? 0x44 : 0x04), 0x00};
  p->uid = std::move(uid);
  p->sak = 0x20;
  p->app = std::move(app);
  return p;
}

std::shared_ptr<Picc> Picc::type_b(CardPtr app, Bytes pupi) {
  auto p = std::make_shared<Picc>();
  p->type = Type::B;
  p->uid = std::move(pupi);
  // Type B has no ATQA, so the default is cleared.
  p->atqa.clear();
  p->sak = 0;
  p->app = std::move(app);
  return p;
}

std::shared_ptr<Picc> Picc::mifare_classic(std::shared_ptr<MifareClassic> m) {
  auto p = std::make_shared<Picc>();
  p->type = Type::A;
  // UID, ATQA and SAK are copied from the memory at this point; app stays null, so there is no ISO
  // 14443-4 application.
  p->uid = m->uid();
  p->atqa = m->atqa();
  p->sak = m->sak();
  p->mifare = std::move(m);
  return p;
}


// ---------------------------------------------------------------- the field's sample cards

namespace {

// A UID from a profile item, or the sample's own.
Bytes uid_from(const CardSite& site, const std::string& key, const Bytes& fallback) {
  // Falls back when there is no profile, no such item, or the item decodes to no bytes.
  if (!site.profile || !site.profile->has(key)) return fallback;
  Bytes b = unhex(site.profile->get(key));
  return b.empty() ? fallback : b;
}

Bytes mifare_uid(const CardSite& site) { return uid_from(site, "mifare.uid", {0x3A, 0x9C, 0x5E, 0x21}); }

PiccPtr make_iso14443a(const CardSite& site) {
  return Picc::type_a(PiccApduCard::sample(), uid_from(site, "iso14443.uid", {0x08, 0x4B, 0x56, 0x01}));
}
PiccPtr make_iso14443b(const CardSite&) { return Picc::type_b(PiccApduCard::sample(), {0x4B, 0x56, 0x42, 0x01}); }
PiccPtr make_mifare1k(const CardSite& site) {
  return Picc::mifare_classic(MifareClassic::sample(MifareClassic::Size::k1K, mifare_uid(site)));
}
PiccPtr make_mifare4k(const CardSite& site) {
  return Picc::mifare_classic(MifareClassic::sample(MifareClassic::Size::k4K, mifare_uid(site)));
}
PiccPtr make_dual(const CardSite& site) {
  PiccPtr c = make_mifare1k(site);
  c->app = PiccApduCard::sample();
  // Starts from the 1K card and adds the application; 0x28 is the 1K SAK 0x08 with the 0x20 bit
  // set.
  c->sak = 0x28;  // Mifare Classic 1K and ISO 14443-4
  return c;
}

}  // namespace

// Each entry pairs a kind name and description with the factory that builds its Picc for a site.
KSIM_CARD_KIND(.name = "iso14443a", .about = "the sample ISO 14443-4 Type A card", .make_picc = make_iso14443a);
KSIM_CARD_KIND(.name = "iso14443b", .about = "the sample ISO 14443-4 Type B card", .make_picc = make_iso14443b);
KSIM_CARD_KIND(.name = "mifare1k", .about = "the sample Mifare Classic 1K card", .make_picc = make_mifare1k);
KSIM_CARD_KIND(.name = "mifare4k", .about = "the sample Mifare Classic 4K card", .make_picc = make_mifare4k);
KSIM_CARD_KIND(.name = "dual",
               .about = "a Type A card with both the ISO 14443-4 application and Mifare 1K memory",
               .make_picc = make_dual);

}  // namespace ksim
