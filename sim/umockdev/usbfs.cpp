#include "umockdev/usbfs.h"

#include <errno.h>
#include <libusb.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <umockdev.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "umockdev/descriptors.h"

namespace ksim::usbfs {

namespace {

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
using DataPtr = std::unique_ptr<UMockdevIoctlData, Unref>;

// Client memory behind an ioctl argument, copied here; changes go back to the
// client when the ioctl completes.
DataPtr resolve(UMockdevIoctlData* d, std::size_t offset, std::size_t len) {
  GError* err = nullptr;
  UMockdevIoctlData* r = umockdev_ioctl_data_resolve(d, offset, len, &err);
  if (err) g_error_free(err);
  return DataPtr(r);
}

template <class T>
T load(const UMockdevIoctlData* d, std::size_t offset = 0) {
  T v{};
  if (d && d->data_len >= 0 && offset + sizeof v <= static_cast<std::size_t>(d->data_len))
    std::memcpy(&v, d->data + offset, sizeof v);
  return v;
}

template <class T>
void store(UMockdevIoctlData* d, const T& v, std::size_t offset = 0) {
  if (d && d->data_len >= 0 && offset + sizeof v <= static_cast<std::size_t>(d->data_len))
    std::memcpy(d->data + offset, &v, sizeof v);
}

std::string h4(unsigned v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}

// errno values for forced results, chosen so that libusb's Linux backend
// turns them back into the libusb code the fault names where it can.
int claim_errno(int code) {
  switch (code) {
    case LIBUSB_ERROR_BUSY: return EBUSY;
    case LIBUSB_ERROR_NOT_FOUND: return ENOENT;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    default: return EPERM;  // LIBUSB_ERROR_OTHER
  }
}
int release_errno(int code) { return code == LIBUSB_ERROR_NO_DEVICE ? ENODEV : EPERM; }
int reset_errno(int code) { return code == LIBUSB_ERROR_NOT_FOUND || code == LIBUSB_ERROR_NO_DEVICE ? ENODEV : EIO; }
int driver_errno(int code) {  // disconnect and connect
  switch (code) {
    case LIBUSB_ERROR_NOT_FOUND: return ENODATA;
    case LIBUSB_ERROR_INVALID_PARAM: return EINVAL;
    case LIBUSB_ERROR_NO_DEVICE: return ENODEV;
    case LIBUSB_ERROR_BUSY: return EBUSY;
    default: return EIO;  // LIBUSB_ERROR_OTHER
  }
}

// How a URB ends.
struct Outcome {
  int status = 0;   // URB status (0 or a negative errno)
  int actual = 0;   // data bytes moved (after the setup packet)
  bool pending = false;  // never answered: stays in flight until discarded
};

static_assert(kNoAnswer == LIBUSB_ERROR_TIMEOUT);

// A transfer result (a byte count or a libusb code) as the URB outcome that
// makes libusb return it. An unanswered transfer stays in flight.
Outcome urb_outcome(int r) {
  Outcome o;
  if (r >= 0) o.actual = std::min(r, 32);
  else if (r == LIBUSB_ERROR_TIMEOUT) o.pending = true;
  else if (r == LIBUSB_ERROR_PIPE) o.status = -EPIPE;
  else if (r == LIBUSB_ERROR_NO_DEVICE) o.status = -ENODEV;
  else if (r == LIBUSB_ERROR_OVERFLOW) o.status = -EOVERFLOW;
  else o.status = -EPROTO;  // LIBUSB_ERROR_IO
  return o;
}

constexpr std::size_t kSetupSize = 8;
constexpr int kMaxControlData = 4096;
constexpr unsigned kMaxInterfaces = 32;

}  // namespace

// One emulated device node and the usbfs state the kernel keeps for it: which
// open file (client) holds interface 0, and each client's URBs.
class Node {
 public:
  Node(Device& d, std::string node) : dev_(&d), devnode_(std::move(node)) {}
  ~Node() { release_all(); }

