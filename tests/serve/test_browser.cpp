// A real browser against `korvan-virtual korvan serve`, as a counter system
// uses it: headless Chromium (Debian package chromium) opens the service's
// own page, and a page of another web origin that reads the identity card.
// A page of an allowed origin shows the card holder's name and photo; a page
// of any other origin gets nothing, its requests reach the service and are
// refused there (the service's log says so), and the reader sees no command
// at all.
//
// Chromium is driven by its own flags: --dump-dom prints the page as it
// stands once the page has settled (--virtual-time-budget lets its fetches
// and the photo finish first). All traffic stays on 127.0.0.1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Chromium from the PATH (or KORVAN_CHROMIUM); empty when there is none.
std::string find_chromium() {
  if (const char* c = std::getenv("KORVAN_CHROMIUM"); c && *c) return c;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    for (const char* name : {"chromium", "chromium-browser"})
      if (::access((dir + "/" + name).c_str(), X_OK) == 0) return dir + "/" + name;
  return "";
}

// The environment of this test without what would leak into the programs
// it starts (a preload of its own, a virtual reader profile).
std::vector<std::string> clean_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string item = *e;
    if (item.rfind("LD_PRELOAD=", 0) == 0 || item.rfind("UMOCKDEV_DIR=", 0) == 0 || item.rfind("KORVAN_SIM=", 0) == 0)
      continue;
    env.push_back(item);
  }
  return env;
}

// A program with its standard output (and, when asked, its standard error)
// on a pipe.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, bool with_stderr = false) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> env = clean_environment();
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Chromium and the launcher talk a lot on standard error.
    if (with_stderr) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    else posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }

  // Standard output up to and including the first line that holds `mark`,
  // or everything until the end when `mark` is empty. The limit only keeps
  // a broken program from hanging the test run.
  std::string read_until(const std::string& mark, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!mark.empty()) {
        const auto at = text_.find(mark);
        if (at != std::string::npos && text_.find('\n', at) != std::string::npos) return text_;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{out_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return text_;
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return text_;
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Asks the program to end and waits for it; its exit status.
  int stop(int sig = SIGTERM) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    return wait();
  }
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string text_;
};

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A page of another web origin that reads the identity card through the
// service (a simple POST, no preflight) and the reader (a JSON POST, which
// the browser preflights), and shows what it got.
const char* const kCounterPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>Counter</title></head>
<body>
<p id="outcome">waiting</p><p id="name"></p><img id="photo" alt=""><p id="reader">waiting</p>
<script>
const api = new URLSearchParams(location.search).get('api');
fetch(api + '/v1/idcard', { method: 'POST' })
  .then((r) => r.json())
  .then((card) => {
    document.getElementById('name').textContent = card.name;
    const img = document.getElementById('photo');
    img.onload = () => { img.dataset.size = img.naturalWidth + 'x' + img.naturalHeight; };
    img.src = card.photo;
    document.getElementById('outcome').textContent = 'read';
  })
  .catch((e) => { document.getElementById('outcome').textContent = 'refused: ' + e.name; });
fetch(api + '/v1/reader', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
  .then((r) => r.json())
  .then((reader) => { document.getElementById('reader').textContent = 'reader ' + reader.serial; })
  .catch((e) => { document.getElementById('reader').textContent = 'refused: ' + e.name; });
</script>
</body></html>
)";

