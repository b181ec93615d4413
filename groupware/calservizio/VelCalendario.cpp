/*
 * Presents the stored calendars and their events to the interface and keeps the state that belongs
 * beside them. A view is built by reading the series from the store, expanding each one over the
 * window in Espandi, turning the results into rows in Vista and sorting them. Problems, conflicts,
 * broken series and generations of unsent changes live in maps of this object, each under its own
 * lock, and Calendari merges the first three into its rows. Changes to a calendar's stored fields
 * go through store_.Modifica. Unsent changes follow a fixed round: Pendente marks, SegniPendenti
 * takes a snapshot, TogliPendente clears a mark only if it is still the one in the snapshot.
 */
#include "groupware/calservizio/VelCalendario.h"

#include <unicode/coll.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"

namespace velcalendario {

std::string Millisecondi(std::chrono::steady_clock::duration d) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", std::chrono::duration<double, std::milli>(d).count());
  return b;
}

// Titles in the interface language's order, case ignored; one collator per thread.
int ConfrontaTitoli(const std::string& a, const std::string& b) {
  thread_local std::string lingua;
  thread_local std::unique_ptr<icu::Collator> collatore;
  const std::string attuale = WTranslate::Cultura().getName();
  // The collator is rebuilt when the interface language changes. One that could not be created
  // stays null, so the next call tries again and this one uses the byte order below.
  if (!collatore || lingua != attuale) {
    UErrorCode e = U_ZERO_ERROR;
    collatore.reset(icu::Collator::createInstance(WTranslate::Cultura(), e));
    if (U_FAILURE(e)) collatore.reset();
    // Secondary strength ignores case but still tells accents apart: "Riunione" equals "riunione",
    // while "e" and "è" differ.
    if (collatore) collatore->setStrength(icu::Collator::SECONDARY);
    lingua = attuale;
  }
  if (collatore) {
    UErrorCode e = U_ZERO_ERROR;
    const UCollationResult r = collatore->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                      icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), e);
    if (U_SUCCESS(e)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace velcalendario

std::string VelCalendario::TestoSoloLettura() {
  return WTranslate::T("CalendarioSoloLettura", "Il calendario è di sola lettura: l'evento non si può spostare.");
}
std::string VelCalendario::TestoNonModificabile() {
  return WTranslate::T("CalendarioNonModificabile", "Il calendario è di sola lettura: l'evento non si può modificare.");
}
std::string VelCalendario::TestoEventoNonTrovato() { return WTranslate::T("EventoNonTrovato", "L'evento non c'è più."); }

VelCalendario::VelCalendario(std::filesystem::path cartella, IVelSegreti* segreti, const WOrologio& orologio)
    : store_(std::move(cartella), orologio), segreti_(segreti), orologio_(orologio) {
  // There is at least one calendar from the start; EliminaCalendario keeps the same rule.
  if (store_.Calendari().empty()) CreaPersonale();
}

void VelCalendario::CreaPersonale() {
  store_.CreaCalendario(WTranslate::T("CalendarioPersonale", "Personale"), "#30C0E0", WCalTipo::Locale, std::nullopt);
}

std::optional<int32_t> VelCalendario::PromemoriaPredefinito() const noexcept {
  // A single number carries both cases: -1 means no default reminder, and 0 is a real value.
  const int64_t v = promemoria_.load();
  if (v < 0) return std::nullopt;
  return static_cast<int32_t>(v);
}

void VelCalendario::ImpostaPromemoriaPredefinito(std::optional<int32_t> minuti) noexcept {
  promemoria_.store(minuti && *minuti >= 0 ? *minuti : -1);
}

std::string VelCalendario::FusoLocale() {
  std::unique_ptr<icu::TimeZone> z(icu::TimeZone::detectHostTimeZone());
  std::string id;
  if (z) {
    icu::UnicodeString u;
    z->getID(u);
    u.toUTF8String(id);
    // A Windows name (never on this system, but a copied profile may carry one) gets its IANA twin.
    UErrorCode e = U_ZERO_ERROR;
    icu::UnicodeString iana;
    // An id that is not a Windows name leaves `iana` bogus or empty, and the host's own id is
    // kept.
    icu::TimeZone::getIDForWindowsID(u, nullptr, iana, e);
    if (U_SUCCESS(e) && !iana.isBogus() && iana.length() > 0) {
      id.clear();
      iana.toUTF8String(id);
    }
  }
  // "Etc/Unknown" is what ICU calls a zone it cannot determine.
  if (id.empty() || id == "Etc/Unknown") id = "UTC";
  return id;
}

void VelCalendario::Precarica() {
  const auto t0 = std::chrono::steady_clock::now();
  // The series are read for the sake of the reading itself; the result serves only for the count
  // in the log.
  const auto serie = store_.Serie();
  VelLog::Info("calendario in memoria: " + std::to_string(serie.size()) + " serie in " +
               velcalendario::Millisecondi(std::chrono::steady_clock::now() - t0) + " ms");
}

std::vector<VelCalendarioVista> VelCalendario::Calendari() {
  std::vector<VelCalendarioVista> r;
  // The cast of the type needs WCalTipo and VelTipoCalendario to keep the same numeric values. The
  // row is filled by position, so it also depends on the field order of VelCalendarioVista.
  for (const auto& c : store_.Calendari())
    r.push_back({c->Id, c->Nome, c->Colore, c->Visibile, c->SoloLettura, static_cast<VelTipoCalendario>(c->Tipo),
                 c->Url, Problema(c->Id), Avvisi(c->Id)});
  return r;
}

// Texts of the series that cannot be shown come first, then the recorded conflicts.
std::vector<std::string> VelCalendario::Avvisi(std::string_view idCalendario) {
  std::vector<std::string> r;
  bool rotte;
  {
    // The lock is held just for this look, so the store is read without it, and only for a
    // calendar that has broken series.
    std::lock_guard lk(bloccoFalliti_);
    rotte = serieRotte_.contains(idCalendario);
  }
  if (rotte) {
    // Series removed since they failed are no news.
    std::set<std::string> presenti;
    for (const auto& s : store_.Serie(std::optional<std::string>(std::string(idCalendario)))) presenti.insert(s->Uid);
    std::lock_guard lk(bloccoFalliti_);
    // Looked up again, because Espandi may have removed the entry while the lock was free.
    if (auto it = serieRotte_.find(idCalendario); it != serieRotte_.end()) {
      std::erase_if(it->second, [&](const auto& voce) { return !presenti.contains(voce.first); });
      for (const auto& [uid, testo] : it->second) r.push_back(testo);
    }
  }
  std::lock_guard lk(bloccoProblemi_);
  if (auto it = conflitti_.find(idCalendario); it != conflitti_.end()) r.insert(r.end(), it->second.begin(), it->second.end());
  return r;
}

void VelCalendario::SegnaConflitto(std::string_view idCalendario, std::string testo) {
  std::lock_guard lk(bloccoProblemi_);
  auto& v = conflitti_[std::string(idCalendario)];
  v.push_back(std::move(testo));
  // The newest 20 conflicts are kept: the 21st pushes out the oldest.
  if (v.size() > 20) v.erase(v.begin());
}

VelCalendarioVista VelCalendario::CreaCalendario(std::string_view nome, std::string_view colore) {
  auto c = store_.CreaCalendario(nome, colore, WCalTipo::Locale, std::nullopt);
  Cambiato.Solleva();
  return {c->Id, c->Nome, c->Colore, c->Visibile, c->SoloLettura, VelTipoCalendario::Locale, c->Url, std::nullopt, {}};
}

void VelCalendario::Imposta(std::string_view id, std::optional<bool> visibile, std::optional<std::string> colore,
                            std::optional<std::string> nome) {
  // An argument left empty keeps its field. The callback answers true even when nothing was given,
  // so Cambiato depends only on what Modifica returns.
  const bool esiste = store_.Modifica(id, [&](WCalCalendario& c) {
    if (visibile) c.Visibile = *visibile;
    if (colore) c.Colore = *colore;
    if (nome) c.Nome = *nome;
    return true;
  });
  if (esiste) Cambiato.Solleva();
}

void VelCalendario::EliminaCalendario(std::string_view id) {
  store_.EliminaCalendario(id);
  // The replacement is made before Cambiato is raised, so listeners never find an empty list after
  // the last calendar is deleted.
  if (store_.Calendari().empty()) CreaPersonale();
  Cambiato.Solleva();
}

// Expands one series over the window and keeps the record of broken series up to date: a success
// removes the series from serieRotte_, a failure writes its text there. Exceptions derived from
// std::exception do not leave this method; the caller must look at Ok before using the
// occurrences.
VelCalendario::Espansa VelCalendario::Espandi(const WCalSerie& serie, WDataOraOffset da, WDataOraOffset a,
                                              int64_t massimo) {
  Espansa r;
  const std::string idCal = serie.Calendario ? serie.Calendario->Id : std::string();
  try {
    WCalFusi fusi = serie.Fusi();
    r.Occorrenze = WCalEspansione::Occorrenze(serie.Eventi, fusi, da, a, massimo);
    r.Ok = true;
    // Carries the outcome out of the locked block. Cambiato is raised after the lock is released,
    // since a listener may call Avvisi, which takes the same lock.
    bool tolto = false;
    {
      std::lock_guard lk(bloccoFalliti_);
      if (auto it = serieRotte_.find(idCal); it != serieRotte_.end()) {
        tolto = it->second.erase(serie.Uid) > 0;
        if (it->second.empty()) serieRotte_.erase(it);
      }
    }
    if (tolto) Cambiato.Solleva();
  } catch (const std::exception& e) {
    // One broken series must not take the view, the search or the reminders down with it; it is
    // named in the log once per version of its file.
    // The calendar shows the series' problem instead of leaving it out in silence.
    char impronta[32];
    // The address of FusiBase stands for the loaded version of the series, so a series that gets
    // another FusiBase is logged again if it still fails.
    std::snprintf(impronta, sizeof impronta, "%p", static_cast<const void*>(serie.FusiBase.get()));
    auto errore = WErrore::Da(std::current_exception());
    std::string titolo;
    // The title comes from the event without IdRicorrenza, the master of the series; failing that
    // from the first event, and last from the placeholder.
    for (const auto& x : serie.Eventi)
      if (x && !x->IdRicorrenza) titolo = x->Titolo;
    if (titolo.empty() && !serie.Eventi.empty() && serie.Eventi.front()) titolo = serie.Eventi.front()->Titolo;
    if (titolo.empty()) titolo = WTranslate::T("SenzaTitolo", "(senza titolo)");
    const std::string testo = Testi::F(WTranslate::T("SerieNonMostrabile", "«{0}» non si può mostrare: {1}"), titolo,
                                       errore ? errore->Messaggio() : std::string(e.what()));
    bool nuovo, cambiato;
    {
      std::lock_guard lk(bloccoFalliti_);
      // insert reports true only for a key not seen before, which limits the log to one line per
      // version.
      nuovo = falliti_.insert(idCal + "/" + serie.Uid + "|" + impronta).second;
      auto& voce = serieRotte_[idCal][serie.Uid];
      // A first failure differs from the empty text just created, while the same failure repeated
      // does not. Without this check, a listener that reads the occurrences again on Cambiato
      // would set off an endless round.
      cambiato = voce != testo;
      voce = testo;
    }
    if (nuovo) VelLog::Errore("serie del calendario saltata: " + idCal + "/" + serie.Uid, errore.get());
    if (cambiato) Cambiato.Solleva();
  }
  return r;
}

VelOccorrenza VelCalendario::Vista(const WCalSerie& serie, const WCalOccorrenza& o) {
  const WCalEvento& e = *o.Evento;
  VelOccorrenza v;
  v.Calendario = serie.Calendario ? serie.Calendario->Id : std::string();
  v.Uid = e.Uid;
  v.Titolo = e.Titolo.empty() ? WTranslate::T("SenzaTitolo", "(senza titolo)") : e.Titolo;
  if (!e.Luogo.empty()) v.Luogo = e.Luogo;
  v.TuttoIlGiorno = o.TuttoIlGiorno;
  v.GiornoInizio = o.GiornoInizio;
  v.GiornoFine = o.GiornoFine;
  if (o.TuttoIlGiorno) {
    v.Inizio = o.GiornoInizio;
    // GiornoFine is the last day included, while Fine is exclusive: an event on 5 May alone runs
    // from 5 May 00:00 to 6 May 00:00.
    v.Fine = o.GiornoFine + TicksPerGiorno;
  } else {
    v.Inizio = WTempo::LocaleDaUtc(o.Inizio.UtcTicks());
    v.Fine = WTempo::LocaleDaUtc(o.Fine.UtcTicks());
  }
  // A colour that ColoreValido cannot read counts as none, and the calendar's colour is used, or
  // the fixed one without a calendar.
  const auto colore = e.Colore ? ColoreValido(*e.Colore) : std::nullopt;
  v.Colore = colore ? *colore : (serie.Calendario ? serie.Calendario->Colore : std::string("#30C0E0"));
  // One rule or one changed occurrence anywhere in the series marks every row of it as recurring,
  // including the rows of the exceptions.
  for (const auto& x : serie.Eventi)
    if (x && (x->Regola || x->IdRicorrenza)) v.Ricorrente = true;
  // UidMultipli makes the row read-only even in a writable calendar.
  v.SoloLettura = (serie.Calendario && serie.Calendario->SoloLettura) || serie.UidMultipli;
  v.Originale = o.Muro;
  v.Stato = e.Stato;
  return v;
}

std::vector<VelOccorrenza> VelCalendario::Occorrenze(int64_t da, int64_t a, bool soloVisibili) {
  // `da` and `a` are local readings; the expansion needs real instants, so both go through UTC.
  const WDataOraOffset inizio = WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(da));
  const WDataOraOffset fine = WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(a));
  const auto t0 = std::chrono::steady_clock::now();
  const auto tutte = store_.Serie();
  const auto t1 = std::chrono::steady_clock::now();
  std::vector<VelOccorrenza> righe;
  std::chrono::steady_clock::duration lentissima{};
  size_t uidLenta = 0;
  for (const auto& s : tutte) {
    if (soloVisibili && s->Calendario && !s->Calendario->Visibile) continue;
    const auto s0 = std::chrono::steady_clock::now();
    // A series that fails adds no rows and the loop goes on with the others. The limit of 2000 is
    // given to each series, not to the whole view.
    auto esp = Espandi(*s, inizio, fine, 2000);
    if (esp.Ok)
      for (const auto& o : esp.Occorrenze) righe.push_back(Vista(*s, o));
    const auto durata = std::chrono::steady_clock::now() - s0;
    if (durata > lentissima) {
      lentissima = durata;
      // Only the length of the UID is kept, for the log line about slow views.
      uidLenta = s->Uid.size();
    }
  }
  const auto t2 = std::chrono::steady_clock::now();
  if (t2 - t0 > std::chrono::milliseconds(500))
    VelLog::Info("occorrenze: " + std::to_string(tutte.size()) + " serie lette in " + velcalendario::Millisecondi(t1 - t0) +
                 " ms, " + std::to_string(righe.size()) + " occorrenze espanse in " +
                 velcalendario::Millisecondi(t2 - t1) + " ms, la piu' lenta " + velcalendario::Millisecondi(lentissima) +
                 " ms (" + std::to_string(uidLenta) + " caratteri di UID)");
  // Rows with the same start are ordered by title, and rows equal in both keep the order of the
  // store. All-day events start at midnight, so they come before the events later that day.
  std::stable_sort(righe.begin(), righe.end(), [](const VelOccorrenza& x, const VelOccorrenza& y) {
    if (x.Inizio != y.Inizio) return x.Inizio < y.Inizio;
    return velcalendario::ConfrontaTitoli(x.Titolo, y.Titolo) < 0;
  });
  return righe;
}

