// Hostile cards behind a well-behaved reader: a contact or contactless card
// that answers every APDU with random bytes of random length (empty and
// one-byte answers, answers just over every working buffer, answers longer
// than the reader's 16-bit length field can announce), random answers to
// reset, and an identity-card module that hands back random blocks of
// random length. The reader carries every answer faithfully, so each result
// can be predicted from what the card said: the exchanges, the hex-string
// commands (with their 61xx / 6Cxx completion) and the serial-style call
// are checked against that prediction, with outputs exactly as large as the
// header asks callers to provide.
#include <dlfcn.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "cards/iso7816.h"
#include "cards/idcard.h"
#include "cards/picc.h"
#include "modules/contact.h"
#include "modules/contactless.h"
#include "robust.h"

namespace {

using robust::Bytes;
using robust::Out;
using robust::Rng;

constexpr std::uint64_t kSeeds = 200;

// A card whose every answer is random: length, data and (often) a status
// word chosen to drive the completion rules.
class RandomCard : public ksim::Card {
 public:
  RandomCard(std::uint64_t seed, Bytes atr) : rng_(seed), atr_(std::move(atr)) {}
  Bytes atr() const override { return atr_; }
  Bytes apdu(const Bytes& command) override {
    commands.push_back(command);
    answers.push_back(next_answer());
    return answers.back();
  }
  void forget() {
    commands.clear();
    answers.clear();
  }
  std::vector<Bytes> commands, answers;

 private:
  Bytes next_answer() {
    std::size_t len;
    const std::size_t kind = rng_.below(32);
    if (kind == 0) {
      // Longer than the reader's length field: it announces the length
      // modulo 65,536.
      len = rng_.pick<std::size_t>({65533, 65534, 65535, 65536, 65537, 65536 + 27, 65536 + 28, 65536 + 300});
    } else if (kind < 8) {
      // Every edge of the working buffers: no status word, exactly full,
      // one byte over.
      len = rng_.pick<std::size_t>({0, 1, 2, 3, 25, 26, 27, 28, 29, 255, 256, 257, 258, 259, 298, 299, 300, 301, 302,
                                    2498, 2499, 2500, 2501, 2999, 3000, 3001, 3002});
    } else if (kind < 16) {
      len = rng_.below(30);
    } else if (kind < 22) {
      len = rng_.below(320);
    } else if (kind < 24) {
      len = rng_.below(3100);
    } else {
      len = 2 + rng_.below(10);
    }
    Bytes a = rng_.bytes(len);
    if (len >= 2) {
      std::uint8_t& sw1 = a[len - 2];
      std::uint8_t& sw2 = a[len - 1];
      switch (rng_.below(8)) {
        case 0: break;  // whatever the bytes say
        case 1: sw1 = 0x90, sw2 = 0x00; break;
        case 2: sw1 = 0x61; break;
        case 3: sw1 = 0x6C; break;
        case 4: sw1 = 0x63, sw2 = static_cast<std::uint8_t>(0xC0 | (sw2 & 0x0F)); break;
        case 5: sw1 = 0x69, sw2 = 0x83; break;
        case 6: sw1 = 0x00, sw2 = 0x00; break;
        default: sw1 = 0x6A, sw2 = 0x82; break;
      }
    }
    return a;
  }

