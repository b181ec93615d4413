#pragma once
// What the newsgroup family asks of the rest of the mail engine: the composing family's reply and
// signature, the media type of an attachment file, and the drafts and mailbox-change families' work
// once an article is posted. The engine object fills it; a test may hand in its own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/schema/VelRecordUscita.h"

class IVelViciniNews {
 public:
  virtual ~IVelViciniNews() = default;
  // The reply to the sender of a stored message, as the composing family writes it (its signature
  // block included). Throws WNonTrovato "mail <id>" without a record.
  virtual VelBozza Risposta(int32_t id) = 0;
  // "\n\n-- \n" and the signature of the account that writes from that folder, or "".
  virtual std::string BloccoFirmaPer(const std::optional<std::string>& cartella) = 0;
  // The media type of an attachment file, by its extension.
  virtual std::string TipoMedia(std::string_view percorso) = 0;
  // The draft was posted: its stored copy goes, and the message it answers is marked answered.
  virtual void Pubblicata(VelBozza& bozza) = 0;
};
