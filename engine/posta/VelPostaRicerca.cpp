// Searching the archive through its full-text index, the sizes of saved searches, and the upkeep
// of the index: alignment with progress and interruption, compaction, rebuild, reconciliation with
// files changed outside the program, and the stop words.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>

#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/IVelViciniRicerca.h"
#include "engine/posta/VelNomeCartella.h"
#include "engine/posta/VelPostaRicerca.h"
#include "engine/posta/VelRighe.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTokenizer.h"
#include "mail/model/WMailAddress.h"
#include "mail/store/WMailStore.h"

namespace velpostaricerca_detail {

// Turns a search text into rows and counts, and keeps the index behind those searches in step with
// the archive. A text is parsed into a query, IdTrovati reduces it to matching ids with the
// filters tested on the table's columns, and ColonneTrovate or Trovate then drops the snoozed
// messages before anything is ordered or counted. An alignment publishes its stop source under
// indiceM_ so that it can be interrupted from outside, and goes on to the pass over terms of an
// earlier word splitter. Changes found by reconciliation or by the watch are announced through the
// mail-changed event.
constexpr int kMassimoIndice = 50'000;

std::string_view PrimaComponente(std::string_view percorso) { return percorso.substr(0, percorso.find('/')); }

// Binary megabytes with one decimal: 1,572,864 bytes give "1.5". Even the largest int64_t needs 15
// characters here, so the buffer cannot cut the number short.
std::string Mb(int64_t byte) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", static_cast<double>(byte) / (1024.0 * 1024.0));
  return b;
}

// "{0:N0}" replaced by the number with the interface culture's group separators.
std::string ConNumero(std::string testo, int64_t numero) {
  // Only the first placeholder is replaced, and a translation without one comes back unchanged.
  const size_t p = testo.find("{0:N0}");
  if (p != std::string::npos) testo.replace(p, 6, Testi::N0(numero));
  return testo;
}

// A problem of the search text in the interface language.
std::string TestoProblema(const WErroreQuery& e) {
  switch (e.Tipo) {
    case WProblemaQuery::VirgoletteNonChiuse:
      return WTranslate::T("RicercaVirgoletteNonChiuse", "Virgolette non chiuse: la frase arriva fino alla fine.");
    case WProblemaQuery::FiltroNegato:
      return WTranslate::Formatta(WTranslate::T("RicercaFiltroNegato", "Filtro negato non supportato: {0}"), e.Valore);
    case WProblemaQuery::DataNonValida:
      return WTranslate::Formatta(WTranslate::T("RicercaDataNonValida", "Data non valida: {0} (usa gg/mm/aaaa)"),
                                  e.Valore);
    case WProblemaQuery::SenzaValore:
      return WTranslate::Formatta(WTranslate::T("RicercaSenzaValore", "{0}: manca il valore"), e.Valore);
  }
  return {};
}

}  // namespace velpostaricerca_detail

// Only references are kept, so the archive, both events and the neighbours must outlive this
// object.
VelPostaRicerca::VelPostaRicerca(WMailStore& archivio, WEvento<>& postaCambiata,
                                 WEvento<const std::optional<VelAvanzamento>&>& avanzamento, IVelViciniRicerca& vicini)
    : archivio_(archivio), postaCambiata_(postaCambiata), avanzamento_(avanzamento), vicini_(vicini) {}

