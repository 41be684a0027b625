#include "cards/kinds.h"

namespace ksim {

namespace {
std::vector<CardKind>& registry() {
  static std::vector<CardKind> kinds;
  return kinds;
}
}  // namespace

void register_card_kind(const CardKind& k) { registry().push_back(k); }

const CardKind* find_card_kind(const std::string& name) {
  for (const CardKind& k : registry())
    if (name == k.name) return &k;
  return nullptr;
}

std::string card_kind_names() {
  std::string s;
  for (const CardKind& k : registry()) s += (s.empty() ? "" : ", ") + std::string(k.name);
  return s;
}

}  // namespace ksim
