// Stand-in for the part of the libusb-1.0 API the library uses, over the
// simulated bus. Linked into the unit tests in place of libusb, and built as
// a preloadable library for the launcher.
#include <libusb.h>

#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include "ksim/bus.h"

using ksim::Bus;
using ksim::Device;
using ksim::TranscriptEntry;

struct libusb_context {
  int magic = 0x4B43;
};
struct libusb_device {
  Device* dev;
};
struct libusb_device_handle {
  Device* dev;
  libusb_context* ctx;
  bool open;
  // The bus generation at open time; valid rejects the handle once the bus has been reset, even
  // while open is still true.
  std::uint64_t generation;
};

namespace {

Bus& B() {
  Bus& b = Bus::get();
  // Configures the bus from the environment on first use, so a preloaded program gets its devices
  // with no setup call.
  if (!b.configured()) b.configure_from_env();
  return b;
}

void log(const std::string& s) {
  B().calls.push_back(s);
  // The call names and thread ids go in side by side, so the same index in both vectors describes
  // one call.
  B().call_threads.push_back(std::this_thread::get_id());
}

std::string h4(unsigned v) {
  char b[8];
  // Masked to 16 bits and printed as four lowercase digits: 0x1D6B gives "1d6b".
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}

// Every handle ever opened stays allocated (closed ones are marked), so a
// stale handle used later is detected as a closed device rather than a use
// after free.
std::vector<std::unique_ptr<libusb_device_handle>>& handles() {
  // Allocated with new and never deleted, so the registry also survives static destruction while
  // the process exits.
  static auto* v = new std::vector<std::unique_ptr<libusb_device_handle>>;
  return *v;
}

bool valid(libusb_device_handle* h) {
  return h != nullptr && h->open && h->dev != nullptr && h->generation == Bus::get().generation;
}

}  // namespace

