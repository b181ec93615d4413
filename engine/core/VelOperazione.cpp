#include "engine/core/VelOperazione.h"

#include <mutex>
#include <utility>

namespace {

struct Slot {
  std::mutex m;
  std::optional<std::string> nome;
};

Slot& Il() {
  // Never destroyed: the watchdog thread may still read it while the process exits.
  static Slot* s = new Slot;
  return *s;
}

}  // namespace

std::optional<std::string> VelOperazione::Inizia(std::optional<std::string> nome) {
  Slot& s = Il();
  std::lock_guard g(s.m);
  return std::exchange(s.nome, std::move(nome));
}

std::optional<std::string> VelOperazione::Attuale() {
  Slot& s = Il();
  std::lock_guard g(s.m);
  return s.nome;
}