  Rng rng_;
  Bytes atr_;
};

// What the host can receive of a card answer. Contact slots: the answer is
// the reply data, announced in 8 bits in a single report and in 16 bits in
// a run. Contactless: two protocol bytes precede it and are counted; a
// count below two is a malformed reply.
std::optional<Bytes> seen_contact(const Bytes& a) {
  const std::size_t n = a.size() <= 27 ? a.size() : a.size() & 0xFFFF;
  return Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
}
std::optional<Bytes> seen_contactless(const Bytes& a) {
  std::size_t total = a.size() + 2;
  if (total > 27) total &= 0xFFFF;
  if (total < 2) return std::nullopt;
  return Bytes(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(total - 2));
}
using Seen = std::optional<Bytes> (*)(const Bytes&);

// A command text and the APDU it stands for.
struct Command {
  std::string text;
  Bytes apdu;
  bool hex = true;  // every used character is a hex digit
};

Command random_command(Rng& rng) {
  Command c;
  const std::size_t kind = rng.below(16);
  std::size_t n = 4 + rng.below(40);
  if (kind == 0) n = 0;
  if (kind == 1) n = 300;
  if (kind == 2) n = 65533;  // one byte more than a frame can carry
  c.apdu = rng.bytes(n);
  if (n > 0 && rng.below(2)) c.apdu[0] = 0x00;
  c.text = ksim::hex(c.apdu, "");
  if (kind == 3)
    for (char& ch : c.text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (kind == 4) c.text += '7';  // a trailing odd digit is ignored
  if (kind == 5 && n > 0) {
    c.text[rng.below(c.text.size())] = rng.pick({'g', 'G', ' ', 'x', ':', '\x7F'});
    c.hex = false;
  }
  return c;
}

// The run of the hex-string commands, predicted from the card's answers:
// the APDUs the card must have received and the result.
struct Prediction {
  long rc = 0;
  Bytes answer;  // the answer delivered when rc is a success
  std::vector<Bytes> commands;
};

constexpr long kOwn = 0;  // the member returns the exchange's own code

Prediction predict_run(const Command& c, const std::vector<Bytes>& answers, Seen seen, std::size_t cap, long first,
                       long resend) {
  Prediction p;
  Bytes last;
  std::size_t next = 0;
  auto exchange = [&](const Bytes& apdu) -> long {
    p.commands.push_back(apdu);
    if (next >= answers.size()) return KORVAN_E_LOCAL;  // the library sent what the card never got
    const auto s = seen(answers[next++]);
    if (!s) return KORVAN_E_LOCAL;
    if (s->size() > cap) return KORVAN_E_REPLY_TOO_LONG;
    if (s->size() < 2 || !robust::valid_sw1((*s)[s->size() - 2])) return KORVAN_E_NO_SW;
    last = *s;
    return 0;
  };
  auto fail = [&](long code, long own) {
    p.rc = code == kOwn ? own : code;
    return p;
  };
  auto sw1 = [&] { return last[last.size() - 2]; };
  auto sw2 = [&] { return last[last.size() - 1]; };
  auto accepted = [&] { return sw1() == 0x90 || sw1() == 0x61; };
  auto refused = [&] {
    p.rc = sw1() << 8 | sw2();
    return p;
  };
  auto get_response = [&] { return exchange(Bytes{0x00, 0xC0, 0x00, 0x00, sw2()}); };

  if (!c.hex) return fail(first, KORVAN_E_BAD_HEX);
  if (c.apdu.size() > 65532) return fail(first, KORVAN_E_FRAME_TOO_LONG);
  if (long e = exchange(c.apdu)) return fail(first, e);
  if (sw1() == 0x61) {
    if (long e = get_response()) return fail(first, e);
  } else if (sw1() == 0x6C) {
    Bytes again = c.apdu;
    again.resize(5, 0x00);
    again[4] = sw2();
    if (long e = exchange(again)) return fail(resend, e);
    if (!accepted()) return refused();
    if (sw1() == 0x61) {
      if (long e = get_response()) return fail(resend, e);
    }
  }
  if (!accepted()) return refused();
  p.answer = last;
  return p;
}

Prediction predict_pin(const Command& c, const std::vector<Bytes>& answers, Seen seen) {
  Prediction p;
  p.rc = 1000;
  if (!c.hex || c.apdu.size() > 65532) return p;
  p.commands.push_back(c.apdu);
  if (answers.empty()) return p;
  const auto s = seen(answers[0]);
  if (!s || s->size() < 2 || s->size() > 3000) return p;
  const std::uint8_t sw1 = (*s)[s->size() - 2], sw2 = (*s)[s->size() - 1];
  if (!robust::valid_sw1(sw1)) return p;
  if (sw1 == 0x90) p.rc = 0;
  else if (sw1 == 0x63) p.rc = (sw2 & 0x0F) ? (sw2 & 0x0F) : 0x63;
  else p.rc = sw1;
  return p;
}

enum class Form { Hex, Raw, Pin };

struct Member {
  const char* name;
  Form form;
  int (*hex_or_raw)(long, char*, char*);
  int (*pin)(long, char*);
  bool sam;  // goes to SAM slot 1 (contact members)
  std::size_t cap;
  long first, resend;
};

// Runs one member with a random command and checks it against the
// prediction from the card's answers.
void run_member(const Member& m, long h, RandomCard& card, Seen seen, Rng& rng) {
  const Command c = random_command(rng);
  SCOPED_TRACE(std::string(m.name) + " " + c.text.substr(0, 80));
  std::string text = c.text;
  card.forget();
  if (m.form == Form::Pin) {
    const int rc = robust::timed([&] { return m.pin(h, text.data()); });
    const Prediction p = predict_pin(c, card.answers, seen);
    EXPECT_EQ(card.commands, p.commands);
    EXPECT_EQ(rc, p.rc);
    return;
  }
  Out<char> out(m.form == Form::Hex ? 5000 : 298);
  const int rc = robust::timed([&] { return m.hex_or_raw(h, text.data(), out.get()); });
  const Prediction p = predict_run(c, card.answers, seen, m.cap, m.first, m.resend);
  EXPECT_EQ(card.commands, p.commands);
  if (m.form == Form::Hex) {
    EXPECT_EQ(rc, p.rc);
    if (rc == 0 && p.rc == 0) {
      EXPECT_EQ(std::string(out.get(), out.text_len()), ksim::hex(p.answer, ""));
      EXPECT_TRUE(out.untouched(2 * p.answer.size() + 1));
    } else {
      EXPECT_TRUE(out.untouched()) << "output written on failure";
    }
  } else {
    const long want = p.rc == 0 ? static_cast<long>(p.answer.size()) - 2 : p.rc;
    EXPECT_EQ(rc, want);
    if (p.rc == 0 && rc == want) {
      EXPECT_EQ(Bytes(out.get(), out.get() + rc), Bytes(p.answer.begin(), p.answer.end() - 2));
      EXPECT_TRUE(out.untouched(static_cast<std::size_t>(rc)));
    } else if (p.rc != 0) {
      EXPECT_TRUE(out.untouched()) << "output written on failure";
    }
  }
}

class HostileCards : public robust::Sweep {
 protected:
  // Puts a random card in a contact slot, powered, at its default speed.
  std::shared_ptr<RandomCard> powered_card(std::uint8_t slot_byte, std::uint64_t seed) {
    auto c = std::make_shared<RandomCard>(seed, ksim::atrs::no_ta1());
    ksim::contact::insert(reader(), slot_byte, c);
    ksim::contact::slot(reader(), slot_byte)->powered = true;
    return c;
  }
  ksim::RfField& field() { return ksim::rf_field(reader()); }
};

using Exchange = long (*)(long, unsigned char, long, unsigned char*, unsigned char*);

TEST_F(HostileCards, ContactExchangesAndHexCommands) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  const Member members[] = {
      {"ExcuteICC", Form::Hex, ExcuteICC, nullptr, false, 2499, kOwn, 1000},
      {"ExcutePSAM", Form::Hex, ExcutePSAM, nullptr, true, 2499, 1001, 1001},
      {"ExcuteICCPSAM", Form::Hex, ExcuteICCPSAM, nullptr, true, 2499, 1000, 1000},
      {"ExcuteICCASC", Form::Raw, ExcuteICCASC, nullptr, false, 300, -1002, -1002},
      {"ExcuteICCPSAMASC", Form::Raw, ExcuteICCPSAMASC, nullptr, true, 300, 1002, 1002},
      {"ExcuteICCPIN", Form::Pin, nullptr, ExcuteICCPIN, false, 3000, 1000, 1000},
  };
  const struct {
    const char* name;
    Exchange fn;
    unsigned char slot;
  } exchanges[] = {
      {"ICC_Reader_Application", ICC_Reader_Application, 0x01},
      {"ICC_Reader_Application82", ICC_Reader_Application82, 0x11},
      {"ICC_Reader_ApplicationBE", ICC_Reader_ApplicationBE, 0x11},
  };
  robust::QuietStdout quiet;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed * 0xD1B54A32D192ED03ull);
    auto user = powered_card(ksim::contact::kUser, rng.next());
    auto sam = powered_card(ksim::contact::kSam1, rng.next());

