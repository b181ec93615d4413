// The engine object and the families of POP3, sign-in, composing, sending and accounts: their
// construction, and the engine object's members that hand the call to one of them in a line.

#include "engine/posta/VelPostaViciniInvio.h"

// ---------------------------------------------------------------------------------------------
// Construction, in this order

void VelPosta::CostruisciFamiglieInvio() {
  // Each pair below follows one rule: the neighbour object is created first, since the family's
  // constructor call dereferences it. The pointers written with a star, such as archivio_, must
  // already be set when this method starts.
  viciniPop_ = std::make_unique<ViciniPop>(*this);
  pop_ = std::make_unique<VelPostaPop>(*archivio_, Orologio(), PostaCambiata, *viciniPop_);
  // http_ is dereferenced for this family and ApriBrowser is read out of opzioni_, so both the
  // HTTP object and the options have to be in place before this step.
  viciniAccesso_ = std::make_unique<ViciniAccesso>(*this);
  accesso_ = std::make_unique<VelPostaAccesso>(
      VelPostaAccesso::Nucleo{google_, microsoft_, *http_, Orologio(), opzioni_.ApriBrowser, PaginaAccesso},
      *viciniAccesso_);
  // Besides the archive, this family needs certificati_ and chiaviPgp_, both dereferenced in the
  // call. Leaving either null would be undefined behaviour even if no message were ever signed or
  // encrypted.
  viciniComponi_ = std::make_unique<ViciniComponi>(*this);
  componi_ = std::make_unique<VelPostaComponi>(
      VelPostaComponi::Nucleo{*archivio_, *certificati_, *chiaviPgp_, FirmaSempre, CitaNelleRisposte, AutocryptAttivo},
      *viciniComponi_);
  // segreti_ is passed as it stands while archivio_ is dereferenced. Fields of a braced list are
  // matched by position, so a new field in Nucleo has to be added at the same place here.
  viciniInvio_ = std::make_unique<ViciniInvio>(*this);
  invio_ = std::make_unique<VelPostaInvio>(
      VelPostaInvio::Nucleo{*archivio_, segreti_, Orologio(), PostaCambiata, RitardoInvio, CancelloUscita,
                            DopoEmlUscita},
      *viciniInvio_);
  // This family depends on elenco_ as well as archivio_, and gets the same SemaforoGiro as the
  // folder, mailbox change and synchronisation families.
  viciniAccount_ = std::make_unique<ViciniAccount>(*this);
  modificheAccount_ =
      std::make_unique<VelPostaAccount>(VelPostaAccount::Nucleo{*elenco_, segreti_, *archivio_, AccountCambiati,
                                                                PostaCambiata, SemaforoGiro, EsportaBackup},
                                        *viciniAccount_);
}

// ---------------------------------------------------------------------------------------------
// Forwarding

// POP3 accounts.
void VelPosta::SincronizzaPopAsync(const VelAccount& account, const std::string& segreto, std::stop_token st) {
  pop_->SincronizzaPopAsync(account, segreto, st);
}
// Takes the same account, secret and token as SincronizzaPopAsync, but reports through an optional
// string where that one returns nothing. VerificaAsync has this same signature and goes to
// modificheAccount_ instead.
std::optional<std::string> VelPosta::VerificaPopAsync(const VelAccount& account, const std::string& segreto,
                                                      std::stop_token st) {
  return pop_->VerificaPopAsync(account, segreto, st);
}
std::filesystem::path VelPosta::FileUidPop(const VelAccount& account) const { return pop_->FileUidPop(account); }
// The result is a std::map, so each key occurs once and iteration runs in key order, whatever the
// order of the source. It is a copy: changes to it have to be handed back through ScriviUidPop.
std::map<std::string, int64_t> VelPosta::LeggiUidPop(const VelAccount& account) const {
  return pop_->LeggiUidPop(account);
}
void VelPosta::ScriviUidPop(const VelAccount& account, const std::map<std::string, int64_t>& uid) {
  pop_->ScriviUidPop(account, uid);
}
// Works on text already in memory and is called on the class, so it needs neither an account nor a
// constructed family.
std::map<std::string, int64_t> VelPosta::LeggiRigheUidPop(std::string_view testo) {
  return VelPostaPop::LeggiRigheUidPop(testo);
}
void VelPosta::PreparaCartellePop(const VelAccount& account) { pop_->PreparaCartellePop(account); }
// Returns a reference, so the family's function must return one too, to a list that outlives the
// call. Should that function start returning by value, this line would hand out a dangling
// reference.
const std::vector<std::pair<std::string, std::string>>& VelPosta::CartellePop3() { return VelPostaPop::CartellePop3(); }

