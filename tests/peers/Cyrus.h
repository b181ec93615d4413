#pragma once
// A Cyrus IMAP server with JMAP started by the test on loopback: the master process with imapd and
// the httpd carrying the JMAP module, a temporary configuration and folder, one user in a private
// SASL database, and EmailSubmission relayed to an SMTP server the test runs (aiosmtpd).
//
// Debian's cyrus-imapd conflicts with dovecot-imapd, which the other tests need, so the Cyrus
// packages are not installed but unpacked by scripts/install-deps.sh into a private folder:
// $VELASTRO_PEERS_DIR, by default /usr/local/lib/velastro-peers. The servers run as "nobody" when
// the test runs as root, else as the user running it. Cyrus logs only to syslog.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpeer {

class CyrusProva {
 public:
  static constexpr const char* kUtente = "utente";
  static constexpr const char* kPassword = "segreta è";

  // The folder the Cyrus packages were unpacked into, when it holds the programs this peer starts
  // (and saslpasswd2 is installed); else nullopt (use with VEL_RICHIEDI_PEER).
  static std::optional<std::filesystem::path> Radice();

  // Starts the server and waits until it accepts connections; throws when it does not start.
  // `portaSmtp`: where EmailSubmission relays mail (127.0.0.1).
  explicit CyrusProva(int portaSmtp);
  ~CyrusProva();
  CyrusProva(const CyrusProva&) = delete;
  CyrusProva& operator=(const CyrusProva&) = delete;

  int PortaImap() const { return portaImap_; }
  int PortaHttp() const { return portaHttp_; }
  // "http://127.0.0.1:<port>/.well-known/jmap"
  std::string UrlSessione() const;
  // The master's own output (the servers log to syslog only).
  std::string Registro() const;
  // Appends a message to a folder of the test user over IMAP, as mail arriving from outside.
  // Empty text on success, else the helper's output.
  std::string Aggiungi(const std::string& cartella, const std::string& messaggio) const;
  // Appends n generated messages of about 2 KB (for benchmarks), numbered from `primo`: Cyrus names
  // an email by its content, so only differently numbered messages are new emails. Empty text on success.
  std::string Riempi(const std::string& cartella, int n, int primo = 0) const;

 private:
  void Avvia(int portaSmtp);
  std::string Imap(const std::vector<std::string>& argomenti) const;

  std::filesystem::path cartella_;
  std::filesystem::path radice_;
  int portaImap_ = 0;
  int portaHttp_ = 0;
  std::unique_ptr<Processo> processo_;
};

// A test suite sharing one Cyrus whose EmailSubmission relays to one aiosmtpd. A test fails when
// either is missing under VELASTRO_PEERS_REQUIRED=1, else is skipped. A subclass that extends SetUp
// calls this one first and stops when it skipped or failed.
class ProvaConCyrus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!CyrusProva::Radice() || !Aiosmtpd::Presente()) return;
    smtp_ = new Aiosmtpd({"--mail-auth"});
    cyrus_ = new CyrusProva(smtp_->Porta());
  }
  static void TearDownTestSuite() {
    delete cyrus_;
    cyrus_ = nullptr;
    delete smtp_;
    smtp_ = nullptr;
  }
  void SetUp() override {
    VEL_RICHIEDI_PEER(CyrusProva::Radice().has_value(),
                      "cyrus (scripts/install-deps.sh unpacks cyrus-imapd and cyrus-caldav; sasl2-bin)");
    VEL_RICHIEDI_PEER(Aiosmtpd::Presente(), "python3-aiosmtpd");
    ASSERT_NE(cyrus_, nullptr);
  }

  static inline Aiosmtpd* smtp_ = nullptr;
  static inline CyrusProva* cyrus_ = nullptr;
};

}  // namespace velpeer
