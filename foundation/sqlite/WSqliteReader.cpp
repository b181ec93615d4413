/*
 * Reads table rows straight from a SQLite 3 database file and its write-ahead log. Both ways in, a
 * path or bytes already in memory, end in Inizia, which checks the header, indexes the committed
 * log pages and walks page 1 to collect the tables. A cursor then takes a table's B-tree page by
 * page: Pagina supplies the bytes, Carico joins a cell's payload and Record splits it into values.
 * Pagina prefers the log's copy of a page to the main file's. Cursors borrow the reader, which has
 * to outlive them.
 */
#include "foundation/sqlite/WSqliteReader.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "foundation/base/WAscii.h"
#include "foundation/base/WFd.h"
#include "foundation/base/WUtf16.h"

namespace wsqlitereader {

// Fills `dove` from `offset` of the file as far as it goes; the bytes read (fewer at its end).
size_t LeggiDa(int fd, std::string& dove, uint64_t offset, const std::string& percorso) {
  size_t letti = 0;
  while (letti < dove.size()) {
    // A read at an explicit offset leaves the descriptor's own position alone. It may return less
    // than asked, hence the loop, and an interrupted call is repeated.
    const ssize_t n = ::pread(fd, dove.data() + letti, dove.size() - letti, off_t(offset + letti));
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, percorso);
    }
    if (n == 0) break;
    letti += size_t(n);
  }
  return letti;
}

[[noreturn]] void FuoriLimiti() {
  throw WFuoriIntervallo("dati SQLite fuori dai limiti della loro pagina");
}

uint32_t Be16(std::string_view b, size_t p) {
  // The room is tested by subtraction once p is known to be inside, because p + 2 could wrap
  // around for a huge p.
  if (p > b.size() || b.size() - p < 2) FuoriLimiti();
  return (uint32_t(uint8_t(b[p])) << 8) | uint8_t(b[p + 1]);
}

uint32_t Be32(std::string_view b, size_t p) {
  if (p > b.size() || b.size() - p < 4) FuoriLimiti();
  return (uint32_t(uint8_t(b[p])) << 24) | (uint32_t(uint8_t(b[p + 1])) << 16) |
         (uint32_t(uint8_t(b[p + 2])) << 8) | uint8_t(b[p + 3]);
}

// Unlike Be32 this has no bounds check of its own: Checksum has tested the whole range before
// calling it.
uint32_t Le32(std::string_view b, size_t p) {
  return (uint32_t(uint8_t(b[p + 3])) << 24) | (uint32_t(uint8_t(b[p + 2])) << 16) |
         (uint32_t(uint8_t(b[p + 1])) << 8) | uint8_t(b[p]);
}

// A big-endian two's-complement integer of n bytes.
int64_t InteroBe(std::string_view b, size_t p, size_t n) {
  // Starting from all ones when the top bit is set extends the sign: the single byte FE gives -2,
  // and 7F gives 127. The caller has already checked that the n bytes exist.
  uint64_t v = (uint8_t(b[p]) & 0x80) ? ~uint64_t(0) : 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | uint8_t(b[p + i]);
  return static_cast<int64_t>(v);
}

