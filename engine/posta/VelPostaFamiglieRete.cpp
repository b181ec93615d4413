// The engine object and the families of certificates and problem texts, connections, IDLE
// listening, the JMAP and Graph id maps and the JMAP and Graph accounts: their construction, and
// the engine object's members that hand the call to one of them in a line.

#include "engine/posta/VelPostaViciniRete.h"
#include "mail/store/WMailStore.h"

// ---------------------------------------------------------------------------------------------
// Construction, in this order

void VelPosta::CostruisciFamiglieRete() {
  // As with the reading families, each neighbour object must exist before the family that receives
  // it. Keep every pair together and in this order.
  viciniProblemi_ = std::make_unique<ViciniProblemi>(*this);
  problemi_ = std::make_unique<VelPostaProblemi>(PostaCambiata, *viciniProblemi_);
  viciniConnessioni_ = std::make_unique<ViciniConnessioni>(*this);
  // MessaggioPopMassimo is handed over by address, so a value set later is visible through the
  // pointer. It must therefore live as long as the connections family uses it.
  connessioni_ = std::make_unique<VelPostaConnessioni>(
      VelPostaConnessioni::Nucleo{TempoLimiteComandi, RegistroProtocolli, opzioni_.ChiaroConsentitoSuLoopback,
                                  &MessaggioPopMassimo},
      *viciniConnessioni_);
  viciniAscolto_ = std::make_unique<ViciniAscolto>(*this);
  // Orologio() is called once, while this family is being built, and so is the call in the last
  // statement below. The engine's clock has to be available before this member runs.
  ascolto_ = std::make_unique<VelPostaAscolto>(
      VelPostaAscolto::Nucleo{segreti_, Orologio(), NovitaDalServer, CicloIdle, AttesaMassimaAscolto}, *viciniAscolto_);
  // The one family here without a neighbour object: it needs just the root path of the archive.
  // The archive must already be open to the engine, because archivio_ is dereferenced to get it.
  mappe_ = std::make_unique<VelPostaMappeRemote>(archivio_->Radice());
  viciniRemoto_ = std::make_unique<ViciniRemoto>(*this);
  // Both archivio_ and http_ are dereferenced here and must be set. The clock goes in by address,
  // which works because Orologio() gives a reference to an existing object and not a temporary.
  remoto_ = std::make_unique<VelPostaRemoto>(
      VelPostaRemoto::Nucleo{*archivio_, *http_, segreti_, PostaCambiata, RadiceGraph, DormiGraph, &Orologio()}, *viciniRemoto_);
}

// ---------------------------------------------------------------------------------------------
// Forwarding

// Problem texts, failure texts and server certificates.
std::optional<std::string> VelPosta::Problema(const std::string& idAccount) const {
  // The forwarders that go through problemi_ do not test it for null, so they can be called only
  // after CostruisciFamiglieRete. The same goes for the other families of this group.
  return problemi_->Problema(idAccount);
}
std::optional<std::string> VelPosta::Scartate(const std::string& idAccount) const {
  return problemi_->Scartate(idAccount);
}
void VelPosta::SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) {
  problemi_->SegnaScartate(account, cartelle);
}
// The text is optional so that one member can carry both a problem and the lack of one. An empty
// optional and an empty string are different values, and both are passed on as they are.
void VelPosta::SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) {
  problemi_->SegnaProblema(account, testo);
}
std::optional<std::string> VelPosta::ProblemaInvio() const { return problemi_->ProblemaInvio(); }
void VelPosta::SegnaProblemaInvio(const std::optional<std::string>& testo) { problemi_->SegnaProblemaInvio(testo); }
std::string VelPosta::Spiega(const WErrore& errore, const VelAccount& account) const {
  return problemi_->Spiega(errore, account);
}
// The overload for a catch-all handler, where the caller has only std::current_exception() and not
// a WErrore. Both overloads take the account the failure belongs to.
std::string VelPosta::Spiega(const std::exception_ptr& errore, const VelAccount& account) const {
  return problemi_->Spiega(errore, account);
}
std::optional<VelCertificato> VelPosta::CertificatoRifiutato(const std::string& host) const {
  return problemi_->CertificatoRifiutato(host);
}
// Same question as the overload above, for callers that have the account and not a host name.
// Choosing which host or hosts count is left to the family.
std::optional<VelCertificato> VelPosta::CertificatoRifiutato(const VelAccount& account) const {
  return problemi_->CertificatoRifiutato(account);
}
WConvalidaCertificato VelPosta::Convalida(const VelAccount& account, const std::string& host) {
  return problemi_->Convalida(account, host);
}
// The moment of the judgement is a parameter, in Unix time, and no problems object is needed. The
// caller can thus test a certificate against a chosen instant.
std::string VelPosta::ProblemaCertificato(const WCertificatoServer& certificato, int64_t adessoUnix) {
  return VelPostaProblemi::ProblemaCertificato(certificato, adessoUnix);
}
// The account is a non-const reference, unlike in the other members of this group: pass the object
// that is to keep the change, because one made to a temporary copy would be lost with it.
void VelPosta::AccettaCertificato(VelAccount& account, const VelCertificato& certificato) {
  problemi_->AccettaCertificato(account, certificato);
}

