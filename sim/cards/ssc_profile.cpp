// The social security card and PSAM that a profile asks for, as card kinds
// (cards/kinds.h). The contact slot and the RF field hold the same card
// object (a dual-interface card): both take it from the reader.
//
// Profile keys (korvan-virtual --set KEY=VALUE):
//   contact.user=ssc        the card in the user slot
//   picc=...,ssc            the card in the RF field (on top when listed last)
//   contact.sam1=psam       the PSAM (SAM slot 1 takes it whenever the card is
//                           placed and the profile names no card for the slot;
//                           contact.samN=psam places it in any SAM slot)
//   ssc.generation=3|2      version "3.00" (the default) or "2.00"
//   ssc.name=TEXT           the holder's name (UTF-8, stored as GB2312, at most
//                           15 characters)
//   ssc.apps=social|alternative|both|none   applications (default social)
//   ssc.ef0d=yes|none|norecord               EF0D and its record EA
//   ssc.fail=STEP,...       steps the card refuses (6A82 for a file, 6A83 for
//                           a record, 6985 otherwise)
//   ssc.mute=STEP,...       steps the card does not answer at all
//                           STEP: app ef05 record01 version ef06 ssn name
//                           ef0d jsno challenge intauth extauth
//   psam=sample|otherkey|formc|noapp|nokeys  the PSAM: the issuer's key; another
//                           issuer's key; one that knows only form C of BF DE;
//                           without its social security application; without
//                           its key application
#include <iconv.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cards/kinds.h"
#include "cards/ssc.h"
#include "ksim/reader.h"

namespace ksim::ssc {

namespace {

std::vector<std::string> list(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ','))
    if (!item.empty()) out.push_back(item);
  return out;
}

// UTF-8 text as GB2312 bytes; empty when it cannot be converted.
Bytes gb2312(const std::string& utf8) {
  iconv_t cd = iconv_open("GB2312", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = utf8;
  Bytes out(in.size() * 2 + 4);
  char* src = in.data();
  std::size_t src_left = in.size();
  char* dst = reinterpret_cast<char*>(out.data());
  std::size_t dst_left = out.size();
  const bool ok = iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1) && src_left == 0;
  iconv_close(cd);
  if (!ok) return {};
  out.resize(out.size() - dst_left);
  return out;
}

// The commands of each step a profile can break, by their first bytes.
struct NamedStep {
  const char* name;
  Bytes prefix;
  std::uint16_t status;
};
const NamedStep kSteps[] = {
    {"app", {0x00, 0xA4, 0x04, 0x00, 0x0F, 0x73, 0x78, 0x31}, 0x6A82},
    {"ef05", {0x00, 0xA4, 0x02, 0x00, 0x02, 0xEF, 0x05}, 0x6A82},
    {"record01", {0x00, 0xB2, 0x01, 0x04, 0x12}, 0x6A83},
    {"version", {0x00, 0xB2, 0x03}, 0x6A83},
    {"ef06", {0x00, 0xA4, 0x02, 0x00, 0x02, 0xEF, 0x06}, 0x6A82},
    {"ssn", {0x00, 0xB2, 0x08}, 0x6A83},
    {"name", {0x00, 0xB2, 0x02, 0x04}, 0x6A83},
    {"ef0d", {0x00, 0xA4, 0x00, 0x00, 0x02, 0xEF, 0x0D}, 0x6A82},
    {"jsno", {0x00, 0xB2, 0xEA}, 0x6A83},
    {"challenge", {0x00, 0x84}, 0x6985},
    {"intauth", {0x00, 0x88}, 0x6985},
    {"extauth", {0x00, 0x82}, 0x6985},
};

void break_steps(CardData& d, const std::string& names, bool mute) {
  for (const std::string& n : list(names)) {
    bool known = false;
    for (const NamedStep& s : kSteps)
      if (n == s.name) {
        d.faults.push_back({s.prefix, static_cast<std::uint16_t>(mute ? 0 : s.status)});
        known = true;
      }
    if (!known) std::fprintf(stderr, "virtual reader: unknown social security card step '%s'\n", n.c_str());
  }
}

CardData from_profile(const Profile& p) {
  CardData d = sample(p.get("ssc.generation", "3") == "2" ? 2 : 3);
  if (p.has("ssc.name")) {
    Bytes name = gb2312(p.get("ssc.name"));
    if (name.empty() || name.size() > 30)
      std::fprintf(stderr, "virtual reader: ssc.name must be at most 15 GB2312 characters\n");
    else
      d.name = name;
  }
  const std::string apps = p.get("ssc.apps", "social");
  d.social_app = apps == "social" || apps == "both";
  d.alternative_app = apps == "alternative" || apps == "both";
  const std::string ef0d = p.get("ssc.ef0d", "yes");
  d.ef0d = ef0d != "none";
  d.record_ea = ef0d == "yes";
  break_steps(d, p.get("ssc.fail"), false);
  break_steps(d, p.get("ssc.mute"), true);
  return d;
}

struct Placed {
  std::map<std::string, std::string> profile;
  std::shared_ptr<SocialSecurityCard> card;
};

// True when the profile places the social security card anywhere.
bool profile_places_card(const Profile& p) {
  if (p.get("cards") == "none") return false;
  if (p.get("contact.user") == "ssc") return true;
  for (const std::string& n : list(p.get("picc")))
    if (n == "ssc") return true;
  return false;
}

// The reader's social security card for this profile (one per reader and
// profile, wherever it lies).
std::shared_ptr<SocialSecurityCard> profile_card(Reader& r, const Profile& p) {
  Placed& placed = r.ext<Placed>();
  if (!placed.card || placed.profile != p.values) {
    placed.card = std::make_shared<SocialSecurityCard>(from_profile(p));
    placed.profile = p.values;
  }
  return placed.card;
}

CardPtr make_card(const CardSite& site) { return profile_card(*site.reader, *site.profile); }

PiccPtr make_picc(const CardSite& site) {
  return Picc::type_a(contactless(profile_card(*site.reader, *site.profile)), {0x08, 0x53, 0x53, 0x43});
}

CardPtr make_psam(const CardSite& site) {
  PsamData d;
  const std::string kind = site.profile->get("psam", "sample");
  if (kind == "otherkey")
    d.master = another_master();
  else if (kind == "formc")
    d.form_c_only = true;
  else if (kind == "noapp")
    d.social_app = false;
  else if (kind == "nokeys")
    d.keys_app = false;
  else if (kind != "sample")
    std::fprintf(stderr, "virtual reader: unknown PSAM '%s' (psam=)\n", kind.c_str());
  return std::make_shared<Psam>(d);
}

bool psam_by_default(const CardSite& site) { return site.slot == "sam1" && profile_places_card(*site.profile); }

}  // namespace

KSIM_CARD_KIND(.name = "ssc",
               .about = "the social security card (ssc.* items), contact and contactless",
               .make = make_card,
               .make_picc = make_picc);
KSIM_CARD_KIND(.name = "psam",
               .about = "the PSAM of the social security card (psam= item)",
               .make = make_psam,
               .by_default = psam_by_default);

}  // namespace ksim::ssc
