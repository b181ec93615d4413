/*
 * Opens a data file read-only, checks its header, and loads two on-disk B-trees into maps: block
 * id to file position, and node id to the ids of the node's data and subnode blocks. A later
 * request goes from a node to a block id, then through Blocco to a bounds-checked pread in Leggi,
 * with decoding for content blocks. BlocchiDati and Sottonodi expand trees of blocks with explicit
 * stacks, and WPstNodoDati bundles the outcome for one node. The maps are filled in the
 * constructor and not changed afterwards, so the mutex guards just the descriptor. The 32-bit or
 * 64-bit layout, chosen once from the version, sets the field offsets in the tree parsers.
 */
#include "import/pst/WPstFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unordered_set>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WContestoFile.h"

namespace wpstfile {

// The three 256-byte tables of the published encoding: the permutation R, the substitution S and
// the inverse permutation I (decoding a permuted block is one lookup in I).
const uint8_t kCrypt[768] = {
    65, 54, 19, 98, 168, 33, 110, 187, 244, 22, 204, 4, 127, 100, 232, 93,
    30, 242, 203, 42, 116, 197, 94, 53, 210, 149, 71, 158, 150, 45, 154, 136,
    76, 125, 132, 63, 219, 172, 49, 182, 72, 95, 246, 196, 216, 57, 139, 231,
    35, 59, 56, 142, 200, 193, 223, 37, 177, 32, 165, 70, 96, 78, 156, 251,
    170, 211, 86, 81, 69, 124, 85, 0, 7, 201, 43, 157, 133, 155, 9, 160,
    143, 173, 179, 15, 99, 171, 137, 75, 215, 167, 21, 90, 113, 102, 66, 191,
    38, 74, 107, 152, 250, 234, 119, 83, 178, 112, 5, 44, 253, 89, 58, 134,
    126, 206, 6, 235, 130, 120, 87, 199, 141, 67, 175, 180, 28, 212, 91, 205,
    226, 233, 39, 79, 195, 8, 114, 128, 207, 176, 239, 245, 40, 109, 190, 48,
    77, 52, 146, 213, 14, 60, 34, 50, 229, 228, 249, 159, 194, 209, 10, 129,
    18, 225, 238, 145, 131, 118, 227, 151, 230, 97, 138, 23, 121, 164, 183, 220,
    144, 122, 92, 140, 2, 166, 202, 105, 222, 80, 26, 17, 147, 185, 82, 135,
    88, 252, 237, 29, 55, 73, 27, 106, 224, 41, 51, 153, 189, 108, 217, 148,
    243, 64, 84, 111, 240, 198, 115, 184, 214, 62, 101, 24, 68, 31, 221, 103,
    16, 241, 12, 25, 236, 174, 3, 161, 20, 123, 169, 11, 255, 248, 163, 192,
    162, 1, 247, 46, 188, 36, 104, 117, 13, 254, 186, 47, 181, 208, 218, 61,
    20, 83, 15, 86, 179, 200, 122, 156, 235, 101, 72, 23, 22, 21, 159, 2,
    204, 84, 124, 131, 0, 13, 12, 11, 162, 98, 168, 118, 219, 217, 237, 199,
    197, 164, 220, 172, 133, 116, 214, 208, 167, 155, 174, 154, 150, 113, 102, 195,
    99, 153, 184, 221, 115, 146, 142, 132, 125, 165, 94, 209, 93, 147, 177, 87,
    81, 80, 128, 137, 82, 148, 79, 78, 10, 107, 188, 141, 127, 110, 71, 70,
    65, 64, 68, 1, 17, 203, 3, 63, 247, 244, 225, 169, 143, 60, 58, 249,
    251, 240, 25, 48, 130, 9, 46, 201, 157, 160, 134, 73, 238, 111, 77, 109,
    196, 45, 129, 52, 37, 135, 27, 136, 170, 252, 6, 161, 18, 56, 253, 76,
    66, 114, 100, 19, 55, 36, 106, 117, 119, 67, 255, 230, 180, 75, 54, 92,
    228, 216, 53, 61, 69, 185, 44, 236, 183, 49, 43, 41, 7, 104, 163, 14,
    105, 123, 24, 158, 33, 57, 190, 40, 26, 91, 120, 245, 35, 202, 42, 176,
    175, 62, 254, 4, 140, 231, 229, 152, 50, 149, 211, 246, 74, 232, 166, 234,
    233, 243, 213, 47, 112, 32, 242, 31, 5, 103, 173, 85, 16, 206, 205, 227,
    39, 59, 218, 186, 215, 194, 38, 212, 145, 29, 210, 28, 34, 51, 248, 250,
    241, 90, 239, 207, 144, 182, 139, 181, 189, 192, 191, 8, 151, 30, 108, 226,
    97, 224, 198, 193, 89, 171, 187, 88, 222, 95, 223, 96, 121, 126, 178, 138,
    71, 241, 180, 230, 11, 106, 114, 72, 133, 78, 158, 235, 226, 248, 148, 83,
    224, 187, 160, 2, 232, 90, 9, 171, 219, 227, 186, 198, 124, 195, 16, 221,
    57, 5, 150, 48, 245, 55, 96, 130, 140, 201, 19, 74, 107, 29, 243, 251,
    143, 38, 151, 202, 145, 23, 1, 196, 50, 45, 110, 49, 149, 255, 217, 35,
    209, 0, 94, 121, 220, 68, 59, 26, 40, 197, 97, 87, 32, 144, 61, 131,
    185, 67, 190, 103, 210, 70, 66, 118, 192, 109, 91, 126, 178, 15, 22, 41,
    60, 169, 3, 84, 13, 218, 93, 223, 246, 183, 199, 98, 205, 141, 6, 211,
    105, 92, 134, 214, 20, 247, 165, 102, 117, 172, 177, 233, 69, 33, 112, 12,
    135, 159, 116, 164, 34, 76, 111, 191, 31, 86, 170, 46, 179, 120, 51, 80,
    176, 163, 146, 188, 207, 25, 28, 167, 99, 203, 30, 77, 62, 75, 27, 155,
    79, 231, 240, 238, 173, 58, 181, 89, 4, 234, 64, 85, 37, 81, 229, 122,
    137, 56, 104, 82, 123, 252, 39, 174, 215, 189, 250, 7, 244, 204, 142, 95,
    239, 53, 156, 132, 43, 21, 213, 119, 52, 73, 182, 18, 10, 127, 113, 136,
    253, 157, 24, 65, 125, 147, 216, 88, 44, 206, 254, 36, 175, 222, 184, 54,
    200, 161, 128, 166, 153, 152, 168, 47, 14, 129, 101, 115, 228, 194, 162, 138,
    212, 225, 17, 208, 8, 139, 42, 242, 237, 154, 100, 63, 193, 108, 249, 236,
};

// Uppercase hex without prefix or padding, so 420 gives "1A4". The widest value needs 16 digits
// and a terminator, which fits the buffer.
std::string Esadecimale(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// One step of the explicit stacks of the tree walks: a page offset or a block id, and its depth.
struct Passo {
  uint64_t Dove;
  int Profondita;
};

constexpr size_t kPagina = 512;
// The root has depth 0, so pages up to 16 steps below it are accepted.
constexpr int kProfonditaAlbero = 16;
// Limits internal blocks alone: they may sit at depths 0 to 2, and the content blocks they name at
// depth 3 at most.
constexpr int kProfonditaDati = 2;
// Applies to leaf and intermediate subnode blocks alike.
constexpr int kProfonditaSotto = 4;

[[noreturn]] void Troncato() { throw WPstException(WTranslate::T("PstTroncato", "dati troncati: file danneggiato")); }

}  // namespace wpstfile

WPstFile::WPstFile(const std::string& percorso) : percorso_(percorso) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOCTTY keeps a terminal from becoming
  // the controlling one; such paths then fail the regular-file test below.
  int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because building the message may change errno.
    int e = errno;
    std::string m = ContestoFile(WPassoFile::NonApribile, percorso) + ": " + TestoErrno(e);
    if (e == ENOENT) throw WNonTrovato(m);
    if (e == EACCES || e == EPERM) throw WAccessoNegato(m);
    throw WErroreIO(m);
  }
  // From here the member owns the descriptor. A throw later in the constructor skips ~WPstFile but
  // still destroys the members already built.
  fd_ = WFd(fd);
  struct stat st {};
  // Checks the open descriptor rather than the path, so the file tested is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    throw WPstException(WTranslate::T("PstNonOutlook", "non è un file di dati di Outlook (.pst/.ost)"));
  // Taken once. The bounds test in Leggi, the page budget and the limit on joined data all rely on
  // it.
  lunghezza_ = static_cast<uint64_t>(st.st_size);

  // Covers the furthest header field used below, the byte at 513. A shorter file fails inside
  // Leggi with the out-of-file message.
  WPstByte h = Leggi(0, 564);
  if (!(h[0] == 0x21 && h[1] == 0x42 && h[2] == 0x44 && h[3] == 0x4E))
    throw WPstException(WTranslate::T("PstNonOutlook", "non è un file di dati di Outlook (.pst/.ost)"));
  // Read before the encoding and the tree roots, since the version decides where those lie.
  versione_ = U16(h, 10);
  if (versione_ == 14 || versione_ == 15) {
    unicode_ = false;
  } else if (versione_ == 36) {
    // Must precede the last branch, which would otherwise take 36 as the 64-bit layout with
    // 512-byte pages.
    throw WPstException(
        "questo .ost usa il formato a pagine da 4 KB di Outlook 2013 e successivi, non ancora gestito");
  } else if (versione_ < 23) {
    throw WPstException(WTranslate::Formatta(WTranslate::T("PstVersione", "versione del file non riconosciuta: {0}"),
                                             std::to_string(versione_)));
  } else {
    unicode_ = true;
  }
  // 0 leaves blocks as stored, 1 selects Permuta and 2 selects Ciclica.
  codifica_ = h[unicode_ ? 513 : 461];
  // Tested before the range check so that this value gets its own message.
  if (codifica_ == 16)
    throw WPstException(WTranslate::T("PstProtetto", "il file è protetto con Windows Information Protection"));
  if (codifica_ > 2)
    throw WPstException(WTranslate::Formatta(WTranslate::T("PstCodifica", "codifica dei dati non riconosciuta: {0}"),
                                             std::to_string(codifica_)));
  uint64_t nbt = unicode_ ? U64(h, 224) : U32(h, 188);
  uint64_t bbt = unicode_ ? U64(h, 240) : U32(h, 196);
  // Needs lunghezza_ and unicode_ already set, for the page budget and the field offsets.
  CaricaAlbero(bbt, false);
  CaricaAlbero(nbt, true);
}