    for (const auto& x : exchanges) {
      RandomCard& card = x.slot == 0x01 ? *user : *sam;
      Bytes apdu = rng.bytes(rng.below(4) == 0 ? 5 + rng.below(300) : 4 + rng.below(20));
      apdu[0] = 0x00;
      card.forget();
      Out<> resp(0xFFFF);
      const long rc = robust::timed(
          [&] { return x.fn(h, x.slot, static_cast<long>(apdu.size()), apdu.data(), resp.get()); });
      ASSERT_EQ(card.answers.size(), 1u) << x.name;
      EXPECT_EQ(card.commands[0], apdu) << x.name;
      const Bytes want = *seen_contact(card.answers[0]);
      ASSERT_EQ(rc, static_cast<long>(want.size())) << x.name << ", card answered " << card.answers[0].size();
      EXPECT_EQ(Bytes(resp.get(), resp.get() + rc), want) << x.name;
      EXPECT_TRUE(resp.untouched(static_cast<std::size_t>(rc))) << x.name;
    }

    for (const Member& m : members) run_member(m, h, m.sam ? *sam : *user, seen_contact, rng);

    // The serial-style exchange into its 3,000 bytes.
    rHandle = h;
    {
      const unsigned char ins = rng.pick<unsigned char>({0x84, 0xB0, 0xA4, 0xD6});
      const auto l_in = static_cast<unsigned char>(rng.below(256));
      Out<> data_in(l_in), data_out(3000), l_out(1), sw1(1), sw2(1);
      for (std::size_t i = 0; i < l_in; ++i) data_in.get()[i] = rng.byte();
      user->forget();
      const int rc = robust::timed([&] {
        return SendInAndOutAPDU(0, 0x00, ins, 0x01, 0x02, l_in, data_in.get(), 0, l_out.get(), data_out.get(),
                                sw1.get(), sw2.get());
      });
      ASSERT_EQ(user->answers.size(), 1u);
      // GET CHALLENGE and READ BINARY carry Le in P3 and no data.
      const bool with_data = ins == 0xA4 || ins == 0xD6;
      Bytes sent(5 + (with_data ? l_in : 0));
      sent[1] = ins, sent[2] = 0x01, sent[3] = 0x02, sent[4] = l_in;
      if (with_data) std::copy_n(data_in.get(), l_in, sent.begin() + 5);
      EXPECT_EQ(user->commands[0], sent);
      const Bytes got = *seen_contact(user->answers[0]);
      if (got.size() >= 2 && got.size() <= 3000) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(Bytes(data_out.get(), data_out.get() + got.size()), got);
        EXPECT_TRUE(data_out.untouched(got.size()));
        EXPECT_EQ(*l_out.get(), static_cast<unsigned char>(got.size() > 2 ? got.size() - 2 : got.size()));
        EXPECT_EQ(*sw1.get(), got[got.size() - 2]);
        EXPECT_EQ(*sw2.get(), got[got.size() - 1]);
      } else {
        EXPECT_EQ(rc, KORVAN_E_STATUS) << "answer of " << got.size();
        EXPECT_TRUE(data_out.untouched());
        if (got.size() < 2) {
          EXPECT_EQ(*l_out.get(), got.size());
        }
      }
    }
    rHandle = 0;
  }
  EXPECT_EQ(ICC_Reader_Close(h), 0);
}

