#pragma once
// The records of the task file "attivita.json": task lists, tasks and the removals still to be sent
// to their servers. The calendar service (VelCalendario) owns the loaded copy and hands out copies;
// these are plain values with no behaviour of their own.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"

class WCalRemoto;

// The kind of a task list, written in the file by member name.
enum class VelTipoElencoAttivita : int32_t { Locale = 0, CalDav = 1, ToDo = 2 };

template <>
struct VelEnum<VelTipoElencoAttivita> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Locale", 0}, {"CalDav", 1}, {"ToDo", 2}}};
};

struct VelElencoAttivita {
  VelElencoAttivita();
  std::string Id;  // 12 lower-case hexadecimal digits; "locale" for the list the service makes
  std::string Nome;
  VelTipoElencoAttivita Tipo = VelTipoElencoAttivita::Locale;
  std::string Url;      // CalDAV: absolute collection URL; To Do: the list identifier
  std::string Account;  // secret-store key of the list's credentials
  std::optional<std::string> Problema;  // last synchronisation failure
  bool operator==(const VelElencoAttivita&) const = default;
};

struct VelAttivita {
  // A new task: a new UID ending in "@velastro", modified now (UTC).
  VelAttivita();
  std::string Uid;
  std::string Elenco;
  std::string Titolo;
  std::string Note;
  std::optional<WDataOra> Scadenza;  // a due day at 00:00 (a server's due time stays as read)
  bool Fatta = false;
  std::optional<WDataOraOffset> FattaIl;
  int32_t Priorita = 0;  // 0 none, 1 high, 5 medium, 9 low
  std::optional<std::string> Mail;         // Message-ID of the mail the task was made from
  std::optional<std::string> MailOggetto;  // that mail's subject, never sent to a server
  std::optional<std::string> Href;         // CalDAV: the resource's absolute URL
  std::optional<std::string> Etag;         // CalDAV: the resource's ETag as the server gave it
  bool DaMandare = false;                  // changed locally, to be sent
  WDataOraOffset Modificata;
  bool operator==(const VelAttivita&) const = default;
};

struct VelDatiAttivita {
  std::vector<VelElencoAttivita> Elenchi;
  std::vector<VelAttivita> Attivita;
  // "<list Id>\n<CalDAV Href or To Do Uid>" of every removal still to be sent.
  std::vector<std::string> DaTogliere;
  bool operator==(const VelDatiAttivita&) const = default;
};

template <>
struct VelDescrizione<VelElencoAttivita> {
  using R = VelElencoAttivita;
  static constexpr auto Campi =
      std::make_tuple(VelCampo("Id", &R::Id), VelCampo("Nome", &R::Nome), VelCampo("Tipo", &R::Tipo),
                      VelCampo("Url", &R::Url), VelCampo("Account", &R::Account), VelCampo("Problema", &R::Problema));
};

template <>
struct VelDescrizione<VelAttivita> {
  using R = VelAttivita;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Uid", &R::Uid), VelCampo("Elenco", &R::Elenco), VelCampo("Titolo", &R::Titolo),
      VelCampo("Note", &R::Note), VelCampo("Scadenza", &R::Scadenza), VelCampo("Fatta", &R::Fatta),
      VelCampo("FattaIl", &R::FattaIl), VelCampo("Priorita", &R::Priorita), VelCampo("Mail", &R::Mail),
      VelCampo("MailOggetto", &R::MailOggetto), VelCampo("Href", &R::Href), VelCampo("Etag", &R::Etag),
      VelCampo("DaMandare", &R::DaMandare), VelCampo("Modificata", &R::Modificata));
};

template <>
struct VelDescrizione<VelDatiAttivita> {
  using R = VelDatiAttivita;
  static constexpr auto Campi = std::make_tuple(VelCampo("Elenchi", &R::Elenchi), VelCampo("Attivita", &R::Attivita),
                                                VelCampo("DaTogliere", &R::DaTogliere));
};

// The task state the calendar service keeps (one per service): the loaded data under the task lock,
// the gate of the task passes, and the remote helpers of the passes.
struct VelStatoAttivita {
  std::mutex Blocco;                           // guards Dati and the file
  std::optional<VelDatiAttivita> Dati;          // loaded on first use
  std::mutex Turno;                            // one task pass at a time
  std::mutex BloccoRemoto;
  std::shared_ptr<WCalRemoto> Remoto;          // made on first use unless given
};
