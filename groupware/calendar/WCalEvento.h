#pragma once
// One VEVENT in working form. An event remembers the component it was read from; writing it back
// rewrites only the properties it models (after the untouched ones, in a fixed order), so X-
// properties and alarms it does not model survive a round trip.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/calendar/WCalTempo.h"
#include "groupware/calendar/WICal.h"
#include "groupware/calendar/WRecurrenceRule.h"

class WCalFusi;

struct WCalPersona {
  std::string Nome;                           // CN, "" when absent
  std::string Email;                          // without "mailto:"
  std::optional<std::string> Partecipazione;  // PARTSTAT, upper case
  std::optional<std::string> Ruolo;           // ROLE as written
  bool Rsvp = false;
  bool operator==(const WCalPersona&) const = default;
};

class WCalEvento {
 public:
  // A new event: a new, empty VEVENT, no start reading, sequence 0.
  WCalEvento();

  std::shared_ptr<WICalComponente> Componente;
  std::string Uid, Titolo, Luogo, Descrizione;
  // DTSTART; the date 0001-01-01 when missing or unreadable.
  WCalTempo Inizio;
  std::optional<WCalTempo> Fine;
  std::optional<int64_t> Durata;  // ticks
  std::optional<WRecurrenceRule> Regola;
  std::optional<WCalTempo> IdRicorrenza;
  std::vector<WCalTempo> Escluse, Aggiunte;
  int32_t Sequenza = 0;
  std::optional<std::string> Stato;
  std::optional<WCalPersona> Organizzatore;
  std::vector<WCalPersona> Partecipanti;
  std::vector<int64_t> Avvisi;     // offsets before the start (15 minutes before = +15 minutes)
  std::set<int64_t> AvvisiSonori;  // offsets whose alarm plays a sound
  std::optional<std::string> Colore;

  static WCalEvento DaComponente(std::shared_ptr<WICalComponente> vevent);
  // Writes the event into its component and returns it. stamp: DTSTAMP (UTC reading), now when none.
  static std::shared_ptr<WICalComponente> ScriviComponente(WCalEvento& e, std::optional<int64_t> stamp = std::nullopt);
  // The length of each occurrence, never negative: an all-day event whose DTEND day precedes its
  // start day lasts one day, a negative DURATION counts as zero. Throws WArgomentoNonValido when an
  // offset cannot form an instant.
  static int64_t DurataOccorrenza(const WCalEvento& e, WCalFusi* fusi);
  static std::optional<WCalPersona> Persona(const WICalProprieta* p);
  static WICalProprieta PersonaProprieta(std::string_view nome, const WCalPersona& persona);
  static void Opzionale(WICalComponente& c, std::string_view nome, std::string_view testo);
  static void TogliProprieta(WICalComponente& c, const std::vector<std::string_view>& nomi);

  // The text of the first property of that name with escapes removed, or none.
  static std::optional<std::string> Testo(const WICalComponente& c, std::string_view nome);
  // A new identifier: 32 lower-case hexadecimal digits and "@velastro".
  static std::string NuovoUid();
};