// Random answers to reset, with each way a card can answer the speed
// negotiation. The ATR is handed back as far as one report carries it (28
// bytes) and never further; the negotiation fails only when the card did
// not confirm it.
TEST_F(HostileCards, AnswersToReset) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed * 0xA0761D6478BD642Full);
    Bytes atr = rng.bytes(rng.below(4) == 0 ? rng.below(41) : 2 + rng.below(14));
    if (atr.size() >= 2 && rng.below(2)) atr[1] |= 0x10;  // TA1 present: something to negotiate
    if (atr.size() >= 3 && rng.below(2)) atr[2] = rng.pick<std::uint8_t>({0x11, 0x13, 0x18, 0x95, 0x96});
    const auto pps = rng.pick({ksim::contact::Pps::Accept, ksim::contact::Pps::KeepDefault,
                               ksim::contact::Pps::Mute, ksim::contact::Pps::AsApdu});
    const unsigned char slot = rng.pick<unsigned char>({0x01, 0x11});
    const std::uint8_t slot_byte = slot == 0x01 ? ksim::contact::kUser : ksim::contact::kSam1;
    ksim::contact::insert(reader(), slot_byte, std::make_shared<RandomCard>(rng.next(), atr), pps);
    _bpps = rng.below(2) != 0;
    const bool cold = rng.below(2) != 0;

    Out<> out(28);
    const long rc = robust::timed(
        [&] { return cold ? ICC_Reader_pre_PowerOn(h, slot, out.get()) : ICC_Reader_hot_PowerOn(h, slot, out.get()); });
    const std::size_t want = std::min<std::size_t>(atr.size(), 28);
    const bool may_refuse = _bpps && (pps == ksim::contact::Pps::Mute || pps == ksim::contact::Pps::AsApdu);
    if (may_refuse && rc == -1) {
      EXPECT_EQ(Bytes(out.get(), out.get() + want), Bytes(atr.begin(), atr.begin() + static_cast<std::ptrdiff_t>(want)));
    } else {
      ASSERT_EQ(rc, static_cast<long>(want)) << ksim::hex(atr);
      EXPECT_EQ(Bytes(out.get(), out.get() + want), Bytes(atr.begin(), atr.begin() + static_cast<std::ptrdiff_t>(want)));
    }
    EXPECT_TRUE(out.untouched(want));
  }
  _bpps = true;
  EXPECT_EQ(ICC_Reader_Close(h), 0);
}

