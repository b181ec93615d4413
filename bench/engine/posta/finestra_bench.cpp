// The first pull of a new account as the program does it: the whole program (VelMain, the start-up
// `velastro` runs, its window, models and archive watcher) in a child process of its own on Qt's
// offscreen platform, over a new profile folder, with the account added through the account
// editor the window opens, against the same Dovecot account as bench_engine_posta_giro (implicit
// TLS, the test CA) and beside mbsync copying that account in the same run.
//   bench_engine_posta_finestra [messages=20000] [folders=5] [senza-mbsync]
// Prints, in MiB of resident memory: the idle window before the account, the peak while the pull
// runs and in the 5 s after it, the increment (peak - idle), what is held 5 s after the pull, and a fresh start of the
// program on the archive the pull left (its nothing-new pass included); with the pull's time and
// mbsync's peak and time. Each figure also gives its anonymous part. With VELASTRO_BENCH_MAPPE set,
// the pulling process tells what its resident memory was made of at its peak (see GiroPasso.h); a
// profiler named in VELASTRO_BENCH_PROFILO runs the pulling process. A folder that leaves the
// window's folder tree while the pull runs is told on stderr.
// The peak is taken three ways: sampled every 5 ms inside the pulling process over the pull and the
// 5 s after it, sampled every 5 ms from this process over the child's whole life (the same way for
// any build, the figure the comparison uses), and the high-water mark started again at the pull's
// start (/proc/self/clear_refs). The allocator's bytes in use are given idle, at the peak and after;
// with VELASTRO_BENCH_MAPPE, also what the pull added by mapping (anonymous, the archive's files,
// the program and its libraries) at its peak and 5 s after it.
// VELASTRO_BENCH_CONFRONTO=<another build's bench_engine_posta_finestra> compares two builds in the
// same minutes: after the seeding, VELASTRO_BENCH_GIRI rounds (3 unless set), each running this
// build's and the other's first pull in the window, in alternating order, each into a new profile;
// the figures of every pull, then the medians of each build, then the run goes on as without it.
// The secret store is the program's own: without a desktop keyring, the files of the profile.

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <set>
#include <sstream>
#include <vector>

#include "app/Avvio.h"
#include "bench/engine/posta/GiroPasso.h"
#include "bench/engine/posta/GiroServer.h"
#include "engine/posta/VelPosta.h"
#include "mail/store/WMailStore.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/support/VelTest.h"
#include "ui/account/AccountWindow.h"
#include "ui/account/VelEspansore.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace {

using velgiro::Orologio;
using velgiro::Secondi;

double MiB(long kib) { return static_cast<double>(kib) / 1024.0; }

// Bytes the allocator hands out now (its arenas' blocks in use and its own mappings).
long MallocKiB() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}

// Per mapping, what b holds more than a (KiB), the largest first; "[anon]" and "[heap]" are the
// anonymous part, paths under the profile the archive's files.
void DiffMappe(const char* titolo, const std::map<std::string, long>& a, const std::map<std::string, long>& b,
               const std::string& profilo) {
  std::map<std::string, long> d;
  for (const auto& [n, k] : b) d[n] += k;
  for (const auto& [n, k] : a) d[n] -= k;
  long anon = 0, archivio = 0, altri = 0;
  std::vector<std::pair<long, std::string>> v;
  for (const auto& [n, k] : d) {
    if (k == 0) continue;
    v.emplace_back(k, n);
    if (n.starts_with("[")) anon += k;
    else if (!profilo.empty() && n.starts_with(profilo)) archivio += k;
    else altri += k;
  }
  std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return std::abs(x.first) > std::abs(y.first); });
  std::fprintf(stderr, "%s: %+ld KiB (anonymous and heap %+ld, the archive's files %+ld, the program, libraries and fonts %+ld); by mapping:\n",
               titolo, anon + archivio + altri, anon, archivio, altri);
  for (size_t i = 0; i < v.size() && i < 20; ++i) std::fprintf(stderr, "  %+7ld KiB %s\n", v[i].first, v[i].second.c_str());
}

