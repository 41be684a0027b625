// Memory running out inside a PIN pad, PIN or HSM function: the failure
// comes back as the function's result and no exception reaches the caller
// (a C caller cannot catch one). This program replaces the global
// allocation functions so that a test can make every allocation fail.
#include "out_of_memory.h"
#include "pin_test.h"

namespace {

using namespace pintest;

class PinBarrier : public PinTest {};

TEST_F(PinBarrier, MemoryRunningOutIsAResultNotAnException) {
  in_contact(sc::sample(3));
  const long h = open_reader();
  unsigned char keys[255] = {}, len = 0;
  char out[kOut] = {};
  char key[] = "0|00112233445566778899AABBCCDDEEFF|";
  char command[] = "84240001140000000000000000000000000000000000000000";
  char info[] = "";
  // The entry points that open a reader themselves find none to open (the
  // open fails for want of memory) and say so with their own code.
  const std::vector<out_of_memory::Case> cases = {
      {"ICC_DispSound", [&] { return ICC_DispSound(h, 4, 1); }, KORVAN_E_LOCAL},
      {"ICC_PassGet", [&] { return ICC_PassGet(h, &len, 10, 0, 0, keys); }, KORVAN_E_LOCAL},
      {"ICC_GetTimeOut", [&] { return ICC_GetTimeOut(h, 1); }, KORVAN_E_LOCAL},
      {"ICC_GetInputPass", [&] { return ICC_GetInputPass(h, 10, &len, 0, 0, keys); }, KORVAN_E_LOCAL},
      {"iTyPass", [&] { return iTyPass(h, 10, nullptr, 1, &len, out); }, KORVAN_E_LOCAL},
      {"iReaderGetPass", [&] { return iReaderGetPass(10, nullptr, 1, &len, out); }, KORVAN_E_OPEN},
      {"iVerifyPIN", [&] { return iVerifyPIN(1, out); }, KORVAN_E_OPEN},
      {"iChangePIN", [&] { return iChangePIN(1, out); }, KORVAN_E_OPEN},
      {"iReadCardBas_HSM_Step1", [&] { return iReadCardBas_HSM_Step1(1, out); }, KORVAN_E_OPEN},
      {"iReadCardBas_HSM_Step2", [&] { return iReadCardBas_HSM_Step2(key, out); }, KORVAN_E_OPEN},
      {"iReloadPIN_HSM_Step1", [&] { return iReloadPIN_HSM_Step1(1, info, out); }, KORVAN_E_OPEN},
      {"iReloadPIN_HSM_Step2", [&] { return iReloadPIN_HSM_Step2(key, out); }, KORVAN_E_OPEN},
      {"iReloadPIN_HSM_Step3", [&] { return iReloadPIN_HSM_Step3(command, out); }, KORVAN_E_LOCAL},
  };
  out_of_memory::expect_failures_without_memory(cases);
  EXPECT_EQ(ReaderHandle, -1);
  ICC_Reader_Close(h);
}

}  // namespace
