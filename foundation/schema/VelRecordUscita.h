#pragma once
// The sending side's stored records: one outbox record beside each queued message (".json" next to
// the ".eml" of the same stem in ".wmail/uscita"), the draft it may carry with the attachments taken
// from stored messages, and the snooze list ".wmail/posticipate.json". The mail engine owns the
// behaviour; this is the stored form with its readers and writers.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"

// An attachment of a stored message: the message's local id, the attachment's position from 0, its
// file name (none when unknown) and the byte length of its content. Built whole, never changed.
struct VelAllegatoDaMessaggio {
  int32_t Id = 0;
  int32_t Indice = 0;
  std::optional<std::string> Nome;
  int64_t Byte = 0;
  bool operator==(const VelAllegatoDaMessaggio&) const = default;
};

// What the compose window hands to the engine.
struct VelBozza {
  std::string AccountId;
  std::string A;
  std::string Cc;
  std::string Ccn;
  std::string Oggetto;
  std::string Testo;
  std::vector<std::string> FileAllegati;
  std::vector<VelAllegatoDaMessaggio> AllegatiDaMessaggio;
  std::optional<std::string> InRispostaA;
  std::vector<std::string> Riferimenti;
  std::optional<int32_t> Risposta;
  std::optional<int32_t> Inoltro;
  std::optional<std::string> CalendarioIcs;
  std::optional<std::string> CalendarioMetodo;  // none means "REPLY"
  bool Firma = false;
  bool Cifra = false;
  std::optional<int32_t> BozzaId;
  std::string Newsgroups;
  bool Chat = false;
  std::string ChatGruppo;
  std::string ChatNomeGruppo;
  bool operator==(const VelBozza&) const = default;
};

// One queued message's record (the engine's VelPosta::VelInUscita).
struct VelInUscita {
  std::string AccountId;
  std::string Mittente;
  std::vector<std::string> Destinatari;
  std::optional<int32_t> Risposta;
  std::optional<int32_t> Inoltro;
  int32_t Tentativi = 0;
  std::string Oggetto;
  // UTC; none: waits for the next full pass of the outbox.
  std::optional<WDataOra> NonPrima;
  bool Programmato = false;
  std::optional<VelBozza> Bozza;
  // Set on the separate copy of an encrypted message for one Bcc recipient: the stem of the item it
  // belongs to (empty once that item has gone). Such a copy is only delivered: no Sent copy, no
  // marks, and it waits while its item is still queued.
  std::optional<std::string> CopiaDi;
  bool operator==(const VelInUscita&) const = default;
};

// One snoozed message: when it wakes (UTC) and the folder it lay in ("/" between levels).
struct VelPosticipata {
  WDataOra Fino;
  std::string Cartella;
  bool operator==(const VelPosticipata&) const = default;
};

struct VelUscitaFile {
  // The stem of a newly queued message: the UTC time as "yyyyMMddHHmmssfff", "-" and 8 random
  // lower-case hexadecimal digits, so that names sort in queuing order.
  static std::string NuovaRadice(int64_t utcTicks);
  // The record of an outbox ".json" file; none when the file is missing, holds null or cannot be
  // read (the outbox skips such a record and leaves it in place). Nothing is logged.
  [[nodiscard]] static std::optional<VelInUscita> Leggi(const std::filesystem::path& percorso);
  // Replaces the record atomically, flushed to disk.
  static void Scrivi(const std::filesystem::path& percorso, const VelInUscita& record);
};

// "posticipate.json": message local id in decimal → snooze entry, in the map's order.
struct VelPosticipateFile {
  // A missing file or a null root gives an empty map; a file that cannot be read or parsed leaves
  // the log line "posticipate.json illeggibile: si riparte vuoti (<kind>)" and gives an empty map.
  static VelMappa<VelPosticipata> Carica(const std::filesystem::path& percorso);
  static void Salva(const std::filesystem::path& percorso, const VelMappa<VelPosticipata>& mappa);
};

template <>
struct VelDescrizione<VelAllegatoDaMessaggio> {
  using R = VelAllegatoDaMessaggio;
  static constexpr auto Campi = std::make_tuple(VelParametro("Id", &R::Id), VelParametro("Indice", &R::Indice),
                                                VelParametro("Nome", &R::Nome), VelParametro("Byte", &R::Byte));
};
template <>
struct VelDescrizione<VelBozza> {
  using R = VelBozza;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("AccountId", &R::AccountId), VelCampo("A", &R::A), VelCampo("Cc", &R::Cc), VelCampo("Ccn", &R::Ccn),
      VelCampo("Oggetto", &R::Oggetto), VelCampo("Testo", &R::Testo), VelCampo("FileAllegati", &R::FileAllegati),
      VelCampo("AllegatiDaMessaggio", &R::AllegatiDaMessaggio), VelCampo("InRispostaA", &R::InRispostaA),
      VelCampo("Riferimenti", &R::Riferimenti), VelCampo("Risposta", &R::Risposta), VelCampo("Inoltro", &R::Inoltro),
      VelCampo("CalendarioIcs", &R::CalendarioIcs), VelCampo("CalendarioMetodo", &R::CalendarioMetodo),
      VelCampo("Firma", &R::Firma), VelCampo("Cifra", &R::Cifra), VelCampo("BozzaId", &R::BozzaId),
      VelCampo("Newsgroups", &R::Newsgroups), VelCampo("Chat", &R::Chat), VelCampo("ChatGruppo", &R::ChatGruppo),
      VelCampo("ChatNomeGruppo", &R::ChatNomeGruppo));
};
template <>
struct VelDescrizione<VelInUscita> {
  using R = VelInUscita;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("AccountId", &R::AccountId), VelCampo("Mittente", &R::Mittente),
      VelCampo("Destinatari", &R::Destinatari), VelCampo("Risposta", &R::Risposta), VelCampo("Inoltro", &R::Inoltro),
      VelCampo("Tentativi", &R::Tentativi), VelCampo("Oggetto", &R::Oggetto), VelCampo("NonPrima", &R::NonPrima),
      VelCampo("Programmato", &R::Programmato), VelCampo("Bozza", &R::Bozza),
      VelFacoltativo("CopiaDi", &R::CopiaDi));
};
template <>
struct VelDescrizione<VelPosticipata> {
  using R = VelPosticipata;
  static constexpr auto Campi = std::make_tuple(VelCampo("Fino", &R::Fino), VelCampo("Cartella", &R::Cartella));
};
