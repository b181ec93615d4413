#pragma once
// SMTP submission client: connects (implicit TLS, STARTTLS or plain), greets with EHLO, signs in
// with AUTH PLAIN, AUTH LOGIN or AUTH XOAUTH2, sends one message per InviaAsync and quits.
// One caller at a time; every call blocks until its exchange ends and honours the stop token.
//
// A command that runs out of time or is cancelled leaves the client closed: the server's reply to it
// may still arrive, and a later command must never read it as its own. Later commands then fail
// with "non connesso".

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WLettoreBuffer.h"
#include "net/conn/WConnessione.h"
#include "foundation/schema/WImapSicurezza.h"

// The common failure of sending. Permanente for 5xx codes: the outbox does not retry those.
class WSmtpException : public WErrore {
 public:
  WSmtpException(std::string messaggio, int32_t codice) : WErrore(std::move(messaggio)), codice_(codice) {}
  VEL_ERRORE("WSmtpException", WSmtpException)
  int32_t Codice() const noexcept { return codice_; }
  bool Permanente() const noexcept { return codice_ >= 500 && codice_ <= 599; }

 private:
  int32_t codice_;
};

// The message was accepted, but some recipients were refused. Not a WSmtpException.
class WSmtpParziale : public WErrore {
 public:
  explicit WSmtpParziale(std::vector<std::string> rifiutati);
  VEL_ERRORE("WSmtpParziale", WSmtpParziale)
  // "<address> (<server text>)" per refused recipient.
  const std::vector<std::string>& Rifiutati() const noexcept { return rifiutati_; }

 protected:
  WSmtpParziale(std::string messaggio, std::vector<std::string> rifiutati)
      : WErrore(std::move(messaggio)), rifiutati_(std::move(rifiutati)) {}

 private:
  std::vector<std::string> rifiutati_;
};

// The message was accepted for some recipients in an earlier transaction of the same send (the
// server took only so many recipients at a time), and a later transaction for the others failed
// for now: a reply 4xx, a broken line, a time-out or a cancellation. Whoever treats it as a partial
// refusal never sends the message again to those who have it. `Rimasti`: recipients that certainly
// did not get it; `Incerti`: those of the transaction whose verdict never came, who may have it.
// `Causa`: the message of the failure that stopped the send.
class WSmtpIncompleto : public WSmtpParziale {
 public:
  WSmtpIncompleto(std::vector<std::string> rifiutati, std::vector<std::string> rimasti, std::vector<std::string> incerti,
                  std::string causa);
  VEL_ERRORE("WSmtpIncompleto", WSmtpIncompleto)
  const std::vector<std::string>& Rimasti() const noexcept { return rimasti_; }
  const std::vector<std::string>& Incerti() const noexcept { return incerti_; }
  const std::string& Causa() const noexcept { return causa_; }

 private:
  std::vector<std::string> rimasti_;
  std::vector<std::string> incerti_;
  std::string causa_;
};

struct WSmtpRisposta {
  int32_t Codice = 0;
  std::string Testo;  // lines from their fifth character on, joined by LF
  bool Positiva() const { return Codice >= 200 && Codice <= 399; }
  bool operator==(const WSmtpRisposta&) const = default;
};

// Reads SMTP replies from a stream: 4,096-byte buffer (the shared core of
// foundation/base/WLettoreBuffer.h), 7-bit text (bytes above 127 read as "?"), lines ending at
// CR LF, a lone LF or a lone CR. Each line is passed to `registro` as it arrives.
class WSmtpLettore {
 public:
  WSmtpLettore(WFlusso& flusso, size_t maxRisposta);
  // One whole reply. Throws WErroreIO at the end of the stream, WSmtpException for a malformed line
  // or a reply longer than maxRisposta.
  WSmtpRisposta Leggi(std::stop_token st, const std::function<void(const std::string&)>& registro = {});
  // True when bytes were received and not yet read (the LF of a line ended at its CR is consumed
  // with that line when it came with it).
  bool InAttesa() const noexcept { return core_.InAttesa() > 0; }
  // Forgets whatever was received and not yet read.
  void Svuota() noexcept { core_.Svuota(); }

