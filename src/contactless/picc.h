// Contactless card access internals: ISO 14443 activation, the 0x86 APDU
// exchange with its waiting-time extensions, Mifare Classic and ISO 15693
// commands. Every command is a short frame of the link layer; the helpers
// here judge the replies without ever reading outside the report or writing
// past a buffer whose size they were given.
#pragma once

#include <cstddef>
#include <cstdint>
#include "link/link.h"

namespace korvan {

// Reply data "from byte 4": one report carries at most 28 bytes there.
constexpr std::size_t kFromByte4Max = kReportSize - 4;
// The longest ISO 14443 UID (triple size).
constexpr std::size_t kUidMax = 10;

// APDU replies (0x86): two protocol bytes (byte 6 is the card block's control
// byte), then the response from byte 7: 25 bytes in a single report, 25 in
// the first report of a run and 31 in each further one.
constexpr std::size_t kApduFirstData = kReportSize - 7;
// A card block control byte of 0xF0 or above is an S-block: the card asks for
// a waiting-time extension, which the host answers by sending its two bytes
// back. A card may legitimately ask many times for one slow command (a short
// frame waiting time and a long computation); past this many requests in a
// row the exchange is abandoned with KORVAN_E_WTX_LIMIT.
constexpr int kWtxLimit = 1000;
// N is 16 bits and counts the code, two protocol bytes and the APDU.
constexpr std::size_t kApduMax = 0xFFFF - 3;
// What callers of PICC_Reader_Application are told to provide.
constexpr std::size_t kApduResponseCap = 0xFFFF;

// The bounded exchange behind PICC_Reader_Application: sends `apdu` to the
// activated card and writes at most `cap` response bytes to resp.
// Returns the response length (data + SW1 SW2); KORVAN_E_REPLY_TOO_LONG when
// the card answered more than cap (the whole reply has been read off the
// reader, resp holds its first cap bytes); the other codes of
// PICC_Reader_Application.
int picc_transmit(long handle, ByteView apdu, std::uint8_t* resp, std::size_t cap);

}  // namespace korvan
