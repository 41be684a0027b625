// Reader connection: find a reader by its USB identifiers, take interface 0
// from the kernel's HID driver, and hand it back on close.
#include <libusb.h>

#include <cstdio>
#include <map>

#include "link/link.h"

namespace {

using korvan::UsbId;

// Known readers, tried in this order.
constexpr UsbId kKnownReaders[] = {
    {0x422F, 0x4771},
    {0x072B, 0x90D8},
    {0x40C0, 0xC0D0},
};
// The same reader family enumerating as a keyboard-mode device (PIN pad use).
constexpr UsbId kKeyboardReader = {0x072F, 0x90D5};

// Each open creates its own libusb context. A second open overwrites the
// global ctx, so close ends the context that belongs to the handle it is
// given (ending the global one twice would free it twice), and a handle that
// is not open (never opened, or closed already) is refused instead of being
// handed to libusb.
std::map<libusb_device_handle*, libusb_context*>& open_readers() {
  static std::map<libusb_device_handle*, libusb_context*> m;
  return m;
}

long open_one_of(const UsbId* ids, std::size_t count) {
  int r = libusb_init(&ctx);
  if (r < 0) {
    std::perror("libusb_init");
    return r;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  libusb_set_debug(ctx, 3);  // informational log level
#pragma GCC diagnostic pop
  libusb_device** devs = nullptr;
  ssize_t cnt = libusb_get_device_list(ctx, &devs);
  if (cnt < 0) {
    std::printf("libusb_get_device_list %d\n", __LINE__);
    devs = nullptr;
  }
  devh = nullptr;
  for (std::size_t i = 0; i < count && devh == nullptr; ++i)
    devh = libusb_open_device_with_vid_pid(ctx, ids[i].vid, ids[i].pid);
  if (devh == nullptr) {
    std::perror("libusb_open_device_with_pid_vid");
    std::printf("libusb_open_device_with_pid_vid err %d\n", __LINE__);
    if (devs) libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return -1;
  }
  if (devs) libusb_free_device_list(devs, 1);
  if (libusb_kernel_driver_active(devh, 0) == 1) libusb_detach_kernel_driver(devh, 0);
  r = libusb_claim_interface(devh, 0);
  if (r < 0) {
    std::perror("libusb_claim_interface");
    libusb_close(devh);
    devh = nullptr;
    std::printf("libusb_claim_interface err %d\n", __LINE__);
    libusb_exit(ctx);
    return r;
  }
  open_readers()[devh] = ctx;
  return reinterpret_cast<long>(devh);
}

// Ends a connection without handing the interface back: closes the device
// handle and ends its context.
void end_connection(long handle) {
  auto* h = reinterpret_cast<libusb_device_handle*>(handle);
  auto it = open_readers().find(h);
  if (it == open_readers().end()) return;
  libusb_close(h);
  libusb_exit(it->second);
  open_readers().erase(it);
}

}  // namespace

extern "C" KORVAN_API long ICC_Reader_Open(char* /*dev*/) {
  return open_one_of(kKnownReaders, std::size(kKnownReaders));
}

extern "C" KORVAN_API long ICC_Reader_Open1(char* /*dev*/, unsigned int pid, unsigned int vid) {
  const UsbId id{static_cast<std::uint16_t>(vid & 0xFFFF), static_cast<std::uint16_t>(pid & 0xFFFF)};
  return open_one_of(&id, 1);
}

extern "C" KORVAN_API long ICC_Reader_KeyboardOpen(char* /*dev*/) { return open_one_of(&kKeyboardReader, 1); }

extern "C" KORVAN_API long ICC_Reader_Close(long ReaderHandle) {
  if (ReaderHandle <= 0) return -1;
  auto* h = reinterpret_cast<libusb_device_handle*>(ReaderHandle);
  auto it = open_readers().find(h);
  if (it == open_readers().end()) return -1;
  int r = libusb_release_interface(h, 0);
  if (r != 0) {
    std::fprintf(stderr, "Error releasing interface: %s\n", libusb_strerror(r));
    return r;
  }
  r = libusb_attach_kernel_driver(h, 0);
  if (r != 0) std::fprintf(stderr, "Error attaching kernel driver: %s\n", libusb_strerror(r));
  r = libusb_reset_device(h);
  if (r != 0) std::fprintf(stderr, "Error resetting device: %s\n", libusb_strerror(r));
  libusb_close(h);
  libusb_exit(it->second);
  open_readers().erase(it);
  return 0;
}

namespace korvan {
std::span<const UsbId> known_readers() { return kKnownReaders; }
UsbId keyboard_reader() { return kKeyboardReader; }

OwnedReader::OwnedReader() {
  char usb[] = "USB1";
  handle_ = ICC_Reader_Open(usb);
}
OwnedReader::~OwnedReader() {
  if (handle_ <= 0) return;
  // A connection whose interface cannot be released (the reader was pulled
  // out meanwhile) stays open for its owner to close again; nobody else
  // holds this handle, so it is ended here instead of being left open for
  // good with its libusb context.
  if (ICC_Reader_Close(handle_) != 0) end_connection(handle_);
}
}  // namespace korvan
