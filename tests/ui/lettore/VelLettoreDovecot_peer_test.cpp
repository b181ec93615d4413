// The reader pane over mail that came through a real IMAP synchronisation: Dovecot holds the
// messages (plain rows, gpg- and openssl-made secured mail, newsletters, an invitation, a thread),
// the engine fetches them into a fresh profile for every test, and the pane shows them: quick
// selections, the read-ahead order (read from the archive's own files with inotify), damaged
// message files, "Testo" for every pane, a thread across INBOX and Sent and the security lines.
// Remote images come from a loopback HTTPS server with the test CA's certificate (blocked, shown,
// trusted, a fetch outlived by its message); one-click unsubscribing posts to the same server (an
// untrusted certificate falls back to the mail), mail unsubscribing and invitation answers go to
// aiosmtpd; with the SMTP server gone they wait in the outbox and the pane says so. "Metti in
// agenda" opens the event editor. All peers start once for the whole program.

#include "ui/lettore/VelLettore.h"

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaInvitiCalendario.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WTempo.h"
#include "groupware/calservizio/VelCalendario.h"
#include "mail/archive/WMailTable.h"
#include "net/http/WHttp.h"
#include "mail/store/WMailStore.h"
#include "security/stores/VelCertificati.h"
#include "security/stores/VelChiaviPgp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/GnuPg.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelDialoghiProva.h"
#include "tests/ui/lettore/VelBancoLettore.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/calendario/EventoWindow.h"
#include "ui/calendario/VelCalendarioUi.h"
#include "ui/html/WHtmlView.h"
#include "ui/lettore/MessageWindow.h"

namespace fs = std::filesystem;

namespace vellettoredovecot_peer_test {

const char* const kMio = "io@esempio.test";
// The plain rows "Riga 1" to "Riga 8". The suite dates them 7 + i December, from the 8th to the
// 15th, so the highest number is the newest.
const int kRighe = 8;

// Puts a CR before each LF that lacks one and leaves existing pairs alone: "a\nb\r\n" becomes
// "a\r\nb\r\n". The gpg and openssl output may end its lines with a bare LF, while the messages
// are built with CRLF.
std::string Crlf(std::string_view s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) r += '\r';
    r += s[i];
  }
  return r;
}

// The header block without its closing blank line: the caller adds Content-Type and the blank
// line. The Message-ID is a hash of the subject, so two messages with one subject would share an
// id. `extra` must be empty or end with CRLF, since MIME-Version follows it directly.
std::string Testa(const std::string& oggetto, const std::string& da,
                  const std::string& data = "Wed, 16 Dec 2026 09:00:00 +0100", const std::string& extra = "") {
  return "From: " + da + "\r\nTo: Io Stesso <io@esempio.test>\r\nSubject: " + oggetto + "\r\nDate: " + data +
         "\r\nMessage-ID: <" + std::to_string(std::hash<std::string>{}(oggetto)) + "@esempio.test>\r\n" + extra +
         "MIME-Version: 1.0\r\n";
}

// A complete message with a single part; `tipo` switches the body between plain text and HTML.
std::string Semplice(const std::string& oggetto, const std::string& corpo,
                     const std::string& da = "Anna Rossi <anna@esempio.test>",
                     const std::string& data = "Wed, 16 Dec 2026 09:00:00 +0100", const std::string& extra = "",
                     const std::string& tipo = "text/plain") {
  return Testa(oggetto, da, data, extra) + "Content-Type: " + tipo + "; charset=utf-8\r\n\r\n" + corpo + "\r\n";
}

// The secured messages, made once with gpg and openssl; the keys and the certificate the engine of
// every test imports.
struct Sicure {
  std::unique_ptr<velpeer::GnuPg> gpg;
  std::string anna, bruno;
  veltest::CartellaTemporanea d;
  std::vector<std::pair<std::string, std::string>> messaggi;  // subject → bytes
  // Set on the last line of Prepara, so it is true only when each message exists. While false, the
  // suite delivers none of them and SetUp imports no keys.
  bool pronte = false;

  // Writes the data to in.txt, runs gpg and returns out.asc. The old output is removed first,
  // because gpg does not simply overwrite an existing file. The common options go in front and the
  // input file last, where gpg expects it. Both files are reused by the next call, so the result
  // is returned as a copy; a failure throws with gpg's log.
  std::string Gpg(std::vector<std::string> argomenti, const std::string& dati) {
    const fs::path in = gpg->Scrivi("in.txt", dati), out = gpg->File("out.asc");
    fs::remove(out);
    argomenti.insert(argomenti.begin(), {"--trust-model", "always", "--armor", "--output", out.string()});
    argomenti.push_back(in.string());
    std::string log;
    if (gpg->Gpg(argomenti, &log) != 0) throw std::runtime_error("gpg: " + log);
    return gpg->Leggi("out.asc");
  }
  // Runs the line in the temporary folder, which is why the openssl commands use bare file names.
  // True means exit code 0; the output is dropped.
  bool Shell(const std::string& riga) { return velpeer::Shell(riga + " >/dev/null 2>&1", d.Percorso()) == 0; }

