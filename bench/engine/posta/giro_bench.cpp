// The whole synchronisation pass of the engine over one large IMAP account on a Dovecot started on
// loopback (implicit TLS, test CA), beside mbsync copying the same account in the same run.
//   bench_engine_posta_giro [messages=100000] [folders=5] [senza-mbsync]
// The mailbox is laid down as Maildir files (messages of 2-6 KB spread over the folders) and
// Dovecot's index is built before any figure is taken. Each engine pass runs in a fresh child
// process (bench_engine_posta_giro_passo, the engine without the test peers and framework this
// program starts the server with; this program with "figlio" when VELASTRO_BENCH_FIGLIO_INTERNO is
// set), so its peak memory is its own:
//   1. first pass into an empty archive with 1 connection, then with 4 (each into its own archive);
//   2. a pass with nothing new (after the 4-connection one);
// and mbsync pulls every folder into an empty maildir, then runs again with nothing new.
// Prints wall times, messages per second, peak resident memory and the ratios. A profiler named in
// VELASTRO_BENCH_PROFILO runs each child (its peak figure then includes the profiler's own memory);
// with VELASTRO_BENCH_MAPPE set, each child and mbsync tell what their resident memory was made of
// (and with VELASTRO_BENCH_PAGINE=<folder>, which pages of each mapped file were resident); with
// VELASTRO_BENCH_AUTORITA_SISTEMA set, both trust the system's authorities besides the test CA.
// VELASTRO_BENCH_KB=<n> lays messages of n to n+4 KB down instead (real-size mail), and
// VELASTRO_BENCH_TETTO=<bytes> sets the engine's ceiling on the bytes its download holds.
// VELASTRO_BENCH_CONFRONTO=<another build's bench_engine_posta_giro_passo> compares two builds in the
// same minutes: after the seeding, VELASTRO_BENCH_GIRI rounds (3 unless set), each running this
// build's and the other's first pass with 1 connection, then both with 4, in alternating order, each
// into an empty archive; the figures of every pass, then the medians of each build, then the run
// goes on as without it.

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "bench/engine/posta/GiroPasso.h"
#include "bench/engine/posta/GiroServer.h"
#include "bench/support/Comandi.h"
#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"

