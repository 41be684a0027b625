// korvan pin: verify or change the social security card's PIN on the PIN
// pad. korvan hsm: the read and the PIN reload in which a host security
// module computes the cryptograms; each request for the HSM is printed on a
// line of its own ("hsm request: TEXT") and its answer is read from standard
// input, one line each, typed or piped in.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"
#include "korvan.h"

namespace {

// The outcome of a library call: the text on standard output, "error CODE:
// TEXT" for a failure; the tool's exit status.
int outcome(const char* what, long rc, const std::vector<char>& text) {
  if (rc != 0) {
    std::printf("error %ld%s%s\n", rc, text[0] ? ": " : "", text.data());
    return 1;
  }
  if (text[0]) std::printf("%s\n", text.data());
  else std::printf("%s: done\n", what);
  return 0;
}

int pin(const std::vector<std::string>& args) {
  if (args.empty() || (args[0] != "verify" && args[0] != "change")) {
    std::fprintf(stderr, "korvan pin: verify or change\n");
    return 2;
  }
  int type = 3;  // contact card first, then contactless
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--type" && i + 1 < args.size()) {
      char* end = nullptr;
      type = static_cast<int>(std::strtol(args[++i].c_str(), &end, 10));
      if (*end != '\0') {
        std::fprintf(stderr, "korvan pin: --type takes a number (1 contact, 2 contactless, 3, 4)\n");
        return 2;
      }
    } else {
      std::fprintf(stderr, "korvan pin: unexpected argument '%s'\n", args[i].c_str());
      return 2;
    }
  }
  std::fprintf(stderr, "korvan pin: enter the PIN on the reader's PIN pad\n");
  std::vector<char> text(256, 0);
  const long rc = args[0] == "verify" ? iVerifyPIN(type, text.data()) : iChangePIN(type, text.data());
  return outcome(args[0].c_str(), rc, text);
}

// Prints a request for the HSM and reads its answer.
bool ask_hsm(const std::vector<char>& request, std::string& answer) {
  std::printf("hsm request: %s\n", request.data());
  std::fflush(stdout);
  std::fprintf(stderr, "hsm answer: ");
  if (!std::getline(std::cin, answer)) {
    std::fprintf(stderr, "\nkorvan hsm: no answer from the HSM\n");
    return false;
  }
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return true;
}

int hsm(const std::vector<std::string>& args) {
  if (args.size() != 1 || (args[0] != "read" && args[0] != "reload")) {
    std::fprintf(stderr, "korvan hsm: read or reload\n");
    return 2;
  }
  std::vector<char> text(1024, 0);
  std::string answer;
  if (args[0] == "read") {
    long rc = iReadCardBas_HSM_Step1(3, text.data());
    if (rc != 0) return outcome("read", rc, text);
    if (!ask_hsm(text, answer)) return 1;
    std::vector<char> record(1024, 0);
    rc = iReadCardBas_HSM_Step2(answer.data(), record.data());
    return outcome("read", rc, record);
  }
  char card_info[] = "";
  long rc = iReloadPIN_HSM_Step1(3, card_info, text.data());
  if (rc != 0) return outcome("reload", rc, text);
  if (!ask_hsm(text, answer)) return 1;
  std::fprintf(stderr, "korvan hsm: enter the new PIN twice on the reader's PIN pad\n");
  std::vector<char> request(1024, 0);
  rc = iReloadPIN_HSM_Step2(answer.data(), request.data());
  if (rc != 0) return outcome("reload", rc, request);
  if (!ask_hsm(request, answer)) return 1;
  std::vector<char> verdict(1024, 0);
  rc = iReloadPIN_HSM_Step3(answer.data(), verdict.data());
  return outcome("reload", rc, verdict);
}

}  // namespace

CLI_COMMAND("pin", "verify|change [--type N]",
            "verify or change the social security card's PIN on the PIN pad (type: 1 contact, 2 contactless, "
            "3 contact first, 4 contactless first)",
            pin);
CLI_COMMAND("hsm", "read|reload",
            "the card read or the PIN reload with a host security module: prints each request, reads each "
            "answer from standard input",
            hsm);
