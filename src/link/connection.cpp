// Reader connection: find a reader by its USB identifiers, take interface 0
// from the kernel's HID driver, and hand it back on close.
//
// Every open creates a libusb context of its own. The library keeps a
// registry of the connections it opened and has not closed, each with its
// context: only a handle in the registry is ever handed to libusb, close ends
// the context that belongs to the handle it is given, and the process-wide
// devh and ctx always name a connection that is still open (or nothing).
#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "link/link.h"

namespace {

struct UsbId {
  std::uint16_t vid;
  std::uint16_t pid;
};

// Known readers, tried in this order.
constexpr UsbId kKnownReaders[] = {
    {0x422F, 0x4771},
    {0x072B, 0x90D8},
    {0x40C0, 0xC0D0},
};
// The same reader family enumerating as a keyboard-mode device (PIN pad use).
constexpr UsbId kKeyboardReader = {0x072F, 0x90D5};

struct Connection {
  libusb_device_handle* handle;
  libusb_context* context;
};

// The open connections, oldest first.
std::vector<Connection>& connections() {
  static std::vector<Connection> open;
  return open;
}

std::vector<Connection>::iterator find_connection(long handle) {
  auto& open = connections();
  return std::find_if(open.begin(), open.end(), [handle](const Connection& c) {
    return reinterpret_cast<long>(c.handle) == handle;
  });
}

// Takes a connection out of the registry after its handle has been closed and
// its context ended. devh and ctx that named it move to the most recently
// opened connection still open, or to nothing.
void forget(std::vector<Connection>::iterator it) {
  const Connection gone = *it;
  auto& open = connections();
  open.erase(it);
  if (devh == gone.handle) devh = open.empty() ? nullptr : open.back().handle;
  if (ctx == gone.context) ctx = open.empty() ? nullptr : open.back().context;
}

// Opens the first reader of `ids` that is present. Nothing global changes
// unless the open succeeds: a failed open closes only its own handle and
// ends only its own context, so a connection the application holds stays
// the current one.
long open_one_of(const UsbId* ids, std::size_t count) {
  // Room for the new entry first: once the reader is claimed, registering it
  // cannot fail.
  connections().reserve(connections().size() + 1);
  libusb_context* context = nullptr;
  int r = libusb_init(&context);
  if (r < 0) {
    std::perror("libusb_init");
    return r;
  }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  libusb_set_debug(context, 3);  // informational log level
#pragma GCC diagnostic pop
  libusb_device** devs = nullptr;
  ssize_t cnt = libusb_get_device_list(context, &devs);
  if (cnt < 0) {
    std::printf("libusb_get_device_list %d\n", __LINE__);
    devs = nullptr;
  }
  libusb_device_handle* handle = nullptr;
  for (std::size_t i = 0; i < count && handle == nullptr; ++i)
    handle = libusb_open_device_with_vid_pid(context, ids[i].vid, ids[i].pid);
  if (handle == nullptr) {
    std::perror("libusb_open_device_with_pid_vid");
    std::printf("libusb_open_device_with_pid_vid err %d\n", __LINE__);
    if (devs) libusb_free_device_list(devs, 1);
    libusb_exit(context);
    return -1;
  }
  if (devs) libusb_free_device_list(devs, 1);
  if (libusb_kernel_driver_active(handle, 0) == 1) libusb_detach_kernel_driver(handle, 0);
  r = libusb_claim_interface(handle, 0);
  if (r < 0) {
    std::perror("libusb_claim_interface");
    libusb_close(handle);
    std::printf("libusb_claim_interface err %d\n", __LINE__);
    libusb_exit(context);
    return r;
  }
  connections().push_back({handle, context});
  devh = handle;
  ctx = context;
  return reinterpret_cast<long>(handle);
}

// Ends a connection without handing the interface back: closes the device
// handle and ends its context.
void end_connection(long handle) {
  auto it = find_connection(handle);
  if (it == connections().end()) return;
  libusb_close(it->handle);
  libusb_exit(it->context);
  forget(it);
}

}  // namespace

extern "C" KORVAN_API long ICC_Reader_Open(char* /*dev*/) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [] { return open_one_of(kKnownReaders, std::size(kKnownReaders)); });
}

extern "C" KORVAN_API long ICC_Reader_Open1(char* /*dev*/, unsigned int pid, unsigned int vid) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [&] {
    const UsbId id{static_cast<std::uint16_t>(vid & 0xFFFF), static_cast<std::uint16_t>(pid & 0xFFFF)};
    return open_one_of(&id, 1);
  });
}

extern "C" KORVAN_API long ICC_Reader_KeyboardOpen(char* /*dev*/) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [] { return open_one_of(&kKeyboardReader, 1); });
}

extern "C" KORVAN_API long ICC_Reader_Close(long ReaderHandle) {
  return korvan::guarded(long{KORVAN_E_LOCAL}, [&]() -> long {
    // Zero, negative, never opened or closed already: nothing to close.
    auto it = find_connection(ReaderHandle);
    if (ReaderHandle <= 0 || it == connections().end()) return -1;
    libusb_device_handle* h = it->handle;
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
    libusb_exit(it->context);
    forget(it);
    return 0;
  });
}

namespace korvan {

bool is_open(long handle) { return handle > 0 && find_connection(handle) != connections().end(); }

OwnedReader::OwnedReader(long (*open)(char* dev)) {
  char usb[] = "USB1";
  handle_ = open(usb);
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
