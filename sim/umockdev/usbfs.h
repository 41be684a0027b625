// usbfs front end of the virtual reader.
//
// The readers of ksim::bus() become USB devices of an umockdev testbed: a
// sysfs record with the reader's identifiers and descriptors, and a device
// node under /dev/bus/usb whose ioctls are answered here the way the Linux
// kernel's usbfs answers them (capabilities, kernel-driver query, disconnect
// and connect of the kernel driver, claim and release of interface 0, reset,
// and control transfers on endpoint 0 submitted, reaped and discarded as
// URBs). A program that runs under umockdev's preload library then reaches
// the simulated reader through the system's unchanged libusb-1.0.
//
// Each HID feature-report transfer goes to the same ksim::Reader the libusb
// API stand-in uses, through the device's fault settings, and is written to
// the bus transcript. The usbfs requests the device receives are logged in
// bus().calls ("CLAIMINTERFACE(0)", "GETDRIVER(0)", ...).
//
// Time is real here: the node always polls ready, so libusb reaps without
// blocking, and every transfer is answered when it is submitted. A
// GET_REPORT the reader has no answer for stays in flight until libusb's own
// timeout discards it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ksim/bus.h"

namespace ksim::usbfs {

class Testbed {
 public:
  // Creates the umockdev testbed; from here on this process and the
  // programs it starts see the testbed's /sys (UMOCKDEV_DIR is set).
  Testbed();
  ~Testbed();
  Testbed(const Testbed&) = delete;
  Testbed& operator=(const Testbed&) = delete;

  // Puts every device of `b` on emulated USB bus 1, in bus order, as
  // /dev/bus/usb/001/002, 003, ..., replacing the devices plugged before
  // (their open files lose their claims and URBs). The device nodes serve
  // the Device objects of `b`: after the bus's device list changes (reset,
  // add_reader), call plug again before a program touches the nodes.
  // Returns false (and a message in *error) when umockdev refuses a device.
  bool plug(Bus& b, std::string* error = nullptr);
  // Removes every emulated device.
  void unplug();

  std::string root_dir() const;
  // Device nodes of the plugged devices, in bus order.
  std::vector<std::string> devnodes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// umockdev's preload library, as the dynamic loader finds it.
inline constexpr const char* kPreloadLibrary = "libumockdev-preload.so.0";

// True when umockdev's preload library is loaded in this process.
// (umockdev_in_mock_environment() cannot be relied on for this.)
bool preload_active();

// A copy of `envp` for a program that is to run under umockdev's preload:
// the preload library first in LD_PRELOAD, and AddressSanitizer told not to
// insist on coming first in the library list.
std::vector<std::string> preload_environment(char** envp);

// Makes sure this process runs under the preload: when it does not, it
// re-executes itself with preload_environment() and does not return
// (exits with status 2 when that is impossible).
void ensure_preloaded(char** argv);

}  // namespace ksim::usbfs
