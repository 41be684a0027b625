// The card kinds a profile can put in a contact slot (contact.user=KIND,
// contact.sam1=KIND, ...). A card model joins from its own file, so a new
// card is a new file:
//
//   ksim::CardPtr make_bank_card(const ksim::CardSite& site) { ... }
//   KSIM_CARD_KIND("bank", "a chip bank card", make_bank_card);
//
// `make` builds the card for the slot it is asked for, or returns nullptr
// when the kind has no card for such a slot.
#pragma once

#include <string>
#include <vector>

#include "cards/card.h"
#include "ksim/module.h"

namespace ksim {

// Where a card is to go.
struct CardSite {
  std::string slot;  // "user", "sam1" .. "sam4"
  bool sam = false;  // one of the SAM slots
  std::string key;   // its profile key ("contact.user"); a kind may read items of its own under it
  const Profile* profile = nullptr;
};

struct CardKind {
  const char* name;
  const char* about;  // one line for the list of kinds
  CardPtr (*make)(const CardSite& site);
};

void register_card_kind(const CardKind& k);
// The kind of that name, or nullptr.
const CardKind* find_card_kind(const std::string& name);
// Every registered kind's name, in registration order, comma separated.
std::string card_kind_names();

struct CardKindRegistrar {
  explicit CardKindRegistrar(const CardKind& k) { register_card_kind(k); }
};

}  // namespace ksim

// KSIM_CARD_KIND("name", "what it is", make_fn) at namespace scope.
#define KSIM_CARD_KIND(name, about, make) \
  static ::ksim::CardKindRegistrar KSIM_CONCAT(ksim_card_kind_, __LINE__)({name, about, make})