namespace {

using velgiro::Orologio;
using velgiro::Secondi;
using velgiro::Semina;
using velgiro::Mbsync;
using velgiro::FileMaildir;

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

struct Esito {
  double secondi = -1;
  int nuovi = 0;
  long piccoKiB = 0;
  double cpu = 0;  // the child's user + system CPU seconds (opening and closing the engine included)
  long piccoPassoKiB = 0;  // the peak before the engine closed
};

// The program of the pass: bench_engine_posta_giro_passo beside this one (the engine alone), or this
// program itself with VELASTRO_BENCH_FIGLIO_INTERNO set or without it (as the bench ran before).
std::string ComandoPasso(const std::string& programma) {
  const auto passo = std::filesystem::path(programma).parent_path() / "bench_engine_posta_giro_passo";
  if (!std::getenv("VELASTRO_BENCH_FIGLIO_INTERNO") && access(passo.c_str(), X_OK) == 0) return "'" + passo.string() + "'";
  return "'" + programma + "' figlio";
}

Esito EseguiFiglio(const std::string& programma, const std::filesystem::path& profilo, int porta, int connessioni,
                   const std::string& passo = {}) {
  std::filesystem::create_directories(profilo);
  static int conta = 0;
  const auto uscita = profilo / ("esito-" + std::to_string(++conta) + ".txt");
  // A profiler may be put in front of the child (VELASTRO_BENCH_PROFILO="heaptrack -o /tmp/giro").
  const char* profiler = std::getenv("VELASTRO_BENCH_PROFILO");
  const std::string figlio = passo.empty() ? ComandoPasso(programma) : "'" + passo + "'";
  std::string comando = std::string(profiler ? profiler : "") + " " + figlio + " '" + profilo.string() + "' " +
                        std::to_string(porta) + " " + std::to_string(connessioni) + " '" + velpeer::DovecotProva::kUtente + "' '" +
                        velpeer::DovecotProva::kPassword + "' > '" + uscita.string() + "'";
  if (std::system(comando.c_str()) != 0) std::fprintf(stderr, "child failed\n");
  Esito e;
  std::ifstream f(uscita);
  f >> e.secondi >> e.nuovi >> e.piccoKiB >> e.cpu >> e.piccoPassoKiB;
  return e;
}

double Mediana(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// This build's pass against another build's, alternated in the same minutes (VELASTRO_BENCH_CONFRONTO).
void Confronta(const std::string& programma, const std::string& altro, const std::filesystem::path& lavoro, int porta) {
  const char* g = std::getenv("VELASTRO_BENCH_GIRI");
  const int giri = g ? std::max(1, std::atoi(g)) : 3;
  struct Serie {
    std::vector<double> secondi, cpu, picco;
  };
  std::map<std::pair<int, int>, Serie> serie;  // (build: 0 this, 1 the other; connections)
  int n = 0;
  for (int giro = 0; giro < giri; ++giro)
    for (int connessioni : {1, 4})
      for (int i = 0; i < 2; ++i) {
        // Alternate which build goes first, so neither always runs on the warmer server.
        const int quale = (giro + i) % 2;
        const auto dir = lavoro / ("confronto-" + std::to_string(++n));
        const Esito e = EseguiFiglio(programma, dir, porta, connessioni, quale ? altro : std::string());
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        std::printf("round %d, %s, %d connection%s: %7.2f s, %d stored, peak RSS %.1f MiB (%.1f before closing), CPU %.1f s\n",
                    giro + 1, quale ? "other build" : "this build ", connessioni, connessioni == 1 ? " " : "s", e.secondi,
                    e.nuovi, MiB(e.piccoKiB), MiB(e.piccoPassoKiB), e.cpu);
        std::fflush(stdout);
        auto& s = serie[{quale, connessioni}];
        s.secondi.push_back(e.secondi);
        s.cpu.push_back(e.cpu);
        s.picco.push_back(MiB(e.piccoKiB));
      }
  for (int connessioni : {1, 4})
    for (int quale : {0, 1}) {
      const auto& s = serie[{quale, connessioni}];
      std::printf("median of %d, %s, %d connection%s: %7.2f s, peak RSS %.1f MiB, CPU %.1f s\n", giri,
                  quale ? "other build" : "this build ", connessioni, connessioni == 1 ? " " : "s", Mediana(s.secondi),
                  Mediana(s.picco), Mediana(s.cpu));
    }
}

}  // namespace

int main(int argc, char** argv) {
  // The child trusts the test CA through the SSL_CERT_FILE it inherits.
  if (argc == 7 && std::string(argv[1]) == "figlio") return velgiro::Passo(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[6]);
  setenv("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.c_str(), 1);
  // VELASTRO_BENCH_AUTORITA_SISTEMA=1: the engine and mbsync trust, as on a desktop, the system's
  // whole bundle of authorities (with the test CA added to it).
  veltest::CartellaTemporanea fiducia;
  if (std::getenv("VELASTRO_BENCH_AUTORITA_SISTEMA")) {
    const auto pacco = fiducia.Percorso() / "autorita.pem";
    std::ofstream o(pacco, std::ios::binary);
    for (const auto& p : {std::filesystem::path("/etc/ssl/certs/ca-certificates.crt"), velpeer::CaProva::Condivisa().Ca})
      o << std::ifstream(p, std::ios::binary).rdbuf();
    o.close();
    setenv("SSL_CERT_FILE", pacco.c_str(), 1);
  }
  const int quanti = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int cartelle = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string programma = std::filesystem::canonical("/proc/self/exe").string();
  try {
    velpeer::DovecotProva d;
    auto t0 = Orologio::now();
    Semina(d, quanti, cartelle);
    velgiro::Riscalda(d, cartelle);
    std::printf("account: %d messages in %d folders (2-6 KB each), laid down and indexed by Dovecot in %.1f s\n",
                quanti, cartelle, Secondi(t0));
    veltest::CartellaTemporanea lavoro;
    if (const char* altro = std::getenv("VELASTRO_BENCH_CONFRONTO")) Confronta(programma, altro, lavoro.Percorso(), d.PortaTls());
    const Esito uno = EseguiFiglio(programma, lavoro.Percorso() / "uno", d.PortaTls(), 1);
    const Esito quattro = EseguiFiglio(programma, lavoro.Percorso() / "quattro", d.PortaTls(), 4);
    const Esito fermo = EseguiFiglio(programma, lavoro.Percorso() / "quattro", d.PortaTls(), 4);
    if (argc > 3 && std::string(argv[3]) == "senza-mbsync") {
      std::printf("velastro first pass: %.2f s (1 connection, CPU %.1f s, peak RSS %.1f MiB, %.1f before closing), %.2f s "
                  "(4, CPU %.1f s, peak RSS %.1f MiB, %.1f before closing); nothing new %.2f s (peak RSS %.1f MiB)\n",
                  uno.secondi, uno.cpu, MiB(uno.piccoKiB), MiB(uno.piccoPassoKiB), quattro.secondi, quattro.cpu,
                  MiB(quattro.piccoKiB), MiB(quattro.piccoPassoKiB), fermo.secondi, MiB(fermo.piccoKiB));
      return 0;
    }
    // mbsync's CPU: what the waited-for children used across its run (the engine's children are
    // all waited for before it starts).
    double cpu0 = velbench::CpuSecondi(RUSAGE_CHILDREN);
    const auto [mb1, mbPicco] = Mbsync(d, lavoro.Percorso() / "mbsync");
    const double mbCpu1 = velbench::CpuSecondi(RUSAGE_CHILDREN) - cpu0;
    const size_t copiati = FileMaildir(lavoro.Percorso() / "mbsync" / "maildir");
    cpu0 = velbench::CpuSecondi(RUSAGE_CHILDREN);
    const auto [mb2, mbPicco2] = Mbsync(d, lavoro.Percorso() / "mbsync");
    const double mbCpu2 = velbench::CpuSecondi(RUSAGE_CHILDREN) - cpu0;
    std::printf("velastro first pass, 1 connection:  %7.2f s, %6.0f msg/s, %d stored, peak RSS %.1f MiB (%.1f before "
                "closing), CPU %.1f s\n",
                uno.secondi, uno.nuovi / uno.secondi, uno.nuovi, MiB(uno.piccoKiB), MiB(uno.piccoPassoKiB), uno.cpu);
    std::printf("velastro first pass, 4 connections: %7.2f s, %6.0f msg/s, %d stored, peak RSS %.1f MiB (%.1f before "
                "closing), CPU %.1f s\n",
                quattro.secondi, quattro.nuovi / quattro.secondi, quattro.nuovi, MiB(quattro.piccoKiB),
                MiB(quattro.piccoPassoKiB), quattro.cpu);
    std::printf("velastro pass with nothing new:     %7.2f s, peak RSS %.1f MiB, CPU %.2f s\n", fermo.secondi,
                MiB(fermo.piccoKiB), fermo.cpu);
    std::printf("mbsync first copy:                  %7.2f s, %6.0f msg/s, %zu copied, peak RSS %.1f MiB, CPU %.1f s\n",
                mb1, static_cast<double>(copiati) / mb1, copiati, MiB(mbPicco), mbCpu1);
    std::printf("mbsync with nothing new:            %7.2f s, peak RSS %.1f MiB, CPU %.2f s\n", mb2, MiB(mbPicco2),
                mbCpu2);
    std::printf("ratios velastro/mbsync: first pass %.2f (1 connection), %.2f (4); nothing new %.2f; peak memory %.2f "
                "(1 connection), %.2f (4)\n",
                uno.secondi / mb1, quattro.secondi / mb1, fermo.secondi / mb2,
                static_cast<double>(uno.piccoKiB) / static_cast<double>(mbPicco),
                static_cast<double>(quattro.piccoKiB) / static_cast<double>(mbPicco));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_posta_giro: %s\n", e.what());
    return 1;
  }
  return 0;
}
