#pragma once
// A Matrix client-server (v3) client over the shared HTTP client: homeserver discovery, password
// log-in, reuse of an access token, log-out, long-poll sync and its reading, join, leave, direct
// rooms and sending. Every call but discovery passes ChiamaAsync, which retries status 429 up to
// three times.
//
// Only https addresses are used for the homeserver and the discovered base (loopback excepted):
// the access token never travels in clear. Sync answers are capped in size.
//
// Threads: the room calls may run while the loop syncs; the fields are set by the sign-in calls
// before that. Failures: WMatrixException for refusals, WHttpException/WTempoScaduto/WAnnullato from
// the HTTP client, WDatiNonValidi for answers that are not JSON.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/schema/VelJson.h"
#include "net/http/WHttp.h"

class WMatrixException : public WErrore {
 public:
  WMatrixException(std::string messaggio, std::optional<std::string> codice = std::nullopt,
                   std::optional<int> stato = std::nullopt)
      : WErrore(std::move(messaggio)), codice_(std::move(codice)), stato_(stato) {}
  VEL_ERRORE("WMatrixException", WMatrixException)
  const std::optional<std::string>& Codice() const noexcept { return codice_; }
  std::optional<int> Stato() const noexcept { return stato_; }

 private:
  std::optional<std::string> codice_;
  std::optional<int> stato_;
};

struct WMatrixMessaggio {
  std::string Stanza;
  std::string Id;
  std::string Mittente;
  std::string Testo;
  int64_t Ora = 0;  // UTC ticks
  bool Cifrato = false;
  bool Azione = false;
  bool operator==(const WMatrixMessaggio&) const = default;
};

struct WMatrixSync {
  std::vector<WMatrixMessaggio> Messaggi;
  std::map<std::string, std::optional<std::string>> Stanze;  // room → name
  std::map<std::string, std::string> Nomi;                    // user → display name
  std::map<std::string, std::string> Inviti;                  // room → inviter ("" unknown)
  std::vector<std::string> Lasciate;
  std::map<std::string, std::vector<std::string>> Membri;  // room → joined members but the user
  std::string Since;
};

class WMatrixClient {
 public:
  static constexpr size_t kCorpoSync = 32u << 20;
  static constexpr size_t kCorpo = 4u << 20;

  explicit WMatrixClient(WHttp& http) : http_(http) {}

  std::string Server;
  std::string Token;
  // Bounds every request (the long poll's own wait lies well below it).
  std::chrono::milliseconds TempoLimite{std::chrono::seconds(90)};
  std::string Utente;
  // Where the 429 waits go (tests replace it); unset: a real cancellable wait.
  std::function<void(std::chrono::milliseconds, std::stop_token)> Attendi;
  // Current UTC ticks (transaction ids, events without a time); unset: the system clock.
  std::function<int64_t()> Adesso;

  // "https://<server name>/.well-known/matrix/client" → base_url (https only, no trailing "/"),
  // else "https://<server name>". Never fails for the discovery's own problems.
  static std::string TrovaServerAsync(WHttp& http, const std::string& nomeServer, std::stop_token st);
  std::string AccediAsync(const std::string& base, const std::string& utente, const std::string& password,
                          const std::string& dispositivo, std::stop_token st);
  void UsaTokenAsync(const std::string& base, const std::string& token, std::stop_token st);
  void EsciAsync(std::stop_token st);
  WMatrixSync SyncAsync(const std::optional<std::string>& since, std::chrono::milliseconds attesa, int limite,
                        std::stop_token st);
  std::string EntraAsync(const std::string& stanza, std::stop_token st);
  void LasciaAsync(const std::string& stanza, std::stop_token st);
  std::string ConversazioneAsync(const std::string& utente, std::stop_token st);
  std::string ScriviAsync(const std::string& stanza, const std::string& testo, bool azione, std::stop_token st);
  // The one request helper (method, path after Server, body or none, with the token).
  VelJsonValore ChiamaAsync(const std::string& metodo, const std::string& percorso,
                            const std::optional<std::string>& corpo, std::stop_token st, bool conToken = true,
                            size_t maxCorpo = kCorpo);

  // Reading a sync answer (already parsed) into `sync`.
  void Leggi(const VelJsonValore& risposta, const std::optional<std::string>& since, WMatrixSync& sync) const;
  static std::optional<std::string> Dominio(std::string_view utente);
  static std::optional<std::string> Testo(const VelJsonValore* e, std::string_view membro);
  // True for an address the token may go to: https, or http to a loopback host.
  [[nodiscard]] static bool IndirizzoAmmesso(std::string_view base);

 private:
  void Stanza(const std::string& stanza, const VelJsonValore& valore, WMatrixSync& sync) const;
  void Stato(const std::string& stanza, const VelJsonValore& evento, WMatrixSync& sync) const;
  std::string Invitante(const VelJsonValore& valore) const;
  int64_t Ora() const;
  void ImpostaServer(const std::string& base);

  WHttp& http_;
  std::atomic<int32_t> transazioni_{0};
};
