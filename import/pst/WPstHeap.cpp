/*
 * Decodes the heap held in a node's data blocks and, on top of it, property maps and row tables,
 * turning raw bytes into typed WPstValore values. WPstHeap checks the header once and then
 * resolves ids: Leggi cuts out one allocation, LeggiHnid can also follow an id into a subnode, and
 * Bth walks a tree of allocations. WPstProprieta::Leggi and the WPstTabella constructor each build
 * their own heap, check its client type and then decode value by value. A bad header throws
 * WPstException, while a single value whose id cannot be resolved is left out of the result.
 */
#include "import/pst/WPstHeap.h"

#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WUtf16.h"

namespace wpstheap {

// Upper-case hexadecimal without prefix or padding, for the ids in error messages; 64 bits need at
// most 16 digits, so the buffer has room to spare.
std::string Esa(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// FILETIME of 0001-01-01 is negative; ticks = filetime + this offset.
constexpr int64_t kTicks1601 = 504'911'232'000'000'000;

// Returns -1 for a non-digit, so the caller can test both halves of a pair before combining them.
int Esadecifra(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Copies the half-open range [da, a). It checks nothing itself: callers must have made sure that
// da <= a <= b.size().
WPstByte Pezzo(const WPstByte& b, size_t da, size_t a) { return WPstByte(b.begin() + static_cast<ptrdiff_t>(da), b.begin() + static_cast<ptrdiff_t>(a)); }

// A value that the property or table reader turns into a WPstOggetto when it is long enough.
WPstValore ValoreOggetto(uint16_t tipo, WPstByte&& b, const WPstCodifica& codifica) {
  // The first four bytes are the subnode id and the next four the size. Shorter data falls through
  // to Valore, which keeps it as plain bytes.
  if (tipo == 0x000D && b.size() >= 8) return WPstValore{WPstOggetto{WPstFile::U32(b, 0), WPstFile::U32(b, 4)}};
  return WPstHeap::Valore(tipo, std::move(b), codifica);
}

// Values may name the same subnode many times: what one property map or table materialises is
// bounded by the file's length plus a margin, so a small hostile file cannot fill the memory.
struct Budget {
  uint64_t Resto;
  explicit Budget(const WPstNodoDati& n) : Resto(n.File().Lunghezza() + (uint64_t(16) << 20)) {}
  // Takes n bytes from what is left, or refuses and leaves the balance as it was, so a smaller
  // value can still fit after a large one was refused. Comparing before subtracting keeps the
  // unsigned balance from wrapping.
  bool Prendi(size_t n) {
    if (n > Resto) return false;
    Resto -= n;
    return true;
  }
};

}  // namespace wpstheap

std::optional<WPstGuid> WPstGuid::DaTesto(std::string_view t) {
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  uint8_t raw[16];
  size_t k = 0;
  for (size_t i = 0; i < t.size();) {
    if (t[i] == '-') {
      ++i;
      continue;
    }
    int a = wpstheap::Esadecifra(t[i]), b = wpstheap::Esadecifra(t[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    raw[k++] = static_cast<uint8_t>(a * 16 + b);
    i += 2;
  }
  WPstGuid g;
  // Text shows the first three fields with the high byte first, storage has the low byte first.
  // "00020328" is parsed as 00 02 03 28 and stored as 28 03 02 00, while the last eight bytes keep
  // their order.
  const int ordine[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) g.Byte[static_cast<size_t>(i)] = raw[ordine[i]];
  return g;
}

std::string WPstGuid::Testo() const {
  // The same permutation as in DaTesto serves here, because swapping the bytes twice restores
  // them.
  const int ordine[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  std::string s;
  char buf[4];
  for (int i = 0; i < 16; ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    std::snprintf(buf, sizeof buf, "%02X", Byte[static_cast<size_t>(ordine[i])]);
    s += buf;
  }
  return s;
}

// Readers use the result to decide where a value lives, not just how long it is: a property record
// holds up to 4 bytes inline, a table cell up to 8. Types with the 0x1000 multi-value bit match no
// case and give -1. A size added here therefore changes how both readers fetch that type.
int WPstTipo::Dimensione(uint16_t tipo) noexcept {
  switch (tipo) {
    case 0x0002: return 2;
    case 0x0003: case 0x0004: case 0x000A: return 4;
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040: return 8;
    case 0x000B: return 1;
    case 0x0048: return 16;
    default: return -1;
  }
}

WPstHeap::WPstHeap(const WPstNodoDati& nodo) : nodo_(&nodo) {
  const auto& bl = nodo.Blocchi();
  // The length test comes before any byte is read; the signature 0xEC sits at offset 2 of the
  // first block, followed by the client type and the user root.
  if (bl.empty() || bl[0].size() < 12 || bl[0][2] != 0xEC)
    throw WPstException(WTranslate::T("PstHeapNonValido", "heap non valido: file danneggiato"));
  tipoClient_ = bl[0][3];
  radiceUtente_ = WPstFile::U32(bl[0], 4);
}

// An HID packs three fields: the low 5 bits must be zero, the next 11 are a 1-based allocation
// index, and the top 16 are the block number. HID 0x00010040 therefore means block 1, allocation
// 2. The result is a copy, independent of the node.
WPstByte WPstHeap::Leggi(uint32_t hid) const {
  if (hid == 0) return {};
  if ((hid & 0x1F) != 0)
    throw WPstException(
        WTranslate::Formatta(WTranslate::T("PstHidNonValido", "HID non valido: {0}"), wpstheap::Esa(hid)));
  const size_t blocco = hid >> 16;
  const auto& bl = nodo_->Blocchi();
  if (blocco >= bl.size())
    throw WPstException(
        WTranslate::Formatta(WTranslate::T("PstHidFuori", "HID fuori dallo heap: {0}"), wpstheap::Esa(hid)));
  const WPstByte& b = bl[blocco];
  // Each block starts with the offset of its own allocation map, so the map is looked up per
  // block.
  const size_t ibHnpm = WPstFile::U16(b, 0);
  const size_t cAlloc = WPstFile::U16(b, ibHnpm);
  const size_t indice = (hid >> 5) & 0x7FF;
  if (indice == 0 || indice > cAlloc)
    throw WPstException(
        WTranslate::Formatta(WTranslate::T("PstHidFuori", "HID fuori dallo heap: {0}"), wpstheap::Esa(hid)));
  // The map holds a 16-bit count, another 16-bit field, then the offsets. Index 1 reads its start
  // at map + 4 and its end at map + 6, so an allocation ends where the next begins and the last
  // one needs one extra offset after it.
  const size_t inizio = WPstFile::U16(b, ibHnpm + 2 + 2 * indice);
  const size_t fine = WPstFile::U16(b, ibHnpm + 4 + 2 * indice);
  // Offsets come from the file, so their order and upper bound are checked before Pezzo, which
  // relies on both.
  if (fine < inizio || fine > b.size()) throw WPstException(WTranslate::T("PstHeapDanneggiato", "heap danneggiato"));
  return wpstheap::Pezzo(b, inizio, fine);
}

// The low 5 bits tell the two kinds of id apart: zero means a heap allocation, anything else a
// subnode of the same node. A missing subnode throws, unlike id 0, which is a legitimate empty
// value.
WPstByte WPstHeap::LeggiHnid(uint32_t hnid) const {
  if (hnid == 0) return {};
  if ((hnid & 0x1F) == 0) return Leggi(hnid);
  auto d = nodo_->DatiSotto(hnid);
  if (!d)
    throw WPstException(
        WTranslate::Formatta(WTranslate::T("PstSottonodoMancante", "sottonodo {0} non trovato"), wpstheap::Esa(hnid)));
  return std::move(*d);
}

// The header allocation gives the key size, the data size, the number of index levels and the root
// HID. The tree is walked with an explicit stack, and a root of 0 is an empty tree, not an error.
std::vector<std::pair<WPstByte, WPstByte>> WPstHeap::Bth(uint32_t hid) const {
  WPstByte h = Leggi(hid);
  if (h.size() < 8 || h[0] != 0xB5) throw WPstException(WTranslate::T("PstBthNonValido", "BTH non valido"));
  const size_t cbKey = h[1];
  const size_t cbEnt = h[2];
  const int livelli = h[3];
  // Keys are 2, 4, 8 or 16 bytes and records carry data: any other header would never advance
  // through its records or names no real tree.
  if ((cbKey != 2 && cbKey != 4 && cbKey != 8 && cbKey != 16) || cbEnt == 0 || livelli > 8)
    throw WPstException(WTranslate::T("PstBthNonValido", "BTH non valido"));
  std::vector<std::pair<WPstByte, WPstByte>> out;
  const uint32_t radice = WPstFile::U32(h, 4);
  if (radice == 0) return out;
  struct Passo {
    uint32_t Hid;
    int Livello;
  };
  std::vector<Passo> pila{{radice, livelli}};
  std::unordered_set<uint32_t> visti;  // an index record naming an item twice reads it once
  while (!pila.empty()) {
    Passo p = pila.back();
    pila.pop_back();
    if (!visti.insert(p.Hid).second) continue;
    WPstByte it = Leggi(p.Hid);
    if (p.Livello > 0) {
      // An index record is a key followed by the 4-byte HID of a child; the key is not needed for
      // a full walk. With 2-byte keys, records are 6 bytes long.
      const size_t rec = cbKey + 4;
      std::vector<Passo> figli;
      for (size_t o = 0; o + rec <= it.size(); o += rec) figli.push_back({WPstFile::U32(it, o + cbKey), p.Livello - 1});
      // The stack hands back the last item pushed, so children go in reversed to come out in
      // stored order.
      for (auto f = figli.rbegin(); f != figli.rend(); ++f) pila.push_back(*f);
    } else {
      const size_t rec = cbKey + cbEnt;
      // With 2-byte keys and 6-byte data, a 20-byte item yields records at 0 and 8; the 4 bytes
      // left over are ignored.
      for (size_t o = 0; o + rec <= it.size(); o += rec)
        out.emplace_back(wpstheap::Pezzo(it, o, o + cbKey), wpstheap::Pezzo(it, o + cbKey, o + rec));
    }
  }
  return out;
}

WCharset WPstHeap::CodePagesWindows() {
  // The lookup runs once, on first use, and the result is kept. The last fallback is built by
  // hand, so a default exists even if neither name is found.
  static const WCharset predefinita = [] {
    if (auto c = WMimeCharset::Trova("windows-1252")) return *c;
    if (auto c = WMimeCharset::Trova("iso-8859-1")) return *c;
    return WCharset{"ISO-8859-1", WCharset::Tipo::Latin1};
  }();
  return predefinita;
}

WCharset WPstHeap::CodePage(int cp) {
  // UTF-16, UTF-32 and UTF-7 code pages cannot describe 8-bit strings.
  if (cp <= 0 || cp == 1200 || cp == 1201 || cp == 12000 || cp == 12001 || cp == 65000) return CodePagesWindows();
  // If the name is not found, control goes on to the general lookups below and finally to the
  // default.
  if (cp == 65001) {
    if (auto c = WMimeCharset::Trova("utf-8")) return *c;
  }
  if (cp == 20127) {
    if (auto c = WMimeCharset::Trova("us-ascii")) return *c;
  }
  // The offset from 28590 is the part number: 28591 asks for iso-8859-1 and 28605 for iso-8859-15.
  if (cp >= 28591 && cp <= 28605) {
    if (auto c = WMimeCharset::Trova("iso-8859-" + std::to_string(cp - 28590))) return *c;
  }
  // Prefixes are tried in this order and the first known name wins, so 1252 is looked up as
  // "windows-1252" before "cp1252".
  for (const char* prefisso : {"windows-", "cp", "ibm-"}) {
    if (auto c = WMimeCharset::Trova(prefisso + std::to_string(cp))) return *c;
  }
  return CodePagesWindows();
}

WPstValore WPstHeap::Tempo(int64_t filetime) {
  // Both scales count 100 ns ticks, so conversion is one addition: FILETIME 116444736000000000
  // (1970-01-01) becomes 621355968000000000. The limit is tested by subtraction because adding
  // first could overflow.
  if (filetime <= 0 || filetime > TicksMassimi - wpstheap::kTicks1601) return {};
  return WPstValore{WDataOra::Utc(filetime + wpstheap::kTicks1601)};
}

// Saves copying large binary values; for the other types the bytes are only read, and the overload
// below does the decoding.
WPstValore WPstHeap::Valore(uint16_t tipo, WPstByte&& b, const WPstCodifica& codifica) {
  // Binary, object and unknown types keep their bytes as they are.
  if (!(tipo & 0x1000) && tipo != 0x001E && tipo != 0x001F && WPstTipo::Dimensione(tipo) < 0) return WPstValore{std::move(b)};
  return Valore(tipo, static_cast<const WPstByte&>(b), codifica);
}

// Data too short for its type does not throw: numbers become 0 and booleans false, while times and
// GUIDs become null. Longer data is accepted and the surplus ignored, which lets the property
// reader pass 4 bytes for a 2-byte type.
WPstValore WPstHeap::Valore(uint16_t tipo, const WPstByte& b, const WPstCodifica& codifica) {
  // The flag is stripped before the call, so elements are decoded as single values and do not come
  // back through this line.
  if (tipo & 0x1000) return WPstValore{Multi(static_cast<uint16_t>(tipo & ~0x1000), b, codifica)};
  switch (tipo) {
    case 0x0002: return WPstValore{b.size() < 2 ? int16_t(0) : static_cast<int16_t>(WPstFile::U16(b, 0))};
    case 0x0003:
    case 0x000A: return WPstValore{b.size() < 4 ? int32_t(0) : static_cast<int32_t>(WPstFile::U32(b, 0))};
    case 0x0004: {
      float f = 0;
      // Copying the bytes avoids a misaligned read through a cast pointer.
      if (b.size() >= 4) std::memcpy(&f, b.data(), 4);
      return WPstValore{f};
    }
    case 0x0005:
    case 0x0007: {
      double d = 0;
      if (b.size() >= 8) std::memcpy(&d, b.data(), 8);
      return WPstValore{d};
    }
    case 0x0006:
    case 0x0014: return WPstValore{b.size() < 8 ? int64_t(0) : static_cast<int64_t>(WPstFile::U64(b, 0))};
    case 0x000B: return WPstValore{!b.empty() && b[0] != 0};
    case 0x001E: {
      std::string s = WMimeCharset::Decodifica(
          std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), WPstCodifica(codifica ? *codifica : CodePagesWindows()));
      while (!s.empty() && s.back() == '\0') s.pop_back();
      return WPstValore{std::move(s)};
    }
    case 0x001F: {
      std::u16string u(b.size() / 2, u'\0');
      // Units are assembled low byte first; an odd last byte is dropped, so 5 bytes give 2 units.
      for (size_t i = 0; i < u.size(); ++i) u[i] = static_cast<char16_t>(b[2 * i] | (b[2 * i + 1] << 8));
      while (!u.empty() && u.back() == u'\0') u.pop_back();
      return WPstValore{WUtf16::AUtf8(u)};
    }
    case 0x0040:
      if (b.size() < 8) return {};
      return Tempo(static_cast<int64_t>(WPstFile::U64(b, 0)));
    case 0x0048: {
      if (b.size() < 16) return {};
      WPstGuid g;
      std::memcpy(g.Byte.data(), b.data(), 16);
      return WPstValore{g};
    }
    default: return WPstValore{b};
  }
}

// Fixed-size elements are simply packed: 10 bytes of a 4-byte type give 2 elements. Others start
// with a 32-bit count and a table of offsets measured from the start of the data. With count 2,
// offsets 12 and 15 and 20 bytes in all, the elements are bytes 12 to 14 and 15 to 19.
WPstValore::Multi WPstHeap::Multi(uint16_t tipoBase, const WPstByte& b, const WPstCodifica& codifica) {
  WPstValore::Multi out;
  const int dim = WPstTipo::Dimensione(tipoBase);
  if (dim > 0) {
    const size_t n = b.size() / static_cast<size_t>(dim);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      size_t o = i * static_cast<size_t>(dim);
      out.push_back(Valore(tipoBase, wpstheap::Pezzo(b, o, o + static_cast<size_t>(dim)), codifica));
    }
    return out;
  }
  if (b.size() < 4) return out;
  const int32_t conta = static_cast<int32_t>(WPstFile::U32(b, 0));
  // The sum is done in 64 bits so a huge count cannot wrap. This check also bounds the reserve
  // below by the data really present.
  if (conta < 0 || 4 + 4 * static_cast<uint64_t>(conta) > b.size()) return out;
  const size_t n = static_cast<size_t>(conta);
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t inizio = WPstFile::U32(b, 4 + 4 * i);
    const size_t fine = i + 1 < n ? WPstFile::U32(b, 4 + 4 * (i + 1)) : b.size();
    if (fine < inizio || fine > b.size()) {
      // A null element holds the place, so the following ones keep their index.
      out.emplace_back();
      continue;
    }
    out.push_back(Valore(tipoBase, wpstheap::Pezzo(b, inizio, fine), codifica));
  }
  return out;
}

// Each tree record has the property id as key and a 2-byte type plus a 4-byte field as data. That
// field is the value itself for types of up to 4 bytes, otherwise an HNID. If an id occurs twice,
// the later record replaces the earlier.
WPstMappa WPstProprieta::Leggi(const WPstNodoDati& nodo, const WPstCodifica& codifica) {
  WPstHeap heap(nodo);
  if (heap.TipoClient() != 0xBC)
    throw WPstException(WTranslate::T("PstNonProprieta", "non è un contesto di proprietà"));
  WPstMappa m;
  wpstheap::Budget budget(nodo);
  for (const auto& [chiave, dati] : heap.Bth(heap.RadiceUtente())) {
    if (chiave.size() < 2 || dati.size() < 6)
      throw WPstException(WTranslate::T("PstTroncato", "dati troncati: file danneggiato"));
    const uint16_t id = WPstFile::U16(chiave, 0);
    const uint16_t tipo = WPstFile::U16(dati, 0);
    const uint32_t hnid = WPstFile::U32(dati, 2);
    const int dim = WPstTipo::Dimensione(tipo);
    WPstByte valore;
    if (dim >= 1 && dim <= 4) {
      valore.assign(dati.begin() + 2, dati.begin() + 6);
    } else {
      try {
        valore = heap.LeggiHnid(hnid);
      } catch (const WPstException&) {
        // An unresolvable value costs only this property; the rest of the map is still read.
        continue;
      }
      if (!budget.Prendi(valore.size())) continue;
    }
    m[id] = WPstVoce{wpstheap::ValoreOggetto(tipo, std::move(valore), codifica), tipo};
  }
  return m;
}

// Reads the column descriptors first, then cuts the row data into rows of dimRiga bytes and
// decodes the cells each row marks as present. Without row data the columns are still filled in
// and Righe stays empty.
WPstTabella::WPstTabella(const WPstNodoDati& nodo, const WPstCodifica& codifica) {
  WPstHeap heap(nodo);
  if (heap.TipoClient() != 0x7C) throw WPstException(WTranslate::T("PstNonTabella", "non è una tabella"));
  WPstByte info = heap.Leggi(heap.RadiceUtente());
  // The fixed part is 22 bytes long and the 8-byte column descriptors follow it.
  if (info.size() <= 21 || info[0] != 0x7C)
    throw WPstException(WTranslate::T("PstTabellaNonValida", "tabella non valida"));
  const size_t cCols = info[1];
  const size_t dimRiga = WPstFile::U16(info, 8);
  const size_t ceb = WPstFile::U16(info, 6);
  const uint32_t hnidRighe = WPstFile::U32(info, 14);
  for (size_t i = 0; i < cCols && 22 + 8 * (i + 1) <= info.size(); ++i) {
    const size_t o = 22 + 8 * i;
    // The tag joins id and type: 0x3001001F is column 0x3001 of type 0x001F.
    const uint32_t tag = WPstFile::U32(info, o);
    Colonne.push_back(Colonna{static_cast<uint16_t>(tag >> 16), static_cast<uint16_t>(tag & 0xFFFF),
                              WPstFile::U16(info, o + 4), info[o + 6], info[o + 7]});
  }
  if (hnidRighe == 0 || dimRiga == 0) return;
  // Every row starts with its 4-byte dwRowID.
  if (dimRiga < 4) throw WPstException(WTranslate::T("PstTabellaNonValida", "tabella non valida"));
  std::vector<WPstByte> blocchi;
  // Row data lives in one heap allocation or, through a subnode id, in that subnode's blocks.
  if ((hnidRighe & 0x1F) != 0) {
    auto sotto = nodo.Sotto(hnidRighe);
    if (!sotto) return;
    blocchi = sotto->Blocchi();
  } else {
    blocchi.push_back(heap.Leggi(hnidRighe));
  }
  wpstheap::Budget budget(nodo);
  // Columns may overlap, so tiny rows could each yield 255 cells: the rows and cells built stay
  // within a fixed multiple of the row data's own size.
  uint64_t struttura = uint64_t(16) << 20;
  for (const WPstByte& b : blocchi) struttura += 16 * uint64_t(b.size());
  // Unlike the value budget, which skips a single cell, running out here abandons the whole table.
  // The calls sit outside the try below, so the exception leaves the constructor.
  auto spendi = [&](uint64_t n) {
    if (n > struttura) throw WPstException(WTranslate::T("PstTabellaNonValida", "tabella non valida"));
    struttura -= n;
  };
  for (const WPstByte& b : blocchi) {
    // Rows do not continue from one block into the next: each block starts a new row, and a tail
    // shorter than a row is skipped.
    for (size_t r = 0; r + dimRiga <= b.size(); r += dimRiga) {
      spendi(sizeof(Riga));
      Riga riga;
      riga.Id = WPstFile::U32(b, r);
      for (const Colonna& c : Colonne) {
        // One presence bit per column, high bit first: bit 10 is in byte 1 of the bitmap under
        // mask 0x20. A clear bit means no value, so the column is absent from the row's map.
        const size_t byteCeb = r + ceb + static_cast<size_t>(c.Bit) / 8;
        if (byteCeb >= b.size() || (b[byteCeb] & (0x80 >> (c.Bit % 8))) == 0) continue;
        const size_t inizio = r + static_cast<size_t>(c.Inizio);
        const size_t fine = inizio + static_cast<size_t>(c.Dimensione);
        if (fine > b.size()) continue;
        spendi(64 + static_cast<uint64_t>(c.Dimensione));
        WPstByte cella(b.begin() + static_cast<ptrdiff_t>(inizio), b.begin() + static_cast<ptrdiff_t>(fine));
        const int dim = WPstTipo::Dimensione(c.Tipo);
        try {
          // Variable, multi-valued and 16-byte types keep an HNID in the cell. Values of up to 8
          // bytes are in the cell itself, whereas a property map holds only 4 bytes inline.
          if (dim < 0 || dim >= 9 || (c.Tipo & 0x1000)) {
            WPstByte v = heap.LeggiHnid(WPstFile::U32(cella, 0));
            if (!budget.Prendi(v.size())) continue;
            riga.Valori[c.Id] = wpstheap::ValoreOggetto(c.Tipo, std::move(v), codifica);
          } else {
            riga.Valori[c.Id] = WPstHeap::Valore(c.Tipo, cella, codifica);
          }
        } catch (const WPstException&) {
          continue;
        }
      }
      Righe.push_back(std::move(riga));
    }
  }
}
