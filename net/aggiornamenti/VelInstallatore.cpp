/*
 * Replaces the program folder with a new tree once the old process has ended, and goes back if the
 * new version does not come up. Esegui drives the sequence: check the paths, wait, swap the
 * folders through WAggiornamento, start the new executable, wait for its sign of life. That sign
 * is a file: Esegui chooses its name and passes it on the command line, and ConfermaAvvio, run in
 * the new process, creates it.
 */
#include "net/aggiornamenti/VelInstallatore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "foundation/app/VelInfo.h"
#include "foundation/app/VelPaths.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WCasuale.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WLancio.h"
#include "net/aggiornamenti/VelAggiornamenti.h"
#include "net/aggiornamenti/WAggiornamento.h"

extern char** environ;

namespace fs = std::filesystem;

namespace velinstallatore {

// The process exists and has not ended (a zombie has ended).
bool Vivo(int pid) {
  // kill with 0 or a negative number addresses process groups, not one process, so such numbers
  // count as ended.
  if (pid <= 0) return false;
  // Signal 0 only tests existence; EPERM means the process is there but belongs to another user.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
  if (!f) return true;
  char buf[512];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  std::string_view s(buf, n);
  // The name in parentheses may itself contain ')' and spaces, so the state letter is found from
  // the last one: in "812 (a) b) Z 1" that is at index 9 and the letter at 11.
  size_t p = s.rfind(')');
  return !(p != std::string_view::npos && p + 2 < s.size() && (s[p + 2] == 'Z' || s[p + 2] == 'X'));
}

bool Esadecimale32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The real, absolute form of a folder, or nothing.
std::optional<fs::path> Reale(const std::string& p) {
  std::error_code ec;
  if (p.empty() || p[0] != '/') return std::nullopt;
  fs::path r = fs::canonical(p, ec);
  if (ec || !fs::is_directory(r, ec)) return std::nullopt;
  return r;
}

// Compares whole components, so /a/bc is not inside /a/b, and a folder is not inside itself. Both
// paths must be canonical, as Reale returns them, since links and ".." are not resolved here.
bool Dentro(const fs::path& figlio, const fs::path& padre) {
  auto f = figlio.begin(), p = padre.begin();
  for (; p != padre.end(); ++p, ++f)
    if (f == figlio.end() || *f != *p) return false;
  return f != figlio.end();
}

// The installer only ever replaces the program's own folder with a tree from the update cache: a
// stray or forged command line must not move aside or overwrite any other folder.
bool PercorsiAmmessi(const std::string& programma, const std::string& nuova) {
  // Links and ".." are resolved first, so the checks below judge the real folders and not their
  // spelling.
  auto a = Reale(programma);
  auto b = Reale(nuova);
  auto cache = Reale(VelInstallatore::CartellaCache());
  if (!a || !b || !cache) return false;
  std::error_code ec;
  if (*a == a->root_path() || *a == fs::weakly_canonical(VelPaths::Home(), ec)) return false;
  if (!fs::is_regular_file(*a / "Velastro", ec) || !fs::is_regular_file(*b / "Velastro", ec)) return false;
  if (!Dentro(*b, *cache)) return false;
  // Nested or equal folders are refused because Installa copies one tree and renames the other;
  // neither may carry the other along.
  if (Dentro(*a, *b) || Dentro(*b, *a) || *a == *b) return false;
  return true;
}

}  // namespace velinstallatore

std::string VelInstallatore::CartellaCache() {
  return (fs::path(VelPaths::CartellaDatiPredefinita()) / "aggiornamenti").string();
}

std::string VelInstallatore::FileLog() {
  return (fs::path(VelPaths::CartellaDatiPredefinita()) / "log" / "aggiornamento.log").string();
}

