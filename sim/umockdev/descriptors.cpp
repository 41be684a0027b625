/*
 * Builds the host-side picture of one emulated reader: its USB descriptors and the umockdev text
 * record that sysfs and udev are built from. device_descriptor, configuration_descriptor and
 * string_descriptor give the bytes that control requests answer with. sysfs_record joins the
 * device and configuration descriptors into the node contents and the binary descriptors
 * attribute, and adds the udev properties and text attributes, so every view of the device agrees
 * with the descriptors. Values that depend on the device are its vid, pid and reader serial, plus
 * the Address it is placed at.
 */
#include "umockdev/descriptors.h"

#include <cstdio>

namespace ksim::usbfs {

namespace {

// Splits a 16-bit value into USB little-endian byte order: 0x1234 gives lo 0x34 and hi 0x12.
std::uint8_t lo(unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint8_t hi(unsigned v) { return static_cast<std::uint8_t>((v >> 8) & 0xFF); }

// Shared by the device descriptor, the PRODUCT property and the bcdDevice attribute, so the three
// always match.
constexpr std::uint16_t kBcdDevice = 0x0100;
// The string indices the device descriptor advertises; string_descriptor answers exactly these,
// plus index 0.
constexpr std::uint8_t kStrManufacturer = 1, kStrProduct = 2, kStrSerial = 3;

std::string fmt(const char* f, unsigned v) {
  char b[32];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

// umockdev's A: values escape backslashes and newlines; every sysfs
// attribute ends with a newline, as the kernel writes them (libusb refuses
// numeric attributes without it).
std::string attr(const std::string& key, const std::string& value) {
  // Backslashes are doubled before newlines are turned into \n, so a value holding a literal
  // backslash-n cannot be read back as a newline.
  std::string s = "A: " + key + "=";
  for (char c : value) {
    if (c == '\\') s += "\\\\";
    else if (c == '\n') s += "\\n";
    else s += c;
  }
  // The escaped \n becomes part of the value, and the real newline ends the record line;
  // attr("busnum", "1") yields A: busnum=1\n followed by a line break.
  return s + "\\n\n";
}

// Upper-case hex: umockdev reads only upper-case digits in N: and H: lines.
std::string hex_upper(const Bytes& b) { return hex(b, ""); }

// Keeps only printable ASCII other than space, so the serial cannot break the record's lines or
// the udev value; a serial left empty becomes "0", so the property and string descriptor are never
// empty.
std::string serial_text(const Device& d) {
  std::string s;
  for (char c : d.reader.serial)
    if (c > 0x20 && c < 0x7F) s += c;
  return s.empty() ? std::string("0") : s;
}

}  // namespace

// 18 bytes; the last byte declares one configuration, the one configuration_descriptor returns.
Bytes device_descriptor(const Device& d) {
  return {18,   0x01,          0x00,          0x02,  // bcdUSB 2.00
          0x00, 0x00,          0x00,                 // class in the interface
          64,                                        // bMaxPacketSize0
          lo(d.vid),           hi(d.vid),     lo(d.pid), hi(d.pid),
          lo(kBcdDevice),      hi(kBcdDevice),
          kStrManufacturer,    kStrProduct,   kStrSerial,
          1};
}

Bytes hid_report_descriptor() {
  return {
      0x06, 0x00, 0xFF,  // usage page (vendor defined)
      0x09, 0x01,        // usage 1
      0xA1, 0x01,        // collection (application)
      0x09, 0x02,        //   usage 2
      0x15, 0x00,        //   logical minimum 0
      0x26, 0xFF, 0x00,  //   logical maximum 255
      0x75, 0x08,        //   report size 8 bits
      0x95, 0x20,        //   report count 32
      0xB1, 0x02,        //   feature (data, variable, absolute)
      0xC0,              // end collection
  };
}

Bytes configuration_descriptor() {
  // The HID descriptor must state this length; with the 21 bytes of hid_report_descriptor it is 21
  // low and 0 high.
  const std::size_t rlen = hid_report_descriptor().size();
  Bytes c = {
      // configuration: 1 interface, value 1, bus powered, 100 mA
      9, 0x02, 0, 0, 1, 1, 0, 0x80, 50,
      // interface 0: one endpoint, class HID, no boot protocol
      9, 0x04, 0, 0, 1, 0x03, 0x00, 0x00, 0,
      // HID 1.11, one report descriptor
      9, 0x21, 0x11, 0x01, 0x00, 1, 0x22, lo(static_cast<unsigned>(rlen)), hi(static_cast<unsigned>(rlen)),
      // endpoint 0x81: interrupt IN, 32 bytes, every 10 ms
      7, 0x05, 0x81, 0x03, 32, 0, 10,
  };
  // wTotalLength is patched once the list is complete, so adding a descriptor keeps it right:
  // 9+9+9+7 gives 34, so bytes 2 and 3 become 34 and 0.
  c[2] = lo(static_cast<unsigned>(c.size()));
  c[3] = hi(static_cast<unsigned>(c.size()));
  return c;
}

Bytes string_descriptor(const Device& d, int index) {
  std::string text;
  switch (index) {
    // Index 0 is the language list, one language ID 0x0409, little endian.
    case 0: return {4, 0x03, 0x09, 0x04};  // English (United States)
    case kStrManufacturer: text = "Korvan"; break;
    case kStrProduct: text = "Korvan USB smart card reader"; break;
    case kStrSerial: text = serial_text(d); break;
    // An unknown index yields no bytes, which the control handler turns into a stall.
    default: return {};
  }
  // At 126 characters the length is 2 + 2*126 = 254, still within the one-byte bLength.
  if (text.size() > 126) text.resize(126);
  Bytes s = {static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
  for (char ch : text) {
    // Each ASCII byte followed by a zero byte is its UTF-16LE code unit.
    s.push_back(static_cast<std::uint8_t>(ch));
    s.push_back(0);
  }
  return s;
}

std::string devnode(const Address& a) {
  // Bus and device number are zero-padded to three digits: bus 1, devnum 2 gives
  // /dev/bus/usb/001/002.
  return "/dev/bus/usb/" + fmt("%03u", static_cast<unsigned>(a.bus)) + "/" + fmt("%03u", static_cast<unsigned>(a.devnum));
}

std::string sysfs_record(const Device& d, const Address& a) {
  Bytes desc = device_descriptor(d);
  Bytes conf = configuration_descriptor();
  // The node contents are the device descriptor directly followed by the full configuration, the
  // layout usbfs reads from a device node.
  desc.insert(desc.end(), conf.begin(), conf.end());
  const std::string bus3 = fmt("%03u", static_cast<unsigned>(a.bus));
  const std::string dev3 = fmt("%03u", static_cast<unsigned>(a.devnum));
  const std::string vid = fmt("%04x", d.vid), pid = fmt("%04x", d.pid);
  std::string s;
  // The sysfs name is <bus>-<port>, so bus 1, port 1 gives .../usb1/1-1.
  s += "P: /devices/pci0000:00/0000:00:14.0/usb" + std::to_string(a.bus) + "/" + std::to_string(a.bus) + "-" +
       std::to_string(a.port) + "\n";
  s += "N: bus/usb/" + bus3 + "/" + dev3 + "=" + hex_upper(desc) + "\n";
  s += "E: DEVNAME=" + devnode(a) + "\n";
  s += "E: DEVTYPE=usb_device\n";
  s += "E: DRIVER=usb\n";
  // Unpadded lowercase hex, unlike the four-digit idVendor and idProduct attributes: bcdDevice
  // 0x0100 appears here as 100.
  s += "E: PRODUCT=" + fmt("%x", d.vid) + "/" + fmt("%x", d.pid) + "/" + fmt("%x", kBcdDevice) + "\n";
  s += "E: TYPE=0/0/0\n";
  s += "E: BUSNUM=" + bus3 + "\n";
  s += "E: DEVNUM=" + dev3 + "\n";
  s += "E: MAJOR=189\n";
  // Numbers devices 128 per bus from zero: bus 1, devnum 2 gives minor 1.
  s += "E: MINOR=" + std::to_string((a.bus - 1) * 128 + a.devnum - 1) + "\n";
  s += "E: SUBSYSTEM=usb\n";
  s += "E: ID_VENDOR_ID=" + vid + "\n";
  s += "E: ID_MODEL_ID=" + pid + "\n";
  s += "E: ID_SERIAL_SHORT=" + serial_text(d) + "\n";
  s += attr("bConfigurationValue", "1");
  s += attr("bDeviceClass", "00");
  s += attr("bMaxPacketSize0", "64");
  s += attr("bNumConfigurations", "1");
  s += attr("bNumInterfaces", " 1");
  s += attr("bcdDevice", fmt("%04x", kBcdDevice));
  s += attr("busnum", std::to_string(a.bus));
  s += attr("devnum", std::to_string(a.devnum));
  s += attr("devpath", std::to_string(a.port));
  s += attr("idProduct", pid);
  s += attr("idVendor", vid);
  s += attr("manufacturer", "Korvan");
  s += attr("product", "Korvan USB smart card reader");
  s += attr("serial", serial_text(d));
  s += attr("speed", "12");
  s += attr("version", " 2.00");
  // The same bytes as the N: contents, so the descriptors read through sysfs and through the node
  // agree.
  s += "H: descriptors=" + hex_upper(desc) + "\n";
  return s;
}

}  // namespace ksim::usbfs