const std::map<std::string, std::string>& VelCalendario::ColoriNominati() {
  // Keys must be lower case, because ColoreValido lowers the text before looking it up.
  static const std::map<std::string, std::string> colori{
      {"red", "#ff0000"},       {"darkred", "#8b0000"},   {"crimson", "#dc143c"},   {"tomato", "#ff6347"},
      {"orange", "#ffa500"},    {"darkorange", "#ff8c00"}, {"gold", "#ffd700"},      {"yellow", "#ffff00"},
      {"olive", "#808000"},     {"green", "#008000"},     {"lime", "#00ff00"},      {"darkgreen", "#006400"},
      {"seagreen", "#2e8b57"},  {"teal", "#008080"},      {"turquoise", "#40e0d0"}, {"cyan", "#00ffff"},
      {"aqua", "#00ffff"},      {"skyblue", "#87ceeb"},   {"blue", "#0000ff"},      {"navy", "#000080"},
      {"royalblue", "#4169e1"}, {"dodgerblue", "#1e90ff"}, {"purple", "#800080"},    {"violet", "#ee82ee"},
      {"magenta", "#ff00ff"},   {"fuchsia", "#ff00ff"},   {"pink", "#ffc0cb"},      {"hotpink", "#ff69b4"},
      {"brown", "#a52a2a"},     {"chocolate", "#d2691e"}, {"gray", "#808080"},      {"grey", "#808080"},
      {"silver", "#c0c0c0"},    {"black", "#000000"},     {"white", "#ffffff"}};
  return colori;
}

