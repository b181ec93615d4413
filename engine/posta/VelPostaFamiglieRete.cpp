// The engine object and the families of certificates and problem texts, connections, IDLE
// listening and the JMAP and Graph id maps: their construction, and the engine object's members
// that hand the call to one of them in a line.

#include "engine/posta/VelPostaViciniRete.h"
#include "mail/store/WMailStore.h"

// ---------------------------------------------------------------------------------------------
// Construction, in this order

void VelPosta::CostruisciFamiglieRete() {
  viciniProblemi_ = std::make_unique<ViciniProblemi>(*this);
  problemi_ = std::make_unique<VelPostaProblemi>(PostaCambiata, *viciniProblemi_);
  viciniConnessioni_ = std::make_unique<ViciniConnessioni>(*this);
  connessioni_ = std::make_unique<VelPostaConnessioni>(
      VelPostaConnessioni::Nucleo{TempoLimiteComandi, RegistroProtocolli, opzioni_.ChiaroConsentitoSuLoopback},
      *viciniConnessioni_);
  viciniAscolto_ = std::make_unique<ViciniAscolto>(*this);
  ascolto_ = std::make_unique<VelPostaAscolto>(
      VelPostaAscolto::Nucleo{segreti_, Orologio(), NovitaDalServer, CicloIdle, AttesaMassimaAscolto}, *viciniAscolto_);
  mappe_ = std::make_unique<VelPostaMappeRemote>(archivio_->Radice());
}

// ---------------------------------------------------------------------------------------------
// Forwarding

// Problem texts, failure texts and server certificates.
std::optional<std::string> VelPosta::Problema(const std::string& idAccount) const {
  return problemi_->Problema(idAccount);
}
void VelPosta::SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) {
  problemi_->SegnaProblema(account, testo);
}
std::optional<std::string> VelPosta::ProblemaInvio() const { return problemi_->ProblemaInvio(); }
void VelPosta::SegnaProblemaInvio(const std::optional<std::string>& testo) { problemi_->SegnaProblemaInvio(testo); }
std::string VelPosta::Spiega(const WErrore& errore, const VelAccount& account) const {
  return problemi_->Spiega(errore, account);
}
std::string VelPosta::Spiega(const std::exception_ptr& errore, const VelAccount& account) const {
  return problemi_->Spiega(errore, account);
}
std::optional<VelCertificato> VelPosta::CertificatoRifiutato(const std::string& host) const {
  return problemi_->CertificatoRifiutato(host);
}
std::optional<VelCertificato> VelPosta::CertificatoRifiutato(const VelAccount& account) const {
  return problemi_->CertificatoRifiutato(account);
}
WConvalidaCertificato VelPosta::Convalida(const VelAccount& account, const std::string& host) {
  return problemi_->Convalida(account, host);
}
std::string VelPosta::ProblemaCertificato(const WCertificatoServer& certificato, int64_t adessoUnix) {
  return VelPostaProblemi::ProblemaCertificato(certificato, adessoUnix);
}
void VelPosta::AccettaCertificato(VelAccount& account, const VelCertificato& certificato) {
  problemi_->AccettaCertificato(account, certificato);
}

// Connections.
bool VelPosta::ErroreDiRete(const WErrore& e) { return VelPostaConnessioni::ErroreDiRete(e); }
std::unique_ptr<WImapClient> VelPosta::NuovoClient(const VelAccount& account) {
  return connessioni_->NuovoClient(account);
}
WRegistro VelPosta::RegistroPer(const VelAccount& account, const std::string& protocollo) const {
  return connessioni_->RegistroPer(account, protocollo);
}
void VelPosta::AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) {
  connessioni_->AutenticaAsync(client, account, segreto, st);
}
std::unique_ptr<WPop3Client> VelPosta::NuovoClientPop(const VelAccount& account) {
  return connessioni_->NuovoClientPop(account);
}
void VelPosta::AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                                 std::stop_token st) {
  connessioni_->AutenticaPopAsync(client, account, segreto, st);
}
std::unique_ptr<WSmtpClient> VelPosta::NuovoClientSmtp(const VelAccount& account, const std::string& host) {
  return connessioni_->NuovoClientSmtp(account, host);
}
void VelPosta::ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza, const std::string& host) const {
  connessioni_->ControllaChiaro(account, sicurezza, host);
}

// IDLE listening.
void VelPosta::AvviaAscolto() { ascolto_->AvviaAscolto(); }
void VelPosta::FermaAscolto() { ascolto_->FermaAscolto(); }
void VelPosta::AscoltaAsync(const VelAccount& account, std::stop_token st) { ascolto_->AscoltaAsync(account, st); }
size_t VelPosta::AscoltiInCorso() const { return ascolto_->AscoltiInCorso(); }

// The id maps of JMAP and Graph accounts.
std::string VelPosta::PrefissoRemoto(const VelAccount& account) { return VelPostaMappeRemote::PrefissoRemoto(account); }
std::shared_ptr<VelMappaRemota> VelPosta::Mappa(const VelAccount& account) { return mappe_->Mappa(account); }
VelCartelleRemote VelPosta::Cartelle(const VelAccount& account) { return mappe_->Cartelle(account); }
std::mutex& VelPosta::ScrittoreCartelle(const VelAccount& account) { return mappe_->ScrittoreCartelle(account); }
void VelPosta::RinominaInMappa(const VelAccount& account, const std::string& vecchia, const std::string& nuova) {
  mappe_->RinominaInMappa(account, vecchia, nuova);
}
