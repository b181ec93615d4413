// Search through the engine (VelPosta::ContaRicerca and Cerca, the path of the search box and of
// the assistant) with filters, on an archive left by `bench_mail_importazione N DIR x --tieni`,
// side by side with `notmuch count` on the same files in the same run:
//   bench_engine_posta_ricerca DIR            in-process medians, then each query in a fresh process
//   bench_engine_posta_ricerca --una DIR Q    (the child: opens the engine, counts Q, prints the count)
// The in-process figures: the first query after opening (which builds the table's columns) and the
// median of the next 11. The per-process figures: exec to exit of the child, against notmuch count's,
// the two run in turn.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;

namespace {

using OrologioRic = std::chrono::steady_clock;

double MsRic(OrologioRic::time_point a) {
  return std::chrono::duration<double, std::milli>(OrologioRic::now() - a).count();
}

double MedianaRic(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct EsitoRic {
  double ms = 0;
  std::string uscita;
};

EsitoRic ComandoRic(const std::string& cmd) {
  const auto t0 = OrologioRic::now();
  EsitoRic e;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) e.uscita.append(buf, n);
    if (::pclose(p) != 0) std::printf("  (command failed: %s)\n", cmd.c_str());
  }
  e.ms = MsRic(t0);
  if (!e.uscita.empty() && e.uscita.back() == '\n') e.uscita.pop_back();
  return e;
}

struct QueryRic {
  const char* nome;
  const char* nostra;
  const char* loro;  // nullptr: no notmuch form
};

const QueryRic kQuery[] = {
    {"date range (2 years)", "dopo:01/01/2020 prima:31/12/2021", "date:2020-01-01..2021-12-31"},
    {"folder", "cartella:Lavoro", "folder:Acc/Lavoro"},
    {"account", "account:Acc", "path:Acc/**"},
    {"unread", "non:letti", nullptr},
    {"word", "meeting", "meeting"},
    {"word + folder", "meeting cartella:INBOX", "meeting and folder:Acc/INBOX"},
};

// The engine's accounts file (none) and security stores, outside the archive's folder.
fs::path FileAccount() {
  const fs::path d = fs::temp_directory_path() / ("velastro-bench-ricerca-" + std::to_string(::getuid()));
  fs::create_directories(d);
  return d / "account.json";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--una") {
    const fs::path dir = argv[2];
    velbench::SegretiMemoria segreti;
    VelPosta posta(FileAccount(), dir / "archivio", segreti);
    const auto [n, nonLette] = posta.ContaRicerca(argv[3], {});
    std::printf("%d\n", n);
    (void)nonLette;
    posta.Dispose();
    return 0;
  }
  if (argc < 2) {
    std::printf("uso: bench_engine_posta_ricerca DIR (un archivio di bench_mail_importazione ... --tieni)\n");
    return 2;
  }
  const fs::path dir = argv[1];
  const std::string nm = "NOTMUCH_CONFIG='" + (dir / "notmuch-config").string() + "' notmuch ";
  const bool conNotmuch = fs::exists(dir / "notmuch-config");
  std::printf("load: ");
  std::fflush(stdout);
  (void)!std::system("uptime");

  std::vector<double> loro(std::size(kQuery), 0);
  std::vector<std::string> loroConta(std::size(kQuery), "-");
  if (conNotmuch)
    for (size_t i = 0; i < std::size(kQuery); ++i) {
      if (!kQuery[i].loro) continue;
      std::vector<double> t;
      for (int r = 0; r < 7; ++r) {
        const EsitoRic e = ComandoRic(nm + "count '" + kQuery[i].loro + "'");
        t.push_back(e.ms);
        loroConta[i] = e.uscita;
      }
      loro[i] = MedianaRic(t);
    }

  // 1. In process.
  {
    velbench::SegretiMemoria segreti;
    const long rss0 = velbench::PiccoMiB();
    const auto ta = OrologioRic::now();
    VelPosta posta(FileAccount(), dir / "archivio", segreti);
    std::printf("engine opened in %.1f ms, %d records\n", MsRic(ta), posta.Archivio().Tabella().Conteggio());
    std::printf("\n%-24s %10s %10s %10s %8s | %14s %8s %8s\n", "in process", "first ms", "median ms", "500 rows ms",
                "hits", "notmuch count", "hits", "ratio");
    for (size_t i = 0; i < std::size(kQuery); ++i) {
      const auto& q = kQuery[i];
      std::vector<double> tempi;
      int32_t hits = 0;
      for (int r = 0; r < 12; ++r) {
        const auto t0 = OrologioRic::now();
        hits = posta.ContaRicerca(q.nostra, {}).first;
        tempi.push_back(MsRic(t0));
      }
      const double primo = tempi.front();
      tempi.erase(tempi.begin());
      std::vector<double> righe;
      for (int r = 0; r < 5; ++r) {
        const auto t0 = OrologioRic::now();
        (void)posta.Cerca(q.nostra, 500, {});
        righe.push_back(MsRic(t0));
      }
      const double m = MedianaRic(tempi);
      std::printf("%-24s %10.2f %10.2f %10.2f %8d | %14.2f %8s %7.3fx\n", q.nome, primo, m, MedianaRic(righe), hits,
                  loro[i], loroConta[i].c_str(), loro[i] > 0 ? m / loro[i] : 0.0);
    }
    std::printf("peak resident memory: %ld MiB (before opening %ld MiB)\n", velbench::PiccoMiB(), rss0);
    posta.Dispose();
  }

  // 2. One query per process: exec to exit, against notmuch count's for the same query, the two run
  //    in turn (15 of each), so that both meet the same load.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::printf("\n%-24s %12s %8s | %14s %8s %7s   (minima)\n", "per process", "velastro ms", "hits", "notmuch ms", "hits",
              "ratio");
  for (size_t i = 0; i < std::size(kQuery); ++i) {
    const auto& q = kQuery[i];
    std::vector<double> t, n;
    std::string conta, contaLoro = "-";
    for (int r = 0; r < 15; ++r) {
      const EsitoRic e = ComandoRic("'" + self + "' --una '" + dir.string() + "' '" + q.nostra + "'");
      t.push_back(e.ms);
      conta = e.uscita;
      if (conNotmuch && q.loro) {
        const EsitoRic l = ComandoRic(nm + "count '" + q.loro + "'");
        n.push_back(l.ms);
        contaLoro = l.uscita;
      }
    }
    const double m = MedianaRic(t);
    const double ml = n.empty() ? 0.0 : MedianaRic(n);
    std::printf("%-24s %12.2f %8s | %14.2f %8s %6.2fx   (%.2f, %.2f)\n", q.nome, m, conta.c_str(), ml,
                contaLoro.c_str(), ml > 0 ? m / ml : 0.0, *std::min_element(t.begin(), t.end()),
                n.empty() ? 0.0 : *std::min_element(n.begin(), n.end()));
  }
  std::printf("load: ");
  std::fflush(stdout);
  (void)!std::system("uptime");
  return 0;
}
