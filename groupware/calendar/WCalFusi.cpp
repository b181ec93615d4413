/*
 * Finds the UTC offset in force at a wall-clock reading of a named zone and turns readings into
 * instants. VTIMEZONE blocks are first registered as lists of observances plus a text fingerprint;
 * a lookup then uses the fingerprint to fetch a sorted table of offset changes from a process-wide
 * cache and searches it. A zone with no registered definition goes to ICU, then to the local zone.
 * The reverse path has ICU write a zone out as a VTIMEZONE component. Register definitions before
 * resolving readings of their zone, or the lookup falls through to ICU or the local zone.
 */
#include "groupware/calendar/WCalFusi.h"

#include <unicode/basictz.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>
#include <unicode/vtzone.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

#include "foundation/base/WErrore.h"
#include "foundation/base/WIcuI18n.h"
#include "foundation/base/WSpazi.h"
#include "groupware/calendar/WICal.h"

namespace {

// Most observance starts gathered for one table: a hostile definition cannot make a table grow
// without bound (2000 starts per rule, and this many for the whole definition).
constexpr size_t kCandidatiMassimi = 200'000;

// One cache slot with its own lock. The table is computed while m is held, so threads wanting the
// same table wait for it and threads wanting other tables do not. cambi is null until the first
// computation and is later replaced, not edited, when a longer table is needed.
struct VoceCache {
  std::mutex m;
  std::shared_ptr<const WCalFusi::Cambi> cambi;
};

// recenti and voci hold the same keys, and each map value keeps the iterator of its key's list
// node. Change both together under m.
struct CacheCambi {
  std::mutex m;
  size_t capacita = 512;
  std::list<std::string> recenti;  // front: most recently used
  std::unordered_map<std::string, std::pair<std::shared_ptr<VoceCache>, std::list<std::string>::iterator>> voci;
  std::atomic<int64_t> calcolate{0};

  // Returns the slot for a key, creating it if needed. A new slot has no table yet: the caller
  // fills it under the slot's own lock, after this lock is released.
  std::shared_ptr<VoceCache> Voce(const std::string& chiave) {
    std::lock_guard lk(m);
    auto it = voci.find(chiave);
    if (it != voci.end()) {
      // splice moves the node without invalidating the iterator stored in the map.
      recenti.splice(recenti.begin(), recenti, it->second.second);
      return it->second.first;
    }
    recenti.push_front(chiave);
    auto voce = std::make_shared<VoceCache>();
    voci.emplace(chiave, std::make_pair(voce, recenti.begin()));
    // The new key is at the front and the capacity is at least 1, so the slot just added is not
    // the one dropped. A thread still holding a dropped slot keeps it alive through its
    // shared_ptr.
    while (voci.size() > capacita) {
      // Erase from the map first: the key passed here lives in the list node that pop_back
      // destroys.
      voci.erase(recenti.back());
      recenti.pop_back();
    }
    return voce;
  }
};

CacheCambi& Cache() {
  static CacheCambi c;
  return c;
}

// System zones found so far, shared by every resolver (hits only; bounded).
struct ZoneTrovate {
  std::mutex m;
  std::unordered_map<std::string, std::shared_ptr<const icu::BasicTimeZone>> zone;
};

// Looks a zone up by its exact ID and remembers only successes, so arbitrary unknown names from
// calendars cannot fill the map.
std::shared_ptr<const icu::BasicTimeZone> ZonaIcu(std::string_view id) {
  static ZoneTrovate trovate;
  std::string chiave(id);
  {
    std::lock_guard lk(trovate.m);
    auto it = trovate.zone.find(chiave);
    if (it != trovate.zone.end()) return it->second;
  }
  if (id.empty() || id.size() > 200) return nullptr;
  // ICU's zone database, through the library loaded at its first use.
  const WIcuI18n* i18n = WIcuI18n::Funzioni();
  if (!i18n) return nullptr;
  std::unique_ptr<icu::TimeZone> tz(
      i18n->CreaZona(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size())))));
  if (!tz) return nullptr;
  icu::UnicodeString trovato;
  tz->getID(trovato);
  // ICU answers an unrecognised ID with its unknown zone, not with null, so a miss has to be
  // detected by name.
  if (trovato == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return nullptr;
  // Every concrete zone class of ICU extends BasicTimeZone (basictz.h), and the factory makes only
  // those.
  std::shared_ptr<const icu::BasicTimeZone> zona(static_cast<icu::BasicTimeZone*>(tz.release()));
  std::lock_guard lk(trovate.m);
  // Two threads may have built the same zone at once; emplace keeps the first and both results are
  // usable. Past 4096 entries zones are still returned, just not remembered.
  if (trovate.zone.size() < 4096) trovate.zone.emplace(chiave, zona);
  return zona;
}

