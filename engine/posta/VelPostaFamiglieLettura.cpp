// The engine object and the families of storage and the catalogue, reading and search: their
// construction, and the engine object's members that hand the call to one of them in a line.

#include "engine/posta/VelPostaViciniLettura.h"

#include "engine/posta/VelNomeCartella.h"
#include "engine/posta/VelRighe.h"
#include "mail/store/WMailStore.h"

// ---------------------------------------------------------------------------------------------
// Construction, in this order

void VelPosta::CostruisciFamiglieLettura() {
  // Each neighbour object is built from the engine and passed, dereferenced, to the family created
  // right after it. Within a pair the order is fixed: with the two statements swapped, the
  // family's constructor would receive a dereferenced null pointer.
  viciniLettura_ = std::make_unique<ViciniLettura>(*this);
  // The archive, the PGP keys and the certificates are dereferenced here, so all three pointers
  // must be set before this member is called.
  lettura_ =
      std::make_unique<VelPostaLettura>(*archivio_, *chiaviPgp_, *certificati_, OpzioniImmagini, *viciniLettura_);
  viciniCatalogo_ = std::make_unique<ViciniCatalogo>(*this);
  // The catalogue gets the engine's own PostaCambiata, as the search family does below, so neither
  // needs an event of its own and a listener has one place to subscribe.
  catalogo_ = std::make_unique<VelPostaCatalogo>(*archivio_, PostaCambiata, *viciniCatalogo_);
  viciniRicerca_ = std::make_unique<ViciniRicerca>(*this);
  ricerca_ = std::make_unique<VelPostaRicerca>(*archivio_, PostaCambiata, Avanzamento, *viciniRicerca_);
}

// ---------------------------------------------------------------------------------------------
// Forwarding

