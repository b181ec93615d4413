#pragma once
// A meeting invitation read from an iCalendar attachment (iTIP over mail): its method, its main
// event, the REPLY text with which the user answers, and the user's answer marked on its events.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/calendar/WCalEvento.h"
#include "groupware/calendar/WCalFusi.h"

// The invitation of one message as the reader shows it.
struct VelInvito {
  int32_t Allegato = 0;
  std::string Metodo;
  std::string Uid;
  std::string Titolo;
  std::optional<int64_t> Inizio;  // local readings
  std::optional<int64_t> Fine;
  bool TuttoIlGiorno = false;
  std::string Luogo;
  std::string Organizzatore;
  std::optional<std::string> MioIndirizzo;
  std::optional<std::string> MioStato;
  bool Ricorrente = false;
  std::shared_ptr<const std::vector<std::string>> Risposte;

  bool operator==(const VelInvito& o) const noexcept {
    return Allegato == o.Allegato && Metodo == o.Metodo && Uid == o.Uid && Titolo == o.Titolo && Inizio == o.Inizio &&
           Fine == o.Fine && TuttoIlGiorno == o.TuttoIlGiorno && Luogo == o.Luogo && Organizzatore == o.Organizzatore &&
           MioIndirizzo == o.MioIndirizzo && MioStato == o.MioStato && Ricorrente == o.Ricorrente &&
           Risposte == o.Risposte;
  }
};

class WCalInvito {
 public:
  WCalInvito();

  std::string Metodo;
  std::shared_ptr<WICalComponente> Calendario;
  std::vector<WCalEvento> Eventi;
  WCalFusi Fusi;

  // The invitation of a text, or none (no VCALENDAR, or no event with a UID in the first one).
  static std::optional<WCalInvito> Analizza(std::string_view testo);
  // The main event: the first without RECURRENCE-ID, otherwise the first. Needs at least one event.
  const WCalEvento& Evento() const;
  // The REPLY text. indirizzo: without "mailto:"; nome: the display name or none; risposta: the
  // PARTSTAT; stamp: the UTC reading for DTSTAMP, now when none.
  static std::string Risposta(const WCalInvito& invito, std::string_view indirizzo,
                              const std::optional<std::string>& nome, std::string_view risposta,
                              std::optional<int64_t> stamp = std::nullopt);
  // Marks the answer on every event (RSVP cleared) and drops their METHOD properties.
  static std::vector<WCalEvento>& ConStato(WCalInvito& invito, std::string_view indirizzo, std::string_view risposta);
  // The record the reader shows. Throws WArgomentoNonValido when an offset cannot form an instant.
  VelInvito Descrivi(int32_t allegato, std::optional<std::string> mioIndirizzo, std::optional<std::string> mioStato);
};