// Connections.
bool VelPosta::ErroreDiRete(const WErrore& e) { return VelPostaConnessioni::ErroreDiRete(e); }
// The caller becomes the owner of the client and ends its life. Creating and signing in are two
// steps: AutenticaAsync takes a client that already exists.
std::unique_ptr<WImapClient> VelPosta::NuovoClient(const VelAccount& account) {
  return connessioni_->NuovoClient(account);
}
WRegistro VelPosta::RegistroPer(const VelAccount& account, const std::string& protocollo) const {
  return connessioni_->RegistroPer(account, protocollo);
}
// Nothing is returned, so the end of the call carries no success flag of its own. A caller must
// not catch and drop an exception here and then go on using the client as signed in.
void VelPosta::AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto,
                              std::stop_token st) {
  connessioni_->AutenticaAsync(client, account, segreto, st);
}
// The POP counterpart of NuovoClient: the caller owns the result and passes it to
// AutenticaPopAsync for the sign-in.
std::unique_ptr<WPop3Client> VelPosta::NuovoClientPop(const VelAccount& account) {
  return connessioni_->NuovoClientPop(account);
}
void VelPosta::AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                                 std::stop_token st) {
  connessioni_->AutenticaPopAsync(client, account, segreto, st);
}
// The host is given beside the account, so the caller decides which server name this client is
// for.
std::unique_ptr<WSmtpClient> VelPosta::NuovoClientSmtp(const VelAccount& account, const std::string& host) {
  return connessioni_->NuovoClientSmtp(account, host);
}
// The function is void, so a refusal cannot travel in a return value. Call it before anything
// secret is sent, and let its exceptions through.
void VelPosta::ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza, const std::string& host) const {
  connessioni_->ControllaChiaro(account, sicurezza, host);
}

// IDLE listening.
void VelPosta::AvviaAscolto() { ascolto_->AvviaAscolto(); }
void VelPosta::FermaAscolto() { ascolto_->FermaAscolto(); }
// Listens on the calling thread until the family returns, and st is the way to ask it to end. Call
// it from a thread that can afford to wait.
void VelPosta::AscoltaAsync(const VelAccount& account, std::stop_token st) { ascolto_->AscoltaAsync(account, st); }
size_t VelPosta::AscoltiInCorso() const { return ascolto_->AscoltiInCorso(); }

// The id maps of JMAP and Graph accounts.
std::string VelPosta::PrefissoRemoto(const VelAccount& account) { return VelPostaMappeRemote::PrefissoRemoto(account); }
// The map is shared, not copied: two holders of the pointer work on the same object.
std::shared_ptr<VelMappaRemota> VelPosta::Mappa(const VelAccount& account) { return mappe_->Mappa(account); }
// Returned by value, unlike the map above, so edits touch the caller's copy alone. AllineaCartelle
// and AzioniRemoteAsync then take such a copy by non-const reference.
VelCartelleRemote VelPosta::Cartelle(const VelAccount& account) { return mappe_->Cartelle(account); }
// Gives out the mutex itself. Locking and unlocking are the caller's task, and the reference must
// not outlive the engine.
std::mutex& VelPosta::ScrittoreCartelle(const VelAccount& account) { return mappe_->ScrittoreCartelle(account); }
void VelPosta::RinominaInMappa(const VelAccount& account, const std::string& vecchia, const std::string& nuova) {
  mappe_->RinominaInMappa(account, vecchia, nuova);
}

