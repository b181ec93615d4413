#pragma once
// Shared by the stored-file tests: the log captured from the console sink, and the table of damaged
// inputs that every reader meets with its own rule.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/WLog.h"
#include "foundation/schema/VelFileJson.h"
#include "tests/support/VelTest.h"

namespace velprova {

// Lines logged while it lives (the log runs without a file, console on, no colours).
class RegistroCatturato {
 public:
  RegistroCatturato() {
    WLog::ImpostaConsole([this](std::string_view r) {
      {
        std::lock_guard lk(m_);
        righe_.emplace_back(r);
      }
      scritta_.notify_all();
    });
    WLogImpostazioni imp;
    imp.Abilitato = true;
    imp.Console = true;
    imp.Colori = false;
    imp.SuFile = false;
    WLog::Imposta(imp);
    WLog::Start();
  }
  ~RegistroCatturato() {
    WLog::Quit();
    WLog::ImpostaConsole(nullptr);
    WLog::Imposta(WLogImpostazioni{});
  }
  // Stops the log (draining it) and returns what was logged, the log's own start and end lines excluded.
  std::vector<std::string> Righe() {
    WLog::Quit();
    std::lock_guard lk(m_);
    std::vector<std::string> r;
    for (const auto& s : righe_)
      if (s.find("START LOG THREAD") == std::string::npos && s != "LOG TERMINATO") r.push_back(s);
    return r;
  }
  // While the log keeps running (it writes on a thread of its own): the lines so far that hold
  // `testo`, and a wait until `volte` of them have been written (false after `limite`).
  int Conta(const std::string& testo) {
    std::lock_guard lk(m_);
    return ContaSottoLock(testo);
  }
  bool Attendi(const std::string& testo, int volte = 1,
               std::chrono::milliseconds limite = std::chrono::seconds(120)) {
    std::unique_lock lk(m_);
    return scritta_.wait_for(lk, limite, [&] { return ContaSottoLock(testo) >= volte; });
  }
  // The lines so far, one per line (for failure messages).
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
  std::condition_variable scritta_;
  std::vector<std::string> righe_;
};

inline bool Contiene(const std::vector<std::string>& righe, const std::string& testo) {
  for (const auto& r : righe)
    if (r.find(testo) != std::string::npos) return true;
  return false;
}

// `cifre` lower-case hexadecimal digits and nothing else.
inline bool Esadecimale(std::string_view s, size_t cifre) {
  if (s.size() != cifre) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A damaged input and whether the reader must treat it as damaged (false: it reads, as null or
// through the byte-order mark).
struct CasoDanneggiato {
  const char* nome;
  std::string byte;
  bool danneggiato;
};

// The inputs every file reader meets. `tipiSbagliati` is a document of the file's root form whose
// values have the wrong JSON kind; `valido` a small valid document.
inline std::vector<CasoDanneggiato> CasiDanneggiati(const std::string& tipiSbagliati, const std::string& valido) {
  return {
      {"vuoto", "", true},
      {"spazi", " \n\t ", true},
      {"null", "null", false},
      {"null con spazi", " null\r\n", false},
      {"graffa sola", "{", true},
      {"parentesi sola", "[", true},
      {"tipi sbagliati", tipiSbagliati, true},
      {"testo dopo", valido + " x", true},
      {"BOM", "\xEF\xBB\xBF" + valido, false},
  };
}

}  // namespace velprova
