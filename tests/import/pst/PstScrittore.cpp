/*
 * Builds a complete PST file in memory from a tree of folders and messages, in the Unicode or ANSI
 * layout as the options ask. Scrivi flattens the folders and turns folders, messages and the store
 * into property lists; Pc and Tc pack these into heap blocks, and values too large for a heap
 * become subnodes. Costruttore appends every block to one byte vector and records its place in
 * bbt_, while Nodo records which blocks make up each node in nbt_. Finisci comes last, since it
 * turns both maps into page trees and fills the header with their roots. A node's subnode list is
 * written after its Pc or Tc call, because those calls can add to it.
 */
#include "tests/import/pst/PstScrittore.h"

#include "import/pst/WPstFile.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

namespace pstscrittore {
namespace {

// The encoding's tables are a published constant, not a reading of the format: the writer takes
// them from the reader, and readpst and pffexport check every encoded fixture.
const uint8_t* const kTabelle = WPstFile::TabelleCodifica();

// Table-driven CRC-32 over the reflected polynomial, starting from 0 and without a final
// inversion, so it differs from the common zlib value and gives 0 for empty input. The table is
// filled on the first call.
uint32_t Crc(const uint8_t* p, size_t n) {
  static uint32_t tab[256];
  static bool pronta = false;
  if (!pronta) {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      tab[i] = c;
    }
    pronta = true;
  }
  uint32_t crc = 0;
  for (size_t i = 0; i < n; ++i) crc = tab[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

// Folds the low 32 bits of offset xor block id into 16 bits. The first data block, at 0x4600 with
// id 0x104, gives 0x4704, as its upper half is zero.
uint16_t Firma(uint64_t ib, uint64_t bid) {
  uint32_t v = static_cast<uint32_t>(ib) ^ static_cast<uint32_t>(bid);
  return static_cast<uint16_t>((v >> 16) ^ (v & 0xFFFF));
}

// Writes little-endian into bytes that must already exist; the Add functions below grow the vector
// first and then call these.
void Put16(Byte& b, size_t o, uint64_t v) {
  b[o] = uint8_t(v);
  b[o + 1] = uint8_t(v >> 8);
}
void Put32(Byte& b, size_t o, uint64_t v) {
  for (int i = 0; i < 4; ++i) b[o + size_t(i)] = uint8_t(v >> (8 * i));
}
void Put64(Byte& b, size_t o, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[o + size_t(i)] = uint8_t(v >> (8 * i));
}
void Add16(Byte& b, uint64_t v) {
  b.resize(b.size() + 2);
  Put16(b, b.size() - 2, v);
}
void Add32(Byte& b, uint64_t v) {
  b.resize(b.size() + 4);
  Put32(b, b.size() - 4, v);
}
void Add64(Byte& b, uint64_t v) {
  b.resize(b.size() + 8);
  Put64(b, b.size() - 8, v);
}

// Encodes in place and keeps the length. Method 1 is a plain substitution; method 2 depends on the
// block id and the byte position; other values leave the data as it is.
void Codifica(Byte& b, int metodo, uint32_t chiave) {
  if (metodo == 1) {
    for (auto& x : b) x = kTabelle[x];
  } else if (metodo == 2) {
    // The 32-bit key is folded to 16 bits and grows by one per byte, so equal bytes at different
    // positions encode differently. Its low half is added before the first table and its high half
    // before the second, and each is taken off again later.
    uint16_t w = uint16_t(chiave ^ (chiave >> 16));
    for (auto& x : b) {
      uint8_t v = x;
      v = uint8_t(v + uint8_t(w));
      v = kTabelle[v];
      v = uint8_t(v + uint8_t(w >> 8));
      v = kTabelle[256 + v];
      v = uint8_t(v - uint8_t(w >> 8));
      v = kTabelle[512 + v];
      v = uint8_t(v - uint8_t(w));
      x = v;
      ++w;
    }
  }
}

// Converts UTF-8 to little-endian UTF-16 with no terminator. The input is expected to be valid, as
// the lead byte alone decides the sequence length.
Byte Utf16(const std::string& s) {
  Byte out;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t c = uint8_t(s[i]);
    int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Keeps only the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
    // and 0x07 for four.
    if (n > 1) c &= (0xFF >> (n + 1));
    for (int k = 1; k < n && i + size_t(k) < s.size(); ++k) c = (c << 6) | (uint8_t(s[i + size_t(k)]) & 0x3F);
    i += size_t(n);
    if (c >= 0x10000) {
      // Splits a code point above the 16-bit range into a surrogate pair. U+1F600 leaves 0xF600,
      // which becomes 0xD83D and 0xDE00.
      c -= 0x10000;
      Add16(out, 0xD800 + (c >> 10));
      Add16(out, 0xDC00 + (c & 0x3FF));
    } else {
      Add16(out, c);
    }
  }
  return out;
}

// Converts UTF-8 to a Windows code page, taking 1252 when the page is zero or negative. The result
// has no terminator, and a conversion error throws instead of giving partial text.
Byte OttoBit(const std::string& s, int codePage) {
  std::string nome = "windows-" + std::to_string(codePage > 0 ? codePage : 1252);
  UErrorCode e = U_ZERO_ERROR;
  std::string out(s.size() * 4 + 16, '\0');
  int32_t n = ucnv_convert(nome.c_str(), "UTF-8", out.data(), int32_t(out.size()), s.data(), int32_t(s.size()), &e);
  if (U_FAILURE(e)) throw std::runtime_error("conversione non riuscita verso " + nome);
  return Byte(out.begin(), out.begin() + n);
}

// One subnode entry. A BidSotto of 0 means the subnode has no subnodes of its own.
struct Sotto {
  uint32_t Nid = 0;
  uint64_t BidDati = 0;
  uint64_t BidSotto = 0;
};

// What the node tree stores under a node id. Padre holds the containing folder for messages and
// folders, and 0 for tables, the store and the named property map.
struct NodoNbt {
  uint64_t BidDati = 0;
  uint64_t BidSotto = 0;
  uint32_t Padre = 0;
};

// Owns the output bytes and the two maps that describe them. Blocks are appended as they are made,
// so children exist before the block that refers to them and offsets never need patching.
class Costruttore {
 public:
  // The options are held by reference and must outlive the builder. The first 0x4600 bytes are
  // reserved here and filled by Finisci. The default block limits are 8192 less the trailer of 16
  // or 12 bytes; a positive option replaces them.
  explicit Costruttore(const Opzioni& o) : o_(o), uni_(o.Unicode) {
    file_.assign(0x4600, 0);
    massimo_ = uni_ ? 8176 : 8180;
    if (o.DimensioneBloccoMassima > 0) massimo_ = size_t(o.DimensioneBloccoMassima);
  }

