/*
 * Turns a raw header block into a list of names and values, and decodes those values when a caller
 * asks. Analizza copies names and unfolded values into one string, testo_, and records offsets
 * into it; lookups hand out views into that string, so these must not outlive the object. Values
 * are stored still encoded. DecodificaParole and Parametri are static and work on whatever text
 * they are given. Parametri splits, unquotes, joins numbered sections and runs DecodificaParole
 * last, leaving the map sorted by name, which the binary searches of WMimeParametri depend on.
 */
#include "mail/model/WMimeHeaders.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/WUtf16.h"
#include "mail/model/WMimeCharset.h"
#include "mail/model/WMimeTesto.h"

using detail::Trim;

std::optional<std::string_view> WMimeParametri::Trova(std::string_view nome) const noexcept {
  if (const std::string* v = Cerca(nome)) return std::string_view(*v);
  return std::nullopt;
}

namespace {
// Compares a stored pair with a bare name, so that lower_bound needs no temporary string or pair
// for the key.
struct PerNome {
  bool operator()(const std::pair<std::string, std::string>& a, std::string_view b) const noexcept {
    return std::string_view(a.first) < b;
  }
};
}  // namespace

// Binary search, then an exact byte comparison: Parametri stores names in lower case, so a name
// asked for with capitals is not found. The pointer holds only until the map changes.
const std::string* WMimeParametri::Cerca(std::string_view nome) const noexcept {
  const auto it = std::lower_bound(voci_.begin(), voci_.end(), nome, PerNome{});
  return it != voci_.end() && it->first == nome ? &it->second : nullptr;
}

// Inserting at the lower_bound position keeps the vector sorted and its names unique. The name is
// stored as given, without lowering its case.
void WMimeParametri::Imposta(std::string_view nome, std::string valore) {
  const auto it = std::lower_bound(voci_.begin(), voci_.end(), nome, PerNome{});
  if (it != voci_.end() && it->first == nome) it->second = std::move(valore);
  else voci_.emplace(it, std::string(nome), std::move(valore));
}

// ---------------------------------------------------------------------------------------------

namespace {

// How much of a rejected line an error quotes, measured by WUtf16::Lunghezza and not in bytes.
constexpr size_t kRigaRiportata = 60;

void RiportaRiga(std::vector<std::string>* errori, std::string_view riga) {
  if (!errori) return;
  if (riga.size() >= 5 && riga.compare(0, 5, "From ") == 0) return;  // an mbox delimiter line
  std::string t = "riga di intestazione senza ':' -> ";
  if (WUtf16::Lunghezza(riga) > kRigaRiportata) {
    t += WUtf16::Taglia(riga, kRigaRiportata);
    t += "...";
  } else {
    t += riga;
  }
  errori->push_back(std::move(t));
}

}  // namespace

