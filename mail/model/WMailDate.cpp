/*
 * Turns the text of a date header into a clock time with its offset, and writes such a value back
 * as header text. Reading goes through Manuale first, which splits the text into pieces and
 * forgives much. What it refuses goes to Ripiego, which tries Iso and then Generale, both moving a
 * Lettore cursor over the text. Each reader ends in Costruisci, the one place where ranges are
 * checked, so a reader may hand over raw numbers. A failure at any stage is an empty optional, and
 * no state is kept between calls.
 */
#include "mail/model/WMailDate.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "mail/model/WMimeTesto.h"

namespace {

// Lower case, because Mese lowers the input before comparing. The position is the zero-based month
// number.
constexpr std::array<const char*, 12> kMesi = {"jan", "feb", "mar", "apr", "may", "jun",
                                               "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<const char*, 7> kGiorni = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMesiScritti = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Fuso {
  const char* nome;
  int minuti;
};
// Minutes to add to UTC to get local time, shared by LeggiFuso and Zona. Abbreviations used in
// several countries have one fixed meaning here: "cst" is -360 and "bst" is 60.
constexpr Fuso kFusi[] = {
    {"ut", 0},      {"utc", 0},     {"gmt", 0},     {"z", 0},      {"wet", 0},   {"est", -300},
    {"edt", -240},  {"cst", -360},  {"cdt", -300},  {"mst", -420}, {"mdt", -360}, {"pst", -480},
    {"pdt", -420},  {"cet", 60},    {"met", 60},    {"bst", 60},   {"west", 60}, {"cest", 120},
    {"mest", 120},
};

// 840 minutes. LeggiFuso turns a larger numeric zone into UTC, while Costruisci refuses the whole
// date.
constexpr int kOffsetMassimo = 14 * 60;

// Month index of a piece (0..11), or -1: at least three characters whose first three, lower-cased,
// are in the table ("March" and "Mar" both count).
int Mese(std::string_view p) {
  // The three characters read next exist only after this check.
  if (p.size() < 3) return -1;
  const char a[3] = {WAscii::Minuscola(p[0]), WAscii::Minuscola(p[1]), WAscii::Minuscola(p[2])};
  for (int i = 0; i < 12; ++i)
    if (a[0] == kMesi[i][0] && a[1] == kMesi[i][1] && a[2] == kMesi[i][2]) return i;
  return -1;
}

bool Cifre(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A numeric zone, with the ±14-hour rule applied to the size of the offset whatever its sign.
int LeggiFuso(std::string_view p) {
  // Only the first five characters count. "-0530" gives hh 5, mm 30 and v 330, so the result is
  // -330.
  if (p.size() >= 5 && (p[0] == '+' || p[0] == '-') && Cifre(p.substr(1, 4))) {
    const int hh = (p[1] - '0') * 10 + (p[2] - '0');
    const int mm = (p[3] - '0') * 10 + (p[4] - '0');
    const int v = hh * 60 + mm;
    // "+1500" gives 900, which is over 840, so the date is kept and read as UTC.
    if (v > kOffsetMassimo) return 0;
    return p[0] == '-' ? -v : v;
  }
  for (const auto& f : kFusi)
    if (WAscii::Uguali(p, f.nome)) return f.minuti;
  return 0;
}

std::optional<WDataOraOffset> Costruisci(int anno, int mese, int giorno, int ora, int minuto, int secondo,
                                         int32_t frazione, int offset) {
  // Reached with a larger offset only from Iso and Generale, since LeggiFuso has already replaced
  // it with 0.
  if (offset > kOffsetMassimo || offset < -kOffsetMassimo) return std::nullopt;
  if (ora < 0 || ora > 23 || minuto < 0 || minuto > 59 || secondo < 0 || secondo > 59) return std::nullopt;
  int64_t ticks = 0;
  if (!WTempo::ProvaTicks(WDataCivile{anno, mese, giorno, ora, minuto, secondo, frazione}, ticks))
    return std::nullopt;
  // The ticks hold the local clock time, so the UTC instant is checked separately: local ticks 0
  // with an offset of +60 would fall below zero and is refused.
  const int64_t utc = ticks - int64_t(offset) * TicksPerMinuto;
  if (utc < 0 || utc > TicksMassimi) return std::nullopt;
  return WDataOraOffset{ticks, offset};
}

std::optional<WDataOraOffset> Manuale(std::string_view testo) {
  std::string pulito;
  pulito.reserve(testo.size());
  // Nesting depth of parenthesised comments, whose text is dropped. An unclosed "(" drops
  // everything after it, and a ")" at depth 0 is kept as ordinary text.
  int livello = 0;
  for (char c : testo) {
    if (c == '(') {
      ++livello;
      continue;
    }
    if (c == ')' && livello > 0) {
      --livello;
      continue;
    }
    if (livello > 0) continue;
    pulito.push_back(c == ',' ? ' ' : c);
  }
  // The pieces are views into pulito, which must not change from here on.
  std::vector<std::string_view> pezzi;
  std::string_view s = pulito;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && detail::SpazioAscii(static_cast<unsigned char>(s[i]))) ++i;
    const size_t a = i;
    while (i < s.size() && !detail::SpazioAscii(static_cast<unsigned char>(s[i]))) ++i;
    if (i > a) pezzi.push_back(s.substr(a, i - a));
  }
  if (!pezzi.empty()) {
    const auto c = static_cast<unsigned char>(pezzi[0][0]);
    // A leading word that is not a month is taken for a weekday and dropped. Bytes from 0x80 up
    // count as letters, so weekday names beginning with a non-ASCII character go too.
    const bool lettera = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c >= 0x80;
    if (lettera && Mese(pezzi[0]) < 0) pezzi.erase(pezzi.begin());
  }
  int n = 0;
  // Accepts the month before the day: "Jan 5 2024 10:00" is reordered to "5 Jan 2024 10:00". The
  // value in n is not used, only whether the piece is a number.
  if (pezzi.size() >= 2 && Mese(pezzi[0]) >= 0 && detail::LeggiIntero(pezzi[1], n)) std::swap(pezzi[0], pezzi[1]);
  // Day, month, year and time are all required; a date without a time is left to Ripiego.
  if (pezzi.size() < 4) return std::nullopt;
  int giorno, anno, ora, minuto, secondo = 0;
  if (!detail::LeggiIntero(pezzi[0], giorno)) return std::nullopt;
  const int mese = Mese(pezzi[1]);
  if (mese < 0) return std::nullopt;
  if (!detail::LeggiIntero(pezzi[2], anno)) return std::nullopt;
  // 49 becomes 2049 and 50 becomes 1950. Years of three or more digits stay as written.
  if (anno < 100) anno += anno < 50 ? 2000 : 1900;
  const std::string_view t = pezzi[3];
  const size_t c1 = t.find(':');
  // "Tue Jan 5 10:00:00 2024" gets no further than this, since its fourth piece is the year and
  // has no colon. Generale reads that form.
  if (c1 == std::string_view::npos) return std::nullopt;
  const size_t c2 = t.find(':', c1 + 1);
  if (!detail::LeggiIntero(t.substr(0, c1), ora)) return std::nullopt;
  if (!detail::LeggiIntero(t.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1),
                           minuto))
    return std::nullopt;
  if (c2 != std::string_view::npos) {
    std::string_view sec = t.substr(c2 + 1);
    if (const size_t c3 = sec.find(':'); c3 != std::string_view::npos) sec = sec.substr(0, c3);
    // Drops a fraction; with no dot, find gives npos and the text stays whole.
    sec = sec.substr(0, sec.find('.'));
    if (!detail::LeggiIntero(sec, secondo)) secondo = 0;
    // Lets a leap second through: 60 becomes 59, where Costruisci would refuse the date.
    if (secondo > 59) secondo = 59;
  }
  // A missing zone means UTC, and pieces after the fifth are ignored.
  const int offset = pezzi.size() >= 5 ? LeggiFuso(pezzi[4]) : 0;
  return Costruisci(anno, mese + 1, giorno, ora, minuto, secondo, 0, offset);
}