// This process's resident and anonymous KiB now.
std::pair<long, long> Residente() {
  long rss = 0, anon = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char riga[256];
    while (std::fgets(riga, sizeof riga, f)) {
      if (std::strncmp(riga, "VmRSS:", 6) == 0) rss = std::atol(riga + 6);
      else if (std::strncmp(riga, "RssAnon:", 8) == 0) anon = std::atol(riga + 8);
    }
    std::fclose(f);
  }
  return {rss, anon};
}

// ---- the child: the program, driven through its window ----

struct Pilota {
  enum Fase { Avvio, Pull, Dopo, Fine };
  std::string modo;  // "nuovo" (add the account, pull) or "riapri" (start on the archive left)
  int porta = 0;
  int messaggi = 0;
  std::atomic<int> fase{Avvio};
  // Figures (KiB): idle, the pull's peak with its anonymous part, after the pull.
  long inattivo = 0, inattivoAnon = 0, picco = 0, piccoAnon = 0, dopo = 0, dopoAnon = 0;
  // The high-water mark from the pull's start to the end (-1 where it cannot be started again),
  // the allocator's bytes in use idle, at the sampled peak (with VELASTRO_BENCH_MAPPE) and after
  // (KiB), the message list's rows.
  long hwmPull = -1, mallocInattivo = 0, mallocPicco = -1, mallocDopo = 0, righeElenco = -1;
  // With VELASTRO_BENCH_MAPPE: resident KiB by mapping idle, at the sampled peak and after.
  bool mappe = std::getenv("VELASTRO_BENCH_MAPPE") != nullptr;
  std::map<std::string, long> mappeInattivo, mappePicco, mappeDopo;
  std::mutex piccoMutex;  // the sampler's peak figures, read by the interface thread at the end
  std::string profilo;
  double secondiPull = 0;
  Orologio::time_point inizio{}, liberoDa{};
  bool liberoPrima = false;
  std::string errore;
  std::jthread campionatore;
  // The folder tree's rows seen while the pull runs, and those that left it after they were shown.
  std::set<std::string> viste;
  std::vector<std::string> sparite;

  void GuardaAlbero(MainWindow* w) {
    if (!w || !w->ModelloCartelle()) return;
    std::set<std::string> ora;
    auto visita = [&](auto&& self, const std::vector<VelCartellaVista>& righe) -> void {
      for (const auto& r : righe) {
        ora.insert(r.Percorso);
        self(self, r.Figli);
      }
    };
    visita(visita, w->ModelloCartelle()->Righe());
    for (const auto& p : viste)
      if (!ora.contains(p)) sparite.push_back(p + " (" + std::to_string(Secondi(inizio)) + " s)");
    viste.insert(ora.begin(), ora.end());
  }

  // The mail engine idle (no pass running) for 3 s in a row.
  bool Fermo() {
    const bool libero = App::Posta && App::Posta->SemaforoGiro.Libero();
    if (!libero) {
      liberoPrima = false;
      return false;
    }
    if (!liberoPrima) {
      liberoPrima = true;
      liberoDa = Orologio::now();
    }
    return Secondi(liberoDa) >= 3.0;
  }

