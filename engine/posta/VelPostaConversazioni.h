#pragma once
// Engine family: conversations.
// Owns normalised subjects and Message-IDs, the thread root of each message (worked out from its
// header block once and kept in "<archive>/.wmail/fili.cache", read on first use), the messages of
// one conversation in a folder, a folder's rows with one row per conversation, and the whole
// conversation of a message across folders.
// Lock: filiM_ guards the thread roots and their file; it is held while the roots of one call are
// worked out and written, never across a neighbour's call or an event.
// Core parts used: the archive (the record table, header blocks, its data folder); its neighbours
// (the message list's rows and their texts) through IVelViciniConversazioni.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelLettura.h"
#include "foundation/schema/VelRecordStato.h"

class IVelViciniConversazioni;
class WMailStore;

class VelPostaConversazioni {
 public:
  VelPostaConversazioni(WMailStore& archivio, IVelViciniConversazioni& vicini);
  VelPostaConversazioni(const VelPostaConversazioni&) = delete;
  VelPostaConversazioni& operator=(const VelPostaConversazioni&) = delete;

  // The subject without reply and forward prefixes and a leading "[list]" tag, in lower case.
  static std::string OggettoBase(std::string_view oggetto);
  // The text between "<" and ">" (trimmed), else the trimmed text.
  static std::string NormalizzaMessageId(std::string_view testo);
  // The highest id of a stored message with that Message-ID, or nothing.
  std::optional<int32_t> IdDaMessageId(std::string_view messageId) const;
  // In-Reply-To, then References, of a stored message (none when it cannot be read).
  std::vector<std::string> Riferimenti(int32_t id) const;
  void AggiungiRiferimenti(int32_t id, std::set<std::string>& insieme) const;
  // The whole conversation of a message across folders, oldest first.
  std::vector<VelVoceConversazione> Conversazione(int32_t id, std::stop_token st);
  // The message and those of its folder with the same thread root.
  std::vector<int32_t> MailDelFilo(int32_t id);
  // A folder's rows newest first with one row per conversation: its newest message, carrying the
  // conversation's count (NelFilo) and unread when any of it is; `dalleColonne`: rows as the
  // message list makes them from the table's columns.
  std::vector<RigaMessaggio> MessaggiPerConversazione(const std::string& cartella, bool dalleColonne = false);
  // The same rows in their compact form (no texts), as the message list holds them.
  std::vector<RigaColonne> ConversazioniDalleColonne(const std::string& cartella);
  // "<archive>/.wmail/fili.cache".
  std::filesystem::path FileFili() const;
  static bool PiuVecchiaPrima(const VelVoceConversazione& a, const VelVoceConversazione& b);
  // The lines of "fili.cache" (bad lines skipped, a later line for an id wins).
  static std::map<int32_t, std::string> LeggiRigheFili(std::string_view testo);
  static constexpr int MassimoCandidati = 300;
  static constexpr int PassiCollegamento = 3;

 private:
  std::string RadiceFilo(int32_t id, int& nuove);  // caller holds filiM_
  void ScriviFili();                                // caller holds filiM_

  WMailStore& archivio_;
  IVelViciniConversazioni& vicini_;

  std::mutex filiM_;
  std::optional<std::map<int32_t, std::string>> fili_;
};