int AnnoLocaleCorrente() { return WTempo::Civile(WTempo::LocaleDaUtc(WOrologio::Sistema().UtcTicks())).Anno; }

std::string Decimale(int64_t v) { return std::to_string(v); }

}  // namespace

// Orders names byte by byte, ignoring ASCII case, with a prefix before the longer name.
// "Europe/Rome" and "EUROPE/ROME" are therefore the same map key. The unsigned casts give UTF-8
// bytes the same order whether or not char is signed.
bool WCalConfrontoNoCase::operator()(std::string_view a, std::string_view b) const noexcept {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(WAscii::Maiuscola(a[i]));
    unsigned char y = static_cast<unsigned char>(WAscii::Maiuscola(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

WCalFusi WCalFusi::Da(const WICalComponente& calendario) {
  WCalFusi f;
  for (const auto& figlio : calendario.Figli)
    if (figlio && WAscii::Uguali(figlio->Nome, "VTIMEZONE")) f.Aggiungi(*figlio);
  return f;
}

// Sign at position 0, then two characters each for hours, minutes and optional seconds. "-0530"
// gives 5 * 3600 + 30 * 60 = 19800, returned as -19800.
std::optional<int32_t> WCalFusi::Scarto(std::string_view testo) {
  std::string_view t = WRifila(testo);
  if (t.size() < 5) return std::nullopt;
  auto due = [&](size_t da, int& v) {
    // Two characters read as a decimal integer (a sign is allowed, as a lenient integer reader does).
    std::string_view s = t.substr(da, 2);
    int segno = 1;
    size_t i = 0;
    if (s[0] == '+' || s[0] == '-') {
      segno = s[0] == '-' ? -1 : 1;
      i = 1;
    }
    if (i >= s.size()) return false;
    int r = 0;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + (s[i] - '0');
    }
    v = segno * r;
    return true;
  };
  int ore, minuti, secondi = 0;
  if (!due(1, ore) || !due(3, minuti)) return std::nullopt;
  // Unreadable seconds count as zero and do not reject the whole offset.
  if (t.size() >= 7 && !due(5, secondi)) secondi = 0;
  int32_t s = ore * 3600 + minuti * 60 + secondi;
  return t[0] == '-' ? -s : s;
}

// Collects the usable observances of one definition, then builds the fingerprint that keys its
// table in the shared cache.
void WCalFusi::Aggiungi(const WICalComponente& vtimezone) {
  const WICalProprieta* pid = vtimezone.Prima("TZID");
  if (!pid) return;
  std::string tzid = WICal::SenzaEscape(pid->Valore);
  std::vector<Osservanza> lista;
  for (const auto& figlio : vtimezone.Figli) {
    if (!figlio || !(WAscii::Uguali(figlio->Nome, "STANDARD") || WAscii::Uguali(figlio->Nome, "DAYLIGHT"))) continue;
    const WICalComponente& o = *figlio;
    const WICalProprieta* pInizio = o.Prima("DTSTART");
    std::optional<WCalTempo> inizio = pInizio ? WCalTempo::Analizza(pInizio->Valore) : std::nullopt;
    const WICalProprieta* pA = o.Prima("TZOFFSETTO");
    std::optional<int32_t> a = pA ? Scarto(WICal::SenzaEscape(pA->Valore)) : std::nullopt;
    // Without a start or a target offset the observance cannot place a change, so it is skipped
    // and the others still count.
    if (!inizio || !a) continue;
    const WICalProprieta* pDa = o.Prima("TZOFFSETFROM");
    std::optional<int32_t> da = pDa ? Scarto(WICal::SenzaEscape(pDa->Valore)) : std::nullopt;
    Osservanza oss;
    oss.Inizio = inizio->Muro;
    oss.A = *a;
    // A missing TZOFFSETFROM is taken as equal to the target offset, so the change has no step.
    oss.Da = da ? *da : *a;
    // An RRULE that cannot be read leaves Regola null, and the observance then counts as a single
    // change at its start.
    if (const WICalProprieta* pr = o.Prima("RRULE"))
      if (auto r = WRecurrenceRule::Analizza(pr->Valore))
        oss.Regola = std::make_shared<const WRecurrenceRule>(std::move(*r));
    auto date = std::make_shared<std::vector<int64_t>>();
    for (const WICalProprieta* pd : o.Tutte("RDATE")) {
      std::string_view v = pd->Valore;
      size_t i = 0;
      // The bound is inclusive so that i can move past the end after the last piece; an empty
      // piece is rejected by Analizza and adds nothing.
      while (i <= v.size()) {
        size_t j = v.find(',', i);
        if (j == std::string_view::npos) j = v.size();
        if (auto t = WCalTempo::Analizza(v.substr(i, j - i))) date->push_back(t->Muro);
        i = j + 1;
      }
    }
    oss.Date = std::move(date);
    lista.push_back(std::move(oss));
  }
  if (lista.empty()) return;
  // The fingerprint holds everything the table depends on. Two calendars with the same definition
  // share one table, while different definitions under one TZID get separate ones. A new field
  // that affects the table must be added here too.
  std::string impronta = tzid;
  for (const auto& o : lista) {
    impronta.push_back('|');
    impronta += Decimale(o.Inizio);
    impronta.push_back(';');
    impronta += Decimale(int64_t(o.Da) * TicksPerSecondo);
    impronta.push_back(';');
    impronta += Decimale(int64_t(o.A) * TicksPerSecondo);
    impronta.push_back(';');
    if (o.Regola) impronta += o.Regola->ToString();
    for (int64_t d : *o.Date) {
      impronta.push_back(',');
      impronta += Decimale(d);
    }
  }
  // A later definition of the same TZID, in whatever case, replaces the earlier one. Both maps are
  // updated together because CambiFinoA takes its cache key from impronte_.
  osservanze_.insert_or_assign(tzid, std::move(lista));
  impronte_.insert_or_assign(tzid, std::move(impronta));
}

// Earlier reading first; at equal readings, the observance listed first in the definition. The tie
// rule decides which change survives when CambiFinoA drops duplicates.
int WCalFusi::ConfrontaInizi(const Inizio& a, const Inizio& b) noexcept {
  if (a.Istante != b.Istante) return a.Istante < b.Istante ? -1 : 1;
  if (a.Ordine != b.Ordine) return a.Ordine < b.Ordine ? -1 : 1;
  return 0;
}

std::shared_ptr<const WCalFusi::Cambi> WCalFusi::CambiFinoA(std::string_view tzid,
                                                            const std::vector<Osservanza>& osservanze, int64_t muro) {
  auto itImpronta = impronte_.find(tzid);
  std::string chiave = itImpronta != impronte_.end() ? itImpronta->second : std::string(tzid);
  // One day of margin past the reading, clamped near the top of the range so that the addition
  // cannot exceed TicksMassimi.
  const int64_t serve = muro > TicksMassimi - TicksPerGiorno ? TicksMassimi : muro + TicksPerGiorno;
  std::shared_ptr<VoceCache> voce = Cache().Voce(chiave);
  std::lock_guard lk(voce->m);
  // A cached table is reused only if it reaches far enough; otherwise a longer one is computed
  // below with the slot still locked.
  if (voce->cambi && voce->cambi->Fino >= serve) return voce->cambi;

  // Reaching five years past the later of the reading and today lets nearby readings reuse the
  // table. A reading in 2031 asked for in 2025 gives a table that ends on 1 January 2036.
  int anno = std::max(WTempo::Civile(muro).Anno, AnnoLocaleCorrente()) + 5;
  anno = std::min(anno, 9990);
  // Always a new object: other threads may still be searching the previous table without a lock.
  auto cambi = std::make_shared<Cambi>();
  cambi->Fino = WTempo::Ticks(WDataCivile{anno, 1, 1, 0, 0, 0, 0});
  std::vector<Inizio> candidati;
  for (size_t i = 0; i < osservanze.size() && candidati.size() < kCandidatiMassimi; ++i) {
    const Osservanza& o = osservanze[i];
    const int ordine = static_cast<int>(i);
    if (o.Regola) {
      // A UTC UNTIL (as RFC 5545 asks of zone rules) names the last change as a UTC instant; the
      // starts are readings in the offset before the change, so UNTIL is read in that offset too.
      std::optional<int64_t> limite;
      // With UNTIL at 01:00 UTC and a preceding offset of +0200, the limit becomes the reading
      // 03:00, comparable with the starts.
      if (o.Regola->Fino && o.Regola->Fino->Utc) limite = o.Regola->Fino->Muro + int64_t(o.Da) * TicksPerSecondo;
      WRecurrence r(*o.Regola, o.Inizio, cambi->Fino, 2000, limite);
      int64_t t;
      while (r.Prossimo(t) && candidati.size() < kCandidatiMassimi) candidati.push_back({t, ordine, o.A, o.Da});
    } else {
      candidati.push_back({o.Inizio, ordine, o.A, o.Da});
    }
    if (o.Date)
      for (int64_t d : *o.Date) {
        if (candidati.size() >= kCandidatiMassimi) break;
        candidati.push_back({d, ordine, o.A, o.Da});
      }
  }
  std::sort(candidati.begin(), candidati.end(),
            [](const Inizio& a, const Inizio& b) { return ConfrontaInizi(a, b) < 0; });
  for (const Inizio& c : candidati) {
    // Of several changes at one reading only the first in sort order is kept, so Istanti is
    // strictly ascending, as the binary search expects.
    if (!cambi->Istanti.empty() && cambi->Istanti.back() == c.Istante) continue;
    // The offset before a change comes from the previous kept entry, so the table forms one chain
    // even if the observances' own TZOFFSETFROM values disagree.
    cambi->Prima.push_back(cambi->Scarti.empty() ? c.Da : cambi->Scarti.back());
    cambi->Istanti.push_back(c.Istante);
    cambi->Scarti.push_back(c.Scarto);
  }
  Cache().calcolate.fetch_add(1, std::memory_order_relaxed);
  voce->cambi = cambi;
  return cambi;
}

int32_t WCalFusi::Scarto(std::string_view tzid, int64_t muro) {
  auto it = osservanze_.find(tzid);
  if (it != osservanze_.end() && !it->second.empty()) {
    auto cambi = CambiFinoA(it->first, it->second, muro);
    // Finds the first change after the reading; the entry before it is in force. A reading equal
    // to a change already belongs to that change.
    auto ub = std::upper_bound(cambi->Istanti.begin(), cambi->Istanti.end(), muro);
    if (ub == cambi->Istanti.begin()) return it->second.front().A;
    const auto k = static_cast<size_t>(ub - cambi->Istanti.begin() - 1);
    // A change is at its reading in the offset before it: readings just before a step back occur
    // twice and are already read with the old offset (the first occurrence); readings inside a
    // step forward do not occur and are read with the offset before the gap too.
    const int32_t prima = cambi->Prima[k], dopo = cambi->Scarti[k];
    // For a change at 02:00 from 3600 to 7200, the gap ends at 03:00: 02:30 gets 3600 and 03:00
    // gets 7200.
    if (dopo > prima && muro < cambi->Istanti[k] + int64_t(dopo - prima) * TicksPerSecondo) return prima;
    return dopo;
  }
  if (auto zona = Sistema(tzid)) return ScartoSistema(*zona, muro);
  return ScartoLocale(muro);
}

// Tries the whole TZID, then its last two segments, then the TZID without surrounding quotes.
// "/example/Europe/Rome" is found at the second step as "Europe/Rome". The whole name goes first
// because some real zone names have three segments.
std::shared_ptr<const icu::BasicTimeZone> WCalFusi::Sistema(std::string_view tzid) {
  auto it = zoneSistema_.find(tzid);
  if (it != zoneSistema_.end()) return it->second;
  std::shared_ptr<const icu::BasicTimeZone> zona = ZonaIcu(tzid);
  if (!zona) {
    size_t ultima = tzid.rfind('/');
    // ultima > 0 keeps ultima - 1 from wrapping around when the only slash is the first character.
    if (ultima != std::string_view::npos && ultima > 0) {
      size_t penultima = tzid.rfind('/', ultima - 1);
      std::string_view due = penultima == std::string_view::npos ? tzid : tzid.substr(penultima + 1);
      zona = ZonaIcu(due);
    }
  }
  if (!zona && !tzid.empty() && (tzid.front() == '"' || tzid.back() == '"')) {
    std::string_view s = tzid;
    while (!s.empty() && s.front() == '"') s.remove_prefix(1);
    while (!s.empty() && s.back() == '"') s.remove_suffix(1);
    zona = ZonaIcu(s);
  }
  // Null is stored as well, so an unknown name is searched only once per resolver.
  zoneSistema_.emplace(std::string(tzid), zona);
  return zona;
}

std::shared_ptr<WICalComponente> WCalFusi::Definizione(std::string_view tzid, int64_t daMuro) {
  // Written once per zone and year: a calendar pass may store thousands of series of one zone.
  static std::mutex blocco;
  static std::map<std::string, std::shared_ptr<WICalComponente>> scritte;
  const int anno = std::max(WTempo::Civile(daMuro).Anno, 2);
  const std::string chiave = std::string(tzid) + "\n" + std::to_string(anno);
  {
    std::lock_guard lk(blocco);
    if (auto it = scritte.find(chiave); it != scritte.end()) return it->second;
  }
  // From the start of the reading's year, so one definition serves every reading of that year.
  auto z = ScriviDefinizione(tzid, WTempo::Ticks(WDataCivile{anno, 1, 1, 0, 0, 0, 0}));
  // A failure is not stored, so the next call tries again.
  if (!z) return z;
  // The lock is not held while ICU writes, so two threads may both write one definition; the first
  // stored is the one later calls get. Clearing the map leaves components already handed out
  // alive.
  std::lock_guard lk(blocco);
  if (scritte.size() >= 256) scritte.clear();
  scritte.emplace(chiave, z);
  return z;
}

std::shared_ptr<WICalComponente> WCalFusi::ScriviDefinizione(std::string_view tzid, int64_t daMuro) {
  WCalFusi f;
  std::shared_ptr<const icu::BasicTimeZone> zona = f.Sistema(tzid);
  std::unique_ptr<icu::TimeZone> locale;
  // A borrowed pointer: the zone belongs to zona or to locale, which both outlive its use here.
  const icu::BasicTimeZone* base = zona.get();
  if (!base) {
    locale.reset(icu::TimeZone::createDefault());
    base = dynamic_cast<const icu::BasicTimeZone*>(locale.get());
  }
  if (!base) return nullptr;
  UErrorCode stato = U_ZERO_ERROR;
  std::unique_ptr<icu::VTimeZone> vtz(icu::VTimeZone::createVTimeZoneFromBasicTimeZone(*base, stato));
  if (U_FAILURE(stato) || !vtz) return nullptr;
  // A year early: the changes of both kinds before the first reading are in the definition, so the
  // offset in force at that reading is found among them.
  const int64_t da = std::max<int64_t>(daMuro - 366 * TicksPerGiorno, TicksEpocaUnix - int64_t(365) * 200 * TicksPerGiorno);
  icu::UnicodeString testo;
  vtz->write(static_cast<UDate>((da - TicksEpocaUnix) / TicksPerMillisecondo), testo, stato);
  if (U_FAILURE(stato)) return nullptr;
  std::string utf8;
  testo.toUTF8String(utf8);
  std::vector<std::shared_ptr<WICalComponente>> letti;
  try {
    // ICU writes a bare VTIMEZONE block; the wrapper makes it a complete object for the parser.
    letti = WICal::Analizza("BEGIN:VCALENDAR\r\n" + utf8 + "END:VCALENDAR\r\n");
  } catch (const WErrore&) {
    return nullptr;
  }
  if (letti.empty()) return nullptr;
  auto definizioni = letti.front()->FigliDi("VTIMEZONE");
  if (definizioni.empty()) return nullptr;
  std::shared_ptr<WICalComponente> z = definizioni.front();
  // ICU writes its own zone ID. The caller's spelling must replace it, or TZID parameters using
  // that spelling would not match the definition.
  if (WICalProprieta* p = z->Prima("TZID")) p->Valore = WICal::ConEscape(tzid);  // in its place, first
  else z->ImpostaTesto("TZID", tzid);
  z->TogliProprieta("TZURL");
  return z;
}

int32_t WCalFusi::ScartoSistema(const icu::BasicTimeZone& zona, int64_t muro) {
  const double ms = static_cast<double>((muro - TicksEpocaUnix) / TicksPerMillisecondo);
  int32_t raw = 0, dst = 0;
  UErrorCode stato = U_ZERO_ERROR;
  // FORMER is passed for both skipped and repeated readings, which gives the same choice as the
  // table lookup in Scarto.
  zona.getOffsetFromLocal(ms, UCAL_TZ_LOCAL_FORMER, UCAL_TZ_LOCAL_FORMER, raw, dst, stato);
  if (U_FAILURE(stato)) return 0;
  return (raw + dst) / 1000;
}

int32_t WCalFusi::ScartoLocale(int64_t muro) {
  return static_cast<int32_t>((muro - WTempo::UtcDaLocale(muro)) / TicksPerSecondo);
}

int64_t WCalFusi::TabelleCalcolate() noexcept { return Cache().calcolate.load(); }

void WCalFusi::CapacitaCache(size_t tabelle) {
  CacheCambi& c = Cache();
  std::lock_guard lk(c.m);
  // At least one slot, so that Voce does not drop the entry it has just added.
  c.capacita = std::max<size_t>(tabelle, 1);
  c.voci.clear();
  c.recenti.clear();
}

// ---- Instants ----

WDataOraOffset WCalTempo::Assoluto(WCalFusi* fusi) const {
  if (Utc) return {Muro, 0};
  // A reading without a TZID, or one resolved without a WCalFusi, is taken in the local zone.
  int64_t secondi = Tzid && fusi ? fusi->Scarto(*Tzid, Muro) : WCalFusi::ScartoLocale(Muro);
  int32_t minuti = WCalMinutiScarto(secondi);
  // The instant uses the exact seconds; only the offset carried with it is rounded to minutes. An
  // offset of 2996 seconds is shown as 50 minutes but subtracted as 2996 seconds.
  int64_t utc = Muro - secondi * TicksPerSecondo;
  return WDataOraOffset::DaUtc(utc, minuti);
}
