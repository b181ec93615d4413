/*
 * Opens a PDF held in memory and hands out its objects and first page. The constructor fills the
 * object table from the cross-reference chain, or by scanning the bytes when that gives no
 * catalog, and then sets up decryption. After that, Oggetto loads by number on demand: it reads at
 * a file offset or inside a decoded object stream, and keeps the result in the cache. Loads can
 * nest, because a stream's length or its containing object stream may be another object, so the
 * numbers being loaded are tracked to stop cycles. PrimaPagina walks the page tree through these
 * same calls.
 */
#include "render/pdf/WPdfLDocumento.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "render/pdf/WPdfLAnalizzatore.h"
#include "render/pdf/WPdfLCifratura.h"

namespace {

constexpr int kSaltiRiferimento = 32;
// Counts steps below the root of the page tree: levels 0 to 64 are examined, so a Kids loop ends
// after 65 nodes.
constexpr int kLivelliAlbero = 64;
// The "%PDF" marker is looked for in this many leading bytes, so some unrelated data may come
// before it.
constexpr int32_t kIntestazione = 1024;
// Objects whose loading needs another object (a stream's indirect "Length", its filter names, the
// object stream that holds it) nest; past this depth the innermost counts as unreadable, so that a
// hostile chain of such objects cannot exhaust the stack.
constexpr size_t kCaricamentiAnnidati = 64;

bool CifraDoc(uint8_t c) { return c >= '0' && c <= '9'; }

// Reading past the end of the data, in any of its forms, counts as a failed read.
template <class F>
auto Prova(F&& f) -> decltype(f()) {
  // A failed read yields a value-initialized result: a null pointer, or 0. Other exceptions, such
  // as running out of memory, pass through to the caller.
  try {
    return f();
  } catch (const WPdfLException&) {
  } catch (const std::out_of_range&) {
  }
  return decltype(f())();
}

}  // namespace

// The decoded data of one object stream and its (object number, offset) pairs, kept for the
// document's lifetime so that reading its objects one by one decodes it once.
struct WPdfLDocumento::FlussoOggetti {
  WPdfLByte Dati;
  std::vector<int32_t> Offset;  // pair i's offset; fewer than N when the pairs ran out
  // Base for the pair offsets: object i starts at Primo + Offset[i] within Dati.
  int32_t Primo = 0;
};

WPdfLDocumento::WPdfLDocumento(std::span<const uint8_t> dati, WPdfLLimiti limiti)
    : dati_(dati), limiti_(limiti), trailer_(std::make_shared<WPdfLDiz>()) {
  // Offsets are held as int32_t throughout, and the casts of the file size rely on this check.
  if (dati_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max()))
    throw WPdfLException("file troppo grande");
  const int32_t n = static_cast<int32_t>(dati_.size());
  if (WPdfLAnalizzatore::Cerca(dati_, "%PDF", 0, std::min(n, kIntestazione)) < 0)
    throw WPdfLException("non e' un PDF");

  bool letto = false;
  try {
    letto = LeggiXref();
  } catch (const WPdfLException&) {
    letto = false;
  } catch (const std::out_of_range&) {
    letto = false;
  }
  // A chain that was read but leads to no Root dictionary is treated like a broken one.
  if (!letto || !Radice()) Ricostruisci();

  const WPdfLValore& encrypt = trailer_->Valore("Encrypt");
  if (!encrypt.Nullo()) {
    // Remembered so that LeggiA leaves this object's own strings undecrypted; -1 means the
    // dictionary is stored directly in the trailer.
    numeroCifratura_ = encrypt.ComeRif() ? encrypt.ComeRif()->Numero : -1;
    // This must happen before cifratura_ is set, while objects are still loaded with their strings
    // as stored.
    WPdfLValore risolto = Risolvi(encrypt);
    auto diz = risolto.ComeDiz();
    if (!diz) throw WPdfLException("PDF cifrato");
    WPdfLByte id;
    if (auto ids = Risolvi(trailer_->Valore("ID")).ComeArray(); ids && !ids->empty()) {
      WPdfLValore primo = Risolvi((*ids)[0]);
      if (const auto* s = primo.ComeStringa()) id = s->Byte;
    }
    cifratura_ = std::make_unique<WPdfLCifratura>(*this, *diz, id);
    // Objects loaded so far, the catalog among them, were cached without decryption. Dropping them
    // makes the next access load them again through the handler; the encryption dictionary is put
    // back as already read.
    cache_.clear();
    flussiOggetti_.clear();
    if (numeroCifratura_ >= 0) cache_[numeroCifratura_] = risolto;
  }
  // Checked again because the cache may have been emptied and because the rebuild reports no
  // failure itself.
  if (!Radice()) throw WPdfLException("catalogo non trovato");
}