  bool Uni() const { return uni_; }
  size_t Massimo() const { return massimo_; }

  // Appends one block with its trailer and returns its id. The ids step by 4 so that bit 1 is free
  // to mark internal blocks, which hold ids rather than content and are not encoded.
  uint64_t Blocco(Byte dati, bool interno) {
    bid_ += 4;
    const uint64_t bid = bid_ | (interno ? 2 : 0);
    // Encoding comes before the checksum, so the CRC covers the bytes as stored. The id must be
    // settled by now because method 2 uses it as the key.
    if (!interno) Codifica(dati, o_.Codifica, uint32_t(bid));
    const size_t trailer = uni_ ? 16 : 12;
    // Rounds data plus trailer up to a multiple of 64, with the trailer at the very end. In a
    // Unicode file 100 bytes take 128, with the trailer at 112 and zeros between.
    const size_t tot = (dati.size() + trailer + 63) / 64 * 64;
    const uint64_t ib = file_.size();
    Byte b(tot, 0);
    std::copy(dati.begin(), dati.end(), b.begin());
    const size_t t = tot - trailer;
    Put16(b, t, dati.size());
    Put16(b, t + 2, Firma(ib, bid));
    const uint32_t crc = Crc(dati.data(), dati.size());
    if (uni_) {
      Put32(b, t + 4, crc);
      Put64(b, t + 8, bid);
    } else {
      Put32(b, t + 4, bid);
      Put32(b, t + 8, crc);
    }
    file_.insert(file_.end(), b.begin(), b.end());
    // The tree records the unpadded size, the same one the trailer holds; the CRC leaves the
    // padding out too.
    bbt_[bid] = {ib, dati.size()};
    return bid;
  }

  // A data tree over blocks given one by one (XBLOCK, or XXBLOCK above XBLOCKs when needed).
  uint64_t DatiBlocchi(const std::vector<Byte>& blocchi) {
    // No blocks gives id 0, meaning no data. A single block is its own root, so an XBLOCK appears
    // only from two blocks up.
    if (blocchi.empty()) return 0;
    std::vector<uint64_t> bids;
    uint64_t totale = 0;
    for (const auto& b : blocchi) {
      bids.push_back(Blocco(b, false));
      totale += b.size();
    }
    if (bids.size() == 1) return bids[0];
    const size_t passo = uni_ ? 8 : 4;
    // Ids that fit after the 8-byte header: 1021 in a Unicode file and 2043 in an ANSI one at the
    // default sizes. A 40000-byte Unicode value needs five blocks and so one XBLOCK.
    const size_t perBlocco = (massimo_ - 8) / passo;
    auto interno = [&](int livello, const std::vector<uint64_t>& figli, size_t da, size_t a, uint64_t lcb) {
      Byte x;
      x.push_back(0x01);
      x.push_back(uint8_t(livello));
      Add16(x, a - da);
      Add32(x, lcb);
      for (size_t i = da; i < a; ++i) (uni_ ? Add64(x, figli[i]) : Add32(x, figli[i]));
      return Blocco(x, true);
    };
    std::vector<uint64_t> x1;
    for (size_t i = 0; i < bids.size(); i += perBlocco) {
      size_t a = std::min(bids.size(), i + perBlocco);
      uint64_t lcb = 0;
      // Each XBLOCK states the content bytes below it, counted before padding; the XXBLOCK states
      // the total.
      for (size_t j = i; j < a; ++j) lcb += blocchi[j].size();
      x1.push_back(interno(1, bids, i, a, lcb));
    }
    if (x1.size() == 1) return x1[0];
    return interno(2, x1, 0, x1.size(), totale);
  }

  // Cuts a flat value into blocks of the maximum size. An empty value still gets one empty block
  // and so a real id, unlike an empty list passed to DatiBlocchi.
  uint64_t Dati(const Byte& d) {
    std::vector<Byte> blocchi;
    for (size_t i = 0; i < d.size(); i += massimo_)
      blocchi.emplace_back(d.begin() + long(i), d.begin() + long(std::min(d.size(), i + massimo_)));
    if (blocchi.empty()) blocchi.emplace_back();
    return DatiBlocchi(blocchi);
  }

  // Writes the subnode list as one leaf block and returns its id, or 0 for an empty list whatever
  // livelliSi says. The entries are sorted by node id first, since callers add them in the order
  // they are made.
  uint64_t Sottonodi(std::vector<Sotto> voci, int livelliSi) {
    if (voci.empty()) return 0;
    std::sort(voci.begin(), voci.end(), [](const Sotto& a, const Sotto& b) { return a.Nid < b.Nid; });
    Byte s;
    s.push_back(0x02);
    s.push_back(0x00);
    Add16(s, voci.size());
    if (uni_) Add32(s, 0);
    for (const auto& v : voci) {
      if (uni_) {
        Add64(s, v.Nid);
        Add64(s, v.BidDati);
        Add64(s, v.BidSotto);
      } else {
        Add32(s, v.Nid);
        Add32(s, v.BidDati);
        Add32(s, v.BidSotto);
      }
    }
    uint64_t bid = Blocco(s, true);
    // Wraps the leaf in livelliSi index blocks with one entry each. This gives readers deep
    // subnode trees without needing many subnodes; every level repeats the lowest node id as its
    // key.
    for (int l = 1; l <= livelliSi; ++l) {
      Byte si;
      si.push_back(0x02);
      si.push_back(uint8_t(l));
      Add16(si, 1);
      if (uni_) {
        Add32(si, 0);
        Add64(si, voci[0].Nid);
        Add64(si, bid);
      } else {
        Add32(si, voci[0].Nid);
        Add32(si, bid);
      }
      bid = Blocco(si, true);
    }
    return bid;
  }

