// The social security card and PSAM that a profile asks for. The contact
// slot and the RF field hold the same card object (a dual-interface card):
// both take it from here.
//
// Profile keys (korvan-virtual --set KEY=VALUE):
//   contact.user=ssc        the card in the user slot
//   picc=...,ssc            the card in the RF field (on top when listed last)
//   contact.sam1=psam       the PSAM (the default for SAM slot 1 whenever the
//                           card is placed)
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
#pragma once

#include <memory>
#include <string>

#include "cards/ssc.h"
#include "ksim/module.h"
#include "ksim/reader.h"

namespace ksim::ssc {

// True when the profile places the social security card anywhere.
bool profile_places_card(const Profile& p);
// The reader's social security card for this profile (one per reader and profile).
std::shared_ptr<SocialSecurityCard> profile_card(Reader& r, const Profile& p);
std::shared_ptr<Psam> profile_psam(const Profile& p);

}  // namespace ksim::ssc
