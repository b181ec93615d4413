#pragma once
// Generated archives for the benchmark programs: numbered messages stored in batches, and the
// main window's profile with a large INBOX, built once and kept.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"
#include "mail/index/WMailIndex.h"
#include "mail/store/WMailStore.h"

namespace velbench {

// Stores the messages numbered `da` to `da + quante - 1` into one folder of `account`, 1,000 to a
// batch: message i has the text testo(i), UID i + 1 and the labels etichette(i) (none when
// `etichette` is empty). Their ids, in order.
inline std::vector<int32_t> SalvaGenerati(WMailStore& s, const std::string& account,
                                          const std::vector<std::string>& cartella, int da, int quante,
                                          const std::function<std::string(int)>& testo,
                                          const std::function<std::vector<std::string>(int)>& etichette = {}) {
  std::vector<int32_t> ids;
  for (int i = da; i < da + quante; i += 1000) {
    const int fine = std::min(da + quante, i + 1000);
    std::vector<std::string> testi;
    for (int j = i; j < fine; ++j) testi.push_back(testo(j));
    std::vector<WMailDaSalvare> v;
    for (int j = i; j < fine; ++j)
      v.push_back({testi[static_cast<size_t>(j - i)], static_cast<uint32_t>(j + 1), {},
                   etichette ? etichette(j) : std::vector<std::string>{}});
    for (const auto& r : s.SalvaLotto(account, cartella, v, false)) ids.push_back(r.Id);
  }
  return ids;
}

// The profile of a main-window benchmark in `dir`: one account, `account`, that never connects (the
// benchmarks measure the window and the engine, not the network); messages 0 to `messaggi - 1` in its
// INBOX and message 0 again in "Archivio"; the index saved. Built once: a folder that holds the
// "pronto" mark is used as it is.
inline void ProfiloPrincipale(const std::filesystem::path& dir, const std::string& account, int messaggi,
                              const std::function<std::string(int)>& testo) {
  if (std::filesystem::exists(dir / "pronto")) return;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "config");
  VelAccount a;
  a.Id = account;
  a.Indirizzo = account;
  a.ServerImap = "imap.esempio.it";
  a.Utente = account;
  a.Attivo = false;
  VelAccounts::Salva(dir / "config" / "accounts.json", {a});
  WMailStore s(dir / "dati" / "posta");
  (void)SalvaGenerati(s, account, {"INBOX"}, 0, messaggi, testo);
  (void)SalvaGenerati(s, account, {"Archivio"}, 0, 1, testo);
  s.Indice().Salva();
  s.Dispose();
  FILE* f = std::fopen((dir / "pronto").c_str(), "w");
  if (f) std::fclose(f);
}

}  // namespace velbench
