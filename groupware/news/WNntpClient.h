#pragma once
// One connection to a news server, reader side of NNTP: connect (TLS from the first byte, STARTTLS
// or plain), AUTHINFO USER/PASS followed by MODE READER, LIST ACTIVE with an optional wildmat,
// GROUP, ARTICLE by number as raw bytes, POST with dot-stuffing, QUIT. It never retries and never
// reconnects: every failure ends the operation and reaches the caller, who then disposes of the
// client (a failed operation leaves the protocol position undefined).
//
// Time windows: each command with its reply line, the greeting (with the connection and an implicit
// TLS handshake), the STARTTLS handshake, the whole LIST ACTIVE block, the whole article after 220,
// and the whole posted article with its final reply run under their own TempoLimite, linked to the
// caller's token. An expired window fails with WTempoScaduto, the caller's token with WAnnullato.
//
// Failures: WNntpException (the server's refusals, with the reply code), WErroreIO "connessione
// chiusa dal server", WErroreIO when a line or an article passes its cap, WArgomentoNonValido for
// arguments that would break the command line (CR, LF, NUL, a group name that is no group name),
// WErroreRete/WErroreCertificato from the connection. Texts are fixed Italian texts.
//
// Threads: one operation at a time; Dispose may be called from any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/schema/WImapSicurezza.h"
#include "net/conn/WConnessione.h"

// One newsgroup as the server reports it.
struct WNntpGruppo {
  std::string Nome;
  int64_t Primo = 0;   // lowest article number reported
  int64_t Ultimo = 0;  // highest article number reported
  bool Scrivibile = false;
  bool operator==(const WNntpGruppo&) const = default;
};

// A refusal of the news server. Codice is the reply code, 0 when the failure came from no reply.
class WNntpException : public WErrore {
 public:
  explicit WNntpException(std::string messaggio, int codice = 0)
      : WErrore(std::move(messaggio), WTipoErrore::Generico), codice_(codice) {}
  VEL_ERRORE("WNntpException", WNntpException)
  int Codice() const noexcept { return codice_; }

 private:
  int codice_;
};

// An article above WNntpClient::ArticoloMassimo. It was read to its end and dropped, so the
// connection can go on; only its header block (at most 64 KiB) is kept.
class WNntpArticoloTroppoGrande : public WErrore {
 public:
  WNntpArticoloTroppoGrande(std::string messaggio, int64_t dimensione, std::string intestazioni)
      : WErrore(std::move(messaggio), WTipoErrore::IO),
        dimensione_(dimensione),
        intestazioni_(std::move(intestazioni)) {}
  VEL_ERRORE("WNntpArticoloTroppoGrande", WNntpArticoloTroppoGrande)
  // Bytes of the article as it came (line ends counted as CR LF).
  int64_t Dimensione() const noexcept { return dimensione_; }
  // The header block up to the blank line (without it), or its first 64 KiB.
  const std::string& Intestazioni() const noexcept { return intestazioni_; }

 private:
  int64_t dimensione_;
  std::string intestazioni_;
};

class WNntpClient {
 public:
  static constexpr size_t kBuffer = 65536;

  WNntpClient() = default;
  ~WNntpClient();
  WNntpClient(const WNntpClient&) = delete;
  WNntpClient& operator=(const WNntpClient&) = delete;

  // Decides on the server certificate; unset: accepted only without policy errors.
  WConvalidaCertificato ConvalidaTls;
  // Protocol log, one line per call ("C: ..." / "S: ..."); the password shows as "AUTHINFO PASS ***".
  WRegistro Registro;
  // Length of every time window.
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(60)};
  // Limits against a hostile server: bytes of one line, bytes of one article, groups of one list.
  size_t RigaMassima = 4u << 20;
  size_t ArticoloMassimo = 64u << 20;
  size_t GruppiMassimi = 2'000'000;

  // Connects and reads the greeting (200 or 201); with StartTls upgrades the connection at once.
  void ConnettiAsync(const std::string& host, int porta, WImapSicurezza sicurezza, std::stop_token st);
  // As ConnettiAsync over a stream made by the caller (tests, fuzzing); no TLS.
  void ConnettiFlusso(std::unique_ptr<WFlusso> flusso, std::stop_token st);
  // AUTHINFO USER (and PASS when asked for), then MODE READER.
  void AccediAsync(const std::string& utente, const std::string& password, std::stop_token st);
  // LIST ACTIVE [pattern]: the groups in the server's order. Lines that are not of the form
  // "name high low status", or whose name is no valid group name, are skipped.
  std::vector<WNntpGruppo> GruppiAsync(const std::string& pattern, std::stop_token st);
  // GROUP name. The result carries the requested name and the current posting permission.
  WNntpGruppo GruppoAsync(const std::string& nome, std::stop_token st);
  // ARTICLE number: headers, empty line and body, every line ending in CR LF; nothing when the
  // server answers 423 or 430 (the article is gone). One above ArticoloMassimo is read to its end
  // and WNntpArticoloTroppoGrande thrown, the connection left ready for the next command.
  std::optional<std::vector<uint8_t>> ArticoloAsync(int64_t numero, std::stop_token st);
  // POST the article as given (line ends made CR LF, dot-stuffed).
  void ScriviAsync(std::span<const uint8_t> articolo, std::stop_token st);
  // QUIT (a broken connection, a refusal or an expired window is ignored), then Dispose.
  void QuitAsync(std::stop_token st);
  // Closes the connection; safe from any thread and to repeat.
  void Dispose() noexcept;

  bool Connesso() const noexcept { return flusso_ != nullptr && !chiuso_.load(); }
  // True when the server's last 200/201 status was 200.
  bool PuoScrivere() const noexcept { return puoScrivere_; }

  // A reply line split into code and text: the code of three leading digits (0 without them) and
  // the text from the fifth character on; without a code the text is the whole line.
  static std::pair<int, std::string> Risposta(std::string_view riga);
  // True for a name that can be sent as one argument and used as one folder name: printable
  // characters only, no wildmat or path characters, no empty dot-separated component.
  static bool NomeGruppoValido(std::string_view nome) noexcept;
  // The bytes actually sent for an article: CR LF line ends, dot-stuffing, the final ".\r\n".
  static std::vector<uint8_t> DatiArticolo(std::span<const uint8_t> articolo);

 private:
  void Log(const std::string& riga) const;
  void Apri();  // opens a time window
  std::pair<int, std::string> Comando(const std::string& riga, std::stop_token st,
                                      const std::optional<std::string>& daRegistrare = std::nullopt);
  std::string Atteso(const std::string& riga, int codice, std::stop_token st);
  // One line as bytes, without LF and one CR before it, appended to `riga` (cleared first).
  void RigaByte(std::string& riga, size_t massimo, std::stop_token st);
  std::string RigaTesto(std::stop_token st);
  std::vector<std::string> MultirigaTesto(std::stop_token st);
  void Saluto(std::stop_token st);
  void RegistraRisposta(int codice, const std::string& testo) const;
  WFlusso& Flusso();

  std::unique_ptr<WFlusso> flusso_;
  WConnessione* conn_ = nullptr;  // the same object as flusso_ when it is a real connection
  std::atomic<bool> chiuso_{false};
  bool puoScrivere_ = false;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(kBuffer);
  size_t inizio_ = 0;
  size_t fine_ = 0;
};