// A web server of the counter system's own, on a port of 127.0.0.1.
class CounterSite {
 public:
  CounterSite() {
    server_.Get("/counter.html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kCounterPage, "text/html; charset=utf-8");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~CounterSite() {
    server_.stop();
    thread_.join();
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
};

// `korvan-virtual korvan serve` on a free port; every report the reader
// exchanges goes to the transcript file, written when the launcher ends.
class ServeSession {
 public:
  ServeSession(const std::string& transcript, const std::vector<std::string>& serve_args)
      : child_(args(transcript, serve_args), true) {
    const std::string out = child_.read_until("listening on");
    const std::string mark = "http://127.0.0.1:";
    if (const auto at = out.find(mark); at != std::string::npos) port_ = std::atoi(out.c_str() + at + mark.size());
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Ends the service (the launcher passes the signal on); its exit status.
  int stop() { return child_.stop(); }
  // What the launcher and the service wrote, once it holds `line` (the
  // service logs one line per request on standard error).
  std::string output_with(const std::string& line) { return child_.read_until(line); }

 private:
  static std::vector<std::string> args(const std::string& transcript, const std::vector<std::string>& serve_args) {
    // The identity-card module answers at once instead of staying busy.
    std::vector<std::string> a = {KORVAN_VIRTUAL, "--transcript", transcript, "--set", "idcard.busy=1",
                                  KORVAN_CLI,     "serve",        "--port",   "0"};
    a.insert(a.end(), serve_args.begin(), serve_args.end());
    return a;
  }
  Child child_;
  int port_ = 0;
};

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = find_chromium();
    if (chromium_.empty())
      GTEST_SKIP() << "chromium is not installed (Debian package chromium, see scripts/deps.sh): browser test skipped";
    std::string templ = std::string(KORVAN_TEST_TMPDIR) + "/browser-XXXXXX";
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  // The page at `url` as the browser shows it once it has settled.
  std::string dom(const std::string& url) {
    const std::string profile = (dir_ / ("profile-" + std::to_string(++runs_))).string();
    Child c({chromium_, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--user-data-dir=" + profile,
             // No name resolves to anything: the pages use 127.0.0.1 only.
             "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1", "--virtual-time-budget=10000", "--dump-dom", url});
    EXPECT_TRUE(c.started());
    const std::string out = c.read_until("");
    EXPECT_EQ(c.wait(), 0);
    return out;
  }
  std::string transcript(const char* name) const { return (dir_ / name).string(); }

  std::string chromium_;
  fs::path dir_;
  int runs_ = 0;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The identity card's find, select and read commands as the reader receives them.
const char* const kIdCardFind = ">> 02 08 00 01 00 B0 B9 00";
const char* const kIdCardRead = ">> 02 08 00 01 00 B5 BC 00";

TEST_F(Browser, AllowedPagesShowTheCardAndOthersGetNothing) {
  CounterSite allowed, other;

  {
    ServeSession serve(transcript("allowed.txt"), {"--allow-origin", allowed.origin()});
    ASSERT_GT(serve.port(), 0) << "the service did not start";

    // The service's own page, reading at once.
    const std::string own = dom(serve.url() + "/?read=idcard");
    EXPECT_TRUE(has(own, "data-status=\"200\"")) << own;
    EXPECT_TRUE(has(own, "data-field=\"name\">李明华</td>")) << own;
    EXPECT_TRUE(has(own, "data-field=\"number\">36010219850312003X</td>")) << own;
    EXPECT_TRUE(has(own, "<img id=\"photo\" alt=\"Photo\" src=\"data:image/bmp;base64,")) << own;
    EXPECT_TRUE(has(own, "data-size=\"102x126\"")) << "the photo did not show:\n" << own;

    // A page of the counter system's origin, allowed on the command line.
    const std::string page = dom(allowed.origin() + "/counter.html?api=" + serve.url());
    EXPECT_TRUE(has(page, "<p id=\"outcome\">read</p>")) << page;
    EXPECT_TRUE(has(page, "<p id=\"name\">李明华</p>")) << page;
    EXPECT_TRUE(has(page, "data-size=\"102x126\"")) << "the photo did not show:\n" << page;
    EXPECT_TRUE(has(page, "<p id=\"reader\">reader KV2026120100042</p>")) << page;
    EXPECT_EQ(serve.stop(), 0);
  }
  const std::string seen = slurp(transcript("allowed.txt"));
  EXPECT_TRUE(has(seen, kIdCardFind) && has(seen, kIdCardRead)) << seen.substr(0, 2000);

  {
    ServeSession serve(transcript("other.txt"), {"--allow-origin", allowed.origin()});
    ASSERT_GT(serve.port(), 0) << "the service did not start";
    const std::string page = dom(other.origin() + "/counter.html?api=" + serve.url());
    EXPECT_TRUE(has(page, "<p id=\"outcome\">refused: TypeError</p>")) << page;
    EXPECT_TRUE(has(page, "<p id=\"name\"></p>")) << page;
    EXPECT_TRUE(has(page, "<p id=\"reader\">refused: TypeError</p>")) << page;
    // The browser did ask: the simple POST and the JSON POST's preflight
    // reached the service and were refused there.
    const std::string refused_post = "korvan serve: POST /v1/idcard 403 (origin " + other.origin() + ")\n";
    const std::string refused_preflight = "korvan serve: OPTIONS /v1/reader 403 (origin " + other.origin() + ")\n";
    serve.output_with(refused_post);
    const std::string log = serve.output_with(refused_preflight);
    EXPECT_TRUE(has(log, refused_post)) << log;
    EXPECT_TRUE(has(log, refused_preflight)) << log;
    EXPECT_EQ(serve.stop(), 0);
  }
  // The transcript is written (the first session shows it), and empty.
  ASSERT_TRUE(fs::exists(transcript("other.txt")));
  const std::string refused = slurp(transcript("other.txt"));
  EXPECT_TRUE(refused.empty()) << "the reader saw commands for a refused page:\n" << refused.substr(0, 600);
}

}  // namespace
