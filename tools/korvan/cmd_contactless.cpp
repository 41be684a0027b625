// korvan uid / mifare / iso15693: contactless cards from the command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "korvan.h"

namespace {

// A number in decimal or 0x-prefixed hexadecimal, at most `max`.
bool number(const std::string& s, unsigned long max, unsigned long& out) {
  // A leading '-' is refused because strtoul would accept it and negate the result; the empty
  // check is needed because strtoul on "" sets end at the terminator and would pass.
  if (s.empty() || s[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  // Base 0 takes decimal, 0x-prefixed hex, and octal after a leading 0, so "010" is 8.
  out = std::strtoul(s.c_str(), &end, 0);
  // The whole text must be consumed ("12x" fails), errno catches overflow, and the bound applies
  // last: "0x100" with max 255 is 256 and fails.
  return errno == 0 && end && *end == '\0' && out <= max;
}

// Takes "--NAME VALUE" or "--NAME=VALUE" out of args. Returns false when the
// option is given without a value.
bool take_option(std::vector<std::string>& args, const std::string& name, std::string& value, bool& given) {
  // value is left untouched when the option is absent, so the caller's default survives; when
  // repeated, the last occurrence wins.
  given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string opt = "--" + name;
    std::size_t used = 1;
    if (args[i] == opt) {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "korvan: %s needs a value\n", opt.c_str());
        return false;
      }
      value = args[i + 1];
      used = 2;
    } else if (args[i].rfind(opt + "=", 0) == 0) {
      value = args[i].substr(opt.size() + 1);
    } else {
      continue;
    }
    given = true;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(i), args.begin() + static_cast<std::ptrdiff_t>(i + used));
    // Steps back so that the loop's ++i looks again at index i, which now holds the argument that
    // followed the removed ones.
    --i;
  }
  return true;
}

// Removes every bare "--NAME"; a "--NAME=..." form does not match and stays in args.
bool take_flag(std::vector<std::string>& args, const std::string& name) {
  bool found = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--" + name) {
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      --i;
      found = true;
    }
  }
  return found;
}

// A reader opened for one command, closed on every way out.
class Reader {
 public:
  // The handle is opened in the constructor; a failed open leaves h_ at or below 0, which ok()
  // reports and the destructor skips.
  Reader() : h_(cli::open_reader()) {}
  ~Reader() {
    if (h_ > 0) ICC_Reader_Close(h_);
  }
  // Copying is deleted so the handle is closed by exactly one object.
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  long h() const { return h_; }
  bool ok() const { return h_ > 0; }

 private:
  long h_;
};

void explain(const char* what, long rc) {
  // A positive code is shown as a status byte from the reader; the named negative codes get their
  // own text and any other is printed raw.
  if (rc > 0) std::fprintf(stderr, "korvan: %s: the reader answered status 0x%02lX\n", what, rc);
  else if (rc == KORVAN_E_MIFARE)
    std::fprintf(stderr, "korvan: %s: refused (access conditions, not a value block, or out of range)\n", what);
  else if (rc == KORVAN_E_TRANSFER) std::fprintf(stderr, "korvan: %s: the reader did not answer\n", what);
  else if (rc == KORVAN_E_HEADER || rc == KORVAN_E_LOCAL)
    std::fprintf(stderr, "korvan: %s: malformed reply from the reader (%ld)\n", what, rc);
  else std::fprintf(stderr, "korvan: %s: failed (%ld)\n", what, rc);
}