  // Registers a node whose blocks are already written. A second call with the same node id
  // replaces the first.
  void Nodo(uint32_t nid, uint64_t bidDati, uint64_t bidSotto, uint32_t padre) { nbt_[nid] = {bidDati, bidSotto, padre}; }

  Byte Finisci();

 private:
  struct Bref {
    uint64_t Ib = 0;
    size_t Cb = 0;
  };
  // Writes the pages of one B-tree; returns (bid, ib) of the root page.
  std::pair<uint64_t, uint64_t> Albero(bool nbt);

  const Opzioni& o_;
  bool uni_;
  size_t massimo_;
  Byte file_;
  uint64_t bid_ = 0x100;
  uint64_t bidPagina_ = 0x10000;
  std::map<uint64_t, Bref> bbt_;
  std::map<uint32_t, NodoNbt> nbt_;
};

// Builds the tree bottom-up: each pass packs the entries into pages and makes one index entry per
// page, until a single page is left. The maps iterate in key order, so the leaves come out sorted.
std::pair<uint64_t, uint64_t> Costruttore::Albero(bool nbt) {
  // Leaf entries as (key, bytes).
  std::vector<std::pair<uint64_t, Byte>> voci;
  if (nbt) {
    for (const auto& [nid, n] : nbt_) {
      Byte e;
      if (uni_) {
        Add64(e, nid);
        Add64(e, n.BidDati);
        Add64(e, n.BidSotto);
        Add32(e, n.Padre);
        Add32(e, 0);
      } else {
        Add32(e, nid);
        Add32(e, n.BidDati);
        Add32(e, n.BidSotto);
        Add32(e, n.Padre);
      }
      voci.emplace_back(nid, e);
    }
  } else {
    for (const auto& [bid, r] : bbt_) {
      Byte e;
      if (uni_) {
        Add64(e, bid);
        Add64(e, r.Ib);
        Add16(e, r.Cb);
        Add16(e, 2);
        Add32(e, 0);
      } else {
        Add32(e, bid);
        Add32(e, r.Ib);
        Add16(e, r.Cb);
        Add16(e, 2);
      }
      voci.emplace_back(bid, e);
    }
  }
  // Bytes for entries at the front of a 512-byte page, before the count fields and the trailer. In
  // Unicode this allows 15 node entries or 20 block entries per page; 21 blocks give two leaves
  // and a root.
  const size_t area = uni_ ? 488 : 496;
  int livello = 0;
  for (;;) {
    // An empty tree has no entry to measure, so the size comes from the layout, as the page still
    // states it.
    const size_t cb = voci.empty() ? (livello > 0 ? (uni_ ? 24 : 12) : nbt ? (uni_ ? 32 : 16) : (uni_ ? 24 : 12))
                                   : voci[0].second.size();
    const size_t max = area / cb;
    std::vector<std::pair<uint64_t, Byte>> su;
    size_t i = 0;
    // The body runs at least once, so an empty tree still gets one page and the header has a root
    // to point to.
    do {
      size_t a = std::min(voci.size(), i + max);
      Byte pg(512, 0);
      for (size_t j = i; j < a; ++j) std::copy(voci[j].second.begin(), voci[j].second.end(), pg.begin() + long((j - i) * cb));
      pg[area] = uint8_t(a - i);
      pg[area + 1] = uint8_t(max);
      pg[area + 2] = uint8_t(cb);
      pg[area + 3] = uint8_t(livello);
      const uint64_t ib = file_.size();
      // Pages draw ids from a counter of their own, apart from the block ids.
      bidPagina_ += 4;
      const uint64_t bid = bidPagina_;
      const size_t t = uni_ ? 496 : 500;
      pg[t] = pg[t + 1] = nbt ? 0x81 : 0x80;
      Put16(pg, t + 2, Firma(ib, bid));
      const uint32_t crc = Crc(pg.data(), t);
      if (uni_) {
        Put32(pg, t + 4, crc);
        Put64(pg, t + 8, bid);
      } else {
        Put32(pg, t + 4, bid);
        Put32(pg, t + 8, crc);
      }
      file_.insert(file_.end(), pg.begin(), pg.end());
      Byte e;
      // A page is indexed by its first key, or by 0 when it is empty.
      const uint64_t chiave = i < voci.size() ? voci[i].first : 0;
      if (uni_) {
        Add64(e, chiave);
        Add64(e, bid);
        Add64(e, ib);
      } else {
        Add32(e, chiave);
        Add32(e, bid);
        Add32(e, ib);
      }
      su.emplace_back(chiave, e);
      i = a;
    } while (i < voci.size());
    if (su.size() == 1) {
      // One page left means it is the root. Its id and offset are read back from the index entry
      // just built, which no page will hold.
      const Byte& e = su[0].second;
      uint64_t bid = 0, ib = 0;
      for (int k = 0; k < (uni_ ? 8 : 4); ++k) {
        bid |= uint64_t(e[size_t((uni_ ? 8 : 4) + k)]) << (8 * k);
        ib |= uint64_t(e[size_t((uni_ ? 16 : 8) + k)]) << (8 * k);
      }
      return {bid, ib};
    }
    // The index entries become the input of the next level, where they are packed like the leaves.
    voci = std::move(su);
    ++livello;
  }
}

// Writes both trees and then the header, which needs their roots and the final size. It moves the
// bytes out, so call it once, after the last block and node.
Byte Costruttore::Finisci() {
  // Pages are 512-byte aligned.
  file_.resize((file_.size() + 511) / 512 * 512, 0);
  auto [bidN, ibN] = Albero(true);
  auto [bidB, ibB] = Albero(false);
  Byte& h = file_;
  std::fill(h.begin(), h.begin() + 0x4600, 0);
  h[0] = '!';
  h[1] = 'B';
  h[2] = 'D';
  h[3] = 'N';
  h[8] = 'S';
  h[9] = 'M';
  Put16(h, 10, uni_ ? 23 : 14);
  Put16(h, 12, 19);
  h[14] = 1;
  h[15] = 1;
  // Taken after both trees are appended, so it covers the whole file.
  const uint64_t eof = h.size();
  if (uni_) {
    Put64(h, 32, bidPagina_ + 4);  // bidNextP
    Put32(h, 40, 1);               // dwUnique
    for (int i = 0; i < 32; ++i) Put32(h, 44 + size_t(4 * i), 0x10000);
    Put64(h, 184, eof);
    Put64(h, 192, 0x4400);
    Put64(h, 216, bidN);
    Put64(h, 224, ibN);
    Put64(h, 232, bidB);
    Put64(h, 240, ibB);
    h[248] = 0;  // the allocation maps are not written
    std::fill(h.begin() + 256, h.begin() + 512, 0xFF);
    h[512] = 0x80;
    h[513] = uint8_t(o_.Codifica);
    Put64(h, 516, bid_ + 4);  // bidNextB
    // The checksums come after the fields they cover. The first spans 471 bytes from offset 8 and
    // the second 516, so a header field set below these lines would make them stale.
    Put32(h, 4, Crc(h.data() + 8, 471));
    Put32(h, 524, Crc(h.data() + 8, 516));
  } else {
    Put32(h, 24, bid_ + 4);
    Put32(h, 28, bidPagina_ + 4);
    Put32(h, 32, 1);
    for (int i = 0; i < 32; ++i) Put32(h, 36 + size_t(4 * i), 0x10000);
    Put32(h, 168, eof);
    Put32(h, 172, 0x4400);
    Put32(h, 184, bidN);
    Put32(h, 188, ibN);
    Put32(h, 192, bidB);
    Put32(h, 196, ibB);
    h[200] = 0;
    std::fill(h.begin() + 204, h.begin() + 460, 0xFF);
    h[460] = 0x80;
    h[461] = uint8_t(o_.Codifica);
    Put32(h, 4, Crc(h.data() + 8, 471));
  }
  return std::move(file_);
}

// Size in bytes of a fixed-size property type, or -1 for the rest, such as strings and binary. Pc
// and Tc choose between inline and referenced storage by it.
int DimFissa(uint16_t t) {
  switch (t) {
    case 0x0002: return 2;
    case 0x0003: case 0x0004: case 0x000A: return 4;
    case 0x000B: return 1;
    case 0x0005: case 0x0006: case 0x0007: case 0x0014: case 0x0040: return 8;
    case 0x0048: return 16;
    default: return -1;
  }
}

// Largest value kept as a heap item. Anything longer goes to a subnode, and Bth starts a new item
// at the same limit.
constexpr size_t kMassimoVoce = 3580;

// Collects items into blocks and hands out their ids at once, so an item can refer to an earlier
// one. Nothing reaches the file here: Blocchi lays out the bytes and the caller writes them.
class Heap {
 public:
  explicit Heap(uint8_t firma) : firma_(firma) { blocchi_.emplace_back(); }

