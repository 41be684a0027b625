// A PIN pad on a real clock for the wait benchmark: the libusb-1.0 calls the
// library makes, answered by a fake keyboard-mode reader that takes 1 ms of
// real time over every report it gives and reports "still collecting"
// (status 0xCC) until the host sends the stop command. No virtual reader and
// no virtual time: the library's 200 ms pauses are real sleeps here.
#include <libusb.h>
#include <time.h>

#include <cerrno>
#include <cstring>

namespace {

struct Fake {
  int transfers_in = 0;
  unsigned char last_command = 0;
} pad;

libusb_context* const kContext = reinterpret_cast<libusb_context*>(0x1000);
libusb_device_handle* const kHandle = reinterpret_cast<libusb_device_handle*>(0x2000);

void sleep_1ms() {
  timespec ts{0, 1'000'000};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
}

}  // namespace

int fake_pad_reads() { return pad.transfers_in; }

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** c) {
  *c = kContext;
  return 0;
}
void LIBUSB_CALL libusb_exit(libusb_context*) {}
void LIBUSB_CALL libusb_set_debug(libusb_context*, int) {}
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  *list = nullptr;
  return 0;
}
void LIBUSB_CALL libusb_free_device_list(libusb_device**, int) {}
libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context*, uint16_t vid, uint16_t pid) {
  return vid == 0x072F && pid == 0x90D5 ? kHandle : nullptr;
}
int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_claim_interface(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_release_interface(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle*, int) { return 0; }
int LIBUSB_CALL libusb_reset_device(libusb_device_handle*) { return 0; }
void LIBUSB_CALL libusb_close(libusb_device_handle*) {}
const char* LIBUSB_CALL libusb_strerror(int) { return "fake"; }

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle*, uint8_t request_type, uint8_t, uint16_t, uint16_t,
                                        unsigned char* data, uint16_t length, unsigned int) {
  if ((request_type & 0x80) == 0) {  // SET_REPORT: a command
    pad.last_command = data[5];
    return length;
  }
  sleep_1ms();
  ++pad.transfers_in;
  std::memset(data, 0, length);
  data[0] = 0x02;
  data[1] = 0x02;
  // The stop command is acknowledged; everything else is "still collecting".
  data[2] = pad.last_command == 0xB3 ? 0x00 : 0xCC;
  return length;
}

}  // extern "C"
