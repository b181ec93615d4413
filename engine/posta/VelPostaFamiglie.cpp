// The engine object's members that belong to a family: each hands the call to its family in a line.

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaBozze.h"
#include "engine/posta/VelPostaChat.h"
#include "engine/posta/VelPostaConversazioni.h"
#include "engine/posta/VelPostaFeed.h"
#include "engine/posta/VelPostaInviti.h"
#include "engine/posta/VelPostaMittenti.h"
#include "engine/posta/VelCartellaInArrivo.h"
#include "engine/posta/VelPostaNews.h"
#include "engine/posta/VelPostaNotifiche.h"
#include "engine/posta/VelPostaPosticipa.h"
#include "engine/posta/VelPostaRegole.h"
#include "engine/posta/VelPostaRubrica.h"
#include "engine/posta/VelPostaRubricheCollegate.h"
#include "engine/posta/VelRighe.h"
#include "groupware/news/WNntpClient.h"

// ---------------------------------------------------------------------------------------------
// Forwarding

// Contacts.
std::filesystem::path VelPosta::FileContatti() const { return rubrica_->FileContatti(); }
// The family objects are used without a test, here and below, so they must exist before these
// members are called.
std::vector<VelContattoRubrica> VelPosta::Contatti() { return rubrica_->Contatti(); }
// The list is taken by value and moved on; a caller who no longer needs its own can move it in and
// avoid a copy.
std::pair<int32_t, int32_t> VelPosta::AggiungiContatti(std::vector<VelContattoRubrica> contatti) {
  return rubrica_->AggiungiContatti(std::move(contatti));
}
void VelPosta::SostituisciContattiDi(const std::string& rubrica, std::vector<VelContattoRubrica> contatti) {
  // Only the contacts are moved. The address book's name is passed by reference and need only live
  // until the call returns.
  rubrica_->SostituisciContattiDi(rubrica, std::move(contatti));
}
// The shared pointer keeps this list alive for as long as the caller holds it, and const stops the
// caller from changing what others may be reading.
std::shared_ptr<const std::vector<VelContatto>> VelPosta::Rubrica() { return rubrica_->Rubrica(); }
std::vector<VelContatto> VelPosta::Suggerimenti(std::string_view testo, int32_t quanti) {
  return rubrica_->Suggerimenti(testo, quanti);
}

// Feeds.
std::filesystem::path VelPosta::FileFeed() const { return feed_->FileFeed(); }
std::vector<VelFeed> VelPosta::FeedSeguiti() { return feed_->FeedSeguiti(); }
std::string VelPosta::CartellaFeed(const std::string& nome) { return feed_->CartellaFeed(nome); }
std::optional<VelFeed> VelPosta::FeedDi(const std::string& cartella) { return feed_->FeedDi(cartella); }
// Shared ownership: a caller can go on using the client while it holds the pointer.
std::shared_ptr<WHttp> VelPosta::HttpFeed() const { return feed_->HttpFeed(); }
VelEsitoFeed VelPosta::AggiungiFeedAsync(const std::string& indirizzo, std::stop_token st) {
  return feed_->AggiungiFeedAsync(indirizzo, st);
}
std::string VelPosta::NomeLibero(const std::string& nome) { return feed_->NomeLibero(nome); }
// The feed is passed by changeable reference, so what the family notes in it reaches the caller's
// object; the articles read are const.
int32_t VelPosta::SalvaArticoli(VelFeed& feed, const WFeed& letto) { return feed_->SalvaArticoli(feed, letto); }
// In spite of the name, the count comes back as a plain value and not a future: the calling thread
// waits for the result, and the stop token is the way to ask for an early end.
int32_t VelPosta::AggiornaNotizieAsync(bool forza, std::stop_token st) { return feed_->AggiornaNotizieAsync(forza, st); }
int32_t VelPosta::TogliFeed(const std::string& nome) { return feed_->TogliFeed(nome); }
void VelPosta::DimenticaFeed() { feed_->DimenticaFeed(); }