  bool attach(UMockdevTestbed* tb, std::string* error) {
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&Node::on_ioctl), this);
    g_signal_connect(handler_, "client-vanished", G_CALLBACK(&Node::on_vanished), this);
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(tb, devnode_.c_str(), handler_, &err)) {
      if (error) *error = err ? err->message : "cannot attach to " + devnode_;
      if (err) g_error_free(err);
      return false;
    }
    attached_ = tb;
    return true;
  }

  void detach() {
    if (attached_) {
      GError* err = nullptr;
      umockdev_testbed_detach_ioctl(attached_, devnode_.c_str(), &err);
      if (err) g_error_free(err);
      attached_ = nullptr;
    }
    if (handler_) {
      g_signal_handlers_disconnect_by_data(handler_, this);
      g_object_unref(handler_);
      handler_ = nullptr;
    }
    std::lock_guard<std::mutex> lk(mu_);
    release_all();
  }

  const std::string& devnode() const { return devnode_; }

  // Serves another device of the same description from now on, as if it had
  // been unplugged and plugged in again: no open file's claim or URBs survive.
  void rebind(Device& d) {
    std::lock_guard<std::mutex> lk(mu_);
    release_all();
    dev_ = &d;
  }

 private:
  struct Client {
    std::deque<UMockdevIoctlData*> done;      // answered, waiting to be reaped
    std::vector<UMockdevIoctlData*> pending;  // in flight until discarded
  };

  static gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
    static_cast<Node*>(self)->ioctl(c);
    return TRUE;
  }
  static void on_vanished(UMockdevIoctlBase*, UMockdevIoctlClient* c, gpointer self) {
    static_cast<Node*>(self)->vanished(c);
  }

  // Forgets every open file's claim and URBs. The device itself is not
  // touched: it may be gone already (the bus was rebuilt).
  void release_all() {
    for (auto& [c, st] : clients_) drop_urbs(st);
    clients_.clear();
    owner_ = nullptr;
  }
  static void drop_urbs(Client& st) {
    for (auto* u : st.done) g_object_unref(u);
    for (auto* u : st.pending) g_object_unref(u);
    st.done.clear();
    st.pending.clear();
  }

  // Closing the file gives up its claim and its URBs, as in the kernel.
  void vanished(UMockdevIoctlClient* c) {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = clients_.find(c);
    if (it != clients_.end()) {
      drop_urbs(it->second);
      clients_.erase(it);
    }
    if (owner_ == c) {
      owner_ = nullptr;
      dev_->claimed = false;
    }
  }

  void log(const std::string& s) { bus().calls.push_back(s); }
  static void complete(UMockdevIoctlClient* c, long result, int err = 0) {
    umockdev_ioctl_client_complete(c, result, err);
  }

  // The driver bound to interface 0, as USBDEVFS_GETDRIVER names it.
  const char* driver_of(unsigned iface) const {
    if (iface != 0) return nullptr;
    if (dev_->kernel_driver) return "usbhid";
    if (owner_) return "usbfs";
    return nullptr;
  }

  void ioctl(UMockdevIoctlClient* c) {
    std::lock_guard<std::mutex> lk(mu_);
    Client& st = clients_[c];
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(c);
    const unsigned long req = umockdev_ioctl_client_get_request(c);
    switch (req) {
      case USBDEVFS_GET_CAPABILITIES: {
        log("GET_CAPABILITIES");
        DataPtr d = resolve(arg, 0, sizeof(std::uint32_t));
        if (!d) return complete(c, -1, EFAULT);
        const std::uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                                   USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        store(d.get(), caps);
        return complete(c, 0);
      }
      case USBDEVFS_GETDRIVER: {
        DataPtr d = resolve(arg, 0, sizeof(usbdevfs_getdriver));
        if (!d) return complete(c, -1, EFAULT);
        auto gd = load<usbdevfs_getdriver>(d.get());
        log("GETDRIVER(" + std::to_string(gd.interface) + ")");
        const char* name = driver_of(gd.interface);
        if (!name) return complete(c, -1, ENODATA);
        std::memset(gd.driver, 0, sizeof gd.driver);
        std::memcpy(gd.driver, name, std::strlen(name));
        store(d.get(), gd);
        return complete(c, 0);
      }
      case USBDEVFS_IOCTL: {
        DataPtr d = resolve(arg, 0, sizeof(usbdevfs_ioctl));
        if (!d) return complete(c, -1, EFAULT);
        auto cmd = load<usbdevfs_ioctl>(d.get());
        if (cmd.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) return disconnect(c, cmd.ifno);
        if (cmd.ioctl_code == static_cast<int>(USBDEVFS_CONNECT)) return connect(c, cmd.ifno);
        log("IOCTL(" + std::to_string(cmd.ifno) + ", " + h4(static_cast<unsigned>(cmd.ioctl_code)) + ")");
        return complete(c, -1, ENOTTY);
      }
      case USBDEVFS_CLAIMINTERFACE: {
        DataPtr d = resolve(arg, 0, sizeof(unsigned));
        if (!d) return complete(c, -1, EFAULT);
        const auto iface = load<unsigned>(d.get());
        log("CLAIMINTERFACE(" + std::to_string(iface) + ")");
        if (dev_->faults.claim) return complete(c, -1, claim_errno(dev_->faults.claim));
        if (iface >= kMaxInterfaces) return complete(c, -1, EINVAL);
        if (iface != 0) return complete(c, -1, ENOENT);
        if (owner_ == c) return complete(c, 0);
        // Held by the kernel's HID driver or by another open file.
        if (dev_->kernel_driver || owner_) return complete(c, -1, EBUSY);
        owner_ = c;
        dev_->claimed = true;
        return complete(c, 0);
      }
      case USBDEVFS_RELEASEINTERFACE: {
        DataPtr d = resolve(arg, 0, sizeof(unsigned));
        if (!d) return complete(c, -1, EFAULT);
        const auto iface = load<unsigned>(d.get());
        log("RELEASEINTERFACE(" + std::to_string(iface) + ")");
        if (dev_->faults.release) return complete(c, -1, release_errno(dev_->faults.release));
        if (iface != 0 || owner_ != c) return complete(c, -1, EINVAL);
        owner_ = nullptr;
        dev_->claimed = false;
        return complete(c, 0);
      }
      case USBDEVFS_RESET:
        log("RESET");
        if (dev_->faults.reset) return complete(c, -1, reset_errno(dev_->faults.reset));
        ++dev_->resets;
        dev_->reader.reset();
        return complete(c, 0);
      case USBDEVFS_SETCONFIGURATION: {
        DataPtr d = resolve(arg, 0, sizeof(int));
        if (!d) return complete(c, -1, EFAULT);
        const auto value = load<int>(d.get());
        log("SETCONFIGURATION(" + std::to_string(value) + ")");
        return complete(c, value == 1 ? 0 : -1, value == 1 ? 0 : EINVAL);
      }
      case USBDEVFS_SETINTERFACE: {
        DataPtr d = resolve(arg, 0, sizeof(usbdevfs_setinterface));
        if (!d) return complete(c, -1, EFAULT);
        auto si = load<usbdevfs_setinterface>(d.get());
        log("SETINTERFACE(" + std::to_string(si.interface) + "," + std::to_string(si.altsetting) + ")");
        const bool ok = si.interface == 0 && si.altsetting == 0;
        return complete(c, ok ? 0 : -1, ok ? 0 : EINVAL);
      }
      case USBDEVFS_CLEAR_HALT:
      case USBDEVFS_RESETEP:
        log("CLEAR_HALT");
        return complete(c, 0);
      case USBDEVFS_GET_SPEED:
        return complete(c, 2);  // full speed
      case USBDEVFS_SUBMITURB: return submit(c, st, arg);
      case USBDEVFS_DISCARDURB: return discard(c, st, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: return reap(c, st, arg);
      default:
        log("ioctl " + h4(static_cast<unsigned>(req >> 16)) + h4(static_cast<unsigned>(req)));
        return complete(c, -1, ENOTTY);
    }
  }

  // USBDEVFS_DISCONNECT: unbind whatever driver holds the interface.
  void disconnect(UMockdevIoctlClient* c, int ifno) {
    log("DISCONNECT(" + std::to_string(ifno) + ")");
    if (dev_->faults.detach) return complete(c, -1, driver_errno(dev_->faults.detach));
    if (ifno != 0) return complete(c, -1, EINVAL);
    if (dev_->kernel_driver) {
      dev_->kernel_driver = false;
      return complete(c, 0);
    }
    if (owner_) {  // usbfs itself is the driver: the claim goes
      owner_ = nullptr;
      dev_->claimed = false;
      return complete(c, 0);
    }
    return complete(c, -1, ENODATA);
  }

  // USBDEVFS_CONNECT: let the kernel bind a driver; the result is 1 when one
  // was bound, 0 when no driver wants the interface.
  void connect(UMockdevIoctlClient* c, int ifno) {
    log("CONNECT(" + std::to_string(ifno) + ")");
    if (dev_->faults.attach) return complete(c, -1, driver_errno(dev_->faults.attach));
    if (ifno != 0) return complete(c, -1, EINVAL);
    if (dev_->kernel_driver || owner_) return complete(c, -1, EBUSY);
    if (!dev_->driver_available) return complete(c, 0);
    dev_->kernel_driver = true;
    return complete(c, 1);
  }

  void submit(UMockdevIoctlClient* c, Client& st, UMockdevIoctlData* arg) {
    DataPtr urb = resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urb) return complete(c, -1, EFAULT);
    auto u = load<usbdevfs_urb>(urb.get());
    if (u.type == USBDEVFS_URB_TYPE_INTERRUPT && u.endpoint == 0x81) {
      // The reader sends no input reports: the URB waits until discarded.
      st.pending.push_back(urb.release());
      return complete(c, 0);
    }
    if (u.type != USBDEVFS_URB_TYPE_CONTROL || u.endpoint != 0) return complete(c, -1, EINVAL);
    if (u.buffer_length < static_cast<int>(kSetupSize) || u.buffer_length > static_cast<int>(kSetupSize) + kMaxControlData)
      return complete(c, -1, EINVAL);
    DataPtr buf = resolve(urb.get(), offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(u.buffer_length));
    if (!buf || buf->data_len != u.buffer_length) return complete(c, -1, EFAULT);
    std::uint8_t* p = buf->data;
    const std::size_t length = static_cast<std::size_t>(p[6] | (p[7] << 8));
    if (kSetupSize + length > static_cast<std::size_t>(u.buffer_length)) return complete(c, -1, EINVAL);
    int submit_errno = 0;
    Outcome o = control(c, p, p + kSetupSize, length, submit_errno);
    if (submit_errno) return complete(c, -1, submit_errno);
    u.status = o.status;
    u.actual_length = o.actual;
    store(urb.get(), u);
    if (o.pending) st.pending.push_back(urb.release());
    else st.done.push_back(urb.release());
    return complete(c, 0);
  }

  // USBDEVFS_DISCARDURB: an URB still in flight ends as unlinked (-ENOENT)
  // and becomes reapable; one that has completed already is not found.
  void discard(UMockdevIoctlClient* c, Client& st, UMockdevIoctlData* arg) {
    log("DISCARDURB");
    const auto addr = load<unsigned long>(arg);
    auto it = std::find_if(st.pending.begin(), st.pending.end(),
                           [&](UMockdevIoctlData* d) { return d->client_addr == addr; });
    if (it == st.pending.end()) return complete(c, -1, EINVAL);
    UMockdevIoctlData* d = *it;
    st.pending.erase(it);
    auto u = load<usbdevfs_urb>(d);
    u.status = -ENOENT;
    u.actual_length = 0;
    store(d, u);
    st.done.push_back(d);
    return complete(c, 0);
  }

  void reap(UMockdevIoctlClient* c, Client& st, UMockdevIoctlData* arg) {
    if (st.done.empty()) return complete(c, -1, EAGAIN);
    DataPtr slot = resolve(arg, 0, sizeof(void*));
    if (!slot) return complete(c, -1, EFAULT);
    UMockdevIoctlData* d = st.done.front();
    st.done.pop_front();
    umockdev_ioctl_data_set_ptr(slot.get(), 0, d);
    complete(c, 0);
    g_object_unref(d);
  }

  // One control transfer on endpoint 0, answered at once. `data` holds
  // `length` bytes after the setup packet.
  Outcome control(UMockdevIoctlClient* c, const std::uint8_t* setup, std::uint8_t* data, std::size_t length,
                  int& submit_errno) {
    const std::uint8_t type = setup[0], request = setup[1];
    const auto value = static_cast<std::uint16_t>(setup[2] | (setup[3] << 8));
    const auto index = static_cast<std::uint16_t>(setup[4] | (setup[5] << 8));
    auto answer = [&](const Bytes& b) {
      Outcome o;
      o.actual = static_cast<int>(std::min(length, b.size()));
      std::copy_n(b.begin(), o.actual, data);
      return o;
    };
    auto stall = [] {
      Outcome o;
      o.status = -EPIPE;
      return o;
    };
    // Standard requests anyone may send (lsusb and the like).
    if (type == 0x80 && request == 0x06) {
      Bytes b;
      switch (value >> 8) {
        case 1: b = device_descriptor(*dev_); break;
        case 2: b = configuration_descriptor(); break;
        case 3: b = string_descriptor(*dev_, value & 0xFF); break;
        default: break;
      }
      return b.empty() ? stall() : answer(b);
    }
    if (type == 0x81 && request == 0x06 && value == 0x2200 && index == 0) return answer(hid_report_descriptor());
    if (type == 0x80 && request == 0x00) return answer(Bytes{0, 0});

    Reader& rd = dev_->reader;
    const bool out = (type & 0x80) == 0;
    const bool set_ok = type == 0x21 && request == 0x09 && value == 0x0000 && index == 0 && length == 32;
    const bool get_ok = type == 0xA1 && request == 0x01 && value == 0x3000 && index == 0 && length == 32;
    if ((out && !set_ok) || (!out && !get_ok)) {
      rd.violation("unexpected control transfer type " + h4(type) + " req " + h4(request) + " value " +
                              h4(value) + " len " + std::to_string(length));
      return stall();
    }
    if (owner_ != c) {
      // The kernel claims an unclaimed interface for the file on its first
      // transfer, which fails while another driver holds it.
      rd.violation("transfer on an unclaimed interface");
      if (dev_->kernel_driver || owner_) {
        submit_errno = EBUSY;
        return {};
      }
      owner_ = c;
      dev_->claimed = true;
    }
    return urb_outcome(dev_->feature_transfer(out, value, data));
  }

  Device* dev_;
  std::string devnode_;
  UMockdevIoctlBase* handler_ = nullptr;
  UMockdevTestbed* attached_ = nullptr;
  std::mutex mu_;
  std::map<UMockdevIoctlClient*, Client> clients_;
  UMockdevIoctlClient* owner_ = nullptr;  // the open file holding interface 0
};

