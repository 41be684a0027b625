// Device services of the reader firmware: version string, serial number,
// beeper, antenna selection.
#include "ksim/module.h"
#include "ksim/reader.h"

namespace {

using ksim::Bytes;
using ksim::CommandDef;
using ksim::Reader;
using ksim::Request;
using ksim::Response;

void install(Reader& r) {
  // Version: sent with N = 1 although the code is followed by 0x46.
  r.on(0x10, CommandDef{.name = "version", .declared_n = 1, .params = 1, .handle = [](Reader& rd, const Request& q) {
                          if (q.params[0] != 0x46)
                            return Response::refused("parameter " + ksim::hex(q.params) + ", firmware expects 46");
                          return Response::ok(Bytes(rd.version.begin(), rd.version.end()));
                        }});
  r.on(0x14, CommandDef{.name = "serial", .handle = [](Reader& rd, const Request& q) {
                          if (auto bad = ksim::expect_params(q, 0)) return *bad;
                          // The host reads the serial number reply twice and judges the second.
                          Response r = Response::ok(Bytes(rd.serial.begin(), rd.serial.end()));
                          r.rereads = 1;
                          return r;
                        }});
  r.on(0xB2, CommandDef{.name = "beep", .handle = [](Reader& rd, const Request& q) {
                          if (auto bad = ksim::expect_params(q, 1)) return *bad;
                          rd.beeps.push_back(q.params[0]);
                          return Response::ok();
                        }});
  // Antenna select: sent with N = 1 although the code is followed by the type.
  r.on(0xF1, CommandDef{.name = "antenna", .declared_n = 1, .params = 1, .handle = [](Reader& rd, const Request& q) {
                          // A type the reader does not know is the caller's value, passed through.
                          if (q.params[0] > 3) return Response::error(0x03);
                          rd.antenna = q.params[0];
                          return Response::ok();
                        }});
}

void populate(Reader& r, const ksim::Profile& p) {
  if (p.has("version")) r.version = p.get("version");
  if (p.has("serial")) r.serial = p.get("serial");
}

}  // namespace

KSIM_MODULE("device", install, populate);