TEST_F(HostileCards, ContactlessExchangeAndHexCommands) {
  long h = open_reader();
  ASSERT_GT(h, 0);
  const Member members[] = {
      {"PICCExcuteICC", Form::Hex, PICCExcuteICC, nullptr, false, 2499, 1000, 1000},
      {"PICCExcuteICCASC", Form::Raw, PICCExcuteICCASC, nullptr, false, 300, 1002, 1002},
      {"PICCExcutePIN", Form::Pin, nullptr, PICCExcutePIN, false, 3000, 1000, 1000},
  };
  robust::QuietStdout quiet;  // the "start2" trace
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed * 0x8EBC6AF09C88C6E3ull);
    const Bytes ats = rng.bytes(rng.below(41));
    auto card = std::make_shared<RandomCard>(rng.next(), ats);
    auto picc = ksim::Picc::type_a(card, {0x08, rng.byte(), rng.byte(), rng.byte()});
    picc->wtx_requests = rng.pick({0, 0, 0, 1, 3});
    field().clear();
    field().place(picc);

    ASSERT_EQ(PICC_Reader_SetTypeA(h), 0);
    ASSERT_EQ(PICC_Reader_Request(h), 0);
    Out<> uid(10);
    ASSERT_EQ(PICC_Reader_anticoll(h, uid.get()), 0);
    ASSERT_EQ(PICC_Reader_Select(h), 0);
    Out<> answer(28);
    const int n = PICC_Reader_PowerOnTypeA(h, answer.get());
    const std::size_t want = std::min<std::size_t>(ats.size(), 28);
    ASSERT_EQ(n, static_cast<int>(want));
    EXPECT_EQ(Bytes(answer.get(), answer.get() + n), Bytes(ats.begin(), ats.begin() + n));

    {
      Bytes apdu = rng.bytes(4 + rng.below(rng.below(4) == 0 ? 300 : 20));
      card->forget();
      Out<> resp(0xFFFF);
      const int rc = robust::timed(
          [&] { return PICC_Reader_Application(h, static_cast<long>(apdu.size()), apdu.data(), resp.get()); });
      ASSERT_EQ(card->answers.size(), 1u);
      EXPECT_EQ(card->commands[0], apdu);
      const auto seen = seen_contactless(card->answers[0]);
      if (seen) {
        ASSERT_EQ(rc, static_cast<int>(seen->size())) << "card answered " << card->answers[0].size();
        EXPECT_EQ(Bytes(resp.get(), resp.get() + rc), *seen);
        EXPECT_TRUE(resp.untouched(static_cast<std::size_t>(rc)));
      } else {
        EXPECT_EQ(rc, KORVAN_E_LOCAL) << "card answered " << card->answers[0].size();
      }
    }
    for (const Member& m : members) run_member(m, h, *card, seen_contactless, rng);
    EXPECT_EQ(flagLong, 0);
  }
  EXPECT_EQ(ICC_Reader_Close(h), 0);
}

// ---------------------------------------------------------------- identity card

