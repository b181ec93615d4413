// The mail store on a generated archive, side by side with notmuch on the very same files.
//   bench_mail_archivio [messages=20000] [folder] [--senza-notmuch]
// 1. saves the messages through WMailStore::Salva into four folders of one account;
// 2. runs `notmuch new` over the archive root (".wmail" and ".wmailfolder" ignored);
// 3. search latency, ours in process (WMailIndex::Cerca, limit 50,000, median of 30 runs) and
//    `notmuch search --output=messages` (median of 10 runs, process start included; the start-up
//    cost, measured on a query that matches nothing, is also subtracted for a second ratio):
//    a rare AND a common term, a common term alone, a prefix term, a folder filter alone;
// 4. reconciliation of the unchanged archive (stat only) and how long a flag change from another
//    thread waits for the store lock meanwhile;
// 5. compaction beside readers after 1,000 deletions: total time and the longest time a reader
//    waits for the index lock, then the in-place form for contrast.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mail/store/WMailStore.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"

namespace fs = std::filesystem;
using Orologio = std::chrono::steady_clock;

namespace {

double Ms(Orologio::time_point a, Orologio::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double Mediana(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Messages of Zipf-distributed synthetic words; "frequente" in about 60% of them, "rarissimo" in
// one of every 2,000; about one word in 30 of the vocabulary begins with "pro".
class Generatore {
 public:
  explicit Generatore(uint32_t seme) : rng_(seme) {
    const char* sillabe[] = {"ca", "sa", "to", "ri", "ne", "lo", "mi", "de", "pe", "ra", "ta", "co", "ni", "ve", "za",
                             "bu", "fo", "gi", "le", "mo", "tu", "pa", "re", "si", "pro", "chi", "stra", "con", "zio", "ment"};
    constexpr size_t ns = sizeof sillabe / sizeof *sillabe;
    for (int i = 0; i < 30000; ++i) {
      std::string w;
      const int n = 2 + static_cast<int>(rng_() % 3);
      for (int j = 0; j < n; ++j) w += sillabe[rng_() % ns];
      vocabolario_.push_back(w);
    }
    double somma = 0;
    for (size_t i = 0; i < vocabolario_.size(); ++i) {
      somma += 1.0 / std::pow(static_cast<double>(i + 1), 1.07);
      cdf_.push_back(somma);
    }
    for (auto& c : cdf_) c /= somma;
  }
  std::string Messaggio(int i) {
    std::ostringstream m;
    m << "From: Persona " << rng_() % 300 << " <p" << rng_() % 300 << "@esempio.it>\r\n";
    m << "To: Destinatario <d" << rng_() % 500 << "@ditta.com>\r\n";
    m << "Subject: " << Frase(3 + static_cast<int>(rng_() % 6)) << "\r\n";
    m << "Date: Mon, " << 1 + i % 28 << " Mar 2024 10:" << (i / 60) % 60 / 10 << (i / 60) % 10 << ":"
      << (i % 60) / 10 << i % 10 << " +0100\r\n";
    m << "Message-ID: <" << i << ".archivio@esempio.it>\r\n\r\n";
    m << Frase(40 + static_cast<int>(rng_() % 400));
    if (rng_() % 10 < 6) m << " frequente";
    if (i % 2000 == 7) m << " rarissimo";
    m << "\r\n";
    return m.str();
  }
  int Cartella() { return static_cast<int>(rng_() % 10); }

 private:
  std::string Frase(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      const double u = std::uniform_real_distribution<double>(0, 1)(rng_);
      const size_t k = static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin());
      s += (i ? (i % 12 == 0 ? "\r\n" : " ") : "") + vocabolario_[std::min(k, vocabolario_.size() - 1)];
    }
    return s;
  }
  std::mt19937 rng_;
  std::vector<std::string> vocabolario_;
  std::vector<double> cdf_;
};

struct Esito {
  double ms = 0;
  size_t righe = 0;
};

Esito Comando(const std::string& cmd, const fs::path& uscita) {
  const auto t0 = Orologio::now();
  const int rc = std::system((cmd + " > '" + uscita.string() + "' 2>/dev/null").c_str());
  const double ms = Ms(t0, Orologio::now());
  if (rc != 0) std::printf("  (command failed: %s)\n", cmd.c_str());
  std::ifstream in(uscita);
  size_t n = 0;
  std::string riga;
  while (std::getline(in, riga)) ++n;
  return {ms, n};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vel-bench-archivio";
  fs::remove_all(dir);
  const fs::path radice = dir / "archivio";
  const char* cartelle[] = {"INBOX", "INBOX", "INBOX", "INBOX", "Lavoro", "Lavoro", "Lavoro", "Archivio", "Archivio", "Spam"};

  // 1. Saving.
  {
    WMailStore s(radice);
    Generatore g(42);
    const auto t0 = Orologio::now();
    for (int i = 1; i <= n; ++i) s.Salva("Acc", {cartelle[g.Cartella()]}, g.Messaggio(i), 0, WMailFlags::Nessuno, false);
    s.Indice().Salva();
    const double ms = Ms(t0, Orologio::now());
    std::printf("archive: %d messages saved through WMailStore::Salva in %.2f s (%.0f messages/s)\n", n, ms / 1000,
                n * 1000.0 / ms);
  }

  // 2. notmuch over the same files.
  const fs::path cfg = dir / "notmuch-config";
  {
    std::ofstream c(cfg);
    c << "[database]\npath=" << radice.string() << "\n[new]\ntags=\nignore=.wmail;.wmailfolder\n"
      << "[maildir]\nsynchronize_flags=false\n[search]\nexclude_tags=\n"
      << "[user]\nname=Bench\nprimary_email=bench@esempio.it\n";
  }
  const std::string nm = "NOTMUCH_CONFIG='" + cfg.string() + "' notmuch ";
  const bool conNotmuch = !(argc > 3 && std::string(argv[3]) == "--senza-notmuch");
  if (conNotmuch) {
    const auto t0 = Orologio::now();
    const int rc = std::system((nm + "new --quiet >/dev/null 2>&1").c_str());
    std::printf("notmuch new: %.2f s%s\n", Ms(t0, Orologio::now()) / 1000, rc ? " (failed)" : "");
  }

  // 3. Search latency.
  WMailStore s(radice);
  struct Query {
    const char* nome;
    const char* nostra;
    const char* loro;
    bool filtro;
  } query[] = {
      {"rare AND common", "rarissimo frequente", "rarissimo and frequente", false},
      {"common alone", "frequente", "frequente", false},
      {"prefix pro*", "pro*", "pro*", false},
      {"folder filter only", "cartella:INBOX", "folder:Acc/INBOX", true},
  };
  const fs::path uscita = dir / "uscita.txt";
  std::vector<double> avvio;
  for (int r = 0; r < 10 && conNotmuch; ++r)
    avvio.push_back(Comando(nm + "search --output=messages 'id:nessuno@nessuno'", uscita).ms);
  const double avvioMs = conNotmuch ? Mediana(avvio) : 0;
  std::printf("\nnotmuch start-up (a query matching nothing): %.2f ms\n", avvioMs);
  std::printf("%-20s %12s %8s %14s %8s %8s %14s\n", "query", "velastro ms", "hits", "notmuch ms", "hits", "ratio",
              "ratio -startup");
  for (const auto& q : query) {
    const WMailQuery wq = WMailQuery::Analizza(q.nostra);
    WMailIndex::FiltroId filtro;
    if (q.filtro)
      filtro = [&](int32_t id) {
        const auto r = s.Tabella().Trova(id);
        return r && wq.PassaCartella(r->Cartella);
      };
    std::vector<double> tempi;
    size_t hits = 0;
    for (int r = 0; r < 30; ++r) {
      const auto t0 = Orologio::now();
      hits = s.Indice().Cerca(wq, 50000, std::nullopt, filtro).size();
      tempi.push_back(Ms(t0, Orologio::now()));
    }
    std::vector<double> loro;
    size_t righe = 0;
    loro.push_back(0);
    for (int r = 0; r < 10 && conNotmuch; ++r) {
      if (r == 0) loro.clear();
      const Esito e = Comando(nm + "search --output=messages --limit=50000 '" + q.loro + "'", uscita);
      loro.push_back(e.ms);
      righe = e.righe;
    }
    const double noi = Mediana(tempi), essi = Mediana(loro);
    std::printf("%-20s %12.3f %8zu %14.2f %8zu %7.0fx %13.0fx\n", q.nome, noi, hits, essi, righe, essi / noi,
                std::max(essi - avvioMs, 0.0) / noi);
  }

  // 4. Reconciliation of the unchanged archive.
  {
    std::vector<double> tempi;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = Orologio::now();
      const WRiconciliazione esito = s.Riconcilia();
      tempi.push_back(Ms(t0, Orologio::now()));
      if (esito.Totale() != 0) std::printf("  unexpected: %s\n", esito.ToString().c_str());
    }
    // A flag change from another thread started just after the reconciliation: its wait for the
    // store lock is how long the reconciliation keeps the store to itself.
    std::atomic<bool> partito{false};
    double attesa = 0;
    std::thread t([&] {
      while (!partito) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const auto t0 = Orologio::now();
      s.ImpostaFlag(1, WMailFlags::Letto);
      attesa = Ms(t0, Orologio::now());
    });
    const auto t0 = Orologio::now();
    partito = true;
    s.Riconcilia();
    const double totale = Ms(t0, Orologio::now());
    t.join();
    std::printf("\nreconciliation, unchanged archive of %zu files: median %.1f ms (%.2f us per file); the store lock is"
                " held for all of it: a flag change started 1 ms in waited %.1f ms of a %.1f ms run\n",
                s.ElencoEml().size(), Mediana(tempi), Mediana(tempi) * 1000 / n, attesa, totale);
  }