// Defined here, where WPdfLCifratura and FlussoOggetti are complete types; the header only
// declares them, and unique_ptr needs the full type to delete its object.
WPdfLDocumento::~WPdfLDocumento() = default;

int32_t WPdfLDocumento::Intero(const WPdfLValore& v) {
  const double* d = v.ComeNumero();
  if (!d || std::isnan(*d)) return 0;
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. So 3000000000 gives 2147483647, while -2.7 is cast to -2.
  if (*d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (*d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(*d);
}

double WPdfLDocumento::Numero(const WPdfLValore& v, double predefinito) {
  const double* d = v.ComeNumero();
  return d ? *d : predefinito;
}

std::shared_ptr<WPdfLDiz> WPdfLDocumento::Radice() {
  return Risolvi(trailer_->Valore("Root")).ComeDiz();
}

WPdfLValore WPdfLDocumento::Risolvi(const WPdfLValore& v) {
  WPdfLValore corrente = v;
  // Object 5 holding a reference to 6, and 6 one back to 5, is not caught by Oggetto's loading
  // set, since each load finishes before the next hop begins. The hop count ends such a loop.
  for (int i = 0; i < kSaltiRiferimento; ++i) {
    const WPdfLRif* r = corrente.ComeRif();
    if (!r) return corrente;
    corrente = Oggetto(r->Numero);
  }
  return corrente;
}

std::shared_ptr<WPdfLDiz> WPdfLDocumento::Diz(const WPdfLDiz& d, std::string_view chiave) {
  WPdfLValore v = Risolvi(d.Valore(chiave));
  if (auto diz = v.ComeDiz()) return diz;
  if (auto f = v.ComeFlusso()) return f->Diz;
  return nullptr;
}

void WPdfLDocumento::Inserisci(int64_t numero, Voce v, bool sostituisci) {
  // Object numbers that do not fit a signed 32-bit integer cannot be referred to: skip them.
  if (numero < 0 || numero > std::numeric_limits<int32_t>::max()) return;
  const auto n = static_cast<int32_t>(numero);
  // A number joins ordine_ once, on its first entry; replacing its entry later keeps its place in
  // the order.
  auto [it, nuovo] = tabella_.try_emplace(n, v);
  if (nuovo) {
    ordine_.push_back(n);
  } else if (sostituisci) {
    it->second = v;
  }
}

// ---- cross-reference chain ----

bool WPdfLDocumento::LeggiXref() {
  const int32_t n = static_cast<int32_t>(dati_.size());
  // The search runs backwards from the last position where the nine letters fit, so the final
  // "startxref" is the one used.
  const int32_t sx = WPdfLAnalizzatore::CercaIndietro(dati_, "startxref", n - 9);
  if (sx < 0) return false;
  WPdfLAnalizzatore a(dati_, sx + 9);
  WPdfLValore v = a.Leggi();
  if (!v.ComeNumero()) return false;
  const double inizio = *v.ComeNumero();
  // A start outside the file becomes 0, which skips the loop and makes the method return false,
  // leading to the rebuild.
  int64_t offset = inizio > 0 && inizio < n ? static_cast<int64_t>(inizio) : 0;
  std::unordered_set<int64_t> visitati;
  bool letta = false;
  // The chain runs from the newest section to the oldest, and Inserisci is told not to replace, so
  // the newest entry for a number wins. The set of visited offsets ends a chain whose "Prev" leads
  // back to itself.
  while (offset > 0 && offset < n && visitati.insert(offset).second) {
    auto diz = LeggiSezione(static_cast<int32_t>(offset));
    if (!diz) break;
    if (!letta) {
      trailer_ = diz;
    } else {
      // Older trailers supply just the keys that the newer ones lack.
      for (const auto& [k, val] : *diz)
        if (!trailer_->Contiene(k)) trailer_->Imposta(k, val);
    }
    letta = true;
    // In a hybrid file the stream's entries come after the table's own and before those of "Prev",
    // so they fill gaps in this table yet still win over older sections. Its dictionary is not
    // merged into the trailer.
    if (const double* stm = diz->Valore("XRefStm").ComeNumero()) {
      if (*stm > 0 && *stm < n) LeggiSezione(static_cast<int32_t>(*stm));
    }
    // Taken from this section's own dictionary: the merged trailer would keep giving the newest
    // section's "Prev".
    const double* prev = diz->Valore("Prev").ComeNumero();
    if (!prev || !(*prev > 0)) break;
    // Clamped to n before the cast, so that a huge value ends the loop instead of overflowing.
    offset = *prev >= n ? n : static_cast<int64_t>(*prev);
  }
  return letta;
}

// Reads one section at the offset, either a classic table or a cross-reference stream, enters its
// objects and returns its trailer dictionary. Null means that the section could not be recognized;
// entries made before that point stay in the table.
std::shared_ptr<WPdfLDiz> WPdfLDocumento::LeggiSezione(int32_t offset) {
  WPdfLAnalizzatore a(dati_, offset);
  a.SaltaSpazi();
  const int32_t n = static_cast<int32_t>(dati_.size());
  if (n - a.Posizione >= 4 && std::memcmp(dati_.data() + a.Posizione, "xref", 4) == 0) {
    a.Posizione += 4;
    for (;;) {
      // Each turn reads either the word "trailer", which ends the table, or the first number of a
      // subsection followed by its count.
      WPdfLValore v = a.Leggi();
      if (v.EParola("trailer")) {
        WPdfLValore t = a.Leggi();
        return t.ComeDiz();
      }
      if (!v.ComeNumero()) return nullptr;
      const int64_t inizio = Intero(v);
      WPdfLValore c = a.Leggi();
      if (!c.ComeNumero()) return nullptr;
      const int64_t conteggio = Intero(c);
      for (int64_t i = 0; i < conteggio; ++i) {
        WPdfLValore off = a.Leggi();
        a.Leggi();  // generation
        WPdfLValore tipo = a.Leggi();
        if (off.ComeNumero() && tipo.EParola("n") && *off.ComeNumero() > 0)
          Inserisci(inizio + i, Voce{Intero(off), 0, 0}, false);
      }
    }
  }

  // A cross-reference stream.
  if (!a.Leggi().ComeNumero()) return nullptr;
  a.Leggi();
  if (!a.Leggi().EParola("obj")) return nullptr;
  auto diz = a.Leggi().ComeDiz();
  if (!diz) return nullptr;
  const int32_t inizio = a.InizioFlusso();
  if (inizio < 0 || !diz->Valore("Type").ENome("XRef")) return nullptr;
  // The table may still be empty here, so an indirect "Length" may not resolve; DatiFlusso then
  // finds the end by searching for "endstream".
  WPdfLFlusso flusso{diz, DatiFlusso(*diz, inizio)};
  const WPdfLByte dati = Decodifica(flusso);
  auto w = Risolvi(diz->Valore("W")).ComeArray();
  // With unusable column widths the dictionary is still returned, so the chain can go on through
  // its "Prev".
  if (!w || w->size() < 3) return diz;
  const int64_t w1 = Intero((*w)[0]), w2 = Intero((*w)[1]), w3 = Intero((*w)[2]);
  // A column of at most 8 bytes fits the 64-bit value that campo builds.
  if (w1 < 0 || w2 < 0 || w3 < 0 || w1 > 8 || w2 > 8 || w3 > 8) return diz;
  const int64_t riga = w1 + w2 + w3;
  std::vector<int64_t> indice;
  if (auto idx = Risolvi(diz->Valore("Index")).ComeArray()) {
    for (const auto& e : *idx) indice.push_back(Intero(Risolvi(e)));
    // The list is made of pairs (first number, count); a last number without its partner is
    // dropped.
    if (indice.size() % 2) indice.pop_back();
  } else {
    indice = {0, Intero(diz->Valore("Size"))};
  }
  // Reads a big-endian field; a width of 0 gives 0. With W [1 2 1], the row 01 01 2C 00 gives type
  // 1, second field 1 * 256 + 44 = 300 and third field 0.
  auto campo = [&](size_t pos, int64_t larghezza) {
    uint64_t v = 0;
    for (int64_t k = 0; k < larghezza; ++k) v = (v << 8) | dati[pos + static_cast<size_t>(k)];
    return v;
  };
  size_t pos = 0;
  for (size_t p = 0; p + 1 < indice.size(); p += 2) {
    for (int64_t i = 0; i < indice[p + 1]; ++i) {
      // A whole row must be left before campo indexes the data. Rows of width 0 are refused
      // because pos would never advance.
      if (riga == 0 || pos + static_cast<size_t>(riga) > dati.size()) return diz;
      // Without a type column each row counts as type 1, an object stored directly.
      const uint64_t tipo = w1 == 0 ? 1 : campo(pos, w1);
      const uint64_t secondo = campo(pos + static_cast<size_t>(w1), w2);
      const uint64_t terzo = campo(pos + static_cast<size_t>(w1 + w2), w3);
      pos += static_cast<size_t>(riga);
      const int64_t numero = indice[p] + i;
      const auto a32 = [](uint64_t x) {
        return static_cast<int32_t>(std::min<uint64_t>(x, std::numeric_limits<int32_t>::max()));
      };
      // For type 1 the second field is the file offset. For type 2 it is the number of the
      // containing object stream, and the third field is the position within that stream.
      if (tipo == 1 && secondo > 0) {
        Inserisci(numero, Voce{a32(secondo), 0, 0}, false);
      } else if (tipo == 2) {
        Inserisci(numero, Voce{0, a32(secondo), a32(terzo)}, false);
      }
    }
  }
  return diz;
}

// ---- rebuild by scanning ----

void WPdfLDocumento::Ricostruisci() {
  // A chain that failed halfway may have left wrong entries and objects loaded through them, so
  // the scan starts from nothing.
  tabella_.clear();
  ordine_.clear();
  cache_.clear();
  flussiOggetti_.clear();
  const int32_t n = static_cast<int32_t>(dati_.size());
  // Finds each "obj" and walks backwards over the generation and the number. In "12 0 obj" it
  // steps over a space, "0", a space and "12", giving object 12 at the offset of the "1". For
  // "endobj" no digits precede the match, so it is passed over.
  for (int32_t i = WPdfLAnalizzatore::Cerca(dati_, "obj", 0); i >= 0 && i + 3 < n;
       i = WPdfLAnalizzatore::Cerca(dati_, "obj", i + 1)) {
    const uint8_t dopo = dati_[static_cast<size_t>(i) + 3];
    if (!WPdfLAnalizzatore::Spazio(dopo) && !WPdfLAnalizzatore::Delimitatore(dopo)) continue;
    int32_t j = i - 1;
    while (j >= 0 && WPdfLAnalizzatore::Spazio(dati_[static_cast<size_t>(j)])) --j;
    const int32_t fineGen = j;
    while (j >= 0 && CifraDoc(dati_[static_cast<size_t>(j)])) --j;
    if (j == fineGen || j < 0 || !WPdfLAnalizzatore::Spazio(dati_[static_cast<size_t>(j)])) continue;
    while (j >= 0 && WPdfLAnalizzatore::Spazio(dati_[static_cast<size_t>(j)])) --j;
    const int32_t fineNum = j;
    while (j >= 0 && CifraDoc(dati_[static_cast<size_t>(j)])) --j;
    if (j == fineNum) continue;
    const int32_t primo = j + 1;
    int64_t numero = 0;
    bool troppoGrande = false;
    for (int32_t k = primo; k <= fineNum; ++k) {
      numero = numero * 10 + (dati_[static_cast<size_t>(k)] - '0');
      // Tested after each digit, so a long run of digits stops well before the 64-bit value could
      // overflow.
      if (numero > std::numeric_limits<int32_t>::max()) {
        troppoGrande = true;
        break;
      }
    }
    // A digit run too large for an object number (inside stream data, for one) is no object.
    if (troppoGrande) continue;
    // Replacing lets the copy furthest into the file win, which suits incremental updates, where
    // new versions are appended. The offset is that of the object number, where LeggiA starts
    // reading.
    Inserisci(numero, Voce{primo, 0, 0}, true);
  }

  const int32_t t = WPdfLAnalizzatore::CercaIndietro(dati_, "trailer", n - 7);
  if (t >= 0) {
    auto diz = Prova([&] {
      WPdfLAnalizzatore a(dati_, t + 7);
      return a.Leggi().ComeDiz();
    });
    // When no trailer dictionary can be read, the one left by LeggiXref or the constructor stays
    // in use.
    if (diz) trailer_ = diz;
  }
  if (Radice()) return;

  // Tests whether the object is a catalog and, if so, makes the trailer's "Root" refer to it.
  auto catalogo = [&](int32_t numero) {
    WPdfLValore v = Oggetto(numero);
    auto d = v.ComeDiz();
    if (d && d->Valore("Type").ENome("Catalog")) {
      trailer_->Imposta("Root", WPdfLValore::Rif(numero, 0));
      return true;
    }
    return false;
  };
  // A copy, because ApriFlussoOggetti appends to ordine_ during the loop and could invalidate its
  // iterators.
  const std::vector<int32_t> primi = ordine_;
  for (int32_t numero : primi) {
    WPdfLValore v = Oggetto(numero);
    if (auto f = v.ComeFlusso(); f && f->Diz->Valore("Type").ENome("ObjStm")) {
      Prova([&] {
        ApriFlussoOggetti(numero, *f);
        return 0;
      });
    } else if (catalogo(numero)) {
      return;
    }
  }
  // This second pass takes in the numbers that the object streams added; the objects tried before
  // come from the cache.
  const std::vector<int32_t> tutti = ordine_;
  for (int32_t numero : tutti)
    if (catalogo(numero)) return;
}

// Enters the objects listed at the head of an object stream. Oggetti keeps just the offsets, so
// the pairs are read again here for their numbers. With the pairs "7 0 9 24", object 7 gets index
// 0 and object 9 index 1. Entries already found directly in the file are not replaced.
void WPdfLDocumento::ApriFlussoOggetti(int32_t numero, const WPdfLFlusso& flusso) {
  const int32_t coppie = Intero(flusso.Diz->Valore("N"));
  auto fo = Oggetti(numero);
  if (!fo) return;
  WPdfLAnalizzatore a(fo->Dati);
  for (int32_t i = 0; i < coppie; ++i) {
    if (a.Finito()) break;
    WPdfLValore num = a.Leggi();
    if (a.Finito()) break;
    WPdfLValore off = a.Leggi();
    if (!num.ComeNumero() || !off.ComeNumero()) break;
    Inserisci(Intero(num), Voce{0, numero, i}, false);
  }
}

// ---- objects ----

WPdfLValore WPdfLDocumento::Oggetto(int32_t numero) {
  if (auto it = cache_.find(numero); it != cache_.end()) return it->second;
  auto voce = tabella_.find(numero);
  if (voce == tabella_.end()) return {};
  // Neither this null nor the one for a cycle is cached, so the object can still load later from a
  // shallower call.
  if (inCaricamento_.size() >= kCaricamentiAnnidati) return {};
  if (!inCaricamento_.insert(numero).second) return {};
  WPdfLValore v;
  try {
    // Either path may call Oggetto again for another number, which is why this one is marked as
    // loading first.
    v = voce->second.Flusso > 0 ? DaFlussoOggetti(voce->second.Flusso, voce->second.Indice)
                                : LeggiA(voce->second.Offset);
  } catch (const WPdfLException&) {
    v = {};
  } catch (const std::out_of_range&) {
    v = {};
  } catch (...) {
    // The mark must go before the exception leaves, or the object would look like a cycle on each
    // later request.
    inCaricamento_.erase(numero);
    throw;
  }
  inCaricamento_.erase(numero);
  // A load that failed with a read error is cached as null too, so it is not tried again.
  cache_[numero] = v;
  return v;
}

WPdfLValore WPdfLDocumento::LeggiA(int32_t offset) {
  WPdfLAnalizzatore a(dati_, offset);
  WPdfLValore num = a.Leggi();
  WPdfLValore gen = a.Leggi();
  if (!num.ComeNumero() || !gen.ComeNumero()) return {};
  if (!a.Leggi().EParola("obj")) return {};
  // Decryption uses the number and generation written at the object itself, not the number it was
  // asked for by.
  const int32_t numero = Intero(num), generazione = Intero(gen);
  WPdfLValore v = a.Leggi();
  const bool decifra = cifratura_ && numero != numeroCifratura_;
  if (auto diz = v.ComeDiz()) {
    // A negative result means that no stream data follows the dictionary, and the value is
    // returned as a plain object below.
    const int32_t inizio = a.InizioFlusso();
    if (inizio >= 0) {
      auto f = std::make_shared<WPdfLFlusso>();
      f->Diz = diz;
      f->Dati = DatiFlusso(*diz, inizio);
      // Cross-reference streams are stored unencrypted, so their data and strings are left as
      // read.
      if (decifra && !diz->Valore("Type").ENome("XRef")) {
        DecifraStringhe(v, numero, generazione, 0);
        f->Dati = cifratura_->Flusso(f->Dati, numero, generazione);
      }
      return WPdfLValore::Flusso(std::move(f));
    }
  }
  if (decifra) DecifraStringhe(v, numero, generazione, 0);
  return v;
}

void WPdfLDocumento::DecifraStringhe(WPdfLValore& v, int32_t numero, int32_t generazione,
                                     int profondita) {
  // Parsed values are never nested deeper than the parser's limit; this guard only keeps the walk
  // bounded for values assembled elsewhere.
  if (profondita > WPdfLAnalizzatore::kProfonditaMassima) return;
  if (WPdfLStringa* s = v.ComeStringa()) {
    v = WPdfLValore::Stringa(cifratura_->Stringa(s->Byte, numero, generazione));
  } else if (auto a = v.ComeArray()) {
    // Containers are shared, so changing their elements in place also changes the dictionary
    // already held by the stream in LeggiA.
    for (auto& e : *a) DecifraStringhe(e, numero, generazione, profondita + 1);
  } else if (auto d = v.ComeDiz()) {
    for (auto& [k, e] : *d) DecifraStringhe(e, numero, generazione, profondita + 1);
  }
}

WPdfLByte WPdfLDocumento::DatiFlusso(const WPdfLDiz& diz, int32_t inizio) {
  const int64_t n = static_cast<int64_t>(dati_.size());
  int64_t lunghezza = -1;
  const WPdfLValore& l = diz.Valore("Length");
  if (l.ComeNumero()) {
    lunghezza = Intero(l);
  } else if (const WPdfLRif* r = l.ComeRif()) {
    // A length held in an object that is still loading, such as the stream itself, counts as
    // unknown.
    if (r->Numero >= 0 && !inCaricamento_.count(r->Numero)) {
      WPdfLValore v = Oggetto(r->Numero);
      if (v.ComeNumero()) lunghezza = Intero(v);
    }
  }
  if (lunghezza >= 0 && inizio + lunghezza <= n) {
    WPdfLAnalizzatore a(dati_, static_cast<int32_t>(inizio + lunghezza));
    a.SaltaSpazi();
    // The declared length is believed only when "endstream" follows it, after optional white
    // space. Otherwise the end is searched for below.
    if (n - a.Posizione >= 9 && std::memcmp(dati_.data() + a.Posizione, "endstream", 9) == 0)
      return WPdfLByte(dati_.begin() + inizio, dati_.begin() + inizio + lunghezza);
  }
  if (!fineFlussi_) {
    fineFlussi_.emplace();
    for (int32_t i = WPdfLAnalizzatore::Cerca(dati_, "endstream", 0); i >= 0;
         i = WPdfLAnalizzatore::Cerca(dati_, "endstream", i + 1))
      fineFlussi_->push_back(i);
  }
  // Positions were collected in ascending order, so a binary search finds the first "endstream" at
  // or after the data. Without one, the data runs to the end of the file.
  auto it = std::lower_bound(fineFlussi_->begin(), fineFlussi_->end(), inizio);
  int32_t fine = it == fineFlussi_->end() ? static_cast<int32_t>(n) : *it;
  // Removes one line ending before the keyword. Testing "\n" before "\r" makes it work for "\r\n"
  // as well as for either character alone.
  if (fine > inizio && dati_[static_cast<size_t>(fine) - 1] == '\n') --fine;
  if (fine > inizio && dati_[static_cast<size_t>(fine) - 1] == '\r') --fine;
  return WPdfLByte(dati_.begin() + inizio, dati_.begin() + std::max(fine, inizio));
}

std::shared_ptr<WPdfLDocumento::FlussoOggetti> WPdfLDocumento::Oggetti(int32_t flusso) {
  if (auto it = flussiOggetti_.find(flusso); it != flussiOggetti_.end()) return it->second;
  std::shared_ptr<FlussoOggetti> fo;
  WPdfLValore v = Oggetto(flusso);
  if (auto f = v.ComeFlusso()) {
    fo = std::make_shared<FlussoOggetti>();
    fo->Dati = Decodifica(*f);
    const int32_t coppie = Intero(f->Diz->Valore("N"));
    fo->Primo = Intero(f->Diz->Valore("First"));
    WPdfLAnalizzatore a(fo->Dati);
    for (int32_t i = 0; i < coppie; ++i) {
      if (a.Finito()) break;
      a.Leggi();
      if (a.Finito()) break;
      fo->Offset.push_back(Intero(a.Leggi()));
    }
  }
  // A number that gives no stream is remembered as null, so it is not looked up again.
  flussiOggetti_[flusso] = fo;
  return fo;
}

WPdfLValore WPdfLDocumento::DaFlussoOggetti(int32_t flusso, int32_t indice) {
  auto fo = Oggetti(flusso);
  if (!fo || indice < 0 || static_cast<size_t>(indice) >= fo->Offset.size()) return {};
  // With Primo 20 and an offset of 35, the object starts at byte 55. The sum is made in 64 bits
  // because both values come from the file and could overflow 32.
  const int64_t pos = static_cast<int64_t>(fo->Primo) + fo->Offset[static_cast<size_t>(indice)];
  if (pos < 0 || pos >= static_cast<int64_t>(fo->Dati.size())) return {};
  WPdfLAnalizzatore a(fo->Dati, static_cast<int32_t>(pos));
  // No string decryption is needed here: LeggiA already decrypted the containing stream as a
  // whole.
  return a.Leggi();
}

// ---- first page ----

std::optional<WPdfLPagina> WPdfLDocumento::PrimaPagina() {
  auto radice = Radice();
  if (!radice) return std::nullopt;
  auto nodo = Diz(*radice, "Pages");
  if (!nodo) return std::nullopt;
  std::shared_ptr<WPdfLDiz> risorse;
  WPdfLValore media, crop, rotazione;
  // Goes down through the first child of each node. An attribute found at a level replaces the
  // inherited one; a missing one, or one of the wrong kind, leaves the value from above.
  for (int livello = 0; livello <= kLivelliAlbero; ++livello) {
    if (auto r = Risolvi(nodo->Valore("Resources")).ComeDiz()) risorse = r;
    if (WPdfLValore m = Risolvi(nodo->Valore("MediaBox")); m.ComeArray()) media = m;
    if (WPdfLValore c = Risolvi(nodo->Valore("CropBox")); c.ComeArray()) crop = c;
    if (WPdfLValore r = Risolvi(nodo->Valore("Rotate")); r.ComeNumero()) rotazione = r;
    // A node without "Kids" counts as a page even when its type is absent. The crop box, own or
    // inherited, is preferred to the media box.
    if (nodo->Valore("Type").ENome("Page") || !nodo->Contiene("Kids"))
      return Pagina(nodo, risorse, crop.Nullo() ? media : crop, rotazione);
    if (livello == kLivelliAlbero) break;
    auto kids = Risolvi(nodo->Valore("Kids")).ComeArray();
    if (!kids || kids->empty()) return std::nullopt;
    auto figlio = Risolvi((*kids)[0]).ComeDiz();
    if (!figlio) return std::nullopt;
    nodo = figlio;
  }
  return std::nullopt;
}

WPdfLPagina WPdfLDocumento::Pagina(std::shared_ptr<WPdfLDiz> pagina,
                                   std::shared_ptr<WPdfLDiz> risorse, const WPdfLValore& box,
                                   const WPdfLValore& rotazione) {
  WPdfLPagina p;
  WPdfLValore contenuto = Risolvi(pagina->Valore("Contents"));
  if (auto f = contenuto.ComeFlusso()) {
    p.Contenuto = Decodifica(*f);
  } else if (auto a = contenuto.ComeArray()) {
    for (const auto& e : *a) {
      if (auto fe = Risolvi(e).ComeFlusso()) {
        WPdfLByte parte = Decodifica(*fe);
        p.Contenuto.insert(p.Contenuto.end(), parte.begin(), parte.end());
        // The separator keeps the last token of one part from running into the first of the next,
        // as "1" and "0" would become "10".
        p.Contenuto.push_back('\n');
      }
    }
  }
  if (auto a = box.ComeArray(); a && a->size() >= 4) {
    double v[4];
    for (size_t i = 0; i < 4; ++i) v[i] = Numero(Risolvi((*a)[i]), 0);
    // The corners may come in any order: [612 792 0 0] becomes 0, 0, 612, 792.
    const std::array<double, 4> b{std::min(v[0], v[2]), std::min(v[1], v[3]),
                                  std::max(v[0], v[2]), std::max(v[1], v[3])};
    // A box under one unit wide or high is ignored, and the page keeps its default Box.
    if (b[2] - b[0] >= 1 && b[3] - b[1] >= 1) p.Box = b;
  }
  const int64_t r = Intero(rotazione);
  // Brings the angle into 0 to 359 and rounds it down to a quarter turn: -90 gives 270, 450 gives
  // 90 and 100 gives 90.
  p.Rotazione = static_cast<int>((((r % 360) + 360) % 360) / 90 * 90);
  p.Diz = std::move(pagina);
  p.Risorse = risorse ? std::move(risorse) : std::make_shared<WPdfLDiz>();
  return p;
}

// ---- budget ----

size_t WPdfLDocumento::Residuo() const {
  // The comparison comes first because the unsigned subtraction would wrap around.
  return decodificati_ >= limiti_.BudgetDecodificati ? 0
                                                     : limiti_.BudgetDecodificati - decodificati_;
}

void WPdfLDocumento::Addebita(size_t n) {
  if (n > Residuo()) {
    // The budget is marked as used up, so after one refusal each further charge of at least one
    // byte is refused too.
    decodificati_ = limiti_.BudgetDecodificati;
    throw WPdfLException("troppi dati decodificati");
  }
  decodificati_ += n;
}