// Newsgroups.
std::filesystem::path VelPosta::FileNews() const { return news_->FileNews(); }
std::vector<VelServerNews> VelPosta::ServerDiNews() { return news_->ServerDiNews(); }
std::string VelPosta::CartellaGruppo(const std::string& gruppo) { return news_->CartellaGruppo(gruppo); }
std::optional<std::pair<std::string, std::string>> VelPosta::GruppoDi(const std::string& cartella) {
  return news_->GruppoDi(cartella);
}
std::optional<std::string> VelPosta::SalvaServerNewsAsync(VelServerNews server,
                                                          const std::optional<std::string>& password,
                                                          std::stop_token st) {
  // The server is moved because this method owns its copy. The password goes on as an optional, so
  // a missing one and an empty one remain different for the family.
  return news_->SalvaServerNewsAsync(std::move(server), password, st);
}
void VelPosta::TogliServerNews(const std::string& id) { news_->TogliServerNews(id); }
std::vector<WNntpGruppo> VelPosta::CercaGruppiAsync(const std::string& serverId, const std::string& filtro,
                                                    std::stop_token st) {
  return news_->CercaGruppiAsync(serverId, filtro, st);
}
int32_t VelPosta::IscrivitiAsync(const std::string& serverId, const std::string& gruppo, std::stop_token st) {
  return news_->IscrivitiAsync(serverId, gruppo, st);
}
int32_t VelPosta::Disiscriviti(const std::string& gruppo) { return news_->Disiscriviti(gruppo); }
int32_t VelPosta::AggiornaNewsAsync(bool forza, std::stop_token st) { return news_->AggiornaNewsAsync(forza, st); }
// Both the client and the group belong to the caller and may be changed by the call, so they must
// live until it returns.
int32_t VelPosta::ScaricaGruppoAsync(WNntpClient& client, VelGruppoNews& gruppo, std::stop_token st) {
  return news_->ScaricaGruppoAsync(client, gruppo, st);
}
// Two ways in: this one starts from a stored message's id, the overload below from headers the
// caller already has, together with their folder.
std::optional<std::string> VelPosta::GruppiDi(int32_t id) { return news_->GruppiDi(id); }
std::optional<std::string> VelPosta::GruppiDi(const WMimeHeaders& intestazioni, const std::string& cartella) {
  return news_->GruppiDi(intestazioni, cartella);
}
void VelPosta::DimenticaGruppi() { news_->DimenticaGruppi(); }
VelBozza VelPosta::RispondiAlGruppo(int32_t id) { return news_->RispondiAlGruppo(id); }
std::optional<VelServerNews> VelPosta::ServerPer(const std::string& newsgroups) { return news_->ServerPer(newsgroups); }
std::optional<std::string> VelPosta::ControllaNews(const VelBozza& bozza) { return news_->ControllaNews(bozza); }
// Unlike the check above, which gets the draft as const, posting may change the caller's draft.
VelRisultatoInvio VelPosta::ScriviNelGruppoAsync(VelBozza& bozza, std::stop_token st) {
  return news_->ScriviNelGruppoAsync(bozza, st);
}

// Linked address books.
std::filesystem::path VelPosta::FileRubriche() const { return rubricheCollegate_->FileRubriche(); }
std::vector<VelRubricaCollegata> VelPosta::RubricheCollegate() { return rubricheCollegate_->RubricheCollegate(); }
std::optional<std::string> VelPosta::CollegaCardDavAsync(const std::string& indirizzo, const std::string& utente,
                                                         const std::string& password, std::stop_token st) {
  return rubricheCollegate_->CollegaCardDavAsync(indirizzo, utente, password, st);
}
std::optional<std::string> VelPosta::CollegaRubricaOAuthAsync(bool google, const std::string& indirizzo,
                                                              std::stop_token st) {
  return rubricheCollegate_->CollegaRubricaOAuthAsync(google, indirizzo, st);
}
int32_t VelPosta::SincronizzaRubricheAsync(bool forza, std::stop_token st) {
  return rubricheCollegate_->SincronizzaRubricheAsync(forza, st);
}
// Works on the caller's record by reference: pass the object that is to be kept, not a temporary
// copy.
std::optional<std::string> VelPosta::SincronizzaRubricaAsync(VelRubricaCollegata& rubrica, std::stop_token st) {
  return rubricheCollegate_->SincronizzaRubricaAsync(rubrica, st);
}
void VelPosta::ScollegaRubrica(const std::string& id) { rubricheCollegate_->ScollegaRubrica(id); }
// Called on the class, so it needs no linked address books object. The error is a pointer and is
// passed on untested.
std::string VelPosta::SpiegaRubrica(const WErrore* errore, const std::string& nome) {
  return VelPostaRubricheCollegate::SpiegaRubrica(errore, nome);
}
std::optional<std::string> VelPosta::IntestazioneRubrica(const std::string& chiaveSegreto, std::stop_token st) {
  return rubricheCollegate_->IntestazioneRubrica(chiaveSegreto, st);
}

