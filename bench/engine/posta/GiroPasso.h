#pragma once
// The engine pass of bench_engine_posta_giro and what it measures: the pass itself (run in a child
// process of its own, bench_engine_posta_giro_passo, a program of the engine alone) and the
// sampler of a process's resident memory. Plain C reads of /proc: a sampler inside the measured
// process must not touch the C++ library's streams and locales, which the engine's pass does not.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/Misure.h"
#include "bench/support/SegretiMemoria.h"
#include "engine/posta/VelPosta.h"

namespace velgiro {

// Calls f(line without its end) for each line of a file.
template <class F>
bool RigheDi(const std::string& percorso, F&& f) {
  FILE* in = std::fopen(percorso.c_str(), "r");
  if (!in) return false;
  char* riga = nullptr;
  size_t capacita = 0;
  ssize_t n;
  while ((n = getline(&riga, &capacita, in)) >= 0) {
    if (n > 0 && riga[n - 1] == '\n') riga[--n] = '\0';
    f(std::string_view(riga, static_cast<size_t>(n)));
  }
  std::free(riga);
  std::fclose(in);
  return true;
}

// Resident KiB per mapped file of a process ("/proc/self" or "/proc/<pid>"; "[heap]", "[anon]" and
// the like for the others).
inline std::map<std::string, long> RssPerMappa(const std::string& proc) {
  std::map<std::string, long> perFile;
  std::string nome;
  RigheDi(proc + "/smaps", [&](std::string_view riga) {
    if (!riga.empty() && std::isxdigit(static_cast<unsigned char>(riga[0])) && riga.find('-') < 17) {
      const auto p = riga.find('/');
      const auto q = riga.find('[');
      nome = p != std::string::npos ? std::string(riga.substr(p)) : q != std::string::npos ? std::string(riga.substr(q)) : "[anon]";
    } else if (riga.starts_with("Rss:")) {
      perFile[nome] += std::atol(std::string(riga.substr(4)).c_str());
    }
  });
  return perFile;
}

// What a process's resident memory is made of, on stderr when VELASTRO_BENCH_MAPPE is set: a thread
// reads /proc/<pid>/status every 20 ms and keeps the anonymous and file-backed parts at the largest
// total; at the end, the mapped files holding the most resident pages (and with
// VELASTRO_BENCH_PAGINE=<folder>, which pages of each mapped file were resident). Without a pid it
// watches this process; with one (mbsync's), until that process has ended.
class Composizione {
 public:
  explicit Composizione(std::string chi = "velastro", pid_t pid = 0)
      : chi_(std::move(chi)), proc_(pid ? "/proc/" + std::to_string(pid) : std::string("/proc/self")) {
    if (!std::getenv("VELASTRO_BENCH_MAPPE")) return;
    filo_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested() && Leggi()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  ~Composizione() {
    if (!filo_.joinable()) return;
    filo_.request_stop();
    filo_.join();
    std::fprintf(stderr, "%s resident at the peak: %ld KiB (anonymous %ld, file-backed %ld, shared memory %ld); by mapping:\n",
                 chi_.c_str(), totale_, anonimo_, file_, condiviso_);
    std::vector<std::pair<long, std::string>> v;
    for (const auto& [n, k] : mappe_) v.emplace_back(k, n);
    std::sort(v.rbegin(), v.rend());
    for (size_t i = 0; i < v.size() && i < 30; ++i) std::fprintf(stderr, "  %7ld KiB %s\n", v[i].first, v[i].second.c_str());
    if (const char* dir = std::getenv("VELASTRO_BENCH_PAGINE")) {
      const auto nome = std::filesystem::path(dir) / (chi_ + "-" + std::to_string(getpid()) + "-" + std::to_string(++Uscite()) + ".pagine");
      if (FILE* o = std::fopen(nome.c_str(), "w")) {
        for (const auto& riga : pagine_) std::fprintf(o, "%s\n", riga.c_str());
        std::fclose(o);
      }
    }
  }
  Composizione(const Composizione&) = delete;
  Composizione& operator=(const Composizione&) = delete;

 private:
  template <class F>
  static bool Righe(const std::string& percorso, F&& f) {
    return RigheDi(percorso, std::forward<F>(f));
  }
  std::map<std::string, long> Mappe() const { return RssPerMappa(proc_); }
  static int& Uscite() {
    static int n = 0;
    return n;
  }
  // With VELASTRO_BENCH_PAGINE set: "<file> <offset in the file>" for each resident page of a mapped
  // file (from the present bits of /proc/<pid>/pagemap), to tell which parts of a library were used.
  std::vector<std::string> Pagine() const {
    std::vector<std::string> righe;
    if (!std::getenv("VELASTRO_BENCH_PAGINE")) return righe;
    const int pm = open((proc_ + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (pm < 0) return righe;
    const long pagina = sysconf(_SC_PAGESIZE);
    Righe(proc_ + "/maps", [&](std::string_view riga) {
      const auto p = riga.find('/');
      if (p == std::string::npos) return;
      unsigned long inizio = 0, fine = 0, offset = 0;
      if (std::sscanf(std::string(riga).c_str(), "%lx-%lx %*s %lx", &inizio, &fine, &offset) != 3) return;
      const std::string nome(riga.substr(p));
      for (unsigned long a = inizio; a < fine; a += static_cast<unsigned long>(pagina)) {
        uint64_t voce = 0;
        const auto dove = static_cast<off_t>(a / static_cast<unsigned long>(pagina) * 8);
        if (pread(pm, &voce, sizeof voce, dove) == sizeof voce && voce >> 63) righe.push_back(nome + " " + std::to_string(offset + (a - inizio)));
      }
    });
    close(pm);
    return righe;
  }
  // False once the process is gone (or has become a zombie).
  bool Leggi() {
    long totale = -1, anonimo = 0, file = 0, condiviso = 0;
    Righe(proc_ + "/status", [&](std::string_view riga) {
      const std::string r(riga);
      if (riga.starts_with("VmRSS:")) totale = std::atol(r.c_str() + 6);
      else if (riga.starts_with("RssAnon:")) anonimo = std::atol(r.c_str() + 8);
      else if (riga.starts_with("RssFile:")) file = std::atol(r.c_str() + 8);
      else if (riga.starts_with("RssShmem:")) condiviso = std::atol(r.c_str() + 9);
    });
    if (totale < 0) return false;
    if (totale > totale_) {
      auto mappe = Mappe();
      if (mappe.empty()) return false;
      // A process that is ending tears its mappings down between the two reads: such a sample
      // tells nothing of what the memory was made of.
      long somma = 0;
      for (const auto& [n, k] : mappe) somma += k;
      if (somma < totale * 9 / 10) return true;
      totale_ = totale;
      anonimo_ = anonimo;
      file_ = file;
      condiviso_ = condiviso;
      mappe_ = std::move(mappe);
      pagine_ = Pagine();
    }
    return true;
  }
  std::string chi_, proc_;
  std::map<std::string, long> mappe_;
  std::vector<std::string> pagine_;
  std::jthread filo_;
  long totale_ = 0, anonimo_ = 0, file_ = 0, condiviso_ = 0;
};

// One engine pass over the account; prints "<seconds> <new messages> <peak KiB> <CPU seconds>
// <peak KiB before closing>". The peak and the CPU time include closing the engine (what it writes
// and builds at the end of a session is part of the pull's cost); the seconds are the pass's own.
inline int Passo(const std::string& profilo, int porta, int connessioni, const std::string& utente,
                 const std::string& password) {
  Composizione composizione;
  velbench::SegretiMemoria segreti;
  const std::filesystem::path dir = profilo;
  double s = 0;
  int32_t nuovi = 0;
  long piccoPasso = 0;
  {
    VelPosta posta(dir / "accounts.json", dir / "posta", segreti);
    VelAccount a;
    a.Id = "bench";
    a.Indirizzo = "utente@esempio.org";
    a.Nome = "Bench";
    a.ServerImap = "localhost";
    a.PortaImap = porta;
    a.Sicurezza = WImapSicurezza::Tls;
    a.Utente = utente;
    posta.Salva(a, password);
    posta.ConnessioniAltri = connessioni;
    if (const char* tetto = std::getenv("VELASTRO_BENCH_TETTO")) posta.ByteInScarico = std::strtoll(tetto, nullptr, 10);
    posta.Stato.Iscrivi([&](const std::string& t) {
      const std::string p = "utente@esempio.org: ";
      if (t.starts_with(p) && t.find(" messaggi nuovi") != std::string::npos) {
        std::string n;
        for (char c : t.substr(p.size()))
          if (c >= '0' && c <= '9') n += c;
          else if (c == ' ') break;
        nuovi = std::atoi(n.c_str());
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    posta.SincronizzaTuttoAsync({}, false);
    s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (auto p = posta.Problema(a.Id)) std::fprintf(stderr, "problem: %s\n", p->c_str());
    piccoPasso = velbench::PiccoKiB();
  }
  std::printf("%.3f %d %ld %.3f %ld\n", s, nuovi, velbench::PiccoKiB(), velbench::CpuSecondi(), piccoPasso);
  return 0;
}

}  // namespace velgiro