void WPstFile::Dispose() noexcept {
  // Waits for a read in progress, so the descriptor is not closed, and its number reused, in the
  // middle of a pread loop.
  std::lock_guard<std::mutex> g(lock_);
  fd_.Chiudi();
}

WPstByte WPstFile::Leggi(uint64_t offset, uint64_t size) const {
  // Compares by subtraction because offset + size could wrap around; testing size first keeps the
  // subtraction from wrapping too. With a length of 1000 and a size of 512, offset 488 passes and
  // 489 fails.
  if (size > lunghezza_ || offset > lunghezza_ - size)
    throw WPstException(WTranslate::Formatta(WTranslate::T("PstFuoriFile", "lettura fuori dal file ({0})"),
                                             std::to_string(offset) + ", " + std::to_string(size)));
  // Allocated after the bounds test, so a damaged size cannot request more than the file's length.
  WPstByte out(static_cast<size_t>(size));
  std::lock_guard<std::mutex> g(lock_);
  if (!fd_) throw WPstException(WTranslate::T("PstChiuso", "file di dati già chiuso"));
  size_t fatto = 0;
  // pread may return fewer bytes than asked, so the loop continues from the part already filled.
  while (fatto < out.size()) {
    ssize_t n = ::pread(fd_.get(), out.data() + fatto, out.size() - fatto, static_cast<off_t>(offset + fatto));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw WPstException(WTranslate::Formatta(WTranslate::T("PstErroreLettura", "errore di lettura del file: {0}"),
                                               TestoErrno(errno)));
    // Reached when the file has shrunk since its length was taken.
    if (n == 0) throw WPstException(WTranslate::T("PstFineInattesa", "fine del file inattesa: file troncato"));
    fatto += static_cast<size_t>(n);
  }
  return out;
}

