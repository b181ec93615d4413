#pragma once
// A Dovecot IMAP (and, when asked, POP3) server started by the test on loopback, with a temporary
// configuration, its own base folder, a passwd-file user, the test CA's certificate, and an oauth2
// passdb whose token introspection goes to a small fake endpoint run by the test.
//
// Listens on 127.0.0.1 and 127.0.0.2. Dovecot counts a connection whose two ends have the same
// address as secure and then allows plain-text LOGIN; a client reaching 127.0.0.2 comes from
// 127.0.0.1, so there the server announces LOGINDISABLED until STARTTLS. A user may sign in as
// "utente" or as "utente@<any domain>".

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace velpeer {

class DovecotProva {
 public:
  static constexpr const char* kUtente = "utente";
  static constexpr const char* kPassword = "segreta àè";
  // The access token the fake introspection endpoint calls active.
  static constexpr const char* kTokenValido = "token-valido-123";

  // The path of the dovecot binary, or nullopt (use with VEL_RICHIEDI_PEER).
  static std::optional<std::filesystem::path> Programma();
  // True when the POP3 service is installed (dovecot-pop3d).
  static bool ConPop3();

  struct Opzioni {
    // Also the POP3 service (plain with STLS offered, and implicit TLS).
    bool Pop3 = false;
    // Without TLS at all: STARTTLS is not announced and there is no implicit-TLS port.
    bool SenzaTls = false;
    // A certificate and key (PEM files) served to connections reaching each further loopback
    // address (for example "127.0.0.3"); the server also listens there.
    struct Certificato {
      std::string Indirizzo;
      std::filesystem::path Certificato;
      std::filesystem::path Chiave;
    };
    std::vector<Certificato> Certificati;
    // Dovecot's imap_capability when not empty: a whole list replaces what the server announces
    // after sign-in (for example one without IDLE), "+NAME" adds to it.
    std::string CapacitaImap;
    // Further mailboxes of the user's namespace with their special use ("\\All", ...), created
    // when the user first signs in.
    std::vector<std::pair<std::string, std::string>> CartelleSpeciali;
    // Further lines of dovecot.conf (for example "imap_capability = +X-GM-EXT-1").
    std::string Configurazione;
    // The hierarchy separator of the user's namespace ("/" or ".").
    std::string Separatore = "/";
    // Without the Trash mailbox: an account where deleting is for good.
    bool SenzaCestino = false;
  };

  // Starts the server and waits until it accepts connections; throws when it does not start.
  // `pop3` also starts the POP3 service (plain with STLS offered, and implicit TLS).
  explicit DovecotProva(bool pop3 = false);
  explicit DovecotProva(const Opzioni& opzioni);
  ~DovecotProva();

  int Porta() const { return porta_; }        // plain, STARTTLS offered
  int PortaTls() const { return portaTls_; }  // implicit TLS (0 without TLS)
  int PortaPop3() const { return portaPop3_; }        // POP3 plain, STLS offered (0 without POP3)
  int PortaPop3Tls() const { return portaPop3Tls_; }  // POP3 implicit TLS (0 without POP3 or TLS)
  const std::filesystem::path& Cartella() const { return cartella_; }
  std::string Registro() const;  // Dovecot's log, for failure messages
  // Delivers a message into a folder of the test user with dovecot-lda, as mail arrives from
  // outside. Returns an empty text on success, else the tool's output.
  std::string Consegna(const std::string& cartella, const std::string& messaggio) const;
  // Expunges every message of every folder of the test user (doveadm), so that a test of a suite
  // sharing the server starts from empty folders whatever ran before it. Returns an empty text on
  // success, else the tool's output.
  std::string Svuota() const;

 private:
  std::filesystem::path cartella_;
  int porta_ = 0;
  int portaTls_ = 0;
  int portaPop3_ = 0;
  int portaPop3Tls_ = 0;
  std::unique_ptr<ServerFinto> introspezione_;
  std::unique_ptr<Processo> processo_;
};

// A test suite sharing one Dovecot (with POP3 when `Pop3`), clients trusting the test CA through
// SSL_CERT_FILE. A test fails when Dovecot is missing under VELASTRO_PEERS_REQUIRED=1, else is
// skipped. A subclass that extends SetUp calls this one first and stops when it skipped or failed.
template <bool Pop3 = false>
class ProvaConDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!(Pop3 ? DovecotProva::ConPop3() : DovecotProva::Programma().has_value())) return;
    fidata_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", CaProva::Condivisa().Ca.string());
    dovecot_ = new DovecotProva(Pop3);
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
    delete fidata_;
    fidata_ = nullptr;
  }
  void SetUp() override {
    VEL_RICHIEDI_PEER(dovecot_ != nullptr, Pop3 ? "dovecot pop3d (dovecot-pop3d)" : "dovecot (dovecot-imapd)");
  }

  static inline DovecotProva* dovecot_ = nullptr;
  static inline veltest::VariabileAmbiente* fidata_ = nullptr;
};

}  // namespace velpeer
