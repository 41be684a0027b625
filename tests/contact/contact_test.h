// Fixture of the contact tests: the virtual reader with its default sample
// cards (a generic card in the user slot and one in SAM slot 1).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cards/iso7816.h"
#include "korvan.h"
#include "modules/contact.h"
#include "testing/testing.h"

namespace contact_test {

using ksim::Bytes;

// A card that answers from a script, one response per APDU (6F00 once the
// script runs out), for answers no well-behaved card gives.
class ScriptedCard : public ksim::Card {
 public:
  explicit ScriptedCard(std::vector<Bytes> answers, Bytes atr = ksim::atrs::no_ta1())
      : answers_(std::move(answers)), atr_(std::move(atr)) {}
  Bytes atr() const override { return atr_; }
  Bytes apdu(const Bytes& command) override {
    commands.push_back(command);
    if (next_ >= answers_.size()) return ksim::sw(0x6F00);
    return answers_[next_++];
  }
  std::vector<Bytes> commands;

 private:
  std::vector<Bytes> answers_;
  std::size_t next_ = 0;
  Bytes atr_;
};

class ContactTest : public ksim::SimTest {
 protected:
  void SetUp() override {
    ksim::SimTest::SetUp();
    _bpps = true;
  }
  void TearDown() override {
    _bpps = true;
    ksim::SimTest::TearDown();
  }

  ksim::contact::Slot& slot(std::uint8_t slot_byte) { return *ksim::contact::slot(reader(), slot_byte); }
  template <class C = ksim::Iso7816Card>
  std::shared_ptr<C> card_in(std::uint8_t slot_byte) {
    return std::dynamic_pointer_cast<C>(slot(slot_byte).card);
  }
  // Puts a card in a slot and powers it as a cold reset would, without going
  // through the library (its frames are not part of the test).
  void place_powered(std::uint8_t slot_byte, ksim::CardPtr card) {
    ksim::contact::insert(reader(), slot_byte, std::move(card));
    auto& s = slot(slot_byte);
    s.powered = true;
  }

  // Opens the reader, cold-resets the card in ICC_Slot_No and clears the logs.
  long open_powered(unsigned char slot_no = 0x01) {
    long h = open_reader();
    unsigned char atr[64] = {};
    EXPECT_GE(ICC_Reader_pre_PowerOn(h, slot_no, atr), 0);
    bus().clear_logs();
    return h;
  }

  // The command code of every message sent (byte 5 of each report that
  // starts one).
  std::vector<int> codes_sent() const {
    std::vector<int> codes;
    bool starts = true;
    for (const auto& r : ksim::bus().sent()) {
      if (starts) codes.push_back(r[5]);
      starts = r[0] == 0x02;
    }
    return codes;
  }
};

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

}  // namespace contact_test