 private:
  std::string Riga(std::stop_token st);
  size_t max_;
  WLettoreBuffer core_;
};

struct WSmtpMinuscole {
  bool operator()(const std::string& a, const std::string& b) const;
};

class WSmtpClient {
 public:
  // Settings read when connecting. Registro receives "C: ..." and "S: ..." lines; credentials appear
  // as "***" and a message body only as "C: <n byte>".
  WConvalidaCertificato ConvalidaCertificato;
  WRegistro Registro;
  std::string NomeHelo = "velastro.localdomain";
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(60)};
  // Longest reply accepted (all lines together); a longer one fails and closes the client.
  size_t MaxRisposta = 1u << 20;

  WSmtpClient();
  ~WSmtpClient();
  WSmtpClient(const WSmtpClient&) = delete;
  WSmtpClient& operator=(const WSmtpClient&) = delete;

  void ConnettiAsync(const std::string& host, int32_t porta, WImapSicurezza sicurezza, std::stop_token st = {});
  void AutenticaAsync(const std::string& utente, const std::string& password, std::stop_token st = {});
  void AutenticaXOAuth2Async(const std::string& utente, const std::string& token, std::stop_token st = {});
  // Throws WSmtpParziale after acceptance when some recipients were refused.
  // A server that takes only so many recipients in one transaction (452 to a RCPT after at least one
  // was accepted, or 552 with the enhanced code 5.5.3, as older servers say it) gets the message
  // once more, in a further transaction, for the recipients from that one on, until every recipient
  // was tried once. A failure after an earlier transaction was accepted is WSmtpIncompleto for a
  // failure that may pass, WSmtpParziale (those recipients refused) for a refusal for good.
  void InviaAsync(const std::string& mittente, const std::vector<std::string>& destinatari,
                  std::span<const uint8_t> messaggio, std::stop_token st = {});
  // Sends QUIT when connected (its outcome ignored) and closes in every case.
  void QuitAsync(std::stop_token st = {});
  void Chiudi() noexcept;
  void Dispose() noexcept { Chiudi(); }

  // Extensions of the last EHLO reply: keyword → parameters; keywords ignore case.
  const std::map<std::string, std::string, WSmtpMinuscole>& Estensioni() const { return estensioni_; }
  std::vector<std::string> MetodiAuth() const;
  bool Connesso() const { return conn_ != nullptr; }
  // True when the last InviaAsync failed after the whole message had been written and before the
  // server's verdict on it was read: the server may have taken the message.
  bool EsitoIgnoto() const { return esitoIgnoto_; }

  // Doubles a dot at the start of every line and ends the message with CR LF when it does not end
  // with LF; an empty message stays empty.
  static std::vector<uint8_t> DotStuffing(std::span<const uint8_t> messaggio);

 private:
  WSmtpRisposta Comando(const std::string& comando, std::stop_token st, const std::string* registro = nullptr);
  WSmtpRisposta Atteso(const std::string& comando, int32_t codice, std::stop_token st,
                       const std::string* registro = nullptr);
  WSmtpRisposta Leggi(std::stop_token st);
  void Scrivi(std::span<const uint8_t> dati, std::stop_token st);
  void Ehlo(std::stop_token st);
  void Tls(const std::string& host, std::stop_token st);
  void Log(const std::string& s) const {
    if (Registro) Registro(s);
  }
  // Runs one exchange under a deadline; a time-out or cancellation closes the client.
  template <class F>
  auto SottoLimite(const char* messaggioTempo, F&& f) -> decltype(f());

  std::unique_ptr<WConnessione> conn_;
  std::unique_ptr<WSmtpLettore> lettore_;
  bool esitoIgnoto_ = false;
  std::string host_;
  std::map<std::string, std::string, WSmtpMinuscole> estensioni_;
};