  void Prepara() {
    gpg = std::make_unique<velpeer::GnuPg>();
    const std::string io = gpg->NuovaChiave("Io Stesso <io@esempio.test>", "ed25519", "sign", "cv25519");
    anna = gpg->NuovaChiave("Anna Rossi <anna@esempio.test>", "ed25519", "sign", "cv25519");
    bruno = gpg->NuovaChiave("Bruno <bruno@esempio.test>", "ed25519", "sign", "cv25519");
    std::string out;
    gpg->Gpg({"--armor", "--output", (d / "io.asc").string(), "--export-secret-keys", io}, &out);
    // Our secret key and Anna's public one leave the gpg home. Bruno's is not exported, which is
    // what makes "PGP ignota" a signature by a key the engine does not have.
    gpg->Gpg({"--armor", "--output", (d / "anna.asc").string(), "--export", anna}, &out);

    // A whole MIME part, headers included and with CRLF line ends, because a signature in
    // multipart/signed covers exactly these bytes. The same part is what the encrypted messages
    // contain, so opening them yields a typed body.
    const std::string parte = "Content-Type: text/plain; charset=utf-8\r\n\r\nfirmato da anna\r\n";
    const std::string firma = Gpg({"--local-user", anna, "--digest-algo", "SHA256", "--detach-sign"}, parte);
    const std::string firmaBruno = Gpg({"--local-user", bruno, "--digest-algo", "SHA256", "--detach-sign"}, parte);
    // The CRLF put before the second "--SS" belongs to the boundary and not to the signed part,
    // which already ends with its own. Leaving it out would take a line end away from the signed
    // bytes and break the signature.
    const auto firmata = [&](const std::string& oggetto, const std::string& da, const std::string& p,
                             const std::string& f) {
      return Testa(oggetto, da) +
             "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\"; "
             "boundary=\"SS\"\r\n\r\n--SS\r\n" +
             p + "\r\n--SS\r\nContent-Type: application/pgp-signature\r\n\r\n" + Crlf(f) + "\r\n--SS--\r\n";
    };
    // The two parts of PGP/MIME encryption in their fixed order: the control part with "Version:
    // 1", then the armoured data.
    const auto cifrata = [&](const std::string& oggetto, const std::string& armatura) {
      return Testa(oggetto, "Anna Rossi <anna@esempio.test>") +
             "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"EE\"\r\n\r\n"
             "--EE\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n"
             "--EE\r\nContent-Type: application/octet-stream\r\n\r\n" +
             Crlf(armatura) + "\r\n--EE--\r\n";
    };
    // Changed after signing but sent with the signature of the untouched text. The replacement has
    // the same length, so only the wording differs: "firmato da ANNA".
    std::string manomessa = parte;
    manomessa.replace(manomessa.find("anna"), 4, "ANNA");
    messaggi.emplace_back("PGP firmata", firmata("PGP firmata", "Anna Rossi <anna@esempio.test>", parte, firma));
    messaggi.emplace_back("PGP manomessa",
                          firmata("PGP manomessa", "Anna Rossi <anna@esempio.test>", manomessa, firma));
    messaggi.emplace_back("PGP ignota", firmata("PGP ignota", "Bruno <bruno@esempio.test>", parte, firmaBruno));
    messaggi.emplace_back("PGP cifrata", cifrata("PGP cifrata", Gpg({"--recipient", kMio, "--encrypt"}, parte)));
    messaggi.emplace_back("PGP cifrata e firmata",
                          cifrata("PGP cifrata e firmata",
                                  Gpg({"--local-user", anna, "--recipient", kMio, "--sign", "--encrypt"}, parte)));

    // S/MIME: a CA, Anna's and our certificates, made and used with the openssl command.
    const auto certificato = [&](const std::string& nome, const std::string& email) {
      // The extensions tie the certificate to the mail address and allow it to sign and to receive
      // encrypted mail, without being an authority itself.
      veltest::ScriviFile(d / (nome + ".ext"), "subjectAltName=email:" + email +
                                                   "\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                                                   "extendedKeyUsage=emailProtection\nbasicConstraints=CA:FALSE\n");
      return Shell("openssl req -newkey rsa:2048 -nodes -keyout " + nome + ".key -out " + nome +
                   ".csr -subj '/CN=" + nome + "'") &&
             Shell("openssl x509 -req -in " + nome + ".csr -CA Ca.pem -CAkey Ca.key -CAcreateserial -out " + nome +
                   ".pem -days 30 -extfile " + nome + ".ext");
    };
    veltest::ScriviFile(d / "parte.txt", "Content-Type: text/plain\r\n\r\nciao S/MIME\r\n");
    // Each step needs the files of the one before: the CA, then the two certificates it issues,
    // then our PKCS#12 bundle and the two messages. The && chain stops at the first failure, and
    // the check below throws. SetUp opens the bundle with the same password "segreta".
    const bool ok =
        Shell(
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout Ca.key -out Ca.pem -days 30 -subj '/CN=Ca Posta' "
            "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign") &&
        certificato("Anna", "anna@esempio.test") && certificato("Io", kMio) &&
        Shell("openssl pkcs12 -export -inkey Io.key -in Io.pem -out io.p12 -passout pass:segreta") &&
        Shell(
            "openssl cms -sign -in parte.txt -signer Anna.pem -inkey Anna.key -from 'Anna Rossi <anna@esempio.test>' "
            "-to io@esempio.test -subject 'SMIME firmata' -out firmata.eml") &&
        Shell(
            "openssl cms -encrypt -aes256 -in parte.txt -from 'Anna Rossi <anna@esempio.test>' -to io@esempio.test "
            "-subject 'SMIME cifrata' -out cifrata.eml Io.pem");
    if (!ok) throw std::runtime_error("openssl non ha preparato i certificati");
    // openssl writes From, To and Subject but no Date, so one is put in front. It is also the day
    // against which the dated certificates further down lie too early or too late.
    const auto conData = [](std::string m) { return "Date: Wed, 16 Dec 2026 09:00:00 +0100\r\n" + Crlf(m); };
    messaggi.emplace_back("SMIME firmata", conData(veltest::LeggiFile(d / "firmata.eml")));
    messaggi.emplace_back("SMIME cifrata", conData(veltest::LeggiFile(d / "cifrata.eml")));

    // Signers whose keys changed after they signed, on a clock set by hand: Dario's signing subkey
    // revoked, Franco's given an expiry before his signature; Elena's valid key signing a mail
    // whose From names Anna.
    const auto chiaveConSottochiave = [&](const std::string& uid, const std::string& email) {
      std::string log;
      if (gpg->Gpg({"--passphrase", "", "--faked-system-time", "20240101T000000", "--quick-gen-key", uid, "ed25519",
                    "cert", "never"},
                   &log) != 0)
        throw std::runtime_error("gpg: " + log);
      const std::string fpr = gpg->Impronta(email);
      if (gpg->Gpg({"--passphrase", "", "--faked-system-time", "20240101T000100", "--quick-add-key", fpr, "ed25519",
                    "sign", "never"},
                   &log) != 0)
        throw std::runtime_error("gpg: " + log);
      return fpr;
    };
    // Finds the subkey's fingerprint in gpg's colon listing. The searched text is 13 characters
    // long (a line break, "fpr" and nine colons) and the 40 hex digits follow it. The primary
    // comes first and the subkey second; any count other than two throws.
    const auto sottochiave = [&](const std::string& fpr) {
      std::string elenco;
      gpg->Gpg({"--with-colons", "--list-keys", fpr}, &elenco);
      std::vector<std::string> impronte;
      for (size_t i = 0; (i = elenco.find("\nfpr:::::::::", i)) != std::string::npos; ++i)
        impronte.push_back(elenco.substr(i + 13, 40));
      if (impronte.size() != 2) throw std::runtime_error("gpg: " + elenco);
      return impronte[1];
    };
    const std::string dario = chiaveConSottochiave("Dario <dario@esempio.test>", "dario@esempio.test");
    const std::string franco = chiaveConSottochiave("Franco <franco@esempio.test>", "franco@esempio.test");
    // Dario and Franco both sign on a clock set to 1 February 2024, before their subkeys are
    // touched: gpg would not sign with a subkey already revoked or expired.
    const std::string firmaDario =
        Gpg({"--faked-system-time", "20240201T000000", "--local-user", dario, "--digest-algo", "SHA256", "--detach-sign"},
            parte);
    const std::string firmaFranco = Gpg(
        {"--faked-system-time", "20240201T000000", "--local-user", franco, "--digest-algo", "SHA256", "--detach-sign"},
        parte);
    std::string log;
    // The lines piped to gpg answer its key editor: select subkey 1, revoke it, confirm, reason 0,
    // an empty description, confirm, save. "--homedir ." works because the command runs in gpg's
    // home. Franco's subkey then gets the expiry 15 January 2024, on a clock set to 10 January, so
    // his signature of 1 February falls after it.
    if (velpeer::Shell("printf 'key 1\\nrevkey\\ny\\n0\\n\\ny\\nsave\\n' | gpg --homedir . --batch --yes --no-tty "
                       "--pinentry-mode loopback --passphrase '' --command-fd 0 --edit-key " + dario,
                       gpg->Casa(), &log) != 0 ||
        gpg->Gpg({"--passphrase", "", "--faked-system-time", "20240110T000000", "--quick-set-expire", franco,
                  "2024-01-15", sottochiave(franco)},
                 &log) != 0)
      throw std::runtime_error("gpg: " + log);
    const std::string elena = gpg->NuovaChiave("Elena <elena@esempio.test>", "ed25519", "sign", "cv25519");
    const std::string firmaElena = Gpg({"--local-user", elena, "--digest-algo", "SHA256", "--detach-sign"}, parte);
    // Exported only now, so that the files carry the revocation and the new expiry. Taken before
    // the edits, they would hand the engine two keys in good order.
    for (const auto& [nome, fpr] : std::vector<std::pair<std::string, std::string>>{
             {"dario", dario}, {"franco", franco}, {"elena", elena}})
      gpg->Gpg({"--armor", "--output", (d / (nome + ".asc")).string(), "--export", fpr}, &log);
    messaggi.emplace_back("PGP sottochiave revocata", firmata("PGP sottochiave revocata", "Dario <dario@esempio.test>",
                                                             parte, firmaDario));
    messaggi.emplace_back("PGP sottochiave scaduta", firmata("PGP sottochiave scaduta", "Franco <franco@esempio.test>",
                                                            parte, firmaFranco));
    // Anna's own key, with a signing date set before the key was made.
    const std::string firmaPrima = Gpg({"--faked-system-time", "20200101T000000", "--ignore-time-conflict", "--local-user",
                                        anna, "--digest-algo", "SHA256", "--detach-sign"},
                                       parte);
    messaggi.emplace_back("PGP datata prima della chiave",
                          firmata("PGP datata prima della chiave", "Anna Rossi <anna@esempio.test>", parte, firmaPrima));
    messaggi.emplace_back("PGP mittente falso",
                          firmata("PGP mittente falso", "Anna Rossi <anna@esempio.test>", parte, firmaElena));

    // S/MIME signers whose certificates were valid only before the mail (Gino) or only after it
    // (Ugo), both issued by the same authority.
    veltest::ScriviFile(d / "ca.cnf",
                        "[ca]\ndefault_ca=c\n[c]\ndatabase=index.txt\nnew_certs_dir=.\nserial=serial\n"
                        "default_md=sha256\npolicy=p\nunique_subject=no\n[p]\ncommonName=supplied\n");
    // The issued-certificates index starts empty and the serial file must hold a first number;
    // both have to exist before the first "openssl ca".
    veltest::ScriviFile(d / "index.txt", "");
    veltest::ScriviFile(d / "serial", "1000\n");
    // Request, dated certificate, signed message, in that order. The name doubles as file name,
    // certificate name and the end of the subject, so "Gino" gives Gino.pem and "SMIME Gino".
    const auto datato = [&](const std::string& nome, const std::string& email, const std::string& da,
                            const std::string& a) {
      veltest::ScriviFile(d / (nome + ".ext"), "subjectAltName=email:" + email +
                                                   "\nkeyUsage=critical,digitalSignature,keyEncipherment\n"
                                                   "extendedKeyUsage=emailProtection\nbasicConstraints=CA:FALSE\n");
      return Shell("openssl req -newkey rsa:2048 -nodes -keyout " + nome + ".key -out " + nome + ".csr -subj '/CN=" +
                   nome + "'") &&
             Shell("openssl ca -batch -config ca.cnf -cert Ca.pem -keyfile Ca.key -in " + nome + ".csr -out " + nome +
                   ".pem -startdate " + da + " -enddate " + a + " -extfile " + nome + ".ext") &&
             Shell("openssl cms -sign -in parte.txt -signer " + nome + ".pem -inkey " + nome + ".key -from '" + nome +
                   " <" + email + ">' -to io@esempio.test -subject 'SMIME " + nome + "' -out " + nome + ".eml");
    };
    // Gino's certificate runs from January to February 2024 and Ugo's from 2030 to 2031, so
    // neither covers the mail's date of 16 December 2026.
    if (!datato("Gino", "gino@esempio.test", "20240101000000Z", "20240201000000Z") ||
        !datato("Ugo", "ugo@esempio.test", "20300101000000Z", "20310101000000Z"))
      throw std::runtime_error("openssl non ha preparato i certificati datati");
    messaggi.emplace_back("SMIME Gino", conData(veltest::LeggiFile(d / "Gino.eml")));
    messaggi.emplace_back("SMIME Ugo", conData(veltest::LeggiFile(d / "Ugo.eml")));
    pronte = true;
  }
};

// An invitation as a calendar part inside a mixed message. Our address is the attendee with
// NEEDS-ACTION, so the card can offer the answers; the organizer's address is where the REPLY has
// to go, and the UID is what the calendar is asked about at the end of the outbox test.
const char* const kInvito =
    "From: Lucia Bianchi <lucia@ditta.test>\r\nTo: io@esempio.test\r\nSubject: Invito: Riunione\r\n"
    "Date: Tue, 15 Dec 2026 09:00:00 +0100\r\nMessage-ID: <inv7@ditta.test>\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"CC\"\r\n\r\n--CC\r\nContent-Type: text/plain\r\n\r\nSei invitato.\r\n"
    "--CC\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n"
    "Content-Disposition: attachment; filename=\"invito.ics\"\r\n\r\n"
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ditta//Agenda//IT\r\nMETHOD:REQUEST\r\n"
    "BEGIN:VEVENT\r\nUID:riu@ditta.test\r\nDTSTAMP:20261201T080000Z\r\nSEQUENCE:1\r\n"
    "DTSTART:20261222T090000Z\r\nDTEND:20261222T103000Z\r\n"
    "SUMMARY:Riunione di reparto\r\nORGANIZER;CN=Lucia Bianchi:mailto:lucia@ditta.test\r\n"
    "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:io@esempio.test\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n"
    "--CC--\r\n";

// Which files of a folder are opened, in order (inotify), read on the calling thread.
class Aperture {
 public:
  // Only openings after this point are seen, so the object has to exist before the reads to be
  // observed. The non-blocking descriptor lets Leggi stop when the queue is empty instead of
  // waiting for the next event.
  explicit Aperture(const fs::path& cartella) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) (void)inotify_add_watch(fd_, cartella.c_str(), IN_OPEN);
  }
  ~Aperture() {
    if (fd_ >= 0) close(fd_);
  }
  bool Pronta() const { return fd_ >= 0; }
  // The names opened since the last call, each once, in the order of their first opening.
  void Leggi() {
    // Events are read in place through a cast pointer, hence the alignment; one read can return
    // several of them.
    alignas(inotify_event) char b[8192];
    for (;;) {
      const ssize_t n = read(fd_, b, sizeof b);
      // Zero or an error, which includes "nothing queued" on a non-blocking descriptor, ends the
      // collection.
      if (n <= 0) return;
      for (ssize_t i = 0; i < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(b + i);
        // An event without a name concerns the folder itself and not a file in it.
        if (e->len > 0) {
          const std::string nome(e->name);
          if (std::find(nomi_.begin(), nomi_.end(), nome) == nomi_.end()) nomi_.push_back(nome);
        }
        // An event is its fixed header plus `len` bytes of name, padding included, so the next one
        // starts after both. Stepping by the header alone would read a name as an event.
        i += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }
  const std::vector<std::string>& Nomi() const { return nomi_; }

 private:
  int fd_ = -1;
  std::vector<std::string> nomi_;
};

// A calendar service for the agenda item on a fixed clock: Friday 18 December 2026, 10:00 (the
// item goes to Monday at 09:00).
struct Agenda {
  // The members are built in this order, and the later ones use the earlier: the service needs the
  // folder and the clock, and the context refers to the service. Moving them would use objects not
  // made yet. The worker is borrowed and must outlive the whole struct.
  WOrologioFinto orologio{WTempo::UtcDaLocale(WTempo::Ticks({2026, 12, 18, 10, 0, 0, 0}))};
  veltest::CartellaTemporanea dir;
  std::unique_ptr<VelCalendario> cal;
  VelContestoCalendario contesto;
  explicit Agenda(VelWorker& worker)
      : cal(std::make_unique<VelCalendario>(dir / "calendario", nullptr, orologio)), contesto{*cal,    worker, orologio,
                                                                                              nullptr, {},     {},
                                                                                              {}} {}
  // The event editor on screen, or null.
  static EventoWindow* Editor() {
    // Only a visible editor counts, so one that was closed but not yet deleted is not mistaken for
    // an open one.
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* e = dynamic_cast<EventoWindow*>(w); e && e->isVisible()) return e;
    return nullptr;
  }
};

