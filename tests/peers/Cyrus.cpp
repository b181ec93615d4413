/*
 * Runs a private Cyrus IMAP and JMAP server on loopback, with its configuration, mail store,
 * password database and log all under one temporary folder. Set-up goes in a fixed order: folders
 * and ports, the two configuration files, the SASL user, ownership, the master process, and last a
 * script run over IMAP that prepares the mailboxes. Later calls fill mailboxes through that same
 * script, while JMAP clients start from UrlSessione(). Outgoing mail goes to the SMTP port handed
 * to the constructor.
 */
#include "tests/peers/Cyrus.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "tests/support/VelTest.h"

namespace velpeer {

namespace {

std::filesystem::path CyrusBin(const std::filesystem::path& radice) { return radice / "usr/lib/cyrus/bin"; }

}  // namespace

std::optional<std::filesystem::path> CyrusProva::Radice() {
  const char* v = getenv("VELASTRO_PEERS_DIR");
  // An empty variable counts as unset, so both cases fall back to the default folder.
  std::filesystem::path radice = v && *v ? v : "/usr/local/lib/velastro-peers";
  // All four programs must be executable, otherwise the result is nullopt and the constructor
  // throws.
  for (const char* p : {"master", "imapd", "httpd", "ctl_cyrusdb"})
    if (access((CyrusBin(radice) / p).c_str(), X_OK) != 0) return std::nullopt;
  if (!TrovaProgramma("saslpasswd2")) return std::nullopt;
  return radice;
}

CyrusProva::CyrusProva(int portaSmtp) {
  auto radice = Radice();
  if (!radice) throw std::runtime_error("cyrus missing");
  radice_ = *radice;
  const char* tmp = getenv("TMPDIR");
  std::string modello = std::string(tmp && *tmp ? tmp : "/tmp") + "/velcyrus-XXXXXX";
  if (!mkdtemp(modello.data())) throw std::runtime_error("mkdtemp");
  cartella_ = modello;
  // A constructor that throws never gets its destructor run, so a failed start is cleaned up here,
  // in the same order as in the destructor, before the error goes on to the caller.
  try {
    Avvia(portaSmtp);
  } catch (...) {
    processo_.reset();
    std::error_code ec;
    std::filesystem::remove_all(cartella_, ec);
    throw;
  }
}

void CyrusProva::Avvia(int portaSmtp) {
  // mkdtemp makes the folder with mode 0700. When the tests run as root, the server's processes
  // run as another user and could not enter it without this.
  chmod(cartella_.c_str(), 0755);
  // Cyrus refuses to run as root: as root its processes become "nobody".
  const bool root = geteuid() == 0;
  passwd* utente = root ? getpwnam("nobody") : getpwuid(geteuid());
  if (!utente) throw std::runtime_error("no user for cyrus");
  const std::string c = cartella_.string();
  for (const char* d : {"conf", "spool", "sieve", "run"}) std::filesystem::create_directories(cartella_ / d);
  portaImap_ = PortaLibera();
  // Nothing listens on the first port yet, so the second call may return the same number; the loop
  // repeats until the two differ.
  do portaHttp_ = PortaLibera();
  while (portaHttp_ == portaImap_);

  {
    // The stream is closed at the end of this block, so the whole configuration is written before
    // any Cyrus program reads it.
    std::ofstream f(cartella_ / "imapd.conf");
    f << "configdirectory: " << c << "/conf\n"
      << "defaultpartition: default\n"
      << "partition-default: " << c << "/spool\n"
      << "sievedir: " << c << "/sieve\n"
      << "servername: localhost\n"
      << "cyrus_user: " << utente->pw_name << "\n"
      << "admins: admin\n"
      // A mailbox removed is gone at once: kept aside (the server's default) under a name made of
      // its own and the second it went, a mailbox of the same name made and removed again within
      // that second is refused with "Mailbox already exists".
      << "delete_mode: immediate\n"
      // Plain-text sign-in without TLS: the test talks plain HTTP and IMAP on loopback.
      << "allowplaintext: yes\n"
      << "sasl_pwcheck_method: auxprop\n"
      << "sasl_auxprop_plugin: sasldb\n"
      << "sasl_sasldb_path: " << c << "/sasldb2\n"
      << "sasl_mech_list: PLAIN LOGIN\n"
      << "httpmodules: jmap\n"
      // Offers Blob/get (under Cyrus's own capability name), through which clients read many
      // messages in one request.
      << "jmap_nonstandard_extensions: yes\n"
      << "conversations: yes\n"
      << "unixhierarchysep: yes\n"
      << "altnamespace: yes\n"
      << "autocreate_quota: 0\n"
      << "lmtpsocket: " << c << "/run/lmtp\n"
      << "idlesocket: " << c << "/run/idle\n"
      << "notifysocket: " << c << "/run/notify\n"
      << "smtp_backend: host\n"
      << "smtp_host: 127.0.0.1:" << portaSmtp << "\n";
  }
  const std::string bin = CyrusBin(radice_).string();
  // Passed to each Cyrus command so that it reads this configuration and not the system-wide one.
  const std::string conf = " -C " + c + "/imapd.conf";
  {
    std::ofstream f(cartella_ / "cyrus.conf");
    f << "START {\n  recover cmd=\"" << bin << "/ctl_cyrusdb -r" << conf << "\"\n}\n"
      << "SERVICES {\n"
      << "  imap cmd=\"" << bin << "/imapd" << conf << "\" listen=\"127.0.0.1:" << portaImap_ << "\" prefork=0\n"
      << "  http cmd=\"" << bin << "/httpd" << conf << "\" listen=\"127.0.0.1:" << portaHttp_ << "\" prefork=0\n"
      << "}\n"
      << "EVENTS {\n  checkpoint cmd=\"" << bin << "/ctl_cyrusdb -c" << conf << "\" period=30\n}\n";
  }
  std::string uscita;
  // The password reaches saslpasswd2 on standard input (-p), and printf '%s' adds no newline that
  // could become part of it. The values travel as positional parameters, $1 password, $2 database,
  // $3 user and $4 program, so the shell does not interpret special characters in them.
  int rc = Esegui({"/bin/sh", "-c", "printf '%s' \"$1\" | \"$4\" -p -c -f \"$2\" -u localhost \"$3\"", "sh",
                   kPassword, c + "/sasldb2", kUtente, TrovaProgramma("saslpasswd2")->string()},
                  &uscita);
  if (rc != 0) throw std::runtime_error("saslpasswd2: " + uscita);
  // Has to follow the steps above: the configuration files and sasldb2 were created by root, and
  // the walk changes only what exists by now. The iterator does not yield cartella_ itself, which
  // keeps its owner and is reachable through its 0755 mode.
  if (root) {
    for (const auto& voce : std::filesystem::recursive_directory_iterator(cartella_))
      if (chown(voce.path().c_str(), utente->pw_uid, utente->pw_gid) != 0) throw std::runtime_error("chown");
  }

  // The private libraries come first in the search path. With LD_LIBRARY_PATH set to /a the result
  // is librerie, a colon and /a; when it is unset or empty no colon is added, because the loader
  // reads an empty entry as the current directory.
  const std::string librerie = (radice_ / "usr/lib/x86_64-linux-gnu").string();
  const char* ld = getenv("LD_LIBRARY_PATH");
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{bin + "/master", "-M", c + "/cyrus.conf", "-C", c + "/imapd.conf", "-p",
                               c + "/run/master.pid"},
      std::map<std::string, std::string>{{"LD_LIBRARY_PATH", librerie + (ld && *ld ? ":" + std::string(ld) : "")}},
      cartella_ / "master.log");
  // Both services must answer before the script signs in. On failure the master's log goes into
  // the exception, since the folder holding it is about to be deleted.
  if (!AttendiPorta(portaImap_) || !AttendiPorta(portaHttp_))
    throw std::runtime_error("cyrus did not start: " + Registro());
  // The first sign-in creates the INBOX; the other mailboxes get their special use.
  if (std::string e = Imap({"prepara"}); !e.empty()) throw std::runtime_error("cyrus user set-up: " + e);
}