// Storage counts and the attachment catalogue.
VelPosta::ContiSpazio VelPosta::Spazio(int32_t grandi, int32_t mittenti) const {
  // The catalogue pointer is used with no null test, here and in the forwarders below that go
  // through catalogo_. They are valid only once CostruisciFamiglieLettura has run.
  return catalogo_->Spazio(grandi, mittenti);
}
std::filesystem::path VelPosta::FileCatalogo() const { return catalogo_->FileCatalogo(); }
// A direct call: this layer starts no thread, so the caller waits for the whole listing. The token
// and the progress callback are passed on unchanged, and both must stay usable until the call
// returns.
std::vector<VelVoceAllegato> VelPosta::CatalogoAllegati(std::stop_token st,
                                                        const std::function<void(int32_t, int32_t)>& progresso) {
  return catalogo_->CatalogoAllegati(st, progresso);
}
std::vector<VelVoceCatalogo> VelPosta::AllegatiDi(int32_t id) const { return catalogo_->AllegatiDi(id); }
VelPosta::Catalogo VelPosta::LeggiCatalogo() const { return catalogo_->LeggiCatalogo(); }
// The const of this member stops at the smart pointer, which passes no constness on to the object
// behind it. Do not read it as a promise that the call leaves the stored catalogue alone.
void VelPosta::ScriviCatalogo(const Catalogo& catalogo) const { catalogo_->ScriviCatalogo(catalogo); }
// Goes through the class and not through catalogo_, so it needs no built catalogue. The same holds
// for TestoCatalogo, FiltraAllegati, AllegatiDoppi and AllegatoPiuRecente.
VelPosta::Catalogo VelPosta::LeggiRigheCatalogo(std::string_view testo) {
  return VelPostaCatalogo::LeggiRigheCatalogo(testo);
}
std::string VelPosta::TestoCatalogo(const Catalogo& catalogo) { return VelPostaCatalogo::TestoCatalogo(catalogo); }
// The rows come in by const reference and a new vector goes out, so the caller's list stays whole
// and can be filtered again with another text.
std::vector<VelVoceAllegato> VelPosta::FiltraAllegati(const std::vector<VelVoceAllegato>& righe,
                                                      std::string_view testo) {
  return VelPostaCatalogo::FiltraAllegati(righe, testo);
}
std::vector<VelAllegatoDoppio> VelPosta::AllegatiDoppi(const std::vector<VelVoceAllegato>& righe) {
  return VelPostaCatalogo::AllegatiDoppi(righe);
}
std::pair<int64_t, int32_t> VelPosta::SpazioArchivio() const { return catalogo_->SpazioArchivio(); }
std::vector<VelMailGrande> VelPosta::MailPiuGrandi(int32_t quante) const { return catalogo_->MailPiuGrandi(quante); }
std::vector<VelMittenteSpazio> VelPosta::MittentiPiuPesanti(int32_t quanti) const {
  return catalogo_->MittentiPiuPesanti(quanti);
}
int32_t VelPosta::MailDirette(std::string_view cartella) const { return catalogo_->MailDirette(cartella); }
bool VelPosta::ArchivioLocale(std::string_view nome) const { return catalogo_->ArchivioLocale(nome); }
int32_t VelPosta::MailInArchivioLocale(std::string_view nome) const { return catalogo_->MailInArchivioLocale(nome); }
std::set<std::string> VelPosta::MessageIdPresenti() const { return catalogo_->MessageIdPresenti(); }
bool VelPosta::AllegatoPiuRecente(const VelVoceAllegato& a, const VelVoceAllegato& b) {
  return VelPostaCatalogo::AllegatoPiuRecente(a, b);
}
// Not const, unlike UsoArchivioLocale next to it, so code that holds only a const engine cannot
// ask this question.
VelTipoSvuotabile VelPosta::Svuotabile(std::string_view cartella) { return catalogo_->Svuotabile(cartella); }
std::optional<std::string> VelPosta::UsoArchivioLocale(std::string_view cartella) const {
  return catalogo_->UsoArchivioLocale(cartella);
}
int32_t VelPosta::SvuotaCartella(std::string_view cartella) { return catalogo_->SvuotaCartella(cartella); }
// The result is a plain int32_t and not a future, whatever the ending of the name suggests: the
// caller's thread is busy until the family returns, and st is how it asks for an earlier end.
int32_t VelPosta::RimuoviArchivioLocaleAsync(std::string_view nome, std::stop_token st) {
  return catalogo_->RimuoviArchivioLocaleAsync(nome, st);
}

