#pragma once
// Engine family: chat over mail.
// Recognises chat-style mail in the archive (the "Chat-Version" header, replies to such mail, and
// encrypted messages whose subject is "[...]") in each enabled account's INBOX, "DeltaChat" and
// Sent folders, groups it by chat key, and builds the chat rows and messages the chat view shows;
// new chats and writing into a chat through the send path. Owns the per-message cache
// ("<archive>/.wmail/chat.cache", read on first scan, rewritten atomically), the Message-IDs of known
// chat mail and the chats started here that have no mail yet.
// Lock: chatM_ guards those three. A scan holds it throughout, recognition included, so two scans
// never interleave; it is taken before any other engine lock and never while one is held.
// Previews and messages are built outside it, through the read cache.
// Core parts used: the archive (record table, header blocks, message bytes); its neighbours
// (accounts, special folders, reading, sending, mailbox changes) through IVelViciniChat.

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

#include "engine/posta/VelInvio.h"
#include "engine/posta/VelVociChat.h"
#include "groupware/chat/VelChatRighe.h"
#include "mail/archive/WMailRecord.h"

class IVelViciniChat;
class WMailMessage;
class WMailStore;

class VelPostaChat {
 public:
  using VoceChat = VelVoceChat;
  using VoceInChat = VelVoceInChat;
  using CacheChat = VelCacheChat;

  VelPostaChat(WMailStore& archivio, IVelViciniChat& vicini);
  VelPostaChat(const VelPostaChat&) = delete;
  VelPostaChat& operator=(const VelPostaChat&) = delete;

  // "<archive>/.wmail/chat.cache".
  std::filesystem::path FileChat() const;
  // Every chat, newest activity first (chats started here without mail before all others).
  std::vector<VelChat> Chat(std::stop_token st);
  // The messages of one chat, oldest first; empty for an unknown key.
  std::vector<VelMessaggioChat> MessaggiChat(const std::string& chiave, std::stop_token st);
  // Marks every unread message of the chat read (with the server change queued).
  void SegnaChatLetta(const std::string& chiave);
  // Registers a chat before any mail exists and returns its key: two or more addresses, or a name,
  // make a group. WArgomentoNonValido "nessun indirizzo" when no usable address is left.
  std::string NuovaChat(const std::string& accountId, const std::vector<std::string>& indirizzi,
                        const std::optional<std::string>& nome);
  // Sends the text into the chat as mail (at once, whatever the send delay). WArgomentoNonValido
  // "chat sconosciuta: <key>" for a key with neither mail nor a start here.
  VelRisultatoInvio ScriviInChatAsync(const std::string& chiave, const std::string& testo, std::stop_token st);
  // A chat started here with that key, else its row among Chat(), else nothing.
  std::optional<VelChat> ChatDi(const std::string& chiave);
  // The scan: every chat message of the chat folders, by chat key, in table order. Holds the chat
  // lock throughout; a message is read only when the cache has no entry with its change stamp.
  std::map<std::string, std::vector<VoceInChat>> MessaggiPerChat(std::stop_token st);
  // Folder path → account Id: each enabled account's INBOX, "DeltaChat" and Sent folders.
  std::map<std::string, std::string> CartelleChat();
  // Recognises one stored message; nothing when it is not chat mail or cannot be read.
  std::optional<VoceChat> RiconosciChat(const WMailRecord& record, const std::string& accountId);
  static std::string Membri(const WMailMessage& messaggio);
  // The lower-case addresses of every account, enabled or not.
  std::set<std::string> MieiIndirizzi() const;
  static std::string NomeDi(const std::vector<VoceInChat>& voci);
  static std::string NomeGruppoDi(const std::vector<VoceInChat>& voci);
  // The one-line preview of a message (at most 80 UTF-16 units and "…"); "" when unreadable.
  std::string Anteprima(int32_t id);
  static std::string NomeBreve(std::string_view testo);
  // A text as one field of "chat.cache": nothing is "", tabs and line breaks become blanks.
  static std::string Campo(const std::optional<std::string>& testo);
  static bool PiuVecchiaPrimaRecord(const WMailRecord& a, const WMailRecord& b);
  static bool PiuVecchioPrimaChat(const VoceInChat& a, const VoceInChat& b);
  static bool PiuRecentePrimaChat(const VelChat& a, const VelChat& b);
  CacheChat LeggiCacheChat() const;
  // Rewrites "chat.cache" atomically; a failure is logged and otherwise ignored.
  void ScriviCacheChat(const CacheChat& cache) const;
  // The lines of "chat.cache" (bad lines skipped, a later line for an id wins) and the reverse.
  static CacheChat LeggiRigheChat(std::string_view testo);
  static std::string TestoCacheChat(const CacheChat& cache);

 private:
  // Whether the message answers a message known as chat mail (caller holds chatM_).
  bool CitaUnaChat(const WMailMessage& messaggio) const;
  // The row of one scanned chat (its entries are sorted oldest first on the way).
  VelChat RigaChat(const std::string& chiave, std::vector<VoceInChat>& voci);

  WMailStore& archivio_;
  IVelViciniChat& vicini_;

  mutable std::mutex chatM_;
  std::optional<CacheChat> cacheChat_;
  std::set<std::string> idChat_;                  // trimmed Message-IDs of known chat mail
  std::map<std::string, VelChat> chatIniziate_;  // started here, no mail yet
};
