/*
 * Stores ascending lists of message ids as varints of the differences between neighbours, and does
 * set operations on the decoded lists. WPostings codes, decodes, intersects, merges and subtracts;
 * WBytePosting is the byte buffer, inside the object when small and on the heap otherwise.
 * WElencoPosting is one growing list: an optional borrowed prefix, never written to, followed by
 * its own bytes in Byte. Its first own difference counts from PrefissoUltimo, while Conteggio and
 * Ultimo cover both parts. Changes near the end edit the bytes in place; the others decode and
 * recode the whole list.
 */
#include "mail/index/WPostings.h"

#include <algorithm>
#include <cstring>

#include "foundation/base/WErrore.h"

// The field takes the low two bits and the term the thirty above: term 5 with field value 2 gives
// 5 * 4 + 2 = 22. The keys of one term are therefore neighbours, and a larger termId would lose
// its top bits in the shift.
uint32_t WIndexKey::Make(uint32_t termId, WMailField campo) {
  if (termId > TermIdMassimo) throw WFuoriIntervallo("termId oltre 2^30 - 1");
  return termId << 2 | static_cast<uint32_t>(campo);
}

// Seven bits a byte, lowest first, with bit 7 set on all but the last: 300 is written AC 02. Zero
// still takes one byte. `pos` moves past what was written, even when the buffer ends midway and
// this throws.
void WPostings::ScriviVarint(uint8_t* buf, size_t lunghezza, size_t& pos, uint32_t valore) {
  do {
    if (pos >= lunghezza) throw WFuoriIntervallo("scrittura oltre la fine del buffer");
    uint8_t b = valore & 0x7F;
    valore >>= 7;
    if (valore != 0) b |= 0x80;
    buf[pos++] = b;
  } while (valore != 0);
}

// Five bytes hold any 32-bit value, so a fifth byte that still asks for more is refused as bad
// data. Running out of bytes throws a different error.
uint32_t WPostings::LeggiVarint(const uint8_t* buf, size_t lunghezza, size_t& pos) {
  uint32_t v = 0;
  for (int i = 0; i < 5; ++i) {
    if (pos >= lunghezza) throw WFuoriIntervallo("lettura oltre la fine del buffer");
    const uint8_t b = buf[pos++];
    v |= uint32_t(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return v;
  }
  throw WDatiNonValidi("varint troppo lungo");
}

std::vector<uint8_t> WPostings::Codifica(std::span<const int32_t> ids) {
  // Five bytes per id is the longest coding, trimmed to the bytes used at the end.
  std::vector<uint8_t> out(ids.size() * 5);
  size_t pos = 0;
  int32_t prima = 0;
  for (int32_t id : ids) {
    // As `prima` starts at 0, this refuses zero and negative ids as well as repeats. The ids 3,
    // 10, 310 become the differences 3, 7, 300 and the bytes 03 07 AC 02.
    if (id <= prima) throw WArgomentoNonValido("id non crescenti");
    ScriviVarint(out.data(), out.size(), pos, static_cast<uint32_t>(id - prima));
    prima = id;
  }
  out.resize(pos);
  return out;
}

WIds WPostings::Decodifica(const uint8_t* byte, size_t lunghezza, int32_t conteggio) {
  WIds out;
  out.reserve(static_cast<size_t>(std::max(conteggio, 0)));
  size_t pos = 0;
  // Unsigned, so that a sum too large wraps instead of being a signed overflow.
  uint32_t somma = 0;
  for (int32_t i = 0; i < conteggio; ++i) {
    somma += LeggiVarint(byte, lunghezza, pos);
    out.push_back(static_cast<int32_t>(somma));
  }
  return out;
}

// The order of the two lengths does not matter, and an empty list gives false before the division.
bool WPostings::Galoppa(size_t la, size_t lb) noexcept {
  if (la > lb) std::swap(la, lb);
  return la > 0 && lb / la >= RapportoGalloppo;
}

WIds WPostings::Interseca(std::span<const int32_t> a, std::span<const int32_t> b) {
  if (b.size() < a.size()) std::swap(a, b);
  WIds out;
  if (a.empty()) return out;
  if (Galoppa(a.size(), b.size())) {
    size_t j = 0;
    for (int32_t x : a) {
      if (j >= b.size()) break;
      // Probe j, j+1, j+3, j+7, ... while below x; lo is the last probe below x.
      size_t lo = j;
      // With b = 10, 20, 30, ... and x = 60 the probes read 10, 20, 40, 80 at places 0, 1, 3, 7.
      // The search then covers places 3 to 7 and finds 60 at 5.
      size_t sonda = j;
      size_t passo = 1;
      while (sonda < b.size() && b[sonda] < x) {
        lo = sonda;
        sonda += passo;
        passo *= 2;
      }
      // The last probe may have jumped past the end, so the range is cut to the size of b.
      const size_t hi = std::min(sonda + 1, b.size());
      const auto it = std::lower_bound(b.begin() + static_cast<std::ptrdiff_t>(lo),
                                       b.begin() + static_cast<std::ptrdiff_t>(hi), x);
      // The next x is larger, so the search resumes from here and never goes back.
      j = static_cast<size_t>(it - b.begin());
      if (j < b.size() && b[j] == x) {
        out.push_back(x);
        ++j;
      }
    }
    return out;
  }
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (a[i] == b[j]) {
      out.push_back(a[i]);
      ++i;
      ++j;
    } else if (a[i] < b[j]) {
      ++i;
    } else {
      ++j;
    }
  }
  return out;
}

