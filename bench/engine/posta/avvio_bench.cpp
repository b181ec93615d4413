// Engine start on a large profile: 20 accounts and an archive of generated messages.
//   bench_engine_posta [messages=100000] [folder]
// Builds the profile once (kept in `folder` when given, so later runs reuse it), then measures in a
// fresh child process each:
//   1. the archive alone (WMailStore opened and closed): the floor the engine stands on;
//   2. the engine (VelPosta constructed, i.e. up to its start line, then disposed).
// Figures: wall time to the end of construction (median of 5 runs) and the child's peak memory.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

using velbench::SegretiMemoria;

std::string Indirizzo(int a) { return "utente" + std::to_string(a) + "@esempio" + std::to_string(a) + ".it"; }

std::string Messaggio(int i) {
  std::string m = "From: Persona " + std::to_string(i % 300) + " <p" + std::to_string(i % 300) + "@esempio.it>\r\n";
  m += "To: d" + std::to_string(i % 500) + "@ditta.com\r\nSubject: messaggio numero " + std::to_string(i) +
       " sul progetto " + std::to_string(i % 97) + "\r\nDate: Mon, " + std::to_string(1 + i % 28) +
       " Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + std::to_string(i) + ".avvio@esempio.it>\r\n\r\n";
  for (int r = 0; r < 8; ++r)
    m += "riga " + std::to_string(r) + " del testo con parole varie " + std::to_string((i * 31 + r) % 5003) +
         " e altre ancora per l'indice\r\n";
  return m;
}

void Prepara(const fs::path& dir, int messaggi) {
  const fs::path archivio = dir / "posta";
  if (fs::exists(dir / "pronto")) return;
  fs::remove_all(dir);
  fs::create_directories(dir / "config");
  std::vector<VelAccount> account;
  for (int a = 0; a < 20; ++a) {
    VelAccount x;
    x.Indirizzo = Indirizzo(a);
    x.ServerImap = "imap.esempio" + std::to_string(a) + ".it";
    x.Utente = x.Indirizzo;
    account.push_back(x);
  }
  VelAccounts::Salva(dir / "config" / "accounts.json", account);
  WMailStore s(archivio);
  const auto t0 = Orologio::now();
  const int lotto = 500;
  for (int i = 0; i < messaggi; i += lotto) {
    std::vector<std::string> testi;
    for (int j = i; j < std::min(messaggi, i + lotto); ++j) testi.push_back(Messaggio(j));
    std::vector<WMailDaSalvare> v;
    for (size_t k = 0; k < testi.size(); ++k) v.push_back({testi[k], static_cast<uint32_t>(i + k + 1), {}, {}});
    const int a = (i / lotto) % 20;
    (void)s.SalvaLotto(Indirizzo(a), {(i / lotto) % 3 == 0 ? "INBOX" : "Archivio"}, v, false);
  }
  s.Indice().Salva();
  s.Dispose();
  std::printf("profilo creato: %d mail in %.1f s\n", messaggi,
              std::chrono::duration<double>(Orologio::now() - t0).count());
  FILE* f = std::fopen((dir / "pronto").c_str(), "w");
  if (f) std::fclose(f);
}

struct Misura {
  double ms = 0;
  long piccoKb = 0;
};

// Runs `corpo` in a child; the time it reports (ms) and the child's peak resident memory.
template <class F>
Misura NelFiglio(F corpo) {
  int tubo[2];
  if (pipe(tubo) != 0) std::exit(2);
  pid_t p = fork();
  if (p == 0) {
    close(tubo[0]);
    const double ms = corpo();
    if (write(tubo[1], &ms, sizeof ms) != sizeof ms) _exit(3);
    _exit(0);
  }
  close(tubo[1]);
  Misura m;
  if (read(tubo[0], &m.ms, sizeof m.ms) != sizeof m.ms) m.ms = -1;
  close(tubo[0]);
  int stato = 0;
  rusage ru{};
  wait4(p, &stato, 0, &ru);
  m.piccoKb = ru.ru_maxrss;
  return m;
}

Misura Mediana(std::vector<Misura> v) {
  std::sort(v.begin(), v.end(), [](const Misura& a, const Misura& b) { return a.ms < b.ms; });
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int messaggi = argc > 1 ? std::atoi(argv[1]) : 100000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velastro-bench-avvio";
  Prepara(dir, messaggi);
  const fs::path archivio = dir / "posta";
  const fs::path fileAccount = dir / "config" / "accounts.json";

  std::vector<Misura> soloArchivio, motore;
  for (int giro = 0; giro < 5; ++giro) {
    soloArchivio.push_back(NelFiglio([&] {
      const auto t0 = Orologio::now();
      WMailStore s(archivio);
      const double ms = std::chrono::duration<double, std::milli>(Orologio::now() - t0).count();
      if (s.Tabella().Conteggio() != messaggi) _exit(4);
      return ms;
    }));
    motore.push_back(NelFiglio([&] {
      SegretiMemoria segreti;
      const auto t0 = Orologio::now();
      VelPosta posta(fileAccount, archivio, segreti);  // ends with the start line
      const double ms = std::chrono::duration<double, std::milli>(Orologio::now() - t0).count();
      if (posta.Account().size() != 20 || posta.Archivio().Tabella().Conteggio() != messaggi) _exit(4);
      return ms;
    }));
  }
  const Misura a = Mediana(soloArchivio), m = Mediana(motore);
  std::printf("%d mail, 20 account\n", messaggi);
  std::printf("archivio da solo : %8.1f ms  picco %7.1f MiB\n", a.ms, a.piccoKb / 1024.0);
  std::printf("motore (avvio)   : %8.1f ms  picco %7.1f MiB\n", m.ms, m.piccoKb / 1024.0);
  std::printf("rapporto tempo motore/archivio: %.2f\n", a.ms > 0 ? m.ms / a.ms : 0.0);
  return 0;
}