// Request, anticollision and select; prints "no card" on failure.
bool single_out(long h, unsigned char* uid) {
  // The || chain stops at the first step that returns nonzero, and a failure at any step is
  // reported as an empty field; anticoll is the step that fills uid.
  if (PICC_Reader_SetTypeA(h) != 0 || PICC_Reader_Request(h) != 0 || PICC_Reader_anticoll(h, uid) != 0 ||
      PICC_Reader_Select(h) != 0) {
    std::fprintf(stderr, "korvan: no contactless card in the field\n");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- uid

int uid_cmd(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  std::string type = "a";
  bool given = false;
  if (!take_option(args, "type", type, given)) return 2;
  // Only lowercase "a" or "b" is accepted, and no other argument may remain.
  if (!args.empty() || (type != "a" && type != "b")) {
    std::fprintf(stderr, "usage: korvan uid [--type a|b]\n");
    return 2;
  }
  Reader r;
  if (!r.ok()) return 1;
  int rc = type == "a" ? PICC_Reader_SetTypeA(r.h()) : PICC_Reader_SetTypeB(r.h());
  if (rc != 0) {
    explain("card type", rc);
    return 1;
  }
  // Any nonzero answer to the request is reported as no card of that type.
  if (PICC_Reader_Request(r.h()) != 0) {
    std::fprintf(stderr, "korvan: no Type %c card in the field\n", type == "a" ? 'A' : 'B');
    return 1;
  }
  unsigned char uid[10] = {};
  // A non-negative result is the number of UID bytes written into uid.
  const int n = ICC_M1Uid(r.h(), uid);
  if (n < 0) {
    explain("anticollision", n);
    return 1;
  }
  std::printf("uid:    %s\n", cli::hex(uid, static_cast<std::size_t>(n), " ").c_str());
  // Room for ten digits and the terminator.
  char num[11] = {};
  rc = ICC_M1GetUid(r.h(), num);
  // A return code other than 0 or -1 prints no number line, and the command still exits 0.
  if (rc == 0) std::printf("number: %s\n", num);
  else if (rc == -1) std::printf("number: the same card as the one stored in LogSFZ.txt\n");
  return 0;
}

CLI_COMMAND("uid", "[--type a|b]", "the UID of the contactless card in the field (and its ten-digit number)",
            uid_cmd);

// ---------------------------------------------------------------- mifare

int sector_of(unsigned long block) {
  // Blocks 0 to 127 form sectors of 4 and later blocks sectors of 16 from sector 32: block 7 is
  // sector 1, block 130 sector 32, block 255 sector 39.
  return block < 128 ? static_cast<int>(block / 4) : static_cast<int>(32 + (block - 128) / 16);
}

void mifare_usage() {
  std::fprintf(stderr,
               "usage: korvan mifare read BLOCK [--key HEX12] [--key-b]\n"
               "       korvan mifare write BLOCK HEX32 [--key HEX12] [--key-b]\n"
               "       korvan mifare value BLOCK [get | init V | inc V | dec V] [--key HEX12] [--key-b]\n"
               "BLOCK is the absolute block number (0..255); the key defaults to FFFFFFFFFFFF (key A).\n");
}

int mifare_cmd(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  std::string key_text = "FFFFFFFFFFFF";
  bool given = false;
  // Options are taken out first, so they may stand anywhere among the positional arguments.
  if (!take_option(args, "key", key_text, given)) return 2;
  const bool key_b = take_flag(args, "key-b");
  std::vector<unsigned char> key;
  if (!cli::unhex(key_text, key) || key.size() != 6) {
    std::fprintf(stderr, "korvan: --key takes 12 hexadecimal digits\n");
    return 2;
  }
  unsigned long block = 0;
  // args[0] is the operation and args[1] the block; the block is checked here, before the
  // operation word.
  if (args.size() < 2 || !number(args[1], 255, block)) {
    mifare_usage();
    return 2;
  }
  const std::string op = args[0];
  std::vector<unsigned char> data;
  std::string value_op = "get";
  unsigned long value = 0;
  if (op == "read") {
    // The comma operator prints the usage and then returns 2.
    if (args.size() != 2) return mifare_usage(), 2;
  } else if (op == "write") {
    // The data must decode to exactly 16 bytes.
    if (args.size() != 3 || !cli::unhex(args[2], data) || data.size() != 16) {
      std::fprintf(stderr, "korvan: write takes the block number and 32 hexadecimal digits\n");
      return 2;
    }
  } else if (op == "value") {
    if (args.size() >= 3) value_op = args[2];
    const bool needs_value = value_op == "init" || value_op == "inc" || value_op == "dec";
    // "value BLOCK" and "value BLOCK get" read; the others take a value.
    const std::size_t want = needs_value ? 4 : (args.size() == 2 ? 2 : 3);
    // An unknown word such as "value 8 foo" fails the first test.
    if ((value_op != "get" && !needs_value) || args.size() != want ||
        (needs_value && !number(args[3], 0xFFFFFFFFul, value))) {
      mifare_usage();
      return 2;
    }
  } else {
    mifare_usage();
    return 2;
  }

  Reader r;
  if (!r.ok()) return 1;
  unsigned char uid[10] = {};
  // The card is selected before authenticating; the UID read here is not used afterwards.
  if (!single_out(r.h(), uid)) return 1;
  const int sector = sector_of(block);
  // --key-b selects 0x61, otherwise 0x60 is sent; authentication covers the block's whole sector.
  int rc = PICC_Reader_Authentication_Pass(r.h(), key_b ? 0x61 : 0x60, static_cast<unsigned char>(sector), key.data());
  if (rc != 0) {
    explain(("authentication of sector " + std::to_string(sector)).c_str(), rc);
    return 1;
  }
  // Cannot truncate, because the block was limited to 255.
  const auto addr = static_cast<unsigned char>(block);
  if (op == "read") {
    unsigned char out[16] = {};
    rc = PICC_Reader_Read(r.h(), addr, out);
    if (rc != 0) return explain("read", rc), 1;
    std::printf("%s\n", cli::hex(out, 16, " ").c_str());
    return 0;
  }
  if (op == "write") {
    rc = PICC_Reader_Write(r.h(), addr, data.data());
    if (rc != 0) return explain("write", rc), 1;
    std::printf("block %lu written\n", block);
    return 0;
  }
  // For "get", none of these branches run and rc is still 0 from authentication, so control goes
  // straight to the read.
  if (value_op == "init") rc = PICC_Reader_Initval(r.h(), addr, value);
  else if (value_op == "inc") rc = PICC_Reader_Increment(r.h(), addr, value);
  else if (value_op == "dec") rc = PICC_Reader_Decrement(r.h(), addr, value);
  if (rc != 0) {
    explain(value_op.c_str(), rc);
    return 1;
  }
  unsigned long now = 0;
  // After init, inc or dec, the block is read back, so the printed value is the one now stored.
  rc = PICC_Reader_Readval(r.h(), addr, &now);
  if (rc == KORVAN_E_MIFARE) {
    std::fprintf(stderr, "korvan: block %lu does not hold a value (or the reader refused it)\n", block);
    return 1;
  }
  if (rc != 0) return explain("read value", rc), 1;
  std::printf("value: %lu\n", now);
  return 0;
}

CLI_COMMAND("mifare", "read|write|value BLOCK ... [--key HEX12] [--key-b]",
            "read or write a Mifare Classic block, or read, set, raise or lower a value block", mifare_cmd);

// ---------------------------------------------------------------- iso15693

void vicc_usage() {
  std::fprintf(stderr,
               "usage: korvan iso15693 inventory | info | read BLOCK | write BLOCK HEX8 | lock BLOCK\n");
}

// No options are taken here; the arguments are used as given.
int vicc_cmd(const std::vector<std::string>& args) {
  if (args.empty()) return vicc_usage(), 2;
  const std::string& op = args[0];
  unsigned long block = 0;
  std::vector<unsigned char> data;
  const bool with_block = op == "read" || op == "write" || op == "lock";
  if (op != "inventory" && op != "info" && !with_block) return vicc_usage(), 2;
  // read, write and lock need a block number from 0 to 255.
  if (with_block && (args.size() < 2 || !number(args[1], 255, block))) return vicc_usage(), 2;
  if (op == "write" && (args.size() != 3 || !cli::unhex(args[2], data) || data.size() != 4)) {
    std::fprintf(stderr, "korvan: write takes the block number and 8 hexadecimal digits\n");
    return 2;
  }
  // Argument counts: write 3, read and lock 2, inventory and info 1, so a trailing extra such as
  // "read 3 x" is refused.
  if (args.size() != (op == "write" ? 3u : with_block ? 2u : 1u)) return vicc_usage(), 2;

  Reader r;
  if (!r.ok()) return 1;
  // One 28-byte buffer serves all five operations; only its leading bytes are printed.
  unsigned char out[28] = {};
  const auto blk = static_cast<unsigned char>(block);
  long rc;
  if (op == "inventory") rc = PICC_Reader_Inventory(r.h(), out);
  else if (op == "info") rc = PICC_Reader_SystemInfor(r.h(), out);
  else if (op == "read") rc = PICC_Reader_15693_Read(r.h(), blk, out);
  else if (op == "write") rc = PICC_Reader_15693_Write(r.h(), blk, data.data(), out);
  else rc = PICC_Reader_LockDataBlock(r.h(), blk, out);
  if (rc != 0) {
    explain(op.c_str(), rc);
    return 1;
  }
  if (op == "inventory") {
    // The reader passes the UID on as the tag sends it, least significant
    // byte first; it is printed the usual way round as well.
    std::string printed;
    // Walks from out[7] down to out[0]: sent as "11 22 33 44 55 66 77 88", the UID prints as
    // 8877665544332211.
    for (int i = 7; i >= 0; --i) printed += cli::hex(&out[i], 1);
    // The byte after the eight UID bytes is shown as the DSFID.
    std::printf("uid: %s (as sent: %s), DSFID %02X\n", printed.c_str(), cli::hex(out, 8, " ").c_str(), out[8]);
  } else if (op == "info") {
    // The first 14 bytes of the answer are printed raw.
    std::printf("%s\n", cli::hex(out, 14, " ").c_str());
  } else if (op == "read") {
    std::printf("%s\n", cli::hex(out, 4, " ").c_str());
  } else {
    std::printf("block %lu %s\n", block, op == "write" ? "written" : "locked");
  }
  return 0;
}

// The Registrar objects have static storage inside the anonymous namespace too, so they still run
// at start-up.
CLI_COMMAND("iso15693", "inventory|info|read|write|lock [BLOCK] [HEX8]",
            "ISO 15693 tag: find it, show its system information, read, write or lock a block", vicc_cmd);

}  // namespace
