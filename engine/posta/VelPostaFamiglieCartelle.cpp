// The engine object and the families of special folders and labels, mailbox changes and folders:
// their construction, and the engine object's members that hand the call to one of them in a line.

#include "engine/posta/VelPostaViciniCartelle.h"

// ---------------------------------------------------------------------------------------------
// Construction, in this order

void VelPosta::CostruisciFamiglieCartelle() {
  viciniSpeciali_ = std::make_unique<ViciniSpeciali>(*this);
  speciali_ = std::make_unique<VelPostaSpeciali>(
      VelPostaSpeciali::Nucleo{*archivio_, Orologio(), PostaCambiata, AccountCambiati}, *viciniSpeciali_);
}

// ---------------------------------------------------------------------------------------------
// Forwarding

// Special folders.
VelMappaSpeciali VelPosta::CartelleSpecialiDi(const std::string& radice) { return speciali_->CartelleSpecialiDi(radice); }
VelMappaSpeciali VelPosta::MappaSpeciali(const std::string& radice, const std::vector<VoceCartella>& voci) {
  return speciali_->MappaSpeciali(radice, voci);
}
std::optional<std::string> VelPosta::UsoEffettivo(const std::string& percorso) { return speciali_->UsoEffettivo(percorso); }
void VelPosta::ScegliCartellaSpeciale(const std::string& percorso, const std::optional<std::string>& uso) {
  speciali_->ScegliCartellaSpeciale(percorso, uso);
}
bool VelPosta::UsoSceltoAMano(const std::string& percorso) const { return speciali_->UsoSceltoAMano(percorso); }
void VelPosta::DimenticaCartelleSpeciali() { speciali_->DimenticaCartelleSpeciali(); }
std::optional<std::string> VelPosta::CartellaSpecialeDi(const std::string& radice, const std::string& uso) {
  return speciali_->CartellaSpecialeDi(radice, uso);
}

// Labels.
void VelPosta::ImpostaEtichette(std::vector<VelEtichetta> etichette) { speciali_->ImpostaEtichette(std::move(etichette)); }
std::vector<VelEtichetta> VelPosta::Etichette() const { return speciali_->Etichette(); }
void VelPosta::Etichetta(const std::vector<int32_t>& ids, const std::string& chiave, bool metti,
                         const std::string& nomeMostrato) {
  speciali_->Etichetta(ids, chiave, metti, nomeMostrato);
}
void VelPosta::InvertiEtichetta(const std::vector<int32_t>& ids, const std::string& chiave,
                                const std::string& nomeMostrato) {
  speciali_->InvertiEtichetta(ids, chiave, nomeMostrato);
}
void VelPosta::TogliEtichette(const std::vector<int32_t>& ids) { speciali_->TogliEtichette(ids); }
void VelPosta::CambiaEtichette(const std::vector<int32_t>& ids,
                               const std::function<std::vector<std::string>(const std::vector<std::string>&)>& trasforma,
                               const std::string& testoAnnulla) {
  speciali_->CambiaEtichette(ids, trasforma, testoAnnulla);
}
void VelPosta::AccodaEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                               const std::vector<std::string>& nuove) {
  speciali_->AccodaEtichette(record, vecchie, nuove);
}
int32_t VelPosta::TogliEtichettaOvunque(const std::string& chiave) { return speciali_->TogliEtichettaOvunque(chiave); }
std::vector<std::string> VelPosta::EtichetteSenzaDefinizione(const std::vector<VelEtichetta>& etichette) {
  return speciali_->EtichetteSenzaDefinizione(etichette);
}
void VelPosta::EtichetteGmail(WImapSync& sync) { speciali_->EtichetteGmail(sync); }
void VelPosta::PortaEtichetteSuGmail(VelAccount& account, WImapClient& client) {
  speciali_->PortaEtichetteSuGmail(account, client);
}