extern "C" {

int LIBUSB_CALL libusb_init(libusb_context** c) {
  log("libusb_init");
  // A forced negative result is returned without writing *c and without counting a context.
  if (B().init_result < 0) return B().init_result;
  *c = new libusb_context;
  // live_contexts rises here and falls in libusb_exit, so its value counts the contexts not yet
  // freed.
  ++B().live_contexts;
  return 0;
}

void LIBUSB_CALL libusb_exit(libusb_context* c) {
  log("libusb_exit");
  if (c) {
    delete c;
    --B().live_contexts;
  }
}

void LIBUSB_CALL libusb_set_debug(libusb_context*, int level) { log("libusb_set_debug(" + std::to_string(level) + ")"); }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  log("libusb_get_device_list");
  if (B().device_list_result < 0) return B().device_list_result;
  auto& devs = B().devices;
  // One slot more than there are devices for the null terminator that libusb_free_device_list
  // walks to; the count returned excludes it, so two devices give three slots and a return of 2.
  auto** l = new libusb_device*[devs.size() + 1];
  // Each entry is a fresh wrapper pointing at a Device the bus keeps owning.
  for (std::size_t i = 0; i < devs.size(); ++i) l[i] = new libusb_device{devs[i].get()};
  l[devs.size()] = nullptr;
  *list = l;
  ++B().live_device_lists;
  return static_cast<ssize_t>(devs.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref) {
  log("libusb_free_device_list(" + std::to_string(unref) + ")");
  if (!list) return;
  // Frees only the wrappers, whatever unref says; the bus devices stay.
  for (auto** p = list; *p; ++p) delete *p;
  delete[] list;
  --B().live_device_lists;
}

libusb_device_handle* LIBUSB_CALL libusb_open_device_with_vid_pid(libusb_context* c, uint16_t vid, uint16_t pid) {
  log("libusb_open_device_with_vid_pid(" + h4(vid) + "," + h4(pid) + ")");
  // The first device matching vid and pid is the one opened; when its open fault is set the call
  // returns null without trying later matches.
  for (auto& d : B().devices) {
    if (d->vid == vid && d->pid == pid) {
      if (d->faults.open_fails) return nullptr;
      ++B().live_handles;
      // The handle records the context and the current bus generation, and the registry keeps it
      // allocated after it is closed.
      handles().push_back(std::make_unique<libusb_device_handle>(libusb_device_handle{d.get(), c, true, B().generation}));
      return handles().back().get();
    }
  }
  return nullptr;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* h) {
  log("libusb_close");
  if (!h) return;
  // Only a handle still valid releases the device's claim; one from before a bus reset leaves the
  // Device alone, since it may be a different device now.
  if (valid(h)) h->dev->claimed = false;
  h->open = false;
  --B().live_handles;
}

int LIBUSB_CALL libusb_kernel_driver_active(libusb_device_handle* h, int iface) {
  log("libusb_kernel_driver_active(" + std::to_string(iface) + ")");
  if (!valid(h)) return LIBUSB_ERROR_NO_DEVICE;
  // Only interface 0 exists; the result is 1 while the kernel driver is bound and 0 otherwise.
  if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
  return h->dev->kernel_driver ? 1 : 0;
}

int LIBUSB_CALL libusb_detach_kernel_driver(libusb_device_handle* h, int iface) {
  log("libusb_detach_kernel_driver(" + std::to_string(iface) + ")");
  if (!valid(h)) return LIBUSB_ERROR_NO_DEVICE;
  // A forced result takes precedence over the device state, so a test can fail a detach even when
  // a driver is bound.
  if (h->dev->faults.detach) return h->dev->faults.detach;
  if (!h->dev->kernel_driver) return LIBUSB_ERROR_NOT_FOUND;
  h->dev->kernel_driver = false;
  return 0;
}

int LIBUSB_CALL libusb_attach_kernel_driver(libusb_device_handle* h, int iface) {
  log("libusb_attach_kernel_driver(" + std::to_string(iface) + ")");
  if (!valid(h)) return LIBUSB_ERROR_NO_DEVICE;
  if (h->dev->faults.attach) return h->dev->faults.attach;
  if (h->dev->kernel_driver) return LIBUSB_ERROR_BUSY;  // a driver is already bound
  // Binding is refused while an open handle holds the interface, just as while a driver is already
  // bound.
  if (h->dev->claimed) return LIBUSB_ERROR_BUSY;
  // With no driver able to take the device, attaching reports not found and the state does not
  // change.
  if (!h->dev->driver_available) return LIBUSB_ERROR_NOT_FOUND;
  h->dev->kernel_driver = true;
  return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* h, int iface) {
  log("libusb_claim_interface(" + std::to_string(iface) + ")");
  if (!valid(h)) return LIBUSB_ERROR_NO_DEVICE;
  // The forced result is checked before the interface number, so it applies to any interface.
  if (h->dev->faults.claim) return h->dev->faults.claim;
  if (iface != 0) return LIBUSB_ERROR_NOT_FOUND;
  if (h->dev->kernel_driver) return LIBUSB_ERROR_BUSY;
  h->dev->claimed = true;
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* h, int iface) {
  log("libusb_release_interface(" + std::to_string(iface) + ")");
  if (!valid(h)) return LIBUSB_ERROR_NO_DEVICE;
  if (h->dev->faults.release) return h->dev->faults.release;
  // Releasing an unclaimed interface is reported as not found.
  if (!h->dev->claimed) return LIBUSB_ERROR_NOT_FOUND;
  h->dev->claimed = false;
  return 0;
}

int LIBUSB_CALL libusb_reset_device(libusb_device_handle* h) {
  log("libusb_reset_device");
  if (!valid(h)) return LIBUSB_ERROR_NO_DEVICE;
  if (h->dev->faults.reset) return h->dev->faults.reset;
  ++h->dev->resets;
  // Counts the reset and resets the reader's state; the handle stays valid, because only the bus
  // generation ends a handle.
  h->dev->reader.reset();
  return 0;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* h, uint8_t type, uint8_t req, uint16_t value,
                                        uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout) {
  Bus& b = B();
  // Bit 7 of the request type gives the direction: clear for host to device.
  const bool out = (type & 0x80) == 0;
  // A handle from before a bus reset names no device any more.
  const bool known = h != nullptr && h->dev != nullptr && h->generation == b.generation;
  TranscriptEntry e{out ? TranscriptEntry::Dir::Out : TranscriptEntry::Dir::In, {}, 0, value,
                    known ? h->dev->label : std::string("(no device)"), b.now()};
  // Each early exit goes through finish, which writes the result into the entry and appends it to
  // the bus transcript.
  auto finish = [&](int r) {
    e.result = r;
    b.transcript.push_back(e);
    return r;
  };
  if (!valid(h)) {
    // Up to 32 bytes of OUT data are still recorded, so the transcript shows what a dead handle
    // tried to send.
    if (out && data) std::memcpy(e.bytes.data(), data, std::min<std::size_t>(length, 32));
    // A null handle is an invalid parameter; a closed or stale one is a missing device.
    return finish(h == nullptr ? LIBUSB_ERROR_INVALID_PARAM : LIBUSB_ERROR_NO_DEVICE);
  }
  Device& d = *h->dev;
  ksim::Reader& rd = d.reader;
  // Only these exact SET and GET shapes reach the device: 32 bytes, index 0, and a fixed request
  // and value for each direction.
  const bool set_ok = type == 0x21 && req == 0x09 && value == 0x0000 && index == 0 && length == 32;
  const bool get_ok = type == 0xA1 && req == 0x01 && value == 0x3000 && index == 0 && length == 32;
  if (out) std::memcpy(e.bytes.data(), data, std::min<std::size_t>(length, 32));
  if ((out && !set_ok) || (!out && !get_ok)) {
    rd.violation("unexpected control transfer type " + h4(type) + " req " + h4(req) + " value " +
                            h4(value) + " len " + std::to_string(length));
    // Any other shape is recorded as a violation and fails as a pipe error, which is how a stalled
    // request looks to the caller.
    return finish(LIBUSB_ERROR_PIPE);
  }
  if (!d.claimed) {
    rd.violation("transfer on an unclaimed interface");
    return finish(LIBUSB_ERROR_BUSY);
  }
  // The device answers with a byte count or a libusb code; kNoAnswer, which equals
  // LIBUSB_ERROR_TIMEOUT, means it never replied.
  const int r = d.feature_transfer(out, value, data);
  // Advances the bus clock by the whole timeout: 1000 ms adds 1,000,000 us.
  if (r == ksim::kNoAnswer) b.now_us += static_cast<std::uint64_t>(timeout) * 1000;  // the host waits it out
  return r;
}

const char* LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "Success";
    case LIBUSB_ERROR_IO: return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM: return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE: return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND: return "Entity not found";
    case LIBUSB_ERROR_BUSY: return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT: return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW: return "Overflow";
    case LIBUSB_ERROR_PIPE: return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED: return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM: return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "Operation not supported or unimplemented on this platform";
    // Codes not listed here, LIBUSB_ERROR_OTHER among them, get the generic text.
    default: return "Other error";
  }
}

const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    // Any code not listed gets the LIBUSB_ERROR_OTHER name.
    default: return "LIBUSB_ERROR_OTHER";
  }
}

}  // extern "C"
