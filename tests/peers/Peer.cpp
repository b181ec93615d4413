#include "tests/peers/Peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velpeer {

bool PeerObbligatori() {
  const char* v = getenv("VELASTRO_PEERS_REQUIRED");
  return v && std::string(v) == "1";
}

std::optional<std::filesystem::path> TrovaProgramma(const std::string& nome) {
  std::vector<std::string> cartelle;
  if (const char* p = getenv("PATH")) {
    std::string s = p;
    size_t i = 0;
    while (i <= s.size()) {
      size_t j = s.find(':', i);
      if (j == std::string::npos) j = s.size();
      if (j > i) cartelle.push_back(s.substr(i, j - i));
      i = j + 1;
    }
  }
  for (const char* c : {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin", "/usr/bin", "/sbin", "/bin",
                        "/usr/lib/dovecot", "/usr/lib/postfix/sbin", "/usr/lib/cyrus/bin"})
    cartelle.emplace_back(c);
  for (const auto& c : cartelle) {
    std::filesystem::path p = std::filesystem::path(c) / nome;
    if (access(p.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(p)) return p;
  }
  return std::nullopt;
}

namespace {

// True when nothing is bound to 127.0.0.1:porta now.
bool Libera(int porta) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(porta));
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The first port of the system's ephemeral range (what a bind to port 0 and an outgoing
// connection take their local ports from).
int InizioEffimere() {
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  int basso = 0;
  if (!(f >> basso) || basso <= 0) basso = 32768;
  return basso;
}

}  // namespace

int PortaLibera() {
  // A port that was free a moment ago is not enough on a busy machine: until the server binds it,
  // another test's server may be given it by a bind to port 0, or an outgoing connection may take
  // it as its local port, and the test then talks to a stranger. So the ports come from below the
  // ephemeral range, and each is held for this process (until it ends) by a lock on a file that
  // every test process of the machine uses.
  static std::mutex m;
  static std::vector<int> tenuti;  // the locked files, open until the process ends
  static unsigned prossimo = static_cast<unsigned>(getpid()) * 7919u;
  constexpr int kPrimo = 10000;
  const int fine = InizioEffimere();
  std::lock_guard g(m);
  const std::filesystem::path cartella = "/tmp/velastro-porte";
  std::error_code ec;
  if (fine - kPrimo >= 1000 && (std::filesystem::create_directory(cartella, ec) || std::filesystem::is_directory(cartella))) {
    chmod(cartella.c_str(), 01777);  // shared by every user's tests; best effort when another user made it
    const unsigned quante = static_cast<unsigned>(fine - kPrimo);
    for (unsigned i = 0; i < quante; ++i) {
      const int porta = kPrimo + static_cast<int>(prossimo++ % quante);
      const std::string file = (cartella / std::to_string(porta)).string();
      int fd = open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        continue;
      }
      if (!Libera(porta)) {
        close(fd);
        continue;
      }
      tenuti.push_back(fd);
      return porta;
    }
  }
  // No lock folder, or no room below the ephemeral range: a port the system gives.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool AttendiPorta(int porta, std::chrono::milliseconds limite) {
  auto fine = std::chrono::steady_clock::now() + limite;
  while (std::chrono::steady_clock::now() < fine) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(porta));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {
std::vector<std::string> AmbienteCon(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string s = *e;
    auto k = s.substr(0, s.find('='));
    if (!extra.count(k)) env.push_back(s);
  }
  for (const auto& [k, v] : extra) env.push_back(k + "=" + v);
  return env;
}

