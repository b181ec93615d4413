#pragma once
// One XMPP client connection (RFC 6120/6121): TCP to port 5222 with STARTTLS required before any
// password, or 5223 with TLS from the first byte; SASL SCRAM-SHA-256, SCRAM-SHA-1 or PLAIN with the
// server's SCRAM signature checked; resource binding, session, roster, message carbons (XEP-0280)
// and the first presence. Then stanzas: chat messages in, iq requests answered (ping, else
// service-unavailable), messages and room presences out.
//
// The incoming stream is cut into top-level elements by scanning bytes (WXmppCornice) and each
// element is parsed on its own (no DTD, no entity). One element may take up to 1 MiB.
//
// Threads: one reader at a time; stanzas are written under a lock from any thread; Dispose from any
// thread. Failures: WXmppException with the texts of the sign-in, WErroreIO for the stream's end
// and oversized elements, WDatiNonValidi for XML that does not parse, WOperazioneNonValida "non
// connesso", WTempoScaduto/WAnnullato, WErroreRete/WErroreCertificato from the connection.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WXml.h"
#include "net/conn/WConnessione.h"

class WXmppException : public WErrore {
 public:
  explicit WXmppException(std::string messaggio) : WErrore(std::move(messaggio)) {}
  VEL_ERRORE("WXmppException", WXmppException)
};

// One received chat message.
struct WXmppMessaggio {
  std::string Da;
  std::string A;
  std::string Tipo;   // "normal" when absent
  std::string Testo;  // never empty
  std::optional<int64_t> Ora;  // UTC ticks of the first delay stamp inside the stanza
  bool MandatoDaMe = false;    // a "sent" carbon from another device of the account
  bool operator==(const WXmppMessaggio&) const = default;
};

// Where the next top-level piece of the stream ends. `Fine` 0: more bytes are needed.
struct WXmppPezzo {
  size_t Fine = 0;
  bool Salta = false;       // white space, declaration, comment, stream header: not an element
  bool FineFlusso = false;  // the server's "</stream:stream>"
  bool operator==(const WXmppPezzo&) const = default;
};

// Finds the end of the next top-level element in the bytes received so far. The scan resumes where
// the previous call stopped, so an element arriving in many reads is scanned once. Call Azzera
// after a piece has been consumed (the next call starts at the new first byte).
class WXmppCornice {
 public:
  // `dati`: the unconsumed bytes, starting at the same byte as in the previous call.
  WXmppPezzo Trova(std::string_view dati);
  void Azzera() noexcept { *this = WXmppCornice(); }

 private:
  enum class Dentro : uint8_t { Niente, Marcatura, Tag };
  bool iniziato_ = false;
  size_t pos_ = 0;        // next byte to look at (inside an element)
  int64_t profondita_ = 0;
  Dentro dentro_ = Dentro::Niente;
  size_t cerca_ = 0;      // where the search for the end of the current construct goes on
  char virgolette_ = 0;   // the quote open inside the current tag
};

// SCRAM (RFC 5802, RFC 7677) as the client computes it.
struct WXmppScram {
  // "SHA256" selects SHA-256, anything else SHA-1.
  std::string Hash;
  std::string Utente;    // escaped with "=3D" and "=2C" by PrimoMessaggio
  std::string Nonce;     // the client nonce (Base64 of 18 random bytes unless a test sets it)
  std::string PrimoNudo; // client-first-message-bare
  std::string AuthMessage;
  std::vector<uint8_t> SaltedPassword;

  // client-first-bare "n=<user>,r=<nonce>".
  std::string PrimoMessaggio(std::string_view utente, std::string_view nonce);
  // The client-final message for the server-first message; throws WXmppException "risposta SCRAM
  // del server non valida" when the nonce, salt or iteration count are missing or wrong (counts of 0
  // or above 1,000,000 included).
  std::string Finale(std::string_view serverFirst, std::string_view password);
  // True when server-final holds v= with the right server signature.
  [[nodiscard]] bool VerificaServer(std::string_view serverFinal) const;
};

class WXmppClient {
 public:
  static constexpr size_t kBufferIniziale = 16384;
  static constexpr size_t kBufferMassimo = 1024 * 1024;

  WXmppClient() = default;
  ~WXmppClient();
  WXmppClient(const WXmppClient&) = delete;
  WXmppClient& operator=(const WXmppClient&) = delete;

