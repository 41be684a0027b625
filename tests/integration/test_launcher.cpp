// korvan-virtual runs unchanged programs against the virtual reader: by
// default through the system's libusb on the emulated usbfs device, with
// --standin through the libusb API stand-in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// The spawned launcher's environment is built from this process's own, read through environ,
// rather than inherited as it is.
extern char** environ;

namespace {

// The result of one launcher run. status is the exit code, or 128 plus the signal number when the
// launcher was killed (signal 9 gives 137), and stays -1 when posix_spawn itself fails. out and
// err hold the captured streams.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads a whole file into a string. A file that cannot be opened gives an empty string, which is
// what launch sees when the spawn failed before the capture files were created.
std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Names a scratch file under the test's temporary directory. The process id keeps concurrent test
// programs apart, and successive launches in one process reuse the same names because launch
// removes the files each time.
std::string temp_path(const char* what) {
  return std::string(KORVAN_TEST_TMPDIR) + "/launcher-" + what + "-" + std::to_string(getpid());
}

// Runs korvan-virtual with `args`, extra environment items, and no umockdev
// environment of its own.
Outcome launch(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  // argv[0] is the launcher's own path, followed by the case's arguments, which usually end in the
  // program it is to run.
  std::vector<std::string> argv_s = {KORVAN_VIRTUAL};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) {
    std::string item = *e;
    // This process's preload, umockdev, simulator and libusb-debug settings are dropped so they
    // cannot steer the launcher. extra_env is appended afterwards, which is how a case still
    // passes LIBUSB_DEBUG=4.
    if (item.rfind("LD_PRELOAD=", 0) == 0 || item.rfind("UMOCKDEV_DIR=", 0) == 0 ||
        item.rfind("KORVAN_SIM=", 0) == 0 || item.rfind("LIBUSB_DEBUG=", 0) == 0)
      continue;
    env_s.push_back(item);
  }
  env_s.insert(env_s.end(), extra_env.begin(), extra_env.end());
  // These pointers point into argv_s and env_s, so both vectors must stay unchanged until
  // posix_spawn has returned.
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = temp_path("out"), err = temp_path("err");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child gets an empty stdin and fresh, truncated files for stdout and stderr, opened in the
  // child by these file actions.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  Outcome r;
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int st = 0;
    // Waits for the launcher to exit, so both capture files are complete before they are read.
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = slurp(out);
  r.err = slurp(err);
  // The capture files are removed so the next launch in this process starts from nothing.
  std::remove(out.c_str());
  std::remove(err.c_str());
  return r;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// One launcher run. status is the expected exit code. out_has and err_has list fragments that must
// appear somewhere in that stream, and err_lacks lists fragments that must not, so the order
// between fragments is not checked.
struct Case {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  int status;
  std::vector<std::string> out_has;
  std::vector<std::string> err_has;
  std::vector<std::string> err_lacks;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Launcher : public ::testing::TestWithParam<Case> {};

// Each case runs as a separate launcher process. Failures print the captured output, with stderr
// cut to its first 4000 characters because libusb's debug log can be long.
TEST_P(Launcher, Runs) {
  const Case& c = GetParam();
  Outcome r = launch(c.args, c.env);
  EXPECT_EQ(r.status, c.status) << r.out << r.err;
  for (auto& s : c.out_has) EXPECT_TRUE(has(r.out, s)) << "stdout lacks \"" << s << "\":\n" << r.out;
  for (auto& s : c.err_has) EXPECT_TRUE(has(r.err, s)) << "stderr lacks \"" << s << "\":\n" << r.err.substr(0, 4000);
  for (auto& s : c.err_lacks) EXPECT_FALSE(has(r.err, s)) << "stderr has \"" << s << "\":\n" << r.err.substr(0, 4000);
}

// The lines the info command is expected to print for a reader with the default profile; cases
// that set version or serial expect other text.
const std::string kVersion = "version: KORVAN-R1 V2.31 2026-09-18";
const std::string kSerial = "serial:  KV2026120100042";

INSTANTIATE_TEST_SUITE_P(
    KorvanVirtual, Launcher,
    ::testing::Values(
        // libusb's debug log shows the usbfs path: the device node opened,
        // interface 0 detached and claimed, URBs reaped.
        Case{"InfoThroughSystemLibusb",
             {"korvan", "info"},
             {"LIBUSB_DEBUG=4"},
             0,
             {kVersion, kSerial},
             {"[libusb_open] open 1.2", "[libusb_detach_kernel_driver] interface 0",
              "[libusb_claim_interface] interface 0", "[reap_for_handle] urb type=2 status=0 transferred=32"},
             {"libusb: error", "protocol violation"}},
        Case{"ProfileItemsReachTheReader",
             {"--set", "serial=LAUNCH-01", "--set", "version=V9", "korvan", "info"},
             {},
             0,
             {"version: V9", "serial:  LAUNCH-01"},
             {},
             {}},
        Case{"ThirdKnownReader", {"--reader", "40c0:c0d0", "korvan", "info"}, {}, 0, {kVersion, kSerial}, {}, {}},
        Case{"NoDriverBound",
             {"--no-driver", "korvan", "info"},
             {},
             0,
             {kVersion},
             {"Error attaching kernel driver: Entity not found"},
             {}},
        Case{"NoReader", {"--no-reader", "korvan", "info"}, {}, 1, {}, {"korvan: no reader found"}, {}},
        Case{"Standin",
             {"--standin", "korvan", "info"},
             {"LIBUSB_DEBUG=4"},
             0,
             {kVersion, kSerial},
             {},
             {"libusb: debug", "protocol violation"}},
        // A malformed frame: the program's answer is the reader's (status
        // 01), and when it ends the launcher lists the violation and exits
        // with 76 instead of the program's 0, through either front end.
        Case{"ViolationsAreReported",
             {KORVAN_BADFRAME},
             {},
             76,
             {"status 01"},
             {"korvan-virtual: the virtual reader saw 1 protocol violation (the program's status was 0):\n"
              "  [",
              " 422f:4771] version: parameter 47, firmware expects 46\n"},
             {}},
        Case{"ViolationsAreReportedWithTheStandin",
             {"--standin", KORVAN_BADFRAME},
             {},
             76,
             {"status 01"},
             {"korvan-virtual: the virtual reader saw 1 protocol violation (the program's status was 0):\n",
              " 422f:4771] version: parameter 47, firmware expects 46\n"},
             {}},
        Case{"ExitStatusPassesThrough", {"/bin/sh", "-c", "exit 3"}, {}, 3, {}, {}, {}},
        Case{"MissingProgram", {"no-such-program-here"}, {}, 127, {}, {"cannot run no-such-program-here"}, {}},
        Case{"UnknownOption", {"--frobnicate", "korvan", "info"}, {}, 2, {}, {"unknown option --frobnicate"}, {}},
        // The social security card with the PSAM of its issuer, by contact.
        Case{"SocialSecurityCard",
             {"--set", "contact.user=ssc", "korvan", "ssc"},
             {},
             0,
             {"440300|440305199001011234|A12345678|440300D15600000512345678ABCDEF01|张三丰|860F535343333041123456789A|"
              "3.00|20190601|20290601|000000001234|KV2026120100042|JS440300001|\n"},
             {},
             {}},
        Case{"SocialSecurityJsonContactless",
             {"--set", "picc=ssc", "--set", "contact.user=none", "--set", "ssc.generation=2", "--set",
              "ssc.name=王", "korvan", "ssc", "--json"},
             {},
             0,
             {R"({"bizcode":"3001","recode":"0","reinfo":"成功","body":{"iccardinfo":{"areacode":"350200",)"
              R"("jsno":"JS350200002","ssn":"350203198512120027","cardno":"B87654321",)"
              R"("icno":"350200D1560000050000112233445566","name":"王","resetinfo":"860F535343323041876543210F",)"
              R"("ver":"2.00","date":"20120315","term":"FFFFFFFF","psamno":"","psamcode":"KV2026120100042"}}})"},
             {},
             {}},
        Case{"SocialSecurityPsamOfAnotherIssuer",
             {"--set", "contact.user=ssc", "--set", "psam=otherkey", "korvan", "ssc", "--contact"},
             {},
             1,
             {"error -1: 外部认证失败"},
             {},
             {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --transcript writes every report of the session, frames byte for byte.
TEST(LauncherTranscript, WritesEveryReport) {
  // The transcript goes to a scratch file the test removes itself, since launch only cleans up its
  // own capture files.
  const std::string path = temp_path("transcript");
  Outcome r = launch({"--transcript", path, "korvan", "info"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string t = slurp(path);
  std::remove(path.c_str());
  // Each sent report appears as a line opening with >> and its bytes in hex. Matching the trailing
  // 00 requires a zero byte right after the frame.
  EXPECT_TRUE(has(t, ">> 02 08 00 01 00 10 46 5F 00")) << t;
  EXPECT_TRUE(has(t, ">> 02 08 00 01 00 14 1D 00")) << t;
  EXPECT_TRUE(has(t, ">> 02 08 00 02 00 B2 10 A8 00")) << t;
  // Each report takes one line, so seven newlines pin the exact number of reports in the session,
  // sent and received together.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 7) << t;
}

}  // namespace