// `legatoAlFilo`: the child gets SIGKILL when the thread that starts it ends (a command that thread
// waits for, which must not outlive a test process killed meanwhile).
pid_t Avvia(const std::vector<std::string>& argv, const std::map<std::string, std::string>& ambiente,
            int fdUscita, const std::optional<std::filesystem::path>& cartella, bool legatoAlFilo) {
  if (argv.empty()) return -1;
  std::vector<std::string> env = AmbienteCon(ambiente);
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  const pid_t genitore = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (legatoAlFilo) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != genitore) _exit(125);  // the parent ended before the line above
    }
    int nul = open("/dev/null", O_RDONLY);
    if (nul >= 0) dup2(nul, 0);
    if (fdUscita >= 0) {
      dup2(fdUscita, 1);
      dup2(fdUscita, 2);
    }
    if (cartella && chdir(cartella->c_str()) != 0) _exit(126);
    execvpe(a[0], a.data(), e.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// A guard for the process group `gruppo`: a small process, in a group of its own, that waits on the
// read end of a pipe whose only write end this process holds. When this process ends in any way
// (a crash, SIGKILL from a test runner's time limit) the pipe reads empty and the guard stops the
// group: SIGTERM, then SIGKILL after 3 s. A byte on the pipe releases it without stopping anything
// (the group was stopped and reaped by Termina). The child of the fork only makes system calls
// that are safe in a child of a process with other threads.
pid_t AvviaGuardia(pid_t gruppo, int& scrittura) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);  // not in the group a terminal or a runner may signal together with the test
    if (dup2(p[0], 0) < 0) _exit(1);
    // Nothing else of the test stays open here: a listening socket kept by the guard would accept
    // connections a test expects refused, and another guard's write end would never read empty.
    if (close_range(1, ~0U, 0) != 0)
      for (int fd = 1; fd < 65536; ++fd) close(fd);
    char c = 0;
    ssize_t n;
    do {
      n = read(0, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) _exit(0);
    kill(-gruppo, SIGTERM);
    for (int i = 0; i < 30 && kill(-gruppo, 0) == 0; ++i) {
      const timespec decimo{0, 100'000'000};
      nanosleep(&decimo, nullptr);
    }
    kill(-gruppo, SIGKILL);
    _exit(0);
  }
  close(p[0]);
  if (pid < 0) {
    close(p[1]);
    return -1;
  }
  scrittura = p[1];
  return pid;
}
}  // namespace

Processo::Processo(std::vector<std::string> argv, std::map<std::string, std::string> ambiente,
                   std::optional<std::filesystem::path> registro, std::optional<std::filesystem::path> cartella) {
  int fd = -1;
  if (registro) fd = open(registro->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  pid_ = Avvia(argv, ambiente, fd, cartella, false);
  if (fd >= 0) close(fd);
  if (pid_ < 0) throw std::runtime_error("cannot start " + (argv.empty() ? std::string() : argv[0]));
  guardia_ = AvviaGuardia(pid_, guardiaFd_);
  if (guardia_ < 0) {
    Termina();
    throw std::runtime_error("cannot guard " + argv[0]);
  }
}

Processo::~Processo() { Termina(); }

bool Processo::Vivo() {
  if (pid_ <= 0 || stato_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    stato_ = st;
    return false;
  }
  return true;
}

std::optional<int> Processo::Attendi(std::chrono::milliseconds limite) {
  auto fine = std::chrono::steady_clock::now() + limite;
  while (Vivo()) {
    if (std::chrono::steady_clock::now() >= fine) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return stato_;
}

int Processo::Termina() {
  if (pid_ <= 0) return -1;
  if (Vivo()) {
    kill(-pid_, SIGTERM);
    if (!Attendi(std::chrono::seconds(3))) {
      kill(-pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      stato_ = st;
    }
  }
  // Anything the process left behind in its group goes too.
  kill(-pid_, SIGKILL);
  RilasciaGuardia();
  return stato_.value_or(-1);
}

void Processo::RilasciaGuardia() {
  if (guardia_ <= 0) return;
  const char fatto = 'f';
  (void)!write(guardiaFd_, &fatto, 1);
  close(guardiaFd_);
  guardiaFd_ = -1;
  int st = 0;
  while (waitpid(guardia_, &st, 0) < 0 && errno == EINTR) {
  }
  guardia_ = -1;
}

std::unique_ptr<Processo> QuestoProgramma(const std::string& prova, std::map<std::string, std::string> ambiente,
                                          std::optional<std::filesystem::path> registro) {
  return std::make_unique<Processo>(
      std::vector<std::string>{std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                               "--gtest_filter=" + prova},
      std::move(ambiente), std::move(registro));
}

int Esegui(const std::vector<std::string>& argv, std::string* uscita,
           const std::map<std::string, std::string>& ambiente) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  pid_t pid = Avvia(argv, ambiente, p[1], std::nullopt, true);
  close(p[1]);
  if (pid < 0) {
    close(p[0]);
    return -1;
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0)
    if (uscita) uscita->append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::optional<std::string> DisplayXvfb(std::string_view log) {
  size_t inizio = 0;
  for (size_t fine = log.find('\n'); fine != std::string_view::npos; inizio = fine + 1, fine = log.find('\n', inizio)) {
    const std::string_view riga = log.substr(inizio, fine - inizio);
    if (!riga.empty() && riga.find_first_not_of("0123456789") == std::string_view::npos)
      return ":" + std::string(riga);
  }
  return std::nullopt;
}

}  // namespace velpeer