class LettoreDovecot : public VelBancoLettore<velpeer::ProvaConDovecot<false>> {
 protected:
  // What the loopback HTTPS server answers: the images, a one-click endpoint that accepts and one
  // that refuses.
  static velpeer::RispostaHttp Rispondi(const velpeer::RichiestaHttp& r) {
    velpeer::RispostaHttp risposta;
    // The refusing endpoint: status 500, which sends the one-click unsubscription over to the mail
    // way.
    if (r.Percorso() == "/rifiuta") {
      risposta.Stato = 500;
      return risposta;
    }
    // Counted before it is held, so a test can tell that the request has arrived while its answer
    // is still kept back. Once `trattieni_` is false it goes on to the next block and is answered
    // as any other PNG.
    if (r.Percorso() == "/lento.png") {
      ++lente_;
      while (trattieni_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (r.Percorso().ends_with(".png")) {
      risposta.Intestazioni = {{"Content-Type", "image/png"}};
      risposta.Corpo = *png_;
    }
    return risposta;
  }

  // Starts the peers and delivers the mail once; each test then fetches it into its own profile.
  // The HTTPS server comes before the messages, because their links contain its address. A peer
  // that is not installed leaves its pointer null, and SetUp deals with that.
  static void SetUpTestSuite() {
    velpeer::ProvaConDovecot<false>::SetUpTestSuite();
    if (!dovecot_) return;
    VelUiApp();
    png_ = new std::string(VelPngProva(6, 6, Qt::blue));
    https_ = new velpeer::ServerHttps(&Rispondi, true);
    if (velpeer::Aiosmtpd::Presente()) smtp_ = new velpeer::Aiosmtpd({"--auth", "--mail-auth"});
    // Created even without gpg or openssl, so the tests can ask `pronte` without a null check.
    sicure_ = new Sicure;
    if (velpeer::GnuPg::Disponibile() && velpeer::TrovaProgramma("openssl")) sicure_->Prepara();

    std::vector<std::string> posta;
    for (int i = 1; i <= kRighe; ++i)
      posta.push_back(Semplice("Riga " + std::to_string(i), "corpo della riga " + std::to_string(i),
                               "Anna Rossi <anna@esempio.test>",
                               "Mon, " + std::to_string(7 + i) + " Dec 2026 10:00:00 +0100"));
    // Two remote images, which is the 2 in the pane's notes about blocked and shown images.
    const std::string immagini = "<p>Novità della settimana</p><img src=\"" + https_->Url("/a.png") + "\"><img src=\"" +
                                 https_->Url("/b.png") + "\">";
    const std::string lista = "List-Id: <notizie.esempio.test>\r\n";
    // Offers both ways out: a link that accepts a one-click POST, and a mail address to fall back
    // on. The test with an untrusted certificate needs the second.
    posta.push_back(Semplice("Notizie", immagini, "Lista <lista@esempio.test>", "Tue, 15 Dec 2026 08:00:00 +0100",
                             lista + "List-Unsubscribe: <" + https_->Url("/via?u=7") +
                                 ">, <mailto:lista-off@esempio.test?subject=basta>\r\n"
                                 "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
                             "text/html"));
    // The same two ways, but its link is the one the server refuses.
    posta.push_back(Semplice("Rifiutata", "<p>ciao</p>", "Lista <lista@esempio.test>",
                             "Tue, 15 Dec 2026 08:10:00 +0100",
                             lista + "List-Unsubscribe: <" + https_->Url("/rifiuta") +
                                 ">, <mailto:lista-off@esempio.test?subject=basta>\r\n"
                                 "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
                             "text/html"));
    // A link without the one-click header and without a mail address, so opening the page is the
    // only way left.
    posta.push_back(Semplice("Solo pagina", "<p>ciao</p>", "Lista <lista@esempio.test>",
                             "Tue, 15 Dec 2026 08:20:00 +0100",
                             lista + "List-Unsubscribe: <" + https_->Url("/pagina?u=7") + ">\r\n", "text/html"));
    // "Lenta" and "Dopo la lenta" have the same HTML and the same image address. An answer that
    // comes too late for the first would therefore fit the second too, and a mix-up shows.
    const std::string lenta = "<p>Una sola immagine</p><img src=\"" + https_->Url("/lento.png") + "\">";
    posta.push_back(
        Semplice("Lenta", lenta, "Altro <altro@esempio.test>", "Tue, 15 Dec 2026 08:30:00 +0100", "", "text/html"));
    posta.push_back(Semplice("Dopo la lenta", lenta, "Altro <altro@esempio.test>", "Tue, 15 Dec 2026 08:40:00 +0100",
                             "", "text/html"));
    posta.push_back(kInvito);
    // Without the tools the rest of the mail is still delivered, and only the test that needs
    // these messages asks for them.
    if (sicure_->pronte)
      for (const auto& [oggetto, byte] : sicure_->messaggi) posta.push_back(byte);
    for (const auto& m : posta)
      if (std::string e = dovecot_->Consegna("INBOX", m); !e.empty()) ADD_FAILURE() << e;
    // A thread of three: two messages in INBOX, our answer between them in Sent.
    const std::string cena = "From: Anna Rossi <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Cena\r\n";
    // Linked by In-Reply-To and References: c2 answers c1, and c3 answers c2. The middle one lies
    // in Sent, so the thread is complete only when both folders are searched.
    const std::vector<std::pair<std::string, std::string>> filo{
        {"INBOX", cena + "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\nMessage-ID: <c1@esempio.test>\r\n\r\nvieni?\r\n"},
        {"Sent",
         "From: Io Stesso <io@esempio.test>\r\nTo: anna@esempio.test\r\nSubject: Re: Cena\r\n"
         "Date: Mon, 14 Dec 2026 11:00:00 +0100\r\nMessage-ID: <c2@esempio.test>\r\n"
         "In-Reply-To: <c1@esempio.test>\r\nReferences: <c1@esempio.test>\r\n\r\nsì\r\n"},
        {"INBOX",
         cena + "Date: Mon, 14 Dec 2026 12:00:00 +0100\r\nMessage-ID: <c3@esempio.test>\r\n"
                "In-Reply-To: <c2@esempio.test>\r\nReferences: <c1@esempio.test> <c2@esempio.test>\r\n\r\nbene\r\n"},
    };
    for (const auto& [cartella, m] : filo)
      if (std::string e = dovecot_->Consegna(cartella, m); !e.empty()) ADD_FAILURE() << e;
  }
  // Undoes the start in reverse. The HTTPS server goes before the image, because its handler reads
  // the bytes behind `png_`.
  static void TearDownTestSuite() {
    delete sicure_;
    sicure_ = nullptr;
    delete smtp_;
    smtp_ = nullptr;
    delete https_;
    https_ = nullptr;
    delete png_;
    png_ = nullptr;
    velpeer::ProvaConDovecot<false>::TearDownTestSuite();
  }

  void SetUp() override {
    velpeer::ProvaConDovecot<false>::SetUp();
    // A skip or fatal failure inside the base's SetUp only returns from that function, so without
    // this check the code would go on without its mail server.
    if (IsSkipped() || HasFatalFailure()) return;
    VEL_RICHIEDI_PEER(smtp_ != nullptr, "python3-aiosmtpd");
    ASSERT_TRUE(smtp_->Pronto()) << smtp_->Registro();
    ApriPosta();
    // The HTTPS clients trust the test CA besides the system's; verification stays on.
    WHttp::Opzioni fidata;
    fidata.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    posta_->OpzioniImmagini.Http = std::make_shared<WHttp>(fidata);
    posta_->OpzioniImmagini.Consenti = &Loopback;
    posta_->HttpDisiscrizione = std::make_shared<WHttp>(fidata);
    posta_->ConsentiDisiscrizione = &Loopback;
    // No waiting time before a mail leaves, because the tests compare the number of received mails
    // right after an action.
    posta_->RitardoInvio = 0;
    VelAccount a = velpostaprova::NuovoAccount(kMio, "127.0.0.1");
    a.Nome = "Io Stesso";
    a.PortaImap = dovecot_->Porta();
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Utente = velpeer::DovecotProva::kUtente;
    a.ServerSmtp = "127.0.0.1";
    a.PortaSmtp = smtp_->Porta();
    a.SicurezzaSmtp = WImapSicurezza::Nessuna;
    a.UtenteSmtp = "mario";
    posta_->Salva(a, velpeer::DovecotProva::kPassword);
    // The SMTP password is stored apart from the IMAP one, under the id of the account just saved,
    // so the save has to come first.
    posta_->ImpostaPasswordSmtp(posta_->Account()[0]->Id, "segreta");
    // The keys and the certificates before the mail is read.
    if (sicure_->pronte) {
      // An empty result means the import succeeded. Our own key comes with an empty passphrase,
      // Anna's public one with none at all.
      ASSERT_EQ(posta_->ChiaviPgp().Negozio()->Importa(sicure_->d / "io.asc", std::string_view("")), std::nullopt);
      ASSERT_EQ(posta_->ChiaviPgp().Negozio()->Importa(sicure_->d / "anna.asc", std::nullopt), std::nullopt);
      ASSERT_EQ(posta_->Certificati().Negozio()->ImportaPubblico(sicure_->d / "Ca.pem", VelTipoCertificato::Autorita),
                std::nullopt);
      ASSERT_EQ(posta_->Certificati().Negozio()->ImportaPersonale(sicure_->d / "io.p12", "segreta"), std::nullopt);
      // The revoked, the expired and the valid but foreign key. Without them these signatures
      // would count as made by an unknown key instead of as bad or as another person's.
      for (const char* nome : {"dario.asc", "franco.asc", "elena.asc"})
        ASSERT_EQ(posta_->ChiaviPgp().Negozio()->Importa(sicure_->d / nome, std::nullopt), std::nullopt) << nome;
    }
    posta_->SincronizzaAsync(*posta_->Account()[0], {});
    inbox_ = posta_->Archivio().Cartella(kMio, {"INBOX"});
    // The synchronisation has to be over at this point, since the archive is read directly. At
    // least 8 + 4 = 12 messages must be there; the exact number depends on whether the secured
    // ones could be made.
    ASSERT_GE(posta_->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == inbox_; }).size(),
              static_cast<size_t>(kRighe) + 4)
        << dovecot_->Registro();

    VelAmbienteLettore amb;
    // Stands in for the browser: the address is noted under the mutex and reported as opened.
    amb.ApriUrl = [this](const std::string& u) {
      std::lock_guard lk(m_);
      url_.push_back(u);
      return true;
    };
    MontaLettore(std::move(amb));
  }
  // Windows closed during the teardown are deleted through posted events. Sending those now keeps
  // such windows from living on into the next test, where a search over the top-level windows
  // could find them.
  void TearDown() override {
    SmontaLettore();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  // The synced INBOX message with that subject.
  int32_t Id(const std::string& oggetto) {
    // Exactly one INBOX message must have the subject. Otherwise the test is marked failed and
    // goes on with the first match, or with 0 when there is none.
    const auto r = posta_->Archivio().Tabella().IdDove(
        [&](const WMailRecord& x) { return x.Cartella == inbox_ && x.Oggetto == oggetto; });
    EXPECT_EQ(r.size(), 1u) << oggetto;
    return r.empty() ? 0 : r[0];
  }
  // Reads the message on this thread and shows it at once, while Anteprima leaves the reading to
  // the job runner and needs a wait.
  std::shared_ptr<VelMessaggioVista> Mostra(const std::string& oggetto) {
    auto m = posta_->Leggi(Id(oggetto));
    lettore_->Mostra(m);
    return m;
  }
  // Presses the dialog's button and waits for it to close.
  static void Conferma(const QString& pulsante) {
    auto* d = veldialoghiprova::Dialogo();
    ASSERT_NE(d, nullptr);
    veldialoghiprova::Premi(d, pulsante);
    // Only the address is compared, so it does not matter that the dialog behind `d` may be
    // deleted by then.
    ASSERT_TRUE(Attendi([d] { return veldialoghiprova::Dialogo() != d; }));
  }
  // Unsubscribes from the message shown: the question, then the answer's text (its dialog closed).
  std::string Disiscrivi(const QString& pulsante) {
    lettore_->Pulsante("disiscriviti")->click();
    auto* domanda = veldialoghiprova::Dialogo();
    if (!domanda) return "(nessuna domanda)";
    // Copied before the button is pressed. Question and answer are told apart by their text, so
    // the wait is over once a dialog with other words is open.
    const std::string testoDomanda = veldialoghiprova::TestoDi(domanda);
    veldialoghiprova::Premi(domanda, pulsante);
    if (!Attendi([&] {
          auto* d = veldialoghiprova::Dialogo();
          return d && veldialoghiprova::TestoDi(d) != testoDomanda;
        }))
      return "(nessuna risposta)";
    // The text is taken before closing, and the dialog is closed so that the next search does not
    // find it. The bracketed strings returned above match none of the expected answers, so a
    // missing dialog shows up in the caller's failure message.
    auto* risposta = veldialoghiprova::Dialogo();
    const std::string t = veldialoghiprova::TestoDi(risposta);
    risposta->close();
    return t;
  }

  // Set by a test and polled by the server's handler while it holds "/lento.png" back. It has to
  // return to false before anything waits for that fetch to end.
  static inline std::atomic<bool> trattieni_{false};
  // Requests for "/lento.png" that have arrived, over the whole suite; a test compares it with the
  // value it read beforehand.
  static inline std::atomic<int> lente_{0};
  static inline std::string* png_ = nullptr;
  static inline velpeer::ServerHttps* https_ = nullptr;
  static inline velpeer::Aiosmtpd* smtp_ = nullptr;
  static inline Sicure* sicure_ = nullptr;

  // The account's INBOX as the archive names it, used to leave out records of other folders such
  // as Sent.
  std::string inbox_;
  // The addresses handed to the browser during the test; the closure that adds to it takes `m_`.
  std::vector<std::string> url_;
};

}  // namespace vellettoredovecot_peer_test

