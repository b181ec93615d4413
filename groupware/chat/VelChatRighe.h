#pragma once
// The two records every chat source hands to the chat view: one row of the chat list (VelChat) and
// one message of an open chat (VelMessaggioChat). Both are immutable values with value equality;
// the chat services build them from their histories, the mail engine from the archive.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "mail/model/VelAllegato.h"


// One row of the chat list.
struct VelChat {
  std::string Chiave;                     // unique among all chats of all sources
  std::string Nome;                       // shown name
  std::string AccountId;                  // mail account of a mail chat; "" for the chat services
  std::optional<std::string> Gruppo;      // the group (channel, room, group chat); none for one person
  std::vector<std::string> Partecipanti;  // chat services: one entry, the account's own name
  std::optional<WDataOra> Ultima;         // local time of the last message
  std::string Anteprima;                  // one-line preview of the last message
  int32_t DaLeggere = 0;
  bool operator==(const VelChat&) const = default;
};

// One message of an open chat.
struct VelMessaggioChat {
  int32_t Id = 0;             // archive record of a mail message; 0 for the chat services
  std::string Da;             // sender's display name
  std::string DaIndirizzo;    // sender's address (the chat services repeat the name)
  bool Mio = false;
  std::optional<WDataOra> Data;  // local time
  std::string Testo;          // line breaks as LF
  bool Letto = true;
  std::vector<VelAllegato> Allegati;
  std::string MessageId;
  bool operator==(const VelMessaggioChat&) const = default;
};
