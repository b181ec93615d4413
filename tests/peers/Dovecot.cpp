/*
 * Builds a throwaway Dovecot: the constructor makes a temporary folder, picks distinct ports,
 * writes the user file, oauth2.conf and dovecot.conf, then starts the server and waits for its
 * ports. The fake introspection endpoint is created before oauth2.conf, because its port goes into
 * that file. Delivery and expunging run Dovecot's own tools on the same dovecot.conf, so they work
 * on the same user and mail store as the server. The destructor ends the server first, then the
 * endpoint it queries, and removes the folder last.
 */
#include "tests/peers/Dovecot.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/peers/CaProva.h"

namespace velpeer {

namespace {

// A missing or unreadable file gives an empty text, not an error, so a failure message can be put
// together even when Dovecot wrote no log.
std::string Leggi(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Answers Dovecot's token introspection (RFC 7662 style POST) for one fixed token.
void Introspezione(Canale& c) {
  // Stays empty when no Content-Length header arrives; the body is then not read and the token
  // counts as inactive.
  std::optional<size_t> lunghezza;
  for (;;) {
    auto riga = c.LeggiRiga();
    if (!riga) return;
    if (riga->empty()) break;
    // The prefix is compared case-sensitively. stoul skips the blank after the colon:
    // "Content-Length: 22" gives 22.
    if (riga->rfind("Content-Length:", 0) == 0) lunghezza = std::stoul(riga->substr(15));
  }
  std::string corpo = lunghezza ? c.LeggiByte(*lunghezza).value_or("") : "";
  // The text "token=" plus the valid token may stand anywhere in the body, so other form fields do
  // not matter. The email in the answer becomes the user name, through username_attribute in
  // oauth2.conf.
  std::string risposta = corpo.find(std::string("token=") + DovecotProva::kTokenValido) != std::string::npos
                             ? std::string("{\"active\":true,\"email\":\"") + DovecotProva::kUtente + "\"}"
                             : std::string("{\"active\":false}");
  c.Invia("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(risposta.size()) + "\r\nConnection: close\r\n\r\n" + risposta);
}

}  // namespace

std::optional<std::filesystem::path> DovecotProva::Programma() { return TrovaProgramma("dovecot"); }

// Dovecot serves POP3 with two programs, pop3-login before sign-in and pop3 after it, so both must
// be found.
bool DovecotProva::ConPop3() { return Programma() && TrovaProgramma("pop3-login") && TrovaProgramma("pop3"); }

namespace {
// Makes the options in a single expression, which the delegating constructor below needs in its
// initializer.
DovecotProva::Opzioni ConPop3Se(bool pop3) {
  DovecotProva::Opzioni o;
  o.Pop3 = pop3;
  return o;
}
}  // namespace

DovecotProva::DovecotProva(bool pop3) : DovecotProva(ConPop3Se(pop3)) {}

DovecotProva::DovecotProva(const Opzioni& opzioni) {
  const bool pop3 = opzioni.Pop3;
  const bool tls = !opzioni.SenzaTls;
  auto programma = Programma();
  if (!programma) throw std::runtime_error("dovecot missing");
  const auto& ca = CaProva::Condivisa();
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the six X in place, so this has to be a
  // writable string.
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/veldovecot-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  cartella_ = modello;
  // Dovecot's unprivileged processes must reach their sockets under base_dir.
  chmod(cartella_.c_str(), 0755);
  // Mail is stored as an ordinary unprivileged user (Dovecot refuses mail access as root). Started by
  // another user, every Dovecot process runs as that user, who owns the mail already, and the login
  // processes cannot be shut in a chroot.
  const bool root = geteuid() == 0;
  // The result points into static storage of the C library. It is used until dovecot.conf is
  // written, so another passwd lookup before then could change it.
  passwd* padrone = root ? getpwnam("nobody") : getpwuid(geteuid());
  if (!padrone) throw std::runtime_error(root ? "no user nobody" : "no entry for this user");
  const group* gruppo = root ? nullptr : getgrgid(getegid());
  if (!root && !gruppo) throw std::runtime_error("no entry for this user's group");
  // Goes into the anvil and login service blocks: an empty chroot value switches Dovecot's default
  // off. As root the text is empty and the default stays.
  const std::string nonChiuso = root ? "" : "  chroot =\n";
  for (const char* d : {"run", "state", "mail", "home"}) std::filesystem::create_directories(cartella_ / d);
  for (const char* d : {"mail", "home"}) {
    // Root has just created these folders, but mail is written as nobody, who must own them.
    if (root && chown((cartella_ / d).c_str(), padrone->pw_uid, padrone->pw_gid) != 0)
      throw std::runtime_error("chown");
  }

  introspezione_ = std::make_unique<ServerFinto>(Introspezione);
  porta_ = PortaLibera();
  if (tls) {
    // Drawn again until it differs from the ports already chosen, since two listeners on one
    // address cannot share a port.
    do portaTls_ = PortaLibera();
    while (portaTls_ == porta_);
  }
  if (pop3) {
    if (!ConPop3()) throw std::runtime_error("dovecot pop3 missing");
    do portaPop3_ = PortaLibera();
    while (portaPop3_ == porta_ || portaPop3_ == portaTls_);
    if (tls) {
      do portaPop3Tls_ = PortaLibera();
      while (portaPop3Tls_ == porta_ || portaPop3Tls_ == portaTls_ || portaPop3Tls_ == portaPop3_);
    }
  }

  std::string uid = std::to_string(padrone->pw_uid), gid = std::to_string(padrone->pw_gid);
  {
    // The braces here and below close each stream, so the file is completely written before
    // Dovecot starts.
    std::ofstream u(cartella_ / "users");
    // Fields in passwd order: name, password, uid, gid, empty gecos, home, empty shell, empty
    // extra fields. {PLAIN} marks the password as stored in clear text.
    u << kUtente << ":{PLAIN}" << kPassword << ":" << uid << ":" << gid << "::" << (cartella_ / "home").string()
      << "::\n";
  }
  {
    std::ofstream o(cartella_ / "oauth2.conf");
    // The attribute names must match the JSON keys Introspezione sends: "active" decides whether
    // the token is accepted, "email" names the user.
    o << "introspection_mode = post\n"
      << "introspection_url = http://127.0.0.1:" << introspezione_->Porta() << "/introspect\n"
      << "username_attribute = email\n"
      << "active_attribute = active\n"
      << "active_value = true\n";
  }
  const std::string c = cartella_.string();
  {
    std::ofstream f(cartella_ / "dovecot.conf");
    // All state lies under the temporary folder, and instance_name carries process id and port, so
    // instances running at the same time stay apart.
    f << "base_dir = " << c << "/run\n"
      << "state_dir = " << c << "/state\n"
      << "instance_name = veltest-" << getpid() << "-" << porta_ << "\n"
      << "log_path = " << c << "/dovecot.log\n"
      << "protocols = imap" << (pop3 ? " pop3" : "") << "\n"
      << "listen = 127.0.0.1, 127.0.0.2";
    for (const auto& altro : opzioni.Certificati) f << ", " << altro.Indirizzo;
    f << "\n"
      << "default_login_user = " << (root ? "dovenull" : padrone->pw_name) << "\n"
      << "default_internal_user = " << (root ? "dovecot" : padrone->pw_name) << "\n";
    if (!root) f << "default_internal_group = " << gruppo->gr_name << "\nservice anvil {\n" << nonChiuso << "}\n";
    f
      << "first_valid_uid = 1\n"
      << "mail_location = maildir:" << c << "/mail/%u\n"
      << "auth_failure_delay = 0\n"
      // Clients sign in with the whole address, as the account autoconfiguration gives it.
      << "auth_username_format = %Ln\n"
      << "ssl = " << (tls ? "yes" : "no") << "\n";
    if (tls)
      f << "ssl_cert = <" << ca.Certificato.string() << "\n"
        << "ssl_key = <" << ca.Chiave.string() << "\n";
    if (!opzioni.CapacitaImap.empty()) f << "imap_capability = " << opzioni.CapacitaImap << "\n";
    // The mechanisms lines divide the work: passwords are checked against the user file, xoauth2
    // tokens through introspection. Either way uid, gid and home come from the one userdb.
    f << "auth_mechanisms = plain login xoauth2\n"
      << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN " << c << "/users\n  mechanisms = plain login\n}\n"
      << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = " << c << "/oauth2.conf\n}\n"
      << "userdb {\n  driver = passwd-file\n  args = " << c << "/users\n}\n"
      << "namespace inbox {\n  inbox = yes\n  separator = " << opzioni.Separatore << "\n"
      << "  mailbox Sent {\n    special_use = \\Sent\n    auto = create\n  }\n"
      << (opzioni.SenzaCestino ? "" : "  mailbox Trash {\n    special_use = \\Trash\n    auto = create\n  }\n")
      << "  mailbox Drafts {\n    special_use = \\Drafts\n    auto = subscribe\n  }\n";
    for (const auto& [nome, uso] : opzioni.CartelleSpeciali)
      f << "  mailbox \"" << nome << "\" {\n    special_use = " << uso << "\n    auto = create\n  }\n";
    f << "}\n"
      << "service imap-login {\n" << nonChiuso << "  inet_listener imap {\n    port = " << porta_ << "\n  }\n";
    if (tls) f << "  inet_listener imaps {\n    port = " << portaTls_ << "\n    ssl = yes\n  }\n";
    f << "}\n";
    // A local block applies to connections arriving at that address; the others get the test CA's
    // certificate set above.
    for (const auto& altro : opzioni.Certificati)
      f << "local " << altro.Indirizzo << " {\n  ssl_cert = <" << altro.Certificato.string() << "\n  ssl_key = <"
        << altro.Chiave.string() << "\n}\n";
    // Placed after the general settings because Dovecot takes the last value of a repeated
    // setting, so a test can override them here.
    f << opzioni.Configurazione << "\n";
    if (pop3) {
      f << "service pop3-login {\n" << nonChiuso << "  inet_listener pop3 {\n    port = " << portaPop3_ << "\n  }\n";
      if (tls) f << "  inet_listener pop3s {\n    port = " << portaPop3Tls_ << "\n    ssl = yes\n  }\n";
      f << "}\n";
    }
  }
  // -F keeps the master in the foreground, so processo_ holds the server and not a parent that
  // forks and exits.
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{programma->string(), "-F", "-c", c + "/dovecot.conf"},
      std::map<std::string, std::string>{}, cartella_ / "stdout.log");
  // Ports of services that were not asked for are still 0, so they are not waited for.
  if (!AttendiPorta(porta_) || (tls && !AttendiPorta(portaTls_)) || (pop3 && (!AttendiPorta(portaPop3_) || (tls && !AttendiPorta(portaPop3Tls_)))))
    throw std::runtime_error("dovecot did not start: " + Registro() + Leggi(cartella_ / "stdout.log"));
}