uint16_t WPstFile::U16(const WPstByte& b, size_t pos) {
  // The first test stops the subtraction from wrapping when pos lies past the end. In a 10-byte
  // array position 8 is the last one accepted.
  if (pos > b.size() || b.size() - pos < 2) wpstfile::Troncato();
  return static_cast<uint16_t>(b[pos] | (b[pos + 1] << 8));
}

uint32_t WPstFile::U32(const WPstByte& b, size_t pos) {
  if (pos > b.size() || b.size() - pos < 4) wpstfile::Troncato();
  // Bytes are widened to unsigned first: as a plain int, a top byte of 0x80 or more shifted by 24
  // would reach the sign bit.
  return uint32_t(b[pos]) | (uint32_t(b[pos + 1]) << 8) | (uint32_t(b[pos + 2]) << 16) | (uint32_t(b[pos + 3]) << 24);
}

uint64_t WPstFile::U64(const WPstByte& b, size_t pos) {
  if (pos > b.size() || b.size() - pos < 8) wpstfile::Troncato();
  return uint64_t(U32(b, pos)) | (uint64_t(U32(b, pos + 4)) << 32);
}

void WPstFile::CaricaAlbero(uint64_t radice, bool nbt) {
  // An explicit stack and a visited set: a page named twice (a loop or a shared child) is read once,
  // and no walk reads more pages than the file can hold.
  std::vector<wpstfile::Passo> pila{{radice, 0}};
  std::unordered_set<uint64_t> visitate;
  // The visited set compares exact offsets, so damaged pointers could still name many overlapping
  // pages; this count bounds them. A file of 1,048,576 bytes allows 2049 pages.
  const uint64_t massimoPagine = lunghezza_ / wpstfile::kPagina + 1;
  // Entries start at byte 0 and the page's metadata follows them, so this is both the metadata
  // position and the size of the entry area.
  const size_t oMeta = unicode_ ? 488 : 496;
  const size_t oTipo = unicode_ ? 496 : 500;
  while (!pila.empty()) {
    wpstfile::Passo p = pila.back();
    pila.pop_back();
    if (p.Profondita > wpstfile::kProfonditaAlbero)
      throw WPstException(WTranslate::T("PstAlberoProfondo", "B-tree troppo profondo: file danneggiato"));
    // A repeated page is skipped without error, unlike a repeated internal block in BlocchiDati.
    if (!visitate.insert(p.Dove).second) continue;
    if (visitate.size() > massimoPagine)
      throw WPstException(WTranslate::T("PstPaginaAlbero", "pagina del B-tree non valida: file danneggiato"));
    WPstByte pg = Leggi(p.Dove, wpstfile::kPagina);
    // The type byte must match the requested tree, so a pointer into the other tree is refused
    // before its entries are misread.
    if (pg[oTipo] != (nbt ? 0x81 : 0x80))
      throw WPstException(WTranslate::T("PstPaginaAlbero", "pagina del B-tree non valida: file danneggiato"));
    const size_t cEnt = pg[oMeta];
    const size_t cbEnt = pg[oMeta + 2];
    // The stored level, not the walk depth, decides whether entries name child pages or are final
    // records.
    const int cLevel = pg[oMeta + 3];
    // Every entry must lie inside the entry area of the page, and be wide enough for its fields.
    const size_t minimo = cLevel > 0 ? (unicode_ ? 24u : 12u) : nbt ? (unicode_ ? 28u : 16u) : (unicode_ ? 18u : 10u);
    // The width comes from the page, so wider entries are stepped over correctly. In the 64-bit
    // layout 20 entries of 24 bytes take 480 of 488 and pass; 21 take 504 and fail.
    if (cEnt * cbEnt > oMeta || (cEnt > 0 && cbEnt < minimo))
      throw WPstException(WTranslate::T("PstPaginaAlbero", "pagina del B-tree non valida: file danneggiato"));
    std::vector<wpstfile::Passo> figli;
    for (size_t i = 0; i < cEnt; ++i) {
      const size_t e = cbEnt * i;
      if (cLevel > 0) {
        // The bytes before the child offset are not read: the tree is loaded whole, so no search
        // by key is needed.
        size_t pos = e + (unicode_ ? 16 : 8);
        figli.push_back({unicode_ ? U64(pg, pos) : U32(pg, pos), p.Profondita + 1});
      } else if (!nbt) {
        uint64_t bid = unicode_ ? U64(pg, e) : U32(pg, e);
        Blocco_ b;
        b.Offset = unicode_ ? U64(pg, e + 8) : U32(pg, e + 4);
        b.Dimensione = U16(pg, e + (unicode_ ? 16 : 8));
        // The low bit is dropped here and in Blocco's lookup, so 0x14 and 0x15 name the same
        // block. Bit 1 stays, as it separates internal from external blocks. A later duplicate
        // replaces the earlier one.
        blocchi_[bid & ~uint64_t(1)] = b;
      } else {
        WPstNodo n;
        // In the 64-bit layout the next field starts 8 bytes on, and just the low 32 bits of the
        // id are kept.
        n.Nid = U32(pg, e);
        n.BidDati = unicode_ ? U64(pg, e + 8) : U32(pg, e + 4);
        n.BidSotto = unicode_ ? U64(pg, e + 16) : U32(pg, e + 8);
        n.Padre = U32(pg, e + (unicode_ ? 24 : 12));
        nodi_[n.Nid] = n;
      }
    }
    // Children are loaded in entry order (the stack is last in, first out).
    for (auto it = figli.rbegin(); it != figli.rend(); ++it) pila.push_back(*it);
  }
}

