// The engine object and the families of special folders and labels, mailbox changes and folders:
// their construction, and the engine object's members that hand the call to one of them in a line.

#include "engine/posta/VelPostaViciniCartelle.h"

#include "engine/posta/VelCasella.h"
#include "engine/posta/VelPercorsoPosta.h"

// ---------------------------------------------------------------------------------------------
// Construction, in this order

void VelPosta::CostruisciFamiglieCartelle() {
  // Each family is built in two steps: a neighbour object made from the engine, then the family,
  // which is handed that object instead of the engine itself. The neighbour must come first
  // because the next statement dereferences its pointer, and archivio_ must already be set for the
  // same reason.
  viciniSpeciali_ = std::make_unique<ViciniSpeciali>(*this);
  speciali_ = std::make_unique<VelPostaSpeciali>(
      VelPostaSpeciali::Nucleo{*archivio_, Orologio(), PostaCambiata, AccountCambiati}, *viciniSpeciali_);
  // SemaforoGiro, passed to this family, also goes to cartelle_, giro_ and modificheAccount_, and
  // AzioniInAttesa is shared with giro_. Replacing either for one family alone would separate it
  // from the others that are handed the same name.
  viciniModifiche_ = std::make_unique<ViciniModifiche>(*this);
  // The last field takes the address of what Orologio() returns, so Orologio() has to give back a
  // reference to an object that lives on. If it returned by value, this line would not compile,
  // although the one for speciali_ might.
  modifiche_ = std::make_unique<VelPostaModifiche>(
      VelPostaModifiche::Nucleo{*archivio_, segreti_, PostaCambiata, SemaforoGiro, AzioniInAttesa, &Orologio()}, *viciniModifiche_);
  // The same two-step order holds for this pair: viciniCartelle_ is dereferenced as the last
  // argument of the family below it.
  viciniCartelle_ = std::make_unique<ViciniCartelle>(*this);
  cartelle_ = std::make_unique<VelPostaCartelle>(VelPostaCartelle::Nucleo{*archivio_, PostaCambiata, SemaforoGiro},
                                                 *viciniCartelle_);
  // This has to be set before CostruisciFamigliaGiro runs, because that method calls
  // ModifichePerGiro(), which dereferences this pointer to give the pass its way into mailbox
  // changes.
  modificheGiro_ = std::make_unique<ModificheGiro>(*this);
}

// Returns a reference to an object the engine keeps owning. There is no null check, so it may be
// called only after CostruisciFamiglieCartelle, and the reference is good only while
// modificheGiro_ holds that same object.
IVelModificheGiro& VelPosta::ModifichePerGiro() { return *modificheGiro_; }

// ---------------------------------------------------------------------------------------------
// Forwarding

// Special folders.
VelMappaSpeciali VelPosta::CartelleSpecialiDi(const std::string& radice) { return speciali_->CartelleSpecialiDi(radice); }
// Unlike CartelleSpecialiDi, which needs only the root, this takes the folder entries from the
// caller, so the list supplied here is the one handed to the family.
VelMappaSpeciali VelPosta::MappaSpeciali(const std::string& radice, const std::vector<VoceCartella>& voci) {
  return speciali_->MappaSpeciali(radice, voci);
}
std::optional<std::string> VelPosta::UsoEffettivo(const std::string& percorso) { return speciali_->UsoEffettivo(percorso); }
// An empty uso is passed on as empty and never turned into an empty string, so the family can tell
// the two apart.
void VelPosta::ScegliCartellaSpeciale(const std::string& percorso, const std::optional<std::string>& uso) {
  speciali_->ScegliCartellaSpeciale(percorso, uso);
}
// The const on this member does not reach the family: a const smart pointer still gives access to
// a non-const object. The compiler will therefore not object here if the family's method starts
// changing state.
bool VelPosta::UsoSceltoAMano(const std::string& percorso) const { return speciali_->UsoSceltoAMano(percorso); }
void VelPosta::DimenticaCartelleSpeciali() { speciali_->DimenticaCartelleSpeciali(); }
std::optional<std::string> VelPosta::CartellaSpecialeDi(const std::string& radice, const std::string& uso) {
  return speciali_->CartellaSpecialeDi(radice, uso);
}

