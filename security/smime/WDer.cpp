/*
 * Decodes BER elements from a byte span without copying, and builds DER from the inside out. On
 * the reading side a cursor moves over the span: the header decoder checks bounds first, the
 * measuring step finds where the element ends, and only then does the cursor advance. Entering a
 * constructed element yields a child reader over its content, one level deeper, while the parent
 * already stands past it. On the writing side each open element is a buffered level on a stack.
 * Closing it computes the length and appends the result to the level below, so opens and closes
 * must balance before the bytes are taken.
 */
#include "security/smime/WDer.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "foundation/base/WTempo.h"

namespace {

[[noreturn]] void DerRotto(const char* cosa) { throw WDerException(std::string("struttura DER non valida: ") + cosa); }

std::string DerTagTesto(uint8_t t) {
  static const char* cifre = "0123456789abcdef";
  std::string s = "0x";
  s += cifre[t >> 4];
  s += cifre[t & 15];
  return s;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DerGiorniDaEpoca(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls at the end of the year. For 1970-01-01
  // this gives y = 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

WDerLettore::WDerLettore(std::span<const uint8_t> dati, int profondita) : dati_(dati), profondita_(profondita) {
  if (profondita_ > ProfonditaMassima) DerRotto("annidamento troppo profondo");
}

// Decodes one header at pos, without moving any cursor. For a multi-octet tag only the first octet
// is kept in t.tag; the rest is skipped but counted in lunghezzaTesta.
WDerLettore::Testa WDerLettore::LeggiTesta(std::span<const uint8_t> dati, size_t pos) {
  Testa t;
  const size_t n = dati.size();
  if (pos >= n) DerRotto("elemento mancante");
  t.tag = dati[pos];
  size_t p = pos + 1;
  if ((t.tag & 0x1F) == 0x1F) {
    // High tag number: base-128 octets, the last with the high bit clear.
    int cifre = 0;
    while (true) {
      if (p >= n) DerRotto("etichetta troncata");
      const uint8_t b = dati[p++];
      if (++cifre > 4) DerRotto("etichetta troppo lunga");
      if ((b & 0x80) == 0) break;
    }
  }
  if (p >= n) DerRotto("lunghezza mancante");
  const uint8_t l = dati[p++];
  if (l < 0x80) {
    t.lunghezza = l;
  } else if (l == 0x80) {
    // Only constructed content is made of elements, so only there can an end marker of two zero
    // octets be told apart from data.
    if ((t.tag & 0x20) == 0) DerRotto("lunghezza indefinita in un elemento primitivo");
    t.indefinita = true;
  } else {
    const int k = l & 0x7F;
    // Four octets hold lengths up to 2^32 - 1. For example 82 01 00 gives k = 2 and v = 256.
    if (k > 4) DerRotto("lunghezza troppo grande");
    size_t v = 0;
    for (int i = 0; i < k; ++i) {
      if (p >= n) DerRotto("lunghezza troncata");
      v = (v << 8) | dati[p++];
    }
    t.lunghezza = v;
  }
  t.lunghezzaTesta = p - pos;
  // p never exceeds n here, so n - p cannot wrap, whereas p + lunghezza could overflow where
  // size_t has 32 bits.
  if (!t.indefinita && t.lunghezza > n - p) DerRotto("elemento troncato");
  return t;
}

// Returns the whole size of the element, header and end marker included. 30 80 02 01 05 00 00
// measures 2 + 3 + 2 = 7. Definite elements are skipped in one step, so their inner structure is
// checked only when a reader enters them.
size_t WDerLettore::Misura(std::span<const uint8_t> dati, size_t pos, int profondita) {
  const Testa t = LeggiTesta(dati, pos);
  if (!t.indefinita) return t.lunghezzaTesta + t.lunghezza;
  // Indefinite length: walk the content with a counter of open indefinite elements.
  size_t p = pos + t.lunghezzaTesta;
  int aperti = 1;
  while (aperti > 0) {
    // This test must precede LeggiTesta, which would take the two zero octets for an empty element
    // with tag 0. If the marker is missing, the walk reaches the end of the data and LeggiTesta
    // throws.
    if (p + 1 < dati.size() && dati[p] == 0 && dati[p + 1] == 0) {
      p += 2;
      --aperti;
      continue;
    }
    const Testa f = LeggiTesta(dati, p);
    if (f.indefinita) {
      // Open elements are added to the reader's own depth, so nesting found while measuring obeys
      // the same limit as nested readers.
      if (profondita + aperti >= ProfonditaMassima) DerRotto("annidamento troppo profondo");
      ++aperti;
      p += f.lunghezzaTesta;
    } else {
      p += f.lunghezzaTesta + f.lunghezza;
    }
  }
  return p - pos;
}

uint8_t WDerLettore::ProssimoTag() const {
  if (Fine()) DerRotto("elemento mancante");
  return dati_[pos_];
}

bool WDerLettore::Prossimo(uint8_t tag) const noexcept { return !Fine() && dati_[pos_] == tag; }

// The view covers the complete encoding, header included, and points into the source bytes, which
// must outlive it. A failed measurement throws before pos_ changes.
std::span<const uint8_t> WDerLettore::Grezzo() {
  const size_t n = Misura(dati_, pos_, profondita_);
  auto s = dati_.subspan(pos_, n);
  pos_ += n;
  return s;
}

WDerLettore WDerLettore::Entra(uint8_t tag) {
  const uint8_t t = ProssimoTag();
  if (t != tag) DerRotto(("atteso l'elemento " + DerTagTesto(tag) + ", trovato " + DerTagTesto(t)).c_str());
  if ((t & 0x20) == 0) DerRotto("elemento costruito atteso");
  const Testa testa = LeggiTesta(dati_, pos_);
  const size_t tot = Misura(dati_, pos_, profondita_);
  const size_t inizio = pos_ + testa.lunghezzaTesta;
  // The end marker of an indefinite element is left out, so the child's Fine() becomes true right
  // after the last real element.
  const size_t fine = pos_ + tot - (testa.indefinita ? 2 : 0);
  pos_ += tot;
  return WDerLettore(dati_.subspan(inizio, fine - inizio), profondita_ + 1);
}

std::span<const uint8_t> WDerLettore::Primitivo(uint8_t tag) {
  const uint8_t t = ProssimoTag();
  if (t != tag) DerRotto(("atteso l'elemento " + DerTagTesto(tag) + ", trovato " + DerTagTesto(t)).c_str());
  const Testa testa = LeggiTesta(dati_, pos_);
  if (testa.indefinita) DerRotto("elemento primitivo atteso");
  auto s = dati_.subspan(pos_ + testa.lunghezzaTesta, testa.lunghezza);
  pos_ += testa.lunghezzaTesta + testa.lunghezza;
  return s;
}

WDerByte WDerLettore::Stringa(uint8_t tag) {
  const uint8_t t = ProssimoTag();
  // The constructed bit is ignored because BER may split a string into segments. 24 80 04 01 41 04
  // 01 42 00 00 is read as the two octets 41 42, which is why the result is a copy and not a view.
  if ((t & ~0x20) != (tag & ~0x20)) {
    DerRotto(("attesa la stringa " + DerTagTesto(tag) + ", trovato " + DerTagTesto(t)).c_str());
  }
  if ((t & 0x20) == 0) {
    auto s = Primitivo(t);
    return WDerByte(s.begin(), s.end());
  }
  // Constructed string: the primitive segments in order, nested constructed ones walked with an
  // explicit stack of readers (bounded by the reader's depth limit).
  WDerByte out;
  std::vector<WDerLettore> pila;
  pila.push_back(Entra(t));
  while (!pila.empty()) {
    WDerLettore& cima = pila.back();
    if (cima.Fine()) {
      pila.pop_back();
      continue;
    }
    const uint8_t ft = cima.ProssimoTag();
    if (ft & 0x20) {
      // Entra moves the parent past the nested element first, so reading resumes after it once the
      // child is popped. The push may reallocate pila and invalidate cima, which is not used again
      // in this round.
      WDerLettore sotto = cima.Entra(ft);
      pila.push_back(sotto);
    } else {
      auto s = cima.Primitivo(ft);
      out.insert(out.end(), s.begin(), s.end());
    }
  }
  return out;
}

std::string WDerLettore::Oid() {
  auto c = Primitivo(WDerTag::Oid);
  if (c.empty()) DerRotto("identificatore vuoto");
  std::string s;
  uint64_t v = 0;
  bool primo = true;
  int cifre = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    if (cifre == 0 && c[i] == 0x80) DerRotto("identificatore non minimo");
    // Nine octets of 7 bits make 63 bits, so v cannot overflow.
    if (++cifre > 9) DerRotto("componente dell'identificatore troppo grande");
    v = (v << 7) | (c[i] & 0x7F);
    if ((c[i] & 0x80) == 0) {
      if (primo) {
        // The first encoded value packs two components as a * 40 + b. 42 becomes 1.2, while 1079
        // becomes 2.999, since everything from 80 up belongs to arc 2.
        const uint64_t a = v < 40 ? 0 : (v < 80 ? 1 : 2);
        s += std::to_string(a);
        s += '.';
        s += std::to_string(v - a * 40);
        primo = false;
      } else {
        s += '.';
        s += std::to_string(v);
      }
      v = 0;
      cifre = 0;
    }
  }
  if (cifre != 0) DerRotto("identificatore troncato");
  return s;
}

int WDerLettore::InteroPiccolo() {
  auto c = Intero();
  // At most four octets with the sign bit clear keep the value between 0 and 2^31 - 1, so the
  // shifts below fit an int.
  if (c.empty() || c.size() > 4 || (c[0] & 0x80)) DerRotto("intero fuori intervallo");
  int v = 0;
  for (uint8_t b : c) v = (v << 8) | b;
  return v;
}

// Returns Unix seconds for both time forms. Seconds may be absent and count as 0, and a time
// without a zone is taken as UTC.
int64_t WDerLettore::Tempo() {
  const uint8_t t = ProssimoTag();
  if (t != WDerTag::UtcTime && t != WDerTag::GeneralizedTime) DerRotto("data attesa");
  auto c = Primitivo(t);
  std::string s(c.begin(), c.end());
  size_t p = 0;
  auto numero = [&](int cifre) {
    if (p + static_cast<size_t>(cifre) > s.size()) DerRotto("data troncata");
    int v = 0;
    for (int i = 0; i < cifre; ++i) {
      const char ch = s[p++];
      if (ch < '0' || ch > '9') DerRotto("data non valida");
      v = v * 10 + (ch - '0');
    }
    return v;
  };
  int anno;
  if (t == WDerTag::UtcTime) {
    anno = numero(2);
    // Two-digit years span 1950 to 2049: 49 becomes 2049 and 50 becomes 1950.
    anno += anno < 50 ? 2000 : 1900;
  } else {
    anno = numero(4);
  }
  const int mese = numero(2), giorno = numero(2), ora = numero(2), minuto = numero(2);
  int secondo = 0;
  if (p < s.size() && s[p] >= '0' && s[p] <= '9') secondo = numero(2);
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {  // fractions are dropped
    ++p;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  }
  int64_t offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int segno = s[p++] == '-' ? -1 : 1;
    const int oh = numero(2), om = numero(2);
    // The offset is subtracted at the end, because local time runs ahead of UTC by that much:
    // 12:00+0200 is 10:00 UTC.
    offset = segno * (oh * 3600 + om * 60);
  }
  if (p != s.size()) DerRotto("data non valida");
  if (mese < 1 || mese > 12 || giorno < 1 || giorno > 31 || ora > 23 || minuto > 59 || secondo > 60) {
    DerRotto("data non valida");
  }
  return DerGiorniDaEpoca(anno, static_cast<unsigned>(mese), static_cast<unsigned>(giorno)) * 86400 +
         ora * 3600 + minuto * 60 + secondo - offset;
}

// ---------------------------------------------------------------------------------------------------

WDerScrittore::WDerScrittore() { livelli_.push_back({}); }

// Writes the shortest form, as DER requires. 300 is 0x012C, so the octets collected are 2C 01 and
// the output is 82 01 2C.
void WDerScrittore::ScriviLunghezza(WDerByte& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t b[8];
  int k = 0;
  while (n > 0) {
    b[k++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out.push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out.push_back(b[--k]);
}

void WDerScrittore::Aggiungi(const WDerByte& elemento) {
  Livello& l = livelli_.back();
  // Offsets are stored instead of pointers because corpo may reallocate as it grows.
  // ChiudiInsiemeOrdinato uses them to find the children again.
  l.figli.emplace_back(l.corpo.size(), elemento.size());
  l.corpo.insert(l.corpo.end(), elemento.begin(), elemento.end());
}

void WDerScrittore::Apri(uint8_t tag) {
  Livello l;
  l.tag = tag;
  livelli_.push_back(std::move(l));
}

void WDerScrittore::Chiudi() {
  // The bottom level is not an element and must stay, since Finito takes its result from there.
  if (livelli_.size() < 2) throw WOperazioneNonValida("nessun elemento DER aperto");
  Livello l = std::move(livelli_.back());
  // The level is popped before Aggiungi, so the finished element lands in its parent.
  livelli_.pop_back();
  WDerByte e;
  e.reserve(l.corpo.size() + 6);
  e.push_back(l.tag);
  ScriviLunghezza(e, l.corpo.size());
  e.insert(e.end(), l.corpo.begin(), l.corpo.end());
  Aggiungi(e);
}

void WDerScrittore::ChiudiInsiemeOrdinato() {
  if (livelli_.size() < 2) throw WOperazioneNonValida("nessun elemento DER aperto");
  Livello& l = livelli_.back();
  std::vector<std::span<const uint8_t>> figli;
  for (auto [o, n] : l.figli) figli.emplace_back(l.corpo.data() + o, n);
  // DER orders the members of a SET OF by their encoded octets. The spans point into l.corpo, so
  // the sorted copy must be complete before it replaces the body.
  std::sort(figli.begin(), figli.end(), [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  });
  WDerByte ordinato;
  ordinato.reserve(l.corpo.size());
  for (auto f : figli) ordinato.insert(ordinato.end(), f.begin(), f.end());
  l.corpo = std::move(ordinato);
  Chiudi();
}

void WDerScrittore::Primitivo(uint8_t tag, std::span<const uint8_t> contenuto) {
  WDerByte e;
  e.reserve(contenuto.size() + 6);
  e.push_back(tag);
  ScriviLunghezza(e, contenuto.size());
  e.insert(e.end(), contenuto.begin(), contenuto.end());
  Aggiungi(e);
}

// The bytes are recorded as a single child, so in a sorted set they must be exactly one complete
// element.
void WDerScrittore::Grezzo(std::span<const uint8_t> codifica) { Aggiungi(WDerByte(codifica.begin(), codifica.end())); }

WDerByte WDerScrittore::CodificaOid(std::string_view punti) {
  std::vector<uint64_t> archi;
  size_t p = 0;
  // The bound includes punti.size(), so an empty text or a trailing dot yields an empty component,
  // which from_chars rejects.
  while (p <= punti.size()) {
    const size_t q = std::min(punti.find('.', p), punti.size());
    uint64_t v = 0;
    const auto r = std::from_chars(punti.data() + p, punti.data() + q, v);
    if (r.ec != std::errc() || r.ptr != punti.data() + q) throw WArgomentoNonValido("identificatore non valido");
    archi.push_back(v);
    p = q + 1;
  }
  if (archi.size() < 2 || archi[0] > 2) throw WArgomentoNonValido("identificatore non valido");
  WDerByte out;
  auto base128 = [&](uint64_t v) {
    uint8_t b[10];
    int k = 0;
    do {
      b[k++] = static_cast<uint8_t>(v & 0x7F);
      v >>= 7;
    } while (v > 0);
    while (k > 1) out.push_back(static_cast<uint8_t>(b[--k] | 0x80));
    out.push_back(b[0]);
  };
  // Returns content octets only, without tag or length. 1.2.840 becomes 2A 86 48: 42 for the first
  // pair, then 840 = 6 * 128 + 72.
  base128(archi[0] * 40 + archi[1]);
  for (size_t i = 2; i < archi.size(); ++i) base128(archi[i]);
  return out;
}

void WDerScrittore::Oid(std::string_view punti) { Primitivo(WDerTag::Oid, CodificaOid(punti)); }

void WDerScrittore::Nullo() { Primitivo(WDerTag::Nullo, {}); }

void WDerScrittore::Intero(int64_t valore) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(valore) >> (56 - 8 * i));
  int inizio = 0;
  // Drops leading octets that only repeat the sign: 127 is written 7F, but 128 keeps a zero as 00
  // 80 so that it stays positive. Stopping at 7 leaves one octet for zero.
  while (inizio < 7 && ((b[inizio] == 0 && !(b[inizio + 1] & 0x80)) || (b[inizio] == 0xFF && (b[inizio + 1] & 0x80)))) {
    ++inizio;
  }
  Primitivo(WDerTag::Intero, std::span<const uint8_t>(b + inizio, static_cast<size_t>(8 - inizio)));
}

void WDerScrittore::InteroSenzaSegno(std::span<const uint8_t> grandezza) {
  size_t i = 0;
  while (i + 1 < grandezza.size() && grandezza[i] == 0) ++i;
  WDerByte c;
  // A leading zero keeps a magnitude with its top bit set from reading as negative, and gives an
  // empty input the encoding of zero.
  if (i >= grandezza.size() || (grandezza[i] & 0x80)) c.push_back(0);
  c.insert(c.end(), grandezza.begin() + static_cast<std::ptrdiff_t>(i), grandezza.end());
  Primitivo(WDerTag::Intero, c);
}

void WDerScrittore::UtcTime(int64_t unixSecondi) {
  int64_t giorni = unixSecondi / 86400;
  int64_t resto = unixSecondi % 86400;
  // Division truncates toward zero, so times before 1970 need a correction: -1 becomes day -1 with
  // 86399 seconds, that is 1969-12-31 23:59:59.
  if (resto < 0) {
    resto += 86400;
    --giorni;
  }
  // Civil date from days since the epoch.
  const int64_t z = giorni + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
  char buf[16];
  auto due = [&](char* o, int64_t v) {
    o[0] = static_cast<char>('0' + (v / 10) % 10);
    o[1] = static_cast<char>('0' + v % 10);
  };
  // Only two digits of the year are written, so Tempo reads back the same date only for years 1950
  // to 2049.
  due(buf, y % 100);
  due(buf + 2, m);
  due(buf + 4, d);
  due(buf + 6, resto / 3600);
  due(buf + 8, (resto / 60) % 60);
  due(buf + 10, resto % 60);
  buf[12] = 'Z';
  Primitivo(WDerTag::UtcTime, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), 13));
}

WDerByte WDerScrittore::Finito() {
  if (livelli_.size() != 1) throw WOperazioneNonValida("elementi DER ancora aperti");
  WDerByte out = std::move(livelli_.back().corpo);
  // Resetting the bottom level leaves the writer empty and ready for another structure.
  livelli_.back() = {};
  return out;
}