DovecotProva::~DovecotProva() {
  processo_.reset();
  introspezione_.reset();
  // With an error code remove_all reports failure without throwing a filesystem error, which must
  // not leave a destructor.
  std::error_code ec;
  std::filesystem::remove_all(cartella_, ec);
}

std::string DovecotProva::Consegna(const std::string& cartella, const std::string& messaggio) const {
  auto lda = TrovaProgramma("dovecot-lda");
  if (!lda) return "dovecot-lda missing";
  // Shared by all instances in the process; it gives each delivery its own file, which stays until
  // the destructor removes the folder.
  static int conta = 0;
  auto file = cartella_ / ("consegna-" + std::to_string(++conta) + ".eml");
  {
    std::ofstream f(file, std::ios::binary);
    f << messaggio;
  }
  std::string uscita;
  // The shell is there for the input redirection. The values arrive as $0 to $4 and are not pasted
  // into the command, so blanks and quotes in a folder name do no harm. With exec, the exit code
  // is that of dovecot-lda.
  int rc = Esegui({"/bin/sh", "-c", "exec \"$0\" -c \"$1\" -d \"$2\" -m \"$3\" < \"$4\"", lda->string(),
                   (cartella_ / "dovecot.conf").string(), kUtente, cartella, file.string()},
                  &uscita);
  return rc == 0 ? std::string() : "dovecot-lda exit " + std::to_string(rc) + ": " + uscita;
}

std::string DovecotProva::Svuota() const {
  auto doveadm = TrovaProgramma("doveadm");
  if (!doveadm) return "doveadm missing";
  std::string uscita;
  const int rc = Esegui({doveadm->string(), "-c", (cartella_ / "dovecot.conf").string(), "expunge", "-u", kUtente,
                         "mailbox", "*", "all"},
                        &uscita);
  return rc == 0 ? std::string() : "doveadm exit " + std::to_string(rc) + ": " + uscita;
}

std::string DovecotProva::Registro() const { return Leggi(cartella_ / "dovecot.log"); }

}  // namespace velpeer