using vellettoredovecot_peer_test::LettoreDovecot;

TEST_F(LettoreDovecot, ThreeQuickSelectionsShowOnlyTheLast) {
  // Rows as the list shows them, newest first.
  std::vector<int32_t> righe;
  // righe[k] is "Riga 8−k": righe[0] is Riga 8 and righe[7] is Riga 1.
  for (int i = vellettoredovecot_peer_test::kRighe; i >= 1; --i) righe.push_back(Id("Riga " + std::to_string(i)));

  // Three quick ↓ over the first rows: each heading at once, only the last message is shown.
  std::vector<int32_t> lette;
  for (size_t i = 0; i < 3; ++i)
    lettore_->Anteprima(righe[i], "Riga " + std::to_string(8 - i), "Da: Anna Rossi", {},
                        [&](const VelMessaggioVista& m) { lette.push_back(m.Id); });
  // The heading changes with the selection and not with the message, so it already reads Riga 6 (8
  // − 2) before anything is loaded.
  EXPECT_EQ(lettore_->Oggetto()->text(), "Riga 6");
  ASSERT_TRUE(Attendi([&] { return lettore_->Corrente() != nullptr; }));
  worker_.Dispose();  // every job queued by the three selections has ended
  QApplication::processEvents();
  // The callback of each selection adds to this list, so a late result of the first two would show
  // here even if the pane looked right.
  EXPECT_EQ(lette, std::vector<int32_t>{righe[2]});
  EXPECT_EQ(lettore_->Corrente()->Id, righe[2]);
  EXPECT_TRUE(lettore_->CorpoTesto()->text().startsWith("corpo della riga 6"));
}

