#pragma once
// Shared by the IDLE listening tests: the log's lines as they are written, with waits for them.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WLog.h"

namespace velpostaidleprova {

// The log's lines as they are written, with waits for a line that holds a text.
class RegistroInAttesa {
 public:
  RegistroInAttesa() {
    WLog::ImpostaConsole([this](std::string_view r) {
      {
        std::lock_guard lk(m_);
        righe_.emplace_back(r);
      }
      cv_.notify_all();
    });
    WLogImpostazioni imp;
    imp.Abilitato = true;
    imp.Console = true;
    imp.Colori = false;
    imp.SuFile = false;
    WLog::Imposta(imp);
    WLog::Start();
  }
  ~RegistroInAttesa() {
    WLog::Quit();
    WLog::ImpostaConsole(nullptr);
    WLog::Imposta(WLogImpostazioni{});
  }
  int Conta(const std::string& testo) {
    std::lock_guard lk(m_);
    return ContaSottoLock(testo);
  }
  // True once `volte` lines hold `testo` (a long limit: only a fault makes it run out).
  bool Attendi(const std::string& testo, int volte = 1) {
    std::unique_lock lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(120), [&] { return ContaSottoLock(testo) >= volte; });
  }
  std::string Tutto() {
    std::lock_guard lk(m_);
    std::string s;
    for (const auto& r : righe_) s += r + "\n";
    return s;
  }

 private:
  int ContaSottoLock(const std::string& testo) const {
    int n = 0;
    for (const auto& r : righe_)
      if (r.find(testo) != std::string::npos) ++n;
    return n;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> righe_;
};

}  // namespace velpostaidleprova
