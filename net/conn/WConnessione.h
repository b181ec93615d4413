#pragma once
// The connection layer every mail protocol client shares: one blocking TCP connection, optionally
// wrapped in TLS (from the first byte, or later after STARTTLS/STLS), with a deadline for every
// read and write and cancellation through std::stop_token.
//
// Reads and writes are blocking calls made by one thread at a time (the protocol client serialises
// its commands). `Chiudi` may be called from any thread: it wakes a read or write under way, which
// then fails with WErroreIO "connessione chiusa".
//
// Failures: WTempoScaduto when the deadline passes, WAnnullato when the caller's token is stopped
// (the two are never confused), WErroreRete for name resolution and connection failures,
// WErroreCertificato when the server certificate is refused, WErroreIO for everything else.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/base/WErrore.h"

struct addrinfo;

using WOrologioRete = std::chrono::steady_clock;
using WIstante = WOrologioRete::time_point;

// Problems found with the server certificate. Values as the platform's policy-error flags.
enum class WErroriCertificato : uint32_t {
  Nessuno = 0,
  NonDisponibile = 1,         // the server sent no certificate
  NomeNonCorrispondente = 2,  // the certificate does not name the host we connected to
  CatenaNonValida = 4,        // untrusted root, expired, revoked, malformed chain, ...
};
constexpr WErroriCertificato operator|(WErroriCertificato a, WErroriCertificato b) noexcept {
  return static_cast<WErroriCertificato>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool HaErrore(WErroriCertificato insieme, WErroriCertificato e) noexcept {
  return (static_cast<uint32_t>(insieme) & static_cast<uint32_t>(e)) != 0;
}

// Why a chain was not trusted, as told to the user. A set: an expired self-signed certificate is both.
enum class WMotiviCatena : uint32_t {
  Nessuno = 0,
  Autofirmato = 1,           // the server's own certificate signs itself
  EmittenteSconosciuto = 2,  // issued by an authority that is not trusted here (or missing from the chain)
  Scaduto = 4,               // a certificate of the chain is past its end of validity
  NonAncoraValido = 8,       // a certificate of the chain is not yet valid
  Revocato = 16,
  Altro = 32,                // any other chain error (bad signature, wrong purpose, malformed, ...)
};
constexpr WMotiviCatena operator|(WMotiviCatena a, WMotiviCatena b) noexcept {
  return static_cast<WMotiviCatena>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
constexpr bool HaMotivo(WMotiviCatena insieme, WMotiviCatena m) noexcept {
  return (static_cast<uint32_t>(insieme) & static_cast<uint32_t>(m)) != 0;
}

// What the certificate decision sees: the server certificate, its chain and the policy errors.
struct WCertificatoServer {
  std::string Host;                     // the name we asked for (sent as SNI, checked against)
  std::string Soggetto;                 // subject, one line; empty when no certificate
  std::string Emittente;                // issuer, one line
  std::string ImprontaSha256;           // SHA-256 of the DER form, lower-case hex without colons
  std::vector<uint8_t> Der;             // the certificate itself
  std::vector<std::vector<uint8_t>> Catena;  // the chain the server sent, DER, leaf first
  WErroriCertificato Errori = WErroriCertificato::Nessuno;
  std::string DettaglioErrori;          // OpenSSL's text of the first chain error, if any
  // OpenSSL's verification results (X509_V_ERR_...), each once, in the order found; name
  // mismatches included. Empty when the chain and the name were accepted.
  std::vector<int> CodiciVerifica;
  WMotiviCatena Motivi = WMotiviCatena::Nessuno;  // the chain errors, sorted for the user
  // Validity of the server certificate, seconds since 1970-01-01 UTC (0 when no certificate).
  int64_t ValidoDal = 0;
  int64_t ValidoFino = 0;
};

// Why the certificate is not trusted, in the interface's language, the reasons joined by "; " (in
// Italian for example "il certificato è autofirmato; il certificato è scaduto il 01/05/2024"); ""
// when nothing is wrong.
std::string SpiegaCertificato(const WCertificatoServer& certificato);

// The reason a read gives when the other side has closed the stream, in the interface's language.
std::string ChiusaDallAltraParte();

// The certificate decision hook: true accepts the certificate, false refuses the connection.
using WConvalidaCertificato = std::function<bool(const WCertificatoServer&)>;
// The protocol log: called once per line, with the line's text (no line end).
using WRegistro = std::function<void(const std::string&)>;

// The three settings every protocol client exposes before it connects.
struct WImpostazioniRete {
  // When unset, a certificate is accepted only when no policy error was found.
  WConvalidaCertificato ConvalidaCertificato;
  // When unset, nothing is logged.
  WRegistro Registro;
  // Time limit of one exchange.
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(60)};
};

// The certificate was refused (by the default policy or by the hook).
class WErroreCertificato : public WErrore {
 public:
  explicit WErroreCertificato(std::string messaggio, WErroriCertificato errori)
      : WErrore(std::move(messaggio), WTipoErrore::Rete), errori_(errori) {}
  VEL_ERRORE("WErroreCertificato", WErroreCertificato)
  WErroriCertificato Errori() const noexcept { return errori_; }

 private:
  WErroriCertificato errori_;
};

// The TLS handshake failed: the server speaks no TLS on that port, or refused what was offered.
class WErroreTls : public WErroreIO {
 public:
  using WErroreIO::WErroreIO;
  std::shared_ptr<const WErrore> Copia() const override { return std::make_shared<WErroreTls>(*this); }
};

// The certificate decision: `convalida` when set, else accept only a certificate without errors.
bool DecisioneCertificato(const WCertificatoServer& certificato, const WConvalidaCertificato& convalida);

// A readable and writable byte stream with a deadline. WConnessione is the real one; tests and fuzz
// targets feed parsers through their own.
class WFlusso {
 public:
  virtual ~WFlusso() = default;
  // Reads at least one byte (at most buf.size()); 0 only at the end of the stream.
  virtual size_t Leggi(std::span<uint8_t> buf, std::stop_token st) = 0;
  // Writes every byte.
  virtual void Scrivi(std::span<const uint8_t> dati, std::stop_token st) = 0;
  // Deadline of the following reads and writes; nullopt removes it.
  virtual void ImpostaScadenza(std::optional<WIstante> scadenza) = 0;
};

class WConnessione : public WFlusso {
 public:
  WConnessione();
  ~WConnessione() override;
  WConnessione(const WConnessione&) = delete;
  WConnessione& operator=(const WConnessione&) = delete;

  // Resolves `host` and connects to the first address that answers (IPv4 or IPv6). Honours the
  // deadline and the token, name resolution included: a resolution still under way when either
  // ends is abandoned (it finishes on a thread of its own and its answer is dropped).
  void Connetti(const std::string& host, int porta, std::stop_token st);

  // The system's name resolution (getaddrinfo's signature; the list is freed with freeaddrinfo).
  using Risolutore = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  // Replaces the name resolution of every later Connetti in the process; nullptr restores the
  // system's. For tests only.
  static void ImpostaRisolutore(Risolutore r) noexcept;
  // Name resolutions still running on their own threads, abandoned ones included.
  static size_t RisoluzioniInCorso() noexcept;

  // Wraps the connection in TLS: SNI and the host-name check use `host`; no client certificate;
  // protocol versions are the library's defaults. Then applies the certificate decision: `convalida`
  // when set, else accept only a certificate without errors. Refuses to start when the server has
  // already sent bytes (nothing may arrive before our ClientHello: such bytes were injected in
  // clear text). Nothing is sent after the handshake until this returns.
  void AvviaTls(const std::string& host, const WConvalidaCertificato& convalida, std::stop_token st);

  size_t Leggi(std::span<uint8_t> buf, std::stop_token st) override;
  void Scrivi(std::span<const uint8_t> dati, std::stop_token st) override;
  void ImpostaScadenza(std::optional<WIstante> scadenza) override { scadenza_ = scadenza; }
  std::optional<WIstante> Scadenza() const { return scadenza_; }

  // Waits until a read would not block (bytes buffered in TLS count), until `fino`, or until the
  // token is stopped. True when readable (also at the end of the stream); false when `fino` passed
  // or the token was stopped. Does not consume anything and ignores the deadline.
  bool AttendiLeggibile(std::stop_token st, WIstante fino);

  // True when bytes are waiting to be read right now (TLS buffer or socket).
  bool DatiInAttesa();

  // Acknowledges received segments at once instead of delaying the ACK. For request-reply
  // protocols whose servers write one reply in several small pieces with Nagle's algorithm on:
  // there every exchange would otherwise stall about 40 ms on the delayed ACK.
  void AckImmediati(bool si) noexcept { ackImmediati_ = si; }

  // Closes the connection; safe from any thread and safe to repeat. A read or write under way
  // fails with WErroreIO "connessione chiusa".
  void Chiudi() noexcept;
  bool Chiusa() const noexcept { return chiusa_.load(); }
  bool Tls() const noexcept { return ssl_ != nullptr; }
  // The certificate seen in the last handshake (empty before TLS).
  const WCertificatoServer& Certificato() const { return certificato_; }

 private:
  // Waits for `eventi` on the socket under the deadline and the token.
  void Attendi(short eventi, std::stop_token st);
  void Verifica(std::stop_token st) const;
  // Resolves host and port with the deadline and the token; the caller frees the list.
  addrinfo* Risolvi(const std::string& host, const std::string& servizio, std::stop_token st);

  int fd_ = -1;
  int sveglia_ = -1;  // eventfd: Chiudi and stop callbacks write to it to wake poll()
  void* ctx_ = nullptr;  // SSL_CTX*
  void* ssl_ = nullptr;  // SSL*
  std::atomic<bool> chiusa_{false};
  bool ackImmediati_ = false;
  std::optional<WIstante> scadenza_;
  WCertificatoServer certificato_;
};