// Prepares up to two callbacks for the index search: one that accepts or rejects an id, and one
// that supplies a message's text for checking phrases. Each stays empty when the query has no
// filters or no phrases, which spares the pass over the table or the reading of files.
std::vector<int32_t> VelPostaRicerca::IdTrovati(const WMailQuery& query, std::stop_token st) {
  WMailTable& tabella = archivio_.Tabella();
  WMailIndex::FiltroId filtro;
  std::vector<char> ammessi;  // by id: whether the record passes the filters
  if (query.HaFiltri()) {
    // One pass over the table's columns, deciding each folder once; no record is decoded.
    const bool conData = query.Dopo || query.Prima;
    // A missing bound becomes the extreme of its type, so one comparison per row serves "after",
    // "before" and both together.
    const int64_t dopo = query.Dopo ? query.Dopo->UtcTicks() : INT64_MIN;
    const int64_t prima = query.Prima ? query.Prima->UtcTicks() : INT64_MAX;
    // Declared outside the callback so that it outlives a single stretch when the columns come in
    // several.
    WPerCartella<char> passaPer;
    tabella.ConColonne([&](std::span<const WColonnaRecord> colonne, std::span<const std::string> cartelle) {
      const std::vector<char>& perCartella = passaPer.Per(cartelle, [&](const std::string& c) {
        return static_cast<char>(query.PassaAccount(velpostaricerca_detail::PrimaComponente(c)) &&
                                 query.PassaCartella(VelNomeCartella(c)));
      });
      // Ascending ids, in one piece or in stretches: the last id so far sizes the answer.
      if (!colonne.empty() && ammessi.size() < static_cast<size_t>(std::max(colonne.back().Id, 0)) + 1)
        ammessi.resize(static_cast<size_t>(std::max(colonne.back().Id, 0)) + 1, 0);
      for (const WColonnaRecord& c : colonne) {
        // The range test must come before the lookup: a row whose folder number has no entry in
        // the folder list would otherwise read past the vector. Negative ids are passed over
        // because the id is used as a position in ammessi.
        if (c.Cartella >= perCartella.size() || !perCartella[c.Cartella] || c.Id < 0) continue;
        if (query.NonLetti && HaFlag(c.Flag, WMailFlags::Letto)) continue;
        // Once either bound is given, a message without a date is rejected. Both ends belong to
        // the range: a date equal to dopo or to prima passes.
        if (conData && (!c.ConData || c.DataUtc < dopo || c.DataUtc > prima)) continue;
        ammessi[static_cast<size_t>(c.Id)] = 1;
      }
    });
    // Holds ammessi by reference, so the filter is valid only until this function returns. The
    // size test rejects ids above the last one seen in the pass, such as a message added since.
    filtro = [&ammessi](int32_t id) {
      return id >= 0 && static_cast<size_t>(id) < ammessi.size() && ammessi[static_cast<size_t>(id)];
    };
  }
  WMailIndex::TestoId testo;
  if (!query.Frasi.empty()) {
    // The stored file as it is (no decryption): what the index was built from.
    testo = [this](int32_t id) -> std::optional<std::string> {
      try {
        return archivio_.TestoFrase(id);
      } catch (const WErrore& e) {
        // A message file that cannot be read or is gone gives no text, so one bad file does not
        // end the whole search. Other kinds of error go on to the caller.
        if (e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::NonTrovato) return std::nullopt;
        throw;
      }
    };
  }
  return archivio_.Indice().Cerca(query, velpostaricerca_detail::kMassimoIndice, std::nullopt, filtro, testo, st);
}

// Reads the full record of every hit, where Cerca orders the columns first and reads only the
// records it shows.
std::vector<WMailRecord> VelPostaRicerca::Trovate(const WMailQuery& query, std::stop_token st) {
  WMailTable& tabella = archivio_.Tabella();
  const WIds ids = IdTrovati(query, st);
  std::vector<WMailRecord> trovate;
  trovate.reserve(ids.size());
  for (int32_t id : ids) {
    // The index and the table are read at different moments, so an id found by the first may have
    // no record in the second; it is skipped.
    auto r = tabella.Trova(id);
    if (!r) continue;
    if (vicini_.Posticipata(id)) continue;
    trovate.push_back(std::move(*r));
  }
  // Stable, so records that compare equal keep the order in which IdTrovati gave them.
  std::stable_sort(trovate.begin(), trovate.end(),
                   [](const WMailRecord& a, const WMailRecord& b) { return VelPiuRecentePrima(a, b); });
  return trovate;
}

