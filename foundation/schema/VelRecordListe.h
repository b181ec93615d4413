#pragma once
// The mail engine's own list files in the archive's hidden folder ".wmail": "contatti.json" (the
// engine's address book), "rubriche.json" (linked remote address books), "notizie.json" (feed
// subscriptions) and "news.json" (newsgroup servers with their groups). The engine owns the
// behaviour; these are the stored forms with their readers and writers.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"

enum class VelTipoRubrica : int32_t { CardDav = 0, Google = 1, Microsoft = 2 };
enum class VelSicurezzaNews : int32_t { Tls = 0, StartTls = 1, Nessuna = 2 };

struct VelContattoRubrica {
  std::string Nome;
  std::vector<std::string> Email;
  std::vector<std::string> Telefoni;
  std::string Organizzazione;
  std::string Soprannome;
  std::string Note;
  std::string Origine;
  bool Raccolto = false;
  // "Id" of the linked book that supplied the contact; none for every other contact.
  std::optional<std::string> Rubrica;
  bool operator==(const VelContattoRubrica&) const = default;
};

struct VelRubricaCollegata {
  VelRubricaCollegata();  // a fresh identifier of 12 hexadecimal digits
  std::string Id;
  VelTipoRubrica Tipo = VelTipoRubrica::CardDav;
  std::string Nome;
  std::string Url;
  int32_t Contatti = 0;
  std::optional<WDataOraOffset> UltimaSincronizzazione;
  std::optional<std::string> Problema;
  // Stored, unlike a news server's key: several books of one server share it.
  std::string ChiaveSegreto;
  bool operator==(const VelRubricaCollegata&) const = default;
};

struct VelFeed {
  std::string Nome;
  std::string Url;
  std::optional<WDataOraOffset> UltimoControllo;
  std::optional<std::string> ETag;
  std::optional<std::string> UltimaModifica;
  std::vector<std::string> Visti;
  std::optional<std::string> Problema;
  bool operator==(const VelFeed&) const = default;
};

struct VelGruppoNews {
  std::string Nome;
  int64_t Ultimo = 0;
  std::optional<std::string> Problema;
  bool operator==(const VelGruppoNews&) const = default;
};

struct VelServerNews {
  VelServerNews();  // a fresh identifier of 12 hexadecimal digits, port 563 over TLS
  std::string Id;
  std::string Host;
  int32_t Porta = 563;
  VelSicurezzaNews Sicurezza = VelSicurezzaNews::Tls;
  std::string Utente;
  std::string Nome;
  std::string Email;
  std::vector<VelGruppoNews> Gruppi;
  std::optional<WDataOraOffset> UltimoControllo;
  // Never stored: the secret-store key of the server's password.
  std::string ChiaveSegreto() const { return "news-" + Id; }
  bool operator==(const VelServerNews&) const = default;
};

// Readers and writers of the four files. A missing file or a null root gives an empty list. A file
// that cannot be read: "contatti.json" is copied to "contatti.json.bak" (overwriting; nothing
// logged); the other three leave the log line "<file> illeggibile: si riparte vuoti (<kind>)". In
// every case the damaged file stays until the next save replaces it. Saves are atomic and flushed.
struct VelListeMotore {
  static std::vector<VelContattoRubrica> CaricaContatti(const std::filesystem::path& percorso);
  static std::vector<VelRubricaCollegata> CaricaRubriche(const std::filesystem::path& percorso);
  static std::vector<VelFeed> CaricaFeed(const std::filesystem::path& percorso);
  static std::vector<VelServerNews> CaricaNews(const std::filesystem::path& percorso);
  static void Salva(const std::filesystem::path& percorso, const std::vector<VelContattoRubrica>& lista);
  static void Salva(const std::filesystem::path& percorso, const std::vector<VelRubricaCollegata>& lista);
  static void Salva(const std::filesystem::path& percorso, const std::vector<VelFeed>& lista);
  static void Salva(const std::filesystem::path& percorso, const std::vector<VelServerNews>& lista);
};

template <>
struct VelEnum<VelTipoRubrica> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"CardDav", 0}, {"Google", 1}, {"Microsoft", 2}}};
};
template <>
struct VelEnum<VelSicurezzaNews> {
  static constexpr std::array<VelVoceEnum, 3> Voci{{{"Tls", 0}, {"StartTls", 1}, {"Nessuna", 2}}};
};

template <>
struct VelDescrizione<VelContattoRubrica> {
  using R = VelContattoRubrica;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Nome", &R::Nome), VelCampo("Email", &R::Email), VelCampo("Telefoni", &R::Telefoni),
      VelCampo("Organizzazione", &R::Organizzazione), VelCampo("Soprannome", &R::Soprannome),
      VelCampo("Note", &R::Note), VelCampo("Origine", &R::Origine), VelCampo("Raccolto", &R::Raccolto),
      VelCampo("Rubrica", &R::Rubrica));
};
template <>
struct VelDescrizione<VelRubricaCollegata> {
  using R = VelRubricaCollegata;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Id", &R::Id), VelCampo("Tipo", &R::Tipo), VelCampo("Nome", &R::Nome), VelCampo("Url", &R::Url),
      VelCampo("Contatti", &R::Contatti), VelCampo("UltimaSincronizzazione", &R::UltimaSincronizzazione),
      VelCampo("Problema", &R::Problema), VelCampo("ChiaveSegreto", &R::ChiaveSegreto));
};
template <>
struct VelDescrizione<VelFeed> {
  using R = VelFeed;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Nome", &R::Nome), VelCampo("Url", &R::Url), VelCampo("UltimoControllo", &R::UltimoControllo),
      VelCampo("ETag", &R::ETag), VelCampo("UltimaModifica", &R::UltimaModifica), VelCampo("Visti", &R::Visti),
      VelCampo("Problema", &R::Problema));
};
template <>
struct VelDescrizione<VelGruppoNews> {
  using R = VelGruppoNews;
  static constexpr auto Campi =
      std::make_tuple(VelCampo("Nome", &R::Nome), VelCampo("Ultimo", &R::Ultimo), VelCampo("Problema", &R::Problema));
};
template <>
struct VelDescrizione<VelServerNews> {
  using R = VelServerNews;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Id", &R::Id), VelCampo("Host", &R::Host), VelCampo("Porta", &R::Porta),
      VelCampo("Sicurezza", &R::Sicurezza), VelCampo("Utente", &R::Utente), VelCampo("Nome", &R::Nome),
      VelCampo("Email", &R::Email), VelCampo("Gruppi", &R::Gruppi), VelCampo("UltimoControllo", &R::UltimoControllo));
};
