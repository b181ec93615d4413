#pragma once
// What one stored message is as chat mail, and the per-message cache "chat.cache" (the values of
// the chat-over-mail family, shared with the engine object).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "mail/archive/WMailRecord.h"

// Its chat key ("g|" + group id, or account Id + "|" + the other party's lower-case address), its
// folder's account, the group id and name, the other party's lower-case address and name ("" when
// none), and for a group the distinct lower-case addresses of From, To and Cc joined with ",".
struct VelVoceChat {
  std::string Chiave;
  std::string AccountId;
  std::optional<std::string> Gruppo;
  std::optional<std::string> NomeGruppo;
  std::string Altro;
  std::string AltroNome;
  std::string Membri;
  bool operator==(const VelVoceChat&) const = default;
};
using VelVoceInChat = std::pair<WMailRecord, VelVoceChat>;
// Message id → (what it is, nothing for mail that is not chat mail; the record's ModificaTick when
// it was examined).
using VelCacheChat = std::map<int32_t, std::pair<std::optional<VelVoceChat>, int64_t>>;