  // Puts the item whole into the last block, or into a new one if it would not fit with the
  // header, a padding byte and the offset table. Earlier blocks are not tried again.
  uint32_t Aggiungi(const Byte& d, size_t massimo) {
    auto occupato = [&](size_t n, const std::vector<Byte>& voci, size_t extra, size_t nVoci) {
      size_t s = Intestazione(n) + extra;
      for (const auto& v : voci) s += v.size();
      return s + 1 + 4 + 2 * (nVoci + 1);
    };
    size_t n = blocchi_.size() - 1;
    if (occupato(n, blocchi_[n], d.size(), blocchi_[n].size() + 1) > massimo) {
      blocchi_.emplace_back();
      ++n;
    }
    blocchi_[n].push_back(d);
    // The id joins the block number with the item's position counted from 1. The first item of the
    // heap is 0x20, and the third of the second block is 0x10060.
    return uint32_t((n << 16) | (blocchi_[n].size() << 5));
  }

  void Radice(uint32_t hid) { radice_ = hid; }

  // Lays out each block as header, items and offset table. Set the root with Radice beforehand, as
  // its id goes into the first block's header.
  std::vector<Byte> Blocchi() const {
    std::vector<Byte> out;
    for (size_t n = 0; n < blocchi_.size(); ++n) {
      Byte b(Intestazione(n), 0);
      std::vector<size_t> inizi;
      for (const auto& v : blocchi_[n]) {
        inizi.push_back(b.size());
        b.insert(b.end(), v.begin(), v.end());
      }
      // The end is noted before padding, so the pad byte does not lengthen the last item. Items of
      // 4 and 3 bytes in block 0 give offsets 12, 16 and 19, with the table at 20.
      inizi.push_back(b.size());
      if (b.size() % 2) b.push_back(0);
      const size_t ibHnpm = b.size();
      Add16(b, blocchi_[n].size());
      Add16(b, 0);
      for (size_t i : inizi) Add16(b, i);
      Put16(b, 0, ibHnpm);
      if (n == 0) {
        b[2] = 0xEC;
        b[3] = firma_;
        Put32(b, 4, radice_);
      }
      out.push_back(std::move(b));
    }
    return out;
  }

 private:
  // Header size by block number: 12 for the first, 66 for block 8 and every 128th after it, and 2
  // for the others.
  static size_t Intestazione(size_t n) { return n == 0 ? 12 : (n >= 8 && (n - 8) % 128 == 0) ? 66 : 2; }
  uint8_t firma_;
  uint32_t radice_ = 0;
  std::vector<std::vector<Byte>> blocchi_;
};

// Builds a key tree inside the heap and returns the id of its header. Records are packed in the
// order given, so the caller must sort them; an empty list still gets a header, with root 0.
uint32_t Bth(Heap& h, size_t massimo, uint8_t cbKey, uint8_t cbEnt, const std::vector<std::pair<Byte, Byte>>& voci) {
  uint32_t radice = 0;
  int livelli = 0;
  if (!voci.empty()) {
    std::vector<std::pair<Byte, Byte>> livello = voci;
    for (;;) {
      std::vector<std::pair<Byte, Byte>> su;
      Byte corrente;
      Byte primo;
      auto chiudi = [&]() {
        Byte hid;
        Add32(hid, h.Aggiungi(corrente, massimo));
        su.emplace_back(primo, hid);
        corrente.clear();
      };
      for (const auto& [k, d] : livello) {
        // Records are not split between items. With the 8-byte records of Pc an item holds 447, so
        // 448 properties make two leaf items and one index level.
        if (corrente.size() + k.size() + d.size() > kMassimoVoce) chiudi();
        if (corrente.empty()) primo = k;
        corrente.insert(corrente.end(), k.begin(), k.end());
        corrente.insert(corrente.end(), d.begin(), d.end());
      }
      chiudi();
      if (su.size() == 1) {
        radice = uint32_t(su[0].second[0] | (su[0].second[1] << 8) | (su[0].second[2] << 16) | (su[0].second[3] << 24));
        break;
      }
      livello = std::move(su);
      ++livelli;
    }
  }
  Byte hdr{0xB5, cbKey, cbEnt, uint8_t(livelli)};
  Add32(hdr, radice);
  return h.Aggiungi(hdr, massimo);
}

// The context of one node being written: its subnodes and the next free subnode id.
struct Ambito {
  Costruttore& C;
  std::vector<Sotto> Sottonodi;
  uint32_t Prossimo = 1;

