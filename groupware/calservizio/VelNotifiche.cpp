/*
 * Notifications and sounds share one path: Lancia starts a program, a detached thread publishes
 * its exit in a Processo, and the caller waits a bounded time for that exit. A quick nonzero exit
 * sends the caller on to the next fallback, while a program still running after the wait counts as
 * a success. Mostra cleans the texts, tries Linux and then gdbus. A clickable notification gets a
 * second thread, which reads the child's output until the pipe ends and may then raise Cliccata,
 * long after Mostra has returned.
 */
#include "groupware/calservizio/VelNotifiche.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WLancio.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"

extern char** environ;

// One started child: its exit is published by the watcher thread that reaps it.
struct VelNotifiche::AttesaClicLinux::Processo {
  // Written before the watcher thread starts and not changed afterwards, so it is read without M;
  // Finito and Codice are shared between threads and need the lock.
  pid_t Pid = -1;
  std::mutex M;
  std::condition_variable Cv;
  bool Finito = false;
  int Codice = -1;

  // True when it ended within `limite`.
  bool Attendi(std::chrono::milliseconds limite) {
    std::unique_lock lk(M);
    // The predicate is tested before sleeping, so an exit published before this call returns true
    // at once, and a spurious wakeup does not end the wait.
    return Cv.wait_for(lk, limite, [&] { return Finito; });
  }
  int CodiceUscita() {
    std::lock_guard lk(M);
    return Codice;
  }
};

namespace velnotifiche {

using Processo = VelNotifiche::AttesaClicLinux::Processo;

// Milliseconds, atomic because notifications and sounds may read them on one thread while
// ImpostaAttese writes them on another.
std::atomic<int64_t> attesaBreve{400};
std::atomic<int64_t> attesaClic{700};

// Starts the program found on PATH with its arguments; standard output goes to a new pipe whose
// reading end is put in `uscita` (when given), else to /dev/null; standard error to /dev/null.
// Nothing when it cannot be started. A detached watcher reaps the child whenever it ends.
std::shared_ptr<Processo> Lancia(const std::string& programma, const std::vector<std::string>& argomenti,
                                 int* uscita) {
  int tubo[2] = {-1, -1};
  // Close-on-exec keeps both ends out of children started at the same moment by other threads; a
  // stray copy of the writing end would keep the reader from ever seeing the end of output. The
  // dup2 below gives this child a copy on descriptor 1 without that flag.
  if (uscita && pipe2(tubo, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t azioni;
  posix_spawn_file_actions_init(&azioni);
  posix_spawn_file_actions_addopen(&azioni, 0, "/dev/null", O_RDONLY, 0);
  if (uscita)
    posix_spawn_file_actions_adddup2(&azioni, tubo[1], 1);
  else
    posix_spawn_file_actions_addopen(&azioni, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&azioni, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t vuoto, predefiniti;
  sigemptyset(&vuoto);
  sigemptyset(&predefiniti);
  sigaddset(&predefiniti, SIGPIPE);
  sigaddset(&predefiniti, SIGCHLD);
  // Blocked and ignored signals survive exec, so the child gets an empty mask and default SIGPIPE
  // and SIGCHLD whatever the calling thread has set up.
  posix_spawnattr_setsigmask(&attr, &vuoto);
  posix_spawnattr_setsigdefault(&attr, &predefiniti);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(programma.c_str()));
  for (const auto& a : argomenti) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // The error comes back as the return value, not through errno. The argv pointers lead into
  // `programma` and `argomenti`, which outlive the call.
  const int r = posix_spawnp(&pid, programma.c_str(), &azioni, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&azioni);
  posix_spawnattr_destroy(&attr);
  // The child has its own copy by now. If the parent kept this end open, the read loop in Esegui
  // would never reach end of file.
  if (uscita) close(tubo[1]);
  if (r != 0) {
    if (uscita) close(tubo[0]);
    return nullptr;
  }
  auto p = std::make_shared<Processo>();
  p->Pid = pid;
  // The lambda holds its own shared_ptr, so the Processo outlives a caller that stops waiting and
  // drops its reference.
  std::thread([p] {
    int stato = 0;
    pid_t fatto;
    while ((fatto = waitpid(p->Pid, &stato, 0)) < 0 && errno == EINTR) {
    }
    // Finito and Codice change together under the lock, so whoever sees Finito also reads the
    // final code.
    std::lock_guard lk(p->M);
    p->Finito = true;
    // A failed waitpid gives -1 and a death by signal 128 plus its number, such as 143 for SIGTERM
    // (15); both are nonzero and so count as failure.
    if (fatto < 0)
      p->Codice = -1;
    else if (WIFEXITED(stato))
      p->Codice = WEXITSTATUS(stato);
    else
      p->Codice = 128 + (WIFSIGNALED(stato) ? WTERMSIG(stato) : 0);
    p->Cv.notify_all();
  }).detach();
  if (uscita) *uscita = tubo[0];
  return p;
}

}  // namespace velnotifiche

void VelNotifiche::ImpostaAttese(Attese attese) {
  velnotifiche::attesaBreve = attese.Breve.count();
  velnotifiche::attesaClic = attese.Clic.count();
}

VelNotifiche::Attese VelNotifiche::AtteseAttuali() {
  return {std::chrono::milliseconds(velnotifiche::attesaClic.load()), std::chrono::milliseconds(velnotifiche::attesaBreve.load())};
}

// ---------------------------------------------------------------------------------------------
// Texts

std::string VelNotifiche::Pulisci(std::string_view testo, size_t massimo) {
  std::string s;
  s.reserve(testo.size());
  for (size_t i = 0; i < testo.size();) {
    // The loop has no step of its own: Prossimo moves `i` past the character it returns.
    const char32_t c = WUtf16::Prossimo(testo, i);
    const bool controllo = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    const bool direzione = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (direzione) continue;
    if (controllo && c != U'\n')
      s.push_back(' ');
    else
      WUtf16::Aggiungi(s, c);
  }
  std::string r(WRifila(s));
  // Measured after trimming, so outer spaces do not use up the limit. With massimo 63, a text of
  // 64 units keeps at most 62 and the ellipsis makes 63. Zero means no limit, and the test for it
  // also keeps massimo − 1 from wrapping around.
  if (massimo > 0 && WUtf16::Lunghezza(r) > massimo) r = std::string(WUtf16::Taglia(r, massimo - 1)) + "…";
  return r;
}

std::string VelNotifiche::Marcatura(std::string_view testo) {
  std::string r;
  r.reserve(testo.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again: "<b>"
  // becomes "&lt;b&gt;".
  for (char c : testo) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      default: r.push_back(c);
    }
  }
  return r;
}

std::string VelNotifiche::GVariantTesto(std::string_view testo) {
  std::string s = "'";
  for (char c : testo) {
    switch (c) {
      case '\\': s += "\\\\"; break;
      case '\'': s += "\\'"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
          s += b;
        } else {
          s.push_back(c);
        }
    }
  }
  return s + "'";
}