std::optional<WPstNodo> WPstFile::Nodo(uint32_t nid) const {
  auto it = nodi_.find(nid);
  if (it == nodi_.end()) return std::nullopt;
  return it->second;
}

std::vector<WPstNodo> WPstFile::Nodi() const {
  std::vector<WPstNodo> v;
  v.reserve(nodi_.size());
  for (const auto& [k, n] : nodi_) v.push_back(n);
  return v;
}

WPstByte WPstFile::Blocco(uint64_t bid) const {
  auto it = blocchi_.find(bid & ~uint64_t(1));
  if (it == blocchi_.end())
    throw WPstException(WTranslate::Formatta(
        WTranslate::T("PstBloccoMancante", "blocco {0} non trovato: file danneggiato"), wpstfile::Esadecimale(bid)));
  WPstByte b = Leggi(it->second.Offset, it->second.Dimensione);
  // Internal blocks are returned as stored. The key is the id as the caller passed it, low bit
  // included, not the masked form used for the lookup.
  if ((bid & 2) == 0) Decodifica(b, static_cast<uint32_t>(bid));
  return b;
}

const uint8_t* WPstFile::TabelleCodifica() noexcept { return wpstfile::kCrypt; }

void WPstFile::Permuta(WPstByte& b) {
  for (auto& x : b) x = wpstfile::kCrypt[512 + x];
}