// Invitations.
std::optional<VelInvito> VelPosta::InvitoDi(int32_t id, const WMailMessage& messaggio) {
  // The id and the parsed message travel separately and are not compared here; the caller must
  // give two that belong together.
  return inviti_->InvitoDi(id, messaggio);
}
VelRisultatoInvio VelPosta::RispondiInvitoAsync(int32_t id, const std::string& risposta, std::stop_token st) {
  return inviti_->RispondiInvitoAsync(id, risposta, st);
}
// The result type is named through the engine class, so what the family returns must be that type
// or convert to it.
VelPosta::EsitoAnnullamento VelPosta::TogliInvitoAnnullato(int32_t id) { return inviti_->TogliInvitoAnnullato(id); }

// Snooze.
std::filesystem::path VelPosta::FilePosticipate() const { return posticipa_->FilePosticipate(); }
void VelPosta::Posticipa(const std::vector<int32_t>& ids, WDataOra fino) { posticipa_->Posticipa(ids, fino); }
bool VelPosta::Posticipata(int32_t id) { return posticipa_->Posticipata(id); }
bool VelPosta::Visibile(const WMailRecord& record) { return posticipa_->Visibile(record); }
int32_t VelPosta::QuantePosticipate() { return posticipa_->QuantePosticipate(); }
// No list and an empty list are different values of this parameter; both are passed on as given,
// so do not replace one with the other.
std::vector<VelRisveglio> VelPosta::Risveglia(const std::optional<std::vector<int32_t>>& ids) {
  return posticipa_->Risveglia(ids);
}
// Does a little work of its own: each postponed record is turned into a list row with VelRigaDi,
// in the order the family gives them. With nothing postponed the result is an empty list.
std::vector<RigaMessaggio> VelPosta::MessaggiPosticipati() {
  std::vector<RigaMessaggio> righe;
  for (const auto& r : posticipa_->RecordPosticipati()) righe.push_back(VelRigaDi(r));
  return righe;
}
// The date is optional apart from the flag, so the caller must test it before reading it.
std::pair<bool, std::optional<WDataOra>> VelPosta::TornaIl(int32_t id) { return posticipa_->TornaIl(id); }

// Chat over mail.
std::filesystem::path VelPosta::FileChat() const { return chat_->FileChat(); }
std::vector<VelChat> VelPosta::Chat(std::stop_token st) { return chat_->Chat(st); }
std::vector<VelMessaggioChat> VelPosta::MessaggiChat(const std::string& chiave, std::stop_token st) {
  return chat_->MessaggiChat(chiave, st);
}
void VelPosta::SegnaChatLetta(const std::string& chiave) { chat_->SegnaChatLetta(chiave); }
std::string VelPosta::NuovaChat(const std::string& accountId, const std::vector<std::string>& indirizzi,
                                const std::optional<std::string>& nome) {
  return chat_->NuovaChat(accountId, indirizzi, nome);
}
VelRisultatoInvio VelPosta::ScriviInChatAsync(const std::string& chiave, const std::string& testo, std::stop_token st) {
  return chat_->ScriviInChatAsync(chiave, testo, st);
}
std::optional<VelChat> VelPosta::ChatDi(const std::string& chiave) { return chat_->ChatDi(chiave); }
std::string VelPosta::Anteprima(int32_t id) { return chat_->Anteprima(id); }
// A static function of the family: it works from the text alone and does not touch chat_.
std::string VelPosta::Campo(const std::optional<std::string>& testo) { return VelPostaChat::Campo(testo); }
std::map<std::string, std::vector<VelPosta::VoceInChat>> VelPosta::MessaggiPerChat(std::stop_token st) {
  return chat_->MessaggiPerChat(st);
}
// This and TestoCacheChat are static in the family, one from text to cache and the other from
// cache to text. A change to the format of one has to be matched in the other.
VelPosta::CacheChat VelPosta::LeggiRigheChat(std::string_view testo) { return VelPostaChat::LeggiRigheChat(testo); }
std::string VelPosta::TestoCacheChat(const CacheChat& cache) { return VelPostaChat::TestoCacheChat(cache); }