// A header stays open while its continuation lines are appended to testo_; the next header line or
// the end of the block closes it.
WMimeHeaders WMimeHeaders::Analizza(const void* dati, size_t n, std::vector<std::string>* errori) {
  WMimeHeaders h;
  if (!dati || n == 0) return h;
  std::string_view testo(static_cast<const char*>(dati), n);
  std::string convertito;
  // The whole block is converted at once, so one invalid byte changes how every line is read. From
  // here `testo` may point into `convertito`, which must live as long as it.
  if (!WMimeCharset::Utf8Valido(dati, n)) {
    WMimeCharset::IndovinaIn(convertito, dati, n);
    testo = convertito;
  }
  // Offsets and lengths are kept in 32 bits, so longer text is cut to a size at which they all
  // fit.
  if (testo.size() >= UINT32_MAX) testo = testo.substr(0, UINT32_MAX - 1);

  // Names and values are copied from separate stretches of the input, so the result never outgrows
  // this reservation.
  h.testo_.reserve(testo.size());
  size_t righe = 1;
  for (char c : testo) righe += c == '\n';
  h.voci_.reserve(std::min<size_t>(righe, 256));

  bool aperta = false;
  Indici corrente{};
  // Closes the open header by trimming its value through the offsets alone, leaving the text in
  // place. For "Subject: Hi" as first line, the value starts at 7 as " Hi" and ends up with valore
  // 8 and lvalore 2.
  auto chiudi = [&] {
    if (!aperta) return;
    std::string_view v(h.testo_.data() + corrente.valore, h.testo_.size() - corrente.valore);
    const std::string_view t = Trim(v);
    corrente.valore += static_cast<uint32_t>(t.data() - v.data());
    corrente.lvalore = static_cast<uint32_t>(t.size());
    h.voci_.push_back(corrente);
    aperta = false;
  };

  size_t pos = 0;
  while (pos < testo.size()) {
    const char* inizio = testo.data() + pos;
    const void* lf = std::memchr(inizio, '\n', testo.size() - pos);
    size_t fine = lf ? static_cast<size_t>(static_cast<const char*>(lf) - testo.data()) : testo.size();
    const size_t prossima = lf ? fine + 1 : testo.size();
    while (fine > pos && testo[fine - 1] == '\r') --fine;
    const std::string_view riga = testo.substr(pos, fine - pos);
    pos = prossima;
    // An empty line does not close the open header, so a continuation line after it still joins
    // the value.
    if (riga.empty()) continue;

    // A continuation line with no open header, such as one that follows a rejected line, is
    // dropped without a report.
    if (riga[0] == ' ' || riga[0] == '\t') {
      if (aperta) h.testo_.append(riga);  // unfolding removes only the line break
      continue;
    }
    chiudi();
    const size_t duepunti = riga.find(':');
    if (duepunti == std::string_view::npos || duepunti == 0) {
      RiportaRiga(errori, riga);
      continue;
    }
    const std::string_view nome = Trim(riga.substr(0, duepunti));
    corrente.nome = static_cast<uint32_t>(h.testo_.size());
    corrente.lnome = static_cast<uint32_t>(nome.size());
    h.testo_.append(nome);
    corrente.valore = static_cast<uint32_t>(h.testo_.size());
    h.testo_.append(riga.substr(duepunti + 1));
    aperta = true;
  }
  // No further header line follows the last one, so it has to be closed here.
  chiudi();
  return h;
}

// There is no range check: `i` must be below Numero().
WMimeVoce WMimeHeaders::Voce(size_t i) const noexcept {
  const Indici& x = voci_[i];
  return {std::string_view(testo_.data() + x.nome, x.lnome),
          std::string_view(testo_.data() + x.valore, x.lvalore)};
}

std::vector<WMimeVoce> WMimeHeaders::Voci() const {
  std::vector<WMimeVoce> v;
  v.reserve(voci_.size());
  for (size_t i = 0; i < voci_.size(); ++i) v.push_back(Voce(i));
  return v;
}

bool WMimeHeaders::NomeUguale(size_t i, std::string_view nome) const noexcept {
  const Indici& x = voci_[i];
  return x.lnome == nome.size() &&
         WAscii::Uguali(std::string_view(testo_.data() + x.nome, x.lnome), nome);
}

std::optional<std::string_view> WMimeHeaders::Valore(std::string_view nome) const noexcept {
  for (size_t i = 0; i < voci_.size(); ++i)
    if (NomeUguale(i, nome)) return Voce(i).Valore;
  return std::nullopt;
}

std::vector<std::string_view> WMimeHeaders::Valori(std::string_view nome) const {
  std::vector<std::string_view> v;
  PerOgniValore(nome, [&](std::string_view x) { v.push_back(x); });
  return v;
}

// ---------------------------------------------------------------------------------------------
// Encoded words.

namespace {

// Both limits are in UTF-16 units, as TroppoLungo counts them. A candidate above either one is no
// encoded word and stays literal text.
constexpr size_t kCharsetMassimo = 60;
constexpr size_t kParolaMassima = 2000;

// The views point into the scanned text; `codifica` is already lower case, 'b' or 'q'.
struct Parola {
  std::string_view charset;
  char codifica;
  std::string_view testo;
  size_t fine;  // first position after "?="
};

// The next occurrence of a pattern at or after a position, remembered between calls: positions
// asked for only grow, so a text full of "=?" that never closes is still scanned once, not once per
// "=?".
class Prossimo {
 public:
  Prossimo(std::string_view s, std::string_view cosa) : s_(s), cosa_(cosa) {}
  // The remembered answer holds when the earlier search began at or before `pos` and found either
  // nothing or a place not yet passed. If a search from 2 found 20, a call for 10 returns 20 at
  // once, while a call for 21 searches again.
  size_t Da(size_t pos) {
    if (trovato_ == std::string_view::npos && cercatoDa_ <= pos) return trovato_;
    if (trovato_ != std::string_view::npos && cercatoDa_ <= pos && trovato_ >= pos) return trovato_;
    cercatoDa_ = pos;
    trovato_ = s_.find(cosa_, pos);
    return trovato_;
  }