  static AccountWindow* Editor() {
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* a = dynamic_cast<AccountWindow*>(w); a && a->isVisible()) return a;
    return nullptr;
  }

  void Passo() {
    MainWindow* w = MainWindow::Corrente;
    if (Secondi(inizio) > 1800) {
      errore = "timed out in phase " + std::to_string(fase.load());
      fase = Fine;
      QCoreApplication::quit();
      return;
    }
    switch (fase.load()) {
      case Avvio: {
        if (!w || !w->AvvioRiuscito() || !Fermo()) return;
        if (modo == "riapri" && (!w->ModelloMessaggi() || w->ModelloMessaggi()->rowCount() == 0)) return;
        std::tie(inattivo, inattivoAnon) = Residente();
        mallocInattivo = MallocKiB();
        if (mappe) mappeInattivo = velgiro::RssPerMappa("/proc/self");
        if (modo == "riapri") {
          fase = Fine;
          QCoreApplication::quit();
          return;
        }
        // What the user does: the menu's new account, the address, the password and the server.
        MainWindow::Finestre.AggiungiAccount(w);
        AccountWindow* a = Editor();
        if (!a) {
          errore = "no account editor";
          fase = Fine;
          QCoreApplication::quit();
          return;
        }
        auto campo = [&](const char* nome, const std::string& testo) {
          if (auto* c = a->findChild<QLineEdit*>(nome)) c->setText(QString::fromStdString(testo));
        };
        campo("velIndirizzo", "utente@esempio.org");
        campo("velPassword", velpeer::DovecotProva::kPassword);
        if (auto* s = a->findChild<VelEspansore*>("velImpostazioniServer")) s->Imposta(true);
        campo("velServerImap", "localhost");
        campo("velPorta", std::to_string(porta));
        if (auto* s = a->findChild<QComboBox*>("velSicurezza")) s->setCurrentIndex(0);  // SSL/TLS
        campo("velUtente", velpeer::DovecotProva::kUtente);
        if (velbench::AzzeraPicco()) hwmPull = 0;
        fase = Pull;
        liberoPrima = false;
        inizio = Orologio::now();
        if (auto* salva = a->findChild<QPushButton*>("velSalva")) salva->click();
        return;
      }
      case Pull: {
        GuardaAlbero(w);
        if (!App::Posta || App::Posta->Archivio().Tabella().Conteggio() < messaggi || !Fermo()) return;
        secondiPull = Secondi(inizio) - 3.0;
        fase = Dopo;
        liberoDa = Orologio::now();
        return;
      }
      case Dopo: {
        if (Secondi(liberoDa) < 5.0) return;
        std::tie(dopo, dopoAnon) = Residente();
        mallocDopo = MallocKiB();
        if (hwmPull == 0) hwmPull = velbench::HwmKiB();
        if (w && w->ModelloMessaggi()) righeElenco = w->ModelloMessaggi()->rowCount();
        if (mappe) {
          mappeDopo = velgiro::RssPerMappa("/proc/self");
          std::lock_guard l(piccoMutex);
          DiffMappe("what the pull added at its peak", mappeInattivo, mappePicco, profilo);
          DiffMappe("what the pull added, 5 s after it", mappeInattivo, mappeDopo, profilo);
        }
        fase = Fine;
        QCoreApplication::quit();
        return;
      }
      default:
        return;
    }
  }
};

Pilota* pilota = nullptr;