struct Testbed::Impl {
  UMockdevTestbed* tb = nullptr;
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::string> records;  // what the plugged devices were built from
};

Testbed::Testbed() : impl_(std::make_unique<Impl>()) { impl_->tb = umockdev_testbed_new(); }

Testbed::~Testbed() {
  // The testbed removes its whole directory; clearing the devices one by one
  // first would only cost time.
  for (auto& n : impl_->nodes) n->detach();
  impl_->nodes.clear();
  g_object_unref(impl_->tb);
}

void Testbed::unplug() {
  for (auto& n : impl_->nodes) n->detach();
  impl_->nodes.clear();
  if (!impl_->records.empty()) umockdev_testbed_clear(impl_->tb);
  impl_->records.clear();
}

bool Testbed::plug(Bus& b, std::string* error) {
  // Programs on the testbed sleep for real: devices see real time.
  b.real_clock = true;
  std::vector<Address> addrs;
  std::vector<std::string> records;
  for (std::size_t i = 0; i < b.devices.size(); ++i) {
    Address a;
    a.port = static_cast<int>(i) + 1;
    a.devnum = a.port + 1;
    addrs.push_back(a);
    records.push_back(sysfs_record(*b.devices[i], a));
  }
  // Rebuilding the sysfs tree costs tens of milliseconds (umockdev waits for
  // its uevents); devices described exactly as before only change owners.
  if (records == impl_->records && impl_->nodes.size() == records.size()) {
    for (std::size_t i = 0; i < records.size(); ++i) impl_->nodes[i]->rebind(*b.devices[i]);
    return true;
  }
  unplug();
  for (std::size_t i = 0; i < records.size(); ++i) {
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(impl_->tb, records[i].c_str(), &err)) {
      if (error) *error = err ? err->message : "umockdev refused the device";
      if (err) g_error_free(err);
      unplug();
      return false;
    }
    impl_->records.push_back(records[i]);
    auto node = std::make_unique<Node>(*b.devices[i], devnode(addrs[i]));
    if (!node->attach(impl_->tb, error)) {
      unplug();
      return false;
    }
    impl_->nodes.push_back(std::move(node));
  }
  return true;
}

std::string Testbed::root_dir() const {
  gchar* d = umockdev_testbed_get_root_dir(impl_->tb);
  std::string s = d ? d : "";
  g_free(d);
  return s;
}

std::vector<std::string> Testbed::devnodes() const {
  std::vector<std::string> v;
  for (auto& n : impl_->nodes) v.push_back(n->devnode());
  return v;
}

}  // namespace ksim::usbfs
