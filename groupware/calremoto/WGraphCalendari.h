#pragma once
// The Microsoft Graph client of the calendar service for Microsoft 365 accounts: the user's
// calendars, the events of one calendar in a window through calendarView delta queries (a full
// pass, then only the changes), and creating, updating and deleting events, with the conversion
// between Graph's event JSON and WCalEvento (recurrence rules written as Graph patterns).
//
// Requests go only to https addresses (plain http only to the loopback interface) on the origin of
// Radice: a next or delta link pointing elsewhere is refused before anything is sent, redirects are
// not followed, and answer bodies have size caps. A 401 asks the credential hook once more for a
// fresh token and retries once. Paging stops at an empty or repeated next link.
//
// Failures are WGraphException (with the HTTP status when there was an answer); nothing is
// retried otherwise. The client holds no mutable state: calls may run at once on one object.

#include <unicode/basictz.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"
#include "groupware/calendar/WCalEvento.h"
#include "groupware/calendar/WCalTempo.h"
#include "groupware/calendar/WRecurrenceRule.h"
#include "groupware/calremoto/WCalAutorizzazione.h"
#include "net/graph/WGraphHttp.h"

class WHttp;
class WJsonBuilder;

struct WGraphCalendario {
  std::string Id;
  std::string Nome;                   // the id when the calendar has no name
  std::optional<std::string> Colore;  // "#RRGGBB" or nothing
  bool Scrivibile = true;             // false only when Graph says "canEdit": false
  bool operator==(const WGraphCalendario&) const = default;
};

struct WGraphEvento {
  std::string Id;
  std::optional<std::string> ChangeKey;
  std::optional<std::string> SerieId;  // the series master of an occurrence or exception
  std::shared_ptr<WCalEvento> Evento;  // compared by identity
  bool operator==(const WGraphEvento&) const = default;
};

struct WGraphDelta {
  std::vector<WGraphEvento> Eventi;
  std::vector<std::string> Rimossi;
  std::optional<std::string> DeltaLink;  // nothing: the next pass reads the whole window again
};

class WGraphCalendari {
 public:
  static constexpr std::string_view RadiceGraph = "https://graph.microsoft.com/v1.0";
  static constexpr std::string_view PreferDelta = "outlook.body-content-type=\"text\", odata.maxpagesize=200";

  struct Limiti {
    size_t Pagina = 32u << 20;  // one page of calendars or events
    size_t Evento = 4u << 20;   // the answer to a create or an update
    int Pagine = 10000;         // pages of one listing
  };

  explicit WGraphCalendari(WHttp& http) : Http(http), Radice(RadiceGraph) {}

  WHttp& Http;
  std::string Radice;
  WCalAutorizzazione Autorizzazione;
  Limiti Limite;

  std::vector<WGraphCalendario> CalendariAsync(std::stop_token st);
  // One delta pass over the window [inizio, fine], or from the link of the last pass.
  WGraphDelta DeltaAsync(const std::string& calendario, const WDataOraOffset& inizio, const WDataOraOffset& fine,
                         const std::optional<std::string>& deltaLink, std::stop_token st);
  // Creates the event (with its recurrence; a rule Graph cannot hold is refused before sending).
  // The event's UID goes as the transactionId, so a create repeated after a lost answer makes no
  // second event.
  WGraphEvento CreaAsync(const std::string& calendario, const WCalEvento& evento, std::stop_token st);
  // Updates the event; `conRegola` (the series' rule changed) also sends the recurrence, or null
  // for an event that no longer repeats.
  void AggiornaAsync(const std::string& id, const WCalEvento& evento, std::stop_token st, bool conRegola = false);
  // Deletes the event; one already gone (404) counts as deleted.
  void EliminaAsync(const std::string& id, std::stop_token st);

  VelJsonValore GetAsync(const std::string& url, std::stop_token st, std::optional<std::string_view> prefer,
                         size_t maxCorpo);
  VelJsonValore InviaAsync(std::string_view metodo, const std::string& url, const std::string& json,
                           std::stop_token st, size_t maxCorpo);

  // --- Conversions (no instance needed) ---
  static std::optional<WGraphEvento> Evento(const VelJsonValore& e);
  // The JSON body of an event. `ricorrenza`: 0 none, 1 the rule when there is one, 2 the rule or
  // null. Throws WGraphException for a rule Graph cannot hold (with 1 or 2).
  static std::string Corpo(const WCalEvento& e, int ricorrenza, const std::optional<std::string>& transactionId = {});
  // A dateTimeTimeZone object read as a date (all-day) or a UTC date-time; nothing when unreadable.
  static std::optional<WCalTempo> Tempo(const VelJsonValore* dtz, bool giornoIntero);
  // The zone of a Graph "timeZone" (IANA or Windows name); null for UTC and for unknown names.
  static std::shared_ptr<const icu::BasicTimeZone> Fuso(std::string_view nome);
  static std::optional<std::string> Partecipazione(const std::optional<std::string>& risposta);
  // "name":{"dateTime":"yyyy-MM-ddTHH:mm:ss","timeZone":"UTC"} of a UTC reading.
  static void ScriviTempo(WJsonBuilder& j, std::string_view nome, int64_t muroUtc);

  struct ScritturaRicorrenza {
    std::string Tipo;              // daily, weekly, absoluteMonthly, relativeMonthly, absoluteYearly, relativeYearly
    int32_t Intervallo = 1;
    std::vector<int> Giorni;       // weekdays, 0 = Sunday
    std::optional<std::string> Indice;  // first, second, third, fourth, last
    int GiornoMese = 0;
    int Mese = 0;
    int InizioSettimana = 1;
    int64_t Inizio = 0;            // wall-clock start of the event
    std::optional<int64_t> Fino;   // wall-clock UNTIL
    std::optional<int32_t> Conteggio;
    void Scrivi(WJsonBuilder& j) const;
  };
  // The Graph form of a rule at the event's wall-clock start; nothing without a rule. A rule that
  // Graph cannot hold (year days, several months, mixed or fifth ordinals, ...) throws
  // WGraphException with the rule in the message, so it is never sent changed.
  static std::optional<ScritturaRicorrenza> Ricorrenza(const std::optional<WRecurrenceRule>& regola, int64_t inizio);

 private:
  WHttpRisposta Manda(const std::string& metodo, const std::string& url, const std::string* json,
                      std::optional<std::string_view> prefer, std::stop_token st, size_t maxCorpo);
  void Controlla(const std::string& url) const;
};