TEST_F(LettoreDovecot, ReadAheadFollowsTheSelectedRowInItsOrder) {
  std::vector<int32_t> righe;
  for (int i = vellettoredovecot_peer_test::kRighe; i >= 1; --i) righe.push_back(Id("Riga " + std::to_string(i)));
  const fs::path cartella = posta_->Archivio().PercorsoAssoluto(inbox_);
  // Created after the synchronisation wrote the files and before the selection, so it records only
  // the reads the pane causes.
  vellettoredovecot_peer_test::Aperture aperture(cartella);
  ASSERT_TRUE(aperture.Pronta());
  // Row 4 selected: the neighbours i+1, i−1, i+2 are read after it, below it, in that order.
  const size_t i = 4;
  // With i = 4 (Riga 4) these are righe[5], righe[3] and righe[6], that is Riga 3, Riga 5 and Riga
  // 2.
  const std::vector<int32_t> vicini{righe[i + 1], righe[i - 1], righe[i + 2]};
  lettore_->Anteprima(righe[i], "Riga 4", "Da: Anna Rossi", vicini);
  // The selected message and its three neighbours make four cached reads.
  ASSERT_TRUE(Attendi([&] { return posta_->LettureInCache() >= 4; }));
  aperture.Leggi();
  std::vector<std::string> attesi;
  for (int32_t id : {righe[i], vicini[0], vicini[1], vicini[2]}) attesi.push_back(std::to_string(id) + ".eml");
  std::vector<std::string> visti;
  // Other files of the folder may be opened too. Keeping only the four expected names leaves their
  // order of opening to compare.
  for (const auto& n : aperture.Nomi())
    if (std::find(attesi.begin(), attesi.end(), n) != attesi.end()) visti.push_back(n);
  EXPECT_EQ(visti, attesi);
  EXPECT_EQ(lettore_->Corrente()->Id, righe[i]);

  // A synced message whose file went from the disk, or became a folder (rows not read yet): the
  // heading and the pane's note, no message.
  struct Guasto {
    size_t riga;
    std::function<void(const fs::path&)> danno;
  };
  // The read-ahead above cached rows 3 to 6. Rows 7 and 0 are outside it, so the damaged file
  // itself has to be read and no cached copy can hide the loss.
  const std::vector<Guasto> guasti{
      {7, [](const fs::path& f) { fs::remove(f); }},
      {0, [](const fs::path& f) { fs::remove(f), fs::create_directory(f); }},
  };
  for (const auto& g : guasti) {
    SCOPED_TRACE(g.riga);
    const int32_t via = righe[g.riga];
    g.danno(cartella / (std::to_string(via) + ".eml"));
    bool fallita = false;
    // The last argument is called when reading fails. The success callback before it is left
    // empty.
    lettore_->Anteprima(via, "Guasta", "Da: Anna Rossi", {}, {}, [&] { fallita = true; });
    ASSERT_TRUE(Attendi([&] { return fallita; }));
    EXPECT_EQ(lettore_->Oggetto()->text(), "Guasta");
    EXPECT_EQ(lettore_->DettagliTesto()->text(), "(messaggio non disponibile sul disco)");
    EXPECT_EQ(lettore_->Corrente(), nullptr);
    EXPECT_FALSE(lettore_->Azioni()->isVisible());
  }
  // A file cut short or overwritten with noise still opens as what is left of it.
  for (const auto& [riga, resto] :
       {std::pair<size_t, std::string>{1, "From: Anna Rossi <anna@esempio.test>\r\nSubject: Ri"},
        {2, std::string("\0\xff\xfe\x01", 4)}}) {
    SCOPED_TRACE(riga);
    const int32_t id = righe[riga];
    // The second remnant begins with a zero byte, so its string is built with an explicit length
    // of 4; without that it would be empty.
    veltest::ScriviFile(cartella / (std::to_string(id) + ".eml"), resto);
    // Drops the cached readings, so the file just overwritten is read from the disk.
    posta_->SvuotaLetture();
    bool letta = false, fallita = false;
    lettore_->Anteprima(
        id, "Rovinata", "Da: Anna Rossi", {}, [&](const VelMessaggioVista&) { letta = true; }, [&] { fallita = true; });
    // Waits for either outcome, so a wrong failure is reported by the next check at once and not
    // after two minutes.
    ASSERT_TRUE(Attendi([&] { return letta || fallita; }));
    EXPECT_TRUE(letta);
    ASSERT_NE(lettore_->Corrente(), nullptr);
    EXPECT_EQ(lettore_->Corrente()->Id, id);
  }
}

