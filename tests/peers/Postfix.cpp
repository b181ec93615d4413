/*
 * Writes a private Postfix configuration into a temporary folder, starts the server on a loopback
 * port and waits until that port answers. The constructor writes main.cf, the recipient table and
 * master.cf before it starts the process, because Postfix reads them as it comes up. Failure is
 * reported through Pronto, not by an exception, so a test checks that first and reads Registro for
 * the cause. The destructor stops the daemons with Postfix's own command before the temporary
 * folder goes.
 */
#include "tests/peers/Postfix.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/peers/CaProva.h"

namespace velpeer {

bool PostfixProva::Presente() { return std::filesystem::exists("/usr/sbin/postfix") && getpwnam("postfix") != nullptr; }

bool PostfixProva::Avviabile() { return geteuid() == 0; }

PostfixProva::PostfixProva(const Opzioni& opzioni) {
  namespace fs = std::filesystem;
  const fs::path d = dir_.Percorso();
  // The daemons run as "postfix": they must reach the queue through this folder.
  ::chmod(d.c_str(), 0755);
  fs::create_directories(d / "etc");
  fs::create_directories(d / "spool");
  fs::create_directories(d / "data");
  if (const passwd* pw = getpwnam("postfix")) {
    // A failed chown ends the constructor here: porta_ stays 0, pronto_ false and p_ null.
    if (::chown((d / "data").c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  }
  const auto& ca = CaProva::Condivisa();
  porta_ = PortaLibera();
  {
    std::ofstream f(d / "etc" / "main.cf");
    // With mydestination empty nothing is delivered locally, so accepted mail goes to relayhost,
    // whose square brackets turn off the MX lookup. The texthash table is read as plain text and
    // needs no postmap run. maillog_file must lie under one of maillog_file_prefixes, hence the
    // entry for this folder.
    f << "compatibility_level = 3.6\n"
      << "queue_directory = " << (d / "spool").string() << "\n"
      << "data_directory = " << (d / "data").string() << "\n"
      << "mail_owner = postfix\nsetgid_group = postdrop\n"
      << "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n"
      << "myhostname = mta.esempio.test\nmydestination =\nalias_maps =\nalias_database =\n"
      << "relay_domains = esempio.test\n"
      << "relayhost = [127.0.0.1]:" << opzioni.PortaInoltro << "\n"
      << "mynetworks = 127.0.0.0/8\n"
      << "smtpd_relay_restrictions = permit_mynetworks, reject_unauth_destination\n"
      << "smtpd_recipient_restrictions = check_recipient_access texthash:" << (d / "etc" / "accessi").string() << "\n"
      << "smtpd_tls_security_level = may\n"
      << "smtpd_tls_cert_file = " << ca.Certificato.string() << "\n"
      << "smtpd_tls_key_file = " << ca.Chiave.string() << "\n"
      << "smtpd_tls_loglevel = 1\n"
      << "smtp_dns_support_level = disabled\nsmtp_tls_security_level = none\n"
      << "maillog_file_prefixes = " << d.string() << "\n"
      << "maillog_file = " << (d / "postfix.log").string() << "\n";
    if (opzioni.LimiteDestinatari > 0) f << "smtpd_recipient_limit = " << opzioni.LimiteDestinatari << "\n";
  }
  {
    std::ofstream f(d / "etc" / "accessi");
    for (const auto& [indirizzo, azione] : opzioni.Accessi) f << indirizzo << " " << azione << "\n";
  }
  {
    std::ofstream f(d / "etc" / "master.cf");
    // The fifth column is "n" throughout: no service runs in a chroot, so full paths under the
    // test's folder work. The postlog service is what writes maillog_file.
    f << "127.0.0.1:" << porta_ << " inet n - n - - smtpd\n"
      << "pickup unix n - n 60 1 pickup\ncleanup unix n - n - 0 cleanup\nqmgr unix n - n 300 1 qmgr\n"
      << "tlsmgr unix - - n 1000? 1 tlsmgr\nrewrite unix - - n - - trivial-rewrite\n"
      << "bounce unix - - n - 0 bounce\ndefer unix - - n - 0 bounce\ntrace unix - - n - 0 bounce\n"
      << "verify unix - - n - 1 verify\nflush unix n - n 1000? 0 flush\nproxymap unix - - n - - proxymap\n"
      << "smtp unix - - n - - smtp\nrelay unix - - n - - smtp\nshowq unix n - n - - showq\n"
      << "error unix - - n - - error\nretry unix - - n - - error\ndiscard unix - - n - - discard\n"
      << "anvil unix - - n - 1 anvil\nscache unix - - n - 1 scache\npostlog unix-dgram n - n - 1 postlogd\n";
  }
  p_ = std::make_unique<Processo>(std::vector<std::string>{"/usr/sbin/postfix", "-c", (d / "etc").string(), "start-fg"},
                                  std::map<std::string, std::string>{}, d / "avvio.log");
  // False when nothing accepts within AttendiPorta's default limit.
  pronto_ = AttendiPorta(porta_);
}

PostfixProva::~PostfixProva() {
  // The master leaves the starting command's process group (its own session): stop it through its
  // pid file, with its daemons, before anything else.
  (void)Esegui({"/usr/sbin/postfix", "-c", (dir_.Percorso() / "etc").string(), "abort"});
  // p_ is null when the constructor returned early.
  if (p_) p_->Termina();
}

std::string PostfixProva::Registro() const {
  std::string r;
  // The starting command's output comes first, then the mail log. A start that fails early may
  // leave no postfix.log, so a missing file is skipped.
  for (const char* n : {"avvio.log", "postfix.log"}) {
    std::error_code ec;
    if (std::filesystem::exists(dir_.Percorso() / n, ec)) r += veltest::LeggiFile(dir_.Percorso() / n);
  }
  return r;
}

}  // namespace velpeer
