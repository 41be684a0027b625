// A program with one malformed frame: it asks for the reader's version with
// the parameter byte 47 where the command takes 46, prints the status the
// reader answers and exits 0. Run under korvan-virtual, the launcher is to
// report the violation and exit with its own status.
#include <cstdio>

#include "korvan.h"

int main() {
  char usb[] = "USB1";
  const long h = ICC_Reader_Open(usb);
  if (h <= 0) return 1;
  unsigned char frame[32] = {0x02, 0x08, 0x00, 0x01, 0x00, 0x10, 0x47, 0x5E};
  HidD_SetFeature(h, frame, 33);
  unsigned char in[32] = {};
  HidD_GetFeature(h, in, 33);
  ICC_Reader_Close(h);
  std::printf("status %02X\n", in[2]);
  return 0;
}
