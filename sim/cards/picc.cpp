#include "cards/picc.h"

namespace ksim {

std::shared_ptr<Picc> Picc::type_a(CardPtr app, Bytes uid) {
  auto p = std::make_shared<Picc>();
  p->type = Type::A;
  // ATQA tells the UID size: single 0x04, double 0x44, triple 0x84.
  p->atqa = {static_cast<std::uint8_t>(uid.size() >= 10 ? 0x84 : uid.size() >= 7 ? 0x44 : 0x04), 0x00};
  p->uid = std::move(uid);
  p->sak = 0x20;
  p->app = std::move(app);
  return p;
}

std::shared_ptr<Picc> Picc::type_b(CardPtr app, Bytes pupi) {
  auto p = std::make_shared<Picc>();
  p->type = Type::B;
  p->uid = std::move(pupi);
  p->atqa.clear();
  p->sak = 0;
  p->app = std::move(app);
  return p;
}

std::shared_ptr<Picc> Picc::mifare_classic(std::shared_ptr<MifareClassic> m) {
  auto p = std::make_shared<Picc>();
  p->type = Type::A;
  p->uid = m->uid();
  p->atqa = m->atqa();
  p->sak = m->sak();
  p->mifare = std::move(m);
  return p;
}

}  // namespace ksim
