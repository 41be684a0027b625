// What the emulated USB device looks like from the host: its descriptors and
// the sysfs/udev record umockdev builds the device from.
#pragma once

#include <cstdint>
#include <string>

#include "ksim/bus.h"

namespace ksim::usbfs {

// Where a device sits on the emulated bus.
struct Address {
  int bus = 1;
  int port = 1;    // sysfs name 1-<port>
  int devnum = 2;  // /dev/bus/usb/001/<devnum>
};

// Device descriptor (18 bytes).
Bytes device_descriptor(const Device& d);
// The whole configuration: configuration, interface 0 (HID), HID descriptor
// and the interrupt IN endpoint the HID class requires.
Bytes configuration_descriptor();
// The HID report descriptor: one 32-byte vendor feature report.
Bytes hid_report_descriptor();
// String descriptor `index` (0 = the language list); empty when there is none.
Bytes string_descriptor(const Device& d, int index);

// The device node path, e.g. "/dev/bus/usb/001/002".
std::string devnode(const Address& a);
// The device in umockdev's text format (the format umockdev-record writes):
// P: sysfs path, N: device node with the descriptors as its contents,
// E: udev properties, A: sysfs attributes, H: binary attributes.
std::string sysfs_record(const Device& d, const Address& a);

}  // namespace ksim::usbfs