void WPstFile::Ciclica(WPstByte& b, uint32_t chiave) {
  // Folds the key to 16 bits: 0x00012344 becomes 0x2344 ^ 0x0001 = 0x2345.
  uint16_t w = static_cast<uint16_t>(chiave ^ (chiave >> 16));
  for (auto& x : b) {
    uint8_t v = x;
    // The low key byte is added first and subtracted last, with the high byte around the middle
    // lookup. The casts wrap modulo 256, which keeps each index inside its 256-byte table.
    v = static_cast<uint8_t>(v + static_cast<uint8_t>(w));
    v = wpstfile::kCrypt[v];
    v = static_cast<uint8_t>(v + static_cast<uint8_t>(w >> 8));
    v = wpstfile::kCrypt[256 + v];
    v = static_cast<uint8_t>(v - static_cast<uint8_t>(w >> 8));
    v = wpstfile::kCrypt[512 + v];
    v = static_cast<uint8_t>(v - static_cast<uint8_t>(w));
    x = v;
    // The key advances with the position and wraps after 65535, so a block must be decoded from
    // its first byte and in one pass.
    ++w;
  }
}

void WPstFile::Decodifica(WPstByte& b, uint32_t chiave) const {
  // Encoding 0 falls through and leaves the bytes alone; the constructor has refused values above
  // 2.
  if (codifica_ == 1) Permuta(b);
  else if (codifica_ == 2) Ciclica(b, chiave);
}

