// Keys of the virtual social security cards, shared by the card model, the
// PSAM model and any test host security module, so that all of them agree.
//
// The scheme (AES-128 in ECB mode on single 16-byte blocks, from libcrypto):
//   usage master  M(id)  = AES(issuer master, id 00 .. 00)
//   card key      K(id)  = AES(M(id), diversifier(8) || area code(6 ASCII) || "sx")
//   session key   S      = AES(K(id), challenge(8) || 00 x 8)
//   cryptogram    C      = AES(S, 16 data bytes)
// The key usages are the key identifiers of the card commands: 08 for the
// card's own (internal) authentication, 0A for the terminal's (external)
// authentication of the read, 06 for the terminal's authentication before a
// PIN reload. The PSAM's diversification command (BF DE)
// gives it the diversifier, the area code, the key usage (P2) and the
// card's challenge, from which it computes S; its encryption (80 FA) returns
// C. The terminal folds C into the 8 bytes X = C[0..7] XOR C[8..15] and
// sends EXTERNAL AUTHENTICATE with X followed by 01 02 .. 08, computed by the
// card from its own K(0A) and the challenge it issued last.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "cards/card.h"

namespace ksim::ssc {

using Key = std::array<std::uint8_t, 16>;

// The issuer master key of the sample cards and PSAM; another_master() is
// a key of another issuer (a PSAM that cannot authenticate these cards).
Key issuer_master();
Key another_master();

// One AES-128 block.
std::array<std::uint8_t, 16> aes_block(const Key& key, const std::array<std::uint8_t, 16>& in);

// K(id) of a card.
Key card_key(const Key& master, std::uint8_t key_id, const Bytes& diversifier, const std::string& area_code);
// S from a card key and a challenge (8 bytes).
Key session_key(const Key& card_key, const Bytes& challenge);
// C of 16 data bytes.
Bytes encrypt(const Key& session, const Bytes& data16);
// The 16 data bytes of EXTERNAL AUTHENTICATE for a card whose key usage id
// is `key_id`: X (from the data 01 02 .. 08 00 .. 00) and 01 02 .. 08.
Bytes external_auth_data(const Key& master, std::uint8_t key_id, const Bytes& diversifier, const std::string& area_code,
                         const Bytes& challenge);

// PIN reload (84 24 00 01 Lc), built by the issuer's host security module
// after an EXTERNAL AUTHENTICATE with key usage 06, from the challenge the
// card issued after it:
//   S      = AES(K(06), challenge || 00 x 8)
//   block  P (n bytes; n = 16 for a version "3.00" card, 8 otherwise) =
//          06, the new PIN as 3 BCD bytes, FF up to n
//   E      = P XOR the first n bytes of AES(S, 00 x 16)
//   MAC    = the first 4 bytes of the AES-CBC MAC (zero IV) under S of
//            84 24 00 01 Lc || E, padded with 80 00 .. to whole blocks
//   Lc     = n + 4; the command data is E || MAC.
constexpr std::uint8_t kReloadKey = 0x06;
std::size_t reload_block_size(bool third_generation);
Bytes reload_keystream(const Key& session, std::size_t n);
Bytes reload_mac(const Key& session, const Bytes& header, const Bytes& secured);
// The whole PIN-reload command for a card: what a host security module
// answers to the PIN-reload request.
Bytes pin_reload_command(const Key& master, const Bytes& diversifier, const std::string& area_code,
                         const Bytes& challenge, const std::string& pin, bool third_generation);

}  // namespace ksim::ssc