// A random text block: characters of every kind the decoders meet (Chinese,
// digits, spaces, controls, quotes, unpaired surrogates), and mostly one of
// the layout type characters at offset 248.
Bytes random_text(Rng& rng) {
  Bytes t(KORVAN_ID_TEXT_SIZE);
  for (std::size_t i = 0; i < t.size(); i += 2) {
    std::uint16_t u = 0;
    switch (rng.below(10)) {
      case 0: u = static_cast<std::uint16_t>(rng.next()); break;
      case 1: u = static_cast<std::uint16_t>(0x20 + rng.below(0x5F)); break;
      case 2: u = static_cast<std::uint16_t>('0' + rng.below(10)); break;
      case 3: u = static_cast<std::uint16_t>(0x4E00 + rng.below(0x5000)); break;
      case 4: u = 0x20; break;
      case 5: u = static_cast<std::uint16_t>(rng.below(0x20)); break;
      case 6: u = static_cast<std::uint16_t>(0xD800 + rng.below(0x800)); break;
      case 7: u = rng.pick<std::uint16_t>({'"', '\\', '|', '^', '{', '}'}); break;
      case 8: u = static_cast<std::uint16_t>(0x80 + rng.below(0x780)); break;
      default: u = static_cast<std::uint16_t>(0xFFFF - rng.below(0x100)); break;
    }
    t[i] = static_cast<std::uint8_t>(u);
    t[i + 1] = static_cast<std::uint8_t>(u >> 8);
  }
  if (rng.below(5) != 0) {
    t[248] = rng.pick<std::uint8_t>({'I', 'Y', 'J', ' ', 'X', 0});
    t[249] = 0;
  }
  return t;
}

class HostileIdModule : public HostileCards {
 protected:
  ksim::idcard::IdModule& module() { return reader().ext<ksim::idcard::IdModule>(); }
};

