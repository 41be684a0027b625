// korvan ssc: read the social security card (the PSAM in SAM slot 1
// authenticates the terminal to third-generation cards).
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "korvan.h"

namespace {

int ssc(const std::vector<std::string>& args) {
  int type = 3;  // contact card first, then contactless
  bool json = false, chosen = false;
  for (const std::string& a : args) {
    if (a == "--contact" || a == "--contactless" || a == "--auto") {
      type = a == "--contact" ? 1 : a == "--contactless" ? 2 : 3;
      chosen = a != "--auto";
    } else if (a == "--json") {
      json = true;
    } else {
      std::fprintf(stderr, "korvan ssc: unexpected argument '%s'\n", a.c_str());
      return 2;
    }
  }
  if (json) {
    if (chosen) {
      std::fprintf(stderr, "korvan ssc: --json reads the contact card first, then the contactless one (--auto)\n");
      return 2;
    }
    long h = cli::open_reader();
    if (h <= 0) return 1;
    std::vector<char> text(1024, 0);
    const int rc = readTSiWeb(h, text.data());
    ICC_Reader_Close(h);
    if (rc != 0) {
      std::printf("error %d: no social security card could be read\n", rc);
      return 1;
    }
    std::printf("%s\n", text.data());
    return 0;
  }
  // iReadCardBas opens and closes the reader itself.
  std::vector<char> text(512, 0);
  const long rc = iReadCardBas(type, text.data());
  if (rc != 0) {
    std::printf("error %ld%s%s\n", rc, text[0] ? ": " : "", text.data());
    return 1;
  }
  std::printf("%s\n", text.data());
  return 0;
}

}  // namespace

CLI_COMMAND("ssc", "[--contact|--contactless|--auto] [--json]",
            "read the social security card: its '|' record or its JSON text", ssc);