CyrusProva::~CyrusProva() {
  // The process goes first, because its files live in the folder removed next.
  processo_.reset();
  std::error_code ec;
  std::filesystem::remove_all(cartella_, ec);
}

std::string CyrusProva::UrlSessione() const {
  return "http://127.0.0.1:" + std::to_string(portaHttp_) + "/.well-known/jmap";
}

std::string CyrusProva::Registro() const {
  // Also called while an error message is being built, so a log that cannot be read gives an empty
  // string and does not hide the first error.
  try {
    return veltest::LeggiFile(cartella_ / "master.log");
  } catch (const std::exception&) {
    return {};
  }
}

std::string CyrusProva::Imap(const std::vector<std::string>& argomenti) const {
  std::vector<std::string> argv{"/usr/bin/python3", veltest::Fixture("peers/cyrus_imap.py").string(),
                                std::to_string(portaImap_), kUtente, kPassword};
  argv.insert(argv.end(), argomenti.begin(), argomenti.end());
  std::string uscita;
  int rc = Esegui(argv, &uscita);
  // Empty means success, and callers test for that. An exit code of 1 with output "NO" gives "rc
  // 1: NO", so a failure is never empty even if the script prints nothing.
  return rc == 0 ? std::string() : "rc " + std::to_string(rc) + ": " + uscita;
}

std::string CyrusProva::Aggiungi(const std::string& cartella, const std::string& messaggio) const {
  // Shared by all instances in the program, so successive calls use aggiungi-1.eml, aggiungi-2.eml
  // and so on.
  static int conta = 0;
  auto file = cartella_ / ("aggiungi-" + std::to_string(++conta) + ".eml");
  veltest::ScriviFile(file, messaggio);
  std::string e = Imap({"aggiungi", cartella, file.string()});
  // The script has finished by now, as Imap waits for its exit code, so the file can go whether or
  // not the call succeeded.
  std::filesystem::remove(file);
  return e;
}

// A single script run serves the whole call, with both numbers passed as decimal text; the result
// follows Imap's rule, empty on success.
std::string CyrusProva::Riempi(const std::string& cartella, int n, int primo) const {
  return Imap({"riempi", cartella, std::to_string(n), std::to_string(primo)});
}

}  // namespace velpeer