VelEsitoRicerca VelPostaRicerca::Cerca(std::string_view testo, int32_t quante, std::stop_token st) {
  const auto inizio = std::chrono::steady_clock::now();
  const WMailQuery query = WMailQuery::Analizza(testo);
  VelEsitoRicerca esito;
  // A problem does not stop the search: its message is returned together with the hits of what
  // could be parsed. With several problems only the first is shown.
  if (!query.Problemi.empty()) esito.Errore = velpostaricerca_detail::TestoProblema(query.Problemi.front());
  // Nothing to look for: the result carries the problem text, if any, and no rows, time or count.
  if (query.Vuota() && query.Frasi.empty()) return esito;
  // Only the newest `quante` hits are ordered and only their records read.
  auto trovate = ColonneTrovate(query, st);
  // Clamped at both ends: 50 rows asked of 12 hits give 12, and a negative request gives 0 instead
  // of wrapping to a huge size_t.
  const size_t n = std::min(trovate.size(), static_cast<size_t>(std::max(quante, 0)));
  // Beyond position n the elements are left in no particular order; from here on they are only
  // counted.
  std::partial_sort(trovate.begin(), trovate.begin() + static_cast<std::ptrdiff_t>(n), trovate.end(),
                    ColonnaPiuRecente);
  std::vector<int32_t> scelte(n);
  for (size_t i = 0; i < n; ++i) scelte[i] = trovate[i].Id;
  esito.Righe.reserve(n);
  // Rows are appended as the callback delivers them, so they keep the newest-first order only as
  // long as PerOgni visits the ids in the order of scelte.
  archivio_.Tabella().PerOgni(scelte, [&esito](const WMailRecord& r) { esito.Righe.push_back(VelRigaDi(r)); });
  esito.Millisecondi =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inizio).count();
  // True when the limit covers every hit: a limit of 50 is complete with 12 or 50 hits, not with
  // 51. The count below covers all hits, not just the rows returned.
  esito.Completa = static_cast<size_t>(std::max(quante, 0)) >= trovate.size();
  esito.Trovati = static_cast<int32_t>(trovate.size());
  return esito;
}

// Takes the same path as Cerca up to the columns, so both drop snoozed messages and count alike;
// no ordering and no record reading is needed.
std::pair<int32_t, int32_t> VelPostaRicerca::ContaRicerca(std::string_view testo, std::stop_token st) {
  const WMailQuery query = WMailQuery::Analizza(testo);
  if (query.Vuota() && query.Frasi.empty()) return {0, 0};
  const auto trovate = ColonneTrovate(query, st);
  int32_t nonLette = 0;
  for (const auto& r : trovate)
    if (!r.Letto) ++nonLette;
  return {static_cast<int32_t>(trovate.size()), nonLette};
}

// ---------------------------------------------------------------------------------------------
// Index upkeep

WRiconciliazione VelPostaRicerca::Riconcilia(bool rapida) {
  const auto inizio = std::chrono::steady_clock::now();
  const WRiconciliazione r = archivio_.Riconcilia(rapida);
  const auto [lette, saltate] = archivio_.CartelleUltimaRiconciliazione();
  WLog::Log("riconciliazione: " + std::to_string(lette) + " cartelle lette, " + std::to_string(saltate) +
            " invariate, " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inizio)
                               .count()) +
            " ms");
  // Raised only when something changed, so that listeners do not reload their views for a pass
  // that found nothing.
  if (r.Totale() > 0) {
    WLog::Log("archivio riconciliato: " + r.ToString());
    postaCambiata_.Solleva();
  }
  return r;
}

void VelPostaRicerca::AvviaOsservazione() {
  // The callback holds a plain pointer to this object, which therefore has to outlive the watch.
  archivio_.AvviaOsservazione(
      [this](const WRiconciliazione& r) {
        if (r.Totale() <= 0) return;
        WLog::Log("modifiche esterne all'archivio: " + r.ToString());
        postaCambiata_.Solleva();
      },
      500);
}