// Sign-in with Google and Microsoft.
std::optional<WOAuth2Fornitore> VelPosta::FornitoreOAuth(VelAutenticazione tipo, bool perGraph) const {
  return accesso_->FornitoreOAuth(tipo, perGraph);
}
std::optional<WOAuth2Fornitore> VelPosta::MicrosoftGraph() const { return accesso_->MicrosoftGraph(); }
std::string VelPosta::NomeFornitore(VelAutenticazione tipo) { return VelPostaAccesso::NomeFornitore(tipo); }
std::string VelPosta::SpiegaOAuth(const std::string& messaggio) { return VelPostaAccesso::SpiegaOAuth(messaggio); }
// The token comes back as a plain value, not an optional, and nothing is caught here, so an
// exception thrown during sign-in goes straight to the caller. Note that perGraph follows the stop
// token, while in FornitoreOAuth it follows the type.
WOAuth2Token VelPosta::AccediAsync(VelAutenticazione tipo, const std::string& indirizzo, std::stop_token st,
                                   bool perGraph) {
  return accesso_->AccediAsync(tipo, indirizzo, st, perGraph);
}
// account is taken by value and then moved on, so the family works on its own object and the
// caller's account does not receive any change made to it.
std::optional<std::string> VelPosta::AggiungiConOAuthAsync(VelAccount account, VelAutenticazione tipo,
                                                           std::stop_token st) {
  return accesso_->AggiungiConOAuthAsync(std::move(account), tipo, st);
}
std::string VelPosta::TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) {
  return accesso_->TokenAccessoAsync(account, rinnovo, st);
}
void VelPosta::DimenticaAccesso(const VelAccount& account) { accesso_->DimenticaAccesso(account); }

// Composing and replies.
std::string VelPosta::FirmaTesto(const VelAccount* account) const { return componi_->FirmaTesto(account); }
// The account pointer is passed on without a null check, as in FirmaTesto and FirmaPredefinita;
// how a null account is treated is decided in componi_ alone.
std::string VelPosta::BloccoFirma(const VelAccount* account) const { return componi_->BloccoFirma(account); }
bool VelPosta::FirmaPredefinita(const VelAccount* account) { return componi_->FirmaPredefinita(account); }
VelBozza VelPosta::NuovaBozza(const std::optional<std::string>& cartella) { return componi_->NuovaBozza(cartella); }
// daMessaggio stays an optional all the way, so a message id of 0 remains different from no
// message at all.
VelBozza VelPosta::DaMailto(const VelMailto& mailto, std::optional<int32_t> daMessaggio) {
  return componi_->DaMailto(mailto, daMessaggio);
}
// The old account id comes before the new one, and both are strings, so a swap compiles. testo is
// not modified: the caller has to use the returned string.
std::string VelPosta::CambiaFirma(const std::string& testo, const std::string& vecchioAccountId,
                                  const std::string& nuovoAccountId) const {
  return componi_->CambiaFirma(testo, vecchioAccountId, nuovoAccountId);
}
VelBozza VelPosta::Rispondi(int32_t id, bool tutti) { return componi_->Rispondi(id, tutti); }
VelBozza VelPosta::Inoltra(int32_t id) { return componi_->Inoltra(id); }
// The prefix comes first and the subject second, both as string views. The result owns its
// characters, so the two inputs need to live only for the duration of the call.
std::string VelPosta::ConPrefisso(std::string_view prefisso, std::string_view oggetto) {
  return VelPostaComponi::ConPrefisso(prefisso, oggetto);
}
std::string VelPosta::Citazione(const WMailMessage& messaggio) { return VelPostaComponi::Citazione(messaggio); }
std::optional<std::string> VelPosta::Controlla(const VelBozza& bozza) { return componi_->Controlla(bozza); }
std::vector<std::string> VelPosta::Destinatari(const VelBozza& bozza) { return VelPostaComponi::Destinatari(bozza); }
bool VelPosta::IndirizzoValido(std::string_view indirizzo) { return VelPostaComponi::IndirizzoValido(indirizzo); }
// The account is passed explicitly next to the draft, so the answer is for that account.
// PuoCifrare and SenzaChiave get the draft alone.
VelMetodoProtezione VelPosta::Metodo(const VelBozza& bozza, const VelAccount& account) {
  return componi_->Metodo(bozza, account);
}
bool VelPosta::PuoCifrare(const VelBozza& bozza) { return componi_->PuoCifrare(bozza); }
std::vector<std::string> VelPosta::SenzaChiave(const VelBozza& bozza) { return componi_->SenzaChiave(bozza); }
VelMessaggioComposto VelPosta::Componi(const VelBozza& bozza, bool perCopia) {
  return componi_->Componi(bozza, perCopia);
}
std::string VelPosta::TipoMedia(std::string_view percorso) { return VelPostaComponi::TipoMedia(percorso); }
// Goes the opposite way from TipoMedia, which takes a path and yields a type. The two are
// independent calls, so a round trip should not be assumed to give back the same extension.
std::string VelPosta::Estensione(std::string_view tipoMedia) { return VelPostaComponi::Estensione(tipoMedia); }

