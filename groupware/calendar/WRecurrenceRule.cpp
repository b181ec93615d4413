/*
 * Reads and writes recurrence rules and expands them into wall-clock starts in ascending order.
 * Prossimo first returns the start itself and lets NuovoPeriodo place the first year, month, week
 * or day to walk. Later calls collect the matching days of a period with PassaCampi, narrow them
 * by Posizioni, add the start's time of day and move on with AvanzaPeriodo. stato_ carries the
 * progress between calls: 0 before the start, 1 while periods remain, 2 when finished. Days are
 * handled as numbers, with 0001-01-01 as 0.
 */
#include "groupware/calendar/WRecurrenceRule.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"

namespace {

constexpr int64_t kUltimoGiorno = TicksMassimi / TicksPerGiorno;  // 9999-12-31
constexpr int64_t kGiorniPrimaDel1970 = 719162;                   // 0001-01-01 .. 1970-01-01

// Day number (from 0001-01-01) of a civil date, and back (proleptic Gregorian calendar).
int64_t NumeroGiorno(int64_t y, int m, int d) noexcept {
  // The year is taken to begin in March, which puts the leap day at its end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the distance from 0000-03-01 to 1970-01-01.
  // For 0001-01-01 the year becomes 0 and doy 306, so the result is 306 - 719468 + 719162 = 0.
  return era * 146097 + doe - 719468 + kGiorniPrimaDel1970;
}

struct GiornoCivile {
  int anno, mese, giorno;
};

GiornoCivile Civile(int64_t n) noexcept {
  const WDataCivile c = WTempo::Civile(n * TicksPerGiorno);
  return {c.Anno, c.Mese, c.Giorno};
}

int GiorniAnno(int a) noexcept { return WTempo::Bisestile(a) ? 366 : 365; }
// Sunday is 0 and Saturday 6; day 0 gives 1, the Monday.
int Settimana(int64_t n) noexcept { return static_cast<int>((n + 1) % 7); }  // 0001-01-01 was a Monday

int64_t GiornoDi(int64_t muro) noexcept {
  // Rounds towards the earlier day for negative readings as well: one tick before 0001-01-01 is
  // day -1, where plain division would give 0.
  return muro >= 0 ? muro / TicksPerGiorno : -((-muro + TicksPerGiorno - 1) / TicksPerGiorno);
}

// Succeeds when the whole text is one number that fits T; empty text and "12x" fail. from_chars
// takes no plus sign, hence the manual step. On failure v may still hold the digits read so far,
// so a caller must not rely on it.
template <class T>
bool Intero(std::string_view s, T& v) {
  // At most one leading sign.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (s.empty() || s[0] == '+' || s[0] == '-') return false;
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

bool Contiene(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// ---- Reading and writing ----

std::optional<WRecurrenceRule> WRecurrenceRule::Analizza(std::string_view testo) {
  WRecurrenceRule r;
  bool frequenza = false;
  size_t inizio = 0;
  while (inizio <= testo.size()) {
    size_t fine = testo.find(';', inizio);
    if (fine == std::string_view::npos) fine = testo.size();
    std::string_view parte = testo.substr(inizio, fine - inizio);
    inizio = fine + 1;
    size_t uguale = parte.find('=');
    if (parte.empty() || uguale == std::string_view::npos || uguale == 0) continue;
    std::string nome = WAscii::Maiuscolo(WRifila(parte.substr(0, uguale)));
    std::string_view valore = WRifila(parte.substr(uguale + 1));
    // Appends the usable numbers of a list and drops the rest: unreadable ones, zero, and those
    // beyond massimo either way. A massimo of 0 means no bound.
    auto lista = [&](std::vector<int>& dove, int massimo) {
      size_t i = 0;
      while (i <= valore.size()) {
        size_t j = valore.find(',', i);
        if (j == std::string_view::npos) j = valore.size();
        int v;
        if (Intero(valore.substr(i, j - i), v) && v != 0 && (massimo == 0 || (v >= -massimo && v <= massimo)))
          dove.push_back(v);
        i = j + 1;
      }
    };
    if (nome == "FREQ") {
      r.Frequenza = WAscii::Maiuscolo(valore);
      frequenza = true;
    } else if (nome == "INTERVAL") {
      int32_t v;
      // Anything unreadable or below 2 becomes 1, which keeps the interval a valid divisor for
      // NuovoPeriodo.
      r.Intervallo = Intero(WRifila(valore), v) && v >= 2 ? v : 1;
    } else if (nome == "COUNT") {
      int32_t v;
      if (Intero(WRifila(valore), v) && v >= 1)
        r.Conteggio = v;
      else
        r.Conteggio.reset();
    } else if (nome == "UNTIL") {
      r.Fino = WCalTempo::Analizza(valore);
    } else if (nome == "BYMONTH") {
      std::vector<int> v;
      lista(v, 12);
      // The shared list reader lets -12 to -1 through; negative months have no meaning here and
      // are dropped.
      for (int x : v)
        if (x >= 1) r.Mesi.push_back(x);
    } else if (nome == "BYMONTHDAY") {
      lista(r.GiorniMese, 31);
    } else if (nome == "BYYEARDAY") {
      lista(r.GiorniAnno, 366);
    } else if (nome == "BYSETPOS") {
      lista(r.Posizioni, 0);
    } else if (nome == "BYDAY") {
      size_t i = 0;
      while (i <= valore.size()) {
        size_t j = valore.find(',', i);
        if (j == std::string_view::npos) j = valore.size();
        std::string_view pezzo = WRifila(valore.substr(i, j - i));
        i = j + 1;
        if (pezzo.size() < 2) continue;
        // The last two characters name the weekday and what precedes them is the ordinal: "-1FR"
        // gives -1 with FR, and "MO" gives 0, which stands for each Monday.
        std::string sigla = WAscii::Maiuscolo(pezzo.substr(pezzo.size() - 2));
        int giorno = -1;
        for (int k = 0; k < 7; ++k)
          if (sigla == Sigle[k]) giorno = k;
        if (giorno < 0) continue;
        int ordinale = 0;
        // Intero can leave a partly read number behind, so a failed ordinal is put back to 0 and
        // the weekday is kept without one.
        if (pezzo.size() > 2 && !Intero(pezzo.substr(0, pezzo.size() - 2), ordinale)) ordinale = 0;
        r.Giorni.emplace_back(ordinale, giorno);
      }
    } else if (nome == "WKST") {
      std::string sigla = WAscii::Maiuscolo(valore);
      for (int k = 0; k < 7; ++k)
        if (sigla == Sigle[k]) r.InizioSettimana = k;
    }
  }
  // FREQ is the one required part. Its value is not checked here; NuovoPeriodo refuses a frequency
  // it does not know, and the expansion then yields just the start.
  if (!frequenza) return std::nullopt;
  return r;
}

// Parts come out in a fixed order, whatever order they were read in. An interval of 1, an ordinal
// of 0 and a week starting on Monday are left out.
std::string WRecurrenceRule::ToString() const {
  std::string s = "FREQ=" + Frequenza;
  auto unisci = [&](const char* nome, const std::vector<int>& v) {
    if (v.empty()) return;
    s += ";";
    s += nome;
    s += "=";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) s += ",";
      s += std::to_string(v[i]);
    }
  };
  if (Intervallo > 1) s += ";INTERVAL=" + std::to_string(Intervallo);
  if (Conteggio) s += ";COUNT=" + std::to_string(*Conteggio);
  if (Fino) s += ";UNTIL=" + Fino->Valore();
  unisci("BYMONTH", Mesi);
  unisci("BYMONTHDAY", GiorniMese);
  unisci("BYYEARDAY", GiorniAnno);
  if (!Giorni.empty()) {
    s += ";BYDAY=";
    for (size_t i = 0; i < Giorni.size(); ++i) {
      if (i) s += ",";
      if (Giorni[i].first != 0) s += std::to_string(Giorni[i].first);
      s += Sigle[static_cast<size_t>(Giorni[i].second)];
    }
  }
  unisci("BYSETPOS", Posizioni);
  if (InizioSettimana != 1) s += std::string(";WKST=") + Sigle[static_cast<size_t>(InizioSettimana)];
  return s;
}

// ---- Expansion ----

namespace {

// The calendar fields of one day, advanced a day at a time by the period walk.
struct CampiGiorno {
  int64_t n = 0;  // day number
  // doy counts from 1. gm and ga are the lengths of the current month and year, needed to resolve
  // values counted from the end.
  int anno = 1, mese = 1, giorno = 1, settimana = 1, doy = 1, gm = 31, ga = 365;