TEST_F(HostileIdModule, RandomReadReplies) {
  const Bytes photo = ksim::idcard::sample_card("resident")->photo;
  ASSERT_EQ(photo.size(), 1024u);
  module().card = ksim::idcard::sample_card("resident");
  // The photo library expands good photos into bitmaps when it is on the
  // library path (it is, for this program, in the build tree).
  bool photos = false;
  if (void* lib = dlopen("libwlt.so", RTLD_LAZY)) {
    photos = true;
    dlclose(lib);
  }
  robust::QuietStdout quiet;
  for (std::uint64_t seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Rng rng(seed * 0xE7037ED1A0B428DBull);
    std::size_t size = KORVAN_ID_REPLY_SIZE + (rng.below(3) == 0 ? rng.below(40) : 0);
    if (rng.below(3) == 0)
      size = rng.pick<std::size_t>({0, 1, 2, 27, 28, 258, 1281, 1282, 1283, 1299, 1300, 1301, 2310, 4096, 65535,
                                    65536, 65536 + 27, 65536 + 1282});
    Bytes reply = rng.bytes(size);
    if (size >= 258) {
      const Bytes text = random_text(rng);
      std::copy(text.begin(), text.end(), reply.begin() + 2);
    }
    const bool good_photo = size >= KORVAN_ID_REPLY_SIZE && rng.below(3) != 0;
    if (good_photo) std::copy(photo.begin(), photo.end(), reply.begin() + 258);
    module().read_reply = reply;
    module().read_busy = static_cast<int>(rng.below(3));

    // What the module's reply announces, and whether that holds a card.
    const std::size_t announced = size <= 27 ? size : size & 0xFFFF;
    const bool complete = announced >= KORVAN_ID_REPLY_SIZE;
    auto part = [&](std::size_t from, std::size_t n) {
      return Bytes(reply.begin() + static_cast<std::ptrdiff_t>(from),
                   reply.begin() + static_cast<std::ptrdiff_t>(from + n));
    };

    long h = open_reader();
    ASSERT_GT(h, 0);
    {
      ASSERT_EQ(PICC_Reader_ID_Request(h), 0);
      ASSERT_EQ(PICC_Reader_ID_Select(h), 0);
      Out<> resp(KORVAN_ID_RESPONSE_SIZE);
      ASSERT_EQ(robust::timed([&] { return PICC_Reader_ID_Read(h, resp.get()); }), 0);
      const std::size_t kept = std::min<std::size_t>(announced, KORVAN_ID_RESPONSE_SIZE);
      EXPECT_EQ(Bytes(resp.get(), resp.get() + kept), part(0, kept));
      EXPECT_TRUE(resp.untouched(kept));
    }
    {
      Out<char> gen(513), pic(2049);
      const long rc = robust::timed([&] { return ReadIDMsgTest(h, gen.get(), pic.get()); });
      if (complete) {
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(std::string(gen.get()), ksim::hex(part(2, 256), ""));
        EXPECT_EQ(std::string(pic.get()), ksim::hex(part(258, 1024), ""));
      } else {
        EXPECT_EQ(rc, -4);
      }
    }
    {
      auto info = std::make_unique<IDINFO>();
      Out<char> err(19);
      const int rc = robust::timed([&] { return readIDCard(h, info.get(), err.get()); });
      EXPECT_EQ(rc, complete ? 0 : KORVAN_ID_READ_FAILED);
      if (rc == 0) {
        EXPECT_EQ(std::string(info->BaseData), robust::b64(reply.data() + 258, 1024));
      }
    }
    {
      Out<char> name(46), sex(7), nation(13), birth(8), address(106), cert_no(18), department(46), expire(8),
          err(7);
      Out<> wlt(1024);
      const int rc = robust::timed([&] {
        return PICC_Reader_ReadIDMsg(h, nullptr, name.get(), sex.get(), nation.get(), birth.get(), address.get(),
                                     cert_no.get(), department.get(), expire.get(), wlt.get(), err.get());
      });
      EXPECT_EQ(rc, complete ? 0 : KORVAN_ID_READ_FAILED);
      if (rc == 0) {
        EXPECT_EQ(Bytes(wlt.get(), wlt.get() + 1024), part(258, 1024));
        for (const Out<char>* t : {&name, &sex, &nation, &address, &department}) EXPECT_LT(t->text_len(), t->size());
        EXPECT_EQ(Bytes(birth.get(), birth.get() + 8), (Bytes{reply[38], reply[40], reply[42], reply[44], reply[46],
                                                              reply[48], reply[50], reply[52]}));
      }
    }
    {
      Out<char> json(2048);
      const int rc = robust::timed([&] { return readSFZWeb1(h, json.get()); });
      EXPECT_EQ(rc, complete ? 0 : KORVAN_ID_READ_FAILED);
      const std::string_view text(json.get(), json.text_len());
      ASSERT_LT(text.size(), json.size());
      EXPECT_EQ(text.substr(0, 2), "{\"");
      EXPECT_EQ(text.substr(text.size() - 2), "\"}");
      // Card text cannot end a string early or add a key: every quote inside
      // a value is escaped, so the unescaped quotes are exactly the
      // fragments' own.
      std::size_t quotes = 0;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
          ++i;
          continue;
        }
        if (text[i] == '"') ++quotes;
        EXPECT_GE(static_cast<unsigned char>(text[i]), 0x20) << "raw control character in the JSON text";
      }
      EXPECT_EQ(quotes % 4, 0u) << text;
    }
    EXPECT_EQ(ICC_Reader_Close(h), 0);

    // The entry points that open the reader themselves.
    {
      Out<char> info(520), err(19);
      const long rc = robust::timed([&] { return iReadIdentityCard(info.get(), err.get()); });
      EXPECT_EQ(rc, complete ? 0 : KORVAN_ID_READ_FAILED);
      if (rc == 0) {
        EXPECT_LT(info.text_len(), info.size());
      }
      expect_nothing_open("iReadIdentityCard");
    }
    {
      Out<char> dest(2560);
      const int rc = robust::timed([&] { return iReadSFZ(dest.get()); });
      EXPECT_EQ(rc, complete ? 0 : -2);
      ASSERT_LT(dest.text_len(), dest.size());
      if (rc == 0) {
        EXPECT_NE(std::string(dest.get()).find("^" + robust::b64(reply.data() + 258, 1024) + "^"), std::string::npos);
      }
      expect_nothing_open("iReadSFZ");
    }
    {
      Out<char> msg(20);
      const int rc = robust::timed([&] { return readCard(msg.get()); });
      const std::string text(msg.get(), msg.text_len());
      if (complete && good_photo && photos) {
        EXPECT_EQ(rc, KORVAN_ID_READCARD_OK);
        EXPECT_EQ(text, "read card success");
        // A 38,862-byte bitmap: its text does not fit Photo, the file has it.
        EXPECT_EQ(IdInfo.Photo[0], 0);
        EXPECT_EQ(std::filesystem::file_size(imagePath), 38862u);
      } else {
        EXPECT_EQ(rc, KORVAN_ID_READCARD_FAILED);
        EXPECT_EQ(text, complete ? "analysis ID failed" : "read card failed");
      }
      expect_nothing_open("readCard");
      robust::sweep_card_info();
    }
  }
}

}  // namespace