TEST_F(LettoreDovecot, TextSwitchesEveryPane) {
  auto notizie = Mostra("Notizie");
  ASSERT_TRUE(notizie->Html);
  EXPECT_TRUE(lettore_->VistaHtml()->isVisible());
  // A second pane in its own window beside the main one. The buttons of either must change both,
  // since the choice belongs to the whole program.
  QPointer<MessageWindow> w = new MessageWindow(posta_->Leggi(Id("Solo pagina")), finestra_.get());
  w->show();
  ASSERT_TRUE(w->Lettore()->VistaHtml()->isVisible());
  // "Testo" in the message window: both panes show the text, and the choice is kept.
  w->Lettore()->PulsanteTesto()->click();
  // The click is also stored in the settings, from which a pane opened later takes its mode.
  EXPECT_FALSE(impostazioni_.MostraHtml());
  EXPECT_FALSE(lettore_->VistaHtml()->isVisible());
  EXPECT_TRUE(lettore_->CorpoTesto()->isVisible());
  EXPECT_TRUE(lettore_->CorpoTesto()->text().contains("Novità della settimana"));
  EXPECT_FALSE(w->Lettore()->VistaHtml()->isVisible());
  // A pane opened now starts in text; "HTML" in the main pane brings every pane back.
  QPointer<MessageWindow> altra = new MessageWindow(posta_->Leggi(Id("Rifiutata")), finestra_.get());
  altra->show();
  EXPECT_FALSE(altra->Lettore()->VistaHtml()->isVisible());
  EXPECT_TRUE(altra->Lettore()->CorpoTesto()->isVisible());
  lettore_->PulsanteHtml()->click();
  EXPECT_TRUE(impostazioni_.MostraHtml());
  // Also the window opened while text was chosen has to follow, not only the two that had shown
  // HTML before.
  for (VelLettore* l : {lettore_, w->Lettore(), altra->Lettore()}) {
    EXPECT_TRUE(l->VistaHtml()->isVisible());
    EXPECT_FALSE(l->CorpoTesto()->isVisible());
  }
}

TEST_F(LettoreDovecot, ConversationAcrossInboxAndSent) {
  // Looked up by its Message-ID, because the first and the last message of the thread have the
  // same subject and Id expects just one match.
  const auto ultime =
      posta_->Archivio().Tabella().IdDove([&](const WMailRecord& r) { return r.MessageId == "c3@esempio.test"; });
  ASSERT_EQ(ultime.size(), 1u);
  lettore_->Mostra(posta_->Leggi(ultime[0]));
  auto* filo = lettore_->Pulsante("conversazione");
  // The thread is searched in the background; the button stays hidden until the other messages are
  // found.
  ASSERT_TRUE(Attendi([&] { return filo->isVisible(); }));
  EXPECT_EQ(filo->text(), "💬  Conversazione (3)");
  const auto voci = lettore_->MenuConversazione()->actions();
  ASSERT_EQ(voci.size(), 3);
  // Unread on the server, so each entry has the dot; the folder without the account.
  EXPECT_TRUE(voci[0]->text().startsWith("● ") && voci[0]->text().endsWith(" · Anna Rossi <anna@esempio.test> · INBOX"))
      << voci[0]->text().toStdString();
  EXPECT_TRUE(voci[1]->text().startsWith("● ") && voci[1]->text().endsWith(" · Io Stesso <io@esempio.test> · Sent"))
      << voci[1]->text().toStdString();
  // The entries run from the oldest to the newest. The third is the message already on show, so it
  // cannot be chosen.
  EXPECT_FALSE(voci[2]->isEnabled());
  EXPECT_TRUE(voci[2]->text().startsWith("● "));
  // The answer in Sent opens from the menu in a message window.
  voci[1]->trigger();
  MessageWindow* aperta = nullptr;
  ASSERT_TRUE(Attendi([&] {
    for (auto* w : QApplication::topLevelWidgets())
      if (auto* m = dynamic_cast<MessageWindow*>(w); m && m->isVisible()) aperta = m;
    return aperta != nullptr;
  }));
  EXPECT_EQ(aperta->Lettore()->Oggetto()->text(), "Re: Cena");
}

TEST_F(LettoreDovecot, SecurityLinesOfGpgAndOpensslMail) {
  VEL_RICHIEDI_PEER(sicure_->pronte, "gpg and openssl");
  // An unknown key has no name to show, so the box gives the last 16 hex digits of its
  // fingerprint, the long key id.
  const std::string bruno16 = sicure_->bruno.substr(sicure_->bruno.size() - 16);
  struct Caso {
    std::string oggetto;
    std::string riga;  // the box's lines joined by " · " (a prefix when `prefisso`)
    bool prefisso;
    std::string testo;
    const char* colore;  // the box's tint: fine, serious, doubtful
  };
  // Each tint is given only up to the opacity, so the search in the style sheet matches whatever
  // opacity follows.
  const char* const buona = "rgba(46,189,107,";
  const char* const grave = "rgba(229,72,77,";
  const char* const dubbia = "rgba(245,165,36,";
  const std::vector<Caso> casi{
      {"PGP firmata", "✔ Firmata da \u2068Anna Rossi\u2069 <\u2068anna@esempio.test\u2069> · OpenPGP", false, "firmato da anna", buona},
      {"PGP manomessa", "✖ Firmata da \u2068Anna Rossi\u2069 <\u2068anna@esempio.test\u2069> · OpenPGP · Firma NON valida: ", true,
       "firmato da ANNA", grave},
      {"PGP ignota",
       "? Firmata da \u20680x" + bruno16 +
           "\u2069 · OpenPGP · Firmata con una chiave che non hai: per verificarla importa la chiave del mittente.",
       false, "firmato da anna", dubbia},
      {"PGP cifrata", "🔒 Mail cifrata: aperta con la tua chiave. · OpenPGP", false, "firmato da anna", buona},
      {"PGP cifrata e firmata",
       "🔒 Mail cifrata: aperta con la tua chiave. · ✔ Firmata da \u2068Anna Rossi\u2069 <\u2068anna@esempio.test\u2069> · OpenPGP", false,
       "firmato da anna", buona},
      {"SMIME firmata", "✔ Firmata da \u2068Anna\u2069 <\u2068anna@esempio.test\u2069> · S/MIME", false, "ciao S/MIME", buona},
      {"SMIME cifrata", "🔒 Mail cifrata: aperta con il tuo certificato. · S/MIME", false, "ciao S/MIME", buona},
      {"PGP sottochiave revocata",
       "✖ Firmata da \u2068Dario\u2069 <\u2068dario@esempio.test\u2069> · OpenPGP · Firma NON valida: la chiave del "
       "firmatario è stata revocata",
       false, "firmato da anna", grave},
      {"PGP sottochiave scaduta",
       "✖ Firmata da \u2068Franco\u2069 <\u2068franco@esempio.test\u2069> · OpenPGP · Firma NON valida: firmata dopo la "
       "scadenza della chiave",
       false, "firmato da anna", grave},
      {"PGP datata prima della chiave",
       "✖ Firmata da \u2068Anna Rossi\u2069 <\u2068anna@esempio.test\u2069> · OpenPGP · Firma NON valida: firma datata "
       "prima che la chiave esistesse",
       false, "firmato da anna", grave},
      {"PGP mittente falso",
       "✔ Firmata da \u2068Elena\u2069 <\u2068elena@esempio.test\u2069> · OpenPGP · Firmata da elena@esempio.test, che "
       "non è il mittente indicato.",
       false, "firmato da anna", dubbia},
      {"SMIME Gino",
       "✔ Firmata da \u2068Gino\u2069 <\u2068gino@esempio.test\u2069> · S/MIME · Firma valida, ma il certificato non è "
       "affidabile: certificato scaduto o non ancora valido",
       false, "ciao S/MIME", dubbia},
      {"SMIME Ugo",
       "✔ Firmata da \u2068Ugo\u2069 <\u2068ugo@esempio.test\u2069> · S/MIME · Firma valida, ma il certificato non è "
       "affidabile: certificato scaduto o non ancora valido",
       false, "ciao S/MIME", dubbia},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.oggetto);
    Mostra(c.oggetto);
    ASSERT_TRUE(lettore_->RiquadroSicurezza()->isVisible());
    // The accessible name carries the box's lines in one string, so what a screen reader gets is
    // checked along with the wording.
    const std::string riga = lettore_->RiquadroSicurezza()->accessibleName().toStdString();
    // For the altered mail the line ends with a reason that the test leaves open, so only its
    // start is compared.
    if (c.prefisso)
      EXPECT_TRUE(riga.starts_with(c.riga)) << riga;
    else
      EXPECT_EQ(riga, c.riga);
    EXPECT_TRUE(lettore_->RiquadroSicurezza()->styleSheet().contains(QString::fromUtf8(c.colore)))
        << lettore_->RiquadroSicurezza()->styleSheet().toStdString();
    EXPECT_TRUE(lettore_->CorpoTesto()->text().toStdString().find(c.testo) != std::string::npos)
        << lettore_->CorpoTesto()->text().toStdString();
  }
  // A plain synced message has no box.
  Mostra("Riga 1");
  EXPECT_FALSE(lettore_->RiquadroSicurezza()->isVisible());
}