  WConvalidaCertificato ConvalidaTls;
  WRegistro Registro;
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(60)};

  // Connects, secures, signs in, binds `risorsa`, reads the roster, asks for carbons and sends the
  // first presence. `server` "" means the JID's domain; `porta` below 1 the standard port.
  void ConnettiAsync(const std::string& jid, const std::string& password, const std::string& server, int porta,
                     bool tlsDiretto, const std::string& risorsa, std::stop_token st);
  // Opens the TCP connection only, with no stream and no sign-in: the first step of ConnettiAsync
  // (a scripted peer reads and writes stanzas through it).
  void CollegaAsync(const std::string& host, int porta, std::stop_token st);
  // The next chat message with a body; iq requests are answered on the way.
  WXmppMessaggio LeggiAsync(std::stop_token st);
  // The next top-level element.
  std::unique_ptr<WXmlElemento> StanzaAsync(std::stop_token st);
  // Writes raw text; `daRegistrare` is logged in its place when given.
  void ScriviTestoAsync(const std::string& testo, std::stop_token st,
                        const std::optional<std::string>& daRegistrare = std::nullopt);
  // A chat message ("groupchat" to a room, else "chat").
  void ScriviAsync(const std::string& a, const std::string& testo, bool stanza, std::stop_token st);
  // Room presence with a history of at most `storia` stanzas, and its unavailable counterpart.
  void EntraAsync(const std::string& stanza, const std::string& nick, int storia, std::stop_token st);
  void EsciAsync(const std::string& stanza, const std::string& nick, std::stop_token st);
  // Sends an iq of `tipo` holding `contenuto` (XML text) and returns the answer with its id.
  std::unique_ptr<WXmlElemento> RichiestaAsync(const std::string& tipo, const std::string& contenuto,
                                                std::stop_token st);
  void RispondiIqAsync(const WXmlElemento& iq, std::stop_token st);
  // Unavailable presence and the stream's end (a broken line is ignored), without closing.
  void SalutaAsync(std::stop_token st);
  // SalutaAsync, then what the server still sends is read up to its own end of the stream (at
  // most `attesa`), then Dispose.
  void EsciDalServerAsync(std::stop_token st, std::chrono::milliseconds attesa = std::chrono::seconds(2));
  void Dispose() noexcept;

  std::string Jid() const;
  std::string Meccanismo() const;
  // Bare address (lower case) → roster name ("" without one).
  std::map<std::string, std::string> Roster() const;
  std::string NuovoId();
  bool Connesso() const noexcept { return conn_ != nullptr && !chiuso_.load(); }

  static std::string Nudo(std::string_view indirizzo);
  static std::string Risorsa(std::string_view indirizzo);
  static const WXmlElemento* Figlio(const WXmlElemento* e, std::string_view nome);
  static std::string Motivo(const WXmlElemento& e);
  static std::map<char, std::string> Campi(std::string_view messaggio);
  static std::vector<uint8_t> Hmac(std::string_view hash, std::span<const uint8_t> chiave,
                                   std::span<const uint8_t> dati);
  static std::string B64(std::string_view testo);
  // Text safe inside an XML attribute or element.
  static std::string Escape(std::string_view testo);
  // True for a domain that may stand in the stream header and be connected to.
  static bool DominioValido(std::string_view dominio) noexcept;
  // The mechanism to use among those offered: SCRAM-SHA-256, SCRAM-SHA-1, PLAIN (exact names), else
  // WXmppException "nessun metodo di accesso comune con il server (<offered, joined by ", ">)".
  static std::string ScegliMeccanismo(const std::vector<std::string>& offerti);
  // Turns a received message stanza into a message (carbons unwrapped only from `jidNudo` or
  // without "from"); none for a stanza without body.
  [[nodiscard]] static std::optional<WXmppMessaggio> Messaggio(const WXmlElemento& stanza, std::string_view jidNudo);

 private:
  std::unique_ptr<WXmlElemento> ApriFlussoAsync(const std::string& dominio, std::stop_token st);
  void TlsAsync(const std::string& dominio, std::stop_token st);
  void ScramAsync(const std::string& utente, const std::string& password, const std::string& hash,
                  std::stop_token st);
  void PlainAsync(const std::string& utente, const std::string& password, std::stop_token st);
  void Log(const std::string& riga) const;

  std::unique_ptr<WConnessione> conn_;
  std::atomic<bool> chiuso_{false};
  std::mutex scrittura_;
  mutable std::mutex stato_;
  std::string jid_;
  std::string meccanismo_;
  std::map<std::string, std::string> roster_;
  std::atomic<int32_t> id_{0};
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBufferIniziale);
  size_t inizio_ = 0;
  size_t fine_ = 0;
  WXmppCornice cornice_;
};
