#pragma once
// Shared by the chat services' tests: every file step of the process recorded through the atomic
// writers' replaceable operations, to tell whether a saved position (a file renamed into place)
// could reach the disk ahead of the history lines it points past. At each rename of a file whose
// name ends with the position's suffix, every ".log" file written to must be synced whole, and a
// ".log" file begun since must be named in a synced folder; each breach is kept as a line.

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/base/WScritturaAtomica.h"
#include "tests/support/VelTest.h"

namespace velchatprova {

class DiscoProva {
 public:
  // `suffisso`: the end of the position file's name (".since", ".stato").
  explicit DiscoProva(std::string suffisso) : suffisso_(std::move(suffisso)), prova_(Operazioni()) {}

  std::vector<std::string> Posizioni() {
    std::lock_guard lk(m_);
    return posizioni_;
  }
  std::vector<std::string> Falle() {
    std::lock_guard lk(m_);
    return falle_;
  }
  // Whether any history line was written through the recorded steps.
  bool Scritto() {
    std::lock_guard lk(m_);
    return !scritti_.empty();
  }

 private:
  static std::string Percorso(int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  }
  static bool Finisce(const std::string& p, const std::string& fine) {
    return p.size() > fine.size() && p.compare(p.size() - fine.size(), fine.size(), fine) == 0;
  }
  WOperazioniFile Operazioni() {
    WOperazioniFile op;
    op.Scrivi = [this](int fd, const void* d, size_t n) -> ssize_t {
      const ssize_t r = ::write(fd, d, n);
      const std::string p = Percorso(fd);
      std::lock_guard lk(m_);
      if (r > 0 && Finisce(p, ".log")) {
        if (!scritti_.count(p)) nominati_[p] = false;
        scritti_[p] += r;
      }
      return r;
    };
    op.Sincronizza = [this](int fd) -> int {
      const int r = ::fsync(fd);
      const std::string p = Percorso(fd);
      std::lock_guard lk(m_);
      if (Finisce(p, ".log")) sincronizzati_[p] = scritti_[p];
      for (auto& [file, nominato] : nominati_)
        if (std::filesystem::path(file).parent_path() == p) nominato = true;
      return r;
    };
    op.Rinomina = [this](const char* da, const char* a) -> int {
      const int r = ::rename(da, a);
      std::lock_guard lk(m_);
      if (r == 0 && Finisce(a, suffisso_)) {
        posizioni_.push_back(veltest::LeggiFile(a));
        for (const auto& [file, byte] : scritti_) {
          if (sincronizzati_[file] != byte)
            falle_.push_back(file + ": " + std::to_string(byte - sincronizzati_[file]) +
                             " bytes not synced when the position became " + posizioni_.back());
          if (!nominati_[file]) falle_.push_back(file + ": its folder not synced");
        }
      }
      return r;
    };
    return op;
  }

  std::string suffisso_;
  std::mutex m_;
  std::map<std::string, int64_t> scritti_, sincronizzati_;  // bytes of each history file
  std::map<std::string, bool> nominati_;                    // the file's name is on the disk
  std::vector<std::string> posizioni_;                      // the position's file at each rename
  std::vector<std::string> falle_;
  WOperazioniFileDiProva prova_;  // last: in place once the members it records into are
};

}  // namespace velchatprova
