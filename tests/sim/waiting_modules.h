// Test modules of the virtual reader that wait for a cardholder the way the
// PIN pad, the magnetic head and the barcode scanner do, on invented
// commands. No reader carries them unless a test's profile names them
// (modules=+keys,+swipe,+codes).
//
//   keys   C0 n        n keys pressed one every 500 ms; the answer is the
//                      keys, busy (status CC, the module's own) until then.
//          C6 a b c    a command sent with N = 3 before its three bytes.
//          B3 f        stop waiting (while the keys wait runs).
//   swipe  C8          a card swiped 2 s later; answer its track.
//          B3 f        stop waiting (while the swipe wait runs).
//   codes  5C len data xor   a frame of its own format (marker 5C, XOR of
//                      every byte before it); a code is scanned 300 ms
//                      later, busy replies are 5C 16.
//   clash  B3          registered without a route: no reader with it and
//                      keys starts.
#pragma once

#include <cstdint>
#include <vector>

namespace waiting {

// What the modules saw, for the tests.
struct KeysState {
  int stops = 0;  // stop commands taken
};
struct SwipeState {
  int stops = 0;
  std::vector<std::uint8_t> stop_flags;
};

constexpr std::uint8_t kKeysBusy = 0xCC;  // the keys module's busy status
constexpr std::uint8_t kCodesMarker = 0x5C;

}  // namespace waiting
