// The card kinds a profile can name: for a contact slot (contact.user=KIND,
// contact.sam1=KIND, ...) and for the RF field (picc=KIND,...). A card
// model joins from its own file, so a new card is a new file:
//
//   ksim::CardPtr make_bank_card(const ksim::CardSite& site) { ... }
//   KSIM_CARD_KIND("bank", "a chip bank card", make_bank_card);
//
// `make` builds the card for the contact slot it is asked for, or returns
// nullptr when the kind has no card for such a slot. A kind that also lies
// in the RF field gives `make_picc`; one that takes a contact slot the
// profile leaves unnamed gives `by_default`:
//
//   KSIM_CARD_KIND(.name = "bank", .about = "a dual-interface bank card", .make = make_bank_card,
//                  .make_picc = make_bank_picc);
#pragma once

#include <string>
#include <vector>

#include "cards/card.h"
#include "cards/picc.h"
#include "ksim/module.h"

namespace ksim {

class Reader;

// Where a card is to go.
struct CardSite {
  std::string slot;  // "user", "sam1" .. "sam4"; "field" for the RF field
  bool sam = false;  // one of the SAM slots
  std::string key;   // its profile key ("contact.user", "picc"); a kind may read items of its own under it
  const Profile* profile = nullptr;
  // The reader the card goes into. A card that lies in two places of one
  // reader (a dual-interface card in the user slot and in the field) keeps
  // its one object there (Reader::ext).
  Reader* reader = nullptr;
};

// The two places a profile puts cards in.
enum class CardPlace { Contact, Field };

struct CardKind {
  const char* name = nullptr;
  const char* about = nullptr;  // one line for the list of kinds
  // The card for a contact slot; none: the kind has no contact card.
  CardPtr (*make)(const CardSite& site) = nullptr;
  // The card for the RF field; none: the kind does not go there.
  PiccPtr (*make_picc)(const CardSite& site) = nullptr;
  // True when the kind goes into this contact slot while the profile names
  // no card for it (the PSAM into SAM slot 1 beside a social security card).
  bool (*by_default)(const CardSite& site) = nullptr;
};

void register_card_kind(const CardKind& k);
// The kind of that name that goes into that place, or nullptr.
const CardKind* find_card_kind(const std::string& name, CardPlace place = CardPlace::Contact);
// The first kind, in registration order, that takes this unnamed contact
// slot, or nullptr.
const CardKind* default_card_kind(const CardSite& site);
// The names of the kinds that go into that place, in registration order,
// comma separated.
std::string card_kind_names(CardPlace place = CardPlace::Contact);

struct CardKindRegistrar {
  explicit CardKindRegistrar(const CardKind& k) { register_card_kind(k); }
};

}  // namespace ksim

// At namespace scope, either KSIM_CARD_KIND("name", "what it is", make_fn)
// or KSIM_CARD_KIND(.name = ..., .about = ..., .make = ..., ...).
#define KSIM_CARD_KIND(...) \
  static ::ksim::CardKindRegistrar KSIM_CONCAT(ksim_card_kind_, __LINE__)(::ksim::CardKind{__VA_ARGS__})
