#pragma once
// One task as it travels in iCalendar (VTODO): read from a server's text, and the one-task text
// sent back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WTempo.h"

class WICalComponente;

class WCalAttivita {
 public:
  // A new task: a new UID ending in "@velastro", due day only, modified now.
  WCalAttivita();

  std::string Uid;
  std::string Titolo;
  std::string Note;
  std::optional<std::string> Mail;  // X-VELASTRO-MESSAGE-ID
  int32_t Priorita = 0;
  bool SoloData = true;
  bool Fatta = false;
  std::optional<int64_t> Scadenza;  // local reading; a due day at 00:00
  std::optional<WDataOraOffset> FattaIl;
  WDataOraOffset Modificata;
  // The server's own change stamp when it gives one (To Do: "lastModifiedDateTime" as written).
  std::optional<std::string> Versione;

  // Every VTODO child of every top-level component, in document order.
  static std::vector<WCalAttivita> Analizza(std::string_view testo);
  static WCalAttivita DaComponente(const WICalComponente& vtodo);
  // The one-task text (VCALENDAR with this VTODO). adesso: the UTC reading used for DTSTAMP and a
  // missing completion time; the clock when none.
  static std::string Ics(const WCalAttivita& a, std::optional<int64_t> adesso = std::nullopt);
};
