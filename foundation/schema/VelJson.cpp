/*
 * Turns values into indented JSON text and back, and holds the parts of the serialisation that
 * need no templates. The writer appends to a caller's string and derives commas and indentation
 * from one flag per open container. The reader walks a text view with one position and a stack of
 * levels that bounds nesting and gives errors their path; between two calls for a key or an
 * element the caller must consume exactly one value. The tree is built through that reader.
 */
#include "foundation/schema/VelJson.h"

#include <array>
#include <cmath>
#include <cstring>

#include "foundation/base/WUtf16.h"

namespace {

// 0: written as is; 1: needs an escape.
constexpr std::array<uint8_t, 256> TabellaSfuggi = [] {
  // Plain are 0x20 to 0x7E without the eight characters listed below; bytes from 0x80 are marked
  // too, so that Sfuggi decodes them instead of copying them.
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c >= 0x7F) ? 1 : 0;
  for (unsigned char c : std::string_view("\"\\&'+<>`")) t[c] = 1;
  return t;
}();

constexpr char Esa[] = "0123456789ABCDEF";

void Unita16(std::string& out, uint32_t u) {
  char b[6] = {'\\', 'u', Esa[(u >> 12) & 0xF], Esa[(u >> 8) & 0xF], Esa[(u >> 4) & 0xF], Esa[u & 0xF]};
  out.append(b, 6);
}

void Due(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

void Offset(std::string& out, int32_t minuti) {
  out.push_back(minuti < 0 ? '-' : '+');
  // The sign is out already, so the magnitude is split as a positive number: -90 gives "-01:30"
  // and 0 gives "+00:00".
  if (minuti < 0) minuti = -minuti;
  Due(out, minuti / 60);
  out.push_back(':');
  Due(out, minuti % 60);
}

void Civile(std::string& out, int64_t ticks) {
  WDataCivile c = WTempo::Civile(ticks);
  Due(out, c.Anno / 100);
  Due(out, c.Anno % 100);
  out.push_back('-');
  Due(out, c.Mese);
  out.push_back('-');
  Due(out, c.Giorno);
  out.push_back('T');
  Due(out, c.Ora);
  out.push_back(':');
  Due(out, c.Minuto);
  out.push_back(':');
  Due(out, c.Secondo);
  if (c.Frazione != 0) {
    char f[8];
    int32_t v = c.Frazione;
    // Digits are filled from the right so leading zeros survive, then trailing zeros are cut:
    // 1200000 becomes ".12" and 50 becomes ".000005".
    for (int i = 6; i >= 0; --i) {
      f[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int n = 7;
    while (n > 1 && f[n - 1] == '0') --n;
    out.push_back('.');
    out.append(f, n);
  }
}

// The length test comes first, so callers may ask past the end; on false v may hold a partial
// value.
bool Cifre(std::string_view s, size_t pos, size_t n, int& v) {
  if (pos + n > s.size()) return false;
  v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

enum class Suffisso { Nessuno, Z, Offset };

// Parses every accepted date form: the clock time in ticks and the suffix.
bool Analizza(std::string_view s, int64_t& ticks, Suffisso& suf, int32_t& offsetMinuti) {
  // Ten characters are a bare date. 42 is the longest form: 19 up to the seconds, a point with 16
  // digits, and a six-character offset.
  if (s.size() < 10 || s.size() > 42) return false;
  WDataCivile c;
  if (!Cifre(s, 0, 4, c.Anno) || s[4] != '-' || !Cifre(s, 5, 2, c.Mese) || s[7] != '-' ||
      !Cifre(s, 8, 2, c.Giorno))
    return false;
  suf = Suffisso::Nessuno;
  offsetMinuti = 0;
  if (s.size() > 10) {
    // Hours and minutes are both required once there is a 'T'. The size test must stay before
    // s[13], which a text ending after the hours does not have.
    if (s[10] != 'T' || !Cifre(s, 11, 2, c.Ora) || s.size() < 16 || s[13] != ':' ||
        !Cifre(s, 14, 2, c.Minuto))
      return false;
    size_t p = 16;
    if (p < s.size() && s[p] == ':') {
      if (!Cifre(s, p + 1, 2, c.Secondo)) return false;
      p += 3;
      if (p < s.size() && s[p] == '.') {
        ++p;
        size_t inizio = p;
        int32_t f = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          // Digits after the seventh are counted but dropped, not rounded.
          if (p - inizio < 7) f = f * 10 + (s[p] - '0');
          ++p;
        }
        size_t n = p - inizio;
        if (n < 1 || n > 16) return false;
        // Scales a short fraction to seven digits: ".5" has f = 5 and n = 1, so six rounds give
        // 5000000.
        for (size_t k = n; k < 7; ++k) f *= 10;
        c.Frazione = f;
      }
    }
    if (p < s.size()) {
      if (s[p] == 'Z') {
        suf = Suffisso::Z;
        ++p;
      } else if (s[p] == '+' || s[p] == '-') {
        bool meno = s[p] == '-';
        int oh = 0, om = 0;
        if (!Cifre(s, p + 1, 2, oh)) return false;
        p += 3;
        if (p < s.size()) {
          if (s[p] != ':' || !Cifre(s, p + 1, 2, om)) return false;
          p += 3;
        }
        // The widest offset accepted is 14:00 either way; "-05:30" gives -330 minutes.
        if (oh > 14 || om > 59 || (oh == 14 && om != 0)) return false;
        suf = Suffisso::Offset;
        offsetMinuti = (meno ? -1 : 1) * (oh * 60 + om);
      } else {
        return false;
      }
    }
    if (p != s.size()) return false;
    if (c.Ora > 23 || c.Minuto > 59 || c.Secondo > 59) return false;
  }
  return WTempo::ProvaTicks(c, ticks);
}

bool UtcValido(int64_t t) { return t >= 0 && t <= TicksMassimi; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

void VelJsonScrittore::Sfuggi(std::string& out, std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    size_t j = i;
    while (j < n && !TabellaSfuggi[static_cast<unsigned char>(s[j])]) ++j;
    out.append(s.data() + i, j - i);
    if (j >= n) break;
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out.append("\\\\"); break;
        case '\b': out.append("\\b"); break;
        case '\t': out.append("\\t"); break;
        case '\n': out.append("\\n"); break;
        case '\f': out.append("\\f"); break;
        case '\r': out.append("\\r"); break;
        default: Unita16(out, c);
      }
      i = j + 1;
      continue;
    }
    // A byte that is no UTF-8 stands for the replacement character.
    size_t fine = j;
    // Prossimo moves fine past the bytes it decoded; the loop resumes there, so it must advance
    // for the scan to end.
    char32_t cp = WUtf16::Prossimo(s, fine);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      Unita16(out, 0xD800 + (cp >> 10));
      Unita16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      Unita16(out, cp);
    }
    i = fine;
  }
}