// Sending and the outbox.
std::string VelPosta::RadiceDi(const VelAccount& account) { return invio_->RadiceDi(account); }
// Takes the whole account and goes to invio_, whereas CartellaSpecialeDi takes a root string and
// goes to speciali_. A change to one does not by itself alter the other's entry point.
std::optional<std::string> VelPosta::CartellaSpecialeAccount(const VelAccount& account, const std::string& uso) {
  return invio_->CartellaSpecialeAccount(account, uso);
}
// The returned number has the type of the uid that SalvaInCartella expects, but this level does
// not link the two calls: whoever needs both has to make both and pass the value along.
uint32_t VelPosta::AggiungiImap(const VelAccount& account, const std::string& segreto, const std::string& cartella,
                                const std::string& dati, WMailFlags flag, std::stop_token st) {
  return invio_->AggiungiImap(account, segreto, cartella, dati, flag, st);
}
WMailRecord VelPosta::SalvaInCartella(const VelAccount& account, const std::string& cartella, const std::string& dati,
                                      uint32_t uid, WMailFlags flag) {
  return invio_->SalvaInCartella(account, cartella, dati, uid, flag);
}
// The draft is a non-const reference in both overloads, so the family can alter the caller's
// object. Code that needs the draft as it was must copy it beforehand.
VelRisultatoInvio VelPosta::InviaAsync(VelBozza& bozza, std::stop_token st) { return invio_->InviaAsync(bozza, st); }
// programmato and quando travel together unchecked: a date given with programmato false is still
// passed on, and it is for invio_ to decide what it means.
VelRisultatoInvio VelPosta::InviaAsync(VelBozza& bozza, bool programmato, WDataOra quando, std::stop_token st) {
  return invio_->InviaAsync(bozza, programmato, quando, st);
}
// primaDellInvio is forwarded without being tested or called, so whether an empty function is
// acceptable depends on the family's method.
void VelPosta::SpedisciAsync(const VelInUscita& voce, const std::string& dati, std::stop_token st,
                             const std::function<void()>& primaDellInvio) {
  invio_->SpedisciAsync(voce, dati, st, primaDellInvio);
}
void VelPosta::CopiaInInviataAsync(const VelAccount& account, const std::string& password, const std::string& dati,
                                   std::stop_token st) {
  invio_->CopiaInInviataAsync(account, password, dati, st);
}
bool VelPosta::SalvaInviataDaSolo(const VelAccount& account) { return VelPostaInvio::SalvaInviataDaSolo(account); }
VelBozza VelPosta::CopiaPerUscita(const VelBozza& bozza) { return VelPostaInvio::CopiaPerUscita(bozza); }
std::filesystem::path VelPosta::CartellaUscita() const { return invio_->CartellaUscita(); }
int32_t VelPosta::InUscita() const { return invio_->InUscita(); }
int32_t VelPosta::InUscitaDi(const std::string& idAccount) const { return invio_->InUscitaDi(idAccount); }
std::string VelPosta::MettiInUscita(const VelInUscita& voce, const std::string& dati, bool trattenuta) {
  return invio_->MettiInUscita(voce, dati, trattenuta);
}
int32_t VelPosta::InviaInUscitaAsync(std::stop_token st, bool soloProgrammati) {
  return invio_->InviaInUscitaAsync(st, soloProgrammati);
}
// The parameters stand in the reverse order of InviaInUscitaAsync, which takes the token first. A
// stop token and a bool do not convert to each other, so a mix-up fails to compile.
int32_t VelPosta::GiroUscitaAsync(bool soloProgrammati, std::stop_token st) {
  return invio_->GiroUscitaAsync(soloProgrammati, st);
}
std::optional<VelInUscita> VelPosta::LeggiVoce(const std::filesystem::path& percorso) {
  return VelPostaInvio::LeggiVoce(percorso);
}
std::vector<VelVoceUscita> VelPosta::VociInUscita() { return invio_->VociInUscita(); }
std::string VelPosta::Leggibile(const WMailAddress& indirizzo) { return VelPostaInvio::Leggibile(indirizzo); }
// The result is an int, not a bool. Given directly to std::sort as its predicate, -1 and 1 would
// both convert to true and break the ordering it requires, so compare the result with zero first.
int VelPosta::PrimaAPartire(const VelVoceUscita& a, const VelVoceUscita& b) { return VelPostaInvio::PrimaAPartire(a, b); }
std::optional<VelBozza> VelPosta::Ritira(const std::string& coda, std::stop_token st) { return invio_->Ritira(coda, st); }
VelBozza VelPosta::BozzaDa(const VelInUscita& voce, const std::filesystem::path& percorsoEml) {
  return VelPostaInvio::BozzaDa(voce, percorsoEml);
}
int32_t VelPosta::InviaOraAsync(const std::string& coda, std::stop_token st) { return invio_->InviaOraAsync(coda, st); }