// Never reports a failure: a missing folder gives 0, and an error while walking ends the walk with
// the sum reached so far.
int64_t VelPostaRicerca::DimensioneCartella(const std::filesystem::path& cartella) {
  std::error_code ec;
  if (!std::filesystem::is_directory(cartella, ec)) return 0;
  int64_t totale = 0;
  for (std::filesystem::recursive_directory_iterator it(cartella, ec), fine; !ec && it != fine; it.increment(ec)) {
    // Kept apart from ec, which the loop condition tests: a file that vanishes between listing and
    // measuring is left out of the sum without ending the walk.
    std::error_code e2;
    if (it->is_regular_file(e2)) {
      const auto n = it->file_size(e2);
      if (!e2) totale += static_cast<int64_t>(n);
    }
  }
  return totale;
}

// The three figures are read one after the other, not as one snapshot, so they may differ slightly
// while indexing is running.
std::tuple<int64_t, int32_t, int32_t> VelPostaRicerca::StatisticheIndice() {
  const auto cartella = archivio_.Radice() / WMailStore::CartellaDati / "indice";
  return {DimensioneCartella(cartella), archivio_.Tabella().Conteggio(), archivio_.Indice().Conteggio()};
}

int32_t VelPostaRicerca::CompattaIndiceSeServe() {
  WMailIndex& indice = archivio_.Indice();
  // Asked first because measuring the folder walks all its files, which is wasted when there is
  // nothing to compact.
  if (!indice.DaCompattare()) return 0;
  const auto cartella = archivio_.Radice() / WMailStore::CartellaDati / "indice";
  // Has to be measured before the compaction, since the log line compares the two sizes.
  const int64_t prima = DimensioneCartella(cartella);
  const auto inizio = std::chrono::steady_clock::now();
  const int tolte = indice.CompattaSeServe();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - inizio);
  if (tolte > 0) {
    const int64_t dopo = DimensioneCartella(cartella);
    WLog::Log("indice compattato: " + std::to_string(tolte) + " mail eliminate tolte, " +
              velpostaricerca_detail::Mb(prima) + " MB -> " + velpostaricerca_detail::Mb(dopo) + " MB in " +
              std::to_string(ms.count()) + " ms");
  }
  return tolte;
}

void VelPostaRicerca::ApplicaParoleVuote(std::string_view escluse, std::string_view incluse) {
  WTokenizer::ImpostaVuote({std::string(escluse)}, {std::string(incluse)});
}

void VelPostaRicerca::ImpostaParoleVuote(std::string escluse, std::string incluse) {
  // Held through the hand-over to the tokenizer too: otherwise two calls at once could leave the
  // fields with one pair of words and the tokenizer with the other.
  std::lock_guard lk(paroleM_);
  paroleEscluse_ = std::move(escluse);
  paroleIncluse_ = std::move(incluse);
  // The index's tokenizer reads the same words.
  ApplicaParoleVuote(paroleEscluse_, paroleIncluse_);
}

std::pair<std::string, std::string> VelPostaRicerca::ParoleVuote() const {
  std::lock_guard lk(paroleM_);
  return {paroleEscluse_, paroleIncluse_};
}

void VelPostaRicerca::AvanzamentoIndice(int32_t fatti, int32_t totale) {
  vicini_.Notifica(Testi::F(WTranslate::T("Indicizzazione", "Indicizzazione per la ricerca: {0}/{1}"),
                            std::to_string(fatti), std::to_string(totale)));
  avanzamento_.Solleva(VelAvanzamento{WTranslate::T("IndiceDiRicerca", "Indice di ricerca"), fatti, totale});
}

