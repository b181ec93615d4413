// A synced import of a realistic generated archive, side by side with `notmuch new` on the very same
// files, then the opening of the archive, a close without changes, phrase and filter queries.
//   bench_mail_importazione [messages=20000] [folder] [--senza-notmuch]
//   bench_mail_importazione --apri <archive root>   (the opening figures, in a process of its own)
//   bench_mail_importazione --parti <archive root>  (the opening time of each data file)
//   bench_mail_importazione --filtro <archive root> (a folder filter alone)
//   bench_mail_importazione --frasi <archive root>  (the phrase queries alone)
//   bench_mail_importazione --primo <archive root> [query]  (the first phrase query's steps)
//   bench_mail_importazione --sola <archive root> [query]  (one phrase query alone, the first after opening)
//   bench_mail_importazione --aggiungi <archive root>  (stores one more message, as new mail would)
//   bench_mail_importazione --processo <archive root> [notmuch config]  (a fresh process that opens the
//       archive and answers one query, against `notmuch count` for the same query, in the same run)
//   bench_mail_importazione --una <archive root> <query>  (that process: open, one query, close)
// The corpus: plain, alternative, related (inline image), mixed with attachments, forwards
// (message/rfc822), newsletters (long HTML), and a few defective messages (two Content-Type
// headers, a multipart without a usable boundary). About 50 KB per message on average.

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "bench/support/Misure.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTermDict.h"
#include "mail/index/WMailQuery.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"

namespace fs = std::filesystem;

