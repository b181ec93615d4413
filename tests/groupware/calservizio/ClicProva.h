#pragma once
// The payloads VelNotifiche::Cliccata raises while the object lives, collected from any thread.

#include <mutex>
#include <string>
#include <vector>

#include "groupware/calservizio/VelNotifiche.h"

namespace velcalprova {

struct Clic {
  std::mutex m;
  std::vector<std::string> payload;
  WEvento<std::string>::Id id = VelNotifiche::Cliccata.Iscrivi([this](const std::string& p) {
    std::lock_guard lk(m);
    payload.push_back(p);
  });
  ~Clic() { VelNotifiche::Cliccata.Cancella(id); }
  std::vector<std::string> Presi() {
    std::lock_guard lk(m);
    return payload;
  }
};

}  // namespace velcalprova