// Search and index upkeep.
VelEsitoRicerca VelPosta::Cerca(std::string_view testo, int32_t quante, std::stop_token st) {
  // Takes the search as typed text, as ContaRicerca does. Trovate, IdTrovati and ColonneTrovate
  // start from a WMailQuery that the caller has already built.
  return ricerca_->Cerca(testo, quante, st);
}
std::vector<WMailRecord> VelPosta::Trovate(const WMailQuery& query, std::stop_token st) {
  return ricerca_->Trovate(query, st);
}
// Both halves of the pair have the same type, so swapping them at the call compiles without a
// word. Keep the order in which the search family returns them.
std::pair<int32_t, int32_t> VelPosta::ContaRicerca(std::string_view testo, std::stop_token st) {
  return ricerca_->ContaRicerca(testo, st);
}
std::optional<VelCartellaVista> VelPosta::NodoRicerche(const std::vector<VelRicercaSalvata>& ricerche,
                                                       std::stop_token st) {
  return ricerca_->NodoRicerche(ricerche, st);
}
std::vector<VelCartellaVista> VelPosta::CartelleERicerche(const std::vector<VelRicercaSalvata>& ricerche,
                                                          std::stop_token st) {
  return ricerca_->CartelleERicerche(ricerche, st);
}
// Handled by a free function and not by ricerca_, so a row can be made from a record even when the
// search family does not exist. TestiDi and NomeCartella work the same way.
RigaMessaggio VelPosta::RigaDi(const WMailRecord& record) { return VelRigaDi(record); }
// The result is written into riga, which the caller owns and must have created beforehand. Nothing
// is returned.
void VelPosta::TestiDi(const WMailRecord& record, RigaMessaggio& riga) { VelTestiDi(record, riga); }
std::vector<int32_t> VelPosta::IdTrovati(const WMailQuery& query, std::stop_token st) {
  return ricerca_->IdTrovati(query, st);
}
std::vector<VelPosta::ColonnaTrovata> VelPosta::ColonneTrovate(const WMailQuery& query, std::stop_token st) {
  return ricerca_->ColonneTrovate(query, st);
}
// The comparison needs no search object, so it can be used on columns gathered earlier, for
// instance to order results merged from several queries.
bool VelPosta::ColonnaPiuRecente(const ColonnaTrovata& a, const ColonnaTrovata& b) {
  return VelPostaRicerca::ColonnaPiuRecente(a, b);
}
std::string VelPosta::NomeCartella(std::string_view percorso) { return VelNomeCartella(percorso); }
WRiconciliazione VelPosta::Riconcilia(bool rapida) { return ricerca_->Riconcilia(rapida); }
void VelPosta::AvviaOsservazione() { ricerca_->AvviaOsservazione(); }
std::tuple<int64_t, int32_t, int32_t> VelPosta::StatisticheIndice() { return ricerca_->StatisticheIndice(); }
int32_t VelPosta::CompattaIndiceSeServe() { return ricerca_->CompattaIndiceSeServe(); }
int64_t VelPosta::DimensioneCartella(const std::filesystem::path& cartella) {
  return VelPostaRicerca::DimensioneCartella(cartella);
}
// No search object is given to this call. ImpostaParoleVuote is the member that goes through the
// instance, and ParoleVuote reads from that same instance.
void VelPosta::ApplicaParoleVuote(std::string_view escluse, std::string_view incluse) {
  VelPostaRicerca::ApplicaParoleVuote(escluse, incluse);
}
// Runs in the caller's thread and can be asked to stop through st. InterrompiIndicizzazione takes
// no token and addresses the search family itself, so it can be called by code that does not hold
// the token.
int32_t VelPosta::RicostruisciIndice(std::stop_token st) { return ricerca_->RicostruisciIndice(st); }
int32_t VelPosta::AllineaIndice(std::stop_token st) { return ricerca_->AllineaIndice(st); }
void VelPosta::AvanzamentoIndice(int32_t fatti, int32_t totale) { ricerca_->AvanzamentoIndice(fatti, totale); }
void VelPosta::InterrompiIndicizzazione() { ricerca_->InterrompiIndicizzazione(); }
bool VelPosta::CompletaDestinatari(std::stop_token st) { return ricerca_->CompletaDestinatari(st); }
void VelPosta::ImpostaParoleVuote(std::string escluse, std::string incluse) {
  // The strings were taken by value and are moved on, which spares a second copy. After this line
  // escluse and incluse must not be read again.
  ricerca_->ImpostaParoleVuote(std::move(escluse), std::move(incluse));
}
std::pair<std::string, std::string> VelPosta::ParoleVuote() const { return ricerca_->ParoleVuote(); }

