/*
 * Answers the test HSM's three requests. Each method splits the request text on "|" and checks the
 * field count and fixed fields. It then takes the diversifier from reset information: from the
 * text itself for the read, and from the given CardIdentity for the reload. Finally it hands the
 * master key, diversifier, area code and challenge to the key helper and returns the result as hex
 * digits. A text that fails any check gets std::nullopt.
 */
#include "test_hsm.h"

#include "ksim/reader.h"

namespace pintest {

namespace {

using ksim::Bytes;
namespace sc = ksim::ssc;

bool is_hex(const std::string& s, std::size_t digits) {
  if (s.size() != digits) return false;
  // The cast to unsigned char keeps isxdigit defined for characters with the high bit set.
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The diversifier: the last 8 bytes of the 13-byte reset information.
std::optional<Bytes> diversifier(const std::string& resetinfo) {
  // Exactly 26 digits decode to 13 bytes, so end() - 8 stays in range and yields bytes 5 to 12.
  if (!is_hex(resetinfo, 26)) return std::nullopt;
  const Bytes all = ksim::unhex(resetinfo);
  return Bytes(all.end() - 8, all.end());
}

}  // namespace

std::vector<std::string> split_fields(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '|') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // Empty fields are kept, so "a||b|" gives three fields and field positions stay fixed.
  return out;
}

std::optional<std::string> TestHsm::answer_read(const std::string& step1) const {
  // area | reset info | algorithm | icno | challenge 1 | 0102030405060708 |
  // challenge 2 | version-3 marker | 000000000000 | serial |
  const auto f = split_fields(step1);
  // Field 7, the version marker, is not checked, so it may be empty or filled.
  if (f.size() != 10 || f[5] != "0102030405060708" || f[8] != "000000000000" || !is_hex(f[6], 16)) return std::nullopt;
  const auto div = diversifier(f[1]);
  if (!div) return std::nullopt;
  const Bytes data = sc::external_auth_data(master_, 0x0A, *div, f[0], ksim::unhex(f[6]));
  return "0|" + ksim::hex(data, "") + "|";
}

std::optional<std::string> TestHsm::answer_reload_auth(const std::string& step1, const CardIdentity& card) const {
  // algorithm | 0090 | challenge | 0102030405060708 |
  const auto f = split_fields(step1);
  if (f.size() != 4 || (f[0] != "03" && f[0] != "01") || f[1] != "0090" || !is_hex(f[2], 16) ||
      f[3] != "0102030405060708")
    return std::nullopt;
  const auto div = diversifier(card.resetinfo);
  if (!div) return std::nullopt;
  return ksim::hex(sc::external_auth_data(master_, sc::kReloadKey, *div, card.areacode, ksim::unhex(f[2])), "");
}

std::optional<std::string> TestHsm::answer_reload(const std::string& step2, const CardIdentity& card) const {
  // algorithm | 0173 | challenge | command header | new PIN |
  const auto f = split_fields(step2);
  if (f.size() != 5 || f[1] != "0173" || !is_hex(f[2], 16) || f[4].size() != 6) return std::nullopt;
  // The algorithm code and command header must match as a pair; the result is passed on as
  // `third`.
  const bool third = f[0] == "03" && f[3] == "8424000114";
  const bool other = f[0] == "01" && f[3] == "842400010C";
  if (!third && !other) return std::nullopt;
  // The new PIN must be exactly six ASCII digits.
  for (char c : f[4])
    if (c < '0' || c > '9') return std::nullopt;
  const auto div = diversifier(card.resetinfo);
  if (!div) return std::nullopt;
  return ksim::hex(sc::pin_reload_command(master_, *div, card.areacode, ksim::unhex(f[2]), f[4], third), "");
}

}  // namespace pintest
