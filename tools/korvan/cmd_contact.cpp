// korvan atr / korvan apdu: power a contact card or SAM and talk to it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "korvan.h"

namespace {

// Pairs a name accepted after --slot with the slot number that take_slot hands back for it.
struct SlotName {
  const char* name;
  unsigned char slot_no;
};
constexpr SlotName kSlots[] = {{"user", 0x01}, {"sam1", 0x11}, {"sam2", 0x12}, {"sam3", 0x13}, {"sam4", 0x14}};

// Takes "--slot NAME" (or "--slot=NAME") out of args; false on a bad name.
bool take_slot(std::vector<std::string>& args, unsigned char& slot_no, std::string& name) {
  // Defaults are set before the scan, so arguments without any --slot select the user slot 0x01.
  slot_no = 0x01;
  name = "user";
  // Every --slot in the list is consumed; each match overwrites slot_no and name, so the last one
  // given wins.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string value;
    // Counts the arguments the option takes up: 1 for "--slot=NAME", 2 for "--slot" followed by
    // its value.
    std::size_t used = 1;
    if (args[i] == "--slot") {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "korvan: --slot needs a slot name (user, sam1..sam4)\n");
        return false;
      }
      value = args[i + 1];
      used = 2;
    } else if (args[i].rfind("--slot=", 0) == 0) {
      value = args[i].substr(7);
    } else {
      continue;
    }
    bool known = false;
    // Matching is exact and case sensitive, so "SAM1" is refused.
    for (const auto& s : kSlots)
      if (value == s.name) {
        slot_no = s.slot_no;
        name = s.name;
        known = true;
      }
    if (!known) {
      std::fprintf(stderr, "korvan: unknown slot '%s' (user, sam1..sam4)\n", value.c_str());
      return false;
    }
    // Removes the option and its value; the --i makes the loop's ++i revisit index i, which now
    // holds the next argument (at i == 0 the unsigned wrap and increment bring it back to 0).
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + used));
    --i;
  }
  return true;
}

// Turns a negative code from ICC_Reader_pre_PowerOn into text; any code not listed gets the
// generic message.
const char* power_error(long rc) {
  switch (rc) {
    case -4:
      return "no card in the slot, or the card did not answer";
    case -1:
      return "the card did not confirm the speed negotiation";
    case KORVAN_E_TRANSFER:
      return "the reader did not answer";
    case KORVAN_E_HEADER:
      return "malformed reply from the reader";
    default:
      return "power-on failed";
  }
}

// Cold reset of the slot; prints the ATR or the failure. Returns the ATR
// length or the negative code.
long power(long h, unsigned char slot_no, const std::string& name, bool print) {
  unsigned char atr[64] = {};
  const long n = ICC_Reader_pre_PowerOn(h, slot_no, atr);
  // Only negative values are failures; they are printed with both the text and the raw code, while
  // 0 counts as success and prints an empty line.
  if (n < 0) {
    std::fprintf(stderr, "korvan: %s: %s (%ld)\n", name.c_str(), power_error(n), n);
    return n;
  }
  // apdu passes print as false because it only needs the card powered, not its ATR shown.
  if (print) std::printf("%s\n", cli::hex(atr, static_cast<std::size_t>(n), " ").c_str());
  return n;
}

std::string sw_meaning(unsigned sw) {
  // sw1 is the high byte and sw2 the low one: 0x6A82 gives sw1 0x6A and sw2 0x82.
  const unsigned sw1 = sw >> 8, sw2 = sw & 0xFF;
  char buf[96];
  // Any 90xx counts as success, not only 9000.
  if (sw1 == 0x90) return "success";
  if (sw1 == 0x61) {
    // An sw2 of 0 stands for 256, so 0x6100 reads "256 more bytes waiting".
    std::snprintf(buf, sizeof buf, "%u more bytes waiting (GET RESPONSE)", sw2 ? sw2 : 256);
    return buf;
  }
  if (sw1 == 0x6C) {
    std::snprintf(buf, sizeof buf, "wrong Le: the card has %u bytes", sw2 ? sw2 : 256);
    return buf;
  }
  if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
    // The low nibble is the count: 0x63C2 reads "2 tries left".
    std::snprintf(buf, sizeof buf, "verification failed, %u tries left", sw2 & 0x0F);
    return buf;
  }
  struct Known {
    unsigned sw;
    const char* text;
  };
  static const Known known[] = {
      {0x6281, "part of the data may be corrupted"},
      {0x6282, "end of file or record reached before Le bytes"},
      {0x6283, "selected file invalidated"},
      {0x6300, "verification failed"},
      {0x6581, "memory failure"},
      {0x6700, "wrong length"},
      {0x6881, "logical channel not supported"},
      {0x6882, "secure messaging not supported"},
      {0x6981, "command incompatible with file structure"},
      {0x6982, "security status not satisfied"},
      {0x6983, "authentication method blocked"},
      {0x6984, "referenced data invalidated"},
      {0x6985, "conditions of use not satisfied"},
      {0x6986, "command not allowed (no current EF)"},
      {0x6987, "expected secure messaging data objects missing"},
      {0x6988, "secure messaging data objects incorrect"},
      {0x6A80, "incorrect parameters in the data field"},
      {0x6A81, "function not supported"},
      {0x6A82, "file or application not found"},
      {0x6A83, "record not found"},
      {0x6A84, "not enough memory space in the file"},
      {0x6A86, "incorrect parameters P1-P2"},
      {0x6A88, "referenced data not found"},
      {0x6B00, "wrong parameters P1-P2 (offset outside the EF)"},
      {0x6D00, "instruction not supported"},
      {0x6E00, "class not supported"},
      {0x6F00, "no precise diagnosis"},
  };
  // Exact codes are looked up only after the families above, so 0x63C0 never reaches 0x6300 here.
  for (const auto& k : known)
    if (k.sw == sw) return k.text;
  // Unlisted 62xx and 63xx become "warning", 64xx to 6Fxx "error"; anything else, such as 0x9100,
  // is "unknown status".
  if (sw1 == 0x62 || sw1 == 0x63) return "warning";
  if (sw1 >= 0x64 && sw1 <= 0x6F) return "error";
  return "unknown status";
}

