/*
 * Forwards the mail engine's invitation calls to the shared calendar service; a cancellation goes
 * through the same ApplicaInvito as an invitation, with no answer and with the sender as an extra
 * argument.
 */
#include "engine/posta/VelPostaInvitiCalendario.h"

#include "groupware/calservizio/VelCalendario.h"

VelCalendarioDellaPosta::VelCalendarioDellaPosta(std::shared_ptr<VelCalendario> calendario)
    : calendario_(std::move(calendario)) {}

std::optional<std::string> VelCalendarioDellaPosta::MioStato(const std::string& uid, const std::string& indirizzo) {
  return calendario_->MioStato(uid, indirizzo);
}

void VelCalendarioDellaPosta::ApplicaInvito(const WCalInvito& invito, const std::string& mioIndirizzo,
                                            const std::optional<std::string>& risposta) {
  calendario_->ApplicaInvito(invito, mioIndirizzo, risposta);
}

std::optional<std::string> VelCalendarioDellaPosta::OrganizzatoreDi(const std::string& uid) {
  for (const auto& s : calendario_->Store().Serie()) {
    // A series without a calendar does not count as held. The first match decides: when none of
    // its events names an organizer the result is nothing, and later series are not tried.
    if (s->Uid != uid || !s->Calendario) continue;
    if (auto m = s->Master(); m && m->Organizzatore) return m->Organizzatore->Email;
    for (const auto& e : s->Eventi)
      if (e->Organizzatore) return e->Organizzatore->Email;
    return std::nullopt;
  }
  return std::nullopt;
}

void VelCalendarioDellaPosta::ApplicaAnnullamento(const WCalInvito& invito, const std::string& mioIndirizzo,
                                                  const std::string& mittente) {
  calendario_->ApplicaInvito(invito, mioIndirizzo, std::nullopt, mittente);
}