 private:
  std::string_view s_, cosa_;
  // No position lies at or after npos, so the first call to Da fails both shortcuts and really
  // searches.
  size_t cercatoDa_ = std::string_view::npos;
  size_t trovato_ = 0;
};

// True when the text is longer than `massimo` UTF-16 units; counts only when the byte length leaves
// it open (a unit takes 1 to 3 bytes), so a huge candidate costs nothing.
bool TroppoLungo(std::string_view x, size_t massimo) {
  // With a limit of 60, 60 bytes always fit and 181 never do; only the sizes between are counted.
  if (x.size() <= massimo) return false;
  if (x.size() > 3 * massimo) return true;
  return WUtf16::Lunghezza(x) > massimo;
}

// Tries an encoded word at `inizio` (which holds "=?").
bool ProvaParola(std::string_view s, size_t inizio, Prossimo& domanda, Prossimo& chiusura, Parola& p) {
  // For "=?utf-8?Q?a_b?=" at 0, the charset is [2, 7), the encoding letter is at 8, the text is
  // [10, 13) and `fine` is 15.
  const size_t cs = inizio + 2;
  const size_t q1 = domanda.Da(cs);
  if (q1 == std::string_view::npos) return false;
  p.charset = s.substr(cs, q1 - cs);
  if (p.charset.empty() || TroppoLungo(p.charset, kCharsetMassimo)) return false;
  if (p.charset.find_first_of(" \t") != std::string_view::npos) return false;
  // Ensures that the two characters read next, the letter and its "?", are inside the text.
  if (q1 + 2 >= s.size()) return false;
  const char cod = s[q1 + 1];
  if (cod != 'B' && cod != 'b' && cod != 'Q' && cod != 'q') return false;
  if (s[q1 + 2] != '?') return false;
  p.codifica = WAscii::Minuscola(cod);
  const size_t t = q1 + 3;
  // The search starts after the third "?" so that a text beginning with "=" does not end at once:
  // in "=?x?Q?=41?=" the "?=" at 5 is passed over and the one at 9 closes the word.
  const size_t chiusa = chiusura.Da(t);
  if (chiusa == std::string_view::npos) return false;
  p.testo = s.substr(t, chiusa - t);
  if (TroppoLungo(p.testo, kParolaMassima)) return false;
  p.fine = chiusa + 2;
  return true;
}

}  // namespace

std::string WMimeHeaders::DecodificaParole(std::string_view testo) {
  if (testo.find("=?") == std::string_view::npos) return std::string(testo);
  std::string out;
  out.reserve(testo.size());
  std::string sospesi;          // decoded bytes not yet turned into text
  std::string_view charsetSospesi;
  // Turns the gathered bytes into text under charsetSospesi, so it must run before that name
  // changes and before any later literal text is appended.
  auto svuota = [&] {
    if (sospesi.empty()) return;
    WMimeCharset::DecodificaIn(out, sospesi, WMimeCharset::Trova(charsetSospesi));
    sospesi.clear();
  };

  Prossimo domanda(testo, "?"), chiusura(testo, "?=");
  size_t letterale = 0;  // start of the literal text not yet appended
  bool dopoParola = false;
  size_t cerca = 0;
  while (true) {
    const size_t at = testo.find("=?", cerca);
    if (at == std::string_view::npos) break;
    Parola p;
    // Only the search moves on. `letterale` stays, so the failed "=?" is later copied out with the
    // text around it.
    if (!ProvaParola(testo, at, domanda, chiusura, p)) {
      cerca = at + 2;
      continue;
    }
    // White space between two encoded words is dropped, but is kept next to ordinary text:
    // "=?utf-8?Q?a?= =?utf-8?Q?b?=" gives "ab", and "x =?utf-8?Q?b?=" gives "x b".
    const std::string_view tra = testo.substr(letterale, at - letterale);
    if (!tra.empty() && !(dopoParola && detail::SoloSpazi(tra))) {
      svuota();
      out.append(tra);
    }
    // Names are compared as written apart from case, so "utf-8" and "utf8" are converted
    // separately. A change between base64 and Q under one name does not split the bytes.
    if (!sospesi.empty() && !WAscii::Uguali(charsetSospesi, p.charset)) svuota();
    charsetSospesi = p.charset;
    if (p.codifica == 'b')
      WMimeDecoder::Base64In(sospesi, p.testo.data(), p.testo.size());
    else
      WMimeDecoder::QuotedPrintableIn(sospesi, p.testo.data(), p.testo.size(), true);
    letterale = cerca = p.fine;
    dopoParola = true;
  }
  // Text after the last word is kept even when it is only spaces; the pending bytes go out first
  // to keep the order.
  if (letterale < testo.size()) {
    svuota();
    out.append(testo.substr(letterale));
  }
  svuota();
  return out;
}