  // 5. Compaction.
  auto compatta = [&](const char* nome, const std::function<int()>& passo) {
    std::atomic<bool> fine{false};
    std::atomic<int64_t> attesaMassimaNs{0};
    std::atomic<int64_t> ricerche{0};
    std::thread lettore([&] {
      const WMailQuery q = WMailQuery::Analizza("rarissimo");
      while (!fine) {
        const auto t0 = Orologio::now();
        (void)s.Indice().Cerca(q, 10);
        const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Orologio::now() - t0).count();
        if (ns > attesaMassimaNs) attesaMassimaNs = ns;
        ++ricerche;
      }
    });
    const auto t0 = Orologio::now();
    const int tolti = passo();
    const double totale = Ms(t0, Orologio::now());
    fine = true;
    lettore.join();
    std::printf("%s: dropped %d, total %.1f ms; a reader searching meanwhile (%lld searches) waited at most %.2f ms\n",
                nome, tolti, totale, static_cast<long long>(ricerche.load()), attesaMassimaNs / 1e6);
  };
  auto elimina = [&](int quanti) {
    auto tutti = s.Tabella().Tutti();
    std::sort(tutti.begin(), tutti.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
    for (int k = 0; k < quanti && k < static_cast<int>(tutti.size()); ++k)
      s.RimuoviMail(tutti[static_cast<size_t>(k) * tutti.size() / static_cast<size_t>(quanti)].Id);
  };
  std::printf("\n");
  compatta("baseline, no compaction ", [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return 0;
  });
  elimina(1000);
  std::printf("after 1,000 deletions: due %s\n", s.Indice().DaCompattare() ? "yes" : "no");
  const auto primaCompattazione = s.Indice().Cerca(WMailQuery::Analizza("frequente"), 50000);
  compatta("compaction beside readers", [&] { return s.Indice().CompattaSeServe(); });
  std::printf("  its swap held the write lock for %.3f ms\n", s.Indice().UltimoScambioNs() / 1e6);
  std::printf("same results after it: %s\n",
              s.Indice().Cerca(WMailQuery::Analizza("frequente"), 50000) == primaCompattazione ? "yes" : "NO");
  elimina(1000);
  compatta("compaction in place     ", [&] {
    s.Indice().Compatta();
    return 1000;
  });
  s.Dispose();
  fs::remove_all(dir);
  return 0;
}