// Exit status 2 for bad arguments (the reader is never opened), 1 when the reader or the power-on
// fails, 0 otherwise.
int atr_cmd(const std::vector<std::string>& in) {
  // A copy, because take_slot removes the options it takes.
  std::vector<std::string> args = in;
  unsigned char slot_no;
  std::string name;
  if (!take_slot(args, slot_no, name)) return 2;
  if (!args.empty()) {
    std::fprintf(stderr, "korvan: atr takes no argument but --slot\n");
    return 2;
  }
  // open_reader prints its own message on failure.
  long h = cli::open_reader();
  if (h <= 0) return 1;
  const long n = power(h, slot_no, name, true);
  ICC_Reader_Close(h);
  return n < 0 ? 1 : 0;
}

// All APDUs are parsed and checked before the reader is opened, so one bad argument sends nothing
// to the card.
int apdu_cmd(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  unsigned char slot_no;
  std::string name;
  if (!take_slot(args, slot_no, name)) return 2;
  if (args.empty()) {
    std::fprintf(stderr, "korvan: apdu needs at least one APDU in hex\n");
    return 2;
  }
  std::vector<std::vector<unsigned char>> apdus;
  for (const auto& a : args) {
    std::vector<unsigned char> bytes;
    if (!cli::unhex(a, bytes) || bytes.size() < 4) {
      std::fprintf(stderr, "korvan: '%s' is not an APDU in hex (at least 4 bytes)\n", a.c_str());
      return 2;
    }
    apdus.push_back(std::move(bytes));
  }
  long h = cli::open_reader();
  if (h <= 0) return 1;
  int status = 0;
  // The card is powered once, without printing the ATR, and every APDU then goes to that same
  // session.
  if (power(h, slot_no, name, false) < 0) {
    status = 1;
  } else {
    // One response buffer is allocated and reused for every exchange.
    std::vector<unsigned char> resp(0xFFFF);
    for (auto& apdu : apdus) {
      std::printf("> %s\n", cli::hex(apdu.data(), apdu.size(), " ").c_str());
      const long n = ICC_Reader_Application(h, slot_no, static_cast<long>(apdu.size()), apdu.data(), resp.data());
      // A failed exchange stops the sequence; the APDUs after it are not sent.
      if (n < 0) {
        std::printf("< exchange failed (%ld)\n", n);
        status = 1;
        break;
      }
      // A reply shorter than a status word is printed raw and marks the run as failed, but the
      // next APDU is still sent.
      if (n < 2) {
        std::printf("< %s (no status word)\n", cli::hex(resp.data(), static_cast<std::size_t>(n), " ").c_str());
        status = 1;
        continue;
      }
      // The last two bytes are SW1 SW2: a 4-byte reply "6F 00 90 00" prints "6F 00" as data, then
      // "9000: success".
      const unsigned sw =
          static_cast<unsigned>(resp[static_cast<std::size_t>(n) - 2] << 8 | resp[static_cast<std::size_t>(n) - 1]);
      if (n > 2) std::printf("< %s\n", cli::hex(resp.data(), static_cast<std::size_t>(n) - 2, " ").c_str());
      std::printf("< %04X: %s\n", sw, sw_meaning(sw).c_str());
    }
  }
  // The exit status reflects only reader-level failures; a card error such as 6A82 still leaves it
  // 0.
  ICC_Reader_Close(h);
  return status;
}

}  // namespace

// Registration runs during static initialisation through a Registrar whose name is built from
// __LINE__, so two CLI_COMMAND uses may not share a line.
CLI_COMMAND("atr", "[--slot user|sam1..sam4]", "cold-reset a contact card or SAM and print its ATR", atr_cmd);
CLI_COMMAND("apdu", "[--slot user|sam1..sam4] HEX...", "power a contact card or SAM, send each APDU, print the answers",
            apdu_cmd);