// ---------------------------------------------------------------------------------------------
// Notifications

void VelNotifiche::Clic(const std::optional<std::string>& payload) {
  if (payload) Cliccata.Solleva(*payload);
}

VelNotifiche::AttesaClicLinux::AttesaClicLinux(std::shared_ptr<Processo> processo, int uscita,
                                                std::optional<std::string> payload)
    : processo_(std::move(processo)), uscita_(uscita), payload_(std::move(payload)) {}

VelNotifiche::AttesaClicLinux::~AttesaClicLinux() {
  // Closes the pipe when Esegui did not run or threw before its own close; the -1 set there
  // prevents a second close.
  if (uscita_ >= 0) close(uscita_);
}

void VelNotifiche::AttesaClicLinux::Esegui() {
  // notify-send prints the action's name when the notification is activated and ends when it
  // closes; anything longer than a few names is not its answer.
  std::string uscita;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(uscita_, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the limit the output is still read but dropped, so that the child does not block on a
    // full pipe.
    if (uscita.size() < 4096) uscita.append(buffer, static_cast<size_t>(n));
  }
  close(uscita_);
  uscita_ = -1;
  // Trimming removes the line break after the printed name; "default" is the name given before "="
  // in the -A argument.
  if (WRifila(uscita) == "default") Clic(payload_);
}

