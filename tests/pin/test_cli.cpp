// korvan pin and korvan hsm as a user runs them, through korvan-virtual
// with the keyboard-mode reader's PIN pad: the cardholder's entries come
// from the profile (confirmed before the pad is asked, so nothing waits in
// real time), and the HSM's answers are written to the tool's standard
// input by the test HSM as each request appears.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "test_hsm.h"

extern char** environ;

namespace {

using pintest::CardIdentity;
using pintest::TestHsm;

struct Outcome {
  int status = -1;
  std::string out;
};

// Answers one request line ("hsm request: TEXT"), or gives nothing.
using Hsm = std::function<std::optional<std::string>(const std::string& request)>;

// Runs korvan-virtual ARGS with pipes on the tool's standard input and
// output; each request line is answered by `hsm`.
Outcome run(const std::vector<std::string>& args, const Hsm& hsm = nullptr) {
  std::vector<std::string> argv_s = {KORVAN_VIRTUAL};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    const std::string item = *e;
    if (item.rfind("LD_PRELOAD=", 0) == 0 || item.rfind("UMOCKDEV_DIR=", 0) == 0 || item.rfind("KORVAN_SIM=", 0) == 0)
      continue;
    env_s.push_back(item);
  }
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  Outcome r;
  if (spawned != 0) {
    close(in[1]);
    close(out[0]);
    return r;
  }
  std::FILE* from = fdopen(out[0], "r");
  char line[4096];
  while (std::fgets(line, sizeof line, from)) {
    const std::string text = line;
    r.out += text;
    const std::string prefix = "hsm request: ";
    if (hsm && text.rfind(prefix, 0) == 0) {
      std::string request = text.substr(prefix.size());
      if (!request.empty() && request.back() == '\n') request.pop_back();
      const std::string answer = hsm(request).value_or("") + "\n";
      if (write(in[1], answer.data(), answer.size()) < 0) break;
    }
  }
  std::fclose(from);
  close(in[1]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

const std::vector<std::string> kCard = {"--keyboard", "--set", "contact.user=ssc"};

std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(PinTool, VerifyAndChange) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"verify", with(kCard, {"--set", "pinpad.entries=123456@0", KORVAN_CLI, "pin", "verify", "--type", "1"}), 0,
       "校验成功\n"},
      {"verify, wrong PIN",
       with(kCard, {"--set", "pinpad.entries=000000@0", KORVAN_CLI, "pin", "verify", "--type", "1"}), 1,
       "error -51: PIN校验失败，剩余次数为：2\n"},
      {"change", with(kCard, {"--set", "pinpad.entries=123456@0,246801@0,246801@0", KORVAN_CLI, "pin", "change"}), 0,
       "修改成功\n"},
      {"change, cancelled", with(kCard, {"--set", "pinpad.entries=123456@0,cancel@0", KORVAN_CLI, "pin", "change"}),
       1, "error -3\n"},
      {"no PIN pad", {"--set", "contact.user=ssc", KORVAN_CLI, "pin", "verify"}, 1, "error -11: 打开键盘失败！\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    // The tool's last line (the library may print its own lines before it).
    ASSERT_GE(r.out.size(), c.out.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.out.size()), c.out) << r.out;
  }
}

TEST(PinTool, HsmReadAndReload) {
  const TestHsm hsm;
  // The sample card of generation 3 (the profile's default).
  const CardIdentity card{"440300", "860F535343333041123456789A"};
  int asked = 0;
  const Outcome read = run(with(kCard, {KORVAN_CLI, "hsm", "read"}), [&](const std::string& request) {
    ++asked;
    return hsm.answer_read(request);
  });
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_EQ(asked, 1);
  EXPECT_NE(read.out.find("\n440300|440305199001011234|A12345678|440300D15600000512345678ABCDEF01|张三丰|"
                          "860F535343333041123456789A|3.00|20190601|20290601|000000000000|KV2026120100042|\n"),
            std::string::npos)
      << read.out;

  asked = 0;
  const Outcome reload = run(with(kCard, {"--set", "pinpad.entries=908172@0,908172@0", KORVAN_CLI, "hsm", "reload"}),
                             [&](const std::string& request) {
                               return ++asked == 1 ? hsm.answer_reload_auth(request, card)
                                                   : hsm.answer_reload(request, card);
                             });
  EXPECT_EQ(reload.status, 0) << reload.out;
  EXPECT_EQ(asked, 2);
  EXPECT_NE(reload.out.find("reload: done\n"), std::string::npos) << reload.out;

  // A wrong answer: the card refuses it and the tool says so.
  const Outcome wrong = run(with(kCard, {KORVAN_CLI, "hsm", "read"}),
                            [](const std::string&) { return std::string("0|00112233445566778899AABBCCDDEEFF|"); });
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("error -1: 外部认证失败\n"), std::string::npos) << wrong.out;
}

}  // namespace
