#pragma once
// Engine family: search and index upkeep.
// Owns the searches of the archive through its full-text index (the hits with their filters, the
// newest rows, the counts of saved searches, the folder tree with the saved searches and the
// snoozed row), the upkeep of the index (alignment with progress and interruption, compaction,
// rebuild, reconciliation with files changed outside the program, the start of the watch) and the
// search's excluded and included words.
// Lock: indiceM_ guards the running alignment's stop source (published, cancelled and withdrawn
// under it); paroleM_ guards the search words and is held while the tokenizer takes them. Neither
// is held while the index or the record table is read, nor while an event is raised.
// Core parts used: the archive (the record table and its columns, the index, the message files,
// the reconciliation and the watch) and the PostaCambiata and Avanzamento events (raised with no
// lock held); its neighbours (snoozed messages, the folder tree, the status line, the
// synchronisation gate) through IVelViciniRicerca.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/posta/VelAvanzamento.h"
#include "engine/posta/VelCartellaVista.h"
#include "engine/posta/VelLettura.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "mail/archive/WMailRecord.h"
#include "mail/index/WMailQuery.h"

class IVelViciniRicerca;
class WMailStore;
struct WRiconciliazione;

class VelPostaRicerca {
 public:
  using ColonnaTrovata = VelColonnaTrovata;

  VelPostaRicerca(WMailStore& archivio, WEvento<>& postaCambiata,
                  WEvento<const std::optional<VelAvanzamento>&>& avanzamento, IVelViciniRicerca& vicini);
  VelPostaRicerca(const VelPostaRicerca&) = delete;
  VelPostaRicerca& operator=(const VelPostaRicerca&) = delete;

  // --- Searching ---
  // The newest `quante` rows of a query text, with its first problem, the time taken and the count.
  VelEsitoRicerca Cerca(std::string_view testo, int32_t quante, std::stop_token st);
  // The matching records newest first (at most 50,000 index hits; snoozed messages dropped).
  std::vector<WMailRecord> Trovate(const WMailQuery& query, std::stop_token st);
  // (matches, unread matches) of a query text; (0, 0) for an empty query.
  std::pair<int32_t, int32_t> ContaRicerca(std::string_view testo, std::stop_token st);
  // The saved-search root with one counted row per search; nothing for an empty list.
  std::optional<VelCartellaVista> NodoRicerche(const std::vector<VelRicercaSalvata>& ricerche, std::stop_token st);
  // The folder tree of the main window: the folders, then (when there are any) the saved searches
  // and, with snoozed mail, the snoozed row.
  std::vector<VelCartellaVista> CartelleERicerche(const std::vector<VelRicercaSalvata>& ricerche, std::stop_token st);
  // The ids the index finds for a query with its filters applied (at most 50,000), before snoozed
  // messages are dropped.
  std::vector<int32_t> IdTrovati(const WMailQuery& query, std::stop_token st);
  // The hits' columns, snoozed messages dropped, in ascending ids.
  std::vector<ColonnaTrovata> ColonneTrovate(const WMailQuery& query, std::stop_token st);
  // Newest first over the columns: a date first, later first, then higher id first.
  static bool ColonnaPiuRecente(const ColonnaTrovata& a, const ColonnaTrovata& b);

  // --- Index upkeep ---
  // The archive's reconciliation; `rapida` (the start-up's) passes over folders unchanged by their stamp.
  WRiconciliazione Riconcilia(bool rapida = false);
  void AvviaOsservazione();
  // (bytes of the index folder, records, live indexed documents).
  std::tuple<int64_t, int32_t, int32_t> StatisticheIndice();
  int32_t CompattaIndiceSeServe();
  static int64_t DimensioneCartella(const std::filesystem::path& cartella);
  int32_t RicostruisciIndice(std::stop_token st);
  // Indexes what the index lacks; 0 when interrupted by InterrompiIndicizzazione. The first one of
  // a session then brings an index made by an earlier word splitter in line (AggiornaSeparatore).
  int32_t AllineaIndice(std::stop_token st);
  // The stamp beside the index files naming the word splitter's version that made the index
  // (WTokenizer::Versione, as text and a line feed); an index without it was made by version 1.
  static constexpr const char* FileSeparatore = "separatore.stato";
  void AvanzamentoIndice(int32_t fatti, int32_t totale);
  // Stops a running alignment (the synchronisation's interruption calls it too).
  void InterrompiIndicizzazione();
  bool CompletaDestinatari(std::stop_token st);

  // --- The search words ---
  // The tokenizer's stop words: the built-in list plus `escluse` minus `incluse`.
  static void ApplicaParoleVuote(std::string_view escluse, std::string_view incluse);
  // Keeps the excluded and included words and hands them to the tokenizer.
  void ImpostaParoleVuote(std::string escluse, std::string incluse);
  std::pair<std::string, std::string> ParoleVuote() const;

 private:
  WMailStore& archivio_;
  WEvento<>& postaCambiata_;
  WEvento<const std::optional<VelAvanzamento>&>& avanzamento_;
  IVelViciniRicerca& vicini_;
  // Without a stamp of the present version, indexes again in place the messages that hold a term
  // the present splitter never gives (WTokenizer::DiVersionePrecedente), so that searching goes on
  // meanwhile, then writes the stamp; an index without such terms only gets the stamp. Once a
  // session. An interrupted pass writes no stamp and leaves fewer messages to the next one.
  int32_t AggiornaSeparatore(std::stop_token st);
  std::atomic<bool> separatoreAggiornato_{false};
  std::mutex indiceM_;
  std::shared_ptr<std::stop_source> annullamentoIndice_;
  mutable std::mutex paroleM_;
  std::string paroleEscluse_;
  std::string paroleIncluse_;
};