// Runs as the application object is made, on the interface thread: the driver's timer.
void AvviaPilota() {
  if (!pilota) return;
  pilota->inizio = Orologio::now();
  auto* t = new QTimer(QCoreApplication::instance());
  QObject::connect(t, &QTimer::timeout, [] { pilota->Passo(); });
  t->start(50);
  pilota->campionatore = std::jthread([](std::stop_token st) {
    while (!st.stop_requested()) {
      // The pull and the 5 s after it, where the end of its work (the watcher's last pass
      // included) falls.
      if (const int f = pilota->fase.load(); f == Pilota::Pull || f == Pilota::Dopo) {
        const auto [rss, anon] = Residente();
        if (rss > pilota->picco) {
          std::lock_guard l(pilota->piccoMutex);
          pilota->picco = rss;
          pilota->piccoAnon = anon;
          // The allocator's figures lock its arenas (the pull's threads would wait at each new
          // peak): only when the composition is asked for.
          if (pilota->mappe) {
            pilota->mallocPicco = MallocKiB();
            pilota->mappePicco = velgiro::RssPerMappa("/proc/self");
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
}
Q_COREAPP_STARTUP_FUNCTION(AvviaPilota)

int Figlio(const std::string& modo, int porta, int messaggi, const std::string& esito, char* programma) {
  Pilota p;
  p.modo = modo;
  p.porta = porta;
  p.messaggi = messaggi;
  if (const char* dir = std::getenv("VELASTRO_PROFILO")) p.profilo = dir;
  pilota = &p;
  int r = 0;
  {
    // What it was made of at the pull's peak (VELASTRO_BENCH_MAPPE).
    velgiro::Composizione composizione(modo == "nuovo" ? "velastro-finestra" : "velastro-riaperto");
    char* argv[] = {programma, nullptr};
    r = VelMain(1, argv);
  }
  p.campionatore = {};
  pilota = nullptr;
  for (const auto& s : p.sparite) std::fprintf(stderr, "folder tree: %s left the tree while the pull ran\n", s.c_str());
  std::ofstream o(esito);
  if (!p.errore.empty() || p.fase != Pilota::Fine) {
    o << "errore " << (p.errore.empty() ? "the program ended early" : p.errore) << "\n";
    return 1;
  }
  o << p.inattivo << " " << p.inattivoAnon << " " << p.picco << " " << p.piccoAnon << " " << p.dopo << " " << p.dopoAnon
    << " " << p.secondiPull << " " << velbench::PiccoKiB() << " " << p.hwmPull << " " << p.mallocInattivo << " "
    << p.mallocPicco << " " << p.mallocDopo << " " << p.righeElenco << "\n";
  return r;
}

// ---- the parent ----

struct Esito {
  bool ok = false;
  long inattivo = 0, inattivoAnon = 0, picco = 0, piccoAnon = 0, dopo = 0, dopoAnon = 0;
  double secondi = 0;
  long hwm = 0;
  // Sampled from outside every 5 ms over the child's whole life, the same way for any build.
  long piccoFuori = 0;
  // The figure the comparison uses, taken the same way for any build: the larger of the outside
  // samples and the process's high-water mark (a short spike can fall between two samples of a
  // loaded machine; the mark is only kept up to date where the kernel gives pages back).
  long Picco() const { return std::max(piccoFuori, hwm); }
  // Only from a child of this build (-1 from an older one): see Pilota.
  long hwmPull = -1, mallocInattivo = -1, mallocPicco = -1, mallocDopo = -1, righe = -1;
};

// The resident KiB of a process now (-1 once it is gone).
long RssDi(pid_t pid) {
  long kib = -1;
  const std::string percorso = "/proc/" + std::to_string(pid) + "/status";
  if (FILE* f = std::fopen(percorso.c_str(), "r")) {
    char riga[256];
    while (std::fgets(riga, sizeof riga, f))
      if (std::sscanf(riga, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
  }
  return kib;
}

// A new user's profile in dir, and no desktop: no session bus (so no keyring), no GTK theme.
void ProfiloNuovo(const std::filesystem::path& profilo) {
  std::filesystem::create_directories(profilo / "home");
  setenv("VELASTRO_PROFILO", profilo.c_str(), 1);
  setenv("HOME", (profilo / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (profilo / "home" / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (profilo / "home" / ".local" / "share").c_str(), 1);
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (profilo / "nessun-bus").string()).c_str(), 1);
  unsetenv("GTK_THEME");
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
}

Esito EseguiFiglio(const std::string& programma, const std::filesystem::path& profilo, const std::string& modo, int porta,
                   int messaggi) {
  const auto esito = profilo / ("esito-" + modo + ".txt");
  // A profiler may be put in front of the pulling child (VELASTRO_BENCH_PROFILO="heaptrack -o /tmp/f").
  std::vector<std::string> argv;
  if (const char* profiler = std::getenv("VELASTRO_BENCH_PROFILO"); profiler && modo == "nuovo") {
    std::istringstream parole(profiler);
    for (std::string p; parole >> p;) argv.push_back(p);
  }
  for (const std::string& a : {programma, std::string("figlio-finestra"), modo, std::to_string(porta), std::to_string(messaggi),
                               esito.string()})
    argv.push_back(a);
  std::vector<char*> c;
  for (auto& a : argv) c.push_back(a.data());
  c.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execvp(c[0], c.data());
    _exit(127);
  }
  Esito e;
  int st = 0;
  while (waitpid(pid, &st, WNOHANG) == 0) {
    e.piccoFuori = std::max(e.piccoFuori, RssDi(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::ifstream f(esito);
  std::string primo;
  f >> primo;
  if (primo == "errore" || primo.empty()) {
    std::string resto;
    std::getline(f, resto);
    std::fprintf(stderr, "child (%s) failed: %s%s\n", modo.c_str(), primo.c_str(), resto.c_str());
    return e;
  }
  e.inattivo = std::atol(primo.c_str());
  f >> e.inattivoAnon >> e.picco >> e.piccoAnon >> e.dopo >> e.dopoAnon >> e.secondi >> e.hwm;
  e.ok = static_cast<bool>(f);
  f >> e.hwmPull >> e.mallocInattivo >> e.mallocPicco >> e.mallocDopo >> e.righe;
  return e;
}

double Mediana(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void StampaPull(const char* chi, const Esito& e) {
  std::printf("%s: idle %.1f MiB, peak %.1f (sampled outside %.1f, VmHWM %.1f; inside %.1f, VmHWM since the pull's start %.1f), "
              "increment %.1f, 5 s after %.1f; heap in use idle/peak/after %.1f/%.1f/%.1f MiB; %.2f s\n",
              chi, MiB(e.inattivo), MiB(e.Picco()), MiB(e.piccoFuori), MiB(e.hwm), MiB(e.picco),
              e.hwmPull > 0 ? MiB(e.hwmPull) : -1.0, MiB(e.Picco() - e.inattivo), MiB(e.dopo), e.mallocInattivo >= 0 ? MiB(e.mallocInattivo) : -1.0,
              e.mallocPicco >= 0 ? MiB(e.mallocPicco) : -1.0, e.mallocDopo >= 0 ? MiB(e.mallocDopo) : -1.0, e.secondi);
  std::fflush(stdout);
}

// This build's pull in the window against another build's (VELASTRO_BENCH_CONFRONTO, the other
// build's bench_engine_posta_finestra), alternated in the same minutes, each into a new profile.
void Confronta(const std::string& programma, const std::string& altro, const std::filesystem::path& lavoro, int porta,
               int messaggi) {
  const char* g = std::getenv("VELASTRO_BENCH_GIRI");
  const int giri = g ? std::max(1, std::atoi(g)) : 3;
  struct Serie {
    std::vector<double> inattivo, picco, incremento, dopo, secondi;
  };
  Serie serie[2];
  int n = 0;
  for (int giro = 0; giro < giri; ++giro)
    for (int i = 0; i < 2; ++i) {
      const int quale = (giro + i) % 2;
      const auto dir = lavoro / ("confronto-" + std::to_string(++n));
      ProfiloNuovo(dir);
      const Esito e = EseguiFiglio(quale ? altro : programma, dir, "nuovo", porta, messaggi);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!e.ok) continue;
      const std::string chi = "round " + std::to_string(giro + 1) + ", " + (quale ? "other build" : "this build ");
      StampaPull(chi.c_str(), e);
      auto& s = serie[quale];
      s.inattivo.push_back(MiB(e.inattivo));
      s.picco.push_back(MiB(e.Picco()));
      s.incremento.push_back(MiB(e.Picco() - e.inattivo));
      s.dopo.push_back(MiB(e.dopo));
      s.secondi.push_back(e.secondi);
    }
  for (int quale : {0, 1}) {
    const auto& s = serie[quale];
    std::printf("median of %zu, %s: idle %.1f MiB, peak %.1f, increment %.1f, 5 s after %.1f; %.2f s\n", s.picco.size(),
                quale ? "other build" : "this build ", Mediana(s.inattivo), Mediana(s.picco), Mediana(s.incremento),
                Mediana(s.dopo), Mediana(s.secondi));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "figlio-finestra")
    return Figlio(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), argv[5], argv[0]);
  const int quanti = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int cartelle = argc > 2 ? std::atoi(argv[2]) : 5;
  const bool senzaMbsync = argc > 3 && std::string(argv[3]) == "senza-mbsync";
  const std::string programma = std::filesystem::canonical("/proc/self/exe").string();
  // The program and mbsync trust the test CA through SSL_CERT_FILE.
  setenv("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.c_str(), 1);
  try {
    velpeer::DovecotProva d;
    const auto t0 = Orologio::now();
    velgiro::Semina(d, quanti, cartelle);
    velgiro::Riscalda(d, cartelle);
    std::printf("account: %d messages in %d folders (2-6 KB each), laid down and indexed by Dovecot in %.1f s\n", quanti,
                cartelle, Secondi(t0));
    veltest::CartellaTemporanea lavoro;
    if (const char* altro = std::getenv("VELASTRO_BENCH_CONFRONTO"))
      Confronta(programma, altro, lavoro.Percorso(), d.PortaTls(), quanti);
    const auto profilo = lavoro.Percorso() / "profilo";
    ProfiloNuovo(profilo);
    const Esito nuovo = EseguiFiglio(programma, profilo, "nuovo", d.PortaTls(), quanti);
    const Esito riaperto = EseguiFiglio(programma, profilo, "riapri", d.PortaTls(), quanti);
    if (!nuovo.ok || !riaperto.ok) return 1;
    std::printf("velastro idle window before the account: %.1f MiB (anonymous %.1f)\n", MiB(nuovo.inattivo),
                MiB(nuovo.inattivoAnon));
    std::printf("velastro first pull in the window:       %.2f s, peak (pull and 5 s after) %.1f MiB (anonymous %.1f), increment %.1f MiB; "
                "process peak (VmHWM) %.1f MiB, sampled from outside %.1f MiB\n",
                nuovo.secondi, MiB(nuovo.picco), MiB(nuovo.piccoAnon), MiB(nuovo.picco - nuovo.inattivo), MiB(nuovo.hwm),
                MiB(nuovo.piccoFuori));
    StampaPull("velastro first pull in the window", nuovo);
    std::printf("the message list after the pull: %ld rows\n", nuovo.righe);
    std::printf("velastro 5 s after the pull:             %.1f MiB (anonymous %.1f)\n", MiB(nuovo.dopo), MiB(nuovo.dopoAnon));
    std::printf("velastro fresh start on that archive:    %.1f MiB (anonymous %.1f), its peak %.1f MiB; after the pull "
                "it holds %.1f MiB more\n",
                MiB(riaperto.inattivo), MiB(riaperto.inattivoAnon), MiB(riaperto.hwm), MiB(nuovo.dopo - riaperto.inattivo));
    if (senzaMbsync) return 0;
    const auto [mb, mbPicco] = velgiro::Mbsync(d, lavoro.Percorso() / "mbsync");
    std::printf("mbsync first copy:                       %.2f s, %zu copied, peak %.1f MiB\n", mb,
                velgiro::FileMaildir(lavoro.Percorso() / "mbsync" / "maildir"), MiB(mbPicco));
    std::printf("ratios: the pull's increment / mbsync's peak %.2f; the window's peak / mbsync's peak %.2f; time %.2f\n",
                static_cast<double>(std::max(nuovo.picco, nuovo.Picco()) - nuovo.inattivo) / static_cast<double>(mbPicco),
                static_cast<double>(std::max(nuovo.picco, nuovo.Picco())) / static_cast<double>(mbPicco), nuovo.secondi / mb);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_engine_posta_finestra: %s\n", e.what());
    return 1;
  }
  return 0;
}