void VelPostaRicerca::InterrompiIndicizzazione() {
  std::lock_guard lk(indiceM_);
  // The pointer is empty when no alignment is running, and the call then does nothing. The lock
  // keeps the alignment from withdrawing the source between the test and the request. This only
  // asks for a stop; the alignment ends when it next looks at its token.
  if (annullamentoIndice_) annullamentoIndice_->request_stop();
}

int32_t VelPostaRicerca::AllineaIndice(std::stop_token st) {
  // A source of its own, linked to the caller's token, lets the alignment be stopped from two
  // sides and lets the handler below tell which of them it was.
  auto sorgente = std::make_shared<std::stop_source>();
  // If st is already stopped, the callback runs right here, so the alignment starts with a stopped
  // token.
  std::stop_callback collega(st, [sorgente] { sorgente->request_stop(); });
  {
    std::lock_guard lk(indiceM_);
    annullamentoIndice_ = sorgente;
  }
  // Runs on every way out, normal, interrupted or by exception: withdraws the stop source, then
  // raises an empty progress so that listeners can end their display. The inner block releases the
  // lock before the event, whose handlers may call back into this object.
  struct Fine {
    VelPostaRicerca* ricerca;
    ~Fine() {
      {
        std::lock_guard lk(ricerca->indiceM_);
        ricerca->annullamentoIndice_.reset();
      }
      ricerca->avanzamento_.Solleva(std::nullopt);
    }
  } fine{this};
  try {
    const int32_t fatti =
        archivio_.AllineaIndice([this](int f, int t) { AvanzamentoIndice(f, t); }, sorgente->get_token());
    // Shares the token, so an interruption reaches this pass as well. Its count decides whether
    // the notice is given but is not part of the returned number.
    const int32_t rifatti = AggiornaSeparatore(sorgente->get_token());
    if (fatti > 0 || rifatti > 0)
      vicini_.Notifica(velpostaricerca_detail::ConNumero(
          WTranslate::T("RicercaPronta", "Ricerca pronta: {0:N0} messaggi indicizzati"),
          archivio_.Indice().Conteggio()));
    return fatti;
  } catch (const WAnnullato&) {
    // When the caller stops, the linked source is stopped too, so st must be tested by itself. The
    // caller's cancellation is thrown on; only a stop through InterrompiIndicizzazione becomes a
    // saved index, a notice and a result of 0.
    if (st.stop_requested() || !sorgente->stop_requested()) throw;
    archivio_.Indice().Salva();
    vicini_.Notifica(
        WTranslate::T("IndicizzazioneInterrotta", "Indicizzazione interrotta: riprende al prossimo avvio"));
    return 0;
  }
}

int32_t VelPostaRicerca::AggiornaSeparatore(std::stop_token st) {
  if (separatoreAggiornato_.load()) return 0;
  WMailIndex& indice = archivio_.Indice();
  const std::filesystem::path timbro = indice.Cartella() / FileSeparatore;
  // With version 2 the stamp is "2" and a line feed, and the comparison below is exact, line feed
  // included.
  const std::string versione = std::to_string(WTokenizer::Versione) + "\n";
  std::optional<std::string> letto;
  try {
    letto = WFileAtomico::LeggiByte(timbro);
  } catch (const WErrore&) {
    // Unreadable: taken as missing, and written again below.
  }
  if (letto == versione) {
    separatoreAggiornato_ = true;
    return 0;
  }
  // The messages holding a term of the earlier splitter; those already indexed again hold none.
  std::vector<int32_t> ids;
  WTermDict& termini = indice.Termini();
  const size_t conteggio = termini.Conteggio();
  for (size_t t = 0; t < conteggio; ++t) {
    // Looks at the token once every 4096 terms, beginning with term 0, so a stop already requested
    // is noticed before any work.
    if (t % 4096 == 0 && st.stop_requested()) throw WAnnullato("operazione annullata");
    const std::u16string termine = termini.Termine(static_cast<uint32_t>(t));
    if (!WTokenizer::DiVersionePrecedente(termine)) continue;
    const WIds trovati = indice.IdDelTermine({WUtf16::AUtf8(termine), false, std::nullopt});
    ids.insert(ids.end(), trovati.begin(), trovati.end());
  }
  // A message holding several old terms is collected once for each: 7, 3, 7 becomes 3, 7, and each
  // message is indexed again only once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  int32_t fatti = 0;
  if (!ids.empty()) {
    fatti = archivio_.IndicizzaDiNuovo(ids, [this](int f, int t) { AvanzamentoIndice(f, t); }, st);
    WLog::Log("indice fatto da un separatore di parole precedente: " + std::to_string(fatti) +
              " mail indicizzate di nuovo");
  }
  // Written last: a cancellation or an error above leaves no stamp, so the next alignment looks
  // for old terms again.
  WFileAtomico::ScriviTesto(timbro, versione);
  separatoreAggiornato_ = true;
  return fatti;
}