// Labels.
void VelPosta::ImpostaEtichette(std::vector<VelEtichetta> etichette) { speciali_->ImpostaEtichette(std::move(etichette)); }
// The list comes back by value, so editing the result leaves the engine's labels as they were. A
// changed list has to be handed in through ImpostaEtichette.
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
// trasforma receives one list of strings and returns another, for example {"a"} in and {"a", "b"}
// out. It is passed by reference without being called or checked here; an empty std::function
// would throw std::bad_function_call when invoked.
void VelPosta::CambiaEtichette(const std::vector<int32_t>& ids,
                               const std::function<std::vector<std::string>(const std::vector<std::string>&)>& trasforma,
                               const std::string& testoAnnulla) {
  speciali_->CambiaEtichette(ids, trasforma, testoAnnulla);
}
// The old list comes before the new one. Both have the same type, so swapping them compiles
// without a warning.
void VelPosta::AccodaEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                               const std::vector<std::string>& nuove) {
  speciali_->AccodaEtichette(record, vecchie, nuove);
}
int32_t VelPosta::TogliEtichettaOvunque(const std::string& chiave) { return speciali_->TogliEtichettaOvunque(chiave); }
// The definitions to compare with come from the caller, not from Etichette(), so a list that has
// not been set in the engine can be given too.
std::vector<std::string> VelPosta::EtichetteSenzaDefinizione(const std::vector<VelEtichetta>& etichette) {
  return speciali_->EtichetteSenzaDefinizione(etichette);
}
void VelPosta::EtichetteGmail(WImapSync& sync) { speciali_->EtichetteGmail(sync); }
// Both parameters are non-const references, so whatever the family changes in account is changed
// in the caller's own object.
void VelPosta::PortaEtichetteSuGmail(VelAccount& account, WImapClient& client) {
  speciali_->PortaEtichetteSuGmail(account, client);
}

// Paths and the account of a path.
std::string VelPosta::RadiceAccount(std::string_view percorso) { return VelRadiceAccount(percorso); }
// This and RadiceAccount call free functions and touch no family, so they work before
// construction. The path comes first and the folder second; both are string views, so the compiler
// cannot catch a swap.
bool VelPosta::Dentro(std::string_view percorso, std::string_view cartella) { return VelDentro(percorso, cartella); }
// Works in two steps: the path is cut down to its account root, then the account is looked up by
// that root. A path whose root comes out empty gives a null pointer without a lookup, so callers
// must test the result before using it.
VelPosta::AccountPtr VelPosta::AccountDi(std::string_view percorso) const {
  const std::string radice = RadiceAccount(percorso);
  return radice.empty() ? nullptr : AccountDiRadice(radice);
}

// Mailbox changes and the offline action log.
void VelPosta::CambiaFlag(const std::vector<int32_t>& ids, WMailFlags flag, bool metti,
                          const std::optional<std::string>& testoAnnulla) {
  modifiche_->CambiaFlag(ids, flag, metti, testoAnnulla);
}
int32_t VelPosta::SegnaCartellaLetta(const std::string& cartella) { return modifiche_->SegnaCartellaLetta(cartella); }
void VelPosta::SegnaApertaComeLetta(int32_t id) { modifiche_->SegnaApertaComeLetta(id); }
int32_t VelPosta::Sposta(const std::vector<int32_t>& ids, const std::string& cartella) {
  return modifiche_->Sposta(ids, cartella);
}
// Same parameters and result type as Sposta, but a separate method of the family. The caller's
// choice between the two is final, as neither forwards to the other at this level.
int32_t VelPosta::SpostaSenzaRicordare(const std::vector<int32_t>& ids, const std::string& cartella) {
  return modifiche_->SpostaSenzaRicordare(ids, cartella);
}
// The argument type decides what Elimina acts on: a vector of ids comes to modifiche_, while the
// overloads taking a string id go to modificheAccount_ and concern an account.
int32_t VelPosta::Elimina(const std::vector<int32_t>& ids) { return modifiche_->Elimina(ids); }
int32_t VelPosta::Definitivi(const std::vector<int32_t>& ids) { return modifiche_->Definitivi(ids); }
int32_t VelPosta::MailInCartella(const std::string& cartella) { return modifiche_->MailInCartella(cartella); }
void VelPosta::SpostaAzioni(const std::string& vecchia, const std::string& nuova) { modifiche_->SpostaAzioni(vecchia, nuova); }
void VelPosta::InviaAzioniAsync(std::stop_token st) { modifiche_->InviaAzioniAsync(st); }
void VelPosta::MandaAzioniAsync(std::stop_token st) { modifiche_->MandaAzioniAsync(st); }
// operazione gets the client and a stop token as arguments when it is called, so it should use
// those and not capture its own. It is passed on by reference, without a copy at this level.
std::optional<std::string> VelPosta::SulServerAsync(const VelAccount& account,
                                                    const std::function<void(WImapClient&, std::stop_token)>& operazione,
                                                    std::stop_token st) {
  return modifiche_->SulServerAsync(account, operazione, st);
}
// The caller receives its own share of ownership, so the object it got stays alive even if
// ImpostaCasella puts another in its place.
std::shared_ptr<IVelCasella> VelPosta::Casella() { return modifiche_->Casella(); }
void VelPosta::ImpostaCasella(std::shared_ptr<IVelCasella> casella) { modifiche_->ImpostaCasella(std::move(casella)); }