void VelJsonScrittore::Rientro() {
  // Indents by the containers open now, so the closing methods pop their level first and the
  // bracket lines up with the line that opened it.
  out_.push_back('\n');
  out_.append(2 * pieni_.size(), ' ');
}

void VelJsonScrittore::PrimaDelValore() {
  // A value after a key stays on the key's line, since the key has already placed the comma and
  // indent; an array element places its own.
  if (dopoChiave_) {
    dopoChiave_ = false;
    return;
  }
  if (pieni_.empty()) return;
  if (pieni_.back()) out_.push_back(',');
  pieni_.back() = true;
  Rientro();
}

void VelJsonScrittore::ApriOggetto() {
  // Must run before the push, so that the comma and flag belong to the enclosing container.
  PrimaDelValore();
  if (static_cast<int>(pieni_.size()) >= massima_)
    throw WArgomentoNonValido("JSON: annidamento oltre " + std::to_string(massima_) + " livelli");
  out_.push_back('{');
  pieni_.push_back(false);
}

void VelJsonScrittore::ChiudiOggetto() {
  // Needs an open container, since back() on an empty stack is undefined. An empty object keeps
  // its braces together as "{}".
  bool pieno = pieni_.back();
  pieni_.pop_back();
  if (pieno) Rientro();
  out_.push_back('}');
}

void VelJsonScrittore::ApriArray() {
  PrimaDelValore();
  if (static_cast<int>(pieni_.size()) >= massima_)
    throw WArgomentoNonValido("JSON: annidamento oltre " + std::to_string(massima_) + " livelli");
  out_.push_back('[');
  pieni_.push_back(false);
}

void VelJsonScrittore::ChiudiArray() {
  bool pieno = pieni_.back();
  pieni_.pop_back();
  if (pieno) Rientro();
  out_.push_back(']');
}