TEST_F(LettoreDovecot, RemoteImagesOverHttpsWithTheTestCa) {
  https_->Dimentica();
  Mostra("Notizie");
  EXPECT_EQ(lettore_->NotaTesto()->text(), "Immagini remote bloccate per la tua riservatezza: 2");
  EXPECT_TRUE(lettore_->PulsanteImmagini()->isVisible());
  // A short turn of the loop gives an unwanted fetch time to reach the server before its absence
  // is checked.
  QTest::qWait(50);
  EXPECT_TRUE(https_->Richieste().empty());
  lettore_->PulsanteImmagini()->click();
  ASSERT_TRUE(Attendi([&] { return lettore_->VistaHtml()->RemoteConsentite; }))
      << lettore_->NotaTesto()->text().toStdString();
  EXPECT_EQ(lettore_->NotaTesto()->text(), "Immagini remote mostrate: 2 di 2");
  std::vector<std::string> percorsi;
  for (const auto& r : https_->Richieste()) percorsi.push_back(r.Percorso());
  // The two images may be fetched in either order, so the paths are sorted before comparing.
  std::sort(percorsi.begin(), percorsi.end());
  EXPECT_EQ(percorsi, (std::vector<std::string>{"/a.png", "/b.png"}));
  // Trusted from now on: the sender's message, shown again, loads by itself (what was fetched is
  // reused).
  lettore_->PulsanteFiducia()->click();
  // Showing another message in between makes "Notizie" load anew, so the trust has to be found
  // again and is not just the state left in the pane.
  Mostra("Rifiutata");
  Mostra("Notizie");
  ASSERT_TRUE(Attendi([&] { return lettore_->VistaHtml()->RemoteConsentite; }));
  EXPECT_EQ(lettore_->NotaTesto()->text(), "Immagini remote mostrate: 2 di 2");
  EXPECT_FALSE(lettore_->PulsanteImmagini()->isVisible());

  // A fetch still running when another message is shown changes nothing there.
  Mostra("Lenta");
  const int prima = lente_.load();
  // Must be set before the click; otherwise the image could arrive before the message is changed.
  trattieni_ = true;
  lettore_->PulsanteImmagini()->click();
  // Goes on only once the server holds the request, so the fetch is surely under way when the
  // other message is shown.
  ASSERT_TRUE(Attendi([&] { return lente_.load() > prima; }));
  Mostra("Dopo la lenta");
  // Released after the change of message but before Dispose, which waits for the fetch to end.
  trattieni_ = false;
  worker_.Dispose();  // the fetch has ended and its answer is posted
  QApplication::processEvents();
  EXPECT_EQ(lettore_->Oggetto()->text(), "Dopo la lenta");
  EXPECT_FALSE(lettore_->VistaHtml()->RemoteConsentite);
  // The 1 is the new message's own image, still blocked although its address is the one just
  // fetched.
  EXPECT_EQ(lettore_->NotaTesto()->text(), "Immagini remote bloccate per la tua riservatezza: 1");
  EXPECT_TRUE(lettore_->PulsanteImmagini()->isVisible());
}

TEST_F(LettoreDovecot, UnsubscribeOneClickByMailAndPage) {
  // An endpoint whose certificate the client does not trust gets nothing: the mail way is taken.
  auto fidata = posta_->HttpDisiscrizione;
  // A client without the test CA: the handshake fails on the server's certificate, so no request
  // is ever recorded there.
  posta_->HttpDisiscrizione = std::make_shared<WHttp>();
  int spedite = smtp_->Ricevuti();
  https_->Dimentica();
  Mostra("Notizie");
  ASSERT_TRUE(lettore_->Pulsante("disiscriviti")->isVisible());
  std::string t = Disiscrivi("Disiscriviti");
  EXPECT_NE(t.find("Richiesta di disiscrizione mandata a lista-off@esempio.test."), std::string::npos) << t;
  EXPECT_TRUE(https_->Richieste().empty());
  EXPECT_EQ(smtp_->Ricevuti(), spedite + 1);

  // One-click: a POST over HTTPS with the form the list asked for, and no mail.
  posta_->HttpDisiscrizione = fidata;
  // Counted anew, because the mail of the first attempt has already been received.
  spedite = smtp_->Ricevuti();
  t = Disiscrivi("Disiscriviti");
  EXPECT_NE(t.find("Fatto: 127.0.0.1 ha ricevuto la richiesta di disiscrizione."), std::string::npos) << t;
  auto richieste = https_->Richieste();
  ASSERT_EQ(richieste.size(), 1u);
  EXPECT_EQ(richieste[0].Metodo, "POST");
  // The target with its query string, since the list recognises the subscriber by it.
  EXPECT_EQ(richieste[0].Bersaglio, "/via?u=7");
  EXPECT_EQ(richieste[0].Corpo, "List-Unsubscribe=One-Click");
  EXPECT_EQ(smtp_->Ricevuti(), spedite);

  // A one-click the server refuses falls back to the mail, delivered to the SMTP server.
  const int prima = smtp_->Ricevuti();
  Mostra("Rifiutata");
  t = Disiscrivi("Disiscriviti");
  EXPECT_NE(t.find("Richiesta di disiscrizione mandata a lista-off@esempio.test."), std::string::npos) << t;
  // Fatal, because the lines below read message number prima + 1; the server's mails are counted
  // from 1.
  ASSERT_EQ(smtp_->Ricevuti(), prima + 1);
  EXPECT_NE(smtp_->Busta(prima + 1).find("lista-off@esempio.test"), std::string::npos);
  // "basta" comes from the subject given in the list's mailto link.
  EXPECT_NE(smtp_->Messaggio(prima + 1).find("Subject: basta"), std::string::npos) << smtp_->Messaggio(prima + 1);

  // Only a page: "Apri la pagina" hands it to the browser and posts nothing.
  https_->Dimentica();
  Mostra("Solo pagina");
  lettore_->Pulsante("disiscriviti")->click();
  // Here the question just closes and no answer dialog follows, so Disiscrivi, which waits for
  // one, would not do.
  Conferma("Apri la pagina");
  EXPECT_EQ(url_, std::vector<std::string>{https_->Url("/pagina?u=7")});
  EXPECT_TRUE(https_->Richieste().empty());
}

