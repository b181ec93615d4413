#pragma once
// The descriptor of one calendar of the store (".wcal" in its folder) and one parsed event series.
// Both are handed out as immutable snapshots (std::shared_ptr<const ...>): readers on the
// interface thread, the job runner and the synchronisation share them without locks, and every
// change is made on a copy and written back through the store.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WTempo.h"
#include "groupware/calendar/WCalEvento.h"
#include "groupware/calendar/WCalFusi.h"

// The reading at 00:00 of the day that holds a reading (ticks; negative readings round down).
inline int64_t WCalInizioGiorno(int64_t t) {
  return t >= 0 ? t - t % TicksPerGiorno : t - ((t % TicksPerGiorno) + TicksPerGiorno) % TicksPerGiorno;
}

enum class WCalTipo : int32_t { Locale = 0, Abbonamento = 1, CalDav = 2, Graph = 3 };

// The name a kind is written with ("Locale", "Abbonamento", "CalDav", "Graph"); the number for any
// other value.
std::string WCalTipoNome(WCalTipo tipo);

class WCalCalendario {
 public:
  std::string Id;  // the folder name; never stored in the file
  std::string Nome;
  std::string Colore = "#30C0E0";
  bool Visibile = true;
  WCalTipo Tipo = WCalTipo::Locale;
  std::optional<std::string> Url;
  std::optional<std::string> Account;
  std::optional<std::string> Etag;
  // Series UID → [href of the server resource, its ETag].
  std::map<std::string, std::vector<std::string>> Remoti;
  std::optional<WDataOraOffset> Aggiornato;
  // Series UID → "scrivi" or "elimina".
  std::map<std::string, std::string> Pendenti;
  bool SoloLettura = false;

  bool operator==(const WCalCalendario&) const = default;
};

// The descriptor file's JSON (indented, keys in a fixed order, non-ASCII and HTML-sensitive
// characters escaped, `Id` left out).
struct WCalJson {
  static std::string Scrivi(const WCalCalendario& c);
  // The descriptor of a text, or none for the literal null. Throws VelJsonErrore for a text that is
  // not JSON or holds a value of the wrong type; unknown keys are skipped, missing keys keep their
  // defaults.
  static std::optional<WCalCalendario> Leggi(std::string_view testo);
};

// One parsed series file: the master event and its overrides (every event of the file with a UID).
struct WCalSerie {
  std::shared_ptr<const WCalCalendario> Calendario;
  std::string Uid;  // the UID of the first event
  std::vector<std::shared_ptr<const WCalEvento>> Eventi;
  // The resolver of the file's VTIMEZONEs; a resolver is used by one thread at a time, so callers
  // work on the copy Fusi() gives.
  std::shared_ptr<const WCalFusi> FusiBase;
  std::vector<std::shared_ptr<const WICalComponente>> FusiDefiniti;
  // The file holds events of more than one UID: it is shown but never written back (writing would
  // keep one UID and lose the others).
  bool UidMultipli = false;
  // The file does not end with its VCALENDAR's end (a file cut short by a damaged disk): what it
  // still holds is shown, and a calendar on a server reads it from there again.
  bool Troncata = false;

  WCalFusi Fusi() const { return FusiBase ? *FusiBase : WCalFusi(); }
  // The first event without RECURRENCE-ID, or null.
  std::shared_ptr<const WCalEvento> Master() const;
  // The events as working copies for an edit: each with its own top-level component, so writing a
  // copy never touches the snapshot.
  std::vector<WCalEvento> Copie() const;
  static WCalEvento Copia(const WCalEvento& e);

  bool operator==(const WCalSerie& o) const noexcept {
    return Uid == o.Uid && Eventi == o.Eventi && FusiBase == o.FusiBase && FusiDefiniti == o.FusiDefiniti &&
           UidMultipli == o.UidMultipli && Troncata == o.Troncata &&
           (Calendario == o.Calendario || (Calendario && o.Calendario && *Calendario == *o.Calendario));
  }
};
