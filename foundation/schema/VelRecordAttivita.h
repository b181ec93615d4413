#pragma once
// "attivita.json" in the calendar store's root folder: the task lists (the local one, CalDAV
// collections, Microsoft To Do lists), every task, and the deletions of remote tasks still to be
// sent. The calendar service owns the behaviour; this is the stored form with its reader and writer.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"

enum class VelTipoElencoAttivita : int32_t { Locale = 0, CalDav = 1, ToDo = 2 };

struct VelElencoAttivita {
  VelElencoAttivita();  // a fresh identifier of 12 hexadecimal digits
  std::string Id;
  std::string Nome;
  VelTipoElencoAttivita Tipo = VelTipoElencoAttivita::Locale;
  std::string Url;
  std::string Account;
  std::optional<std::string> Problema;
  bool operator==(const VelElencoAttivita&) const = default;
};

struct VelAttivita {
  // A fresh "<32 hexadecimal digits>@velastro" identifier, modified now (UTC).
  VelAttivita();
  std::string Uid;
  std::string Elenco;
  std::string Titolo;
  std::string Note;
  std::optional<WDataOra> Scadenza;
  bool Fatta = false;
  std::optional<WDataOraOffset> FattaIl;
  int32_t Priorita = 0;
  std::optional<std::string> Mail;
  std::optional<std::string> MailOggetto;
  std::optional<std::string> Href;
  std::optional<std::string> Etag;
  bool DaMandare = false;
  WDataOraOffset Modificata;
  bool operator==(const VelAttivita&) const = default;
};

struct VelDatiAttivita {
  std::vector<VelElencoAttivita> Elenchi;
  std::vector<VelAttivita> Attivita;
  // "<list Id>\n<Href or Uid>" per deletion still to be sent, oldest first.
  std::vector<std::string> DaTogliere;
  bool operator==(const VelDatiAttivita&) const = default;
};

struct VelAttivitaFile {
  // The identifier of the local list.
  static constexpr std::string_view IdLocale = "locale";

  // The task data of the file. A missing file or a null root gives empty data; a file that cannot
  // be read or parsed leaves the log line "attivita.json illeggibile: si riparte vuoti (<kind>)" and
  // gives empty data. Then, when no list is of kind Locale, a list "locale" named `nomeLocale` (the
  // interface text of "AttivitaLocali") is put first; the file is not written.
  static VelDatiAttivita Carica(const std::filesystem::path& percorso, std::string_view nomeLocale);
  // Inserts the local list at the front when no list is of kind Locale; true when it did.
  static bool AssicuraLocale(VelDatiAttivita& dati, std::string_view nomeLocale);
  // Replaces the file atomically, flushed to disk.
  static void Salva(const std::filesystem::path& percorso, const VelDatiAttivita& dati);
};

template <>
struct VelEnum<VelTipoElencoAttivita> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Locale", 0}, {"CalDav", 1}, {"ToDo", 2}}};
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