std::vector<WPstByte> WPstFile::BlocchiDati(uint64_t bid) const {
  std::vector<WPstByte> out;
  if (bid == 0) return out;
  // A tree names a block twice only by damage or malice: each internal block is walked once, and
  // the joined size never exceeds the file's length.
  std::unordered_set<uint64_t> visitati;
  uint64_t totale = 0;
  std::vector<wpstfile::Passo> pila{{bid, 0}};
  while (!pila.empty()) {
    wpstfile::Passo p = pila.back();
    pila.pop_back();
    WPstByte b = Blocco(p.Dove);
    if ((p.Dove & 2) != 0) {
      // The size test comes first because the others read the block. A repeated internal block is
      // an error, while repeated content blocks are accepted and limited by totale.
      if (b.size() < 8 || b[0] != 0x01 || p.Profondita > wpstfile::kProfonditaDati ||
          !visitati.insert(p.Dove & ~uint64_t(1)).second)
        throw WPstException(WTranslate::T("PstBloccoInterno", "blocco interno non valido: file danneggiato"));
      const size_t cEnt = U16(b, 2);
      const size_t passo = unicode_ ? 8 : 4;
      // In the 64-bit layout 100 ids need 8 + 800 = 808 bytes; a shorter block is refused before
      // any id is pushed.
      if (8 + cEnt * passo > b.size())
        throw WPstException(WTranslate::T("PstBloccoInterno", "blocco interno non valido: file danneggiato"));
      // Pushed last to first, so the stack yields the first child first and the content keeps its
      // order.
      for (size_t i = cEnt; i-- > 0;) {
        size_t pos = 8 + i * passo;
        pila.push_back({unicode_ ? U64(b, pos) : U32(b, pos), p.Profondita + 1});
      }
    } else {
      // Counts a content block again at each repetition, so a small block named many times still
      // meets the limit.
      totale += b.size();
      if (totale > lunghezza_)
        throw WPstException(WTranslate::T("PstBloccoInterno", "blocco interno non valido: file danneggiato"));
      out.push_back(std::move(b));
    }
  }
  return out;
}

