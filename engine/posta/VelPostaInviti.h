#pragma once
// Engine family: invitations.
// Calendar invitations carried by mail (iTIP over mail): finding the calendar part of a message and
// describing it for the reader, answering it (my status in the local calendar, then a REPLY to the
// organizer through the send path) and applying a received cancellation. A cancellation removes a
// meeting from the user's calendar, so it is applied only when the mail comes from the organizer
// the calendar holds for that meeting; any other sender is logged and told to the user.
// Owns no state and takes no lock of its own (the calendar service serialises its changes).
// Core parts used: the archive's record table, the engine's clock; its neighbours (reading,
// accounts, the calendar, sending, the status line) through IVelViciniInviti.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "engine/posta/IVelCalendario.h"
#include "engine/posta/VelInvio.h"
#include "engine/posta/VelLettura.h"

class IVelViciniInviti;
class WMailMessage;
class WMailStore;
class WOrologio;

class VelPostaInviti {
 public:
  VelPostaInviti(WMailStore& archivio, const WOrologio& orologio, IVelViciniInviti& vicini);
  VelPostaInviti(const VelPostaInviti&) = delete;
  VelPostaInviti& operator=(const VelPostaInviti&) = delete;

  // The position of the calendar part among the message's attachments: the first "text/calendar"
  // (ignoring case) or whose name is longer than three characters and ends with ".ics".
  static std::optional<int32_t> AllegatoCalendario(const WMailMessage& messaggio);
  // The invitation an opened message carries, or nothing (no calendar part, unreadable, PUBLISH).
  std::optional<VelInvito> InvitoDi(int32_t id, const WMailMessage& messaggio);
  // Answers with "ACCEPTED", "TENTATIVE" or anything else meaning declined: the local calendar
  // first, then the iTIP REPLY to the organizer through the send path. WNonTrovato "mail <id>" for
  // an id without a record.
  VelRisultatoInvio RispondiInvitoAsync(int32_t id, const std::string& risposta, std::stop_token st);
  // Applies a CANCEL carried by the message to the local calendar, only when its sender is the
  // organizer the calendar holds for that meeting (else logged and reported, never silent).
  VelEsitoAnnullamento TogliInvitoAnnullato(int32_t id);

 private:
  WMailStore& archivio_;
  const WOrologio& orologio_;
  IVelViciniInviti& vicini_;
};
