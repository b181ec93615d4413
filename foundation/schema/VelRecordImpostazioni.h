#pragma once
// The records that the settings file holds beside its plain values: labels, reply templates, filter
// rules with their conditions and actions, saved searches; the reminder sounds; the set of paths a
// backup covers. Plain value types with their JSON field tables (VelJson.h).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/schema/VelJson.h"

enum class VelTema : int32_t { Automatico = 0, Chiaro = 1, Scuro = 2 };
enum class VelDisposizione : int32_t { TrePannelli = 0, FinestraSeparata = 1 };
enum class VelCampoRegola : int32_t { Da = 0, A = 1, Oggetto = 2, Testo = 3, Account = 4 };
enum class VelConfrontoRegola : int32_t { Contiene = 0, NonContiene = 1, Uguale = 2, IniziaCon = 3, FinisceCon = 4 };
enum class VelAzioneRegola : int32_t { Sposta = 0, Etichetta = 1, SegnaLetta = 2, Stella = 3, Cestino = 4 };

// A label: the IMAP keyword that marks it, its display name (none: the built-in name of a known
// keyword, else the keyword) and its colour as "#RRGGBB". Compared exactly, field by field.
struct VelEtichetta {
  std::string Chiave;
  std::optional<std::string> Nome;
  std::string Colore;
  bool operator==(const VelEtichetta&) const = default;
};

struct VelEtichette {
  // A new list of the six predefined labels, each without a name.
  static std::vector<VelEtichetta> Predefinite();
};

struct VelModello {
  std::string Nome;
  std::string Testo;
  bool operator==(const VelModello&) const = default;
};

struct VelRicercaSalvata {
  std::string Nome;
  std::string Testo;
  bool operator==(const VelRicercaSalvata&) const = default;
};

struct VelCondizioneRegola {
  VelCampoRegola Campo = VelCampoRegola::Da;
  VelConfrontoRegola Confronto = VelConfrontoRegola::Contiene;
  std::string Valore;
  bool operator==(const VelCondizioneRegola&) const = default;
};

struct VelAzioneDiRegola {
  VelAzioneRegola Tipo = VelAzioneRegola::Sposta;
  std::string Valore;
  bool operator==(const VelAzioneDiRegola&) const = default;
};

// A filter rule; it takes effect only when active with at least one condition and one action.
struct VelRegola {
  std::string Nome;
  bool Attiva = true;
  bool Tutte = true;
  std::vector<VelCondizioneRegola> Condizioni;
  std::vector<VelAzioneDiRegola> Azioni;
  bool Ferma = false;
  bool operator==(const VelRegola&) const = default;
};

// The reminder sounds, in their order; "Nessuno" plays nothing.
struct VelSuono {
  static constexpr std::array<std::string_view, 4> Nomi{"Campanello", "Trillo", "Allarme", "Nessuno"};
  // Exact (case-sensitive) membership.
  static bool Valido(std::string_view nome) noexcept {
    for (auto n : Nomi)
      if (n == nome) return true;
    return false;
  }
  // --- playing (defined with the desktop notifications, groupware/calservizio/VelNotifiche.cpp) ---
  static constexpr std::string_view CartellaTema = "/usr/share/sounds/freedesktop/stereo/";
  // True when a player accepted the sound; none and "Nessuno" play nothing; an unknown name plays
  // the bell: canberra-gtk-play, else paplay, else pw-play with the theme's file from `cartella`.
  static bool Suona(const std::optional<std::string>& nome, const std::string& cartella = std::string(CartellaTema));
  // True when the program started and did not fail within 400 ms (still running counts as
  // success). False when it cannot be started.
  static bool Avvia(const std::string& programma, const std::vector<std::string>& argomenti);
};

// The paths a backup covers: archive folder, calendar store, settings file, accounts file, data folder.
struct VelPercorsiBackup {
  std::string Archivio;
  std::string Calendari;
  std::string FileImpostazioni;
  std::string FileAccount;
  std::string CartellaDati;
  bool operator==(const VelPercorsiBackup&) const = default;
};

// ---- JSON tables ----

template <>
struct VelEnum<VelTema> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Automatico", 0}, {"Chiaro", 1}, {"Scuro", 2}}};
};
template <>
struct VelEnum<VelDisposizione> {
  static constexpr std::array<VelVoceEnum, 2> Voci{{{"TrePannelli", 0}, {"FinestraSeparata", 1}}};
};
template <>
struct VelEnum<VelCampoRegola> {
  static constexpr std::array<VelVoceEnum, 5> Voci{
      {{"Da", 0}, {"A", 1}, {"Oggetto", 2}, {"Testo", 3}, {"Account", 4}}};
};
template <>
struct VelEnum<VelConfrontoRegola> {
  static constexpr std::array<VelVoceEnum, 5> Voci{
      {{"Contiene", 0}, {"NonContiene", 1}, {"Uguale", 2}, {"IniziaCon", 3}, {"FinisceCon", 4}}};
};
template <>
struct VelEnum<VelAzioneRegola> {
  static constexpr std::array<VelVoceEnum, 5> Voci{
      {{"Sposta", 0}, {"Etichetta", 1}, {"SegnaLetta", 2}, {"Stella", 3}, {"Cestino", 4}}};
};

template <>
struct VelDescrizione<VelEtichetta> {
  static constexpr auto Campi = std::make_tuple(VelParametro("Chiave", &VelEtichetta::Chiave),
                                                VelParametro("Nome", &VelEtichetta::Nome),
                                                VelParametro("Colore", &VelEtichetta::Colore));
};
template <>
struct VelDescrizione<VelModello> {
  static constexpr auto Campi =
      std::make_tuple(VelCampo("Nome", &VelModello::Nome), VelCampo("Testo", &VelModello::Testo));
};
template <>
struct VelDescrizione<VelRicercaSalvata> {
  static constexpr auto Campi = std::make_tuple(VelCampo("Nome", &VelRicercaSalvata::Nome),
                                                VelCampo("Testo", &VelRicercaSalvata::Testo));
};
template <>
struct VelDescrizione<VelCondizioneRegola> {
  static constexpr auto Campi = std::make_tuple(VelCampo("Campo", &VelCondizioneRegola::Campo),
                                                VelCampo("Confronto", &VelCondizioneRegola::Confronto),
                                                VelCampo("Valore", &VelCondizioneRegola::Valore));
};
template <>
struct VelDescrizione<VelAzioneDiRegola> {
  static constexpr auto Campi = std::make_tuple(VelCampo("Tipo", &VelAzioneDiRegola::Tipo),
                                                VelCampo("Valore", &VelAzioneDiRegola::Valore));
};
template <>
struct VelDescrizione<VelRegola> {
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Nome", &VelRegola::Nome), VelCampo("Attiva", &VelRegola::Attiva),
      VelCampo("Tutte", &VelRegola::Tutte), VelCampo("Condizioni", &VelRegola::Condizioni),
      VelCampo("Azioni", &VelRegola::Azioni), VelCampo("Ferma", &VelRegola::Ferma));
};