// Reading and opening mail.
static_assert(VelPosta::CapacitaLetture == VelPostaLettura::CapacitaLetture);
VelPosta::Aperto VelPosta::Apri(int32_t id) { return lettura_->Apri(id); }
// The bytes are only viewed, so the buffer behind them has to stay alive and unchanged until the
// call returns. ApriSmime and LeggiAutocrypt ask the same of their callers.
VelPosta::Aperto VelPosta::ApriPgp(std::string_view byte) { return lettura_->ApriPgp(byte); }
VelPosta::Aperto VelPosta::ApriSmime(std::string_view byte) { return lettura_->ApriSmime(byte); }
VelChiaviPgp::EsitoAutocrypt VelPosta::LeggiAutocrypt(std::string_view byte, int64_t salvato) {
  return lettura_->LeggiAutocrypt(byte, salvato);
}
std::string VelPosta::ChiaveCambiata(const std::string& indirizzo) {
  return VelPostaLettura::ChiaveCambiata(indirizzo);
}
std::string VelPosta::ProblemaDaErrore(std::string_view errore) { return VelPostaLettura::ProblemaDaErrore(errore); }
std::optional<std::string> VelPosta::ChiaveLettura(int32_t id) const { return lettura_->ChiaveLettura(id); }
// Ownership of the view is shared with the caller: a message still on screen stays valid even if
// the reading family lets go of its own pointer, for example after SvuotaLetture.
std::shared_ptr<VelMessaggioVista> VelPosta::Leggi(int32_t id) { return lettura_->Leggi(id); }
void VelPosta::Precarica(const std::vector<int32_t>& ids, std::stop_token st) { lettura_->Precarica(ids, st); }
std::shared_ptr<VelMessaggioVista> VelPosta::LeggiDalDisco(int32_t id) { return lettura_->LeggiDalDisco(id); }
size_t VelPosta::LettureInCache() const { return lettura_->LettureInCache(); }
int64_t VelPosta::PesoLetture() const { return lettura_->PesoLetture(); }
std::string VelPosta::DatiAllegato(int32_t id, int32_t indice) { return lettura_->DatiAllegato(id, indice); }
// The overload with a token is for callers that may give up halfway. The one above hands no token
// to the family, so its caller has no means of cancelling.
std::string VelPosta::DatiAllegato(int32_t id, int32_t indice, std::stop_token st) {
  return lettura_->DatiAllegato(id, indice, st);
}
// Returns a reference obtained from the reading family, not a copy, so do not keep it beyond the
// life of the engine.
const VelAllegatiEml& VelPosta::AllegatiEml() const { return lettura_->AllegatiEml(); }
std::vector<std::filesystem::path> VelPosta::SalvaAllegati(int32_t id, const std::filesystem::path& cartella) {
  return lettura_->SalvaAllegati(id, cartella);
}
std::vector<std::filesystem::path> VelPosta::CopiaComeEml(const std::vector<int32_t>& ids,
                                                          const std::filesystem::path& cartella) {
  return lettura_->CopiaComeEml(ids, cartella);
}
std::filesystem::path VelPosta::PreparaAllegato(int32_t id, int32_t indice) {
  return lettura_->PreparaAllegato(id, indice);
}
std::filesystem::path VelPosta::CartellaAllegati() { return lettura_->CartellaAllegati(); }
void VelPosta::PulisciAllegati() { lettura_->PulisciAllegati(); }
// Uses no reading object, like NomeEml and PesoLettura, so these helpers can be called before the
// family is built.
std::filesystem::path VelPosta::Libero(const std::filesystem::path& cartella, std::string_view nome) {
  return VelPostaLettura::Libero(cartella, nome);
}
std::string VelPosta::NomeEml(const WMailRecord& record) { return VelPostaLettura::NomeEml(record); }
// The view is passed by non-const reference and can be changed in place. Since Leggi gives out
// shared pointers, other holders of the same view see the change too.
int32_t VelPosta::ScaricaImmaginiAsync(VelMessaggioVista& vista, const std::vector<std::string>& indirizzi,
                                       std::stop_token st) {
  return lettura_->ScaricaImmaginiAsync(vista, indirizzi, st);
}
int64_t VelPosta::PesoLettura(const std::optional<std::string>& html, const std::string& testo,
                              int64_t byteIncorporati) {
  return VelPostaLettura::PesoLettura(html, testo, byteIncorporati);
}
// The security stores may report a change before the family is built.
void VelPosta::SvuotaLetture() {
  // Before construction there are no readings to drop, so doing nothing is the right answer and
  // not a lost request.
  if (lettura_) lettura_->SvuotaLetture();
}
// There is no null test here, unlike in SvuotaLetture, so the generation can be asked for only
// after the family has been built.
uint64_t VelPosta::GenerazioneLetture() const { return lettura_->GenerazioneLetture(); }
void VelPosta::ChiudiLettura() {
  // The test lets an engine be closed even if construction never got this far. The pointer is not
  // reset, so the family object stays in place after it has been closed.
  if (lettura_) lettura_->Chiudi();
}