// ---------------------------------------------------------------------------------------------
// Structured values.

std::vector<std::string_view> WMimeHeaders::DividiFuoriVirgolette(std::string_view testo, char delim) {
  // The result has at least one piece: empty text gives one empty piece, and an unclosed quote
  // makes the rest a single piece.
  std::vector<std::string_view> pezzi;
  bool virgolette = false;
  size_t inizio = 0;
  for (size_t i = 0; i < testo.size(); ++i) {
    const char c = testo[i];
    // Skips the escaped character, so that \" does not end the quoted stretch. Outside quotes a
    // backslash is an ordinary character.
    if (virgolette && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      virgolette = !virgolette;
    } else if (c == delim && !virgolette) {
      pezzi.push_back(testo.substr(inizio, i - inizio));
      inizio = i + 1;
    }
  }
  pezzi.push_back(testo.substr(inizio));
  return pezzi;
}

std::string WMimeHeaders::TogliVirgolette(std::string_view testo) {
  const std::string_view t = Trim(testo);
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::string(t);
  std::string out;
  out.reserve(t.size() - 2);
  const size_t fine = t.size() - 1;
  for (size_t i = 1; i < fine; ++i) {
    if (t[i] == '\\' && i + 1 < fine) {
      out.push_back(t[++i]);
      continue;
    }
    out.push_back(t[i]);
  }
  return out;
}

namespace {

// One numbered piece of a parameter: "filename*1*" has base "filename", numero 1 and estesa true,
// while "filename*0" is not estesa and its "%" signs stay literal.
struct Sezione {
  std::string base;
  int numero;
  bool estesa;
  size_t valore;  // index of the unquoted value in `tenuti`
};

// Produces bytes, not text: "%C3%A9" gives two bytes that the charset later joins into one
// character. A "%" without two hex digits after it is copied as it is.
void AggiungiPercento(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '%' && i + 2 < v.size()) {
      auto h = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
      };
      const int a = h(v[i + 1]), b = h(v[i + 2]);
      if (a >= 0 && b >= 0) {
        out.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    out.push_back(v[i]);
  }
}

}  // namespace