// JMAP and Graph accounts.
bool VelPosta::ErroreRemoto(const WErrore& errore, std::stop_token st) { return VelPostaRemoto::ErroreRemoto(errore, st); }
std::string VelPosta::SpiegaRemoto(const WErrore& errore, const VelAccount& account) const {
  return remoto_->SpiegaRemoto(errore, account);
}
std::optional<std::string> VelPosta::VerificaGraphAsync(const VelAccount& account, const std::string& segreto,
                                                        std::stop_token st) {
  return remoto_->VerificaGraphAsync(account, segreto, st);
}
std::optional<std::string> VelPosta::VerificaJmapAsync(const VelAccount& account, const std::string& segreto,
                                                       std::stop_token st) {
  return remoto_->VerificaJmapAsync(account, segreto, st);
}
// The remote list is read-only input, while cartelle can be updated in place. The caller should go
// on with that same object afterwards and not with one fetched earlier.
std::vector<VelCartellaLocale> VelPosta::AllineaCartelle(const VelAccount& account,
                                                         const std::vector<VelCartellaRemota>& remote,
                                                         VelCartelleRemote& cartelle) {
  return remoto_->AllineaCartelle(account, remote, cartelle);
}
std::vector<std::string> VelPosta::Livelli(const VelCartellaRemota& cartella,
                                           const std::map<std::string, VelCartellaRemota>& perId) {
  return VelPostaRemoto::Livelli(cartella, perId);
}
// The table returned here is what AggiornaNota and RiparaMappa take by non-const reference. Build
// it once for the account, then pass the same object along so that each step sees the changes of
// the one before.
VelPosta::PerUid VelPosta::MailPerUid(const VelAccount& account) { return remoto_->MailPerUid(account); }
// The labels are optional so that no information about labels can be told apart from a known,
// empty list. Passing an empty vector in place of nullopt would say something different.
bool VelPosta::AggiornaNota(VelMappaRemota& mappa, PerUid& perUid, const std::string& id, const std::string& cartella,
                            WMailFlags flag, WMailFlags maschera,
                            const std::optional<std::vector<std::string>>& etichette) {
  return remoto_->AggiornaNota(mappa, perUid, id, cartella, flag, maschera, etichette);
}
int32_t VelPosta::RiparaMappa(const VelAccount& account, VelMappaRemota& mappa, PerUid& perUid) {
  return remoto_->RiparaMappa(account, mappa, perUid);
}
// Accepts nullopt, so the caller can pass on a name the server did not give without testing it
// first. UsoJmap takes its role in the same way.
std::optional<std::string> VelPosta::UsoGraph(const std::optional<std::string>& nomeNoto) {
  return VelPostaRemoto::UsoGraph(nomeNoto);
}
void VelPosta::SincronizzaGraphAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  remoto_->SincronizzaGraphAsync(account, segreto, st);
}
// The callback is borrowed by reference for the length of the call, so whatever it captures must
// still exist until the call returns.
void VelPosta::SpedisciGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                  std::stop_token st, const std::function<void()>& primaDellInvio) {
  remoto_->SpedisciGraphAsync(account, segreto, dati, st, primaDellInvio);
}
uint32_t VelPosta::BozzaGraphAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                   std::stop_token st) {
  return remoto_->BozzaGraphAsync(account, segreto, dati, st);
}
std::optional<std::string> VelPosta::UsoJmap(const std::optional<std::string>& ruolo) {
  return VelPostaRemoto::UsoJmap(ruolo);
}
std::filesystem::path VelPosta::FileStatoJmap(const VelAccount& account) const { return remoto_->FileStatoJmap(account); }
void VelPosta::SincronizzaJmapAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  remoto_->SincronizzaJmapAsync(account, segreto, st);
}
// The strings come first in the pair and the flags second. No remote object is involved, so
// keywords can be translated without an account at hand.
std::pair<std::vector<std::string>, WMailFlags> VelPosta::DaParoleChiave(const std::vector<std::string>& parole) {
  return VelPostaRemoto::DaParoleChiave(parole);
}
// Sender and recipients are passed apart from the message data, which SpedisciGraphAsync does not
// ask for. The secret and the sender are neighbouring strings of one type, so the compiler cannot
// notice a swap.
void VelPosta::SpedisciJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& mittente,
                                 const std::vector<std::string>& destinatari, const std::string& dati,
                                 std::stop_token st, const std::function<void()>& primaDellInvio) {
  remoto_->SpedisciJmapAsync(account, segreto, mittente, destinatari, dati, st, primaDellInvio);
}
uint32_t VelPosta::BozzaJmapAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                  std::stop_token st) {
  return remoto_->BozzaJmapAsync(account, segreto, dati, st);
}
// The form for callers that have just an account and its secret. AzioniRemoteAsync below expects
// the remote object, the map and the folders to be ready already.
void VelPosta::MandaAzioniRemoteAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  remoto_->MandaAzioniRemoteAsync(account, segreto, st);
}
int32_t VelPosta::AzioniRemoteAsync(const VelAccount& account, IVelPostaRemota& remota, VelMappaRemota& mappa,
                                    VelCartelleRemote& cartelle, std::stop_token st) {
  return remoto_->AzioniRemoteAsync(account, remota, mappa, cartelle, st);
}
// Three optional strings follow one another: parent, folder, name. Exchanging them compiles, so
// check the order at each call, above all where one of them is nullopt.
std::optional<std::string> VelPosta::CartellaRemotaAsync(const VelAccount& account,
                                                         const std::optional<std::string>& padre,
                                                         const std::optional<std::string>& cartella,
                                                         const std::optional<std::string>& nome, std::stop_token st) {
  return remoto_->CartellaRemotaAsync(account, padre, cartella, nome, st);
}