WPstByte WPstFile::Dati(uint64_t bid) const {
  std::vector<WPstByte> blocchi = BlocchiDati(bid);
  // The usual small node is a single block, handed over without copying. An empty list falls
  // through to an empty result.
  if (blocchi.size() == 1) return std::move(blocchi[0]);
  size_t totale = 0;
  for (const auto& b : blocchi) totale += b.size();  // bounded by the file's length
  WPstByte out;
  out.reserve(totale);
  for (const auto& b : blocchi) out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::unordered_map<uint32_t, WPstNodo> WPstFile::Sottonodi(uint64_t bid) const {
  std::unordered_map<uint32_t, WPstNodo> out;
  if (bid == 0) return out;
  std::unordered_set<uint64_t> visitati;
  std::vector<wpstfile::Passo> pila{{bid, 0}};
  // Blocks are taken in tree order, so a later equal nid replaces the earlier one.
  while (!pila.empty()) {
    wpstfile::Passo p = pila.back();
    pila.pop_back();
    WPstByte b = Blocco(p.Dove);
    if (b.size() < 4 || b[0] != 0x02 || p.Profondita > wpstfile::kProfonditaSotto ||
        !visitati.insert(p.Dove & ~uint64_t(1)).second)
      throw WPstException(WTranslate::T("PstBloccoSottonodi", "blocco dei sottonodi non valido: file danneggiato"));
    // Leaf and intermediate blocks share the same type byte; this level tells them apart and sets
    // the entry size.
    const int cLevel = b[1];
    const size_t cEnt = U16(b, 2);
    const size_t inizio = unicode_ ? 8 : 4;
    const size_t dim = cLevel > 0 ? (unicode_ ? 16 : 8) : (unicode_ ? 24 : 12);
    // A 64-bit leaf with 3 entries needs 8 + 3 * 24 = 80 bytes.
    if (inizio + cEnt * dim > b.size())
      throw WPstException(WTranslate::T("PstBloccoSottonodi", "blocco dei sottonodi non valido: file danneggiato"));
    if (cLevel > 0) {
      for (size_t i = cEnt; i-- > 0;) {
        // An intermediate entry has two equal halves, and the child's block id is the second: 8
        // bytes in for 16-byte entries, 4 for 8-byte ones.
        size_t pos = inizio + i * dim + dim / 2;
        pila.push_back({unicode_ ? U64(b, pos) : U32(b, pos), p.Profondita + 1});
      }
    } else {
      for (size_t i = 0; i < cEnt; ++i) {
        size_t pos = inizio + i * dim;
        // Padre keeps its default of 0, since these entries carry no parent.
        WPstNodo n;
        n.Nid = U32(b, pos);
        n.BidDati = unicode_ ? U64(b, pos + 8) : U32(b, pos + 4);
        n.BidSotto = unicode_ ? U64(b, pos + 16) : U32(b, pos + 8);
        out[n.Nid] = n;
      }
    }
  }
  return out;
}

// The data blocks are read here, so damaged data throws at construction; the subnode tree waits
// for Sottonodi.
WPstNodoDati::WPstNodoDati(const WPstFile& file, uint64_t bidDati, uint64_t bidSotto)
    : file_(&file), blocchi_(file.BlocchiDati(bidDati)), bidSotto_(bidSotto) {}

// An unknown id gives nothing, but a known node with a missing or damaged block throws.
std::optional<WPstNodoDati> WPstNodoDati::Di(const WPstFile& file, uint32_t nid) {
  auto n = file.Nodo(nid);
  if (!n) return std::nullopt;
  return WPstNodoDati(file, n->BidDati, n->BidSotto);
}

const std::unordered_map<uint32_t, WPstNodo>& WPstNodoDati::Sottonodi() const {
  // Assigned after the read succeeds, so a throw leaves the cache unset and the next call tries
  // again. The cache has no lock, hence the one-thread rule.
  if (!sottonodi_) sottonodi_ = file_->Sottonodi(bidSotto_);
  return *sottonodi_;
}

std::optional<WPstNodoDati> WPstNodoDati::Sotto(uint32_t nid) const {
  const auto& m = Sottonodi();
  auto it = m.find(nid);
  if (it == m.end()) return std::nullopt;
  // The result refers to the file and not to this object, so it may outlive its parent node.
  return WPstNodoDati(*file_, it->second.BidDati, it->second.BidSotto);
}

std::optional<WPstByte> WPstNodoDati::DatiSotto(uint32_t nid) const {
  const auto& m = Sottonodi();
  auto it = m.find(nid);
  if (it == m.end()) return std::nullopt;
  // Joins the bytes without building a WPstNodoDati. An existing subnode with data id 0 gives an
  // empty array, distinct from nothing for an absent one.
  return file_->Dati(it->second.BidDati);
}