// Undo.
std::vector<VelPosta::Prima> VelPosta::Fotografa(const std::vector<int32_t>& ids) { return modifiche_->Fotografa(ids); }
// stato has the vector type that Fotografa returns, and AnnullaFlag and AnnullaSpostamenti take it
// as well. Nothing in the type says which kind of change it belongs to, so spostamento has to be
// given correctly.
void VelPosta::Ricorda(const std::string& testo, const std::vector<Prima>& stato, bool spostamento) {
  modifiche_->Ricorda(testo, stato, spostamento);
}
void VelPosta::Dimentica() { modifiche_->Dimentica(); }
std::optional<std::string> VelPosta::DaAnnullare() const { return modifiche_->DaAnnullare(); }
std::optional<std::string> VelPosta::AnnullaAsync(std::stop_token st) { return modifiche_->AnnullaAsync(st); }
std::optional<VelPosta::Annullabile> VelPosta::PrendiAnnullabile() { return modifiche_->PrendiAnnullabile(); }
// This overload takes the entry to undo from the caller, in the type PrendiAnnullabile returns.
// Passing std::nullopt still selects this one, not the overload with the token alone.
std::optional<std::string> VelPosta::AnnullaAsync(std::stop_token st, std::optional<Annullabile> voce) {
  return modifiche_->AnnullaAsync(st, std::move(voce));
}
void VelPosta::AnnullaFlag(const std::vector<Prima>& stato) { modifiche_->AnnullaFlag(stato); }
void VelPosta::AnnullaSpostamenti(const std::vector<Prima>& stato) { modifiche_->AnnullaSpostamenti(stato); }

// Folders.
VelInfoCartellaNodo VelPosta::InfoNodo(const std::filesystem::path& cartella) { return cartelle_->InfoNodo(cartella); }
std::vector<VelCartellaVista> VelPosta::Cartelle() { return cartelle_->Cartelle(); }
// Called on the class and not through cartelle_, so it needs no constructed family. The same goes
// for UsoDiUscita and both forms of NomeNonValido.
int32_t VelPosta::NonLetteInArrivo(const VelCartellaVista& riga) { return VelPostaCartelle::NonLetteInArrivo(riga); }
bool VelPosta::UsoDiUscita(const std::optional<std::string>& uso) { return VelPostaCartelle::UsoDiUscita(uso); }
std::vector<RigaMessaggio> VelPosta::Messaggi(const std::string& cartella) { return cartelle_->Messaggi(cartella); }
std::vector<RigaMessaggio> VelPosta::MessaggiDalleColonne(const std::string& cartella) {
  return cartelle_->MessaggiDalleColonne(cartella);
}
std::vector<RigaColonne> VelPosta::ColonneCartella(const std::string& cartella) {
  return cartelle_->ColonneCartella(cartella);
}
// The rows are filled in place: the span refers to the caller's storage, which must stay valid for
// the whole call. A span cannot grow or shrink that storage, so the number of rows stays the same.
void VelPosta::CompletaRighe(std::span<RigaMessaggio> righe) { cartelle_->CompletaRighe(righe); }
std::optional<std::string> VelPosta::NomeNonValido(std::string_view nome) { return VelPostaCartelle::NomeNonValido(nome); }
// A missing delimiter passed here stays an empty optional and reaches the two-argument check; it
// does not fall back to the overload that takes only the name.
std::optional<std::string> VelPosta::NomeNonValido(std::string_view nome, const std::optional<std::string>& delimitatore) {
  return VelPostaCartelle::NomeNonValido(nome, delimitatore);
}
bool VelPosta::CartellaProtetta(const std::string& percorso) { return cartelle_->CartellaProtetta(percorso); }
std::optional<std::string> VelPosta::CreaCartellaAsync(const std::string& genitore, const std::string& nome,
                                                       std::stop_token st) {
  return cartelle_->CreaCartellaAsync(genitore, nome, st);
}
// The first string is the full path of the folder and the second only its name. They share a type,
// so a swapped call compiles.
std::optional<std::string> VelPosta::RinominaCartellaAsync(const std::string& percorso, const std::string& nome,
                                                           std::stop_token st) {
  return cartelle_->RinominaCartellaAsync(percorso, nome, st);
}
std::optional<std::string> VelPosta::EliminaCartellaAsync(const std::string& percorso, std::stop_token st) {
  return cartelle_->EliminaCartellaAsync(percorso, st);
}