// Reads a colour as "#rgb", "#rrggbb" or one of the known names, ignoring case and outer blanks.
// The result is in the six-digit lower-case form; anything else gives nothing.
std::optional<std::string> VelCalendario::ColoreValido(std::optional<std::string_view> testo) {
  if (!testo) return std::nullopt;
  const std::string t = WAscii::Minuscolo(WAscii::Rifila(*testo));
  if (t.empty()) return std::nullopt;
  auto esa = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  // Each digit of the short form is doubled: "#3AF" becomes "#33aaff".
  if (t.size() == 4 && t[0] == '#' && esa(std::string_view(t).substr(1)))
    return std::string{'#', t[1], t[1], t[2], t[2], t[3], t[3]};
  if (t.size() == 7 && t[0] == '#' && esa(std::string_view(t).substr(1))) return t;
  const auto& nomi = ColoriNominati();
  if (auto it = nomi.find(t); it != nomi.end()) return it->second;
  return std::nullopt;
}

// The count of marks Pendente has set on this event since the object was created, 0 when there
// were none. The key must be built exactly as in Pendente; the line break keeps the two ids apart,
// so that "a" with "bc" is not taken for "ab" with "c".
uint64_t VelCalendario::Generazione(std::string_view idCalendario, std::string_view uid) {
  std::string chiave(idCalendario);
  chiave += '\n';
  chiave += uid;
  std::lock_guard lk(bloccoGenerazioni_);
  auto it = generazioni_.find(chiave);
  return it == generazioni_.end() ? 0 : it->second;
}