// ---------------------------------------------------------------------------------------------
// The fallback: ISO 8601 dates and date-times (with or without an offset), RFC 1123 / RFC 850 /
// asctime forms, "month/day/year" and "day month year" with an optional time. No zone means UTC.

class Lettore {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit Lettore(std::string_view s) : s_(s) {}
  bool Fine() const { return i_ >= s_.size(); }
  // The '\0' at the end lets Car and the callers test for a character without a bounds check of
  // their own.
  char Guarda() const { return Fine() ? '\0' : s_[i_]; }
  void Spazi() {
    while (!Fine() && (detail::SpazioAscii(static_cast<unsigned char>(s_[i_])) || s_[i_] == ',')) ++i_;
  }
  bool Car(char c) {
    if (Guarda() != c) return false;
    ++i_;
    return true;
  }
  // Between min and max digits.
  bool Numero(int min, int max, int& v) {
    size_t k = 0;
    v = 0;
    while (!Fine() && k < static_cast<size_t>(max) && s_[i_] >= '0' && s_[i_] <= '9') {
      v = v * 10 + (s_[i_] - '0');
      ++i_, ++k;
    }
    // A further digit after max is a failure, so "12345" is not read as 1234 when four are
    // allowed. The cursor stays where it stopped even on failure; callers that try another form
    // must go back with Vai.
    return k >= static_cast<size_t>(min) && !(k == static_cast<size_t>(max) && !Fine() && s_[i_] >= '0' && s_[i_] <= '9');
  }
  std::string_view Parola() {
    const size_t a = i_;
    while (!Fine() && ((s_[i_] >= 'a' && s_[i_] <= 'z') || (s_[i_] >= 'A' && s_[i_] <= 'Z'))) ++i_;
    return s_.substr(a, i_ - a);
  }
  size_t Pos() const { return i_; }
  void Vai(size_t p) { i_ = p; }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// "hh:mm[:ss[.fffffff]]"
bool Ora(Lettore& l, int& h, int& m, int& s, int32_t& frazione) {
  s = 0;
  frazione = 0;
  if (!l.Numero(1, 2, h) || !l.Car(':') || !l.Numero(2, 2, m)) return false;
  if (l.Car(':')) {
    if (!l.Numero(2, 2, s)) return false;
    if (l.Car('.') || l.Car(',')) {
      int cifre = 0;
      int32_t f = 0;
      while (!l.Fine() && l.Guarda() >= '0' && l.Guarda() <= '9') {
        // Seven decimals are kept and later digits are consumed without rounding. ".5" gives f 5
        // and cifre 1, and the six multiplications below make it 5000000.
        if (cifre < 7) f = f * 10 + (l.Guarda() - '0'), ++cifre;
        l.Car(l.Guarda());
      }
      if (cifre == 0) return false;
      while (cifre++ < 7) f *= 10;
      frazione = f;
    }
  }
  return true;
}

// Zone after a time: "Z", "±hh:mm", "±hhmm", "±hh", a name of the table, or nothing.
bool Zona(Lettore& l, int& offset) {
  offset = 0;
  l.Spazi();
  if (l.Fine()) return true;
  // Nothing may follow the zone: here and in the branches below, leftover text makes the whole
  // reading fail.
  if (l.Car('Z') || l.Car('z')) return l.Fine();
  const char segno = l.Guarda();
  if (segno == '+' || segno == '-') {
    l.Car(segno);
    int h, m = 0;
    if (!l.Numero(2, 2, h)) return false;
    if (l.Car(':')) {
      if (!l.Numero(2, 2, m)) return false;
    } else if (!l.Fine()) {
      if (!l.Numero(2, 2, m)) return false;
    }
    // "-03:30" gives -(3 * 60 + 30) = -210. For "+01" the minutes stay 0.
    offset = (segno == '-' ? -1 : 1) * (h * 60 + m);
    l.Spazi();
    return l.Fine();
  }
  const std::string_view nome = l.Parola();
  if (nome.empty()) return false;
  bool trovato = false;
  for (const auto& f : kFusi)
    if (WAscii::Uguali(nome, f.nome)) offset = f.minuti, trovato = true;
  l.Spazi();
  // An unknown name is a failure here, whereas LeggiFuso gives 0 for it.
  return trovato && l.Fine();
}

std::optional<WDataOraOffset> Iso(std::string_view s) {
  Lettore l(s);
  int anno, mese, giorno;
  // Exact digit counts: "2024-1-5" does not match.
  if (!l.Numero(4, 4, anno) || !l.Car('-') || !l.Numero(2, 2, mese) || !l.Car('-') || !l.Numero(2, 2, giorno))
    return std::nullopt;
  int h = 0, m = 0, sec = 0, offset = 0;
  int32_t fr = 0;
  // A date alone means midnight UTC.
  if (!l.Fine()) {
    if (!l.Car('T') && !l.Car('t') && !l.Car(' ')) return std::nullopt;
    if (!Ora(l, h, m, sec, fr) || !Zona(l, offset)) return std::nullopt;
  }
  return Costruisci(anno, mese, giorno, h, m, sec, fr, offset);
}

std::optional<WDataOraOffset> Generale(std::string_view s) {
  Lettore l(s);
  l.Spazi();
  // Optional weekday.
  const size_t inizio = l.Pos();
  std::string_view w = l.Parola();
  // The first word was already the month, so the cursor returns to it; any other word is skipped
  // as a weekday.
  if (!w.empty() && Mese(w) >= 0) l.Vai(inizio), w = {};
  l.Spazi();
  int anno = -1, mese = -1, giorno = -1;
  int a;
  const size_t p = l.Pos();
  if (l.Numero(1, 4, a)) {
    // The month comes first: "3/4/2024" is the fourth of March.
    if (l.Car('/')) {  // month/day/year
      int b, c;
      if (!l.Numero(1, 2, b) || !l.Car('/') || !l.Numero(4, 4, c)) return std::nullopt;
      mese = a, giorno = b, anno = c;
    } else {  // day month year, or day-month-year
      // The hyphens are optional, so "05-Jan-24" and "5 Jan 2024" take the same path.
      l.Car('-');
      l.Spazi();
      const std::string_view nm = l.Parola();
      // Mese gives -1 for no month, which becomes 0 here and is refused next.
      mese = Mese(nm) + 1;
      if (mese <= 0) return std::nullopt;
      l.Car('-');
      l.Spazi();
      if (!l.Numero(2, 4, anno)) return std::nullopt;
      if (anno < 100) anno += anno < 50 ? 2000 : 1900;
      giorno = a;
    }
  } else {
    l.Vai(p);
    // month day [time] year (asctime) or month day year.
    const std::string_view nm = l.Parola();
    mese = Mese(nm) + 1;
    if (mese <= 0) return std::nullopt;
    l.Spazi();
    if (!l.Numero(1, 2, giorno)) return std::nullopt;
    l.Spazi();
    const size_t q = l.Pos();
    int h, m, sec;
    int32_t fr;
    // The time is tried before the year. On "2024" Ora fails because a third digit follows "20",
    // and Vai(q) takes the cursor back to read it as the year.
    if (Ora(l, h, m, sec, fr)) {
      l.Spazi();
      if (!l.Numero(4, 4, anno)) return std::nullopt;
      int offset;
      if (!Zona(l, offset)) return std::nullopt;
      return Costruisci(anno, mese, giorno, h, m, sec, fr, offset);
    }
    l.Vai(q);
    if (!l.Numero(4, 4, anno)) return std::nullopt;
  }
  l.Spazi();
  int h = 0, m = 0, sec = 0, offset = 0;
  int32_t fr = 0;
  if (!l.Fine()) {
    if (!Ora(l, h, m, sec, fr)) return std::nullopt;
    if (!Zona(l, offset)) return std::nullopt;
  }
  return Costruisci(anno, mese, giorno, h, m, sec, fr, offset);
}

std::optional<WDataOraOffset> Ripiego(std::string_view testo) {
  // Iso does not skip leading spaces, so they must go first.
  const std::string_view t = detail::Trim(testo);
  if (t.empty()) return std::nullopt;
  if (auto d = Iso(t)) return d;
  return Generale(t);
}

void DueCifre(std::string& s, int v) {
  // Writes the last two digits only, and v must not be negative.
  s.push_back(static_cast<char>('0' + v / 10 % 10));
  s.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::optional<WDataOraOffset> WMailDate::Analizza(std::string_view testo) {
  if (detail::SoloSpazi(testo)) return std::nullopt;
  // Must come first: it accepts unknown zone names and odd seconds that the stricter readers
  // refuse.
  if (auto d = Manuale(testo)) return d;
  return Ripiego(testo);
}

std::string WMailDate::Fuso(int32_t offsetMinuti) {
  std::string s(1, offsetMinuti < 0 ? '-' : '+');
  // The sign is already written, so the digits come from the size: -210 gives "-", 3 and 30, hence
  // "-0330".
  const int a = std::abs(offsetMinuti);
  DueCifre(s, a / 60);
  DueCifre(s, a % 60);
  return s;
}

std::string WMailDate::DataIntestazione(const WDataOraOffset& data) {
  const WDataCivile c = WTempo::Civile(data.Ticks);
  std::string s;
  s.reserve(32);
  // The table starts at Sunday, so the weekday number must count from Sunday as 0.
  s += kGiorni[static_cast<size_t>(WTempo::GiornoSettimana(data.Ticks))];
  s += ", ";
  DueCifre(s, c.Giorno);
  s += ' ';
  s += kMesiScritti[static_cast<size_t>(c.Mese - 1)];
  s += ' ';
  // Two single digits and then two more keep the year four digits wide: 987 is written "0987".
  s += std::to_string(c.Anno / 1000 % 10) + std::to_string(c.Anno / 100 % 10);
  DueCifre(s, c.Anno % 100);
  s += ' ';
  DueCifre(s, c.Ora);
  s += ':';
  DueCifre(s, c.Minuto);
  s += ':';
  DueCifre(s, c.Secondo);
  s += ' ';
  s += Fuso(data.OffsetMinuti);
  return s;
}
