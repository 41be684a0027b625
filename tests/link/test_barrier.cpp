// No exception crosses the C interface: with every allocation failing
// (memory running out), each exported function of the reader link, the
// contact and the contactless families returns its failure code instead of
// letting std::bad_alloc escape into a C caller.
//
// This program replaces the global allocation functions so a test can make
// them fail; it is a program of its own for that reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "korvan.h"
#include "out_of_memory.h"
#include "testing/testing.h"

namespace {

using out_of_memory::Case;

// Fixture for the out-of-memory test. Its TearDown switches allocation failure off before the base
// teardown runs, so that teardown can allocate normally even when an assertion ended the test
// while failure was still on.
class Barrier : public ksim::SimTest {
 protected:
  void TearDown() override {
    out_of_memory::failing = false;
    ksim::SimTest::TearDown();
  }
};

TEST_F(Barrier, MemoryRunningOutGivesEachFailureCode) {
  // The handle must be positive. Every case below reuses it, and it is closed at the end once
  // memory is back.
  long h = open_reader();
  ASSERT_GT(h, 0);
  // rHandle is the global connection used by the calls that take no reader handle. Pointing it at
  // the opened reader lets ResetCard and SendInAndOutAPDU reach a real connection.
  rHandle = h;
  char out[5000] = {};
  unsigned char bytes[5000] = {};
  // The hex text of the five apdu bytes below, for the Excute* calls that take their command as
  // ASCII.
  char hex[] = "0084000008";
  // Writable arrays rather than string literals, because the exported functions take non-const
  // char pointers.
  char dev[] = "USB1";
  unsigned char apdu[] = {0x00, 0x84, 0x00, 0x00, 0x08};
  unsigned char key[6] = {};
  unsigned char afi[2] = {0, 1};
  unsigned long value = 0;
  unsigned char l_out = 0, sw1 = 0, sw2 = 0;
  // Each case gives the export's name, a lambda that calls it with the buffers above, and the code
  // it must return while allocation fails. The codes differ per function. Results are wrapped in
  // long{} so every lambda returns long, and a narrowing return type would not compile.
  const std::vector<Case> cases = {
      {"ICC_Reader_Open", [&] { return ICC_Reader_Open(dev); }, -1},
      {"ICC_Reader_Open1", [&] { return ICC_Reader_Open1(dev, 0x4771, 0x422F); }, -1},
      {"ICC_Reader_KeyboardOpen", [&] { return ICC_Reader_KeyboardOpen(dev); }, -1},
      {"ICC_PosBeep", [&] { return ICC_PosBeep(h, 1); }, -1},
      {"ICC_Reader_GetDeviceVersion", [&] { return ICC_Reader_GetDeviceVersion(h, out); }, -1},
      {"Dev_ReadXuliehao", [&] { return Dev_ReadXuliehao(h, out); }, -1},
      {"iReadDevUid", [&] { return iReadDevUid(out); }, KORVAN_E_OPEN},
      {"ICC_SetTianxian", [&] { return ICC_SetTianxian(h, 1); }, -1},
      {"ICC_Reader_GetStatus", [&] { return ICC_Reader_GetStatus(h, 1); }, -1},
      {"ICC_Reader_pre_PowerOn", [&] { return ICC_Reader_pre_PowerOn(h, 1, bytes); }, -1},
      {"ICC_Reader_hot_PowerOn", [&] { return ICC_Reader_hot_PowerOn(h, 1, bytes); }, -1},
      {"ICC_Reader_PowerOff", [&] { return ICC_Reader_PowerOff(h, 1); }, -1},
      {"ICC_SetCpuETU", [&] { return ICC_SetCpuETU(h, 1, 0, 0x13); }, -1},
      {"ICC_Reader_Application", [&] { return ICC_Reader_Application(h, 1, 5, apdu, bytes); }, -1},
      {"ICC_Reader_Application82", [&] { return ICC_Reader_Application82(h, 1, 5, apdu, bytes); }, -1},
      {"ICC_Reader_ApplicationBE", [&] { return ICC_Reader_ApplicationBE(h, 1, 5, apdu, bytes); }, -1},
      {"ExcuteICC", [&] { return long{ExcuteICC(h, hex, out)}; }, -1},
      {"ExcutePSAM", [&] { return long{ExcutePSAM(h, hex, out)}; }, 1001},
      {"ExcuteICCPSAM", [&] { return long{ExcuteICCPSAM(h, hex, out)}; }, 1000},
      {"PICCExcuteICC", [&] { return long{PICCExcuteICC(h, hex, out)}; }, 1000},
      {"ExcuteICCASC", [&] { return long{ExcuteICCASC(h, hex, out)}; }, -1002},
      {"ExcuteICCPSAMASC", [&] { return long{ExcuteICCPSAMASC(h, hex, out)}; }, 1002},
      {"PICCExcuteICCASC", [&] { return long{PICCExcuteICCASC(h, hex, out)}; }, 1002},
      {"ExcuteICCPIN", [&] { return long{ExcuteICCPIN(h, hex)}; }, 1000},
      {"PICCExcutePIN", [&] { return long{PICCExcutePIN(h, hex)}; }, 1000},
      {"OpenComm", [&] { return long{OpenComm(1, 9600)}; }, KORVAN_E_HEADER},
      // OpenComm could not open: rHandle is the connection opened above again.
      {"ResetCard", [&] { rHandle = h; return long{ResetCard(0, bytes)}; }, -1},
      {"SendInAndOutAPDU",
       [&] {
         rHandle = h;
         // The same five-byte command as apdu, given as separate header fields with no data
         // (nullptr, length 0). l_out, sw1 and sw2 receive the outputs.
         return long{SendInAndOutAPDU(0, 0x00, 0x84, 0, 0, 8, nullptr, 0, &l_out, bytes, &sw1, &sw2)};
       },
       KORVAN_E_STATUS},
      {"PICC_Reader_SetTypeA", [&] { return long{PICC_Reader_SetTypeA(h)}; }, -1},
      {"PICC_Reader_SetTypeB", [&] { return long{PICC_Reader_SetTypeB(h)}; }, -1},
      {"PICC_Reader_Request", [&] { return long{PICC_Reader_Request(h)}; }, -1},
      {"PICC_Reader_anticoll", [&] { return long{PICC_Reader_anticoll(h, bytes)}; }, -1},
      {"PICC_Reader_Select", [&] { return long{PICC_Reader_Select(h)}; }, -1},
      {"PICC_Reader_Select1", [&] { return long{PICC_Reader_Select1(h)}; }, -1},
      {"PICC_Reader_RFControl", [&] { return PICC_Reader_RFControl(h, 1); }, -1},
      {"PICC_Reader_PowerOnTypeA", [&] { return long{PICC_Reader_PowerOnTypeA(h, bytes)}; }, -1},
      {"PICC_Reader_PowerOnTypeB", [&] { return long{PICC_Reader_PowerOnTypeB(h, bytes)}; }, -1},
      {"PICC_Reader_Application", [&] { return long{PICC_Reader_Application(h, 5, apdu, bytes)}; }, -1},
      {"PICC_Reader_Authentication_Pass",
       [&] { return long{PICC_Reader_Authentication_Pass(h, 0x60, 0, key)}; }, -1},
      {"PICC_Reader_Read", [&] { return long{PICC_Reader_Read(h, 1, bytes)}; }, -1},
      {"PICC_Reader_Write", [&] { return long{PICC_Reader_Write(h, 1, bytes)}; }, -1},
      {"PICC_Reader_Readval", [&] { return long{PICC_Reader_Readval(h, 1, &value)}; }, -1},
      {"PICC_Reader_Initval", [&] { return long{PICC_Reader_Initval(h, 1, 5)}; }, -1},
      {"PICC_Reader_Increment", [&] { return long{PICC_Reader_Increment(h, 1, 5)}; }, -1},
      {"PICC_Reader_Decrement", [&] { return long{PICC_Reader_Decrement(h, 1, 5)}; }, -1},
      {"ICC_M1Uid", [&] { return long{ICC_M1Uid(h, bytes)}; }, -1},
      {"ICC_M1GetUid", [&] { return long{ICC_M1GetUid(h, out)}; }, -1},
      {"ReadMKWeb", [&] { return long{ReadMKWeb(h, out)}; }, -11},
      {"PICC_Reader_Inventory", [&] { return PICC_Reader_Inventory(h, bytes); }, -1},
      {"PICC_Reader_15693_Read", [&] { return PICC_Reader_15693_Read(h, 1, bytes); }, -1},
      {"PICC_Reader_15693_Write", [&] { return PICC_Reader_15693_Write(h, 1, key, bytes); }, -1},
      {"PICC_Reader_API", [&] { return PICC_Reader_API(h, afi, bytes); }, -1},
      {"PICC_Reader_DSFID", [&] { return PICC_Reader_DSFID(h, afi, bytes); }, -1},
      {"PICC_Reader_LockDataBlock", [&] { return PICC_Reader_LockDataBlock(h, 1, bytes); }, -1},
      {"PICC_Reader_SystemInfor", [&] { return PICC_Reader_SystemInfor(h, bytes); }, -1},
      {"Read15693KWeb", [&] { return long{Read15693KWeb(h, out)}; }, -1},
  };
  // Runs the table with allocation set to fail and compares each call's result with its expected
  // code.
  out_of_memory::expect_failures_without_memory(cases);
  // The reader is still usable once memory is back.
  char version[101] = {};
  EXPECT_EQ(ICC_Reader_GetDeviceVersion(h, version), 0);
  // Closing must also succeed once memory is back. rHandle is then cleared so no later code goes
  // through the closed connection.
  EXPECT_EQ(ICC_Reader_Close(h), 0);
  rHandle = 0;
}

}  // namespace