namespace {

using OrologioImp = std::chrono::steady_clock;

double MsImp(OrologioImp::time_point a, OrologioImp::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

double MedianaImp(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string riga;
  while (std::getline(in, riga))
    if (riga.rfind("VmRSS:", 0) == 0) return std::atol(riga.c_str() + 6);
  return 0;
}

const char* const kParole[] = {
    "the",      "meeting",   "project", "report",    "budget",   "review",  "please",   "attached", "invoice",
    "schedule", "tomorrow",  "team",    "customer",  "release",  "update",  "contract", "agenda",   "notes",
    "quarter",  "results",   "office",  "travel",    "approval", "deadline", "draft",   "question", "answer",
    "riunione", "progetto",  "fattura", "domani",    "cliente",  "offerta", "ordine",   "consegna", "prezzo",
    "newsletter", "sconto",  "evento",  "iscrizione", "conferma", "account", "password", "sicurezza", "server"};
constexpr size_t kNumParole = sizeof kParole / sizeof *kParole;

// Deterministic messages: message i is the same in every run.
class GeneratoreImp {
 public:
  std::string Messaggio(int i) {
    rng_.seed(static_cast<uint32_t>(i) * 2654435761u + 17);
    const int tipo = static_cast<int>(rng_() % 100);
    std::string intest = "From: Persona " + std::to_string(rng_() % 400) + " <p" + std::to_string(rng_() % 400) +
                         "@esempio.it>\r\nTo: Destinatario <d" + std::to_string(rng_() % 800) +
                         "@ditta.com>\r\nSubject: " + Frase(3 + static_cast<int>(rng_() % 6)) + "\r\nDate: " +
                         Data(i) + "\r\nMessage-ID: <" + std::to_string(i) + ".imp@esempio.it>\r\nMIME-Version: 1.0\r\n";
    const std::string b = "=_conf_" + std::to_string(i);
    if (tipo < 30)  // plain
      return intest + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + Testo(40 + rng_() % 600);
    if (tipo < 50)  // alternative
      return intest + "Content-Type: multipart/alternative; boundary=\"" + b + "\"\r\n\r\n--" + b +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + Testo(60 + rng_() % 400) + "\r\n--" + b +
             "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + Html(60 + rng_() % 400) + "\r\n--" + b + "--\r\n";
    if (tipo < 60)  // related, inline image
      return intest + "Content-Type: multipart/related; boundary=\"" + b + "\"\r\n\r\n--" + b +
             "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + Html(80 + rng_() % 300) + "<img src=\"cid:img" +
             std::to_string(i) + "\">\r\n--" + b +
             "\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <img" + std::to_string(i) +
             ">\r\n\r\n" + Base64(4000 + rng_() % 30000) + "--" + b + "--\r\n";
    if (tipo < 82)  // mixed with attachments
      return intest + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + Testo(30 + rng_() % 200) + "\r\n--" + b +
             "\r\nContent-Type: application/pdf; name=\"documento" + std::to_string(i) +
             ".pdf\"\r\nContent-Disposition: attachment; filename=\"documento" + std::to_string(i) +
             ".pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + Base64(20000 + rng_() % 160000) + "--" + b +
             "--\r\n";
    if (tipo < 90)  // forward
      return intest + "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b +
             "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + Testo(20 + rng_() % 60) + "\r\n--" + b +
             "\r\nContent-Type: message/rfc822\r\n\r\nFrom: altro@esterno.it\r\nSubject: " + Frase(5) +
             "\r\nContent-Type: text/plain\r\n\r\n" + Testo(100 + rng_() % 400) + "\r\n--" + b + "--\r\n";
    if (tipo < 99)  // newsletter
      return intest + "List-Unsubscribe: <https://esempio.it/via>\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
             Html(800 + rng_() % 3000);
    if (rng_() % 2)  // defective: two Content-Type headers, the second one true
      return intest + "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" +
             b + "\r\nContent-Type: text/plain\r\n\r\n" + Testo(50) + "\r\n--" + b +
             "\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             Base64(30000) + "--" + b + "--\r\n";
    // defective: a multipart without boundary parameter
    return intest + "Content-Type: multipart/mixed\r\n\r\n--" + b + "\r\nContent-Type: text/plain\r\n\r\n" +
           Testo(50) + "\r\n--" + b + "\r\nContent-Type: application/zip\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64(20000) + "--" + b + "--\r\n";
  }

 private:
  std::string Data(int i) {
    static const char* mesi[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return "Mon, " + std::to_string(1 + i % 28) + " " + mesi[(i / 28) % 12] + " " + std::to_string(2015 + i % 10) +
           " 10:" + std::to_string(10 + i % 50) + ":00 +0100";
  }
  std::string Parola() {
    // Skewed: the first words are far more frequent.
    const size_t a = rng_() % kNumParole, b = rng_() % kNumParole;
    if (rng_() % 4 == 0) return "w" + std::to_string(rng_() % 50000);
    return kParole[std::min(a, b)];
  }
  std::string Frase(int n) {
    std::string s;
    for (int k = 0; k < n; ++k) s += (k ? " " : "") + Parola();
    return s;
  }
  std::string Testo(size_t parole) {
    std::string s;
    for (size_t k = 0; k < parole; ++k) s += Parola() + (k % 14 == 13 ? "\r\n" : " ");
    return s + "\r\n";
  }
  std::string Html(size_t parole) {
    std::string s = "<html><body><table><tr><td><p>";
    for (size_t k = 0; k < parole; ++k) {
      s += Parola() + " ";
      if (k % 30 == 29) s += "</p>\r\n<p style=\"color:#333;font-family:Arial\">";
    }
    return s + "</p></td></tr></table></body></html>\r\n";
  }
  std::string Base64(size_t byte) {
    static const char* alfabeto = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string s;
    const size_t n = (byte + 2) / 3 * 4;
    s.reserve(n + n / 76 * 2 + 2);
    for (size_t k = 0; k < n; ++k) {
      s += alfabeto[rng_() & 63];
      if (k % 76 == 75) s += "\r\n";
    }
    return s + "\r\n";
  }
  std::mt19937 rng_;
};

// The opening, in this process: time and resident memory it adds before the first query, then a
// filter-only query and a close without changes.
int Apri(const fs::path& radice, bool parti) {
  if (parti) {
    // Each file of the data folder opened on its own: where the opening's time goes.
    const fs::path dati = radice / WMailStore::CartellaDati;
    auto misura = [](const char* nome, auto&& apri) {
      const long r0 = RssKiB();
      const auto t0 = OrologioImp::now();
      apri();
      std::printf("  %-12s %8.1f ms\n", nome, MsImp(t0, OrologioImp::now()));
      (void)r0;
    };
    misura("tabella.log", [&] { WMailTable t(dati / "tabella.log"); });
    misura("termini.log", [&] {
      WTermDict d(dati / "indice/termini.log");
      std::printf("  (%zu terms, %s)\n", d.Conteggio(), d.PostiLetti() ? "table from termini.posti" : "terms hashed");
    });
    misura("indice", [&] { WMailIndex i(dati / "indice"); });
    return 0;
  }
  const long rssPrima = RssKiB();
  const double cpu0 = velbench::CpuSecondi();
  const auto t0 = OrologioImp::now();
  double msApertura = 0;
  long rssDopo = 0;
  {
    WMailStore s(radice);
    msApertura = MsImp(t0, OrologioImp::now());
    const double cpuApertura = (velbench::CpuSecondi() - cpu0) * 1000;
    rssDopo = RssKiB();
    const fs::path foto = radice / ".wmail/indice/inverso.dat";
    struct stat prima {};
    ::stat(foto.c_str(), &prima);
    std::printf("open: %.1f ms (%.0f ms CPU), +%ld KiB resident (%d records, %zu of them left in tabella.dat%s)\n",
                msApertura, cpuApertura, rssDopo - rssPrima, s.Tabella().Conteggio(), s.Tabella().InFotografia(),
                s.Indice().FotoDaChiavi() ? ", lists found through inverso.chiavi" : "");
    const auto t1 = OrologioImp::now();
    s.Dispose();
    struct stat dopo {};
    ::stat(foto.c_str(), &dopo);
    std::printf("close without changes: %.1f ms, inverso.dat %s\n", MsImp(t1, OrologioImp::now()),
                prima.st_ino == dopo.st_ino && prima.st_mtim.tv_nsec == dopo.st_mtim.tv_nsec ? "untouched" : "REWRITTEN");
  }
  return 0;
}

// The store's phrase text callback, counting the message files it had to read.
WMailIndex::TestoId TestoContato(WMailStore& s, int& letti) {
  return [&s, &letti](int32_t id) {
    ++letti;
    return s.TestoFrase(id);
  };
}

struct EsitoImp {
  double ms = 0;
  double cpu = 0;
  std::string uscita;
};

EsitoImp ComandoImp(const std::string& cmd) {
  const double cpu0 = velbench::CpuSecondi(RUSAGE_CHILDREN);
  const auto t0 = OrologioImp::now();
  EsitoImp e;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) e.uscita.append(buf, n);
    if (::pclose(p) != 0) std::printf("  (command failed: %s)\n", cmd.c_str());
  }
  e.ms = MsImp(t0, OrologioImp::now());
  e.cpu = velbench::CpuSecondi(RUSAGE_CHILDREN) - cpu0;
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--apri") return Apri(argv[2], false);
  if (argc > 2 && std::string(argv[1]) == "--parti") return Apri(argv[2], true);
  if (argc > 2 && std::string(argv[1]) == "--frasi") {
    // The phrase queries alone on an archive left by an earlier run: the first (which reads the
    // phrase cache) and the median of the next ten.
    WMailStore s(argv[2]);
    for (const char* q : {"\"the meeting\"", "\"budget review please\"", "\"schedule tomorrow\""}) {
      const WMailQuery wq = WMailQuery::Analizza(q);
      int letti = 0;
      const WMailIndex::TestoId testo = TestoContato(s, letti);
      std::vector<double> tempi, cpu;
      size_t hits = 0;
      for (int r = 0; r < 11; ++r) {
        const double c0 = velbench::CpuSecondi();
        const auto t0 = OrologioImp::now();
        hits = s.Indice().Cerca(wq, 1000000, std::nullopt, {}, testo).size();
        tempi.push_back(MsImp(t0, OrologioImp::now()));
        cpu.push_back((velbench::CpuSecondi() - c0) * 1000);
      }
      const double primo = tempi.front(), primoCpu = cpu.front();
      tempi.erase(tempi.begin());
      cpu.erase(cpu.begin());
      std::printf("%-28s first %8.2f ms (%.1f ms CPU), then median %8.2f ms (%.1f ms CPU), max %8.2f ms, %zu hits, %d "
                  "files read\n",
                  q, primo, primoCpu, MedianaImp(tempi), MedianaImp(cpu), *std::max_element(tempi.begin(), tempi.end()),
                  hits, letti);
    }
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--primo") {
    // Where the first phrase query after an opening spends its time, step by step.
    const char* q = argc > 3 ? argv[3] : "\"the meeting\"";
    auto t = OrologioImp::now();
    double cpu = velbench::CpuSecondi();
    // User and system time apart, and the page faults: a first query's time is often the kernel's.
    auto sistema = [] {
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      return std::make_tuple(static_cast<double>(u.ru_stime.tv_sec) * 1000 + static_cast<double>(u.ru_stime.tv_usec) / 1000,
                             u.ru_minflt, u.ru_majflt);
    };
    auto sis = sistema();
    auto passo = [&](const char* nome) {
      const auto ora = OrologioImp::now();
      const double cpuOra = velbench::CpuSecondi();
      const auto sisOra = sistema();
      std::printf("  %-34s %8.2f ms (%.2f ms CPU, %.2f of it system; %ld + %ld page faults)\n", nome, MsImp(t, ora),
                  (cpuOra - cpu) * 1000, std::get<0>(sisOra) - std::get<0>(sis), std::get<1>(sisOra) - std::get<1>(sis),
                  std::get<2>(sisOra) - std::get<2>(sis));
      t = ora;
      cpu = cpuOra;
      sis = sisOra;
    };
    WMailStore s(argv[2]);
    passo("opening");
    const bool postiLetti = s.Indice().Termini().PostiLetti();
    passo(postiLetti ? "term dictionary (termini.posti)" : "term dictionary (hashed)");
    const WMailQuery wq = WMailQuery::Analizza(q);
    for (const auto& g : wq.Gruppi)
      for (const auto& termine : g) (void)s.Indice().IdDelTermine(termine);
    passo("posting lists");
    std::vector<std::optional<std::string>> aghi;
    for (const auto& f : wq.Frasi) aghi.push_back(s.Indice().Frasi().Ago(f));
    passo("phrase cache loading");
    const auto piano = s.Indice().Frasi().Piano(aghi);
    passo(piano ? "pairs (frasi.coppie)" : "pairs (none)");
    WIds candidati = s.Indice().Cerca(WMailQuery::Analizza(""), 10000000);
    std::reverse(candidati.begin(), candidati.end());
    const size_t tutti = candidati.size();
    if (piano) WTestiFrase::Restringi(candidati, *piano);
    std::printf("  the pairs leave %zu of %zu messages to read\n", candidati.size(), tutti);
    t = OrologioImp::now();
    cpu = velbench::CpuSecondi();
    int letti = 0;
    const size_t hits = s.Indice().Cerca(wq, 1000000, std::nullopt, {}, TestoContato(s, letti)).size();
    passo("search");
    const size_t ancora = s.Indice().Cerca(wq, 1000000, std::nullopt, {}, TestoContato(s, letti)).size();
    passo("search again");
    std::printf("  %zu hits (%zu), %d files read\n", hits, ancora, letti);
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--sola") {
    // The first query after opening, nothing else read before it: what a user's first search waits.
    const char* q = argc > 3 ? argv[3] : "\"budget review please\"";
    const auto ta = OrologioImp::now();
    WMailStore s(argv[2]);
    const double msApertura = MsImp(ta, OrologioImp::now());
    int letti = 0;
    const WMailIndex::TestoId testo = TestoContato(s, letti);
    const WMailQuery wq = WMailQuery::Analizza(q);
    const double c0 = velbench::CpuSecondi();
    const auto t0 = OrologioImp::now();
    const size_t hits = s.Indice().Cerca(wq, 1000000, std::nullopt, {}, testo).size();
    std::printf("%-28s first after opening (%.1f ms): %8.2f ms (%.1f ms CPU), %zu hits, %d files read\n", q, msApertura,
                MsImp(t0, OrologioImp::now()), (velbench::CpuSecondi() - c0) * 1000, hits, letti);
    return 0;
  }
  if (argc > 3 && std::string(argv[1]) == "--una") {
    // What a second process (the assistant server, a search from the command line) pays: the archive
    // opened, one query answered, the archive closed.
    WMailStore s(argv[2]);
    const size_t hits = s.Indice().Cerca(WMailQuery::Analizza(argv[3]), 1000000).size();
    s.Dispose();
    std::printf("%zu\n", hits);
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--processo") {
    // Fresh processes side by side: this program opening the archive for one query, and `notmuch
    // count` for the same query over the same messages; the median of 15 of each, interleaved.
    const fs::path radice = argv[2];
    const std::string config =
        argc > 3 ? std::string(argv[3]) : (radice.parent_path() / "notmuch-config").string();
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Domanda {
      const char* nome;
      const char* nostra;
      const char* loro;
    } domande[] = {
        {"common word", "invoice", "invoice"},
        {"rare word", "w4242", "w4242"},
        {"two words", "budget review", "budget and review"},
    };
    std::printf("%-14s %14s %8s %14s %8s %8s\n", "query", "velastro ms", "hits", "notmuch ms", "hits", "ratio");
    for (const auto& d : domande) {
      std::vector<double> nostri, loro;
      std::string hitNostri, hitLoro;
      for (int r = 0; r < 15; ++r) {
        const EsitoImp a = ComandoImp("'" + self + "' --una '" + radice.string() + "' '" + d.nostra + "'");
        const EsitoImp b = ComandoImp("NOTMUCH_CONFIG='" + config + "' notmuch count '" + d.loro + "'");
        nostri.push_back(a.ms);
        loro.push_back(b.ms);
        hitNostri = a.uscita.substr(0, a.uscita.find('\n'));
        hitLoro = b.uscita.substr(0, b.uscita.find('\n'));
      }
      std::printf("%-14s %14.2f %8s %14.2f %8s %7.2fx   (velastro min %.2f, notmuch min %.2f)\n", d.nome,
                  MedianaImp(nostri), hitNostri.c_str(), MedianaImp(loro), hitLoro.c_str(),
                  MedianaImp(nostri) / MedianaImp(loro), *std::min_element(nostri.begin(), nostri.end()),
                  *std::min_element(loro.begin(), loro.end()));
    }
    std::printf("load: ");
    std::fflush(stdout);
    (void)!std::system("uptime");
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--aggiungi") {
    WMailStore s(argv[2]);
    // A word of its own, so that the dictionary grows as it does with most new mail.
    const std::string parola = "nuova" + std::to_string(::getpid()) + std::to_string(s.Tabella().Conteggio());
    const std::string m = "From: Nuova <nuova@esempio.it>\r\nTo: bench@esempio.it\r\nSubject: posta " + parola +
                          "\r\nDate: Fri, 18 Dec 2026 10:00:00 +0000\r\n\r\nuna parola nuova: " + parola + "\r\n";
    const auto r = s.Salva("Acc", {"INBOX"}, m, 0, {}, true);
    std::printf("stored message %d\n", r.Id);
    return 0;
  }
  if (argc > 2 && std::string(argv[1]) == "--filtro") {
    // The folder filter alone on an archive left by an earlier run, median of 30.
    WMailStore s(argv[2]);
    const WMailQuery wq = WMailQuery::Analizza("cartella:Lavoro");
    std::vector<double> tempi;
    size_t hits = 0;
    for (int r = 0; r < 30; ++r) {
      const auto t0 = OrologioImp::now();
      const auto scelti = s.Tabella().IdInCartelle([&](std::string_view c) { return wq.PassaCartella(c); });
      hits = s.Indice()
                 .Cerca(wq, 1000000, std::nullopt,
                        [&](int32_t id) { return std::binary_search(scelti.begin(), scelti.end(), id); })
                 .size();
      tempi.push_back(MsImp(t0, OrologioImp::now()));
    }
    std::printf("folder filter only: %.2f ms median, %zu hits, %d records\n", MedianaImp(tempi), hits,
                s.Tabella().Conteggio());
    return 0;
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vel-bench-importazione";
  const bool conNotmuch = !(argc > 3 && std::string(argv[3]) == "--senza-notmuch");
  fs::remove_all(dir);
  const fs::path radice = dir / "archivio";
  const char* cartelle[] = {"INBOX", "INBOX", "INBOX", "Lavoro", "Lavoro", "Archivio", "Newsletter", "Spam"};
  constexpr int kLotto = 200;

  // 1. A synced import in batches of 200, as a sync stores them.
  double byteTotali = 0;
  {
    WMailStore s(radice);
    GeneratoreImp g;
    double msGenera = 0, msSalva = 0, cpuSalva = 0;
    for (int inizio = 1; inizio <= n; inizio += kLotto) {
      const auto tg = OrologioImp::now();
      std::vector<std::string> testi;
      for (int i = inizio; i < inizio + kLotto && i <= n; ++i) testi.push_back(g.Messaggio(i));
      std::vector<WMailDaSalvare> lotto;
      for (const auto& t : testi) {
        lotto.push_back({t, 0, WMailFlags::Nessuno, {}});
        byteTotali += static_cast<double>(t.size());
      }
      const double c0 = velbench::CpuSecondi();
      const auto t0 = OrologioImp::now();
      msGenera += MsImp(tg, t0);
      (void)s.SalvaLotto("Acc", {cartelle[(inizio / kLotto) % 8]}, lotto, true);
      msSalva += MsImp(t0, OrologioImp::now());
      cpuSalva += velbench::CpuSecondi() - c0;
    }
    const auto t0 = OrologioImp::now();
    const double c0 = velbench::CpuSecondi();
    s.Dispose();
    const double msChiusura = MsImp(t0, OrologioImp::now());
    const double cpuChiusura = velbench::CpuSecondi() - c0;
    msSalva += msChiusura;
    cpuSalva += cpuChiusura;
    std::printf("corpus: %d messages, %.0f MB (generated in %.1f s, not counted)\n", n, byteTotali / 1e6,
                msGenera / 1000);
    std::printf("velastro synced import (SalvaLotto, batches of %d): %.2f s wall, %.2f s CPU, %.0f msg/s; peak RSS "
                "%ld MiB\n",
                kLotto, msSalva / 1000, cpuSalva, n * 1000.0 / msSalva, velbench::PiccoMiB());
    std::printf("  of which the closing: %.0f ms wall, %.0f ms CPU\n", msChiusura, cpuChiusura * 1000);
    const fs::path cfg = dir / "notmuch-config";
    {
      std::ofstream c(cfg);
      c << "[database]\npath=" << radice.string() << "\n[new]\ntags=\nignore=.wmail;.wmailfolder\n"
        << "[maildir]\nsynchronize_flags=false\n[search]\nexclude_tags=\n"
        << "[user]\nname=Bench\nprimary_email=bench@esempio.it\n";
    }
    if (conNotmuch) {
      const EsitoImp e = ComandoImp("NOTMUCH_CONFIG='" + cfg.string() + "' notmuch new --quiet 2>/dev/null");
      std::printf("notmuch new on the same files: %.2f s wall, %.2f s CPU; peak RSS %ld MiB\n", e.ms / 1000, e.cpu,
                  velbench::PiccoMiB(RUSAGE_CHILDREN));
      std::printf("ratio velastro/notmuch: wall %.3f, CPU %.3f\n", msSalva / e.ms, cpuSalva / e.cpu);
    }
  }

  // 2. Opening and closing, in a process of its own (so its memory is the opening's alone).
  for (int r = 0; r < 2; ++r) {
    std::fflush(stdout);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const EsitoImp e = ComandoImp("'" + self + "' --apri '" + radice.string() + "'");
    std::printf("%s", e.uscita.c_str());
  }

  // 3. Phrase and filter queries. The phrase text is the subject plus the index text of the message
  //    (WMailStore::TestoFrase); the index answers it from its phrase cache and reads a message file
  //    only for messages the cache lacks.
  WMailStore s(radice);
  {
    std::error_code ec;
    const auto byte = fs::file_size(radice / ".wmail/indice/frasi.log", ec);
    std::printf("phrase cache: frasi.log %.1f MB\n", ec ? 0.0 : static_cast<double>(byte) / 1e6);
  }
  const std::string nm = "NOTMUCH_CONFIG='" + (dir / "notmuch-config").string() + "' notmuch ";
  struct QueryImp {
    const char* nome;
    const char* nostra;
    const char* loro;
  } query[] = {
      {"phrase \"the meeting\"", "\"the meeting\"", "'\"the meeting\"'"},
      {"phrase \"budget review please\"", "\"budget review please\"", "'\"budget review please\"'"},
      {"folder filter only", "cartella:Lavoro", "folder:Acc/Lavoro"},
  };
  std::printf("\n%-34s %12s %8s %14s %8s %8s\n", "query", "velastro ms", "hits", "notmuch ms", "hits", "ratio");
  for (const auto& q : query) {
    const WMailQuery wq = WMailQuery::Analizza(q.nostra);
    // The filter's ids are picked from the table in one pass per query, then looked up by halving.
    WMailIndex::FiltroId filtro;
    std::vector<int32_t> scelti;
    int letti = 0;
    const WMailIndex::TestoId testo = TestoContato(s, letti);
    std::vector<double> tempi;
    size_t hits = 0;
    for (int r = 0; r < 5; ++r) {
      const auto t0 = OrologioImp::now();
      if (wq.HaFiltri()) {
        scelti = s.Tabella().IdInCartelle([&](std::string_view c) { return wq.PassaCartella(c); });
        filtro = [&](int32_t id) { return std::binary_search(scelti.begin(), scelti.end(), id); };
      }
      hits = s.Indice().Cerca(wq, 1000000, std::nullopt, filtro, testo).size();
      tempi.push_back(MsImp(t0, OrologioImp::now()));
    }
    double loro = 0;
    std::string conteggio = "-";
    if (conNotmuch) {
      std::vector<double> t;
      for (int r = 0; r < 5; ++r) {
        const EsitoImp e = ComandoImp(nm + "count " + q.loro);
        t.push_back(e.ms);
        conteggio = e.uscita.substr(0, e.uscita.find('\n'));
      }
      loro = MedianaImp(t);
    }
    std::printf("%-34s %12.2f %8zu %14.2f %8s %7.2fx   (first %.2f ms, max %.2f ms, %d files read)\n", q.nome,
                MedianaImp(tempi), hits, loro, conteggio.c_str(), loro > 0 ? MedianaImp(tempi) / loro : 0.0, tempi[0],
                *std::max_element(tempi.begin(), tempi.end()), letti);
  }
  s.Dispose();
  if (!(argc > 4 && std::string(argv[4]) == "--tieni")) fs::remove_all(dir);
  return 0;
}
