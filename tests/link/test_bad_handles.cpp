// Every export of the header that takes a reader handle, called with a
// handle the library did not hand out: zero, negative, a connection closed
// already, and a positive value never returned by an open. Nothing may reach
// the reader or libusb. The result is -12 unless the function's own contract
// gives another code for it (close -1, the report primitive a libusb code,
// the hex-string members their fixed failure codes, the identity-card reads
// their card codes and messages, the contactless request -15 as a command
// that cannot go out).
//
// The table is checked against the header: a new handle-taking export needs
// its row here.
#include <gtest/gtest.h>
#include <libusb.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "korvan.h"
#include "testing/testing.h"

namespace {

// What one call is expected to give: its return value and, when text is set, the exact string the
// output buffer holds. With text unset, the buffer must keep its fill byte.
struct Outcome {
  long result;
  // What `out` holds afterwards; none: untouched.
  std::optional<std::string> text = std::nullopt;
};

// One export under test. call adapts its signature to (handle, output buffer), result and text
// describe the outcome for every bad handle, and negative, when set, replaces them for the handle
// -1.
struct Row {
  // Only the part before the first space is matched against the header, so a note such as
  // (rHandle) may follow the name.
  const char* name;
  // Calls the export with handle h; text outputs go to `out`.
  std::function<long(long h, char* out)> call;
  long result;
  std::optional<std::string> text = std::nullopt;
  // For a function whose contract answers a negative handle in its own way.
  std::optional<Outcome> negative = std::nullopt;
};

// Exports whose handle argument is not used: every reply is read through
// the current device (devh), whatever the caller passes.
const std::set<std::string> kHandleNotUsed = {"HidD_GetFeature", "GetUsbMsg"};

// Builds the table afresh on each call. Every input buffer is a static local, so the lambdas can
// refer to it after rows() returns, and all rows share these buffers between calls.
std::vector<Row> rows() {
  static unsigned char bytes[4096];
  static unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  static unsigned char key[6] = {};
  static unsigned char afi[2] = {0, 1};
  static unsigned long value = 0;
  static unsigned char l_out, sw1, sw2;
  // The same five bytes as apdu, written as the hex text that the string-based exports take.
  static char cmd[] = "0084000008";
  // A shared scratch buffer for arguments other than the checked output, so what these receive is
  // never compared.
  static char field[1024];
  static IDINFO info;
  // Most exports take unsigned char buffers; ub reinterprets the test's char buffer so one
  // fill-and-compare check fits every row.
  auto ub = [](char* out) { return reinterpret_cast<unsigned char*>(out); };
  return {
      // ---- link
      {"HidD_SetFeature", [=](long h, char* o) { return long{HidD_SetFeature(h, ub(o), 33)}; }, LIBUSB_ERROR_INVALID_PARAM},
      {"SetUsbMsg", [=](long h, char*) { return long{SetUsbMsg(h, apdu, 5)}; }, KORVAN_E_TRANSFER},
      {"ICC_Reader_Close", [](long h, char*) { return ICC_Reader_Close(h); }, -1},
      {"ICC_PosBeep", [](long h, char*) { return ICC_PosBeep(h, 0x10); }, KORVAN_E_HANDLE},
      {"ICC_Reader_GetDeviceVersion", [](long h, char* o) { return ICC_Reader_GetDeviceVersion(h, o); },
       KORVAN_E_HANDLE},
      {"Dev_ReadXuliehao", [](long h, char* o) { return Dev_ReadXuliehao(h, o); }, KORVAN_E_HANDLE},
      {"ICC_SetTianxian", [](long h, char*) { return ICC_SetTianxian(h, 1); }, KORVAN_E_HANDLE},
      // ---- contact
      {"ICC_Reader_GetStatus", [](long h, char*) { return ICC_Reader_GetStatus(h, 0x01); }, KORVAN_E_HANDLE},
      {"ICC_Reader_pre_PowerOn", [=](long h, char* o) { return ICC_Reader_pre_PowerOn(h, 0x01, ub(o)); },
       KORVAN_E_HANDLE},
      {"ICC_Reader_hot_PowerOn", [=](long h, char* o) { return ICC_Reader_hot_PowerOn(h, 0x01, ub(o)); },
       KORVAN_E_HANDLE},
      {"ICC_Reader_PowerOff", [](long h, char*) { return ICC_Reader_PowerOff(h, 0x01); }, KORVAN_E_HANDLE},
      {"ICC_SetCpuETU", [](long h, char*) { return ICC_SetCpuETU(h, 0x01, 0x00, 0x13); }, KORVAN_E_HANDLE},
      {"ICC_Reader_Application", [=](long h, char* o) { return ICC_Reader_Application(h, 0x01, 5, apdu, ub(o)); },
       KORVAN_E_HANDLE},
      {"ICC_Reader_Application82",
       [=](long h, char* o) { return ICC_Reader_Application82(h, 0x01, 5, apdu, ub(o)); }, KORVAN_E_HANDLE},
      {"ICC_Reader_ApplicationBE",
       [=](long h, char* o) { return ICC_Reader_ApplicationBE(h, 0x11, 5, apdu, ub(o)); }, KORVAN_E_HANDLE},
      {"ExcuteICC", [](long h, char* o) { return long{ExcuteICC(h, cmd, o)}; }, KORVAN_E_HANDLE},
      {"ExcutePSAM", [](long h, char* o) { return long{ExcutePSAM(h, cmd, o)}; }, 1001},
      {"ExcuteICCPSAM", [](long h, char* o) { return long{ExcuteICCPSAM(h, cmd, o)}; }, 1000},
      {"PICCExcuteICC", [](long h, char* o) { return long{PICCExcuteICC(h, cmd, o)}; }, 1000},
      {"ExcuteICCASC", [](long h, char* o) { return long{ExcuteICCASC(h, cmd, o)}; }, -1002},
      {"ExcuteICCPSAMASC", [](long h, char* o) { return long{ExcuteICCPSAMASC(h, cmd, o)}; }, 1002},
      {"PICCExcuteICCASC", [](long h, char* o) { return long{PICCExcuteICCASC(h, cmd, o)}; }, 1002},
      {"ExcuteICCPIN", [](long h, char*) { return long{ExcuteICCPIN(h, cmd)}; }, 1000},
      {"PICCExcutePIN", [](long h, char*) { return long{PICCExcutePIN(h, cmd)}; }, 1000},
      // The serial-style calls take their handle from rHandle.
      {"ResetCard (rHandle)", [=](long h, char* o) { rHandle = h; return long{ResetCard(0, ub(o))}; },
       KORVAN_E_HANDLE},
      {"SendInAndOutAPDU (rHandle)",
       [=](long h, char* o) {
         // These serial-style calls have no handle parameter, so the bad handle is planted in the
         // global rHandle before the call; the test resets it to 0 when done.
         rHandle = h;
         return long{SendInAndOutAPDU(0, 0x00, 0x84, 0, 0, 8, nullptr, 0, &l_out, ub(o), &sw1, &sw2)};
       },
       KORVAN_E_STATUS},
      {"CloseComm (rHandle)", [](long h, char*) { rHandle = h; CloseComm(); return 0L; }, 0},
      // ---- contactless
      {"PICC_Reader_SetTypeA", [](long h, char*) { return long{PICC_Reader_SetTypeA(h)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_SetTypeB", [](long h, char*) { return long{PICC_Reader_SetTypeB(h)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_Request", [](long h, char*) { return long{PICC_Reader_Request(h)}; }, KORVAN_E_TRANSFER},
      {"PICC_Reader_anticoll", [=](long h, char* o) { return long{PICC_Reader_anticoll(h, ub(o))}; },
       KORVAN_E_HANDLE},
      {"PICC_Reader_Select", [](long h, char*) { return long{PICC_Reader_Select(h)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_Select1", [](long h, char*) { return long{PICC_Reader_Select1(h)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_RFControl", [](long h, char*) { return PICC_Reader_RFControl(h, 1); }, KORVAN_E_HANDLE},
      {"PICC_Reader_PowerOnTypeA", [=](long h, char* o) { return long{PICC_Reader_PowerOnTypeA(h, ub(o))}; },
       KORVAN_E_HANDLE},
      {"PICC_Reader_PowerOnTypeB", [=](long h, char* o) { return long{PICC_Reader_PowerOnTypeB(h, ub(o))}; },
       KORVAN_E_HANDLE},
      {"PICC_Reader_Application", [=](long h, char* o) { return long{PICC_Reader_Application(h, 5, apdu, ub(o))}; },
       KORVAN_E_HANDLE},
      {"PICC_Reader_Authentication_Pass",
       [](long h, char*) { return long{PICC_Reader_Authentication_Pass(h, 0x60, 0, key)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_Read", [=](long h, char* o) { return long{PICC_Reader_Read(h, 1, ub(o))}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_Write", [](long h, char*) { return long{PICC_Reader_Write(h, 1, bytes)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_Readval", [](long h, char*) { return long{PICC_Reader_Readval(h, 1, &value)}; },
       KORVAN_E_HANDLE},
      {"PICC_Reader_Initval", [](long h, char*) { return long{PICC_Reader_Initval(h, 1, 5)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_Increment", [](long h, char*) { return long{PICC_Reader_Increment(h, 1, 5)}; },
       KORVAN_E_HANDLE},
      {"PICC_Reader_Decrement", [](long h, char*) { return long{PICC_Reader_Decrement(h, 1, 5)}; },
       KORVAN_E_HANDLE},
      // Does nothing whatever the handle.
      {"ICC_M1sleckt", [](long h, char*) { return ICC_M1sleckt(h); }, 0},
      {"ICC_M1Uid", [=](long h, char* o) { return long{ICC_M1Uid(h, ub(o))}; }, KORVAN_E_HANDLE},
      {"ICC_M1GetUid", [](long h, char* o) { return long{ICC_M1GetUid(h, o)}; }, KORVAN_E_HANDLE},
      {"ReadMKWeb", [](long h, char* o) { return long{ReadMKWeb(h, o)}; }, KORVAN_E_HANDLE},
      {"PICC_Reader_Inventory", [=](long h, char* o) { return PICC_Reader_Inventory(h, ub(o)); }, KORVAN_E_HANDLE},
      {"PICC_Reader_15693_Read", [=](long h, char* o) { return PICC_Reader_15693_Read(h, 1, ub(o)); },
       KORVAN_E_HANDLE},
      {"PICC_Reader_15693_Write", [=](long h, char* o) { return PICC_Reader_15693_Write(h, 1, key, ub(o)); },
       KORVAN_E_HANDLE},
      {"PICC_Reader_API", [=](long h, char* o) { return PICC_Reader_API(h, afi, ub(o)); }, KORVAN_E_HANDLE},
      {"PICC_Reader_DSFID", [=](long h, char* o) { return PICC_Reader_DSFID(h, afi, ub(o)); }, KORVAN_E_HANDLE},
      {"PICC_Reader_LockDataBlock", [=](long h, char* o) { return PICC_Reader_LockDataBlock(h, 1, ub(o)); },
       KORVAN_E_HANDLE},
      {"PICC_Reader_SystemInfor", [=](long h, char* o) { return PICC_Reader_SystemInfor(h, ub(o)); },
       KORVAN_E_HANDLE},
      {"Read15693KWeb", [](long h, char* o) { return long{Read15693KWeb(h, o)}; }, KORVAN_E_HANDLE},
      // ---- identity card
      {"PICC_Reader_ID_Request", [](long h, char*) { return PICC_Reader_ID_Request(h); }, KORVAN_E_HANDLE},
      {"PICC_Reader_ID_Select", [](long h, char*) { return PICC_Reader_ID_Select(h); }, KORVAN_E_HANDLE},
      {"PICC_Reader_ID_Read", [=](long h, char* o) { return PICC_Reader_ID_Read(h, ub(o)); }, KORVAN_E_HANDLE},
      {"ReadIDMsgTest", [](long h, char* o) { return ReadIDMsgTest(h, o, field); }, KORVAN_E_HANDLE},
      {"readIDCard", [](long h, char* o) { return long{readIDCard(h, &info, o)}; }, KORVAN_ID_BAD_HANDLE,
       "读卡器连接错"},
      // The find command cannot go out: no card.
      {"PICC_Reader_ReadIDMsg",
       [=](long h, char* o) {
         // Every text output but the last is the scratch field buffer, so only the message written
         // to o is compared.
         return long{PICC_Reader_ReadIDMsg(h, nullptr, field, field, field, field, field, field, field, field,
                                           ub(field), o)};
       },
       KORVAN_ID_NO_CARD, "无卡"},
      {"readSFZWeb",
       [](long h, char* o) {
         // Every output aliases o, and the row sets no text, so the only check on the buffer is
         // that nothing is written to it.
         return long{readSFZWeb(h, o, o, o, o, o, o, o, o, o, o, o, o, o, o, o)};
       },
       KORVAN_ID_BAD_HANDLE},
      {"readSFZWeb1", [](long h, char* o) { return long{readSFZWeb1(h, o)}; }, KORVAN_ID_BAD_HANDLE,
       R"({"error":"读卡器连接错"})"},
      // ---- social security card: a handle no layer accepts finds no card;
      // a negative one has a message of its own.
      {"readTSi", [](long h, char* o) { return long{readTSi(h, o, o, o, o, o, o, o, o, o, o, o, o)}; }, -2, "无卡",
       Outcome{-1, "打开端口失败"}},
      {"readTSiWeb", [](long h, char* o) { return long{readTSiWeb(h, o)}; }, -1},
      {"ReadSiCard", [](long h, char* o) { return long{ReadSiCard(h, field, o)}; }, -1, std::nullopt,
       Outcome{-1, "打开串口失败"}},
      {"readTSi44", [](long h, char* o) { return long{readTSi44(h, o)}; }, 10001},
      {"readTSi22", [](long h, char* o) { return long{readTSi22(h, o)}; }, 10001},
      {"iReadSiCardNo", [](long h, char* o) { return iReadSiCardNo(h, o); }, -2, "无卡",
       Outcome{-11, "读卡器连接错"}},
      {"PICC_Si",
       [=](long h, char* o) {
         // As with the identity-card read, only the final output o is compared with the expected
         // message.
         return long{PICC_Si(h, nullptr, field, field, field, field, field, field, field, field, ub(field), o)};
       },
       -2, "PICC_Reader_SetTypeA ERR", Outcome{-1, "打开端口失败"}},
      // ---- PIN pad: iTyPass refuses a negative handle with its message;
      // any other handle fails in the pad commands.
      {"ICC_DispSound", [](long h, char*) { return ICC_DispSound(h, 4, 1); }, KORVAN_E_HANDLE},
      {"ICC_PassGet", [=](long h, char* o) { return ICC_PassGet(h, &l_out, 10, 0, 0, ub(o)); }, KORVAN_E_HANDLE},
      {"ICC_PassCheck", [=](long h, char* o) { return ICC_PassCheck(h, &l_out, ub(o)); }, KORVAN_E_HANDLE},
      {"ICC_GetTimeOut", [](long h, char*) { return ICC_GetTimeOut(h, 1); }, KORVAN_E_HANDLE},
      {"ICC_GetInputPass", [=](long h, char* o) { return ICC_GetInputPass(h, 10, &l_out, 0, 0, ub(o)); },
       KORVAN_E_HANDLE},
      {"iTyPass", [=](long h, char* o) { return iTyPass(h, 10, nullptr, 1, &l_out, o); }, -51, std::nullopt,
       Outcome{-11, "打开端口失败！"}},
  };
}

// Reads the whole header as text. A missing file gives an empty string, which the size check in
// the coverage test turns into a clear failure.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Functions of the header whose parameters include a reader handle.
std::set<std::string> handle_taking_exports() {
  std::string text = read_file(KORVAN_HEADER);
  // Block comments are blanked first so that a declaration inside a comment is not counted.
  text = std::regex_replace(text, std::regex(R"(/\*[\s\S]*?\*/)"), " ");
  std::set<std::string> names;
  // Matches KORVAN_API, the shortest run of return-type text, the function name (group 1) and its
  // parameter list up to the first closing parenthesis (group 2). A parameter list containing
  // parentheses of its own would be cut short there.
  const std::regex decl(R"(KORVAN_API\s+[^;(]*?(\w+)\s*\(([^)]*)\))");
  // A handle parameter is recognised only by type long and one of these three names, so a handle
  // declared any other way would be missed.
  const std::regex handle(R"(\blong\s+(ReaderHandle|pReaderHandle|hDev)\b)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it) {
    const std::string params = (*it)[2];
    if (std::regex_search(params, handle)) names.insert((*it)[1]);
  }
  return names;
}

class BadHandles : public ksim::SimTest {};

TEST_F(BadHandles, TableCoversEveryHandleTakingExport) {
  // Exports listed in kHandleNotUsed have no row but count as covered.
  std::set<std::string> in_table = kHandleNotUsed;
  for (const Row& r : rows()) {
    std::string name = r.name;
    in_table.insert(name.substr(0, name.find(' ')));
  }
  std::set<std::string> expected = handle_taking_exports();
  // The rHandle functions take no handle parameter, so the header scan cannot find them; they are
  // added by hand to match their rows.
  expected.insert({"ResetCard", "SendInAndOutAPDU", "CloseComm"});  // through rHandle
  // Fewer than 51 names means the header was not found or the patterns matched nothing, which
  // would otherwise show up as every row being extra.
  ASSERT_GT(expected.size(), 50u) << "the header was not read";
  // Set equality fails both for an export without a row and for a row naming no handle-taking
  // export.
  EXPECT_EQ(in_table, expected);
}

TEST_F(BadHandles, NothingReachesTheReaderOrLibusb) {
  // A connection opened and closed again, and one that stays open (so devh
  // names a live reader that must not be used either).
  const long closed = open_reader();
  ASSERT_GT(closed, 0);
  ASSERT_EQ(ICC_Reader_Close(closed), 0);
  const long live = open_reader();
  ASSERT_GT(live, 0);
  // If the second open returned the same value, the closed handle would be live again, and the
  // rows would not test a stale handle.
  ASSERT_NE(live, closed);
  const long never_opened = 0x12345;

  // Of the four handles only -1 is negative, so a row's negative outcome is used for it alone. 0,
  // closed and never_opened all expect result and text.
  for (long h : {0L, -1L, closed, never_opened}) {
    for (const Row& r : rows()) {
      SCOPED_TRACE(std::string(r.name) + " with handle " + std::to_string(h));
      // The output is pre-filled with 0x5A, so a first byte still equal to it afterwards shows the
      // export wrote nothing.
      std::vector<char> out(4096, 0x5A);
      // Logs are cleared for each row so the transcript and call checks see only this call.
      bus().clear_logs();
      // Stdout is captured and discarded so anything an export prints does not clutter the log.
      // Only the return value, transfers, libusb calls and output buffer are checked.
      testing::internal::CaptureStdout();
      const Outcome want = h < 0 && r.negative ? *r.negative : Outcome{r.result, r.text};
      EXPECT_EQ(r.call(h, out.data()), want.result);
      testing::internal::GetCapturedStdout();
      EXPECT_TRUE(bus().transcript.empty()) << "a report transfer";
      EXPECT_TRUE(bus().calls.empty()) << "a libusb call: " << (bus().calls.empty() ? "" : bus().calls.front());
      // std::string(out.data()) stops at the first zero byte. A message not followed by a zero
      // byte would pick up the 0x5A fill and compare unequal.
      if (want.text) {
        EXPECT_EQ(std::string(out.data()), *want.text);
      } else {
        EXPECT_EQ(out[0], 0x5A) << "an output was written";
      }
    }
  }
  // The rows above set rHandle to bad values; clearing it keeps them from reaching later tests in
  // this program.
  rHandle = 0;
  // devh must still name the live connection: no failure path may change or drop the current
  // device.
  EXPECT_EQ(reinterpret_cast<long>(devh), live);
  // Closing the live reader with status 0 shows the connection survived every bad call.
  EXPECT_EQ(ICC_Reader_Close(live), 0);
}

}  // namespace
