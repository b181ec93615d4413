#pragma once
// The occurrences of event series inside a window of time: rules, RDATE, EXDATE, overrides and
// cancellations applied, each occurrence with its absolute start and end and the local days it
// covers, sorted by start, then by title (current locale, case ignored), then in production order.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "groupware/calendar/WCalEvento.h"

class WCalFusi;

struct WCalOccorrenza {
  std::shared_ptr<const WCalEvento> Evento;  // the master, or the override itself
  WDataOraOffset Inizio;
  WDataOraOffset Fine;
  bool TuttoIlGiorno = false;
  int64_t GiornoInizio = 0;  // local day (a reading at 00:00)
  int64_t GiornoFine = 0;    // the last local day covered
  int64_t Muro = 0;          // the recurrence reading

  // UID, "|" and the UTC start as yyyyMMdd'T'HHmmss.
  std::string Chiave() const;
  bool operator==(const WCalOccorrenza& o) const noexcept {
    return Evento == o.Evento && Inizio == o.Inizio && Fine == o.Fine && TuttoIlGiorno == o.TuttoIlGiorno &&
           GiornoInizio == o.GiornoInizio && GiornoFine == o.GiornoFine && Muro == o.Muro;
  }
};

struct WCalEspansione {
  // The occurrences of the series formed by the events (grouped by UID) that meet [inizio, fine).
  // massimo bounds the starts a rule yields per series inside the window (1: only the first start of
  // each series); periods of a rule without COUNT that end before the window are not walked.
  // Throws WArgomentoNonValido when an offset cannot form an instant (beyond 14 hours).
  static std::vector<WCalOccorrenza> Occorrenze(const std::vector<std::shared_ptr<const WCalEvento>>& eventi,
                                                WCalFusi& fusi, WDataOraOffset inizio, WDataOraOffset fine,
                                                int64_t massimo);
  // Order of two occurrences (by start, then title); -1, 0 or 1.
  static int ConfrontaOccorrenze(const WCalOccorrenza& a, const WCalOccorrenza& b);
};