// Sender checks and unsubscribing.
std::vector<std::string> VelPosta::AvvisiMittente(const WMailMessage& messaggio) {
  return mittenti_->AvvisiMittente(messaggio);
}
std::vector<WMailAvvisoMittente> VelPosta::SospettiMittente(const WMailMessage& messaggio) {
  return mittenti_->SospettiMittente(messaggio);
}
// Takes a list of the type SospettiMittente returns, so findings a caller already has can be
// passed in.
std::vector<std::string> VelPosta::TestiAvvisi(const WMailMessage& messaggio,
                                               const std::vector<WMailAvvisoMittente>& sospetti) {
  return mittenti_->TestiAvvisi(messaggio, sospetti);
}
// A shared, read-only object: it stays valid while held, but one held for long may no longer be
// the current one.
std::shared_ptr<const WMailNoti> VelPosta::Noti() { return mittenti_->Noti(); }
bool VelPosta::DaUnMioAccount(std::string_view indirizzo) const { return mittenti_->DaUnMioAccount(indirizzo); }
std::optional<std::string> VelPosta::AllegatoDimenticato(const VelBozza& bozza) const {
  return mittenti_->AllegatoDimenticato(bozza);
}
// Decided from the message alone through a static function, while DisiscriviAsync below starts
// from an id and goes through the family object.
std::optional<VelDisiscrizione> VelPosta::Disiscrizione(const WMailMessage& messaggio) {
  return VelPostaMittenti::Disiscrizione(messaggio);
}
VelEsitoDisiscrizione VelPosta::DisiscriviAsync(int32_t id, std::stop_token st) {
  return mittenti_->DisiscriviAsync(id, st);
}

// Rules.
int32_t VelPosta::RegoleSuNuove(const std::vector<VelRegola>& regole) { return regole_->RegoleSuNuove(regole); }
// Looks only at the path and uses no regole_. It is a different function from the one behind
// InArrivo further down, so the two should not be swapped.
bool VelPosta::InArrivoDiUnAccount(std::string_view percorso) { return VelPostaRegole::InArrivoDiUnAccount(percorso); }
int32_t VelPosta::ApplicaRegoleACartella(const std::string& cartella, const std::vector<VelRegola>& regole) {
  return regole_->ApplicaRegoleACartella(cartella, regole);
}
int32_t VelPosta::ApplicaRegole(const std::vector<int32_t>& ids, const std::vector<VelRegola>& regole) {
  return regole_->ApplicaRegole(ids, regole);
}
// The first argument picks the overload: a whole rule here, a single condition below. The data are
// passed by changeable reference, so what one test stores in them can serve the next on the same
// message.
bool VelPosta::Vale(const VelRegola& regola, DatiRegola& dati) { return regole_->Vale(regola, dati); }
bool VelPosta::Vale(const VelCondizioneRegola& condizione, DatiRegola& dati) { return regole_->Vale(condizione, dati); }
bool VelPosta::UnIndirizzoUguale(std::string_view testo, std::string_view valore) {
  return VelPostaRegole::UnIndirizzoUguale(testo, valore);
}
// Two results come back: the returned value and cambiata, which the family can set in the caller's
// variable. Neither stands for the other, so both must be looked at.
bool VelPosta::Esegui(const VelAzioneDiRegola& azione, int32_t id, bool& cambiata) {
  return regole_->Esegui(azione, id, cambiata);
}
bool VelPosta::MettiEtichettaSenzaRicordare(const WMailRecord& record, const std::string& chiave) {
  return regole_->MettiEtichettaSenzaRicordare(record, chiave);
}

