// The PIN pad: its frames byte for byte, the wait for the cardholder on the
// device clock (the first look right after the request, then one every
// 200 ms, the stop command when the budget is spent), the keys as values
// and as characters, the bounded collection buffer, and the two entry
// points with every code and message. No test waits in real time: the
// library's pauses advance the virtual clock.
#include <algorithm>

#include "pad_test.h"

namespace {

using namespace pintest;

class Pad : public PadTest {
 protected:
  long open_pad() {
    char dev[] = "USB1";
    const long h = ICC_Reader_KeyboardOpen(dev);
    bus().clear_logs();
    return h;
  }
  // The reports written and read since the last clear, as "> ..." and "< ..."
  // lines of their first `n` bytes.
  std::vector<std::string> wire(std::size_t n) const {
    std::vector<std::string> out;
    for (const auto& t : ksim::bus().transcript)
      out.push_back((t.dir == ksim::TranscriptEntry::Dir::Out ? "> " : "< ") + ksim::hex(t.bytes.data(), n));
    return out;
  }
};

// ---------------------------------------------------------------- frames

TEST_F(Pad, Frames) {
  const long h = open_pad();
  ASSERT_GT(h, 0);
  unsigned char keys[255] = {}, len = 0;
  EXPECT_EQ(ICC_DispSound(h, 4, 1), 0);
  EXPECT_EQ(ICC_DispSound(h, 12, 0), 0);
  pad().cardholder = {pp::never()};
  EXPECT_EQ(ICC_PassGet(h, &len, 0x30, 0, 1, keys), -2);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(ICC_GetTimeOut(h, 1), 0);
  // The collection request's length byte says 3 although four bytes follow
  // the code; its check byte covers the stop byte all the same.
  EXPECT_EQ(sent_hex(), (std::vector<std::string>{
                            ksim::report_hex("02 08 00 03 00 6B 04 01 65"),
                            ksim::report_hex("02 08 00 03 00 6B 0C 00 6C"),
                            ksim::report_hex("02 08 00 03 00 6C 30 00 01 56"),
                            ksim::report_hex("02 08 00 02 00 B3 01 B8"),
                        }));
  EXPECT_EQ(pad().prompts.size(), 2u);
  EXPECT_EQ(pad().prompts[1].type, 12);
  EXPECT_EQ(pad().prompts[1].mode, 0);
  EXPECT_EQ(pad().stops, (std::vector<std::uint8_t>{1}));
  // A pad that cannot play the prompt, a stop with nothing to stop.
  pad().prompt_status = 0x05;
  EXPECT_EQ(ICC_DispSound(h, 4, 1), -20);
  EXPECT_EQ(ICC_GetTimeOut(h, 1), -2);
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- the wait

TEST_F(Pad, WaitForTheCardholder) {
  struct Case {
    const char* what;
    pp::Entry entry;
    unsigned char ctime;
    long rc;
    std::vector<std::uint8_t> keys;  // what cpass holds
    std::uint64_t waited_us;         // virtual time the call took
    std::size_t looks;               // reads after the request's answer
    bool stop;                       // the stop command went out
  };
  const std::vector<std::uint8_t> k123456 = {1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      // Keys 150 ms apart, confirmed at 1050 ms: the looks at 0, 200, ..,
      // 1000 ms see the pad collecting, the one at 1200 ms the keys.
      {"typed within the budget", pp::typed("123456", 150'000), 5, 0, k123456, 1'200'000, 7, false},
      {"done before the request", pp::typed("123456", 0), 5, 0, k123456, 0, 0, false},
      {"cancelled at 500 ms", pp::cancelled(500'000, "12"), 48, -3, {}, 600'000, 4, false},
      // The answer to the request tells of the cancel; the first look, at
      // once, ends the wait.
      {"cancelled before the request", pp::cancelled(0), 48, -3, {}, 0, 1, false},
      {"slower than the budget", pp::typed("123456", 500'000), 2, -2, {}, 2'000'000, 10, true},
      {"never finished", pp::never(), 2, -2, {}, 2'000'000, 10, true},
      {"no budget", pp::never(), 0, -2, {}, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pad().cardholder = {c.entry};
    pad().stops.clear();
    const long h = open_pad();
    unsigned char keys[255] = {}, len = 0xEE;
    const auto t0 = now();
    EXPECT_EQ(ICC_GetInputPass(h, c.ctime, &len, 0, 1, keys), c.rc);
    EXPECT_EQ(now() - t0, c.waited_us);
    if (c.rc == 0) {
      EXPECT_EQ(len, c.keys.size());
      EXPECT_EQ(std::vector<std::uint8_t>(keys, keys + len), c.keys);
    }
    // The request and its answer, the looks, and the stop command with its
    // answer when the host gave up.
    const std::vector<std::string> w = wire(9);
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w[0], "> 02 08 00 03 00 6C " + ksim::hex(&c.ctime, 1) + " 00 01");
    const auto reads = std::count_if(w.begin() + 2, w.end(), [](const std::string& s) { return s[0] == '<'; });
    EXPECT_EQ(static_cast<std::size_t>(reads), c.looks + (c.stop ? 1 : 0));
    const auto writes = std::count_if(w.begin(), w.end(), [](const std::string& s) { return s[0] == '>'; });
    EXPECT_EQ(writes, c.stop ? 2 : 1);
    if (c.stop) {
      ASSERT_GE(w.size(), 4u);
      EXPECT_EQ(w[w.size() - 2], "> 02 08 00 02 00 B3 01 B8 00");
    }
    EXPECT_EQ(pad().stops, c.stop ? std::vector<std::uint8_t>{1} : std::vector<std::uint8_t>{});
    ICC_Reader_Close(h);
  }
}

TEST_F(Pad, CollectingStatusesAndKeyForms) {
  struct Case {
    const char* what;
    std::uint8_t collecting;
    pp::KeyForm form;
    std::vector<std::uint8_t> keys;
  };
  const Case cases[] = {
      {"0xCC, keys as values", 0xCC, pp::KeyForm::Values, {7, 3, 1, 9, 4, 6}},
      {"0x16, keys as values", 0x16, pp::KeyForm::Values, {7, 3, 1, 9, 4, 6}},
      {"0x05, keys as characters", 0x05, pp::KeyForm::Ascii, {'7', '3', '1', '9', '4', '6'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pad().collecting_status = c.collecting;
    pad().form = c.form;
    pad().cardholder = {pp::typed("731946")};
    const long h = open_pad();
    unsigned char keys[255] = {}, len = 0;
    EXPECT_EQ(ICC_GetInputPass(h, 10, &len, 0, 0, keys), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(keys, keys + len), c.keys);
    ICC_Reader_Close(h);
  }
}

// Forty keys come as a run of reports (27 in the first, 13 in the second);
// every report is read and the keys are joined.
TEST_F(Pad, KeysOverSeveralReports) {
  const std::string forty = "1234567890123456789012345678901234567890";
  pad().cardholder = {pp::typed(forty, 10'000)};
  const long h = open_pad();
  unsigned char keys[255] = {}, len = 0;
  ASSERT_EQ(ICC_GetInputPass(h, 10, &len, 0, 0, keys), 0);
  ASSERT_EQ(len, 40);
  for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(keys[i], forty[i] - '0') << i;
  ICC_Reader_Close(h);
}

TEST_F(Pad, AFailedReadEndsTheWait) {
  pad().cardholder = {pp::never()};
  const long h = open_pad();
  // The request's answer and two looks, then a read that fails.
  kbd_->faults.get_results = {ksim::kPass, ksim::kPass, ksim::kPass, 0};
  unsigned char keys[255] = {}, len = 0;
  EXPECT_EQ(ICC_GetInputPass(h, 10, &len, 0, 0, keys), -1);
  EXPECT_TRUE(pad().stops.empty());
  ICC_Reader_Close(h);
}

// ---------------------------------------------------------------- entry points

class Entries : public Pad {
 protected:
  struct Got {
    long rc;
    std::string text;  // cpass up to its first zero (six digits have none after them: zeroed buffer)
    unsigned char len;
  };
  Got ty(long h, unsigned char audiocmd = 1, unsigned char ctimeout = 48) {
    char cpass[64] = {};
    std::strcpy(cpass, "untouched");
    unsigned char len = 0;
    const long rc = iTyPass(h, ctimeout, nullptr, audiocmd, &len, cpass);
    return {rc, rc == 0 ? std::string(cpass, 6) : std::string(cpass), len};
  }
  Got get(unsigned char audiocmd = 1, unsigned char ctimeout = 48) {
    char cpass[64] = {};
    std::strcpy(cpass, "untouched");
    unsigned char len = 0;
    const long rc = iReaderGetPass(ctimeout, nullptr, audiocmd, &len, cpass);
    return {rc, rc == 0 ? std::string(cpass, 6) : std::string(cpass), len};
  }
};

TEST_F(Entries, CodesAndMessages) {
  struct Case {
    const char* what;
    pp::Entry entry;
    pp::KeyForm form;
    long ty_rc;
    std::string ty_text;
    long get_rc;
    std::string get_text;
  };
  const Case cases[] = {
      {"six keys as values", pp::typed("042917"), pp::KeyForm::Values, 0, "042917", 0, "042917"},
      {"six keys as characters", pp::typed("042917"), pp::KeyForm::Ascii, 0, "042917", 0, "042917"},
      {"cancelled", pp::cancelled(2'000'000, "04"), pp::KeyForm::Values, -31, "用户取消密码输入", -3, "untouched"},
      {"timed out", pp::never(), pp::KeyForm::Values, -32, "密码输入操作超时", -2, "untouched"},
      {"five keys", pp::typed("04291"), pp::KeyForm::Values, -33, "输入密码长度错", -33, "输入密码长度错"},
      {"seven keys", pp::typed("0429171"), pp::KeyForm::Values, -33, "输入密码长度错", -33, "输入密码长度错"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pad().form = c.form;
    pad().cardholder = {c.entry, c.entry};
    const long h = open_pad();
    const Got t = ty(h);
    EXPECT_EQ(t.rc, c.ty_rc);
    EXPECT_EQ(t.text, c.ty_text);
    EXPECT_EQ(t.len, c.ty_rc == 0 ? 6 : 0);
    ICC_Reader_Close(h);
    const Got g = get();
    EXPECT_EQ(g.rc, c.get_rc);
    EXPECT_EQ(g.text, c.get_text);
    EXPECT_TRUE(reader_closed());
  }
}

// The prompt by selector, the prompt mode and the collection's start and
// stop bytes: iTyPass sends mode 1 and 0, 0; iReaderGetPass mode 0 and 0, 1.
TEST_F(Entries, PromptsAndCollections) {
  const std::pair<unsigned char, std::uint8_t> prompts[] = {{1, 4}, {2, 11}, {3, 13}, {4, 12}, {9, 9}, {0, 0}};
  for (const auto& [selector, type] : prompts) {
    SCOPED_TRACE(int{selector});
    pad().prompts.clear();
    pad().collections.clear();
    pad().cardholder = {pp::typed("111111"), pp::typed("222222")};
    const long h = open_pad();
    EXPECT_EQ(ty(h, selector, 30).rc, 0);
    ICC_Reader_Close(h);
    EXPECT_EQ(get(selector, 20).rc, 0);
    ASSERT_EQ(pad().prompts.size(), 2u);
    EXPECT_EQ(pad().prompts[0].type, type);
    EXPECT_EQ(pad().prompts[0].mode, 1);
    EXPECT_EQ(pad().prompts[1].type, type);
    EXPECT_EQ(pad().prompts[1].mode, 0);
    ASSERT_EQ(pad().collections.size(), 2u);
    EXPECT_EQ(pad().collections[0].time, 30);
    EXPECT_EQ(pad().collections[0].stop, 0);
    EXPECT_EQ(pad().collections[1].time, 20);
    EXPECT_EQ(pad().collections[1].stop, 1);
  }
}

TEST_F(Entries, HandlesAndPads) {
  // A negative handle: the port message; a handle the library did not open
  // reaches no pad.
  EXPECT_EQ(ty(-1).rc, -11);
  EXPECT_EQ(ty(-1).text, "打开端口失败！");
  const Got zero = ty(0);
  EXPECT_EQ(zero.rc, -51);
  EXPECT_EQ(zero.text, "untouched");
  // No keyboard-mode reader on the bus.
  bus().devices.erase(std::remove_if(bus().devices.begin(), bus().devices.end(),
                                     [](const auto& d) { return d->pid == 0x90D5; }),
                      bus().devices.end());
  kbd_ = nullptr;
  const Got none = get();
  EXPECT_EQ(none.rc, -11);
  EXPECT_EQ(none.text, "打开键盘失败！");
  EXPECT_TRUE(reader_closed());
}

TEST_F(Entries, PadFailures) {
  // A read that fails while the cardholder types: -51, no message, the pad
  // closed again.
  pad().cardholder = {pp::never()};
  kbd_->faults.get_results = {ksim::kPass, ksim::kPass, -1};
  const Got g = get();
  EXPECT_EQ(g.rc, -51);
  EXPECT_EQ(g.text, "untouched");
  EXPECT_TRUE(reader_closed());
}

// Whatever count the pad announces, the entry points keep at most their
// work buffer's worth and read every report of the answer.
TEST_F(Entries, AnnouncedCountsAreBounded) {
  struct Case {
    const char* what;
    std::vector<ksim::Report> reports;
  };
  ksim::Report single{0x02, 0x02, 0x00, 0xFF, 0x00, 1, 2, 3, 4, 5, 6};
  std::vector<ksim::Report> run = ksim::standard_reports(0x00, ksim::Bytes(200, 0x07));
  const Case cases[] = {
      {"one report announcing 255 keys", {single}},
      {"a run of 200 keys", run},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pad().cardholder = {pp::typed("123456", 100'000)};
    pad().answer = ksim::Response::raw_reports(c.reports);
    const Got g = get();
    EXPECT_EQ(g.rc, -33);
    EXPECT_EQ(g.text, "输入密码长度错");
    EXPECT_TRUE(reader_closed());
  }
}

}  // namespace
