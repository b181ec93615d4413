/*
 * Expands event series into the concrete occurrences that meet a time window. Events are grouped
 * by UID; a group's master yields candidate starts from its rule and added dates, from which
 * excluded and overridden instants are removed, and the overrides then join as occurrences of
 * their own. Candidates are wall-clock readings until each is resolved to an instant, because
 * rules repeat by local time while the window and the exclusions are compared in UTC. Raccolta
 * makes the exact window test, and the survivors are sorted at the end.
 */
#include "groupware/calendar/WCalEspansione.h"

#include <unicode/coll.h>
#include <unicode/locid.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "groupware/calendar/WCalFusi.h"

namespace {

// Rounds down to midnight for negative readings too, where % gives a negative remainder: for t =
// -1 the remainder becomes TicksPerGiorno - 1, so the result is -TicksPerGiorno, the day that
// contains t, and not 0.
int64_t Giorno(int64_t t) {
  return t >= 0 ? t - t % TicksPerGiorno : t - ((t % TicksPerGiorno) + TicksPerGiorno) % TicksPerGiorno;
}

int64_t GiornoLocale(int64_t utc) { return Giorno(WTempo::LocaleDaUtc(utc)); }

// Saturating sum: a window edge or a duration near the ends of the range sticks to the limit
// instead of wrapping round to the other side.
int64_t Somma(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

// The current locale's collator, case ignored (secondary strength); one per thread.
const icu::Collator* Collatore() {
  // Built on a thread's first comparison and then kept, so a later change of the default locale
  // does not reach that thread. Null when ICU cannot create it; ConfrontaOccorrenze then compares
  // bytes.
  thread_local std::unique_ptr<icu::Collator> c = [] {
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> r(icu::Collator::createInstance(icu::Locale::getDefault(), e));
    if (U_FAILURE(e)) r.reset();
    if (r) r->setStrength(icu::Collator::SECONDARY);
    return r;
  }();
  return c.get();
}

struct Produzione {
  WCalOccorrenza o;
  size_t ordine;
};

class Raccolta {
 public:
  Raccolta(int64_t w0, int64_t w1) : w0_(w0), w1_(w1) {}
  // Adds the occurrence only if it meets the half-open window. For a window from 10:00 to 11:00,
  // an event from 9:00 to 10:00 is out because its end is exclusive; one of zero length is in at
  // 10:00 and out at 11:00. `giorno` fixes the day of an all-day event, while `muro` is only
  // stored as the recurrence reading.
  void Aggiungi(const std::shared_ptr<const WCalEvento>& e, WDataOraOffset s, int64_t d, int64_t giorno, int64_t muro) {
    const int64_t su = s.UtcTicks();
    // An all-day occurrence ends at the local midnight that follows its last day, so a day on which
    // the clocks change does not spill an hour into the next one.
    const int64_t fu = e->Inizio.SoloData ? WTempo::UtcDaLocale(Somma(Giorno(giorno), d)) : Somma(su, d);
    if (d > 0 ? !(su < w1_ && fu > w0_) : !(w0_ <= su && su < w1_)) return;
    WCalOccorrenza o;
    o.Evento = e;
    o.Inizio = s;
    o.Fine = WDataOraOffset::DaUtc(fu, s.OffsetMinuti);
    o.TuttoIlGiorno = e->Inizio.SoloData;
    // The end is exclusive, so one tick is taken off before finding the last day: an event ending
    // at midnight does not cover the day that begins there. With zero length nothing is taken off,
    // or the last day could fall before the first.
    const int64_t meno = d > 0 ? 1 : 0;
    if (o.TuttoIlGiorno) {
      o.GiornoInizio = Giorno(giorno);
      o.GiornoFine = Giorno(Somma(Giorno(giorno), d) - meno);
    } else {
      o.GiornoInizio = GiornoLocale(su);
      o.GiornoFine = GiornoLocale(fu - meno);
    }
    o.Muro = muro;
    v.push_back({std::move(o), v.size()});
  }
  std::vector<Produzione> v;

 private:
  int64_t w0_, w1_;
};

}  // namespace

std::string WCalOccorrenza::Chiave() const {
  return (Evento ? Evento->Uid : std::string()) + "|" + WCalTesto(Inizio.UtcTicks());
}

int WCalEspansione::ConfrontaOccorrenze(const WCalOccorrenza& a, const WCalOccorrenza& b) {
  // Instants are compared, not local readings, so occurrences with different offsets still sort by
  // when they really start.
  if (a.Inizio.UtcTicks() != b.Inizio.UtcTicks()) return a.Inizio.UtcTicks() < b.Inizio.UtcTicks() ? -1 : 1;
  // The conditional yields a temporary string, kept alive by the reference until the function
  // returns.
  const std::string& ta = a.Evento ? a.Evento->Titolo : std::string();
  const std::string& tb = b.Evento ? b.Evento->Titolo : std::string();
  if (const icu::Collator* c = Collatore()) {
    UErrorCode e = U_ZERO_ERROR;
    UCollationResult r = c->compareUTF8(icu::StringPiece(ta.data(), static_cast<int32_t>(ta.size())),
                                        icu::StringPiece(tb.data(), static_cast<int32_t>(tb.size())), e);
    if (U_SUCCESS(e)) return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  }
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

std::vector<WCalOccorrenza> WCalEspansione::Occorrenze(const std::vector<std::shared_ptr<const WCalEvento>>& eventi,
                                                       WCalFusi& fusi, WDataOraOffset inizio, WDataOraOffset fine,
                                                       int64_t massimo) {
  const int64_t w0 = inizio.UtcTicks(), w1 = fine.UtcTicks();
  Raccolta raccolta(w0, w1);

  // Groups by UID, in order of first appearance.
  std::unordered_map<std::string, size_t> indici;
  std::vector<std::vector<std::shared_ptr<const WCalEvento>>> gruppi;
  for (const auto& e : eventi) {
    if (!e) continue;
    // The index offered is the one the next group would get; emplace ignores it when the UID is
    // already known, so the event joins its existing group.
    auto [it, nuovo] = indici.emplace(e->Uid, gruppi.size());
    if (nuovo) gruppi.emplace_back();
    gruppi[it->second].push_back(e);
  }

  for (const auto& gruppo : gruppi) {
    std::shared_ptr<const WCalEvento> master;
    std::vector<std::shared_ptr<const WCalEvento>> sostituti;
    for (const auto& e : gruppo) {
      // An event with a recurrence id is an override; the first one without is the master, and
      // further ones with the same UID are ignored.
      if (e->IdRicorrenza)
        sostituti.push_back(e);
      else if (!master)
        master = e;
    }
    // Replaced starts are kept as instants, so an override matches even if its RECURRENCE-ID is
    // written in another zone than the master's start. Cancelled overrides are included: they
    // remove the master's occurrence here and are skipped further down, which is how a single date
    // gets cancelled.
    std::set<int64_t> sostituiti;
    for (const auto& s : sostituti) sostituiti.insert(s->IdRicorrenza->Assoluto(&fusi).UtcTicks());

    // A cancelled master yields nothing, but its overrides are still considered below.
    if (master && master->Stato != std::optional<std::string>("CANCELLED")) {
      const WCalEvento& m = *master;
      const int64_t d = WCalEvento::DurataOccorrenza(m, &fusi);
      const int64_t dPiu = std::max<int64_t>(d, 0);
      std::set<int64_t> escluse;
      for (const WCalTempo& x : m.Escluse) {
        WCalTempo t = x;
        // An exclusion given as a day takes the master's time of day and zone: with a master
        // starting at 09:30, a date-only exclusion of 5 March removes the start at 09:30 on 5
        // March.
        if (x.SoloData) {
          t = m.Inizio;
          t.Muro = Giorno(x.Muro) + (m.Inizio.Muro - Giorno(m.Inizio.Muro));
        }
        escluse.insert(t.Assoluto(&fusi).UtcTicks());
      }
      // The earliest reading worth trying. The duration lets in occurrences that began before the
      // window and run into it; two days more than cover the gap between wall-clock and UTC
      // readings. For a window from 10 March and a three-day event this is 5 March.
      const int64_t da = Somma(Somma(w0, -2 * TicksPerGiorno), -dPiu);
      std::vector<int64_t> candidati;
      std::unordered_set<int64_t> visti;
      if (m.Regola) {
        const int64_t e = Somma(Somma(w1, 2 * TicksPerGiorno), dPiu);
        std::optional<int64_t> limite;
        // The rule steps through readings of the master's clock, so its limit must be one as well.
        // For a zoned master a UTC limit is shifted by the zone's offset at that moment: 08:00 UTC
        // in a zone two hours ahead becomes 10:00. A date-only limit reaches the last tick of its
        // day, so starts on that day still count.
        if (const auto& fino = m.Regola->Fino) {
          if (fino->Utc && !m.Inizio.SoloData && m.Inizio.Tzid)
            limite = fino->Muro + int64_t(fusi.Scarto(*m.Inizio.Tzid, fino->Muro)) * TicksPerSecondo;
          else if (fino->SoloData)
            limite = fino->Muro + TicksPerGiorno - 1;
          else if (fino->Utc && m.Inizio.Utc)
            // A UTC master's starts are UTC readings already: its UTC limit needs no conversion.
            limite = fino->Muro;
          else if (fino->Utc)
            limite = WTempo::LocaleDaUtc(fino->Muro);
          else
            limite = fino->Muro;
        }
        WRecurrence r(*m.Regola, m.Inizio.Muro, e, massimo, limite, da);
        int64_t t;
        while (r.Prossimo(t))
          if (visti.insert(t).second) candidati.push_back(t);
      } else {
        candidati.push_back(m.Inizio.Muro);
        visti.insert(m.Inizio.Muro);
      }
      for (const WCalTempo& x : m.Aggiunte)
        if (visti.insert(x.Muro).second) candidati.push_back(x.Muro);

      for (int64_t c : candidati) {
        // Added dates and a lone start have not been bounded by the rule's walk, so those too
        // early are dropped here, before any zone conversion.
        if (c < da) continue;
        // Each candidate keeps the master's zone and gets the offset valid at its own date, so a
        // weekly 09:00 stays at 09:00 when the clocks change.
        WCalTempo t = m.Inizio;
        t.Muro = c;
        WDataOraOffset s;
        if (m.Inizio.SoloData)
          s = WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(Giorno(c)));
        else
          s = t.Assoluto(&fusi);
        if (escluse.count(s.UtcTicks())) continue;
        // `sostituiti` was filled through Assoluto, so an all-day candidate is converted the same
        // way for this lookup instead of using its local midnight in `s`.
        const int64_t sostituito = m.Inizio.SoloData ? t.Assoluto(&fusi).UtcTicks() : s.UtcTicks();
        if (sostituiti.count(sostituito)) continue;
        raccolta.Aggiungi(master, s, d, c, c);
      }
    }

    // Overrides are placed by their own start and duration, whatever the candidates were: one
    // moved into the window appears even if the date it replaces lies outside. Muro still carries
    // the replaced reading, which ties the occurrence to its place in the series.
    for (const auto& o : sostituti) {
      if (o->Stato == std::optional<std::string>("CANCELLED")) continue;
      const int64_t d = WCalEvento::DurataOccorrenza(*o, &fusi);
      WDataOraOffset s = o->Inizio.SoloData ? WDataOraOffset::LocaleDaUtc(WTempo::UtcDaLocale(Giorno(o->Inizio.Muro)))
                                            : o->Inizio.Assoluto(&fusi);
      raccolta.Aggiungi(o, s, d, o->Inizio.Muro, o->IdRicorrenza->Muro);
    }
  }

  std::stable_sort(raccolta.v.begin(), raccolta.v.end(), [](const Produzione& a, const Produzione& b) {
    int c = ConfrontaOccorrenze(a.o, b.o);
    return c != 0 ? c < 0 : a.ordine < b.ordine;
  });
  std::vector<WCalOccorrenza> r;
  r.reserve(raccolta.v.size());
  for (auto& p : raccolta.v) r.push_back(std::move(p.o));
  return r;
}