  static CampiGiorno Di(int64_t n) {
    CampiGiorno c;
    c.n = n;
    GiornoCivile g = Civile(n);
    c.anno = g.anno;
    c.mese = g.mese;
    c.giorno = g.giorno;
    c.settimana = Settimana(n);
    c.doy = static_cast<int>(n - NumeroGiorno(g.anno, 1, 1)) + 1;
    c.gm = WTempo::GiorniNelMese(g.anno, g.mese);
    c.ga = GiorniAnno(g.anno);
    return c;
  }
  // Updates the fields in step instead of deriving them from the day number again; a month end is
  // left to MeseDopo, which refreshes the lengths too.
  void Avanza() {
    if (giorno == gm) {
      MeseDopo();
      return;
    }
    ++n;
    ++giorno;
    ++doy;
    settimana = settimana == 6 ? 0 : settimana + 1;
  }
  // To the first day of the next month.
  void MeseDopo() {
    // From the 30th of a 31-day month the jump is 31 - 30 + 1 = 2 days, landing on the 1st.
    const int salto = gm - giorno + 1;
    n += salto;
    settimana = (settimana + salto) % 7;
    doy += salto;
    giorno = 1;
    if (++mese > 12) {
      mese = 1;
      ++anno;
      doy = 1;
      ga = GiorniAnno(anno);
    }
    gm = WTempo::GiorniNelMese(anno, mese);
  }
};

// Each non-empty list is a filter and the day must pass every one of them; within a list one
// matching value is enough.
bool PassaCampi(const CampiGiorno& g, const WRecurrenceRule& regola, const std::vector<int>& mesi,
                const std::vector<int>& giorniMese, const std::vector<std::pair<int, int>>& giorni) {
  if (!mesi.empty() && !Contiene(mesi, g.mese)) return false;
  if (!giorniMese.empty()) {
    bool ok = false;
    // Negative values count from the month end: -1 in a 30-day month is 30 - 1 + 1 = 30. A value
    // the month does not have, such as 31, matches nothing, so that month is skipped and not
    // shortened.
    for (int v : giorniMese)
      if ((v > 0 && v == g.giorno) || (v < 0 && g.gm + v + 1 == g.giorno)) ok = true;
    if (!ok) return false;
  }
  if (!regola.GiorniAnno.empty()) {
    bool ok = false;
    for (int v : regola.GiorniAnno)
      if ((v > 0 && v == g.doy) || (v < 0 && g.ga + v + 1 == g.doy)) ok = true;
    if (!ok) return false;
  }
  if (giorni.empty()) return true;
  const bool senzaOrdinale = regola.Frequenza == "WEEKLY" || regola.Frequenza == "DAILY";
  // Ordinals count within the month for monthly rules and for rules limited to certain months,
  // otherwise within the year.
  const bool nelMese = regola.Frequenza == "MONTHLY" || !mesi.empty();
  for (const auto& [ordinale, giorno] : giorni) {
    if (giorno != g.settimana) continue;
    if (ordinale == 0 || senzaOrdinale) return true;
    int k, m;
    if (nelMese) {
      // k is which occurrence of its weekday this day is, and m how many the month has. The 25th
      // of a 31-day month gives k = 24 / 7 + 1 = 4 and m = 6 / 7 + 4 = 4, so ordinal -1 matches,
      // since -1 + 4 + 1 = 4.
      k = (g.giorno - 1) / 7 + 1;
      m = (g.gm - g.giorno) / 7 + k;
    } else {
      k = (g.doy - 1) / 7 + 1;
      m = (g.ga - g.doy) / 7 + k;
    }
    if ((ordinale > 0 && ordinale == k) || (ordinale < 0 && k == static_cast<int64_t>(ordinale) + m + 1)) return true;
  }
  return false;
}

}  // namespace

// Tests the day of a single reading. The three lists come separately from the rule because
// NuovoPeriodo may have completed them from the start; frequency and GiorniAnno are still taken
// from regola.
bool WRecurrence::Passa(int64_t muroGiorno, const WRecurrenceRule& regola, const std::vector<int>& mesi,
                        const std::vector<int>& giorniMese, const std::vector<std::pair<int, int>>& giorni) {
  return PassaCampi(CampiGiorno::Di(GiornoDi(muroGiorno)), regola, mesi, giorniMese, giorni);
}

WRecurrence::WRecurrence(const WRecurrenceRule& regola, int64_t inizio, int64_t fine, int64_t massimo,
                         std::optional<int64_t> limite, std::optional<int64_t> da)
    : regola_(regola), s_(inizio), e_(fine), m_(massimo), l_(limite), da_(da) {
  // A limit passed in takes precedence over the rule's UNTIL. UNTIL is compared as a plain
  // wall-clock reading, and a date without a time includes that whole day up to its last tick.
  if (!l_ && regola_.Fino) {
    l_ = regola_.Fino->Muro;
    if (regola_.Fino->SoloData) l_ = *l_ + TicksPerGiorno - 1;
  }
}

std::vector<int64_t> WRecurrence::Espandi(const WRecurrenceRule& regola, int64_t inizio, int64_t fine, int64_t massimo,
                                          std::optional<int64_t> limite, std::optional<int64_t> da) {
  std::vector<int64_t> r;
  WRecurrence e(regola, inizio, fine, massimo, limite, da);
  int64_t t;
  while (e.Prossimo(t)) r.push_back(t);
  return r;
}

// Prepares the working lists and the first period to walk. False means there is no such period,
// and Prossimo then ends after the start.
bool WRecurrence::NuovoPeriodo() {
  const std::string& f = regola_.Frequenza;
  mesi_ = regola_.Mesi;
  giorniMese_ = regola_.GiorniMese;
  giorni_ = regola_.Giorni;
  const int64_t ns = GiornoDi(s_);
  const GiornoCivile gs = Civile(ns);
  // A rule that names no days takes them from the start: a yearly rule starting on 15 March gets
  // month 3 and day 15, a weekly one the start's weekday. A yearly rule with its own months keeps
  // them and takes just the day.
  if (regola_.GiorniAnno.empty() && regola_.GiorniMese.empty() && regola_.Giorni.empty()) {
    if (f == "YEARLY") {
      if (mesi_.empty()) mesi_.push_back(gs.mese);
      giorniMese_.push_back(gs.giorno);
    } else if (f == "MONTHLY") {
      giorniMese_.push_back(gs.giorno);
    } else if (f == "WEEKLY") {
      giorni_.emplace_back(0, Settimana(ns));
    }
  }
  oraDelGiorno_ = s_ - ns * TicksPerGiorno;
  anno_ = gs.anno;
  mese_ = gs.mese;
  const int64_t intervallo = regola_.Intervallo;
  // Periods that end before the window start are skipped when COUNT does not need them counted.
  const int64_t d0 = da_ && !regola_.Conteggio ? GiornoDi(*da_) : std::numeric_limits<int64_t>::min();
  if (f == "YEARLY") {
    mese_ = 1;
    if (d0 != std::numeric_limits<int64_t>::min()) {
      int64_t ya = Civile(d0).anno, a = anno_;
      // Moves by whole intervals to keep the rhythm of the start: from 2000 with interval 4 and a
      // window in 2010, 9 / 4 + 1 = 3 steps lead to 2012.
      if (ya - 1 - a >= 0) a += ((ya - 1 - a) / intervallo + 1) * intervallo;
      if (a > 9999) return false;
      anno_ = static_cast<int>(a);
    }
    if (anno_ > 9999) return false;
    periodo_ = NumeroGiorno(anno_, 1, 1);
  } else if (f == "MONTHLY") {
    if (d0 != std::numeric_limits<int64_t>::min()) {
      GiornoCivile g0 = Civile(d0);
      int64_t wm = int64_t(g0.anno) * 12 + g0.mese - 1, mi = int64_t(anno_) * 12 + mese_ - 1;
      if (wm - 1 - mi >= 0) {
        mi += ((wm - 1 - mi) / intervallo + 1) * intervallo;
        if (mi / 12 > 9999) return false;
        anno_ = static_cast<int>(mi / 12);
        mese_ = static_cast<int>(mi % 12) + 1;
      }
    }
    periodo_ = NumeroGiorno(anno_, mese_, 1);
  } else if (f == "WEEKLY" || f == "DAILY") {
    int64_t lunghezza = 1;
    periodo_ = ns;
    if (f == "WEEKLY") {
      // Goes back to the first day of the start's week, so that intervals count calendar weeks. A
      // Thursday (4) with weeks from Monday (1) goes back (4 - 1 + 7) % 7 = 3 days. Days before
      // the start are discarded later in Prossimo.
      periodo_ = ns - (Settimana(ns) - regola_.InizioSettimana + 7) % 7;
      lunghezza = 7;
    }
    if (d0 != std::numeric_limits<int64_t>::min() && d0 - lunghezza - periodo_ >= 0)
      periodo_ += ((d0 - lunghezza - periodo_) / (intervallo * lunghezza) + 1) * intervallo * lunghezza;
    if (periodo_ > kUltimoGiorno) return false;
  } else {
    return false;
  }
  return true;
}

// Moves to the next period, or returns false and leaves the position alone when it would begin
// after year 9999.
bool WRecurrence::AvanzaPeriodo() {
  const std::string& f = regola_.Frequenza;
  const int64_t intervallo = regola_.Intervallo;
  if (f == "YEARLY") {
    if (anno_ + intervallo > 9999) return false;
    anno_ += static_cast<int>(intervallo);
    periodo_ = NumeroGiorno(anno_, 1, 1);
  } else if (f == "MONTHLY") {
    // Months are counted in one running number so that the year carries over: November 2024 is
    // 24298, and three more give 24301, which is year 2025 and remainder 1, February.
    int64_t mi = int64_t(anno_) * 12 + mese_ - 1 + intervallo;
    if (mi / 12 > 9999) return false;
    anno_ = static_cast<int>(mi / 12);
    mese_ = static_cast<int>(mi % 12) + 1;
    periodo_ = NumeroGiorno(anno_, mese_, 1);
  } else {
    int64_t passo = f == "WEEKLY" ? 7 * intervallo : intervallo;
    if (periodo_ + passo > kUltimoGiorno) return false;
    periodo_ += passo;
  }
  return true;
}

bool WRecurrence::Prossimo(int64_t& inizio) {
  if (stato_ == 2) return false;
  if (stato_ == 0) {
    // Finished unless NuovoPeriodo succeeds below, so each early return leaves the expansion
    // closed.
    stato_ = 2;
    if (!(s_ < e_) || (l_ && s_ > *l_)) return false;
    conteggio_ = 1;
    prodotti_ = 1;
    // The start is returned even if it does not match the rule or lies before da_, and it counts
    // as the first occurrence for COUNT and for massimo.
    inizio = s_;
    if (prodotti_ >= m_ || (regola_.Conteggio && *regola_.Conteggio == 1)) return true;
    if (NuovoPeriodo()) stato_ = 1;
    return true;
  }
  for (;;) {
    while (prossimo_ < candidati_.size()) {
      int64_t giorno = candidati_[prossimo_++];
      int64_t t = giorno * TicksPerGiorno + oraDelGiorno_;
      if (t <= s_) continue;
      // Candidates ascend, so the first one past the end settles the whole expansion. e_ is
      // exclusive, while the limit is inclusive.
      if (t >= e_ || (l_ && t > *l_)) {
        stato_ = 2;
        return false;
      }
      // Counted before the window check, so occurrences ahead of da_ use up COUNT although they
      // are not returned; prodotti_ counts those handed out.
      ++conteggio_;
      bool fineConteggio = regola_.Conteggio && conteggio_ >= *regola_.Conteggio;
      if (da_ && t < *da_) {
        if (fineConteggio) {
          stato_ = 2;
          return false;
        }
        continue;
      }
      ++prodotti_;
      if (fineConteggio || prodotti_ >= m_) stato_ = 2;
      inizio = t;
      return true;
    }
    // The next period with candidates.
    candidati_.clear();
    prossimo_ = 0;
    for (;;) {
      // The bound on consecutive empty periods ends rules that can find no day, such as the 30th
      // of February.
      if (esaurito_ || vuoti_ >= 5000 || periodo_ * TicksPerGiorno >= e_) {
        stato_ = 2;
        return false;
      }
      const std::string& f = regola_.Frequenza;
      int64_t fine = f == "YEARLY"    ? NumeroGiorno(anno_ + 1, 1, 1)
                     : f == "MONTHLY" ? periodo_ + WTempo::GiorniNelMese(anno_, mese_)
                     : f == "WEEKLY"  ? periodo_ + 7
                                      : periodo_ + 1;
      // fine is exclusive; the cap keeps a last week from running past 9999-12-31.
      fine = std::min(fine, kUltimoGiorno + 1);
      CampiGiorno g = CampiGiorno::Di(periodo_);
      while (g.n < fine) {
        if (!mesi_.empty() && !Contiene(mesi_, g.mese)) {
          // An excluded month is skipped in one step. The jump may pass the end of the period,
          // which simply ends the loop.
          g.MeseDopo();
          continue;
        }
        if (PassaCampi(g, regola_, mesi_, giorniMese_, giorni_)) candidati_.push_back(g.n);
        g.Avanza();
      }
      if (!regola_.Posizioni.empty() && !candidati_.empty()) {
        std::vector<int64_t> scelti;
        const int64_t quanti = static_cast<int64_t>(candidati_.size());
        // Positions count from 1, or from the back when negative: with 4 candidates, -1 picks
        // index 3. They apply to the full period, including days before the start.
        for (int p : regola_.Posizioni) {
          int64_t i = p > 0 ? p - 1 : quanti + p;
          if (i >= 0 && i < quanti) scelti.push_back(candidati_[static_cast<size_t>(i)]);
        }
        // Positions may be in any order and may meet on one day, as 1 and -4 do among 4
        // candidates; Prossimo needs ascending days without repeats.
        std::sort(scelti.begin(), scelti.end());
        scelti.erase(std::unique(scelti.begin(), scelti.end()), scelti.end());
        candidati_.swap(scelti);
      }
      // The period may advance before its candidates are used, because they are stored as absolute
      // day numbers.
      bool ancora = AvanzaPeriodo();
      if (candidati_.empty()) {
        ++vuoti_;
        if (!ancora) {
          stato_ = 2;
          return false;
        }
        continue;
      }
      vuoti_ = 0;
      esaurito_ = !ancora;  // the period just walked was the last representable one
      break;
    }
  }
}