bool VelNotifiche::Linux(const std::string& titolo, const std::string& testo, const std::optional<std::string>& payload) {
  if (payload) {
    int uscita = -1;
    auto p = velnotifiche::Lancia("notify-send",
                                  {"-a", "Velastro", "-i", "appointment-soon", "-u", "normal", "-A",
                                   "default=" + WTranslate::T("Apri", "Apri"), "--wait", "--", titolo, testo},
                                  &uscita);
    if (!p) throw WErroreAvvio("notify-send non si avvia");
    // Only a nonzero exit within the wait falls through to the plain form. A quick exit with 0
    // still goes to Esegui, since output already written stays readable in the pipe after the
    // child has ended.
    if (p->Attendi(std::chrono::milliseconds(velnotifiche::attesaClic.load())) && p->CodiceUscita() != 0) {
      // A notify-send that knows no actions or no waiting: the plain form.
      close(uscita);
    } else {
      auto attesa = std::make_shared<AttesaClicLinux>(std::move(p), uscita, payload);
      // The catch stays inside the thread because an exception leaving it would terminate the
      // whole process.
      std::thread([attesa] {
        try {
          attesa->Esegui();
        } catch (const std::exception& e) {
          VelLog::Info(std::string("attesa del clic sulla notifica non riuscita: ") + e.what());
        }
      }).detach();
      return true;
    }
  }
  return VelSuono::Avvia("notify-send", {"-a", "Velastro", "-i", "appointment-soon", "-u", "normal", "--", titolo, testo});
}

bool VelNotifiche::Mostra(std::string_view titolo, std::string_view testo, const std::optional<std::string>& payload) {
  const std::string t = Pulisci(titolo, MassimoTitolo);
  // Cut before the entities are written, so that none is cut in half.
  const std::string x = Marcatura(Pulisci(testo, MassimoTesto));
  try {
    if (Linux(t, x, payload)) return true;
  } catch (const std::exception& e) {
    // A clickable notification that cannot be shown still goes out without the click.
    VelLog::Info(std::string("notifica del sistema non riuscita: ") + e.what());
  }
  try {
    // gdbus parses these arguments as GVariant text, hence the quoted strings and explicit types;
    // an empty array or dictionary shows no element type by itself, so "@as" and "@a{sv}" state
    // it.
    return VelSuono::Avvia("gdbus", {"call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                                     "/org/freedesktop/Notifications", "--method",
                                     "org.freedesktop.Notifications.Notify", "'Velastro'", "uint32 0",
                                     "'appointment-soon'", GVariantTesto(t), GVariantTesto(x), "@as []",
                                     "@a{sv} {}", "int32 -1"});
  } catch (const std::exception& e) {
    VelLog::Info(std::string("notifica del sistema non riuscita: ") + e.what());
    return false;
  }
}

// ---------------------------------------------------------------------------------------------
// Sounds

bool VelSuono::Avvia(const std::string& programma, const std::vector<std::string>& argomenti) {
  auto p = velnotifiche::Lancia(programma, argomenti, nullptr);
  if (!p) return false;
  if (!p->Attendi(std::chrono::milliseconds(velnotifiche::attesaBreve.load()))) return true;  // still playing: left to finish, reaped later
  return p->CodiceUscita() == 0;
}

bool VelSuono::Suona(const std::optional<std::string>& nome, const std::string& cartellaTema) {
  const std::filesystem::path cartella(cartellaTema);
  if (!nome || *nome == "Nessuno") return false;
  // Names other than the two below, unknown ones included, keep the bell.
  std::string id = "bell", file = "bell.oga";
  if (*nome == "Trillo") {
    id = "message-new-instant";
    file = "message-new-instant.oga";
  } else if (*nome == "Allarme") {
    id = "alarm-clock-elapsed";
    file = "alarm-clock-elapsed.oga";
  }
  try {
    if (Avvia("canberra-gtk-play", {"-i", id, "-d", "Velastro"})) return true;
    const std::filesystem::path percorso = cartella / file;
    std::error_code ec;
    // The error_code overload reports a failed lookup as false instead of throwing, and the two
    // file players are then not tried.
    if (!std::filesystem::exists(percorso, ec)) return false;
    if (Avvia("paplay", {percorso.string()})) return true;
    return Avvia("pw-play", {percorso.string()});
  } catch (const std::exception& e) {
    VelLog::Info(std::string("suono del promemoria non riuscito: ") + e.what());
    return false;
  }
}
