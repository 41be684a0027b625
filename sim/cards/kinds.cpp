/*
 * Keeps the card kinds in one list that registrar objects fill at start-up, and searches it in
 * registration order by name and place, or by a kind's default rule.
 */
#include "cards/kinds.h"

namespace ksim {

namespace {
// A function-local static exists before its first use, whatever order the registrars in other
// files run in.
std::vector<CardKind>& registry() {
  static std::vector<CardKind> kinds;
  return kinds;
}

bool goes(const CardKind& k, CardPlace place) { return place == CardPlace::Contact ? k.make != nullptr : k.make_picc != nullptr; }
}  // namespace

void register_card_kind(const CardKind& k) { registry().push_back(k); }

const CardKind* find_card_kind(const std::string& name, CardPlace place) {
  for (const CardKind& k : registry())
    if (name == k.name && goes(k, place)) return &k;
  return nullptr;
}

const CardKind* default_card_kind(const CardSite& site) {
  for (const CardKind& k : registry())
    if (k.make && k.by_default && k.by_default(site)) return &k;
  return nullptr;
}

std::string card_kind_names(CardPlace place) {
  std::string s;
  for (const CardKind& k : registry())
    if (goes(k, place)) s += (s.empty() ? "" : ", ") + std::string(k.name);
  return s;
}

}  // namespace ksim
