#pragma once
// Turns the mail shown in the reader pane into an agenda item for the event editor: an event to
// review the mail or to answer it, on the next working day at 09:00. Stateless.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "groupware/calservizio/VelCalendario.h"

// What an agenda item reads of a mail. Data: the mail's date as a local reading, when known.
struct VelMailAgenda {
  std::string Oggetto;
  std::string Mittente;
  std::optional<int64_t> Data;
};

struct VelAgendaMail {
  // The first visible, writable calendar; else the first one; none for no calendars.
  static std::optional<std::string> CalendarioPredefinito(const std::vector<VelCalendarioVista>& righe);
  // A new 30-minute event (local reading `adesso`), with the service's default reminder.
  static VelEventoModifica Evento(VelCalendario& servizio, std::string_view idCalendario, const VelMailAgenda& mail,
                                  bool rivedere, int64_t adesso);
  // The day after `data`, moved past Saturday and Sunday, at 09:00.
  static int64_t Quando(int64_t data);
  static std::string Titolo(const VelMailAgenda& mail, bool rivedere);
  static std::string Descrizione(const VelMailAgenda& mail);
  // A local reading in the interface culture's full date and short time.
  static std::string DataCompleta(int64_t locale);
};