void VelInstallatore::Racconta(std::string_view testo) {
  fs::path file = FileLog();
  std::error_code ec;
  // The log folder is the owner's alone, as the application log's.
  if (!fs::exists(file.parent_path(), ec) && fs::create_directories(file.parent_path(), ec))
    fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  time_t t = time(nullptr);
  struct tm tm {};
  localtime_r(&t, &tm);
  char data[32];
  strftime(data, sizeof data, "%Y-%m-%d %H:%M:%S", &tm);
  std::string riga = std::string(data) + " " + VelInfo::Versione() + " " + std::string(testo) + "\n";
  WFd fd(::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return;
  const char* p = riga.data();
  size_t n = riga.size();
  while (n > 0) {
    ssize_t w = ::write(fd.get(), p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= size_t(w);
  }
}

pid_t VelInstallatore::AvviaOLancia(const std::string& eseguibile, const std::vector<std::string>& argomenti) {
  std::vector<std::string> tutti{eseguibile};
  tutti.insert(tutti.end(), argomenti.begin(), argomenti.end());
  std::vector<char*> argv;
  // argv points into the strings of tutti, which must not change or go away before posix_spawn
  // returns.
  for (auto& a : tutti) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t azioni;
  posix_spawn_file_actions_init(&azioni);
  std::string cartella = fs::path(eseguibile).parent_path().string();
  if (!cartella.empty()) posix_spawn_file_actions_addchdir_np(&azioni, cartella.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The started program must not inherit the installer's blocked signals.
  sigset_t vuoto;
  sigemptyset(&vuoto);
  posix_spawnattr_setsigmask(&attr, &vuoto);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, eseguibile.c_str(), &azioni, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&azioni);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) throw WErroreAvvio(eseguibile + ": " + TestoErrno(rc), rc);
  return pid;
}

std::optional<pid_t> VelInstallatore::Avvia(const std::string& eseguibile, const std::vector<std::string>& argomenti) {
  try {
    return AvviaOLancia(eseguibile, argomenti);
  } catch (const WErrore& e) {
    Racconta("avvio di " + eseguibile + " non riuscito: " + e.Messaggio());
    return std::nullopt;
  }
}

void VelInstallatore::AspettaChiusura(int pid) {
  using namespace velinstallatore;
  if (!Vivo(pid)) return;
  auto fine = std::chrono::steady_clock::now() + LimiteChiusura;
  // A pidfd becomes readable when the process ends, even one that is not a child and so cannot be
  // collected with waitpid.
  int pfd = int(::syscall(SYS_pidfd_open, pid, 0));
  while (Vivo(pid)) {
    auto resta = std::chrono::duration_cast<std::chrono::milliseconds>(fine - std::chrono::steady_clock::now());
    if (resta.count() <= 0) {
      Racconta("il processo " + std::to_string(pid) + " non si chiude: provo lo stesso");
      break;
    }
    // Either wait lasts at most 100 ms, so Vivo and the time limit are looked at again soon;
    // without a pidfd the loop just sleeps.
    if (pfd >= 0) {
      pollfd p{pfd, POLLIN, 0};
      ::poll(&p, 1, int(std::min<int64_t>(resta.count(), 100)));
    } else {
      std::this_thread::sleep_for(std::min(resta, std::chrono::milliseconds(100)));
    }
  }
  if (pfd >= 0) ::close(pfd);
}

bool VelInstallatore::AspettaConferma(std::optional<pid_t> processo, const std::string& file) {
  if (!processo) return false;
  auto inizio = std::chrono::steady_clock::now();
  std::error_code ec;
  for (;;) {
    // Reaching the limit counts as success: a process not seen to end by then is taken as running,
    // though it wrote no file.
    if (std::chrono::steady_clock::now() - inizio >= LimiteConferma || fs::exists(file, ec)) return true;
    int st = 0;
    pid_t r = ::waitpid(*processo, &st, WNOHANG);
    // waitpid reports a child that has ended; ECHILD means the process is not this one's child,
    // and then Vivo decides. The file is looked for once more because it may have appeared between
    // the check above and the end.
    if (r == *processo || (r < 0 && errno == ECHILD && !velinstallatore::Vivo(*processo)))
      return fs::exists(file, ec);
    std::this_thread::sleep_for(Intervallo);
  }
}

int VelInstallatore::Esegui(const std::vector<std::string>& argomenti, Avviatore avvia, Ricerca eseguibile) {
  using namespace velinstallatore;
  if (!avvia) avvia = [](const std::string& e, const std::vector<std::string>& a) { return Avvia(e, a); };
  if (!eseguibile) eseguibile = [](const std::string& c) { return VelAggiornamenti::EseguibileIn(c); };
  int32_t pid = 0;
  if (argomenti.size() < 4 || argomenti[0] != "--installa" || !WAscii::Intero32(argomenti[1], pid) ||
      !PercorsiAmmessi(argomenti[2], argomenti[3])) {
    Racconta("argomenti di --installa non validi");
    return 1;
  }
  const std::string& programma = argomenti[2];
  const std::string& nuova = argomenti[3];
  AspettaChiusura(pid);
  try {
    WAggiornamento::Installa(nuova, programma);
  } catch (const WAggiornamentoException& e) {
    Racconta("installazione non riuscita, resta la versione di prima: " + e.Messaggio() + " " +
             (e.Interno() ? e.Interno()->Messaggio() : std::string()));
    (void)avvia(eseguibile(programma), {});
    return 1;
  }
  Racconta("installata in " + programma);
  // The name must have the form ConfermaAvvio accepts; the random part keeps a leftover file from
  // an earlier run from counting as confirmation.
  fs::path conferma = fs::temp_directory_path() / ("velastro-conferma-" + WCasuale::Esadecimale(16));
  std::optional<pid_t> nuovo = avvia(eseguibile(programma), {"--dopo-aggiornamento", conferma.string()});
  if (AspettaConferma(nuovo, conferma.string())) {
    Racconta("la versione nuova e' partita");
    std::error_code ec;
    fs::remove(conferma, ec);
    return 0;
  }
  Racconta("la versione nuova non e' partita: rimetto quella di prima");
  // AspettaConferma gives false only when the new process did not start or has ended, so its
  // folder can be deleted here. Without a previous tree nothing is restarted.
  if (WAggiornamento::RimettiPrima(programma)) (void)avvia(eseguibile(programma), {});
  return 2;
}

bool VelInstallatore::ConfermaAvvio(const std::vector<std::string>& argomenti) {
  using namespace velinstallatore;
  size_t i = 0;
  while (i < argomenti.size() && argomenti[i] != "--dopo-aggiornamento") ++i;
  // Covers both a missing option and one with no value after it.
  if (i + 1 >= argomenti.size()) return false;
  // Only the installer's own confirmation file is written: the temporary folder's
  // "velastro-conferma-" and 32 hexadecimal digits, created new.
  fs::path file(argomenti[i + 1]);
  std::string nome = file.filename().string();
  std::error_code ec;
  // The prefix is 18 characters long, so substr(18) is the random part; testing the prefix first
  // ensures the name is long enough for substr not to throw.
  if (file.parent_path() != fs::temp_directory_path(ec) || nome.rfind("velastro-conferma-", 0) != 0 ||
      !Esadecimale32(std::string_view(nome).substr(18)))
    return false;
  // AspettaConferma looks only for the file's existence, so creating it is what confirms; the "ok"
  // is not read back there.
  WFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  return ::write(fd.get(), "ok", 2) == 2;
}