TEST_F(LettoreDovecot, AnswersWaitInTheOutboxWhenSendingIsDown) {
  auto calendario = std::make_shared<VelCalendario>(profilo_.dir / "calendario", nullptr);
  posta_->ImpostaCalendario(std::make_shared<VelCalendarioDellaPosta>(calendario));
  // Through aiosmtpd: the REPLY goes to the organizer.
  const int prima = smtp_->Ricevuti();
  Mostra("Invito: Riunione");
  ASSERT_TRUE(lettore_->OspiteInvito()->isVisible());
  // The card's status label reads "Invio in corso…" while the answer is on its way, so a change of
  // that text is the sign that sending has ended, well or not.
  auto* stato = lettore_->OspiteInvito()->findChild<QLabel*>(QStringLiteral("statoInvito"));
  ASSERT_NE(stato, nullptr);
  lettore_->Pulsante("TENTATIVE")->click();
  ASSERT_TRUE(Attendi([&] { return stato->text() != "Invio in corso…"; }));
  EXPECT_EQ(stato->text(), "Hai risposto: forse");
  ASSERT_EQ(smtp_->Ricevuti(), prima + 1);
  EXPECT_NE(smtp_->Busta(prima + 1).find("lucia@ditta.test"), std::string::npos);
  EXPECT_NE(smtp_->Messaggio(prima + 1).find("PARTSTAT=TENTATIVE"), std::string::npos);

  // The SMTP server unreachable: the answer and an unsubscribe mail wait in the outbox.
  VelAccount a = *posta_->Account()[0];
  // A port nobody listens on: the connection is refused at once and the mail goes to the outbox.
  a.PortaSmtp = velpeer::PortaLibera();
  posta_->Salva(a, velpeer::DovecotProva::kPassword);
  Mostra("Invito: Riunione");
  // Looked up again, since the pointer from before belongs to the card of the earlier showing.
  stato = lettore_->OspiteInvito()->findChild<QLabel*>(QStringLiteral("statoInvito"));
  lettore_->Pulsante("ACCEPTED")->click();
  ASSERT_TRUE(Attendi([&] { return stato->text() != "Invio in corso…"; }));
  EXPECT_EQ(stato->text(), "Hai risposto: accettato · Posta in uscita");
  Mostra("Rifiutata");
  const std::string t = Disiscrivi("Disiscriviti");
  EXPECT_NE(t.find("Richiesta di disiscrizione mandata a lista-off@esempio.test."), std::string::npos) << t;
  // Nothing new has reached the server, and both mails are counted as waiting: the answer and the
  // unsubscription.
  EXPECT_EQ(smtp_->Ricevuti(), prima + 1);
  EXPECT_EQ(posta_->InUscita(), 2);
  // Back online, the outbox delivers both.
  a.PortaSmtp = smtp_->Porta();
  posta_->Salva(a, velpeer::DovecotProva::kPassword);
  // The result is the number of mails sent, here the two that were waiting.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 2);
  EXPECT_EQ(posta_->InUscita(), 0);
  ASSERT_EQ(smtp_->Ricevuti(), prima + 3);
  // The order in which the outbox sends is left open, so the two mails are searched as one text.
  std::string consegnate = smtp_->Messaggio(prima + 2) + smtp_->Messaggio(prima + 3);
  EXPECT_NE(consegnate.find("PARTSTAT=ACCEPTED"), std::string::npos);
  EXPECT_NE(consegnate.find("Subject: basta"), std::string::npos);

  // A message window closed while its answer is on the way: the answer still leaves.
  QPointer<MessageWindow> w = new MessageWindow(posta_->Leggi(Id("Invito: Riunione")), finestra_.get());
  w->show();
  ASSERT_NE(w->Lettore()->Pulsante("DECLINED"), nullptr);
  w->Lettore()->Pulsante("DECLINED")->click();
  // Closed right after the click, with no turn of the loop in between, so the sending cannot
  // depend on the window or its pane.
  w->close();
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  ASSERT_TRUE(Attendi([&] { return smtp_->Ricevuti() == prima + 4; }));
  EXPECT_NE(smtp_->Messaggio(prima + 4).find("PARTSTAT=DECLINED"), std::string::npos);
  // After the last answer, a refusal, no calendar holds an event with the invitation's UID.
  EXPECT_FALSE(calendario->CalendarioDi("riu@ditta.test").has_value());
}

TEST_F(LettoreDovecot, AgendaOpensTheEditorWithTheMailsFields) {
  vellettoredovecot_peer_test::Agenda agenda(worker_);
  auto& cal = agenda.cal;
  const auto editor = &vellettoredovecot_peer_test::Agenda::Editor;
  bool conCalendario = false;
  // The pane asks this function each time, so flipping the flag below brings the calendar in
  // without mounting the pane again.
  VelLettore::Ambiente.Calendario = [&]() -> const VelContestoCalendario* {
    return conCalendario ? &agenda.contesto : nullptr;
  };
  Mostra("Riga 3");
  // Without the calendar service the action does nothing.
  lettore_->MettiInAgenda(1);
  // Time for a wrong editor or dialog to appear, since nothing can be waited for when nothing
  // should happen.
  QTest::qWait(100);
  EXPECT_EQ(editor(), nullptr);
  EXPECT_EQ(veldialoghiprova::Dialogo(), nullptr);

  conCalendario = true;
  // Expands the events from 1 December 2026 to 31 January 2027, a range wide enough to catch one
  // stored on a wrong day as well.
  const auto eventi = [&] {
    return cal->Occorrenze(WTempo::Ticks({2026, 12, 1, 0, 0, 0, 0}), WTempo::Ticks({2027, 1, 31, 0, 0, 0, 0}), false);
  };
  // "Rivedere questa mail": the editor holds the mail's fields; "Annulla" stores nothing.
  lettore_->MettiInAgenda(1);
  ASSERT_TRUE(Attendi([&] { return editor() != nullptr; }));
  EventoWindow* w = editor();
  auto* titolo = w->findChild<QLineEdit*>("velTitolo");
  ASSERT_NE(titolo, nullptr);
  EXPECT_EQ(titolo->text(), "Rivedere: Riga 3");
  // The clock stands at Friday 10:00 and the proposal is half an hour from 09:00 on the next
  // working day.
  EXPECT_EQ(w->findChild<QLineEdit*>("velOraInizio")->text(), "09:00");
  EXPECT_EQ(w->findChild<QLineEdit*>("velOraFine")->text(), "09:30");
  const QString note = w->findChild<QPlainTextEdit*>("velNote")->toPlainText();
  EXPECT_TRUE(note.startsWith("Da: Anna Rossi <anna@esempio.test>\nData: ")) << note.toStdString();
  EXPECT_TRUE(note.endsWith("\nOggetto: Riga 3")) << note.toStdString();
  // The editor may delete itself when it closes, so the wait accepts both a null pointer and a
  // hidden window.
  QPointer<EventoWindow> p(w);
  veldialoghiprova::Premi(w, "Annulla");
  ASSERT_TRUE(Attendi([&] { return p.isNull() || !p->isVisible(); }));
  // Ends any job that could still be storing the event, so the empty list is final. It also has to
  // happen before `agenda` goes at the end of the test, since TearDown stops the worker only
  // later.
  worker_.Dispose();
  EXPECT_TRUE(eventi().empty());
}

TEST_F(LettoreDovecot, AgendaSavesTheEventOrSaysThereIsNoCalendar) {
  vellettoredovecot_peer_test::Agenda agenda(worker_);
  auto& cal = agenda.cal;
  const auto editor = &vellettoredovecot_peer_test::Agenda::Editor;
  VelLettore::Ambiente.Calendario = [&]() -> const VelContestoCalendario* { return &agenda.contesto; };
  // "Rispondere a questa mail", saved: the event is in the local calendar on Monday 21 at 09:00.
  Mostra("Riga 5");
  // Item 0 is "Rispondere", item 1 in the test above "Rivedere".
  lettore_->MettiInAgenda(0);
  ASSERT_TRUE(Attendi([&] { return editor() != nullptr; }));
  QPointer<EventoWindow> w(editor());
  // Saves with the proposed fields untouched, so what is stored is the proposal itself.
  w->Salva();
  ASSERT_TRUE(Attendi([&] { return w.isNull() || !w->isVisible(); }));
  const auto righe =
      cal->Occorrenze(WTempo::Ticks({2026, 12, 1, 0, 0, 0, 0}), WTempo::Ticks({2027, 1, 31, 0, 0, 0, 0}), false);
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Titolo, "Rispondere: Riga 5");
  // The third day after Friday 18 December: the weekend is skipped and the event lies on Monday
  // the 21st, from 09:00 to 09:30.
  EXPECT_EQ(righe[0].Inizio, WTempo::Ticks({2026, 12, 21, 9, 0, 0, 0}));
  EXPECT_EQ(righe[0].Fine, WTempo::Ticks({2026, 12, 21, 9, 30, 0, 0}));

  // With no calendar left (the service itself always keeps one; the store can lose them all): the
  // message, and no editor.
  for (const auto& c : cal->Calendari()) cal->Store().EliminaCalendario(c.Id);
  // Fatal, because with a calendar left the editor would open and the wait for the message would
  // run its full two minutes.
  ASSERT_TRUE(cal->Calendari().empty());
  lettore_->MettiInAgenda(0);
  ASSERT_TRUE(Attendi([] { return veldialoghiprova::Dialogo() != nullptr; }));
  EXPECT_NE(
      veldialoghiprova::TestoDi(veldialoghiprova::Dialogo()).find("Non c'è un calendario in cui mettere l'evento."),
      std::string::npos);
  EXPECT_EQ(editor(), nullptr);
  worker_.Dispose();  // no job outlives the calendar service
}
