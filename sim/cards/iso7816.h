// A generic ISO/IEC 7816-4 card: a file tree (MF, DFs, transparent and
// record EFs) with SELECT, READ BINARY, READ RECORD, GET CHALLENGE and GET
// RESPONSE. Card models of later subsystems (social security card, PSAM,
// bank card) derive from it: they build their files in the constructor and
// override only what differs (`handle` for instructions of their own, `fci`
// for their select answers, `deliver` for transport behaviour, `random` for
// known challenges).
//
// T0Card is the same card as a T=0 card answers: data waiting behind 61xx
// (fetched with GET RESPONSE) and 6Cxx when Le does not match.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cards/card.h"

namespace ksim {

// Status words the card models use.
namespace sw_code {
constexpr std::uint16_t kOk = 0x9000;
constexpr std::uint16_t kEndReached = 0x6282;    // end of file/record before Le bytes
constexpr std::uint16_t kWrongLength = 0x6700;   // Lc/Le inconsistent with the command
constexpr std::uint16_t kIncompatible = 0x6981;  // command incompatible with file structure
constexpr std::uint16_t kNoCurrentEf = 0x6986;   // command not allowed (no current EF)
constexpr std::uint16_t kConditions = 0x6985;    // conditions of use not satisfied
constexpr std::uint16_t kNotFound = 0x6A82;      // file or application not found
constexpr std::uint16_t kRecordNotFound = 0x6A83;
constexpr std::uint16_t kBadP1P2 = 0x6A86;
constexpr std::uint16_t kOffsetBeyond = 0x6B00;  // wrong parameters (offset outside the EF)
constexpr std::uint16_t kInsUnknown = 0x6D00;
constexpr std::uint16_t kClaUnknown = 0x6E00;
}  // namespace sw_code

// A short command APDU, parsed (ISO 7816-3 cases 1 to 4).
struct Apdu {
  std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  Bytes data;  // command data (Lc bytes)
  bool has_lc = false;
  bool has_le = false;
  std::size_t le = 0;  // as sent (0 means 256 for a short Le)
  Bytes raw;

  std::size_t ne() const { return has_le ? (le == 0 ? 256 : le) : 0; }
  // Case 1 to 4 from the length; nullopt when Lc does not match the length.
  static std::optional<Apdu> parse(const Bytes& b);
};

class Iso7816Card : public Card {
 public:
  enum class Kind { DF, Transparent, Records };
  struct File {
    Kind kind = Kind::DF;
    std::uint16_t fid = 0;
    Bytes name;                  // DF name (AID), may be empty
    std::uint8_t sfi = 0;        // short EF identifier, 0 for none
    Bytes data;                  // transparent EF
    std::vector<Bytes> records;  // record EF (record 1 first)
    File* parent = nullptr;
    std::vector<std::unique_ptr<File>> children;
  };

  explicit Iso7816Card(Bytes atr);

  Bytes atr() const override { return atr_; }
  void set_atr(Bytes atr) { atr_ = std::move(atr); }
  void power_on() override { reset(); }
  void power_off() override { reset(); }
  void reset() override;
  Bytes apdu(const Bytes& command) override;

  // ---- building the file tree (MF is 3F00)
  File& mf() { return *mf_; }
  File& add_df(File& parent, std::uint16_t fid, Bytes name = {});
  File& add_binary(File& parent, std::uint16_t fid, Bytes data, std::uint8_t sfi = 0);
  File& add_records(File& parent, std::uint16_t fid, std::vector<Bytes> records, std::uint8_t sfi = 0);

  // ---- inspection for tests
  const std::vector<Bytes>& commands() const { return commands_; }  // every APDU received
  const Bytes& last_challenge() const { return challenge_; }
  const File* current_df() const { return df_; }
  const File* current_ef() const { return ef_; }
  // Every challenge comes from this seed (xorshift), so runs repeat.
  void seed(std::uint64_t s) { rng_ = s ? s : 1; }

 protected:
  // Instruction dispatch; a derived card handles its own instructions and
  // passes the rest here. Returns the whole response APDU.
  virtual Bytes handle(const Apdu& a);
  virtual Bytes select(const Apdu& a);
  virtual Bytes read_binary(const Apdu& a);
  virtual Bytes read_record(const Apdu& a);
  virtual Bytes get_challenge(const Apdu& a);
  virtual Bytes get_response(const Apdu& a);
  // Answer to a successful SELECT that asks for it (P2 other than 0C).
  virtual Bytes fci(const File& f) const;
  // Turns a command's available data and status into the response: up to
  // Ne bytes; when the card has fewer than an explicit Le asks for, the data
  // it has with 6282.
  virtual Bytes deliver(const Apdu& a, Bytes data, std::uint16_t sw);
  virtual Bytes random(std::size_t n);

  // Data waiting for GET RESPONSE (dropped by any other command).
  Bytes pending_;

  // Lookups under the current DF.
  File* child(File& df, std::uint16_t fid, std::optional<Kind> want = std::nullopt);
  File* by_sfi(File& df, std::uint8_t sfi);
  File* by_name(File& from, const Bytes& name, bool prefix);
  File* df_ = nullptr;
  File* ef_ = nullptr;

 private:
  Bytes atr_;
  std::unique_ptr<File> mf_;
  std::vector<Bytes> commands_;
  Bytes challenge_;
  std::uint64_t rng_ = 0x9E3779B97F4A7C15ull;
};

// The same card behind the T=0 transport rules: a command with command data
// (or without Le) that produces data answers 61xx and keeps the data for GET
// RESPONSE; a command with Le that does not match the data it has answers
// 6Cxx (the exact length) and nothing else.
class T0Card : public Iso7816Card {
 public:
  using Iso7816Card::Iso7816Card;

 protected:
  Bytes deliver(const Apdu& a, Bytes data, std::uint16_t sw) override;
};

// Answers to reset covering each way power-on negotiates speed.
namespace atrs {
// 3B 00: no interface bytes, no historical bytes.
Bytes bare();
// TA1 absent (T0 = 0x0K): nothing to negotiate.
Bytes no_ta1();
// TA1 = ta1 and no TD1: negotiable, the host sends PPS.
Bytes ta1_only(std::uint8_t ta1 = 0x13);
// TA1 and TD1 (protocol T=0) without TA2: negotiable, the host sends PPS.
// with_tb1_tc1 puts TB1 and TC1 between them.
Bytes ta1_td1(std::uint8_t ta1 = 0x13, bool with_tb1_tc1 = false);
// TA1, TD1 with TA2: specific mode. ta2 bit 0x10 set: implicit parameters.
Bytes specific(std::uint8_t ta1 = 0x95, std::uint8_t ta2 = 0x00);
}  // namespace atrs

// The sample cards the reader holds by default: a user card and a SAM, each
// with a small file tree (see sim/cards/iso7816.cpp for their contents);
// t0 gives the same card with the T=0 answers.
std::shared_ptr<Iso7816Card> sample_user_card(bool t0 = false);
std::shared_ptr<Iso7816Card> sample_sam_card(bool t0 = false);

}  // namespace ksim