std::string WMimeHeaders::Parametri(std::string_view valore, WMimeParametri& mappa) {
  mappa.Svuota();
  if (detail::SoloSpazi(valore)) return {};
  std::string principale;
  std::vector<Sezione> sezioni;
  std::vector<std::string> tenuti;  // unquoted section values (stable storage)
  // Until the final sort and clean-up this vector breaks the order and uniqueness that Cerca
  // relies on.
  auto& semplici = mappa.voci_;     // every name=value in order; sorted and made unique at the end
  semplici.reserve(4);
  bool primo = true;
  bool virgolette = false;
  size_t inizio = 0;
  auto pezzo = [&](std::string_view p) {
    if (primo) {
      principale = std::string(Trim(p));
      primo = false;
      return;
    }
    const size_t uguale = p.find('=');
    // A piece with no "=", or starting with it, is dropped without a report.
    if (uguale == std::string_view::npos || uguale == 0) return;
    std::string nome = detail::Minuscolo(Trim(p.substr(0, uguale)));
    std::string v = TogliVirgolette(Trim(p.substr(uguale + 1)));
    const size_t stella = nome.find('*');
    if (stella == std::string::npos) {
      semplici.emplace_back(std::move(nome), std::move(v));
      return;
    }
    std::string_view resto = std::string_view(nome).substr(stella + 1);
    const bool estesa = resto.empty() || resto.back() == '*';
    while (!resto.empty() && resto.back() == '*') resto.remove_suffix(1);
    int numero = 0;
    // A suffix that cannot be read as a number counts as section 0, as does the bare "filename*".
    if (!detail::LeggiIntero(resto, numero)) numero = 0;
    tenuti.push_back(std::move(v));
    sezioni.push_back({nome.substr(0, stella), numero, estesa, tenuti.size() - 1});
  };
  // Same split as DividiFuoriVirgolette, without building the list of pieces.
  for (size_t i = 0; i < valore.size(); ++i) {
    const char c = valore[i];
    if (virgolette && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      virgolette = !virgolette;
    } else if (c == ';' && !virgolette) {
      pezzo(valore.substr(inizio, i - inizio));
      inizio = i + 1;
    }
  }
  // The last piece has no ";" after it; a value without parameters gets its main value from this
  // call alone.
  pezzo(valore.substr(std::min(inizio, valore.size())));

  if (!sezioni.empty()) {
    // Sections may arrive in any order. Stability keeps repeated numbers in order of arrival,
    // which the "keep the last" step below needs.
    std::stable_sort(sezioni.begin(), sezioni.end(), [](const Sezione& a, const Sezione& b) {
      return a.base != b.base ? a.base < b.base : a.numero < b.numero;
    });
    // A repeated section number replaces the earlier one: keep the last of each run.
    size_t k = 0;
    for (size_t i = 0; i < sezioni.size(); ++i) {
      if (k > 0 && sezioni[k - 1].base == sezioni[i].base && sezioni[k - 1].numero == sezioni[i].numero)
        sezioni[k - 1] = std::move(sezioni[i]);
      else if (k != i)
        sezioni[k++] = std::move(sezioni[i]);
      else
        ++k;
    }
    sezioni.resize(k);
    size_t i = 0;
    while (i < sezioni.size()) {
      // [i, j) holds the sections of one name. Gaps in the numbering are not checked: sections 0
      // and 2 are simply joined.
      size_t j = i;
      while (j < sezioni.size() && sezioni[j].base == sezioni[i].base) ++j;
      std::string byte;
      std::string_view charset;
      for (size_t n = i; n < j; ++n) {
        std::string_view v = tenuti[sezioni[n].valore];
        // Only the first section carries the charset'language' prefix: "utf-8''%C3%A9" gives
        // charset "utf-8" and the rest "%C3%A9". Without two apostrophes the whole value is kept
        // and the charset stays empty.
        if (n == i && sezioni[n].estesa) {
          const size_t q1 = v.find('\'');
          const size_t q2 = q1 == std::string_view::npos ? q1 : v.find('\'', q1 + 1);
          if (q2 != std::string_view::npos) {
            charset = v.substr(0, q1);
            v = v.substr(q2 + 1);
          }
        }
        if (sezioni[n].estesa)
          AggiungiPercento(byte, v);
        else
          byte.append(v);
      }
      // After every plain piece, so that it wins over a plain parameter of the same name.
      semplici.emplace_back(sezioni[i].base, WMimeCharset::Decodifica(byte, charset));
      i = j;
    }
  }
  // Later pieces of a name replace earlier ones: sort stably by name and keep the last of each run.
  // Stable: among equal names the later piece stays later. A value has a handful of parameters, so
  // an insertion sort (no buffer to allocate) does; a hostile one with thousands gets the real sort.
  auto perNome = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (semplici.size() <= 16) {
    for (size_t i = 1; i < semplici.size(); ++i)
      for (size_t j = i; j > 0 && perNome(semplici[j], semplici[j - 1]); --j) std::swap(semplici[j], semplici[j - 1]);
  } else {
    std::stable_sort(semplici.begin(), semplici.end(), perNome);
  }
  // `unici` counts the entries kept so far; an equal name overwrites the last of them, so "a=1;
  // a=2" leaves "2".
  size_t unici = 0;
  for (size_t i = 0; i < semplici.size(); ++i) {
    if (unici > 0 && semplici[unici - 1].first == semplici[i].first)
      semplici[unici - 1] = std::move(semplici[i]);
    else if (unici != i)
      semplici[unici++] = std::move(semplici[i]);
    else
      ++unici;
  }
  semplici.resize(unici);
  // Runs after the sections are joined, so an encoded word split between two sections is whole by
  // now.
  for (auto& [k, v] : semplici)
    if (v.find("=?") != std::string::npos) v = DecodificaParole(v);
  return principale;
}