std::string Utf16(std::string_view b, bool bigEndian) {
  std::string out;
  out.reserve(b.size());
  size_t n = b.size() / 2;
  auto unita = [&](size_t i) -> char16_t {
    uint8_t x = uint8_t(b[2 * i]), y = uint8_t(b[2 * i + 1]);
    return bigEndian ? char16_t((x << 8) | y) : char16_t((y << 8) | x);
  };
  for (size_t i = 0; i < n; ++i) {
    char16_t u = unita(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      char16_t v = unita(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        // A surrogate pair becomes one code point: D83D DE00 gives 10000 + (3D << 10) + 200 =
        // 1F600 in hexadecimal.
        WUtf16::Aggiungi(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(v) - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner has no valid UTF-8 form, so the replacement character takes
    // its place.
    WUtf16::Aggiungi(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : char32_t(u));
  }
  // An odd last byte is half a unit; it is shown as a replacement character instead of being
  // dropped silently.
  if (b.size() % 2) WUtf16::Aggiungi(out, 0xFFFD);
  return out;
}

bool CarattereParola(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  // Bytes from 0x80 up belong to non-ASCII UTF-8 characters and count as word characters. The test
  // needs the unsigned value, since plain char may be signed.
  return u >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool SpazioRegex(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// "^\W*INTEGER\s+PRIMARY\s+KEY" over an upper-case text.
bool AliasDelRowid(std::string_view s) {
  size_t p = 0;
  while (p < s.size() && !CarattereParola(s[p])) ++p;
  const std::string_view parole[] = {"INTEGER", "PRIMARY", "KEY"};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      size_t inizio = p;
      while (p < s.size() && SpazioRegex(s[p])) ++p;
      if (p == inizio) return false;
    }
    if (s.substr(p, parole[i].size()) != parole[i]) return false;
    p += parole[i].size();
  }
  // What follows KEY is not examined, so "INTEGER PRIMARY KEY AUTOINCREMENT" matches too.
  return true;
}

char Chiusura(char c) { return c == '[' ? ']' : c; }

// Equal ignoring letter case, code point by code point with the simple upper-case mapping: ordinal,
// never locale-aware ("città" finds "CITTÀ").
bool UgualiSenzaMaiuscole(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t x = WUtf16::Prossimo(a, i), y = WUtf16::Prossimo(b, j);
    if (x != y && u_toupper(UChar32(x)) != u_toupper(UChar32(y))) return false;
  }
  // Both texts must end together, otherwise a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

}  // namespace wsqlitereader

// ---------------------------------------------------------------------------------------------
// Loading

std::optional<std::string> WSqliteReader::LeggiCondiviso(const std::filesystem::path& percorso) {
  WFd fd(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    int e = errno;
    // Absence is an ordinary result here, since a database need not have a "-wal" file beside it;
    // other failures throw.
    if (e == ENOENT) return std::nullopt;
    LanciaErrno(e, percorso.string());
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so it has to be recognised separately.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) LanciaErrno(EISDIR, percorso.string());
  std::string dati;
  // The reported size only serves to reserve memory. The limit is enforced on the bytes really
  // read, because the file may grow meanwhile.
  if (st.st_size > 0 && uint64_t(st.st_size) <= MassimoFile) dati.reserve(size_t(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      LanciaErrno(errno, percorso.string());
    }
    if (n == 0) break;
    if (dati.size() + size_t(n) > MassimoFile) throw WSqliteException("file SQLite troppo grande: " + percorso.string());
    dati.append(buf, size_t(n));
  }
  return dati;
}

// The main file stays open and its pages are read on demand, while the log is loaded whole into
// memory.
WSqliteReader WSqliteReader::Apri(const std::filesystem::path& percorso) {
  auto fd = std::make_shared<WFd>(::open(percorso.c_str(), O_RDONLY | O_CLOEXEC));
  if (!*fd) {
    int e = errno;
    if (e == ENOENT) throw WNonTrovato("file SQLite non trovato: " + percorso.string());
    LanciaErrno(e, percorso.string());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) LanciaErrno(errno, percorso.string());
  if (S_ISDIR(st.st_mode)) LanciaErrno(EISDIR, percorso.string());
  if (uint64_t(st.st_size) > MassimoFile) throw WSqliteException("file SQLite troppo grande: " + percorso.string());
  WSqliteReader r;
  r.fd_ = fd;
  r.percorso_ = percorso.string();
  std::string intestazione(100, '\0');
  const size_t letti = wsqlitereader::LeggiDa(fd->get(), intestazione, 0, r.percorso_);
  // A file under 100 bytes leaves a shorter header here, which Inizia then refuses.
  intestazione.resize(letti);
  auto wal = LeggiCondiviso(percorso.string() + "-wal");
  r.Inizia(intestazione, uint64_t(st.st_size), std::move(wal));
  return r;
}

WSqliteReader::WSqliteReader(std::string file, std::optional<std::string> wal) : file_(std::move(file)) {
  // Cut from file_ and not from the parameter, whose content the initialiser has already moved
  // away.
  const std::string_view intestazione = std::string_view(file_).substr(0, 100);
  Inizia(intestazione, file_.size(), std::move(wal));
}

void WSqliteReader::Inizia(std::string_view intestazione, uint64_t dimensione, std::optional<std::string> wal) {
  using namespace wsqlitereader;
  // The explicit length keeps the closing zero byte, which is part of the 16-byte signature.
  static constexpr std::string_view kIntestazione("SQLite format 3\0", 16);
  if (intestazione.size() < 100 || dimensione < 100 || intestazione.substr(0, 16) != kIntestazione)
    throw WSqliteException("non e' un file SQLite");
  dimensioneFile_ = dimensione;
  uint32_t p = Be16(intestazione, 16);
  // The field has 16 bits and cannot hold 65536, so the format writes that size as 1.
  if (p == 1) p = 65536;
  if (p < 512 || (p & (p - 1)) != 0) throw WSqliteException("dimensione di pagina non valida: " + std::to_string(p));
  pagina_ = p;
  uint32_t riservati = uint8_t(intestazione[20]);
  // Reserved bytes at the end of each page hold no content. With 512-byte pages, 32 reserved bytes
  // leave exactly the 480 required below, and 33 are refused.
  utile_ = pagina_ - riservati;
  // The overflow arithmetic needs room for a cell: the file format itself requires 480 usable bytes.
  if (utile_ < 480) throw WSqliteException("spazio riservato per pagina non valido: " + std::to_string(riservati));
  uint32_t c = Be32(intestazione, 56);
  // 1 is UTF-8, 2 little-endian UTF-16 and 3 big-endian UTF-16; any other number is read as UTF-8.
  codifica_ = (c == 2 || c == 3) ? c : 1;
  numeroPagine_ = dimensione / pagina_;
  if (wal) {
    wal_ = std::move(*wal);
    ApplicaWal();
  }
  paginaMassima_ = numeroPagine_;
  // The log can hold pages beyond the end of the main file. The highest number sets the size of
  // the cursor's table of visited pages.
  for (const auto& [n, off] : mappaLog_) paginaMassima_ = std::max<uint64_t>(paginaMassima_, n);

  // Page 1 is the root of the schema table, whose columns are type, name, table name, root page
  // and SQL text. The walk already relies on the page size, usable size, encoding and highest
  // page, so those must be set first.
  WSqliteScorrimento schema = Scorri(1);
  WSqliteRiga riga;
  while (schema.Prossima(riga)) {
    const auto& v = riga.Valori;
    if (v.size() < 5) continue;
    auto* tipo = std::get_if<std::string>(&v[0]);
    auto* nome = std::get_if<std::string>(&v[1]);
    auto* radice = std::get_if<int64_t>(&v[3]);
    // Indexes, views and triggers share the schema table and are passed over, as are rows whose
    // fields have unexpected types.
    if (!tipo || *tipo != "table" || !nome || !radice) continue;
    if (*radice < INT32_MIN || *radice > INT32_MAX) continue;
    WSqliteTabella t;
    t.Nome = *nome;
    t.Radice = static_cast<int32_t>(*radice);
    if (auto* sql = std::get_if<std::string>(&v[4])) t.Sql = *sql;
    WSqliteColonne col = Colonne(t.Sql);
    t.Colonne = std::make_shared<const std::vector<std::string>>(std::move(col.Nomi));
    t.AliasRowid = col.AliasRowid;
    t.SenzaRowid = col.SenzaRowid;
    tabelle_.push_back(std::move(t));
  }
}

// ---------------------------------------------------------------------------------------------
// Write-ahead log

void WSqliteReader::Checksum(std::string_view byte, size_t inizio, size_t lunghezza, bool bigEndian, uint32_t& s1,
                             uint32_t& s2) {
  using namespace wsqlitereader;
  if (inizio > byte.size() || byte.size() - inizio < lunghezza) FuoriLimiti();
  // Input is consumed in pairs of 32-bit words, so the length is rounded down to a multiple of 8.
  // The callers pass 24, 8 and the page size, which are all such multiples.
  size_t fine = inizio + (lunghezza & ~size_t(7));
  for (size_t p = inizio; p < fine; p += 8) {
    uint32_t x0 = bigEndian ? Be32(byte, p) : Le32(byte, p);
    uint32_t x1 = bigEndian ? Be32(byte, p + 4) : Le32(byte, p + 4);
    // The order matters: s2 takes in the s1 just updated. Both sums continue from the values
    // passed in, which chains one call to the next.
    s1 += x0 + s2;
    s2 += x1 + s1;
  }
}

// Records in mappaLog_ where the newest committed copy of each page lies inside wal_. A log whose
// header is short, has a different page size or fails its checksum is ignored, and the main file
// is used alone.
void WSqliteReader::ApplicaWal() {
  using namespace wsqlitereader;
  std::string_view w = wal_;
  if (w.size() < 32) return;
  uint32_t magia = Be32(w, 0);
  if (magia != 0x377F0682 && magia != 0x377F0683) return;
  bool be = magia == 0x377F0683;
  if (Be32(w, 8) != pagina_) return;
  uint32_t s1 = 0, s2 = 0;
  Checksum(w, 0, 24, be, s1, s2);
  if (s1 != Be32(w, 24) || s2 != Be32(w, 28)) return;
  uint32_t sale1 = Be32(w, 16), sale2 = Be32(w, 20);
  std::unordered_map<uint32_t, size_t> pendenti;
  size_t pos = 32;
  // A partly written last frame, 24 header bytes plus one page, ends the scan.
  while (w.size() - pos >= size_t(24) + pagina_) {
    uint32_t n = Be32(w, pos);
    uint32_t dopo = Be32(w, pos + 4);
    // Frames left from an earlier use of the log carry other salts, so the first mismatch marks
    // the end of the current content.
    if (Be32(w, pos + 8) != sale1 || Be32(w, pos + 12) != sale2) break;
    // The running sum covers the first 8 header bytes and the page, skipping the salts and the
    // stored sum. It includes all preceding frames, so nothing after a bad frame can be verified.
    Checksum(w, pos, 8, be, s1, s2);
    Checksum(w, pos + 24, pagina_, be, s1, s2);
    if (s1 != Be32(w, pos + 16) || s2 != Be32(w, pos + 20)) break;
    pendenti[n] = pos + 24;
    // A nonzero value marks a commit, and only then do the waiting pages become visible. With
    // frames for page 5, page 2 (commit) and page 5 again, the last one stays out and the first
    // copy of page 5 is used.
    if (dopo != 0) {
      for (const auto& [k, v] : pendenti) mappaLog_[k] = v;
      pendenti.clear();
    }
    pos += 24 + size_t(pagina_);
  }
}

// ---------------------------------------------------------------------------------------------
// Pages, payloads and records

WSqliteReader::PaginaLetta WSqliteReader::Pagina(int64_t n) const {
  if (n >= 1 && n <= int64_t(UINT32_MAX)) {
    auto it = mappaLog_.find(uint32_t(n));
    // The log comes first because its copy is newer. This view points into wal_ and needs no
    // owner.
    if (it != mappaLog_.end()) return {nullptr, std::string_view(wal_).substr(it->second, pagina_)};
    if (uint64_t(n) <= numeroPagine_) {
      // Pages are numbered from 1: with 4096-byte pages, page 3 starts at byte 8192.
      const uint64_t offset = uint64_t(n - 1) * pagina_;
      if (!fd_) return {nullptr, std::string_view(file_).substr(size_t(offset), pagina_)};
      auto pagina = std::make_shared<std::string>(pagina_, '\0');
      if (wsqlitereader::LeggiDa(fd_->get(), *pagina, offset, percorso_) < pagina_)
        throw WSqliteException("file SQLite accorciato durante la lettura: " + percorso_);
      // The shared buffer travels with the view, which would dangle once the caller let go of it.
      return {pagina, *pagina};
    }
  }
  throw WSqliteException("pagina fuori dal file: " + std::to_string(n));
}

// Each byte gives 7 bits, highest first, and its top bit says that another follows: 81 01 gives
// 129. pos ends up just past the number.
int64_t WSqliteReader::Varint(std::string_view byte, size_t& pos) {
  uint64_t v = 0;
  for (int i = 0; i < 9; ++i) {
    if (pos >= byte.size()) wsqlitereader::FuoriLimiti();
    uint8_t b = uint8_t(byte[pos++]);
    // The ninth byte contributes all 8 bits, completing 64 (8 × 7 + 8), and ends the number
    // whatever its top bit.
    if (i == 8) return static_cast<int64_t>((v << 8) | b);
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) break;
  }
  return static_cast<int64_t>(v);
}

// Returns a cell's whole payload: the part stored in the page, then the rest gathered from its
// chain of overflow pages.
std::string WSqliteReader::Carico(std::string_view byte, size_t offset, int64_t dimensione) const {
  using namespace wsqlitereader;
  const int64_t u = utile_;
  // No payload can be larger than every loaded byte: a hostile size never becomes an allocation.
  if (dimensione < 0 || uint64_t(dimensione) > dimensioneFile_ + wal_.size())
    throw WSqliteException("dimensione del contenuto di una cella non valida: " + std::to_string(dimensione));
  if (offset > byte.size()) FuoriLimiti();
  const int64_t x = u - 35;
  if (dimensione <= x) {
    if (byte.size() - offset < size_t(dimensione)) FuoriLimiti();
    return std::string(byte.substr(offset, size_t(dimensione)));
  }
  const int64_t m = ((u - 12) * 32 / 255) - 23;
  // Picks the local part so that the overflow fills whole pages if that fits. With u = 4096, x is
  // 4061 and m is 489; a payload of 5000 gives k = 489 + 4511 % 4092 = 908, leaving 4092 bytes,
  // exactly one overflow page. When k exceeds x, only m bytes stay local.
  const int64_t k = m + ((dimensione - m) % (u - 4));
  const size_t locale = size_t(k <= x ? k : m);
  if (byte.size() - offset < locale + 4) FuoriLimiti();
  std::string out;
  out.reserve(size_t(dimensione));
  out.append(byte.substr(offset, locale));
  uint32_t prossima = Be32(byte, offset + locale);
  std::unordered_set<uint32_t> viste;
  // Remembering the pages seen stops a chain that loops back on itself; the length check after the
  // loop then rejects it.
  while (out.size() < size_t(dimensione) && prossima != 0 && viste.insert(prossima).second) {
    const PaginaLetta letta = Pagina(prossima);
    std::string_view pag = letta.Byte;
    size_t n = std::min<size_t>(size_t(dimensione) - out.size(), size_t(u - 4));
    if (pag.size() < 4 + n) FuoriLimiti();
    // The first 4 bytes of an overflow page name the next one, with 0 at the end of the chain;
    // content follows them.
    out.append(pag.substr(4, n));
    prossima = Be32(pag, 0);
  }
  if (out.size() < size_t(dimensione)) throw WSqliteException("catena di overflow interrotta");
  return out;
}

// A record is a header, made of its own length and one type code per value, followed by the
// values' bytes in the same order.
std::vector<WSqliteValore> WSqliteReader::Record(std::string_view carico) const {
  using namespace wsqlitereader;
  size_t pos = 0;
  int64_t testata = Varint(carico, pos);
  // The declared length includes the length field itself, so it cannot be less than what has just
  // been read.
  if (testata < int64_t(pos) || uint64_t(testata) > carico.size()) FuoriLimiti();
  std::vector<int64_t> tipi;
  while (pos < size_t(testata)) tipi.push_back(Varint(carico.substr(0, size_t(testata)), pos));
  std::vector<WSqliteValore> valori;
  valori.reserve(tipi.size());
  size_t v = size_t(testata);
  auto prendi = [&](uint64_t n) -> size_t {
    // v stays within the payload, so this subtraction cannot wrap; each later read relies on this
    // check.
    if (n > carico.size() - v) FuoriLimiti();
    size_t inizio = v;
    v += size_t(n);
    return inizio;
  };
  // Indexed by type code. The widths are not consecutive: code 5 means 6 bytes and code 6 means 8.
  static constexpr size_t kLarghezze[] = {0, 1, 2, 3, 4, 6, 8};
  for (int64_t t : tipi) {
    if (t < 0 || t == 10 || t == 11) throw WSqliteException("tipo di valore riservato: " + std::to_string(t));
    if (t == 0) {
      valori.emplace_back(std::monostate{});
    } else if (t <= 6) {
      size_t n = kLarghezze[t];
      size_t p = prendi(n);
      valori.emplace_back(InteroBe(carico, p, n));
    } else if (t == 7) {
      size_t p = prendi(8);
      // The eight bytes are the big-endian bit pattern of a double, so they are copied as bits and
      // not converted as a number.
      uint64_t bits = uint64_t(InteroBe(carico, p, 8));
      double d;
      std::memcpy(&d, &bits, sizeof d);
      valori.emplace_back(d);
    } else if (t == 8 || t == 9) {
      // Codes 8 and 9 stand for the constants 0 and 1 and take no bytes from the payload.
      valori.emplace_back(int64_t(t - 8));
    } else if (t % 2 == 0) {
      // Even codes from 12 are blobs and odd ones from 13 are text, with the length in the code:
      // 18 is a 3-byte blob, 25 a 6-byte text.
      size_t p = prendi(uint64_t(t - 12) / 2);
      valori.emplace_back(WSqliteBlob{std::string(carico.substr(p, size_t(t - 12) / 2))});
    } else {
      size_t n = size_t(uint64_t(t - 13) / 2);
      size_t p = prendi(n);
      std::string_view s = carico.substr(p, n);
      if (codifica_ == 1)
        valori.emplace_back(WUtf16::Valido(s) ? std::string(s) : WUtf16::Ripulisci(s));
      else
        valori.emplace_back(Utf16(s, codifica_ == 3));
    }
  }
  return valori;
}

// ---------------------------------------------------------------------------------------------
// Schema

WSqliteColonne WSqliteReader::Colonne(std::string_view sql) {
  using namespace wsqlitereader;
  // Column names come from the CREATE TABLE text, in order, because the file stores them nowhere
  // else. Text without a parenthesised list yields no columns.
  WSqliteColonne r;
  size_t apre = sql.find('(');
  size_t chiude = sql.rfind(')');
  if (apre == std::string_view::npos || chiude == std::string_view::npos || chiude < apre) return r;
  // Only the text after the last closing parenthesis is searched, so a column named "without" does
  // not count.
  r.SenzaRowid = WAscii::Maiuscolo(sql.substr(chiude + 1)).find("WITHOUT") != std::string::npos;
  std::string_view corpo = sql.substr(apre + 1, chiude - apre - 1);
  std::vector<std::string_view> pezzi;
  int profondita = 0;
  char citazione = 0;
  size_t inizio = 0;
  for (size_t i = 0; i < corpo.size(); ++i) {
    char c = corpo[i];
    if (citazione) {
      if (c == citazione) citazione = 0;
    } else if (c == '"' || c == '\'' || c == '`' || c == '[') {
      citazione = Chiusura(c);
    } else if (c == '(') {
      ++profondita;
    } else if (c == ')') {
      --profondita;
    } else if (c == ',' && profondita <= 0) {
      // Only commas outside quotes and inner parentheses separate definitions, so "prezzo
      // DECIMAL(10,2)" stays in one piece.
      pezzi.push_back(corpo.substr(inizio, i - inizio));
      inizio = i + 1;
    }
  }
  pezzi.push_back(corpo.substr(inizio));
  for (std::string_view pezzo : pezzi) {
    pezzo = WAscii::Rifila(pezzo);
    if (pezzo.empty()) continue;
    // Stopping at "(" recognises "CHECK(x > 0)" as well. Quotes stay in the word, so a quoted
    // column named "check" is not mistaken for a constraint.
    size_t finePrima = pezzo.find_first_of(" \t\r\n(");
    std::string prima = WAscii::Maiuscolo(pezzo.substr(0, finePrima));
    if (prima == "CONSTRAINT" || prima == "PRIMARY" || prima == "UNIQUE" || prima == "CHECK" || prima == "FOREIGN")
      continue;
    std::string nome;
    std::string_view resto;
    char c = pezzo[0];
    if (c == '"' || c == '[' || c == '`') {
      size_t fine = pezzo.find(Chiusura(c), 1);
      if (fine == std::string_view::npos) {
        nome = std::string(pezzo.substr(1));
      } else {
        nome = std::string(pezzo.substr(1, fine - 1));
        resto = pezzo.substr(fine + 1);
      }
    } else {
      size_t fine = 0;
      while (fine < pezzo.size() && !SpazioRegex(pezzo[fine])) ++fine;
      nome = std::string(pezzo.substr(0, fine));
      resto = pezzo.substr(fine);
    }
    // The index is taken before the name is added, so it is this column's position from 0. Skipped
    // table constraints do not shift it.
    if (AliasDelRowid(WAscii::Maiuscolo(resto))) r.AliasRowid = int32_t(r.Nomi.size());
    r.Nomi.push_back(std::move(nome));
  }
  return r;
}

const WSqliteTabella* WSqliteReader::Tabella(std::string_view nome) const {
  for (const auto& t : tabelle_)
    if (wsqlitereader::UgualiSenzaMaiuscole(t.Nome, nome)) return &t;
  return nullptr;
}

// The name is looked up at the first Prossima, so an unknown table throws there and not here. The
// cursor keeps a pointer to this reader, which must neither go away nor move meanwhile.
WSqliteScorrimento WSqliteReader::Righe(std::string_view nome) const { return WSqliteScorrimento(this, std::string(nome)); }

WSqliteScorrimento WSqliteReader::Scorri(int64_t radice) const { return WSqliteScorrimento(this, radice); }

// ---------------------------------------------------------------------------------------------
// Walking a table B-tree

WSqliteScorrimento::WSqliteScorrimento(const WSqliteReader* lettore, int64_t radice) : r_(lettore), radice_(radice) {}

WSqliteScorrimento::WSqliteScorrimento(const WSqliteReader* lettore, std::string tabella)
    : r_(lettore), tabella_(std::move(tabella)) {}

void WSqliteScorrimento::Avvia() {
  avviato_ = true;
  if (tabella_) {
    const WSqliteTabella* t = r_->Tabella(*tabella_);
    if (!t) throw WSqliteException("tabella non trovata: " + *tabella_);
    // Such tables are stored as index B-trees keyed by their primary key, which this walk does not
    // read.
    if (t->SenzaRowid) throw WSqliteException("tabelle WITHOUT ROWID non gestite: " + *tabella_);
    radice_ = t->Radice;
    colonne_ = int64_t(t->Colonne ? t->Colonne->size() : 0);
    alias_ = t->AliasRowid;
  }
  // The 0 is a placeholder: the root itself stays in radice_, whose 64 bits can hold a negative
  // number from the schema. Pagina rejects that number, where narrowing could turn it into another
  // page.
  pila_.push_back(uint32_t(0));
  radiceInPila_ = true;
}

// Hands out the rows of the current leaf one by one, then takes pages from the stack until another
// leaf with cells turns up or the stack is empty.
bool WSqliteScorrimento::Prossima(WSqliteRiga& riga) {
  using namespace wsqlitereader;
  if (finito_) return false;
  if (!avviato_) Avvia();
  for (;;) {
    if (cella_ < celle_) {
      std::string_view pag = foglia_;
      size_t testata = numeroFoglia_ == 1 ? 100 : 0;
      // Cell pointers start after the 8-byte leaf header and count from the start of the page,
      // even on page 1, where the 100-byte file header comes first.
      size_t puntatore = Be16(pag, testata + 8 + 2 * size_t(cella_));
      // Advanced before the cell is decoded, so after an exception the next call goes on to the
      // following cell.
      ++cella_;
      if (puntatore >= pag.size()) FuoriLimiti();
      size_t pos = puntatore;
      int64_t dimensione = WSqliteReader::Varint(pag, pos);
      riga.Rowid = WSqliteReader::Varint(pag, pos);
      std::string carico = r_->Carico(pag, pos, dimensione);
      riga.Valori = r_->Record(carico);
      if (colonne_ >= 0) {
        // Rows written before a column was added to the table hold fewer values, so they are
        // extended to the current column count.
        if (int64_t(riga.Valori.size()) < colonne_) riga.Valori.resize(size_t(colonne_));
        // SQLite stores NULL in an INTEGER PRIMARY KEY column, because its value is the rowid
        // itself.
        if (alias_ >= 0 && size_t(alias_) < riga.Valori.size()) riga.Valori[size_t(alias_)] = riga.Rowid;
      }
      return true;
    }
    if (pila_.empty()) {
      finito_ = true;
      return false;
    }
    int64_t n;
    if (radiceInPila_) {
      radiceInPila_ = false;
      pila_.pop_back();
      n = radice_;
    } else {
      n = pila_.back();
      pila_.pop_back();
    }
    if (n >= 0 && uint64_t(n) <= r_->paginaMassima_) {
      // One flag per page number, with index 0 included, hence the + 1.
      if (visitate_.empty()) visitate_.assign(size_t(r_->paginaMassima_) + 1, false);
      // A page reached twice would repeat rows or, in a cycle, keep the walk going forever.
      if (visitate_[size_t(n)]) continue;
      if (numeroVisitate_ > r_->numeroPagine_ + r_->mappaLog_.size() + 1) continue;
      visitate_[size_t(n)] = true;
      ++numeroVisitate_;
    }
    WSqliteReader::PaginaLetta letta = r_->Pagina(n);
    std::string_view pag = letta.Byte;
    size_t testata = n == 1 ? 100 : 0;
    if (pag.size() < testata + 12) FuoriLimiti();
    uint8_t tipo = uint8_t(pag[testata]);
    uint32_t numero = Be16(pag, testata + 3);
    if (tipo == 5) {
      size_t base = testata + 12;
      if (base + 2 * size_t(numero) > pag.size()) FuoriLimiti();
      size_t prima = pila_.size();
      // The stack is last in, first out, so the rightmost child goes in first and the cells follow
      // backwards. With cells pointing to 7, 8 and 9 and right child 10, the pages come out as 7,
      // 8, 9, 10, which is rowid order.
      pila_.push_back(Be32(pag, testata + 8));
      for (uint32_t i = numero; i-- > 0;) {
        size_t p = Be16(pag, base + 2 * size_t(i));
        // An interior cell begins with its child's page number; the key after it is not needed for
        // a full walk.
        uint32_t figlio = Be32(pag, p);
        pila_.push_back(figlio);
      }
      // Children already walked are dropped now: a page that names itself cannot grow the stack.
      size_t scrivi = prima;
      for (size_t i = prima; i < pila_.size(); ++i) {
        uint32_t f = pila_[i];
        if (f <= r_->paginaMassima_ && !visitate_.empty() && visitate_[f]) continue;
        // The survivors are packed down in place, which keeps their order; entries below prima are
        // untouched.
        pila_[scrivi++] = f;
      }
      pila_.resize(scrivi);
    } else if (tipo == 13) {
      if (testata + 8 + 2 * size_t(numero) > pag.size()) FuoriLimiti();
      foglia_ = pag;
      // Keeps a page read from disk alive as long as foglia_ points into it. It is null for pages
      // from the log or an in-memory file, whose bytes belong to the reader.
      fogliaLetta_ = std::move(letta.Proprieta);
      numeroFoglia_ = n;
      cella_ = 0;
      // A leaf with no cells leaves cella_ equal to celle_, and the loop simply moves on to the
      // next page.
      celle_ = numero;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      std::string t{kHex[tipo >> 4], kHex[tipo & 15]};
      throw WSqliteException("pagina " + std::to_string(n) + ": tipo " + t + " non atteso in una tabella");
    }
  }
}