// Account changes.
int32_t VelPosta::MailInArchivio(const std::string& id) { return modificheAccount_->MailInArchivio(id); }
bool VelPosta::HaPasswordSmtp(const std::string& id) const { return modificheAccount_->HaPasswordSmtp(id); }
// The account is a by-value copy moved into the family, while the password stays a reference and
// must remain valid until the call returns.
std::optional<std::string> VelPosta::AggiungiConPasswordAsync(VelAccount account, const std::string& password,
                                                              std::stop_token st) {
  return modificheAccount_->AggiungiConPasswordAsync(std::move(account), password, st);
}
std::optional<std::string> VelPosta::VerificaAsync(const VelAccount& account, const std::string& segreto,
                                                   std::stop_token st) {
  return modificheAccount_->VerificaAsync(account, segreto, st);
}
std::optional<std::string> VelPosta::IndirizzoGiaConfigurato(const VelAccount& account) const {
  return modificheAccount_->IndirizzoGiaConfigurato(account);
}
// There is no return value, so a failure can show itself to the caller only as an exception; none
// is caught at this level.
void VelPosta::Salva(const VelAccount& account, const std::string& segreto) {
  modificheAccount_->Salva(account, segreto);
}
// An absent nuovaPassword and an empty one are different inputs and both arrive unchanged.
// Replacing the optional with a plain string would lose that difference, as it would in
// ImpostaPasswordSmtp.
std::optional<std::string> VelPosta::ModificaAsync(VelAccount modificato,
                                                   const std::optional<std::string>& nuovaPassword,
                                                   std::stop_token st) {
  return modificheAccount_->ModificaAsync(std::move(modificato), nuovaPassword, st);
}
int32_t VelPosta::ImportaAccount(const std::vector<VelAccount>& accounts) {
  return modificheAccount_->ImportaAccount(accounts);
}
void VelPosta::ImpostaPasswordSmtp(const std::string& id, const std::optional<std::string>& password) {
  modificheAccount_->ImpostaPasswordSmtp(id, password);
}
void VelPosta::ImpostaAttivo(const std::string& id, bool attivo) { modificheAccount_->ImpostaAttivo(id, attivo); }
// passo is signed and is not limited here, so -1 and 5 reach the family just as given, whatever
// the number of accounts.
void VelPosta::SpostaAccount(const std::string& id, int32_t passo) { modificheAccount_->SpostaAccount(id, passo); }
void VelPosta::Elimina(const std::string& id) { modificheAccount_->Elimina(id); }
// Passes the archive choice on explicitly. The overload with the id alone calls the family's own
// one-argument form, so its behaviour for the archive is set there and not by a default in the
// engine.
void VelPosta::Elimina(const std::string& id, bool ancheArchivio) { modificheAccount_->Elimina(id, ancheArchivio); }
// avanzamento is passed by reference and receives a 64-bit number at each call. The function
// object must stay valid for as long as the export may call it.
VelInfoBackup VelPosta::EsportaTuttoAsync(const std::filesystem::path& destinazione, const VelPercorsiBackup& percorsi,
                                          const std::function<void(int64_t)>& avanzamento, std::stop_token st) {
  return modificheAccount_->EsportaTuttoAsync(destinazione, percorsi, avanzamento, st);
}
