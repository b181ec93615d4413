#pragma once
// The calendar service as the mail engine sees it: received invitations, my answers and
// cancellations go to the application's VelCalendario. The main window hands one to
// VelPosta::ImpostaCalendario. Any thread (the service serialises its own changes).

#include <memory>
#include <optional>
#include <string>

#include "engine/posta/IVelCalendario.h"

class VelCalendario;

class VelCalendarioDellaPosta : public IVelCalendario {
 public:
  explicit VelCalendarioDellaPosta(std::shared_ptr<VelCalendario> calendario);

  std::optional<std::string> MioStato(const std::string& uid, const std::string& indirizzo) override;
  void ApplicaInvito(const WCalInvito& invito, const std::string& mioIndirizzo,
                     const std::optional<std::string>& risposta) override;
  // The organizer of the master event of the stored series with that UID (else of its first event
  // that has one), or nothing.
  std::optional<std::string> OrganizzatoreDi(const std::string& uid) override;
  // The service then checks the sender against the stored organizer once more.
  void ApplicaAnnullamento(const WCalInvito& invito, const std::string& mioIndirizzo,
                           const std::string& mittente) override;

 private:
  std::shared_ptr<VelCalendario> calendario_;
};
