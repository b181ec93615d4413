#pragma once
// Messages laid down as Maildir files for the Dovecot started by a benchmark: seeding them through
// IMAP or delivery would dominate the run.

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/peers/Dovecot.h"

namespace velbench {

// Gives a file or folder to the user the test Dovecot reads mail as.
inline void DaiADovecot(const std::filesystem::path& p) {
  if (passwd* nobody = getpwnam("nobody")) (void)!chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
}

// The Maildir of the test user's folder `cartella` (the INBOX when empty), with cur, new and tmp.
inline std::filesystem::path CartellaMaildir(const velpeer::DovecotProva& d, const std::string& cartella = {}) {
  auto base = d.Cartella() / "mail" / velpeer::DovecotProva::kUtente;
  if (!cartella.empty()) base /= "." + cartella;
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    std::filesystem::create_directories(base / sub);
    DaiADovecot(base / sub);
  }
  return base;
}

// Message `i` of the Maildir `base`: `testa`, then a line of text repeated while it fits in
// `dimensione` bytes, then 'x' up to exactly `dimensione`. With `punti`, every tenth line begins
// with a dot (so the server stuffs and the client unstuffs) and nothing pads the end. Written in
// pieces, so that seeding a large message does not raise the benchmark's peak memory.
inline void MessaggioMaildir(const std::filesystem::path& base, int i, const std::string& testa, size_t dimensione,
                             bool punti = false) {
  const auto p = base / "cur" / ("1700000000.M" + std::to_string(i) + "P1.bench:2,");
  {
    std::ofstream f(p, std::ios::binary);
    f << testa;
    const std::string riga = "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor.\r\n";
    size_t scritti = testa.size();
    if (punti) {
      for (int n = 0; scritti + riga.size() + 1 <= dimensione; ++n) {
        if (n % 10 == 0) {
          f << '.';
          ++scritti;
        }
        f << riga;
        scritti += riga.size();
      }
    } else {
      while (scritti + riga.size() <= dimensione) {
        f << riga;
        scritti += riga.size();
      }
      f << std::string(dimensione > scritti ? dimensione - scritti : 0, 'x');
    }
  }
  DaiADovecot(p);
}

}  // namespace velbench
