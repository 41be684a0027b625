/*
 * Computes the AES-128 key chain that the card, the PSAM and a test host security module share.
 * aes_block encrypts one block through libcrypto in ECB mode without padding. card_key,
 * session_key and encrypt build on it, step by step, from a usage master to a card key, then a
 * session key, then a cryptogram. external_auth_data and pin_reload_command build whole command
 * data from the master key, the diversifier, the area code and the card's last challenge.
 */
#include "cards/ssc_keys.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace ksim::ssc {

Key issuer_master() {
  return {0x4B, 0x4F, 0x52, 0x56, 0x41, 0x4E, 0x2D, 0x53, 0x53, 0x43, 0x2D, 0x4D, 0x41, 0x53, 0x54, 0x52};
}
Key another_master() {
  return {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
}

// Any failed libcrypto step throws runtime_error, and so does an update that does not return
// exactly 16 bytes. With padding off, one 16-byte update gives exactly one block.
std::array<std::uint8_t, 16> aes_block(const Key& key, const std::array<std::uint8_t, 16>& in) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::array<std::uint8_t, 16> out{};
  int n = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 || n != 16)
    throw std::runtime_error("AES-128 unavailable");
  return out;
}

namespace {
// Joins first and then second into one block, dropping bytes past 16 and zero-filling a short
// input. For example, an 8-byte diversifier plus 8 bytes of text fill it exactly.
std::array<std::uint8_t, 16> block(const Bytes& first, const Bytes& second) {
  std::array<std::uint8_t, 16> b{};
  std::size_t i = 0;
  for (std::uint8_t x : first)
    if (i < 16) b[i++] = x;
  for (std::uint8_t x : second)
    if (i < 16) b[i++] = x;
  return b;
}
}  // namespace

Key card_key(const Key& master, std::uint8_t key_id, const Bytes& diversifier, const std::string& area_code) {
  const Key usage = aes_block(master, block({key_id}, {}));
  // The area code is cut or zero-padded to 6 bytes, so the text is always 8 bytes. For example,
  // "110" becomes 31 31 30 00 00 00 followed by 's' 'x'.
  Bytes text(area_code.begin(), area_code.end());
  text.resize(6, 0x00);
  text.push_back('s');
  text.push_back('x');
  Bytes div = diversifier;
  div.resize(8, 0x00);
  return aes_block(usage, block(div, text));
}

Key session_key(const Key& card_key, const Bytes& challenge) {
  Bytes c = challenge;
  c.resize(8, 0x00);
  return aes_block(card_key, block(c, {}));
}

Bytes encrypt(const Key& session, const Bytes& data16) {
  const auto c = aes_block(session, block(data16, {}));
  return Bytes(c.begin(), c.end());
}

Bytes external_auth_data(const Key& master, std::uint8_t key_id, const Bytes& diversifier, const std::string& area_code,
                         const Bytes& challenge) {
  const Bytes fixed{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  Bytes data = fixed;
  data.resize(16, 0x00);
  const Bytes c = encrypt(session_key(card_key(master, key_id, diversifier, area_code), challenge), data);
  Bytes out(8);
  // Folds the two halves of the cryptogram into 8 bytes. The fixed plaintext is then appended,
  // giving 16 bytes of command data.
  for (int i = 0; i < 8; ++i) out[i] = c[i] ^ c[i + 8];
  out.insert(out.end(), fixed.begin(), fixed.end());
  return out;
}

std::size_t reload_block_size(bool third_generation) { return third_generation ? 16 : 8; }

Bytes reload_keystream(const Key& session, std::size_t n) {
  // The keystream is the encryption of a zero block and does not depend on the data. Any n above
  // 16 is clipped to 16.
  Bytes k = encrypt(session, Bytes(16, 0x00));
  k.resize(std::min<std::size_t>(n, k.size()));
  return k;
}

Bytes reload_mac(const Key& session, const Bytes& header, const Bytes& secured) {
  Bytes text = header;
  text.insert(text.end(), secured.begin(), secured.end());
  // Pads with 80 and then zeros up to whole blocks. For example, a 5-byte header plus 16 secured
  // bytes is 21 bytes, becomes 22 with the 80, and is padded to 32.
  text.push_back(0x80);
  while (text.size() % 16 != 0) text.push_back(0x00);
  std::array<std::uint8_t, 16> chain{};
  for (std::size_t at = 0; at < text.size(); at += 16) {
    for (std::size_t i = 0; i < 16; ++i) chain[i] ^= text[at + i];
    chain = aes_block(session, chain);
  }
  return Bytes(chain.begin(), chain.begin() + 4);
}

Bytes pin_reload_command(const Key& master, const Bytes& diversifier, const std::string& area_code,
                         const Bytes& challenge, const std::string& pin, bool third_generation) {
  const Key s = session_key(card_key(master, kReloadKey, diversifier, area_code), challenge);
  const std::size_t n = reload_block_size(third_generation);
  Bytes block{0x06};
  // Packs pairs of digits into BCD, taking at most 3 bytes from the first 6 characters, so
  // "123456" becomes 12 34 56. A single trailing digit is dropped.
  for (std::size_t i = 0; i + 1 < pin.size() && i < 6; i += 2)
    block.push_back(static_cast<std::uint8_t>((pin[i] - '0') << 4 | (pin[i + 1] - '0')));
  block.resize(n, 0xFF);
  const Bytes k = reload_keystream(s, n);
  for (std::size_t i = 0; i < n; ++i) block[i] ^= k[i];
  // Lc counts the secured block plus the 4-byte MAC, for example 20 on a generation-3 card. The
  // MAC also covers this header, Lc included.
  const Bytes header{0x84, 0x24, 0x00, 0x01, static_cast<std::uint8_t>(n + 4)};
  Bytes command = header;
  command.insert(command.end(), block.begin(), block.end());
  const Bytes mac = reload_mac(s, header, block);
  command.insert(command.end(), mac.begin(), mac.end());
  return command;
}

}  // namespace ksim::ssc