WIds WPostings::Unisci(std::span<const int32_t> a, std::span<const int32_t> b) {
  if (a.empty()) return WIds(b.begin(), b.end());
  if (b.empty()) return WIds(a.begin(), a.end());
  WIds out;
  out.reserve(a.size() + b.size());
  // Both inputs must be ascending without repeats; an id found in both comes out once.
  std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

// Merging short lists first keeps long ones from being copied again and again: with lengths 1, 2,
// 3 and 100, the long list is copied only in the last merge.
WIds WPostings::UnisciTutti(std::vector<WIds> liste) {
  if (liste.empty()) return {};
  if (liste.size() == 1) return std::move(liste[0]);
  // A min-heap on length: the two shortest lists are merged first.
  std::vector<WIds>& heap = liste;
  auto piuLunga = [](const WIds& x, const WIds& y) { return x.size() > y.size(); };
  std::make_heap(heap.begin(), heap.end(), piuLunga);
  while (heap.size() > 1) {
    // pop_heap moves the shortest list to the back, where it can be taken out.
    std::pop_heap(heap.begin(), heap.end(), piuLunga);
    WIds x = std::move(heap.back());
    heap.pop_back();
    std::pop_heap(heap.begin(), heap.end(), piuLunga);
    WIds y = std::move(heap.back());
    heap.pop_back();
    heap.push_back(Unisci(x, y));
    std::push_heap(heap.begin(), heap.end(), piuLunga);
  }
  return std::move(heap.front());
}

WIds WPostings::Sottrai(std::span<const int32_t> a, std::span<const int32_t> b) {
  if (a.empty() || b.empty()) return WIds(a.begin(), a.end());
  WIds out;
  out.reserve(a.size());
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

void WBytePosting::Libera() noexcept {
  // `n_` alone tells whether the bytes are inside or on the heap, so it must be read before it is
  // reset.
  if (n_ > kInterni) delete[] u_.Fuori;
  n_ = 0;
  u_ = Spazio{};
}

// New bytes are zero. Heap storage is exactly n bytes with no spare room, so callers that append
// must ask for extra themselves, as Aggiungi does by doubling.
void WBytePosting::resize(size_t n) {
  if (n > UINT32_MAX) throw WFuoriIntervallo("elenco oltre 4 GiB");
  if (n == n_) return;
  if (n <= kInterni && n_ <= kInterni) {
    if (n > n_) std::memset(u_.Dentro + n_, 0, n - n_);
    n_ = static_cast<uint32_t>(n);
    return;
  }
  Spazio nuovo{};
  uint8_t* dest = n > kInterni ? (nuovo.Fuori = new uint8_t[n]) : nuovo.Dentro;
  const size_t tenuti = std::min<size_t>(n, n_);
  std::memcpy(dest, data(), tenuti);
  if (n > tenuti) std::memset(dest + tenuti, 0, n - tenuti);
  // The old storage is released only after its bytes are copied, and a failed allocation above
  // leaves the buffer as it was.
  Libera();
  u_ = nuovo;
  n_ = static_cast<uint32_t>(n);
}

void WBytePosting::assign(size_t n, uint8_t valore) {
  Libera();
  resize(n);
  std::memset(data(), valore, n);
}

// Only the pointer is kept: the bytes must stay valid until the list drops its prefix. Usati
// counts Byte alone and so restarts from 0.
void WElencoPosting::ImpostaPrefisso(const uint8_t* byte, int32_t usati, int32_t conteggio, int32_t ultimo) {
  Byte.assign(8, 0);
  Usati = 0;
  Conteggio = conteggio;
  Ultimo = ultimo;
  Prefisso = byte;
  PrefissoUsati = usati;
  PrefissoConteggio = conteggio;
  PrefissoUltimo = ultimo;
}

void WElencoPosting::CopiaPrefisso() {
  if (!Prefisso) return;
  std::vector<uint8_t> tutto;
  tutto.reserve(static_cast<size_t>(PrefissoUsati) + static_cast<size_t>(Usati) + 8);
  tutto.insert(tutto.end(), Prefisso, Prefisso + PrefissoUsati);
  // Plain joining is enough, because the first difference in Byte already counts from the prefix's
  // last id: 03 07 and then 02 reads as 3, 10, 12. The totals do not change.
  tutto.insert(tutto.end(), Byte.begin(), Byte.begin() + Usati);
  Usati += PrefissoUsati;
  if (tutto.size() < 8) tutto.resize(8);
  Byte.assign(tutto.begin(), tutto.end());
  Prefisso = nullptr;
  PrefissoUsati = PrefissoConteggio = PrefissoUltimo = 0;
}

void WElencoPosting::TagliaPrefisso(int32_t id) {
  // The coding is the prefix's bytes followed by Byte's: the prefix's last deltas, walked back from
  // its end (a varint ends at a byte with bit 7 clear), move in front of Byte's as they are.
  size_t fine = static_cast<size_t>(PrefissoUsati);
  int64_t ultimo = PrefissoUltimo;
  int32_t conteggio = PrefissoConteggio;
  // An id equal to the new one moves too, so that Aggiungi meets the repeat in Byte. For prefix 3,
  // 10, 310 and id 8, the bytes 07 AC 02 move and the prefix ends at 3.
  while (fine > 0 && ultimo >= id) {
    size_t inizio = fine - 1;
    while (inizio > 0 && (Prefisso[inizio - 1] & 0x80) != 0) --inizio;
    size_t pos = inizio;
    ultimo -= WPostings::LeggiVarint(Prefisso, fine, pos);
    --conteggio;
    fine = inizio;
  }
  // Nothing would stay in the prefix, so the whole of it is copied and dropped.
  if (fine == 0) {
    CopiaPrefisso();
    return;
  }
  const size_t spostati = static_cast<size_t>(PrefissoUsati) - fine;
  const size_t usati = static_cast<size_t>(Usati);
  if (Byte.size() < usati + spostati) Byte.resize(std::max(Byte.size() * 2, usati + spostati + 5));
  // The two ranges may overlap, hence memmove, and the shift must come before the moved bytes are
  // written in front.
  std::memmove(Byte.data() + spostati, Byte.data(), usati);
  std::memcpy(Byte.data(), Prefisso + fine, spostati);
  Usati = static_cast<int32_t>(usati + spostati);
  PrefissoUsati = static_cast<int32_t>(fine);
  PrefissoConteggio = conteggio;
  PrefissoUltimo = static_cast<int32_t>(ultimo);
}

void WElencoPosting::Aggiungi(int32_t id) {
  // An id among the prefix's lands after the prefix's last id below it: the prefix's ids above it
  // come into Byte (a late id, from downloads stored side by side, is near the end), and the rest
  // stays where it is.
  if (Prefisso && id <= PrefissoUltimo) TagliaPrefisso(id);
  if (id > Ultimo) {
    const size_t usati = static_cast<size_t>(Usati);
    // Five bytes is the longest varint, so the write below always fits.
    if (Byte.size() < usati + 5) Byte.resize(std::max<size_t>(Byte.size() * 2, 8));
    size_t pos = usati;
    WPostings::ScriviVarint(Byte.data(), Byte.size(), pos, static_cast<uint32_t>(id - Ultimo));
    Usati = static_cast<int32_t>(pos);
    Ultimo = id;
    ++Conteggio;
    return;
  }
  // Codifica refuses ids below 1, and it throws before Ricodifica changes any field.
  if (id <= 0) {
    WIds ids = Decodifica();
    const auto it = std::lower_bound(ids.begin(), ids.end(), id);
    if (it != ids.end() && *it == id) return;
    ids.insert(it, id);
    Ricodifica(ids);
    return;
  }
  // A late id (parallel downloads index out of order) lands near the end: the deltas are walked
  // back from the last one (a varint ends at a byte with bit 7 clear), the delta that spans the id
  // is split in two and the bytes after it moved, instead of decoding and coding the whole list.
  size_t fine = static_cast<size_t>(Usati);
  // After the cut above, id is greater than PrefissoUltimo, or than 0 without a prefix, so the
  // walk meets its place before Byte's bytes run out.
  int64_t corrente = Ultimo;
  while (fine > 0) {
    size_t inizio = fine - 1;
    while (inizio > 0 && (Byte[inizio - 1] & 0x80) != 0) --inizio;
    size_t pos = inizio;
    const uint32_t delta = WPostings::LeggiVarint(Byte.data(), fine, pos);
    const int64_t prima = corrente - delta;
    if (id == corrente) return;
    // Adding 100 to 3, 10, 310 splits the difference 300 into 90 and 210: AC 02 becomes 5A D2 01,
    // one byte longer. Later differences and Ultimo stay valid.
    if (id > prima) {
      uint8_t nuovi[10];
      size_t n = 0;
      WPostings::ScriviVarint(nuovi, sizeof nuovi, n, static_cast<uint32_t>(id - prima));
      WPostings::ScriviVarint(nuovi, sizeof nuovi, n, static_cast<uint32_t>(corrente - id));
      const size_t vecchi = fine - inizio;
      const size_t usati = static_cast<size_t>(Usati);
      const size_t crescita = n - vecchi;  // a split never takes fewer bytes than the delta it splits
      if (Byte.size() < usati + crescita) Byte.resize(std::max(Byte.size() * 2, usati + crescita));
      std::memmove(Byte.data() + fine + crescita, Byte.data() + fine, usati - fine);
      std::memcpy(Byte.data() + inizio, nuovi, n);
      Usati = static_cast<int32_t>(usati + crescita);
      ++Conteggio;
      return;
    }
    corrente = prima;
    fine = inizio;
  }
}

// A removal recodes everything into Byte and so lets the prefix go; an id not in the list changes
// nothing.
void WElencoPosting::Rimuovi(int32_t id) {
  WIds ids = Decodifica();
  const auto it = std::lower_bound(ids.begin(), ids.end(), id);
  if (it == ids.end() || *it != id) return;
  ids.erase(it);
  Ricodifica(ids);
}

WIds WElencoPosting::Decodifica() const {
  if (!Prefisso) return WPostings::Decodifica(Byte.data(), static_cast<size_t>(Usati), Conteggio);
  WIds out = WPostings::Decodifica(Prefisso, static_cast<size_t>(PrefissoUsati), PrefissoConteggio);
  WIds coda = WPostings::Decodifica(Byte.data(), static_cast<size_t>(Usati), Conteggio - PrefissoConteggio);
  out.reserve(out.size() + coda.size());
  // The tail is decoded as if it began at 0, so the prefix's last id is added to each.
  for (const int32_t d : coda) out.push_back(d + PrefissoUltimo);
  return out;
}

void WElencoPosting::Ricodifica(std::span<const int32_t> ids) {
  auto byte = WPostings::Codifica(ids);
  // Taken before the padding, so the filler bytes of an empty list are not counted as coding.
  Usati = static_cast<int32_t>(byte.size());
  if (byte.empty()) byte.resize(8);
  Byte.assign(byte.begin(), byte.end());
  Prefisso = nullptr;
  PrefissoUsati = PrefissoConteggio = PrefissoUltimo = 0;
  Conteggio = static_cast<int32_t>(ids.size());
  // Zero for an empty list, so that the next id is coded as its difference from 0.
  Ultimo = ids.empty() ? 0 : ids.back();
}

// The index holds tens of thousands of lists between two snapshots: each costs its map node.
static_assert(sizeof(WBytePosting) == 16 && sizeof(WElencoPosting) == 48);