void VelJsonScrittore::ChiaveGrezza(std::string_view k) {
  // The text is copied unescaped, so a quote in k would end the key early. The flag set at the end
  // makes the next value skip its own comma and line break.
  if (pieni_.back()) out_.push_back(',');
  pieni_.back() = true;
  Rientro();
  out_.push_back('"');
  out_.append(k);
  out_.append("\": ");
  dopoChiave_ = true;
}

void VelJsonScrittore::Chiave(std::string_view k) {
  if (pieni_.back()) out_.push_back(',');
  pieni_.back() = true;
  Rientro();
  out_.push_back('"');
  Sfuggi(out_, k);
  out_.append("\": ");
  dopoChiave_ = true;
}

void VelJsonScrittore::Stringa(std::string_view t) {
  PrimaDelValore();
  out_.push_back('"');
  Sfuggi(out_, t);
  out_.push_back('"');
}

void VelJsonScrittore::StringaGrezza(std::string_view t) {
  PrimaDelValore();
  out_.push_back('"');
  out_.append(t);
  out_.push_back('"');
}

void VelJsonScrittore::Bool(bool v) {
  PrimaDelValore();
  out_.append(v ? "true" : "false");
}

void VelJsonScrittore::Intero(int64_t v) {
  PrimaDelValore();
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

void VelJsonScrittore::Double(double v) {
  // Tested before anything is appended, so a refused number leaves the text and the flags
  // unchanged.
  if (!std::isfinite(v)) throw WArgomentoNonValido("JSON: numero non finito");
  PrimaDelValore();
  char b[40];
  auto r = std::to_chars(b, b + sizeof b, v);
  out_.append(b, r.ptr);
}

void VelJsonScrittore::Null() {
  PrimaDelValore();
  out_.append("null");
}

void VelJsonScrittore::DataOra(const WDataOra& d) {
  PrimaDelValore();
  out_.push_back('"');
  out_.append(VelJsonTestoData(d));
  out_.push_back('"');
}

void VelJsonScrittore::DataOraOffset(const WDataOraOffset& d) {
  PrimaDelValore();
  out_.push_back('"');
  out_.append(VelJsonTestoDataOffset(d));
  out_.push_back('"');
}

std::string VelJsonTestoData(const WDataOra& d) {
  std::string out;
  Civile(out, d.Ticks);
  switch (d.Tipo) {
    case WTipoData::Utc: out.push_back('Z'); break;
    case WTipoData::Locale:
      // The local offset depends on the instant, so the wall-clock ticks are first turned into
      // UTC; the quotient is in minutes, as Offset expects.
      Offset(out, WTempo::OffsetLocale(WTempo::UtcDaLocale(d.Ticks)) / 60);
      break;
    case WTipoData::NonSpecificato: break;
  }
  return out;
}

std::string VelJsonTestoDataOffset(const WDataOraOffset& d) {
  std::string out;
  Civile(out, d.Ticks);
  Offset(out, d.OffsetMinuti);
  return out;
}

bool VelJsonAnalizzaData(std::string_view testo, WDataOra& out) {
  int64_t t;
  Suffisso suf;
  int32_t off;
  if (!Analizza(testo, t, suf, off)) return false;
  switch (suf) {
    case Suffisso::Nessuno: out = WDataOra{t, WTipoData::NonSpecificato}; return true;
    case Suffisso::Z: out = WDataOra::Utc(t); return true;
    case Suffisso::Offset: {
      // The offset is removed to reach UTC, then the instant is moved to this machine's zone:
      // 12:00+02:00 is 10:00 UTC. The written offset itself is not kept.
      int64_t utc = t - int64_t(off) * TicksPerMinuto;
      if (!UtcValido(utc)) return false;
      int64_t loc = WTempo::LocaleDaUtc(utc);
      if (!UtcValido(loc)) return false;
      out = WDataOra::Locale(loc);
      return true;
    }
  }
  return false;
}

bool VelJsonAnalizzaDataOffset(std::string_view testo, WDataOraOffset& out) {
  int64_t t;
  Suffisso suf;
  int32_t off;
  if (!Analizza(testo, t, suf, off)) return false;
  // Without a suffix the text is taken as local time; with Z the offset stays 0 from Analizza. The
  // clock ticks are stored as written, and only their instant is range-checked.
  if (suf == Suffisso::Nessuno) off = WTempo::OffsetLocale(WTempo::UtcDaLocale(t)) / 60;
  if (!UtcValido(t - int64_t(off) * TicksPerMinuto)) return false;
  out = WDataOraOffset{t, off};
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reader

VelJsonLettore::VelJsonLettore(std::string_view testo, int profonditaMassima)
    : s_(testo), massima_(profonditaMassima) {
  livelli_.reserve(8);
}

void VelJsonLettore::SaltaSpazi() noexcept {
  while (p_ < s_.size()) {
    char c = s_[p_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++p_;
  }
}

std::string VelJsonLettore::Percorso() const {
  std::string p = "$";
  for (const auto& l : livelli_) {
    // A level that has not yet yielded a key or element has no position to name, so the path stops
    // at its container: an error just after the bracket in {"a":[ gives "$.a".
    if (l.primo) break;
    if (l.oggetto) {
      p.push_back('.');
      p.append(l.chiave);
    } else {
      p.push_back('[');
      p.append(std::to_string(l.indice));
      p.push_back(']');
    }
  }
  return p;
}

void VelJsonLettore::ErroreA(size_t pos, std::string_view motivo) const {
  if (pos > s_.size()) pos = s_.size();
  size_t riga = 1, inizioRiga = 0;
  for (size_t i = 0; i < pos; ++i)
    if (s_[i] == '\n') ++riga, inizioRiga = i + 1;
  size_t colonna = pos - inizioRiga + 1;
  std::string percorso = Percorso();
  std::string m = "JSON non valido in " + percorso + " (riga " + std::to_string(riga) +
                  ", posizione " + std::to_string(colonna) + "): ";
  m.append(motivo);
  throw VelJsonErrore(std::move(m), std::move(percorso), riga, colonna);
}

// Uses inizio_ rather than p_, so a value already consumed, such as a number out of range, is
// still reported at its first byte.
void VelJsonLettore::Errore(std::string_view motivo) const { ErroreA(inizio_, motivo); }

VelJsonLettore::Tipo VelJsonLettore::Guarda() {
  SaltaSpazi();
  // Nothing but white space is consumed, so Guarda may be repeated. The kind comes from the first
  // character alone: "tru" counts as Vero until Letterale compares the whole word.
  inizio_ = p_;
  if (p_ >= s_.size()) ErroreA(p_, "fine del testo inattesa");
  char c = s_[p_];
  switch (c) {
    case '{': return Tipo::Oggetto;
    case '[': return Tipo::Array;
    case '"': return Tipo::Stringa;
    case 't': return Tipo::Vero;
    case 'f': return Tipo::Falso;
    case 'n': return Tipo::Null;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return Tipo::Numero;
      ErroreA(p_, "carattere inatteso");
  }
}

void VelJsonLettore::Letterale(std::string_view parola) {
  // Near the end substr gives a shorter piece, which cannot match. "truex" passes here and fails
  // when the caller next looks for a comma, a bracket or the end.
  if (s_.substr(p_, parola.size()) != parola) ErroreA(p_, "valore non riconosciuto");
  p_ += parola.size();
}

bool VelJsonLettore::ProvaNull() {
  if (Guarda() != Tipo::Null) return false;
  Letterale("null");
  return true;
}

bool VelJsonLettore::LeggiBool() {
  switch (Guarda()) {
    case Tipo::Vero: Letterale("true"); return true;
    case Tipo::Falso: Letterale("false"); return false;
    default: Errore("atteso true o false");
  }
}

void VelJsonLettore::StringaGrezza(std::string& out) {
  out.clear();
  ++p_;  // the opening quote
  const size_t n = s_.size();
  while (true) {
    size_t j = p_;
    while (j < n) {
      auto c = static_cast<unsigned char>(s_[j]);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
      ++j;
    }
    out.append(s_.data() + p_, j - p_);
    p_ = j;
    if (p_ >= n) ErroreA(p_, "stringa non chiusa");
    auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c < 0x20) ErroreA(p_, "carattere di controllo non ammesso in una stringa");
    if (c >= 0x80) {
      char32_t cp;
      // A length of 0 means a malformed sequence. Unlike the writer, which substitutes a
      // character, the reader refuses it.
      size_t len = WUtf16::Sequenza(s_, p_, cp);
      if (len == 0) ErroreA(p_, "UTF-8 non valido");
      out.append(s_.data() + p_, len);
      p_ += len;
      continue;
    }
    // Backslash.
    if (p_ + 1 >= n) ErroreA(p_, "sequenza di escape incompleta");
    char e = s_[p_ + 1];
    switch (e) {
      case '"': out.push_back('"'); p_ += 2; continue;
      case '\\': out.push_back('\\'); p_ += 2; continue;
      case '/': out.push_back('/'); p_ += 2; continue;
      case 'b': out.push_back('\b'); p_ += 2; continue;
      case 'f': out.push_back('\f'); p_ += 2; continue;
      case 'n': out.push_back('\n'); p_ += 2; continue;
      case 'r': out.push_back('\r'); p_ += 2; continue;
      case 't': out.push_back('\t'); p_ += 2; continue;
      case 'u': break;
      default: ErroreA(p_, "sequenza di escape non valida");
    }
    auto esa4 = [&](size_t pos, uint32_t& u) {
      if (pos + 4 > n) return false;
      u = 0;
      for (size_t k = 0; k < 4; ++k) {
        char h = s_[pos + k];
        u <<= 4;
        if (h >= '0' && h <= '9') u |= h - '0';
        else if (h >= 'a' && h <= 'f') u |= h - 'a' + 10;
        else if (h >= 'A' && h <= 'F') u |= h - 'A' + 10;
        else return false;
      }
      return true;
    };
    uint32_t u;
    if (!esa4(p_ + 2, u)) ErroreA(p_, "sequenza \\u non valida");
    size_t fine = p_ + 6;
    char32_t cp = u;
    if (u >= 0xD800 && u <= 0xDBFF) {
      uint32_t basso;
      if (fine + 6 > n || s_[fine] != '\\' || s_[fine + 1] != 'u' || !esa4(fine + 2, basso) ||
          basso < 0xDC00 || basso > 0xDFFF)
        ErroreA(p_, "surrogato UTF-16 isolato");
      cp = 0x10000 + ((u - 0xD800) << 10) + (basso - 0xDC00);
      fine += 6;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      ErroreA(p_, "surrogato UTF-16 isolato");
    }
    WUtf16::Aggiungi(out, cp);
    p_ = fine;
  }
}

std::string VelJsonLettore::LeggiStringa() {
  std::string s;
  LeggiStringa(s);
  return s;
}

void VelJsonLettore::LeggiStringa(std::string& out) {
  if (Guarda() != Tipo::Stringa) Errore("attesa una stringa");
  StringaGrezza(out);
}

std::string_view VelJsonLettore::LeggiNumero() {
  if (Guarda() != Tipo::Numero) Errore("atteso un numero");
  const size_t n = s_.size();
  size_t i = p_;
  auto cifra = [&](size_t k) { return k < n && s_[k] >= '0' && s_[k] <= '9'; };
  if (s_[i] == '-') ++i;
  if (!cifra(i)) ErroreA(i, "numero non valido");
  // A leading zero stands alone: for "012" the number ends after "0" and the 1 makes the caller's
  // next check fail.
  if (s_[i] == '0')
    ++i;
  else
    while (cifra(i)) ++i;
  if (i < n && s_[i] == '.') {
    ++i;
    if (!cifra(i)) ErroreA(i, "numero non valido");
    while (cifra(i)) ++i;
  }
  if (i < n && (s_[i] == 'e' || s_[i] == 'E')) {
    ++i;
    if (i < n && (s_[i] == '+' || s_[i] == '-')) ++i;
    if (!cifra(i)) ErroreA(i, "numero non valido");
    while (cifra(i)) ++i;
  }
  // The result is a view into the source text, so it lives only as long as that text.
  std::string_view t = s_.substr(p_, i - p_);
  p_ = i;
  return t;
}

int64_t VelJsonLettore::LeggiIntero(int64_t minimo, int64_t massimo) {
  if (Guarda() != Tipo::Numero) Errore("atteso un numero intero");
  std::string_view t = LeggiNumero();
  if (t.find_first_of(".eE") != std::string_view::npos)
    Errore("atteso un numero intero (senza frazione ne' esponente)");
  int64_t v = 0;
  // The grammar has been checked, so what can still fail is the size: beyond 64 bits or outside
  // the inclusive bounds.
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (r.ec != std::errc() || v < minimo || v > massimo) Errore("numero fuori intervallo");
  return v;
}

double VelJsonLettore::LeggiDouble() {
  std::string_view t = LeggiNumero();
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // from_chars uses this one code for too large and too small and leaves v alone, so the
  // exponent's sign decides: 1e-400 gives 0, 1e400 fails.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is not a finite value.
    size_t e = t.find_first_of("eE");
    if (e != std::string_view::npos && e + 1 < t.size() && t[e + 1] == '-')
      return t[0] == '-' ? -0.0 : 0.0;
    Errore("numero non finito");
  }
  if (r.ec != std::errc() || !std::isfinite(v)) Errore("numero non valido");
  return v;
}

void VelJsonLettore::ApriOggetto() {
  if (Guarda() != Tipo::Oggetto) Errore("atteso un oggetto");
  if (static_cast<int>(livelli_.size()) >= massima_)
    Errore("annidamento oltre " + std::to_string(massima_) + " livelli");
  ++p_;
  livelli_.push_back(Livello{true, true, 0, {}});
}

bool VelJsonLettore::ProssimaChiave(std::string& chiave) {
  // The reference dies with pop_back, so the closing path returns at once. Values read between two
  // calls push and pop their own levels, which leaves this object on top again.
  Livello& l = livelli_.back();
  SaltaSpazi();
  if (p_ >= s_.size()) ErroreA(p_, "fine del testo inattesa: oggetto non chiuso");
  char c = s_[p_];
  if (c == '}') {
    ++p_;
    livelli_.pop_back();
    return false;
  }
  // The closing brace is tested before the comma, not after it, so {"a":1,} fails for want of a
  // quoted key.
  if (!l.primo) {
    if (c != ',') ErroreA(p_, "attesa una virgola o }");
    ++p_;
    SaltaSpazi();
  }
  if (p_ >= s_.size() || s_[p_] != '"') ErroreA(p_, "attesa una chiave tra virgolette");
  StringaGrezza(chiave);
  l.chiave = chiave;
  l.primo = false;
  SaltaSpazi();
  if (p_ >= s_.size() || s_[p_] != ':') ErroreA(p_, "attesi i due punti dopo la chiave");
  ++p_;
  return true;
}

void VelJsonLettore::ApriArray() {
  if (Guarda() != Tipo::Array) Errore("atteso un array");
  if (static_cast<int>(livelli_.size()) >= massima_)
    Errore("annidamento oltre " + std::to_string(massima_) + " livelli");
  ++p_;
  livelli_.push_back(Livello{false, true, 0, {}});
}

bool VelJsonLettore::ProssimoElemento() {
  Livello& l = livelli_.back();
  SaltaSpazi();
  if (p_ >= s_.size()) ErroreA(p_, "fine del testo inattesa: array non chiuso");
  char c = s_[p_];
  // primo drops while indice is 0, so the first element is reported as [0]; later ones advance the
  // index with the comma.
  if (l.primo) {
    if (c == ']') {
      ++p_;
      livelli_.pop_back();
      return false;
    }
    l.primo = false;
    return true;
  }
  if (c == ']') {
    ++p_;
    livelli_.pop_back();
    return false;
  }
  if (c != ',') ErroreA(p_, "attesa una virgola o ]");
  // A closing bracket after this comma is not tested here: [1,] returns true and the caller's
  // Guarda rejects the bracket as a character that starts no value.
  ++p_;
  ++l.indice;
  return true;
}

void VelJsonLettore::Salta() {
  // Skipped content passes through the same parsing as wanted content, so malformed text under an
  // unknown key is still an error; strings are decoded and dropped.
  switch (Guarda()) {
    case Tipo::Oggetto: {
      ApriOggetto();
      std::string k;
      while (ProssimaChiave(k)) Salta();
      return;
    }
    case Tipo::Array:
      ApriArray();
      while (ProssimoElemento()) Salta();
      return;
    case Tipo::Stringa: {
      std::string t;
      StringaGrezza(t);
      return;
    }
    case Tipo::Numero: LeggiNumero(); return;
    case Tipo::Vero: Letterale("true"); return;
    case Tipo::Falso: Letterale("false"); return;
    case Tipo::Null: Letterale("null"); return;
  }
}

void VelJsonLettore::Termina() {
  // Without this, text after the first value, as in {} {}, would go unnoticed.
  SaltaSpazi();
  if (p_ != s_.size()) ErroreA(p_, "testo dopo il valore");
}

// ---------------------------------------------------------------------------------------------

const VelJsonValore* VelJsonValore::Membro(std::string_view chiave) const {
  for (const auto& [k, v] : Membri)
    if (k == chiave) return &v;
  return nullptr;
}

VelJsonValore VelJsonValore::Leggi(std::string_view testo) {
  VelJsonLettore r(testo);
  VelJsonValore v = Leggi(r);
  r.Termina();
  return v;
}

// Recursion is bounded by the reader's depth limit.
VelJsonValore VelJsonValore::Leggi(VelJsonLettore& r) {
  VelJsonValore v;
  v.Tipo = r.Guarda();
  switch (v.Tipo) {
    case VelJsonLettore::Tipo::Oggetto: {
      r.ApriOggetto();
      std::string k;
      while (r.ProssimaChiave(k)) {
        VelJsonValore figlio = Leggi(r);
        bool sostituito = false;
        // {"a":1,"b":2,"a":3} ends with a = 3 ahead of b = 2. The search makes a very wide object
        // cost quadratic time.
        for (auto& m : v.Membri)
          if (m.first == k) {
            m.second = std::move(figlio);
            sostituito = true;
            break;
          }
        if (!sostituito) v.Membri.emplace_back(k, std::move(figlio));
      }
      break;
    }
    case VelJsonLettore::Tipo::Array:
      r.ApriArray();
      while (r.ProssimoElemento()) v.Elementi.push_back(Leggi(r));
      break;
    case VelJsonLettore::Tipo::Stringa: r.LeggiStringa(v.Testo); break;
    case VelJsonLettore::Tipo::Numero: v.Testo = std::string(r.LeggiNumero()); break;
    case VelJsonLettore::Tipo::Vero:
    case VelJsonLettore::Tipo::Falso: v.Booleano = r.LeggiBool(); break;
    case VelJsonLettore::Tipo::Null: r.ProvaNull(); break;
  }
  return v;
}

// ---------------------------------------------------------------------------------------------

bool velschema_detail::EnumDaTesto(std::string_view t, const VelVoceEnum* voci, size_t n,
                                   int64_t minimo, int64_t massimo, int64_t& numero) {
  // Three passes in order: exact name, number, then name without regard to ASCII case. numero is
  // written only on success.
  auto spazio = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!t.empty() && spazio(t.front())) t.remove_prefix(1);
  while (!t.empty() && spazio(t.back())) t.remove_suffix(1);
  for (size_t i = 0; i < n; ++i)
    if (voci[i].Nome == t) {
      numero = voci[i].Numero;
      return true;
    }
  {
    std::string_view d = t;
    if (!d.empty() && (d[0] == '+' || d[0] == '-')) d.remove_prefix(1);
    if (!d.empty() && d.find_first_not_of("0123456789") == std::string_view::npos) {
      // from_chars takes a minus but not a plus, so "+5" starts at the 5.
      const char* a = t.data() + (t[0] == '+' ? 1 : 0);
      int64_t v = 0;
      auto r = std::from_chars(a, t.data() + t.size(), v);
      // Text shaped like a number is settled here and not tried against the names again; the
      // number need not belong to an entry, only fit the bounds.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size() || v < minimo || v > massimo)
        return false;
      numero = v;
      return true;
    }
  }
  auto uguali = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  };
  size_t trovati = 0;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i)
    if (uguali(voci[i].Nome, t)) {
      ++trovati;
      v = voci[i].Numero;
    }
  // With entries Rosso and ROSSO, "rosso" matches twice and is refused rather than picked by
  // order.
  if (trovati != 1) return false;
  numero = v;
  return true;
}

void VelJson::ScriviTutto(std::ostream& flusso, std::string_view testo) {
  constexpr size_t Passo = 16 * 1024;
  for (size_t i = 0; i < testo.size(); i += Passo)
    flusso.write(testo.data() + i, static_cast<std::streamsize>(std::min(Passo, testo.size() - i)));
  if (!flusso) throw WErroreIO("JSON: scrittura nel flusso non riuscita");
}

std::string VelJson::LeggiTutto(std::istream& flusso) {
  constexpr size_t Passo = 16 * 1024;
  std::string out;
  char buf[Passo];
  // The last, short read sets both eof and fail, yet gcount still tells how many bytes came; hence
  // only bad() counts as an error.
  while (flusso) {
    flusso.read(buf, Passo);
    out.append(buf, static_cast<size_t>(flusso.gcount()));
  }
  if (flusso.bad()) throw WErroreIO("JSON: lettura dal flusso non riuscita");
  return out;
}