int32_t VelPostaRicerca::RicostruisciIndice(std::stop_token st) {
  // Kept in a named variable so that it lasts to the end of the function, across emptying,
  // alignment and compaction.
  auto sospensione = vicini_.SospendiSincronizzazione(st);
  archivio_.Indice().Svuota();
  // An interruption through InterrompiIndicizzazione returns 0 here without an exception, and the
  // compaction below still runs; a stop through st throws and skips it.
  const int32_t fatti = AllineaIndice(st);
  archivio_.Indice().Compatta();
  return fatti;
}

bool VelPostaRicerca::CompletaDestinatari(std::stop_token st) {
  const int n = archivio_.CompletaDestinatari(st);
  if (n <= 0) return false;
  WLog::Log("destinatari completati nell'archivio: " + std::to_string(n) + " mail");
  return true;
}

std::optional<VelCartellaVista> VelPostaRicerca::NodoRicerche(const std::vector<VelRicercaSalvata>& ricerche,
                                                              std::stop_token st) {
  if (ricerche.empty()) return std::nullopt;
  VelCartellaVista radice;
  radice.Nome = radice.NomeCompleto = WTranslate::T("RicercheSalvate", "Ricerche salvate");
  // A hexadecimal escape takes in every hex digit after it. It ends here because "r" is not one; a
  // word beginning with a digit or with a to f would need the literal split in two.
  radice.Percorso = "\x01ricerche";
  radice.Radice = true;
  for (const auto& r : ricerche) {
    // Each saved search runs in full, so the token is looked at between them. A stop throws, and
    // no tree with some searches missing is returned.
    if (st.stop_requested()) throw WAnnullato("ricerche salvate annullate");
    VelCartellaVista figlio;
    figlio.Nome = figlio.NomeCompleto = r.Nome;
    figlio.Percorso = "\x01ricerche/" + r.Nome;
    figlio.Testo = r.Testo;
    // The order matters: ContaRicerca returns all matches first and the unread ones second.
    std::tie(figlio.Totale, figlio.NonLette) = ContaRicerca(r.Testo, st);
    radice.Figli.push_back(std::move(figlio));
  }
  return radice;
}

std::vector<VelCartellaVista> VelPostaRicerca::CartelleERicerche(const std::vector<VelRicercaSalvata>& ricerche,
                                                                 std::stop_token st) {
  std::vector<VelCartellaVista> righe = vicini_.Cartelle();
  // With no folders, neither the saved searches nor the snoozed row is added, and no search is
  // run.
  if (righe.empty()) return righe;
  if (auto nodo = NodoRicerche(ricerche, st)) righe.push_back(std::move(*nodo));
  if (const int32_t posticipate = vicini_.QuantePosticipate(); posticipate > 0) {
    VelCartellaVista p;
    p.Nome = p.NomeCompleto = WTranslate::T("Posticipate", "Posticipate");
    p.Percorso = "\x01posticipate";
    p.Totale = posticipate;
    righe.push_back(std::move(p));
  }
  return righe;
}
