#pragma once
// The one place where the program talks HTTP to Microsoft Graph: paths resolved against a service
// root, the "Authorization" header asked anew for every attempt, the "Prefer" header, waits and
// retries when Graph throttles (429, 503), every other failure as a WGraphException carrying the
// HTTP status, and JSON answers read with the strict reader. Shared by mail, calendars, tasks and
// chat. Holds no state between calls; calls may run at once on one object.
//
// The bearer token goes only to the service root's own origin: an absolute address elsewhere (a
// "@odata.nextLink" or "@odata.deltaLink" from an answer or a stored delta link) is refused before
// anything is sent, and redirects are not followed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "foundation/schema/VelJson.h"

class WHttp;
struct WHttpRisposta;

class WGraphException : public WErrore {
 public:
  WGraphException(std::string messaggio, std::optional<int32_t> stato) : WErrore(std::move(messaggio)), stato_(stato) {}
  VEL_ERRORE("WGraphException", WGraphException)
  // The HTTP status of the failed answer, a status chosen for a failure found before sending (413),
  // or nothing.
  std::optional<int32_t> Stato() const noexcept { return stato_; }

 private:
  std::optional<int32_t> stato_;
};

class WGraphHttp {
 public:
  // Supplies the "Authorization" value (scheme and credentials) for one attempt.
  using Autorizzatore = std::function<std::string(std::stop_token)>;
  // Waits the time given, or until the token asks to stop (then throws WAnnullato).
  using Dormiente = std::function<void(std::chrono::seconds, std::stop_token)>;

  WGraphHttp(WHttp& cliente, std::string_view base, Autorizzatore intestazione = {});

  WHttp& Cliente;
  const std::string Base;  // the service root without trailing "/"
  const Autorizzatore Intestazione;
  // The throttling wait (tests put their own; the default sleeps, cancellably).
  Dormiente Dormi;
  // Largest answer body read into memory: of ByteAsync (MIME downloads), and of an answer read as JSON.
  size_t MaxCorpo = 160u << 20;
  size_t MaxJson = 32u << 20;
  // The whole-request limit of every Graph call (the mail engine's HTTP client applies it too).
  static constexpr std::chrono::seconds kTempoRichiesta{100};
  // The limit of each request sent here; zero: the HTTP client's own.
  std::chrono::milliseconds TempoLimite{0};

  // A path beginning with "http" (any case) and longer than three characters is taken unchanged;
  // any other is appended to Base.
  std::string Url(std::string_view percorso) const;

  // Sends with retries; returns the body of the successful answer.
  std::string ByteAsync(std::string_view metodo, std::string_view percorso, const std::string* corpo,
                        std::optional<std::string_view> tipo, std::optional<std::string_view> prefer,
                        std::stop_token st);
  VelJsonValore GetAsync(std::string_view percorso, std::stop_token st,
                         std::optional<std::string_view> prefer = std::nullopt);
  VelJsonValore JsonAsync(std::string_view metodo, std::string_view percorso, const std::string& json,
                          std::stop_token st, std::optional<std::string_view> prefer = std::nullopt);
  // The text goes as it is (base64 MIME) with the content type given.
  VelJsonValore TestoAsync(std::string_view metodo, std::string_view percorso, const std::string& testo,
                           std::string_view tipo, std::stop_token st,
                           std::optional<std::string_view> prefer = std::nullopt);
  // DELETE; a 404 counts as done.
  void EliminaAsync(std::string_view percorso, std::stop_token st);

  // The wait a throttled answer asks for: "Retry-After" seconds or date, else 5 s; within 1..60 s.
  static std::chrono::seconds Attesa(const WHttpRisposta& risposta, int64_t adessoUtcTicks);
  static std::chrono::seconds Attesa(const WHttpRisposta& risposta);
  // ": <code> <message>" of a Graph error object, else empty.
  static std::string Dettaglio(std::string_view corpo);
  // The body as JSON; an empty body reads as "{}". Not JSON: WGraphException without status.
  static VelJsonValore Json(std::string_view corpo);
  // The member's value when the element is an object and the member a string.
  static std::optional<std::string> Testo(const VelJsonValore& elemento, std::string_view nome);
  // A JSON string literal (quotes included); nothing gives null.
  static std::string Stringa(std::optional<std::string_view> testo);
  // The elements of the "value" array of a collection page (none when missing or not an array).
  static std::span<const VelJsonValore> Valori(const VelJsonValore& pagina);

 private:
  bool StessaOrigine(std::string_view url) const;
  std::string Scarica(std::string_view metodo, std::string_view percorso, const std::string* corpo,
                      std::optional<std::string_view> tipo, std::optional<std::string_view> prefer, std::stop_token st,
                      size_t massimo);
};
