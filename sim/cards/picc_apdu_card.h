// A small ISO 7816-4 card for the RF field: applications selected by name,
// transparent files selected by identifier or short identifier and read with
// READ BINARY, GET CHALLENGE, and a proprietary echo (CLA 80, INS EE) that
// answers its command data, so long commands and long answers can be made on
// purpose. Its activation answer is an ATS.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "cards/card.h"

namespace ksim {

class PiccApduCard : public Card {
 public:
  struct File {
    std::uint16_t fid = 0;
    std::uint8_t sfi = 0;  // 0: none
    Bytes data;
  };
  struct Application {
    Bytes aid;
    Bytes fci;  // answered to SELECT by name (without SW)
    std::vector<File> files;
  };

  PiccApduCard(Bytes ats, std::vector<Application> apps) : ats_(std::move(ats)), apps_(std::move(apps)) {}
  // The sample card: application "KORVAN.PICC" (4B 4F 52 56 41 4E 2E 50 49 43 43)
  // with EF 0001 (SFI 1, "KORVAN CONTACTLESS SAMPLE FILE 1", 32 bytes) and
  // EF 0002 (SFI 2, 300 bytes 00 01 02 ... wrapping).
  static std::shared_ptr<PiccApduCard> sample();
  static Bytes sample_aid();

  Bytes atr() const override { return ats_; }
  void power_on() override;
  void power_off() override { power_on(); }
  void reset() override { power_on(); }
  Bytes apdu(const Bytes& command) override;

  std::vector<Bytes> commands;  // every APDU received, in order

 private:
  Bytes select(const Bytes& c, std::uint8_t p1, std::uint8_t p2, const Bytes& data);
  Bytes read_binary(std::uint8_t p1, std::uint8_t p2, std::size_t le);

  Bytes ats_;
  std::vector<Application> apps_;
  const Application* app_ = nullptr;
  const File* file_ = nullptr;
  std::uint32_t challenge_ = 0x4B56;
};

}  // namespace ksim
