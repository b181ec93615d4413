/*
 * Runs a private INN server in a temporary folder, feeds it articles and removes it again. The
 * constructor writes three configuration folders that share one spool, one database and one innd
 * port, then starts innd and four nnrpd readers, each pointed at its inn.conf through INNCONF.
 * Articles enter by the innd port and count as published once the reader on porta_ reports the new
 * highest number. The processes sit in processi_ in start order, and the destructor stops them in
 * reverse before it deletes the folder. InnDelProgramma holds one such server for a whole suite
 * and turns a failed start into an error text.
 */
#include "tests/peers/Inn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/peers/CaProva.h"

namespace velpeer {
namespace velinn {
namespace {

// A blocking line-based connection to a local port, for feeding and polling the server.
class Linea {
 public:
  // The 30 s receive limit makes a silent server end in an exception from Riga instead of a hung
  // test.
  explicit Linea(int porta) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(porta));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // The destructor does not run for an object whose constructor throws, so the socket is
      // closed here.
      close(fd_);
      throw std::runtime_error("INN: connection to port " + std::to_string(porta) + " failed");
    }
  }
  ~Linea() { close(fd_); }
  // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a connection closed by
  // the server into an error return; without it SIGPIPE could end the test program.
  void Invia(const std::string& s) {
    size_t fatto = 0;
    while (fatto < s.size()) {
      ssize_t n = send(fd_, s.data() + fatto, s.size() - fatto, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("INN: send failed");
      fatto += static_cast<size_t>(n);
    }
  }
  // Returns the next line without its CR LF. What was received beyond it stays in buf_ for later
  // calls: after one recv of "239 a\r\n239 b\r\n" the first call gives "239 a" and the second "239
  // b" without touching the socket.
  std::string Riga() {
    for (;;) {
      size_t lf = buf_.find('\n');
      if (lf != std::string::npos) {
        std::string r = buf_.substr(0, lf);
        buf_.erase(0, lf + 1);
        if (!r.empty() && r.back() == '\r') r.pop_back();
        return r;
      }
      char b[4096];
      ssize_t n = recv(fd_, b, sizeof b, 0);
      // Reached on a timeout or a socket error too, not just on a close; buf_ shows the unfinished
      // line.
      if (n <= 0) throw std::runtime_error("INN: connection closed after \"" + buf_ + "\"");
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

// Replaces a file that is already there, and the stream's destructor flushes it, so the text is
// handed to the system before the next step reads it.
void Scrivi(const std::filesystem::path& p, const std::string& testo) {
  std::ofstream f(p);
  f << testo;
}

// The current time in the form of an article's Date header, such as "Thu, 01 Jan 1970 00:00:00
// +0000" for time 0. The fixed +0000 holds because gmtime_r gives UTC.
std::string Data() {
  time_t t = time(nullptr);
  tm g{};
  gmtime_r(&t, &g);
  char b[64];
  strftime(b, sizeof b, "%a, %d %b %Y %H:%M:%S +0000", &g);
  return b;
}

// The recursive iterator does not yield the root folder itself, so that gets its own chown. lchown
// changes a symbolic link rather than the file it points to.
void Proprietario(const std::filesystem::path& radice, uid_t uid, gid_t gid) {
  if (chown(radice.c_str(), uid, gid) != 0) throw std::runtime_error("INN: chown failed");
  for (const auto& e : std::filesystem::recursive_directory_iterator(radice))
    if (lchown(e.path().c_str(), uid, gid) != 0) throw std::runtime_error("INN: chown failed");
}

// The active-file lines of `n` empty groups "molti.gruppo.00001"… open for posting.
std::string Molti(int n) {
  // Highest number 0 with lowest number 1 describes an empty group, so its first article becomes
  // number 1. A count of zero or less gives an empty string.
  std::string out;
  char riga[64];
  for (int i = 1; i <= n; ++i) {
    std::snprintf(riga, sizeof riga, "molti.gruppo.%05d 0000000000 0000000001 y\n", i);
    out += riga;
  }
  return out;
}

}  // namespace
}  // namespace velinn

std::optional<std::filesystem::path> InnProva::Programma() {
  std::filesystem::path p = "/usr/lib/news/bin/innd";
  if (std::filesystem::exists(p)) return p;
  return std::nullopt;
}

// The account is looked up only when innd exists, and a system without a "news" account gives
// false.
bool InnProva::Disponibile() {
  if (!Programma()) return false;
  passwd* pw = getpwnam("news");
  return pw != nullptr && (geteuid() == 0 || geteuid() == pw->pw_uid);
}

InnProva::InnProva(int gruppiInPiu, const std::vector<std::string>& altriGruppi) {
  if (!Disponibile()) throw std::runtime_error("innd missing or not startable here");
  passwd* pw = getpwnam("news");
  const char* tmp = getenv("TMPDIR");
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velinn-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  cartella_ = modello;
  // mkdtemp creates the folder with mode 0700; the servers may run under another user and must be
  // able to enter it.
  chmod(cartella_.c_str(), 0755);
  const auto& c = cartella_;
  for (const char* d : {"db", "spool", "spool/articles", "spool/overview", "run", "log", "tmp", "over", "http",
                        "arch", "incoming", "outgoing", "etc", "etc-sola", "etc-accesso"})
    std::filesystem::create_directories(c / d);
  portaInnd_ = PortaLibera();
  // Each port is drawn again until it differs from those already chosen, because PortaLibera's
  // fallback closes its socket before returning and could give the same number twice.
  do porta_ = PortaLibera();
  while (porta_ == portaInnd_);
  do portaSola_ = PortaLibera();
  while (portaSola_ == porta_ || portaSola_ == portaInnd_);
  do portaAccesso_ = PortaLibera();
  while (portaAccesso_ == porta_ || portaAccesso_ == portaInnd_ || portaAccesso_ == portaSola_);
  do portaTls_ = PortaLibera();
  while (portaTls_ == porta_ || portaTls_ == portaInnd_ || portaTls_ == portaSola_ || portaTls_ == portaAccesso_);

  // The default configuration files of the installed server, then ours over them.
  for (const char* d : {"etc", "etc-sola", "etc-accesso"})
    for (const auto& e : std::filesystem::directory_iterator("/etc/news"))
      if (e.is_regular_file()) std::filesystem::copy_file(e.path(), c / d / e.path().filename());
  // Only pathetc depends on the argument, so the readers differ by their readers.conf while
  // serving the same articles. nnrpdpostport sends what a reader accepts to this innd, and the
  // empty filter folder keeps installed filters out.
  auto innConf = [&](const std::string& etc) {
    std::string s = c.string();
    return "mta: \"/bin/true %s\"\norganization: \"Prova\"\novmethod: tradindexed\nhismethod: hisv6\n"
           "pathhost: prova.localdomain\npathnews: /usr/lib/news\ndomain: localdomain\nfromhost: localdomain\n"
           "server: 127.0.0.1\nbindaddress: 127.0.0.1\nport: " + std::to_string(portaInnd_) + "\n"
           "nnrpdpostport: " + std::to_string(portaInnd_) + "\nenableoverview: true\nstoreonxref: true\n"
           "wireformat: true\nartcutoff: 0\ndoinnwatch: false\npgpverify: false\nnoreader: true\n"
           "readerswhenstopped: false\nnnrpdcheckart: true\nmaxartsize: 0\nlocalmaxartsize: 0\nnnrpdloadlimit: 0\n"
           "pathetc: " + s + "/" + etc + "\npathdb: " + s + "/db\npathspool: " + s + "/spool\n"
           "pathrun: " + s + "/run\npathlog: " + s + "/log\npathtmp: " + s + "/tmp\npathoverview: " + s + "/over\n"
           "pathhttp: " + s + "/http\npatharchive: " + s + "/arch\npathincoming: " + s + "/incoming\n"
           "pathoutgoing: " + s + "/outgoing\npatharticles: " + s + "/spool/articles\n"
           "pathcontrol: /usr/lib/news/bin/control\npathfilter: " + s + "/nessun-filtro\n"
           "tlscafile: " + s + "/tls/ca.pem\ntlscertfile: " + s + "/tls/cert.pem\ntlskeyfile: " + s + "/tls/key.pem\n";
  };
  // Must follow the copy of the defaults: copy_file throws when its target exists, while Scrivi
  // overwrites. The tradspool method stores each article as a file of its own, which TogliArticolo
  // relies on.
  for (const char* d : {"etc", "etc-sola", "etc-accesso"}) {
    velinn::Scrivi(c / d / "inn.conf", innConf(d));
    velinn::Scrivi(c / d / "newsfeeds", "ME:*::\n");
    velinn::Scrivi(c / d / "incoming.conf", "peer prova {\n  hostname: \"127.0.0.1, localhost\"\n}\n");
    velinn::Scrivi(c / d / "storage.conf", "method tradspool {\n  newsgroups: *\n  class: 0\n}\n");
  }
  std::filesystem::create_directories(c / "nessun-filtro");
  // The test CA's certificate for localhost; the key readable by the news user only.
  const auto& ca = CaProva::Condivisa();
  std::filesystem::create_directories(c / "tls");
  std::filesystem::copy_file(ca.Ca, c / "tls" / "ca.pem");
  std::filesystem::copy_file(ca.Certificato, c / "tls" / "cert.pem");
  std::filesystem::copy_file(ca.Chiave, c / "tls" / "key.pem");
  chmod((c / "tls" / "key.pem").c_str(), 0600);
  // In the access letters R allows reading, P posting and A posting with an Approved header.
  velinn::Scrivi(c / "etc" / "readers.conf",
                 "auth \"tutti\" {\n  hosts: \"*\"\n  default: \"<anonimo>\"\n}\n"
                 "access \"tutti\" {\n  users: \"*\"\n  newsgroups: \"*\"\n  access: RPA\n}\n");
  velinn::Scrivi(c / "etc-sola" / "readers.conf",
                 "auth \"tutti\" {\n  hosts: \"*\"\n  default: \"<anonimo>\"\n}\n"
                 "access \"tutti\" {\n  users: \"*\"\n  newsgroups: \"*\"\n  access: R\n}\n");
  // The password file in crypt(3) form, made by openssl.
  std::string hash;
  // Esegui collects standard error too, so on failure `hash` holds the message. On success the
  // trailing newline has to go, since the hash is placed inside a "user:hash" line.
  if (Esegui({"openssl", "passwd", "-6", "-salt", "velastroprova", kPassword}, &hash) != 0)
    throw std::runtime_error("INN: openssl passwd failed: " + hash);
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  velinn::Scrivi(c / "etc-accesso" / "passwd", std::string(kUtente) + ":" + hash + "\n");
  // A connection starts as "<anonimo>" and becomes kUtente once ckpasswd accepts the password;
  // each of the two names matches exactly one access block.
  velinn::Scrivi(c / "etc-accesso" / "readers.conf",
                 "auth \"tutti\" {\n  hosts: \"*\"\n  default: \"<anonimo>\"\n  auth: \"ckpasswd -f " +
                     (c / "etc-accesso" / "passwd").string() +
                     "\"\n}\n"
                     "access \"anonimi\" {\n  users: \"<anonimo>\"\n  newsgroups: \"*\"\n  access: R\n}\n"
                     "access \"utenti\" {\n  users: \"" + kUtente + "\"\n  newsgroups: \"*\"\n  access: RPA\n}\n");
  velinn::Scrivi(c / "db" / "active",
                 "control 0000000000 0000000001 n\ncontrol.cancel 0000000000 0000000001 n\n"
                 "junk 0000000000 0000000001 n\nlocal.altro 0000000000 0000000001 y\n"
                 "local.moderato 0000000000 0000000001 m\nlocal.prova 0000000000 0000000001 y\n"
                 "local.sola 0000000000 0000000001 n\n" + velinn::Molti(gruppiInPiu) + [&] {
                   // One line for each extra group, called on the spot; an empty list adds
                   // nothing.
                   std::string altre;
                   for (const auto& g : altriGruppi) altre += g + " 0000000000 0000000001 y\n";
                   return altre;
                 }());
  velinn::Scrivi(c / "db" / "newsgroups", "local.prova Gruppo di prova.\n");
  velinn::Scrivi(c / "db" / "active.times", "");
  velinn::Scrivi(c / "db" / "history", "");
  // Comes after the last file is written and before a program starts: files made by root would
  // otherwise stay closed to the "news" user, the 0600 TLS key among them.
  velinn::Proprietario(c, pw->pw_uid, pw->pw_gid);

  std::map<std::string, std::string> amb{{"INNCONF", (c / "etc" / "inn.conf").string()}};
  std::string uscita;
  // Builds the index of the still empty history, which innd needs at its start.
  if (Esegui({"/usr/lib/news/bin/makedbz", "-i", "-o"}, &uscita, amb) != 0)
    throw std::runtime_error("INN: makedbz failed: " + uscita);
  // With -f innd stays in the foreground, so the process held here is the server itself and
  // stopping it works.
  processi_.push_back(std::make_unique<Processo>(std::vector<std::string>{"/usr/lib/news/bin/innd", "-f"}, amb,
                                                 c / "log" / "innd.out"));
  if (!AttendiPorta(portaInnd_)) throw std::runtime_error("innd did not start");
  // Starts one reader and waits for its port. Two readers share "etc", so the "-tls" suffix keeps
  // their logs apart: etc.out and etc-tls.out, names that Registro looks for.
  auto lettore = [&](const char* etc, int porta, bool tls) {
    std::vector<std::string> argv{"/usr/lib/news/bin/nnrpd", "-D", "-f", "-b", "127.0.0.1", "-p", std::to_string(porta)};
    if (tls) argv.push_back("-S");
    processi_.push_back(std::make_unique<Processo>(
        argv, std::map<std::string, std::string>{{"INNCONF", (c / etc / "inn.conf").string()}},
        c / "log" / (std::string(etc) + (tls ? "-tls" : "") + ".out")));
    if (!AttendiPorta(porta))
      throw std::runtime_error(std::string("nnrpd did not start: ") + etc);
  };
  lettore("etc", porta_, false);
  lettore("etc-sola", portaSola_, false);
  lettore("etc-accesso", portaAccesso_, false);
  lettore("etc", portaTls_, true);
}

InnProva::~InnProva() {
  // Readers first, then innd.
  while (!processi_.empty()) processi_.pop_back();
  // With an error code remove_all reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(cartella_, ec);
}

// Reads the GROUP answer, "211 count lowest highest name": "211 3 1 3 local.prova" gives 3, an
// empty group 0, and another code, such as 411 for an unknown group, gives -1.
long InnProva::Ultimo(const std::string& gruppo) {
  velinn::Linea l(porta_);
  // The greeting must be taken first, or it would be read as the answer to GROUP.
  l.Riga();
  l.Invia("GROUP " + gruppo + "\r\n");
  std::string r = l.Riga();
  l.Invia("QUIT\r\n");
  std::istringstream s(r);
  long codice = 0, quanti = 0, primo = 0, ultimo = 0;
  s >> codice >> quanti >> primo >> ultimo;
  return codice == 211 ? ultimo : -1;
}

// Adds the servers' logs to the error, since the cause of a refusal is often found there.
void InnProva::Pubblica(const std::string& gruppo, int quanti, int primo) {
  try {
    PubblicaUnaVolta(gruppo, quanti, primo);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "\n" + Registro());
  }
}

void InnProva::PubblicaUnaVolta(const std::string& gruppo, int quanti, int primo) {
  long prima = Ultimo(gruppo);
  velinn::Linea l(portaInnd_);
  std::string saluto = l.Riga();
  if (saluto.rfind("200", 0) != 0) throw std::runtime_error("INN: innd greeting " + saluto);
  std::string data = velinn::Data();
  // innd refuses a Message-ID it has already seen. The call counter keeps ids distinct when the
  // same `k` is fed again, and the process id separates test programs.
  static int serie = 0;
  ++serie;
  // Streaming feed: every TAKETHIS goes out at once, the answers are read afterwards.
  std::string tutto;
  for (int k = primo; k < primo + quanti; ++k) {
    std::string id = "<" + std::to_string(serie) + "." + std::to_string(k) + "." + gruppo + "." +
                     std::to_string(getpid()) + "@prova.invalid>";
    // Command, headers, an empty line, the body and the closing dot. No body line begins with a
    // dot, so none needs doubling.
    tutto += "TAKETHIS " + id + "\r\nPath: prova\r\nFrom: Prova <prova@example.invalid>\r\nNewsgroups: " + gruppo +
             "\r\nSubject: Articolo " + std::to_string(k) + "\r\nMessage-ID: " + id + "\r\nDate: " + data +
             "\r\n\r\nCorpo " + std::to_string(k) + "\r\n.\r\n";
  }
  l.Invia("MODE STREAM\r\n");
  std::string m = l.Riga();
  if (m.rfind("203", 0) != 0) throw std::runtime_error("INN: MODE STREAM " + m);
  l.Invia(tutto);
  // Each article gets its own answer, and 239 means accepted.
  for (int k = 0; k < quanti; ++k) {
    std::string r = l.Riga();
    if (r.rfind("239", 0) != 0) throw std::runtime_error("INN: article refused: " + r);
  }
  l.Invia("QUIT\r\n");
  // An unknown group (-1) counts as 0; with 4 articles present and 3 sent, the wait is for number
  // 7.
  long atteso = (prima < 0 ? 0 : prima) + quanti;
  // Acceptance by innd does not yet mean a reader sees the article, so the reader is asked up to
  // 600 times, 50 ms apart, about 30 s or more.
  for (int i = 0; i < 600; ++i) {
    if (Ultimo(gruppo) >= atteso) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("INN: articles not filed in " + gruppo);
}

// Dots become folders: article 3 of local.prova is spool/articles/local/prova/3. The overview data
// is left alone, and a file already gone is no error.
void InnProva::TogliArticolo(const std::string& gruppo, long numero) {
  std::string percorso = gruppo;
  for (char& ch : percorso)
    if (ch == '.') ch = '/';
  std::filesystem::remove(cartella_ / "spool" / "articles" / percorso / std::to_string(numero));
}

std::string InnProva::Registro() const {
  std::stringstream s;
  for (const char* f : {"innd.out", "etc.out", "etc-sola.out", "etc-accesso.out", "etc-tls.out", "errlog", "news.err"}) {
    std::ifstream in(cartella_ / "log" / f);
    if (!in) continue;
    // Read whole first: an empty file streamed into `s` would put it in a failed state, and the
    // logs after it would be lost.
    std::stringstream testo;
    testo << in.rdbuf();
    s << "== " << f << "\n" << testo.str();
  }
  return s.str();
}

// When INN cannot run here, nothing happens and errore_ is left as it was. An exception from
// `prepara` counts as a failed start too: its text is kept and the server dropped, so Server()
// returns null.
void InnDelProgramma::Avvia(int gruppiInPiu, const std::function<void(InnProva&)>& prepara) {
  if (!InnProva::Disponibile()) return;
  try {
    inn_ = std::make_unique<InnProva>(gruppiInPiu);
    if (prepara) prepara(*inn_);
  } catch (const std::exception& e) {
    errore_ = e.what();
    inn_.reset();
  }
}

void InnDelProgramma::Ferma() { inn_.reset(); }

}  // namespace velpeer