  // Stores a value and returns where it went: a heap item id when small, otherwise a subnode id
  // whose low five bits are 0x1F, the first being 0x3F. With riusa the value is not written and
  // the latest subnode is named again; if there is none, it is stored as usual.
  uint32_t Hnid(Heap& h, const Byte& v, bool riusa = false) {
    if (riusa && !Sottonodi.empty()) return Sottonodi.back().Nid;
    if (v.size() <= kMassimoVoce) return h.Aggiungi(v, C.Massimo());
    const uint32_t nid = (Prossimo++ << 5) | 0x1F;
    Sottonodi.push_back({nid, C.Dati(v), 0});
    return nid;
  }
};

// Builds a property list as heap blocks. Large values land in a.Sottonodi, which the caller must
// write afterwards. Sorting by id gives Bth ascending keys and keeps equal ids in their given
// order.
std::vector<Byte> Pc(Ambito& a, std::vector<Prop> props) {
  std::stable_sort(props.begin(), props.end(), [](const Prop& x, const Prop& y) { return x.Id < y.Id; });
  Heap h(0xBC);
  std::vector<std::pair<Byte, Byte>> voci;
  for (const auto& p : props) {
    Byte k, d;
    Add16(k, p.Id);
    Add16(d, p.Tipo);
    const int dim = DimFissa(p.Tipo);
    // Types of up to four bytes sit in the record itself, padded with zeros, so a true boolean is
    // stored as 01 00 00 00. Others are replaced by a heap or subnode id.
    if (dim >= 1 && dim <= 4) {
      Byte v = p.Valore;
      v.resize(4, 0);
      d.insert(d.end(), v.begin(), v.end());
    } else {
      Add32(d, a.Hnid(h, p.Valore, p.RiusaSottonodo));
    }
    voci.emplace_back(k, d);
  }
  h.Radice(Bth(h, a.C.Massimo(), 2, 6, voci));
  return h.Blocchi();
}

// One table row. SenzaCeb leaves the presence bits of its values unset although the cells are
// filled.
struct Riga {
  uint32_t Id = 0;
  std::vector<Prop> Valori;
  bool SenzaCeb = false;
};

// Builds a table as heap blocks: it lays out the columns, fills fixed-width rows, indexes them by
// row id and describes the columns. As with Pc, overflow goes to a.Sottonodi for the caller to
// write.
std::vector<Byte> Tc(Ambito& a, std::vector<uint32_t> tags, const std::vector<Riga>& righe, int sovrapposte = 0) {
  struct Col {
    uint32_t Tag;
    int Cella;
    int Inizio = 0;
    int Bit = 0;
  };
  std::vector<Col> col;
  auto cella = [](uint16_t tipo) {
    int d = DimFissa(tipo);
    // Variable and 16-byte types take a 4-byte cell that holds an id instead of the value.
    return (d < 0 || d >= 9 || (tipo & 0x1000)) ? 4 : d;
  };
  col.push_back({0x67F20003, 4});
  col.push_back({0x67F30003, 4});
  for (uint32_t t : tags) col.push_back({t, cella(uint16_t(t & 0xFFFF))});
  col[0].Inizio = 0;
  col[0].Bit = 0;
  col[1].Inizio = 4;
  col[1].Bit = 1;
  int o = 8, bit = 2;
  int fine[3] = {0, 0, 0};
  // Columns are placed from the widest to the narrowest after the two fixed ones. In the child
  // folder table three 4-byte cells sit at 8, 12 and 16, the boolean at 20 and the presence bits
  // at 21, so a row takes 22 bytes.
  for (int dim : {8, 4, 2, 1}) {
    for (size_t i = 2; i < col.size(); ++i)
      if (auto& c = col[i]; c.Cella == dim) {
        c.Inizio = o;
        c.Bit = bit++;
        o += dim;
      }
    if (dim == 4) fine[0] = o;
    if (dim == 2) fine[1] = o;
    if (dim == 1) fine[2] = o;
  }
  const int ceb = fine[2];
  const int dimRiga = ceb + int((col.size() + 7) / 8);
  Heap h(0x7C);
  Byte matrice;
  std::vector<std::pair<Byte, Byte>> indice;
  for (size_t r = 0; r < righe.size(); ++r) {
    Byte riga(size_t(dimRiga), 0);
    Put32(riga, 0, righe[r].Id);
    // The row id and the column after it are marked present in every row, even with SenzaCeb.
    riga[size_t(ceb)] |= 0xC0;
    for (const auto& c : col) {
      if (c.Tag == 0x67F20003 || c.Tag == 0x67F30003) continue;
      for (const auto& p : righe[r].Valori) {
        if (p.Id != (c.Tag >> 16)) continue;
        if (c.Cella == 4 && DimFissa(p.Tipo) != 4 && DimFissa(p.Tipo) != 0) {
          if (DimFissa(p.Tipo) < 0 || DimFissa(p.Tipo) >= 9 || (p.Tipo & 0x1000)) {
            Put32(riga, size_t(c.Inizio), a.Hnid(h, p.Valore));
          }
        } else {
          for (int i = 0; i < c.Cella && size_t(i) < p.Valore.size(); ++i) riga[size_t(c.Inizio + i)] = p.Valore[size_t(i)];
        }
        if (!righe[r].SenzaCeb) riga[size_t(ceb + c.Bit / 8)] |= uint8_t(0x80 >> (c.Bit % 8));
      }
    }
    matrice.insert(matrice.end(), riga.begin(), riga.end());
    Byte k, d;
    Add32(k, righe[r].Id);
    (a.C.Uni() ? Add32(d, r) : Add16(d, r));
    indice.emplace_back(k, d);
  }
  std::sort(indice.begin(), indice.end());
  uint32_t hnidRighe = 0;
  if (!matrice.empty()) {
    if (matrice.size() <= kMassimoVoce) {
      hnidRighe = h.Aggiungi(matrice, a.C.Massimo());
    } else {
      // Blocks hold whole rows, so none straddles a boundary; this is why the blocks go to
      // DatiBlocchi and not through Dati. With 33-byte rows a full Unicode block takes 247.
      const size_t perBlocco = a.C.Massimo() / size_t(dimRiga);
      std::vector<Byte> blocchi;
      const size_t passo = perBlocco * size_t(dimRiga);
      for (size_t i = 0; i < matrice.size(); i += passo)
        blocchi.emplace_back(matrice.begin() + long(i), matrice.begin() + long(std::min(matrice.size(), i + passo)));
      hnidRighe = (a.Prossimo++ << 5) | 0x1F;
      a.Sottonodi.push_back({hnidRighe, a.C.DatiBlocchi(blocchi), 0});
    }
  }
  const uint32_t hidIndice = Bth(h, a.C.Massimo(), 4, uint8_t(a.C.Uni() ? 4 : 2), indice);
  // Descriptors are listed by tag. The rows are already written, and each column keeps its own
  // offset and bit, so reordering does not disturb them.
  std::sort(col.begin(), col.end(), [](const Col& x, const Col& y) { return x.Tag < y.Tag; });
  // Damage: extra descriptors that all read the row id's cell and bit.
  for (int i = 0; i < sovrapposte; ++i) col.push_back({0x70000003u + (uint32_t(i) << 16), 4, 0, 0});
  Byte info{0x7C, uint8_t(col.size())};
  Add16(info, fine[0]);
  Add16(info, fine[1]);
  Add16(info, fine[2]);
  Add16(info, dimRiga);
  Add32(info, hidIndice);
  Add32(info, hnidRighe);
  Add32(info, 0);
  for (const auto& c : col) {
    Add32(info, c.Tag);
    Add16(info, c.Inizio);
    info.push_back(uint8_t(c.Cella));
    info.push_back(uint8_t(c.Bit));
  }
  h.Radice(h.Aggiungi(info, a.C.Massimo()));
  return h.Blocchi();
}

// Text properties in the file's string type.
struct Testi {
  bool Uni;
  int CodePage;
  uint16_t Tipo() const { return Uni ? 0x001F : 0x001E; }
  Prop P(uint16_t id, const std::string& s) const { return {id, Tipo(), Uni ? Utf16(s) : OttoBit(s, CodePage)}; }
};

Prop PI32(uint16_t id, int32_t v) { return {id, 0x0003, I32(v)}; }
Prop PBool(uint16_t id, bool v) { return {id, 0x000B, Byte{uint8_t(v ? 1 : 0)}}; }
Prop PTempo(uint16_t id, int64_t ft) { return {id, 0x0040, I64(ft)}; }

// Writes a message's blocks and returns its data and subnode ids without registering a node. The
// caller does that for a folder message, while an embedded one becomes a subnode of its
// attachment.
std::pair<uint64_t, uint64_t> ScriviMessaggio(Costruttore& c, const Messaggio& m, int livelliSi) {
  Ambito a{c, {}, 1};
  Testi t{c.Uni(), m.CodePage};
  std::vector<Prop> p{t.P(0x001A, m.Classe), t.P(0x0037, m.Oggetto), PI32(0x0E07, 1),
                      PTempo(0x0039, m.Filetime), PTempo(0x0E06, m.Filetime), PBool(0x0E1B, !m.Allegati.empty()),
                      PI32(0x0E08, int32_t(m.Corpo.size() + 200))};
  if (!m.MittenteNome.empty()) {
    p.push_back(t.P(0x0C1A, m.MittenteNome));
    p.push_back(t.P(0x0042, m.MittenteNome));
  }
  if (!m.MittenteIndirizzo.empty()) {
    p.push_back(t.P(0x0C1F, m.MittenteIndirizzo));
    p.push_back(t.P(0x0C1E, "SMTP"));
    p.push_back(t.P(0x0065, m.MittenteIndirizzo));
    p.push_back(t.P(0x0064, "SMTP"));
  }
  if (!m.Corpo.empty()) p.push_back(t.P(0x1000, m.Corpo));
  if (m.CodePage) p.push_back(PI32(0x3FFD, m.CodePage));
  for (const auto& e : m.Extra) {
    // An extra property replaces the standard one with the same id, so a test can override any
    // value set above.
    p.erase(std::remove_if(p.begin(), p.end(), [&](const Prop& x) { return x.Id == e.Id; }), p.end());
    p.push_back(e);
  }
  if (!m.Destinatari.empty()) {
    Ambito ad{c, {}, 1};
    std::vector<Riga> righe;
    for (size_t i = 0; i < m.Destinatari.size(); ++i) {
      const auto& d = m.Destinatari[i];
      righe.push_back({uint32_t(i), {PI32(0x0C15, d.Tipo), PI32(0x0FFE, 6), PI32(0x3900, 0), t.P(0x3001, d.Nome),
                                     t.P(0x3002, "SMTP"), t.P(0x3003, d.Indirizzo), t.P(0x39FE, d.Indirizzo),
                                     t.P(0x5FF6, d.Nome)}});
    }
    const uint32_t s = t.Tipo();
    auto blocchi = Tc(ad, {0x0C150003, 0x0FFE0003, 0x39000003, 0x30010000u | s, 0x30020000u | s, 0x30030000u | s,
                           0x39FE0000u | s, 0x5FF60000u | s},
                      righe, m.ColonneSovrapposte);
    // Tc has run by now, so ad.Sottonodi holds whatever did not fit in the table's heap.
    a.Sottonodi.push_back({0x692, c.DatiBlocchi(blocchi), c.Sottonodi(ad.Sottonodi, 0)});
  }
  if (!m.Allegati.empty()) {
    Ambito at{c, {}, 1};
    std::vector<Riga> righe;
    for (size_t i = 0; i < m.Allegati.size(); ++i) {
      const auto& al = m.Allegati[i];
      // Attachment subnodes are numbered from 0x8025 in steps of 0x20, and the table row uses the
      // same id to find them.
      const uint32_t nid = ((0x401u + uint32_t(i)) << 5) | 0x05;
      const int32_t metodo = al.Incorporato ? 5 : 1;
      const int32_t dim = int32_t(al.Dati.size());
      righe.push_back({nid, {PI32(0x0E20, dim), t.P(0x3704, al.Nome), PI32(0x3705, metodo), PI32(0x370B, -1)}});
      // The table row stays but the subnode it names is not written.
      if (al.SenzaSottonodo) continue;
      Ambito aa{c, {}, 1};
      std::vector<Prop> pa{PI32(0x0E20, dim), t.P(0x3704, al.Nome), t.P(0x3707, al.Nome), t.P(0x3001, al.Nome),
                           PI32(0x3705, metodo), PI32(0x370B, -1)};
      if (al.Incorporato) {
        const uint32_t nidE = 0x7FFF0024;
        // Recurses, so messages can nest to any depth given. The inner message hangs from the
        // attachment's own subnodes, and the 8-byte object value below names it by node id.
        auto [bd, bs] = ScriviMessaggio(c, *al.Incorporato, 0);
        aa.Sottonodi.push_back({nidE, bd, bs});
        Byte o;
        Add32(o, nidE);
        Add32(o, 0);
        pa.push_back({0x3701, 0x000D, o});
        pa.push_back(t.P(0x370E, "message/rfc822"));
      } else {
        pa.push_back({0x3701, 0x0102, al.Dati});
      }
      auto blocchiA = Pc(aa, pa);
      const uint64_t bidA = c.DatiBlocchi(blocchiA);
      a.Sottonodi.push_back({nid, bidA, c.Sottonodi(aa.Sottonodi, 0)});
    }
    const uint32_t s = t.Tipo();
    auto blocchi = Tc(at, {0x0E200003, 0x37040000u | s, 0x37050003, 0x370B0003}, righe);
    a.Sottonodi.push_back({0x671, c.DatiBlocchi(blocchi), c.Sottonodi(at.Sottonodi, 0)});
  }
  // Must come before the last Sottonodi call: a long body overflows into a.Sottonodi here.
  auto blocchi = Pc(a, p);
  const uint64_t bidDati = c.DatiBlocchi(blocchi);
  return {bidDati, c.Sottonodi(a.Sottonodi, livelliSi)};
}

// A folder taken out of the tree. Messaggi points into the caller's data and is not owned.
struct CartellaPiana {
  uint32_t Nid;
  uint32_t Padre;
  std::string Nome;
  std::string Classe;
  const std::vector<Messaggio>* Messaggi;
  std::vector<uint32_t> Figli;
};

}  // namespace

Byte I32(int32_t v) {
  Byte b;
  Add32(b, uint32_t(v));
  return b;
}
Byte I16(int16_t v) {
  Byte b;
  Add16(b, uint16_t(v));
  return b;
}
Prop TestoUnicode(uint16_t id, const std::string& testo) { return {id, 0x001F, Utf16(testo)}; }

Byte I64(int64_t v) {
  Byte b;
  Add64(b, uint64_t(v));
  return b;
}

// Writes everything in one pass: it numbers the folders, then writes each with its messages and
// three tables, then the store and the named property map, and at last closes the file.
Byte Scrivi(const std::vector<Cartella>& cartelle, const Opzioni& o) {
  Costruttore c(o);
  Testi t{o.Unicode, 0};
  static const std::vector<Messaggio> kNessuno;
  std::vector<CartellaPiana> piane;
  piane.push_back({0x122, 0x122, "Radice", "", &kNessuno, {kNidTop, 0x8042}});
  // This child has no entry in piane, so below it gets a row in the root's table but no node of
  // its own.
  if (o.RigaCercaCartella) piane.back().Figli.push_back(0x8063);
  piane.push_back({kNidTop, 0x122, "Top of Personal Folders", "", &kNessuno, {}});
  piane.push_back({0x8042, 0x122, "Search Root", "", &kNessuno, {}});
  uint32_t prossima = 0x420;
  // Depth-first numbering of the user folders.
  struct Da {
    const Cartella* C;
    // An index and not a pointer, because piane grows during the walk and may move its elements.
    size_t Padre;
  };
  std::vector<Da> pila;
  for (auto it = cartelle.rbegin(); it != cartelle.rend(); ++it) pila.push_back({&*it, 1});
  while (!pila.empty()) {
    Da d = pila.back();
    pila.pop_back();
    // The first user folder gets 0x8402, its first child 0x8422. Pushing siblings in reverse makes
    // the stack return them in the given order.
    const uint32_t nid = (prossima++ << 5) | 0x02;
    piane[d.Padre].Figli.push_back(nid);
    piane.push_back({nid, piane[d.Padre].Nid, d.C->Nome, d.C->Classe, &d.C->Messaggi, {}});
    const size_t qui = piane.size() - 1;
    for (auto it = d.C->Figli.rbegin(); it != d.C->Figli.rend(); ++it) pila.push_back({&*it, qui});
  }
  // Children are numbered depth first but listed in the order given.
  uint32_t prossimoMessaggio = 0x10000;
  // Holds pointers into piane, so it is filled only once that vector has stopped growing.
  std::map<uint32_t, const CartellaPiana*> perNid;
  for (const auto& p : piane) perNid[p.Nid] = &p;
  const uint32_t s = t.Tipo();
  for (const auto& f : piane) {
    std::vector<Riga> righeM;
    for (const auto& m : *f.Messaggi) {
      // The counter runs on across folders, which keeps message ids unique in the store; the first
      // is 0x200004.
      const uint32_t nid = (prossimoMessaggio++ << 5) | 0x04;
      auto [bd, bs] = ScriviMessaggio(c, m, o.LivelliSiblock);
      // BloccoMancante points the node at a block id that was not written. The message's row in
      // the folder table is still made.
      c.Nodo(nid, m.BloccoMancante ? 0x7FFFFFF0 : bd, bs, f.Nid);
      // Row texts use the message's own code page, whereas folder names use the default one.
      Testi tm{o.Unicode, m.CodePage};
      righeM.push_back({nid, {tm.P(0x001A, m.Classe), tm.P(0x0037, m.Oggetto), tm.P(0x0C1A, m.MittenteNome),
                              PTempo(0x0E06, m.Filetime), PI32(0x0E07, 1)},
                        m.RigaSenzaCeb});
    }
    std::vector<Riga> righeH;
    for (uint32_t figlio : f.Figli) {
      auto it = perNid.find(figlio);
      if (it == perNid.end()) {
        righeH.push_back({figlio, {t.P(0x3001, "Cerca"), PI32(0x3602, 0)}});
        continue;
      }
      const auto& cf = *it->second;
      righeH.push_back({figlio, {t.P(0x3001, cf.Nome), PI32(0x3602, int32_t(cf.Messaggi->size())), PI32(0x3603, 0),
                                 PBool(0x360A, !cf.Figli.empty())}});
    }
    std::vector<Prop> pf{t.P(0x3001, f.Nome), PI32(0x3602, int32_t(f.Messaggi->size())), PI32(0x3603, 0),
                         PBool(0x360A, !f.Figli.empty())};
    if (!f.Classe.empty()) pf.push_back(t.P(0x3613, f.Classe));
    Ambito a{c, {}, 1};
    auto bf = Pc(a, pf);
    c.Nodo(f.Nid, c.DatiBlocchi(bf), c.Sottonodi(a.Sottonodi, 0), f.Padre);
    const std::vector<uint32_t> colH{0x30010000u | s, 0x36020003, 0x36030003, 0x360A000B};
    const std::vector<uint32_t> colM{0x001A0000u | s, 0x00370000u | s, 0x0C1A0000u | s, 0x0E060040, 0x0E070003};
    Ambito ah{c, {}, 1};
    auto bh = Tc(ah, colH, righeH);
    // The tables share the folder's id except for the low five bits: folder 0x8402 has its child
    // table at 0x840D, its message table at 0x840E and an empty third table at 0x840F.
    c.Nodo((f.Nid & ~0x1Fu) | 0x0D, c.DatiBlocchi(bh), c.Sottonodi(ah.Sottonodi, 0), 0);
    Ambito am{c, {}, 1};
    auto bm = Tc(am, colM, righeM);
    c.Nodo((f.Nid & ~0x1Fu) | 0x0E, c.DatiBlocchi(bm), c.Sottonodi(am.Sottonodi, 0), 0);
    Ambito aa{c, {}, 1};
    auto ba = Tc(aa, colM, {});
    c.Nodo((f.Nid & ~0x1Fu) | 0x0F, c.DatiBlocchi(ba), 0, 0);
  }
  // The message store.
  Byte chiave = o.ChiaveArchivio;
  // Without a given key, 16 bytes are derived from the archive name, so the same name gives the
  // same file. The 64-bit hash is used twice, and the position mixed into each byte makes the
  // halves differ.
  if (chiave.empty()) {
    uint64_t hsh = 1469598103934665603ull;
    for (char ch : o.NomeArchivio) hsh = (hsh ^ uint8_t(ch)) * 1099511628211ull;
    for (int i = 0; i < 16; ++i) chiave.push_back(uint8_t(hsh >> ((i % 8) * 8)) ^ uint8_t(i * 37));
  }
  // Four zero bytes, the store key and the node id: 24 bytes with a 16-byte key.
  auto entryId = [&](uint32_t nid) {
    Byte e(4, 0);
    e.insert(e.end(), chiave.begin(), chiave.end());
    Add32(e, nid);
    return e;
  };
  {
    Ambito a{c, {}, 1};
    auto b = Pc(a, {{0x0FF9, 0x0102, chiave}, t.P(0x3001, o.NomeArchivio), {0x35E0, 0x0102, entryId(kNidTop)},
                    {0x35E7, 0x0102, entryId(0x8042)}, PI32(0x35DF, 0x89), PI32(0x67FF, 0)});
    c.Nodo(0x21, c.DatiBlocchi(b), 0, 0);
  }
  {
    // Named properties: GUIDs beyond the two predefined ones go to the GUID stream.
    Byte guids, voci;
    std::vector<std::string> elenco;
    for (size_t i = 0; i < o.Nomi.size(); ++i) {
      const auto& n = o.Nomi[i];
      uint16_t indice;
      if (n.Guid == "00020328-0000-0000-C000-000000000046") indice = 1;
      else if (n.Guid == "00020329-0000-0000-C000-000000000046") indice = 2;
      else {
        // GUIDs are compared as text, so the same one in another letter case would get a second
        // entry. Repeated names share one index.
        auto it = std::find(elenco.begin(), elenco.end(), n.Guid);
        if (it == elenco.end()) {
          elenco.push_back(n.Guid);
          it = elenco.end() - 1;
          Byte g;
          auto h2 = [&](size_t pos) { return uint8_t(std::stoi(n.Guid.substr(pos, 2), nullptr, 16)); };
          // Text positions of the 16 bytes, with the first three groups reversed into
          // little-endian: a GUID starting 00020329 is stored as 29 03 02 00.
          const size_t ord[16] = {6, 4, 2, 0, 11, 9, 16, 14, 19, 21, 24, 26, 28, 30, 32, 34};
          for (size_t k : ord) g.push_back(h2(k));
          guids.insert(guids.end(), g.begin(), g.end());
        }
        // Indexes 1 and 2 are taken by the predefined GUIDs, so listed ones start at 3. The value
        // is shifted left by one below, leaving the low bit 0.
        indice = uint16_t(3 + (it - elenco.begin()));
      }
      Add32(voci, n.Lid);
      Add16(voci, uint16_t(indice << 1));
      Add16(voci, uint16_t(i));
    }
    std::vector<Prop> pn{PI32(0x0001, 251), {0x0002, 0x0102, guids}, {0x0003, 0x0102, voci}, {0x0004, 0x0102, {}}};
    Ambito a{c, {}, 1};
    auto b = Pc(a, pn);
    c.Nodo(0x61, c.DatiBlocchi(b), c.Sottonodi(a.Sottonodi, 0), 0);
  }
  return c.Finisci();
}

// Replaces any existing file. A failed open throws here too, because the stream stays in its
// failed state through the write.
void Salva(const std::string& percorso, const Byte& dati) {
  std::ofstream f(percorso, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(dati.data()), std::streamsize(dati.size()));
  if (!f) throw std::runtime_error("scrittura non riuscita: " + percorso);
}

}  // namespace pstscrittore