// New-mail notices.
std::vector<WMailRecord> VelPosta::NuoveDaNotificare() { return notifiche_->NuoveDaNotificare(); }
// The caller gives the moment, in UTC ticks. The version without an argument calls the family's
// own, so the choice of the present time is not made here.
std::vector<WMailRecord> VelPosta::NuoveDaNotificare(int64_t adessoUtcTicks) {
  return notifiche_->NuoveDaNotificare(adessoUtcTicks);
}
std::optional<VelNotificaPosta> VelPosta::NotificaPostaNuova() { return notifiche_->NotificaPostaNuova(); }
// Split as above: pass UTC ticks, not local time, or the result is shifted by the time zone.
std::optional<VelNotificaPosta> VelPosta::NotificaPostaNuova(int64_t adessoUtcTicks) {
  return notifiche_->NotificaPostaNuova(adessoUtcTicks);
}
std::string VelPosta::Mittente(std::string_view da) { return VelPostaNotifiche::Mittente(da); }
// The one member here that goes to a free function instead of a family; no object state takes
// part.
bool VelPosta::InArrivo(std::string_view percorso) { return VelCartellaInArrivo(percorso); }
bool VelPosta::PiuRecentePrima(const WMailRecord& a, const WMailRecord& b) {
  return VelPostaNotifiche::PiuRecentePrima(a, b);
}

// Conversations.
std::string VelPosta::OggettoBase(std::string_view oggetto) { return VelPostaConversazioni::OggettoBase(oggetto); }
// Static in the family, like OggettoBase: it can be used without conversazioni_, while the search
// by Message-ID below needs the object and its archive.
std::string VelPosta::NormalizzaMessageId(std::string_view testo) {
  return VelPostaConversazioni::NormalizzaMessageId(testo);
}
std::optional<int32_t> VelPosta::IdDaMessageId(std::string_view messageId) const {
  return conversazioni_->IdDaMessageId(messageId);
}
std::vector<std::string> VelPosta::Riferimenti(int32_t id) const { return conversazioni_->Riferimenti(id); }
// The set is only added to, so one set can gather the references of several messages over several
// calls.
void VelPosta::AggiungiRiferimenti(int32_t id, std::set<std::string>& insieme) const {
  conversazioni_->AggiungiRiferimenti(id, insieme);
}
// Throws WAnnullato when the stop token is raised during the search, so callers that pass a live
// token must expect it. An unknown id gives an empty list.
std::vector<VelVoceConversazione> VelPosta::Conversazione(int32_t id, std::stop_token st) {
  return conversazioni_->Conversazione(id, st);
}
// More than a plain reading: it takes the lock on the thread roots, may read headers, and writes
// "fili.cache" when new roots were found.
std::vector<int32_t> VelPosta::MailDelFilo(int32_t id) { return conversazioni_->MailDelFilo(id); }
std::vector<RigaMessaggio> VelPosta::MessaggiPerConversazione(const std::string& cartella, bool dalleColonne) {
  return conversazioni_->MessaggiPerConversazione(cartella, dalleColonne);
}
// Also updates the remembered roots. The rows carry no texts; callers who need them should use
// MessaggiPerConversazione.
std::vector<RigaColonne> VelPosta::ConversazioniDalleColonne(const std::string& cartella) {
  return conversazioni_->ConversazioniDalleColonne(cartella);
}
std::filesystem::path VelPosta::FileFili() const { return conversazioni_->FileFili(); }
bool VelPosta::PiuVecchiaPrima(const VelVoceConversazione& a, const VelVoceConversazione& b) {
  return VelPostaConversazioni::PiuVecchiaPrima(a, b);
}
// Only parses the text it is given and returns a new map; the roots kept in memory are not
// touched.
std::map<int32_t, std::string> VelPosta::LeggiRigheFili(std::string_view testo) {
  return VelPostaConversazioni::LeggiRigheFili(testo);
}

// Drafts.
std::optional<std::string> VelPosta::SalvaBozzaAsync(VelBozza& bozza, std::stop_token st) {
  // The draft is passed by changeable reference, so the caller should go on with this same object
  // and not with a copy made before the save.
  return bozze_->SalvaBozzaAsync(bozza, st);
}
void VelPosta::TogliBozza(VelBozza& bozza) { bozze_->TogliBozza(bozza); }
bool VelPosta::EBozza(int32_t id) { return bozze_->EBozza(id); }
// The draft comes back by value: the caller owns it, and editing it changes nothing stored until
// it is saved.
VelBozza VelPosta::ApriBozza(int32_t id) { return bozze_->ApriBozza(id); }
