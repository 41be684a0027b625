// Verifying and changing the PIN of the social security application
// (iVerifyPIN, iChangePIN). One procedure: find the card, select the
// application and its card-information file, close the reader while the
// cardholder types on the PIN pad (the pad and the reader share the one
// current connection), open it again and send one PIN command to the card
// found. What differs between the two is data: the entries asked for, the
// command built from them and the message of success.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>

#include "pin/pin.h"
#include "ssc/ssc.h"

namespace korvan::pin {

namespace {

using namespace korvan::ssc;

// The card search by iType: 1 contact, 2 contactless, 3 contact first, 4
// contactless first. The contact card counts as present unless the slot
// reports no card, or (iType 3) unless it does not power up.
const Search kSearches[] = {
    {{Iface::Contact, Status::Decides}, std::nullopt},
    {{Iface::Contactless}, std::nullopt},
    {{Iface::Contact, Status::Before}, Attempt{Iface::Contactless}},
    {{Iface::Contactless, Status::None, false, false}, Attempt{Iface::Contact, Status::Decides}},
};

constexpr char kNoCard[] = "无卡";
constexpr char kRefused[] = "PIN校验失败，剩余次数为：";
// The cardholder's time for each entry, in seconds.
constexpr unsigned char kEntryTimeout = 48;
constexpr std::size_t kMaxEntries = 3;

// Selecting the application and its card-information file before the PIN
// command: only a failing file selection stops the operation.
const Row kSelect[] = {
    {&steps::kSelectApp},
    {&steps::kSelectEf05ById, {Test::Negative, {-1, "指令执行错误05"}}},
    {&steps::kRecord01ById},
};

// A PIN command as hex text: CLA INS P1 P2, the data length Lc printed in
// decimal (the data is at most 7 bytes: one digit), then the data's hex
// digits (a PIN's six digits are its three BCD bytes).
struct PinCommand {
  Secret<64> text;
  void build(std::string_view header, std::initializer_list<std::string_view> data) {
    std::size_t at = 0;
    auto add = [&](std::string_view s) {
      const std::size_t n = std::min(s.size(), text.size() - 1 - at);
      std::memcpy(text.data() + at, s.data(), n);
      at += n;
    };
    std::size_t digits = 0;
    for (std::string_view d : data) digits += d.size();
    char lc[8];
    std::snprintf(lc, sizeof lc, "%d", static_cast<int>(digits / 2));
    add(header);
    add(lc);
    for (std::string_view d : data) add(d);
  }
};

struct Operation {
  std::span<const unsigned char> prompts;
  // Whether the last two entries are the new PIN and its confirmation.
  bool confirmed;
  void (*command)(PinCommand& c, const Entry* entries);
  const char* success;
};

constexpr unsigned char kVerifyPrompts[] = {kPromptVerify};
constexpr unsigned char kChangePrompts[] = {kPromptCurrent, kPromptNew, kPromptNewAgain};

const Operation kVerify{
    kVerifyPrompts,
    false,
    [](PinCommand& c, const Entry* e) { c.build("002000000", {e[0].buffer.text()}); },
    "校验成功",
};
// The new PIN is taken from the confirmation.
const Operation kChange{
    kChangePrompts,
    true,
    [](PinCommand& c, const Entry* e) { c.build("805e01000", {e[0].buffer.text(), "ff", e[2].buffer.text()}); },
    "修改成功",
};

long run(int type, char* out, const Operation& op) {
  std::optional<Found> found;
  {
    const OwnedReader reader;
    if (!reader.ok()) {
      put_text(out, "读卡器连接错");
      return KORVAN_E_OPEN;
    }
    // Outside 1 to 4 no interface is chosen, so no card is found.
    if (type < 1 || type > 4 || !(found = find_card(reader.handle(), kSearches[type - 1]))) {
      put_text(out, kNoCard);
      return -2;
    }
    Session s(reader.handle(), found->iface);
    if (auto f = s.run(kSelect)) {
      if (f->message) put_text(out, f->message);
      return f->code;
    }
  }

  Entry entries[kMaxEntries];
  if (const int failed = enter_pins(kEntryTimeout, op.prompts, entries); failed >= 0) {
    // The pad's message (or nothing) and its code.
    put_text(out, entries[failed].buffer.text());
    return entries[failed].result;
  }
  const std::size_t n = op.prompts.size();
  if (op.confirmed && entries[n - 2].buffer.text() != entries[n - 1].buffer.text()) {
    put_text(out, "两次输入密码不一致");
    return -34;
  }
  PinCommand cmd;
  op.command(cmd, entries);

  // The card stays powered while the reader is closed; the command goes to
  // the card found before. A reader that does not open again fails the
  // exchange, which the command reports like any failed exchange.
  const OwnedReader reader;
  const int rc = found->iface == Iface::Contact ? ExcuteICCPIN(reader.handle(), cmd.text.data())
                                                : PICCExcutePIN(reader.handle(), cmd.text.data());
  if (rc == 0) {
    put_text(out, op.success);
    return 0;
  }
  put_text(out, std::string(kRefused) + std::to_string(rc));
  return -51;
}

}  // namespace

}  // namespace korvan::pin

extern "C" KORVAN_API long iVerifyPIN(int iType, char* pOutInfo) {
  return korvan::guarded([&] { return korvan::pin::run(iType, pOutInfo, korvan::pin::kVerify); });
}

extern "C" KORVAN_API long iChangePIN(int iType, char* pOutInfo) {
  return korvan::guarded([&] { return korvan::pin::run(iType, pOutInfo, korvan::pin::kChange); });
}