void VelCalendario::Pendente(std::string_view idCalendario, std::string_view uid, bool elimina) {
  store_.Modifica(idCalendario, [&](WCalCalendario& c) {
    // Only CalDav and Graph calendars get marks; for the other types neither the mark nor the
    // generation changes.
    if (c.Tipo != WCalTipo::CalDav && c.Tipo != WCalTipo::Graph) return false;
    // There is one mark per UID, so a later deletion replaces a waiting write and the other way
    // round.
    c.Pendenti[std::string(uid)] = elimina ? "elimina" : "scrivi";
    std::lock_guard lk(bloccoGenerazioni_);
    // The number grows even when the mark keeps the same value. That is how a second edit is told
    // from the first, as both say "scrivi".
    ++generazioni_[std::string(idCalendario) + "\n" + std::string(uid)];
    return true;
  });
}

std::vector<VelCalendario::SegnoPendente> VelCalendario::SegniPendenti(std::string_view idCalendario) {
  std::vector<SegnoPendente> r;
  // Modifica serves here only to read: each mark and its generation are taken inside the callback,
  // as Pendente writes them, and false reports that nothing was changed.
  store_.Modifica(idCalendario, [&](WCalCalendario& c) {
    for (const auto& [uid, valore] : c.Pendenti) r.push_back({uid, valore, Generazione(idCalendario, uid)});
    return false;
  });
  return r;
}

