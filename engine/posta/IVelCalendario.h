#pragma once
// The calendar service as the mail engine uses it (the main window hands it in), and what became
// of a cancellation received by mail.

#include <cstdint>
#include <optional>
#include <string>

#include "groupware/calendar/WCalInvito.h"

// The calendar service as the engine uses it (the main window hands it in).
class IVelCalendario {
 public:
  virtual ~IVelCalendario() = default;
  // My PARTSTAT in the stored event with that UID, or nothing.
  virtual std::optional<std::string> MioStato(const std::string& uid, const std::string& indirizzo) = 0;
  // Applies a received iMIP message: a CANCEL, or my answer DECLINED, removes the series; otherwise
  // the events are stored with my PARTSTAT.
  virtual void ApplicaInvito(const WCalInvito& invito, const std::string& mioIndirizzo,
                             const std::optional<std::string>& risposta) = 0;
  // --- Cancellations received by mail ---
  // The ORGANIZER address of the stored meeting with that UID; nothing when no such meeting is
  // stored or it has no organizer (then no cancellation is applied).
  virtual std::optional<std::string> OrganizzatoreDi(const std::string& uid) {
    (void)uid;
    return std::nullopt;
  }
  // Applies a CANCEL that `mittente` (the mail's sender address) sent.
  virtual void ApplicaAnnullamento(const WCalInvito& invito, const std::string& mioIndirizzo,
                                   const std::string& mittente) {
    (void)mittente;
    ApplicaInvito(invito, mioIndirizzo, std::nullopt);
  }
};

// What became of a received cancellation.
enum class VelEsitoAnnullamento : int32_t {
  Nessuno = 0,         // no CANCEL in the message, no calendar, or no stored meeting with an organizer
  Applicato = 1,       // handed to the calendar
  NonOrganizzatore = 2 // the sender is not the meeting's organizer: left alone
};