// Removes a mark once its change has been dealt with, unless the event was marked again since the
// snapshot. If the snapshot holds generation 3 and another edit raises it to 4, the mark stays for
// a later pass and the result is false.
bool VelCalendario::TogliPendente(std::string_view idCalendario, const SegnoPendente& segno) {
  bool tolto = false;
  store_.Modifica(idCalendario, [&](WCalCalendario& c) {
    auto it = c.Pendenti.find(segno.Uid);
    if (it == c.Pendenti.end() || it->second != segno.Valore ||
        Generazione(idCalendario, segno.Uid) != segno.Generazione)
      return false;
    c.Pendenti.erase(it);
    tolto = true;
    return true;
  });
  return tolto;
}

std::optional<std::string> VelCalendario::Problema(std::string_view id) const {
  std::lock_guard lk(bloccoProblemi_);
  auto it = problemi_.find(id);
  if (it == problemi_.end()) return std::nullopt;
  return it->second;
}

// Records or, with no text, clears the calendar's problem. The result is true only when the text
// really changed; Cambiato is not raised here.
bool VelCalendario::SegnaProblema(std::string_view id, std::optional<std::string> testo) {
  std::lock_guard lk(bloccoProblemi_);
  auto it = problemi_.find(id);
  const std::optional<std::string> attuale = it == problemi_.end() ? std::nullopt : std::optional(it->second);
  if (attuale == testo) return false;
  // Without a text the entry surely exists, since two empty values already returned above, so
  // erase gets a valid position.
  if (testo)
    problemi_[std::string(id)] = *testo;
  else
    problemi_.erase(it);
  return true;
}

// A missing calendar counts as not writable.
bool VelCalendario::Scrivibile(const std::shared_ptr<const WCalCalendario>& c) const { return c && !c->SoloLettura; }

void VelCalendario::Rifiuta(std::string_view idCalendario) {
  auto c = store_.Calendario(idCalendario);
  // Only a calendar that exists and is read-only throws; an unknown id passes without an error,
  // unlike in Scrivibile.
  if (c && c->SoloLettura) throw VelCalendarioErrore(TestoNonModificabile());
}
