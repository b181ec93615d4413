#include "mail/index/WTestiFrase.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "foundation/base/WContestoFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"

namespace {

constexpr char kMagiaFrasi[4] = {'W', 'L', 'F', 'R'};
constexpr char kMagiaDirectory[4] = {'W', 'L', 'F', 'D'};
constexpr uint8_t kTipoParole = 1;
constexpr uint8_t kTipoNessuna = 2;
constexpr uint8_t kTipoVocabolario = 3;
// A frame holds its length, id, kind and hash.
constexpr uint64_t kFrameMinimoFrasi = 4 + 5 + 8;
// Superseded frames are dropped at loading once they pass this size and the live ones.
constexpr uint64_t kMortiDaRiscrivere = uint64_t{4} << 20;

// Whether the coded words hold the coded phrase starting on a word boundary (the byte before the
// match ends a varint: bit 7 clear). The match always ends on a boundary, as the phrase's last byte
// ends a varint.
bool HaAgo(std::string_view parole, std::string_view ago) {
  if (ago.empty()) return true;
  if (parole.size() < ago.size()) return false;
  const char* inizio = parole.data();
  const size_t n = ago.size();
  auto trovato = [&](const char* c) {
    return std::memcmp(c + 1, ago.data() + 1, n - 1) == 0 &&
           (c == inizio || (static_cast<unsigned char>(c[-1]) & 0x80) == 0);
  };
  const char* p = inizio;
  const char* ultimo = inizio + (parole.size() - n);  // the last possible start
#if defined(__SSE2__)
  // The phrase's words are often frequent ones, so its first byte alone stops the scan every few
  // bytes: sixteen starts at a time are tested on the first and the last byte together.
  if (n >= 2) {
    const __m128i primo = _mm_set1_epi8(ago[0]);
    const __m128i fine = _mm_set1_epi8(ago[n - 1]);
    for (; p + 16 <= ultimo + 1; p += 16) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 1));
      auto maschera = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, primo), _mm_cmpeq_epi8(b, fine))));
      while (maschera != 0) {
        if (trovato(p + __builtin_ctz(maschera))) return true;
        maschera &= maschera - 1;
      }
    }
  }
#endif
  while (p <= ultimo) {
    const void* t = std::memchr(p, ago[0], static_cast<size_t>(ultimo - p) + 1);
    if (!t) return false;
    const char* c = static_cast<const char*>(t);
    if (trovato(c)) return true;
    p = c + 1;
  }
  return false;
}

// Whether the bytes after the last good frame are one frame cut short by the end of the file, as a
// write that did not finish leaves them: small, a header that fits the kinds, and no whole frame
// inside (which would mean damage in front of good frames).
bool CodaInterrotta(std::string_view coda) {
  constexpr size_t kCodaMassima = size_t{1} << 20;
  if (coda.size() > kCodaMassima) return false;
  if (coda.size() >= 9) {
    const auto tipo = static_cast<uint8_t>(coda[8]);
    const int32_t id = WBinario::LeggiI32(coda.data() + 4);
    if (tipo == kTipoVocabolario ? id != 0 : (tipo != kTipoParole && tipo != kTipoNessuna) || id < 1) return false;
  }
  uint64_t budget = uint64_t{16} << 20;  // bytes hashed looking for whole frames
  for (size_t q = 1; q + kFrameMinimoFrasi <= coda.size(); ++q) {
    const uint32_t n = WBinario::LeggiU32(coda.data() + q);
    if (n < 5 || n > coda.size() - q - 12) continue;
    if (budget < n) return false;
    budget -= n;
    if (WBinario::LeggiU64(coda.data() + q + 4 + n) == WBinario::Hash64(coda.substr(q + 4, n))) return false;
  }
  return true;
}

// A byte of a word's Hash64 kept by slot of the directory's table (never 0, which marks an empty one).
uint8_t ImprontaParola(uint64_t h) noexcept {
  const auto f = static_cast<uint8_t>(h >> 56);
  return f == 0 ? 1 : f;
}

// Lets the system drop from this process the whole pages of a mapping between two offsets.
void RilasciaTrattoFrasi(const char* dati, uint64_t da, uint64_t a) noexcept {
  if (!dati) return;
  const auto pagina = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  da = (da + pagina - 1) / pagina * pagina;
  a = a / pagina * pagina;
  if (a > da) (void)::madvise(const_cast<char*>(dati + da), a - da, MADV_DONTNEED);
}

// Whether the bytes of a message's frame, from its length on, are whole and good: the length
// matching the bytes, the id, the kind and the hash.
bool FrameParoleBuono(std::string_view f, int32_t id) {
  if (f.size() < kFrameMinimoFrasi) return false;
  const uint32_t n = WBinario::LeggiU32(f.data());
  if (uint64_t{n} + 12 != f.size() || WBinario::LeggiI32(f.data() + 4) != id ||
      static_cast<uint8_t>(f[8]) != kTipoParole)
    return false;
  return WBinario::LeggiU64(f.data() + 4 + n) == WBinario::Hash64(f.substr(4, n));
}

// A file's first `fine` bytes read with pread through a window of `finestra` bytes (or one read's
// length, when longer): a pass over a long stretch holds no more than the window in the process,
// wherever its reads fall.
class FinestraFrasi {
 public:
  FinestraFrasi(const std::filesystem::path& file, uint64_t fine, size_t finestra)
      : fine_(fine), finestra_(std::max<size_t>(finestra, 1)) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, file.filename().string()));
  }
  ~FinestraFrasi() { ::close(fd_); }
  FinestraFrasi(const FinestraFrasi&) = delete;
  FinestraFrasi& operator=(const FinestraFrasi&) = delete;
  // The n bytes from `inizio`, valid until the next call; throws when they pass the end.
  std::string_view Leggi(uint64_t inizio, uint64_t n) {
    if (inizio > fine_ || n > fine_ - inizio) throw WDatiNonValidi("cache delle frasi più corta del previsto");
    if (inizio >= da_ && inizio + n <= da_ + pieni_) return {buffer_.get() + (inizio - da_), static_cast<size_t>(n)};
    const uint64_t da = inizio & ~uint64_t{4095};
    const uint64_t quanti = std::min<uint64_t>(std::max<uint64_t>(finestra_, inizio - da + n), fine_ - da);
    // A read longer than the window gets a buffer of its own, given back at the next shorter one.
    if (quanti > capienza_ || (capienza_ > finestra_ && quanti <= finestra_)) {
      buffer_.reset();
      pieni_ = 0;
      capienza_ = static_cast<size_t>(std::max<uint64_t>(quanti, std::min<uint64_t>(finestra_, fine_)));
      buffer_ = std::make_unique_for_overwrite<char[]>(capienza_);
    }
    pieni_ = 0;
    for (size_t letti = 0; letti < quanti;) {
      const ssize_t r = ::pread(fd_, buffer_.get() + letti, quanti - letti, static_cast<off_t>(da + letti));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) LanciaErrno(errno, "lettura della cache delle frasi");
      if (r == 0) throw WDatiNonValidi("cache delle frasi più corta del previsto");
      letti += static_cast<size_t>(r);
    }
    da_ = da;
    pieni_ = static_cast<size_t>(quanti);
    return {buffer_.get() + (inizio - da_), static_cast<size_t>(n)};
  }

 private:
  int fd_ = -1;
  uint64_t fine_;
  size_t finestra_;
  std::unique_ptr<char[]> buffer_;
  size_t capienza_ = 0;
  uint64_t da_ = 0;
  size_t pieni_ = 0;
};

// Reading a mapped region from start to end, with the pages behind dropped every quarter megabyte:
// a pass over a large file does not leave it in the process.
struct PassataFrasi {
  const char* Dati;
  uint64_t Rilasciato = 0;
  void Fino(uint64_t dove) noexcept {
    constexpr uint64_t kPasso = uint64_t{64} << 10;
    if (dove >= Rilasciato + kPasso) {
      RilasciaTrattoFrasi(Dati, Rilasciato, dove);
      Rilasciato = dove & ~(uint64_t{4095});
    }
  }
};

}  // namespace

void WTestiFrase::Descrittore::Apri(const std::filesystem::path& percorso) {
  Chiudi();
  Fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (Fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, percorso.filename().string()));
}

void WTestiFrase::Descrittore::Chiudi() noexcept {
  if (Fd >= 0) ::close(Fd);
  Fd = -1;
}

void WTestiFrase::Descrittore::Leggi(uint64_t offset, char* dove, size_t n) const {
  while (n > 0) {
    const ssize_t r = ::pread(Fd, dove, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) LanciaErrno(errno, "lettura della cache delle frasi");
    if (r == 0) throw WDatiNonValidi("cache delle frasi più corta del previsto");
    dove += r;
    offset += static_cast<uint64_t>(r);
    n -= static_cast<size_t>(r);
  }
}

WTestiFrase::WTestiFrase(std::filesystem::path cartella) : cartella_(std::move(cartella)) {}

WTestiFrase::~WTestiFrase() {
  try {
    Dispose();
  } catch (...) {
  }
}

std::string WTestiFrase::Intestazione() {
  std::string h(kMagiaFrasi, 4);
  WBinario::I32(h, 1);
  return h;
}

std::string WTestiFrase::Frame(int32_t id, uint8_t tipo, std::string_view payload) {
  std::string f;
  f.reserve(payload.size() + kFrameMinimoFrasi);
  WBinario::U32(f, static_cast<uint32_t>(payload.size() + 5));
  WBinario::I32(f, id);
  WBinario::U8(f, tipo);
  f.append(payload);
  WBinario::U64(f, WBinario::Hash64(std::string_view(f).substr(4)));
  return f;
}

uint32_t WTestiFrase::Vocabolario::Hash(std::u16string_view w) noexcept {
  const uint64_t h = WHashU16{}(w);
  return static_cast<uint32_t>(h ^ (h >> 32));
}

std::optional<uint32_t> WTestiFrase::Vocabolario::Trova(std::u16string_view w, uint32_t h) const noexcept {
  if (Posti.empty()) return std::nullopt;
  const size_t maschera = Posti.size() - 1;
  for (size_t i = h & maschera;; i = (i + 1) & maschera) {
    const uint64_t v = Posti[i];
    if (v == 0) return std::nullopt;
    if (static_cast<uint32_t>(v >> 32) == h) {
      const auto k = static_cast<uint32_t>(v) - 1;
      if (Parola(k) == w) return k;
    }
  }
}

uint32_t WTestiFrase::Vocabolario::Aggiungi(std::u16string_view w, uint32_t h, uint64_t posizione) {
  if ((Fine.size() + 1) * 2 > Posti.size()) {
    // Kept at most half full: a missing word's probe ends soon.
    std::vector<uint64_t> nuovi(std::max<size_t>(Posti.size() * 2, 1024));
    const size_t maschera = nuovi.size() - 1;
    for (const uint64_t v : Posti) {
      if (v == 0) continue;
      size_t i = (v >> 32) & maschera;
      while (nuovi[i] != 0) i = (i + 1) & maschera;
      nuovi[i] = v;
    }
    Posti = std::move(nuovi);
  }
  const auto k = static_cast<uint32_t>(Fine.size());
  Unita.append(w);
  Fine.push_back(static_cast<uint32_t>(Unita.size()));
  Posizione.push_back(posizione);
  Note.push_back(0);
  const size_t maschera = Posti.size() - 1;
  size_t i = h & maschera;
  while (Posti[i] != 0) i = (i + 1) & maschera;
  Posti[i] = uint64_t{h} << 32 | (k + 1);
  return k;
}

void WTestiFrase::Vocabolario::Reserve(size_t parole, size_t unita) {
  Unita.reserve(unita);
  Fine.reserve(parole);
  Posizione.reserve(parole);
}

void WTestiFrase::Vocabolario::clear() noexcept {
  std::u16string().swap(Unita);
  std::vector<uint32_t>().swap(Fine);
  std::vector<uint64_t>().swap(Posizione);
  std::vector<uint64_t>().swap(Posti);
  std::vector<uint32_t>().swap(Note);
}

size_t WTestiFrase::Vocabolario::Byte() const noexcept {
  return Unita.capacity() * sizeof(char16_t) + Fine.capacity() * 4 + Posizione.capacity() * 8 + Posti.capacity() * 8 +
         Note.capacity() * 4;
}

uint64_t WTestiFrase::FrameVoc(size_t k) const noexcept {
  return k < frameCoperti_ ? WBinario::LeggiU64(frameDir_ + k * 8) : frameVocabolario_[k - frameCoperti_];
}

uint64_t WTestiFrase::PosizioneParola(uint32_t id) const {
  if (!posizioniProprie_.empty()) return WBinario::LeggiU64(posizioni_ + uint64_t{id} * 8);
  char b[8];
  dirFd_.Leggi(static_cast<uint64_t>(posizioni_ - dir_->Dati()) + uint64_t{id} * 8, b, 8);
  return WBinario::LeggiU64(b);
}

std::optional<std::string_view> WTestiFrase::ParolaCoperta(uint32_t id) const {
  const uint64_t o = WBinario::LeggiU64(posizioni_ + uint64_t{id} * 8);
  // The covered frame that holds the word: the last one starting before it.
  size_t basso = 0, alto = frameCoperti_;
  while (basso < alto) {
    const size_t mezzo = basso + (alto - basso) / 2;
    if (FrameVoc(mezzo) <= o)
      basso = mezzo + 1;
    else
      alto = mezzo;
  }
  if (basso == 0) {
    vocGuasto_ = true;
    return std::nullopt;
  }
  const size_t k = basso - 1;
  const uint64_t f = FrameVoc(k);
  const char* d = mappa_.Dati();
  if (!statoVoc_.empty() && statoVoc_[k] == 0) {
    bool buono = false;
    if (f <= coperto_ && coperto_ - f >= kFrameMinimoFrasi) {
      const uint32_t n = WBinario::LeggiU32(d + f);
      if (n >= 5 && n <= coperto_ - f - 12) {
        const std::string_view corpo(d + f + 4, n);
        buono = WBinario::LeggiU64(d + f + 4 + n) == WBinario::Hash64(corpo) && WBinario::LeggiI32(corpo.data()) == 0 &&
                static_cast<uint8_t>(corpo[4]) == kTipoVocabolario;
      }
    }
    statoVoc_[k] = buono ? 1 : 2;
  }
  if (!statoVoc_.empty() && statoVoc_[k] != 1) {
    vocGuasto_ = true;
    return std::nullopt;
  }
  // The word lies inside the frame's payload, whole.
  const uint64_t fineFrame = f + 4 + WBinario::LeggiU32(d + f);
  if (o < f + 9 || o >= fineFrame) {
    vocGuasto_ = true;
    return std::nullopt;
  }
  WLettoreBinario l(std::string_view(d + o, fineFrame - o));
  const std::string_view w = l.Stringa();
  if (!l.Ok() || w.empty()) {
    vocGuasto_ = true;
    return std::nullopt;
  }
  return w;
}

std::optional<uint32_t> WTestiFrase::TrovaParola(std::u16string_view parola) const {
  if (base_ > 0) {
    const std::string w = WUtf16::AUtf8(parola);
    const size_t maschera = nPosti_ - 1;
    size_t i = WBinario::Hash64(w) & maschera;
    for (size_t giri = 0; giri < nPosti_; ++giri, i = (i + 1) & maschera) {
      const uint32_t v = WBinario::LeggiU32(posti_ + i * 4);
      if (v == 0) break;
      const std::optional<std::string_view> c = ParolaCoperta(v - 1);
      if (!c) return std::nullopt;
      if (*c == w) return v - 1;
    }
  }
  if (auto k = parole_.Trova(parola, Vocabolario::Hash(parola))) return base_ + *k;
  return std::nullopt;
}

bool WTestiFrase::Materializza() {
  if (base_ == 0) return true;
  Vocabolario tutte;
  tutte.Reserve(base_ + parole_.size(), parole_.Unita.size() + size_t{base_} * 8);
  for (uint32_t id = 0; id < base_; ++id) {
    const std::optional<std::string_view> w = ParolaCoperta(id);
    if (!w) return false;
    const std::u16string u = WUtf16::DaUtf8(*w);
    tutte.Aggiungi(u, Vocabolario::Hash(u), WBinario::LeggiU64(posizioni_ + uint64_t{id} * 8));
  }
  for (size_t k = 0; k < parole_.size(); ++k) {
    const std::u16string_view u = parole_.Parola(k);
    tutte.Aggiungi(u, Vocabolario::Hash(u), parole_.Posizione[k]);
  }
  std::vector<uint64_t> frame;
  frame.reserve(NumeroFrameVoc());
  for (size_t k = 0; k < NumeroFrameVoc(); ++k) frame.push_back(FrameVoc(k));
  frameVocabolario_ = std::move(frame);
  frameDir_ = nullptr;
  frameCoperti_ = 0;
  parole_ = std::move(tutte);
  coperte_.clear();
  std::vector<uint8_t>().swap(impronte_);
  if (svelte_)
    for (size_t i = 0; i < kSvelte; ++i) svelte_[i].Nota = 0;
  base_ = 0;
  posizioni_ = nullptr;
  std::string().swap(posizioniProprie_);
  posti_ = nullptr;
  nPosti_ = 0;
  std::vector<uint8_t>().swap(statoVoc_);
  return true;
}

bool WTestiFrase::CostruisciImpronte() {
  if (base_ == 0 || impronte_.size() == nPosti_) return true;
  if (logFd_.Fd < 0) logFd_.Apri(cartella_ / "frasi.log");
  // Each covered word once, in the order it lies in the log (its frame checked on the way), then
  // the table's slots in order: the pages read are dropped behind, and only the bytes stay.
  std::vector<uint8_t> perParola(base_);
  PassataFrasi log{mappa_.Dati()};
  PassataFrasi dir{dir_ ? dir_->Dati() : nullptr};
  for (uint32_t id = 0; id < base_; ++id) {
    const std::optional<std::string_view> w = ParolaCoperta(id);
    if (!w) return false;
    perParola[id] = ImprontaParola(WBinario::Hash64(*w));
    log.Fino(static_cast<uint64_t>(w->data() - mappa_.Dati()));
    if (posizioniProprie_.empty()) dir.Fino(static_cast<uint64_t>(posizioni_ - dir.Dati) + uint64_t{id} * 8);
  }
  std::vector<uint8_t> impronte(nPosti_);
  for (uint32_t i = 0; i < nPosti_; ++i) {
    const uint32_t v = WBinario::LeggiU32(posti_ + uint64_t{i} * 4);
    impronte[i] = v == 0 ? 0 : perParola[v - 1];
    if ((i & 0xFFFF) == 0) dir.Fino(static_cast<uint64_t>(posti_ - dir.Dati) + uint64_t{i} * 4);
  }
  mappa_.Rilascia();
  if (dir_) dir_->Rilascia();
  impronte_ = std::move(impronte);
  // Every covered word was read, so every frame that holds one checked.
  std::vector<uint8_t>().swap(statoVoc_);
  return true;
}

std::optional<uint32_t> WTestiFrase::TrovaCoperta(std::u16string_view parola) const {
  if (base_ == 0 || nPosti_ == 0 || impronte_.size() != nPosti_) return std::nullopt;
  const std::string w = WUtf16::AUtf8(parola);
  const uint64_t h = WBinario::Hash64(w);
  const uint8_t f = ImprontaParola(h);
  const size_t maschera = nPosti_ - 1;
  const auto postiIn = static_cast<uint64_t>(posti_ - dir_->Dati());
  for (size_t i = h & maschera, giri = 0; giri < nPosti_ && impronte_[i] != 0; ++giri, i = (i + 1) & maschera) {
    if (impronte_[i] != f) continue;
    char b[8];
    dirFd_.Leggi(postiIn + i * 4, b, 4);
    const uint32_t v = WBinario::LeggiU32(b);
    if (v == 0 || v > base_) continue;
    const uint64_t o = PosizioneParola(v - 1);
    if (o >= coperto_) continue;
    // The word's varint length and bytes (every covered position was checked with its frame when
    // impronte_ was built, or written by this cache).
    char t[80];
    const auto n = static_cast<size_t>(std::min<uint64_t>(sizeof t, coperto_ - o));
    logFd_.Leggi(o, t, n);
    WLettoreBinario l(std::string_view(t, n));
    const uint32_t lunghezza = l.Varint();
    if (!l.Ok() || lunghezza != w.size()) continue;
    const size_t testa = n - l.Restanti();
    if (testa + lunghezza <= n) {
      if (std::memcmp(t + testa, w.data(), w.size()) == 0) return v - 1;
      continue;
    }
    if (o + testa + lunghezza > coperto_) continue;
    std::string lunga(lunghezza, '\0');
    logFd_.Leggi(o + testa, lunga.data(), lunghezza);
    if (lunga == w) return v - 1;
  }
  return std::nullopt;
}

void WTestiFrase::VocabolarioDanneggiato() {
  WLog::Log("frasi.log danneggiato in un vocabolario: la cache delle frasi riparte vuota");
  // Codings made with the lost vocabulary must not be written.
  ++generazione_;
  Riparti();
  caricato_ = true;
}

uint32_t WTestiFrase::IdParola(std::u16string_view parola, uint32_t** nota) {
  const uint32_t h = Vocabolario::Hash(parola);
  if (auto k = parole_.Trova(parola, h)) {
    *nota = &parole_.Note[*k];
    return base_ + *k;
  }
  if (base_ > 0) {
    if (auto k = coperte_.Trova(parola, h)) {
      *nota = &coperte_.Note[*k];
      return static_cast<uint32_t>(coperte_.Posizione[*k]);
    }
    if (auto id = TrovaCoperta(parola)) {
      const uint32_t k = coperte_.Aggiungi(parola, h, *id);
      *nota = &coperte_.Note[k];
      return *id;
    }
  }
  const uint32_t k = parole_.Aggiungi(parola, h, 0);
  *nota = &parole_.Note[k];
  return base_ + k;
}

WTestiFrase::Trovata WTestiFrase::IdCodifica(std::u16string_view parola) {
  Trovata t;
  if (parola.size() > std::size(SveltaParola{}.Unita)) {
    t.Id = IdParola(parola, &t.Nota);
    return t;
  }
  if (!svelte_) svelte_ = std::make_unique<SveltaParola[]>(kSvelte);
  uint32_t h = 2166136261u;
  for (const char16_t c : parola) h = (h ^ c) * 16777619u;
  SveltaParola& s = svelte_[(h ^ (h >> 15)) & (kSvelte - 1)];
  t.NotaSvelta = &s.Nota;
  if (s.Lunghezza == parola.size() && std::memcmp(s.Unita, parola.data(), parola.size() * sizeof(char16_t)) == 0) {
    t.Id = s.Id;
    return t;
  }
  t.Id = IdParola(parola, &t.Nota);
  s.Id = t.Id;
  s.Nota = *t.Nota;
  s.Lunghezza = static_cast<uint8_t>(parola.size());
  std::memcpy(s.Unita, parola.data(), parola.size() * sizeof(char16_t));
  return t;
}

void WTestiFrase::DimenticaSvelte() { svelte_.reset(); }

void WTestiFrase::DimenticaNote() {
  std::lock_guard lp(paroleM_);
  if (svelte_)
    for (size_t i = 0; i < kSvelte; ++i) svelte_[i].Nota = 0;
  std::fill(parole_.Note.begin(), parole_.Note.end(), 0);
  std::fill(coperte_.Note.begin(), coperte_.Note.end(), 0);
}

const char* WTestiFrase::TestaBuona(int32_t id, const Voce& v) const {
  if (v.Inizio < 8 + 4 + 5 || v.Inizio + v.Lunghezza + 8 > lunghezza_) return nullptr;
  const char* f = mappa_.Dati() + (v.Inizio - 9);
  const uint32_t n = WBinario::LeggiU32(f);
  if (n != uint64_t{v.Lunghezza} + 5 || WBinario::LeggiI32(f + 4) != id || static_cast<uint8_t>(f[8]) != kTipoParole)
    return nullptr;
  return f;
}

bool WTestiFrase::FrameBuono(int32_t id, const Voce& v) const {
  const char* f = TestaBuona(id, v);
  if (!f) return false;
  const uint32_t n = WBinario::LeggiU32(f);
  return WBinario::LeggiU64(f + 4 + n) == WBinario::Hash64(std::string_view(f + 4, n));
}

void WTestiFrase::TogliDirectory() {
  coperto_ = 0;
  LasciaCoppie();
  for (const char* passo : {"eliminazione di frasi.dir", "eliminazione di frasi.coppie"}) {
    const std::filesystem::path file = cartella_ / (std::string_view(passo).substr(std::strlen("eliminazione di ")));
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) continue;
    PassoArchivio(passo);
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) LanciaErrno(errno, passo);
  }
}

void WTestiFrase::LasciaCoppie() {
  coppie_.reset();
  coppieProvate_ = false;
  coppieFerme_ = false;
  segmentoDi_.reset();
  segmentoDiFatto_ = false;
  ++epoca_;
}

void WTestiFrase::TogliCoppie(const char* perche) {
  WLog::Log(std::string("frasi.coppie non usato (") + perche + "): le frasi si cercano nelle parole");
  LasciaCoppie();
  coppieProvate_ = true;
  PassoArchivio("eliminazione di frasi.coppie");
  if (::unlink((cartella_ / "frasi.coppie").c_str()) != 0 && errno != ENOENT)
    LanciaErrno(errno, ContestoFile(WPassoFile::Eliminazione, "frasi.coppie"));
  // Appended again from the log's first frame.
  coppie_ = std::make_unique<WCoppieFrase>();
  coppie_->Vuoto(cartella_ / "frasi.coppie");
}

void WTestiFrase::CaricaCoppie() {
  if (coppieProvate_ || !caricato_ || lunghezza_ <= 8 || !mappa_.Aperto()) return;
  coppieProvate_ = true;
  uint32_t parole = 0;
  {
    std::lock_guard lp(paroleM_);
    parole = static_cast<uint32_t>(base_ + parole_.size());
  }
  const std::filesystem::path file = cartella_ / "frasi.coppie";
  auto coppie = std::make_unique<WCoppieFrase>();
  std::string motivo;
  uint64_t valido = 0;
  bool buono = false;
  try {
    buono = coppie->Carica(file, mappa_.Dati(), lunghezza_, parole, valido, motivo);
  } catch (const std::exception& e) {
    motivo = e.what();
  }
  if (!buono) {
    // Missing (or just deleted): the segments start again from the log's first frame.
    if (!motivo.empty()) TogliCoppie(motivo.c_str());
    coppie_ = std::move(coppie);
    coppie_->Vuoto(file);
    return;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > valido) {
    // The segments from the first that does not check on: the words answer for their messages
    // until they are appended again.
    WLog::Log("frasi.coppie tagliato alla posizione " + std::to_string(valido) + " (" + motivo + ")");
    try {
      WFileLog f;
      f.Apri(file);
      PassoArchivio("taglio di frasi.coppie");
      f.Tronca(static_cast<int64_t>(valido));
    } catch (const std::exception& e) {
      TogliCoppie(e.what());
      return;
    }
  }
  coppie_ = std::move(coppie);
}

void WTestiFrase::AccodaSegmento(uint64_t limite) {
  const size_t prima = coppie_->Segmenti();
  ScriviSegmento(prima, coppie_->Coperto(), 0, limite);
  if (coppie_->Segmenti() == prima) return;
  // Like a binary counter: the last two are merged while the newer stretch is about as long as the
  // one before it, so that n chunks leave about log2(n) segments and a message is merged again
  // about log2(n) times.
  for (size_t n = coppie_->Segmenti(); n >= 2; n = coppie_->Segmenti()) {
    const uint64_t ultimo = coppie_->A(n - 1) - coppie_->Da(n - 1);
    const uint64_t penultimo = coppie_->A(n - 2) - coppie_->Da(n - 2);
    if (ultimo * 4 < penultimo * 3 || ultimo + penultimo > ChunkPerUnione * ChunkCoppie) break;
    PassoArchivio("unione di frasi.coppie");
    ScriviSegmento(n - 2, coppie_->Da(n - 2), coppie_->A(n - 1), 0);
  }
}

void WTestiFrase::ScriviSegmento(size_t tieni, uint64_t da, uint64_t fine, uint64_t limite) {
  auto nelTratto = [&](const Voce& v) { return v.Inizio >= da && (fine == 0 || v.Inizio < fine); };
  // The words are read through a small window rather than the mapping: a merge reads tens of
  // megabytes of the log, twice, and pages touched there would stay in the process.
  FinestraFrasi log(cartella_ / "frasi.log", lunghezza_, FinestraCoppie);
  // A frame taken from the directory and never read is checked once, here; a bad one is left out.
  auto buona = [&](int32_t id, const Voce& v) {
    if (v.Controllo == 0) return true;
    std::atomic<uint8_t>& c = controlli_[v.Controllo - 1];
    uint8_t stato = c.load(std::memory_order_acquire);
    if (stato == 0) {
      stato = v.Inizio >= 8 + 4 + 5 && v.Inizio + v.Lunghezza + 8 <= lunghezza_ &&
                      FrameParoleBuono(log.Leggi(v.Inizio - 9, uint64_t{v.Lunghezza} + 17), id)
                  ? 1
                  : 2;
      c.store(stato, std::memory_order_release);
    }
    return stato == 1;
  };
  std::vector<int32_t> esclusi;
  uint64_t a = fine;
  // An append takes the live frames past the covered part, in log order, up to the limit: a
  // chunk's worth, held here by id.
  std::vector<WCoppieFrase::Messaggio> messaggi;
  if (fine == 0) {
    OgniVoce(
        [&](int32_t id, const Voce& v) {
          if (nelTratto(v)) messaggi.push_back({id, v.Inizio, v.Lunghezza});
        },
        true);
    if (messaggi.empty()) return;
    std::sort(messaggi.begin(), messaggi.end(),
              [](const WCoppieFrase::Messaggio& x, const WCoppieFrase::Messaggio& y) { return x.Inizio < y.Inizio; });
    size_t presi = 0;
    for (const WCoppieFrase::Messaggio& m : messaggi) {
      a = m.Inizio + m.Lunghezza + 8;
      ++presi;
      if (a - da >= limite) break;
    }
    messaggi.resize(presi);
    std::sort(messaggi.begin(), messaggi.end(),
              [](const WCoppieFrase::Messaggio& x, const WCoppieFrase::Messaggio& y) { return x.Id < y.Id; });
    size_t tenuti = 0;
    for (const WCoppieFrase::Messaggio& m : messaggi) {
      const std::optional<Voce> v = TrovaVoce(m.Id);
      if (!v || buona(m.Id, *v))
        messaggi[tenuti++] = m;
      else
        esclusi.push_back(m.Id);
    }
    messaggi.resize(tenuti);
  } else {
    // A merge takes every live frame of the stretches, tens of thousands of them: they are walked
    // from the entries in ascending ids at each of the segment's passes rather than held. The
    // frames never read are checked first, so that every pass leaves out the same ones.
    OgniVoceInOrdine(
        [&](int32_t id, const Voce& v) {
          if (nelTratto(v) && !buona(id, v)) esclusi.push_back(id);
        },
        true);
  }
  std::vector<uint32_t> vuote;
  uint32_t parole = 0;
  {
    std::lock_guard lp(paroleM_);
    parole = static_cast<uint32_t>(base_ + parole_.size());
    // Found through the slots' hash bytes and pread when they are built (a writing session's
    // first coding builds them): each covered stop word looked up in place would leave a few
    // pages of the log and the directory in the process, all over the files.
    const bool impronte = base_ == 0 || impronte_.size() == nPosti_;
    for (const auto& w : WTokenizer::VuoteIncorporate()) {
      std::optional<uint32_t> id;
      if (!impronte)
        id = TrovaParola(w);
      else if (!(id = TrovaCoperta(w)))
        if (const auto k = parole_.Trova(w, Vocabolario::Hash(w))) id = base_ + *k;
      if (id) vuote.push_back(*id);
    }
  }
  const uint64_t coda = WBinario::LeggiU64(log.Leggi(a - 8, 8).data());
  auto leggi = [&](uint64_t inizio, uint32_t n) { return log.Leggi(inizio, n); };
  const std::string b =
      fine == 0 ? WCoppieFrase::Segmento(da, a, coda, parole, vuote, messaggi, esclusi, leggi)
                : WCoppieFrase::Segmento(
                      da, a, coda, parole, vuote,
                      [&](const std::function<void(const WCoppieFrase::Messaggio&)>& ogni) {
                        OgniVoceInOrdine(
                            [&](int32_t id, const Voce& v) {
                              if (nelTratto(v) && (v.Controllo == 0 ||
                                                   controlli_[v.Controllo - 1].load(std::memory_order_acquire) == 1))
                                ogni({id, v.Inizio, v.Lunghezza});
                            },
                            true);
                      },
                      esclusi, leggi);
  if (b.empty()) throw WDatiNonValidi("segmento delle coppie troppo grande");
  const std::filesystem::path file = cartella_ / "frasi.coppie";
  WFileLog f;
  f.Apri(file);
  uint64_t dimensione = static_cast<uint64_t>(f.Dimensione());
  // Plans made with the segments replaced no longer apply.
  if (coppie_->Segmenti() > tieni) ++epoca_;
  if (tieni == 0 && coppie_->Segmenti() == 0) {
    if (dimensione > 0) PassoArchivio("taglio di frasi.coppie");
    f.Tronca(0);
    f.Accoda(WCoppieFrase::Intestazione());
    dimensione = WCoppieFrase::LunghezzaIntestazione;
  } else if (const uint64_t resta = coppie_->FineDi(tieni); dimensione != resta) {
    // The segments replaced go first: a stop from here on leaves the file ending with the ones
    // kept (or a segment cut short after them, cut off at the next loading), and the log's words
    // answer for the rest until it is appended again.
    PassoArchivio("taglio di frasi.coppie");
    coppie_->Lascia(tieni);
    f.Tronca(static_cast<int64_t>(resta));
    dimensione = resta;
  }
  coppie_->Lascia(tieni);
  try {
    f.Accoda(b);
  } catch (...) {
    // A partly written segment must not stay in front of the next one.
    try {
      f.Tronca(static_cast<int64_t>(dimensione));
    } catch (...) {
    }
    throw;
  }
  if (!coppie_->Aggiunto(dimensione + b.size(), mappa_.Dati(), lunghezza_, parole))
    throw WDatiNonValidi("segmento delle coppie illeggibile");
  segmentoDi_.reset();
  segmentoDiFatto_ = false;
}

void WTestiFrase::SeguiCoppie(uint64_t soglia, uint64_t limite, int volte) {
  if (!caricato_ || lunghezza_ <= 8 || !mappa_.Aperto() || coppieFerme_) return;
  if (coppie_ && lunghezza_ - coppie_->Coperto() < soglia) return;
  try {
    CaricaCoppie();
    bool scritti = false;
    for (int k = 0; k < volte && coppie_ && lunghezza_ - coppie_->Coperto() >= soglia; ++k) {
      AccodaSegmento(limite);
      scritti = true;
    }
    if (scritti) {
      // Building a segment read the segments before it, and the directory's entries: while mail is
      // being written those pages would only swell the process, a search reads them again.
      mappa_.Rilascia();
      if (dir_) dir_->Rilascia();
      if (coppie_) coppie_->RilasciaPagine();
    }
  } catch (const std::exception& e) {
    // Only a search-time shortcut: the words answer for what it does not cover.
    WLog::Log(std::string("frasi.coppie non scritto: ") + e.what());
    coppieFerme_ = true;
  }
}

bool WTestiFrase::CaricaDirectory(uint64_t dimensione, uint64_t& vivi) {
  // Mapped, not read: its entries stay in the file.
  std::string_view b;
  {
    struct stat st {};
    const std::filesystem::path percorso = cartella_ / "frasi.dir";
    if (::stat(percorso.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
      dir_ = std::make_unique<WFileMappato>();
      dir_->Apri(percorso, static_cast<uint64_t>(st.st_size));
      std::lock_guard lp(paroleM_);
      dirFd_.Apri(percorso);
    } catch (const std::exception&) {
      dir_.reset();
      return false;
    }
    b = std::string_view(dir_->Dati(), static_cast<size_t>(st.st_size));
  }
  auto rifiuta = [&](const char* perche) {
    WLog::Log(std::string("frasi.dir non usato (") + perche + "): la cache delle frasi si legge dal log");
    mappa_.Chiudi();
    dir_.reset();
    {
      std::lock_guard lp(paroleM_);
      dirFd_.Chiudi();
    }
    voci_.clear();
    TogliDirectory();
    return false;
  };
  constexpr uint64_t kTesta = 4 + 4 + 8 + 8 + 4 * 4;
  if (b.size() < kTesta + 8 || std::memcmp(b.data(), kMagiaDirectory, 4) != 0) return rifiuta("intestazione");
  const int32_t versione = WBinario::LeggiI32(b.data() + 4);
  if (versione != 1 && versione != 2) return rifiuta("intestazione");
  const uint64_t coperto = WBinario::LeggiU64(b.data() + 8);
  const uint64_t coda = WBinario::LeggiU64(b.data() + 16);
  const uint32_t nParole = WBinario::LeggiU32(b.data() + 24);
  const uint32_t nFrameVoc = WBinario::LeggiU32(b.data() + 28);
  const uint32_t nVoci = WBinario::LeggiU32(b.data() + 32);
  const uint32_t nPosti = WBinario::LeggiU32(b.data() + 36);
  const uint64_t totale = kTesta + 8 * uint64_t{nFrameVoc} + 4 * uint64_t{nPosti} + 16 * uint64_t{nVoci} +
                          (versione == 2 ? 8 * uint64_t{nParole} : 0) + 8;
  if (totale != b.size() || nPosti == 0 || (nPosti & (nPosti - 1)) != 0 || nPosti <= nParole)
    return rifiuta("dimensioni");
  if (WBinario::LeggiU64(b.data() + b.size() - 8) != WBinario::Hash64(b.substr(0, b.size() - 8)))
    return rifiuta("hash");
  if (coperto < 8 + kFrameMinimoFrasi || coperto > dimensione) return rifiuta("log più corto");
  const std::filesystem::path file = cartella_ / "frasi.log";
  mappa_.Apri(file, dimensione);
  const char* d = mappa_.Dati();
  if (std::memcmp(d, kMagiaFrasi, 4) != 0 || WBinario::LeggiI32(d + 4) != 1 || WBinario::LeggiU64(d + coperto - 8) != coda) {
    return rifiuta("log diverso");
  }
  // The covered vocabulary frames: in order inside the covered part. Where the directory gives
  // each word's place, the frames are checked when a word of theirs is first read; an older one
  // has every frame checked and its words' places found now.
  const char* q = b.data() + kTesta;
  std::string posizioni;
  if (versione == 1) posizioni.reserve(8 * size_t{nParole});
  uint32_t contate = 0;
  uint64_t dopo = 8;
  for (uint32_t k = 0; k < nFrameVoc; ++k, q += 8) {
    const uint64_t f = WBinario::LeggiU64(q);
    if (f < dopo || f > coperto || coperto - f < kFrameMinimoFrasi) return rifiuta("vocabolario");
    dopo = f + kFrameMinimoFrasi;
    if (versione == 2) continue;
    const uint32_t n = WBinario::LeggiU32(d + f);
    if (n < 5 || n > coperto - f - 12) return rifiuta("vocabolario");
    const std::string_view corpo(d + f + 4, n);
    if (WBinario::LeggiU64(d + f + 4 + n) != WBinario::Hash64(corpo) || WBinario::LeggiI32(corpo.data()) != 0 ||
        static_cast<uint8_t>(corpo[4]) != kTipoVocabolario)
      return rifiuta("vocabolario");
    WLettoreBinario l(corpo.substr(5));
    while (l.Restanti() > 0) {
      const uint64_t dove = f + 4 + n - l.Restanti();
      const std::string_view w = l.Stringa();
      if (!l.Ok() || w.empty() || contate >= nParole) return rifiuta("vocabolario");
      WBinario::U64(posizioni, dove);
      ++contate;
    }
    dopo = f + n + 12;
  }
  if (versione == 1 && contate != nParole) return rifiuta("vocabolario");
  const char* posti = q;
  for (uint32_t k = 0; k < nPosti; ++k, q += 4)
    if (WBinario::LeggiU32(q) > nParole) return rifiuta("tabella");
  // The messages' entries: checked here, then read where they lie when their ids ascend (as this
  // program writes them), else taken into memory.
  vivi = 0;
  bool inOrdine = true;
  int32_t prima = 0;
  for (uint32_t k = 0; k < nVoci; ++k) {
    const char* e = q + uint64_t{k} * 16;
    const int32_t id = WBinario::LeggiI32(e);
    const uint32_t lunghezza = WBinario::LeggiU32(e + 4);
    const uint64_t inizio = WBinario::LeggiU64(e + 8);
    if (id < 1 || inizio < 8 + 9 || inizio > coperto || coperto - inizio < uint64_t{lunghezza} + 8)
      return rifiuta("messaggi");
    inOrdine = inOrdine && id > prima;
    prima = id;
    vivi += uint64_t{lunghezza} + 17;
  }
  if (inOrdine) {
    vociDir_ = q;
    nVociDir_ = nVoci;
  } else {
    WMappaIdDi<Voce> voci;
    voci.reserve(nVoci);
    for (uint32_t k = 0; k < nVoci; ++k) {
      const char* e = q + uint64_t{k} * 16;
      const int32_t id = WBinario::LeggiI32(e);
      if (voci.contains(id)) return rifiuta("messaggi");
      voci[id] = {WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 4), k + 1};
    }
    voci_ = std::move(voci);
  }
  vive_ = nVoci;
  dimensioneDir_ = b.size();
  q += uint64_t{nVoci} * 16;
  controlli_ = std::make_unique<std::atomic<uint8_t>[]>(nVoci);
  for (uint32_t k = 0; k < nVoci; ++k) controlli_[k].store(0, std::memory_order_relaxed);
  base_ = nParole;
  if (versione == 2) {
    posizioni_ = q;
    statoVoc_.assign(nFrameVoc, 0);
  } else {
    // Every covered frame was checked above.
    posizioniProprie_ = std::move(posizioni);
    posizioni_ = posizioniProprie_.data();
    statoVoc_.clear();
  }
  posti_ = posti;
  nPosti_ = nPosti;
  frameDir_ = b.data() + kTesta;
  frameCoperti_ = nFrameVoc;
  frameVocabolario_.clear();
  coperto_ = coperto;
  return true;
}

void WTestiFrase::ScriviDirectory() {
  std::lock_guard lp(paroleM_);
  // The words in the log (those coded but never written are not).
  const auto nParole = static_cast<uint32_t>(scritte_);
  uint32_t nPosti = 16;
  while (nPosti < uint64_t{nParole} * 2) nPosti *= 2;
  const uint32_t maschera = nPosti - 1;
  // The table holds the words put in by id, each in the first free slot from its hash's. A table
  // of the same size as the one in use gets the words after it (found free through impronte_);
  // a larger one is filled again from the first word, every covered word read (and its frame
  // checked) on the way: the old table's hash bytes are let go first, so that the two tables are
  // never held at once (put back from the files if the writing fails).
  const bool daCapo = base_ == 0 || nPosti != nPosti_;
  if (!daCapo && !CostruisciImpronte()) throw WDatiNonValidi("vocabolario di frasi.log danneggiato");
  // Declared before the new table's vectors, so that on a failure it runs once they are gone.
  struct Ripristino {
    WTestiFrase* Cache;
    bool Attivo;
    ~Ripristino() {
      if (!Attivo) return;
      try {
        (void)Cache->CostruisciImpronte();
      } catch (...) {
        // Left unbuilt: the next coding builds it, or finds the vocabulary damaged.
      }
    }
  } ripristino{this, daCapo};
  if (daCapo) std::vector<uint8_t>().swap(impronte_);
  std::vector<uint32_t> posto;  // each word's slot, when the table is filled again
  std::vector<uint8_t> impronte;
  std::vector<std::pair<uint32_t, uint32_t>> aggiunti;  // slot, word id + 1
  if (daCapo) {
    posto.resize(nParole);
    impronte.assign(nPosti, 0);
    auto metti = [&](uint32_t id, std::string_view w) {
      const uint64_t h = WBinario::Hash64(w);
      uint32_t i = static_cast<uint32_t>(h) & maschera;
      while (impronte[i] != 0) i = (i + 1) & maschera;
      impronte[i] = ImprontaParola(h);
      posto[id] = i;
    };
    PassataFrasi log{mappa_.Dati()};
    PassataFrasi dir{dir_ && posizioniProprie_.empty() ? dir_->Dati() : nullptr};
    for (uint32_t id = 0; id < base_; ++id) {
      const std::optional<std::string_view> w = ParolaCoperta(id);
      if (!w) throw WDatiNonValidi("vocabolario di frasi.log danneggiato");
      metti(id, *w);
      log.Fino(static_cast<uint64_t>(w->data() - mappa_.Dati()));
      if (dir.Dati) dir.Fino(static_cast<uint64_t>(posizioni_ - dir.Dati) + uint64_t{id} * 8);
    }
    if (dir.Dati) dir_->Rilascia();
    for (uint32_t id = base_; id < nParole; ++id) metti(id, WUtf16::AUtf8(parole_.Parola(id - base_)));
    mappa_.Rilascia();
  } else {
    aggiunti.reserve(nParole - base_);
    for (uint32_t id = base_; id < nParole; ++id) {
      const uint64_t h = WBinario::Hash64(WUtf16::AUtf8(parole_.Parola(id - base_)));
      uint32_t i = static_cast<uint32_t>(h) & maschera;
      while (impronte_[i] != 0) i = (i + 1) & maschera;
      impronte_[i] = ImprontaParola(h);
      aggiunti.emplace_back(i, id + 1);
    }
    std::sort(aggiunti.begin(), aggiunti.end());
  }
  try {
    // The entries by id: those of the directory in use, with the changes since it merged in.
    std::vector<int32_t> cambiati;
    cambiati.reserve(voci_.size());
    for (const auto& [id, v] : voci_) cambiati.push_back(id);
    std::sort(cambiati.begin(), cambiati.end());
    const size_t nVoci = vive_;
    const size_t nFrame = NumeroFrameVoc();
    // Entries whose frames are not all known good keep their state.
    std::unique_ptr<std::atomic<uint8_t>[]> controlli;
    if (controlli_) controlli = std::make_unique<std::atomic<uint8_t>[]>(nVoci);
    const size_t totale = 40 + nFrame * 8 + size_t{nPosti} * 4 + nVoci * 16 + size_t{nParole} * 8 + 8;
    const char* vecchia = dir_ ? dir_->Dati() : nullptr;
    SostituisciFile(
        cartella_ / "frasi.dir",
        [&](WUscitaFile& o) {
          // Written and hashed a piece at a time as it is made, the directory in use read in
          // order with its pages dropped behind: a large cache's directory is megabytes.
          WBinario::Hash64InPezzi hash(totale - 8);
          PassataFrasi letta{vecchia};
          std::string b;
          auto svuota = [&](size_t soglia) {
            if (b.size() < soglia) return;
            hash.Aggiungi(b);
            o.write(b.data(), static_cast<std::streamsize>(b.size()));
            b.clear();
          };
          auto leggendo = [&](const char* p) {
            if (vecchia) letta.Fino(static_cast<uint64_t>(p - vecchia));
          };
          constexpr size_t kPezzo = 64 * 1024;
          // A piece goes out once it reaches kPezzo; an entry adds at most 16 bytes to it.
          b.reserve(kPezzo + 64);
          b.append(kMagiaDirectory, 4);
          WBinario::I32(b, 2);
          WBinario::U64(b, lunghezza_);
          WBinario::U64(b, WBinario::LeggiU64(mappa_.Dati() + lunghezza_ - 8));
          WBinario::U32(b, nParole);
          WBinario::U32(b, static_cast<uint32_t>(nFrame));
          WBinario::U32(b, static_cast<uint32_t>(nVoci));
          WBinario::U32(b, nPosti);
          for (size_t k = 0; k < nFrame; ++k) {
            WBinario::U64(b, FrameVoc(k));
            if (b.size() >= kPezzo) {
              if (k < frameCoperti_) leggendo(frameDir_ + k * 8);
              svuota(kPezzo);
            }
          }
          size_t j = 0;
          // A table filled again is written a window of slots at a time, each window's words
          // picked from their slots (a word table smaller than the slots'): 64 KiB of window, or
          // a 16th of the hash bytes' size for a larger table (at most 64 passes over the words).
          const uint32_t larghezza = std::max(uint32_t{1} << 14, nPosti / 64);
          std::vector<uint32_t> finestra(daCapo ? std::min(larghezza, nPosti) : 0);
          for (uint32_t i = 0; i < nPosti; ++i) {
            uint32_t v = 0;
            if (daCapo) {
              if (i % larghezza == 0) {
                std::fill(finestra.begin(), finestra.end(), 0);
                for (uint32_t id = 0; id < nParole; ++id)
                  if (posto[id] - i < larghezza) finestra[posto[id] - i] = id + 1;
              }
              v = finestra[i % larghezza];
            } else {
              v = WBinario::LeggiU32(posti_ + uint64_t{i} * 4);
              if (j < aggiunti.size() && aggiunti[j].first == i) v = aggiunti[j++].second;
            }
            WBinario::U32(b, v);
            if (b.size() >= kPezzo) {
              if (!daCapo) leggendo(posti_ + uint64_t{i} * 4);
              svuota(kPezzo);
            }
          }
          size_t scritte = 0;
          auto voce = [&](int32_t id, const Voce& v) {
            if (scritte == nVoci) throw WDatiNonValidi("messaggi della cache delle frasi non contati");
            WBinario::I32(b, id);
            WBinario::U32(b, v.Lunghezza);
            WBinario::U64(b, v.Inizio);
            if (controlli)
              controlli[scritte].store(
                  v.Controllo == 0 ? 1 : controlli_[v.Controllo - 1].load(std::memory_order_relaxed),
                  std::memory_order_relaxed);
            ++scritte;
            svuota(kPezzo);
          };
          uint32_t k = 0;
          j = 0;
          for (;;) {
            const int64_t idDir =
                vociDir_ && k < nVociDir_ ? WBinario::LeggiI32(vociDir_ + uint64_t{k} * 16) : INT64_MAX;
            const int64_t idCambio = j < cambiati.size() ? cambiati[j] : INT64_MAX;
            if (idDir == INT64_MAX && idCambio == INT64_MAX) break;
            if (idCambio <= idDir) {
              const Voce& v = voci_.at(cambiati[j++]);
              if (v.Inizio != 0) voce(static_cast<int32_t>(idCambio), v);
              if (idCambio == idDir) ++k;
            } else {
              const char* e = vociDir_ + uint64_t{k} * 16;
              voce(static_cast<int32_t>(idDir),
                   Voce{WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 4), controlli_ ? k + 1 : 0});
              ++k;
              if ((k & 4095) == 0) leggendo(e);
            }
          }
          if (scritte != nVoci) throw WDatiNonValidi("messaggi della cache delle frasi non contati");
          for (uint32_t id = 0; id < nParole; ++id) {
            WBinario::U64(
                b, id < base_ ? WBinario::LeggiU64(posizioni_ + uint64_t{id} * 8) : parole_.Posizione[id - base_]);
            if (b.size() >= kPezzo) {
              if (id < base_ && posizioniProprie_.empty()) leggendo(posizioni_ + uint64_t{id} * 8);
              svuota(kPezzo);
            }
          }
          svuota(0);
          WBinario::U64(b, hash.Fine());
          o.write(b.data(), static_cast<std::streamsize>(b.size()));
        },
        false);
    AdottaDirectory(totale, nParole, static_cast<uint32_t>(nFrame), static_cast<uint32_t>(nVoci), nPosti,
                    std::move(controlli));
  } catch (...) {
    // The table in use keeps the words it had.
    for (const auto& [i, v] : aggiunti) impronte_[i] = 0;
    throw;
  }
  if (daCapo) impronte_ = std::move(impronte);
  ripristino.Attivo = false;
}

void WTestiFrase::AdottaDirectory(uint64_t dimensione, uint32_t parole, uint32_t frame, uint32_t voci, uint32_t posti,
                                  std::unique_ptr<std::atomic<uint8_t>[]> controlli) {
  const std::filesystem::path percorso = cartella_ / "frasi.dir";
  auto nuova = std::make_unique<WFileMappato>();
  nuova->Apri(percorso, dimensione);
  const int fd = ::open(percorso.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) LanciaErrno(errno, ContestoFile(WPassoFile::Apertura, "frasi.dir"));
  if (logFd_.Fd < 0) {
    try {
      logFd_.Apri(cartella_ / "frasi.log");
    } catch (...) {
      ::close(fd);
      throw;
    }
  }
  // Nothing throws from here on.
  dirFd_.Chiudi();
  dirFd_.Fd = fd;
  dir_ = std::move(nuova);
  dimensioneDir_ = dimensione;
  const char* d = dir_->Dati();
  frameDir_ = d + 40;
  frameCoperti_ = frame;
  std::vector<uint64_t>().swap(frameVocabolario_);
  posti_ = frameDir_ + uint64_t{frame} * 8;
  nPosti_ = posti;
  vociDir_ = posti_ + uint64_t{posti} * 4;
  nVociDir_ = voci;
  posizioni_ = vociDir_ + uint64_t{voci} * 16;
  std::string().swap(posizioniProprie_);
  controlli_ = std::move(controlli);
  voci_ = WMappaIdDi<Voce>();
  // The words coded but not yet written stay in memory, after the covered ones.
  Vocabolario resto;
  for (size_t k = parole - base_; k < parole_.size(); ++k) {
    const std::u16string_view w = parole_.Parola(k);
    resto.Aggiungi(w, Vocabolario::Hash(w), parole_.Posizione[k]);
  }
  parole_ = std::move(resto);
  coperte_.clear();
  base_ = parole;
  coperto_ = lunghezza_;
}

void WTestiFrase::ScriviDirectorySeServe() {
  if (lunghezza_ <= coperto_ || !mappa_.Aperto()) return;
  size_t memoria = voci_.size() * sizeof(WMappaIdDi<Voce>::Voce) * 2 + frameVocabolario_.capacity() * 8;
  {
    std::lock_guard lp(paroleM_);
    memoria += parole_.Byte() + coperte_.Byte();
  }
  if (memoria <= std::max({MemoriaParole, static_cast<size_t>(dimensioneDir_ / 8), sogliaDirectory_})) return;
  try {
    ScriviDirectory();
    sogliaDirectory_ = 0;
  } catch (const std::exception& e) {
    // Only a shortcut: the log holds everything; tried again once twice as much is held.
    WLog::Log(std::string("frasi.dir non scritto: ") + e.what());
    sogliaDirectory_ = memoria * 2;
    bool guasto = false;
    {
      std::lock_guard lp(paroleM_);
      guasto = vocGuasto_;
    }
    if (guasto) VocabolarioDanneggiato();
  }
}

void WTestiFrase::CaricaSenzaLock() {
  if (caricato_) return;
  if (chiuso_) throw WGiaChiuso("cache delle frasi chiusa");
  const std::filesystem::path file = cartella_ / "frasi.log";
  SvuotaMemoria();
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    TogliDirectory();
    caricato_ = true;
    return;
  }
  log_.Apri(file);
  const auto dimensione = static_cast<uint64_t>(log_.Dimensione());
  uint64_t p = 8, vivi = 0;
  if (CaricaDirectory(dimensione, vivi)) {
    p = coperto_;
  } else {
    // Read whole at once: every frame is checked below.
    mappa_.Apri(file, dimensione, true);
    const char* d = mappa_.Dati();
    if (dimensione < 8 || std::memcmp(d, kMagiaFrasi, 4) != 0 || WBinario::LeggiI32(d + 4) != 1) {
      if (dimensione > 0) WLog::Log("frasi.log illeggibile: la cache delle frasi riparte vuota");
      Riparti();
      caricato_ = true;
      return;
    }
  }
  const char* d = mappa_.Dati();
  std::unique_lock lp(paroleM_);
  // A message's live frame takes its words' length and 17 bytes.
  constexpr uint64_t kResto = 4 + 5 + 8;
  // Whether the loop stops at a frame that runs past the end of the file.
  bool strappato = true;
  while (dimensione - p >= kFrameMinimoFrasi) {
    const uint32_t n = WBinario::LeggiU32(d + p);
    if (n > dimensione - p - 12) break;
    strappato = false;
    if (n < 5) break;
    const std::string_view corpo(d + p + 4, n);
    if (WBinario::LeggiU64(d + p + 4 + n) != WBinario::Hash64(corpo)) break;
    const int32_t id = WBinario::LeggiI32(corpo.data());
    const auto tipo = static_cast<uint8_t>(corpo[4]);
    if (tipo == kTipoVocabolario) {
      if (id != 0) break;
      WLettoreBinario l(corpo.substr(5));
      bool buono = true;
      std::vector<std::pair<std::u16string, uint64_t>> nuove;
      while (l.Restanti() > 0) {
        const uint64_t dove = p + 4 + n - l.Restanti();
        const std::string_view w = l.Stringa();
        std::u16string u = WUtf16::DaUtf8(w);
        if (!l.Ok() || w.empty() || TrovaParola(u)) {
          buono = false;
          break;
        }
        nuove.emplace_back(std::move(u), dove);
      }
      if (buono && nuove.size() > 1) {
        // A word twice in one frame is damage too.
        std::vector<std::u16string_view> ordinate;
        ordinate.reserve(nuove.size());
        for (const auto& [u, dove] : nuove) ordinate.push_back(u);
        std::sort(ordinate.begin(), ordinate.end());
        buono = std::adjacent_find(ordinate.begin(), ordinate.end()) == ordinate.end();
      }
      if (!buono) break;
      for (const auto& [u, dove] : nuove) parole_.Aggiungi(u, Vocabolario::Hash(u), dove);
      frameVocabolario_.push_back(p);
    } else {
      if (id < 1 || (tipo != kTipoParole && tipo != kTipoNessuna)) break;
      // The word ids are not decoded here: a frame whose hash holds was written after the words it
      // uses, and the cut at the first bad frame keeps that true. An id out of range in a forged
      // file only makes a phrase not match.
      if (const auto v = TrovaVoce(id)) {
        vivi -= v->Lunghezza + kResto;
        if (tipo != kTipoParole) TogliVoce(id);
      }
      if (tipo == kTipoParole) {
        MettiVoce(id, {p + 4 + 5, n - 5, 0});
        vivi += n + 12;
      }
    }
    p += n + 12;
    strappato = true;
  }
  scritte_ = base_ + parole_.size();
  if (vocGuasto_) {
    lp.unlock();
    VocabolarioDanneggiato();
    return;
  }
  if (p < dimensione && (!strappato || !CodaInterrotta(std::string_view(d + p, dimensione - p)))) {
    // Damage inside the file: what follows may hold a message's latest words, and cutting it would
    // let the older words answer again. The cache starts over; the texts answer meanwhile.
    WLog::Log("frasi.log danneggiato alla posizione " + std::to_string(p) + ": la cache delle frasi riparte vuota");
    lp.unlock();
    Riparti();
    caricato_ = true;
    return;
  }
  if (p < dimensione) {
    WLog::Log("frasi.log interrotto alla posizione " + std::to_string(p) + ": tagliati " +
              std::to_string(dimensione - p) + " byte");
    // The unfinished frame's message, when its header made it to the disk, is answered by its text.
    if (dimensione - p >= 9 && static_cast<uint8_t>(d[p + 8]) != kTipoVocabolario)
      TogliVoce(WBinario::LeggiI32(d + p + 4));
    log_.Tronca(static_cast<int64_t>(p));
  }
  lunghezza_ = p;
  caricato_ = true;
  if (const uint64_t morti = p - 8 - vivi; morti > kMortiDaRiscrivere && morti > vivi) {
    // Mostly superseded frames: the file is written again with the live ones (a frame read from
    // the directory is checked first: a bad one is left for the caller's text).
    if (!Materializza()) {
      lp.unlock();
      VocabolarioDanneggiato();
      return;
    }
    std::string nuovo = Intestazione();
    std::string vocabolario;
    for (size_t k = 0; k < parole_.size(); ++k) WBinario::Stringa(vocabolario, WUtf16::AUtf8(parole_.Parola(k)));
    lp.unlock();
    nuovo += Frame(0, kTipoVocabolario, vocabolario);
    // In the order of the ids, as the entries of a directory read them.
    std::vector<std::pair<int32_t, Voce>> vive;
    vive.reserve(NumeroVoci());
    OgniVoce([&](int32_t id, const Voce& v) { vive.emplace_back(id, v); });
    std::sort(vive.begin(), vive.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [id, v] : vive)
      if (v.Controllo == 0 || FrameBuono(id, v))
        nuovo += Frame(id, kTipoParole, std::string_view(d + v.Inizio, v.Lunghezza));
    TogliDirectory();
    mappa_.Chiudi();
    log_.Chiudi();
    caricato_ = false;
    SostituisciFile(file, nuovo, false);
    CaricaSenzaLock();
  }
}

void WTestiFrase::SvuotaMemoria() {
  coperto_ = 0;
  LasciaCoppie();
  voci_.clear();
  vive_ = 0;
  vociDir_ = nullptr;
  nVociDir_ = 0;
  controlli_.reset();
  frameVocabolario_.clear();
  lunghezza_ = 0;
  {
    std::lock_guard lp(paroleM_);
    DimenticaSvelte();
    parole_.clear();
    coperte_.clear();
    std::vector<uint8_t>().swap(impronte_);
    scritte_ = 0;
    base_ = 0;
    posizioni_ = nullptr;
    std::string().swap(posizioniProprie_);
    posti_ = nullptr;
    nPosti_ = 0;
    frameDir_ = nullptr;
    frameCoperti_ = 0;
    statoVoc_.clear();
    vocGuasto_ = false;
    dirFd_.Chiudi();
    logFd_.Chiudi();
    dir_.reset();
    dimensioneDir_ = 0;
  }
}

void WTestiFrase::Riparti() {
  SvuotaMemoria();
  mappa_.Chiudi();
  log_.Chiudi();
  TogliDirectory();
  PassoArchivio("eliminazione di frasi.log");
  if (::unlink((cartella_ / "frasi.log").c_str()) != 0 && errno != ENOENT)
    LanciaErrno(errno, ContestoFile(WPassoFile::Eliminazione, "frasi.log"));
}

std::string WTestiFrase::Codifica(std::string_view testo) { return CodificaConNote(testo, {}, {}); }

std::string WTestiFrase::CodificaConNote(std::string_view oggetto, std::u16string_view corpo, const NotaParola& ogni) {
  uint64_t generazione = 0;
  {
    std::unique_lock l(m_);
    CaricaSenzaLock();
    // Coding new text reads the covered words in place, found through a byte of each slot's hash.
    bool buono = true;
    {
      std::lock_guard lp(paroleM_);
      buono = CostruisciImpronte();
    }
    if (!buono) VocabolarioDanneggiato();
    generazione = generazione_;
  }
  std::string out;
  const std::u16string u = WUtf16::DaUtf8(oggetto);
  std::lock_guard lp(paroleM_);
  // Covered words are found through impronte_; a reloading meanwhile (which needs it built again)
  // has moved the generation on, and a coding made now is refused by Scrivi.
  const bool rifiutata = base_ > 0 && impronte_.size() != nPosti_;
  if (rifiutata) generazione = ~uint64_t{0};
  WBinario::U64(out, generazione);
  if (rifiutata) {
    if (ogni) WTokenizer::PerParola(corpo, false, 2, [&](std::u16string_view w) { (void)ogni(w, 0); });
    return out;
  }
  WTokenizer::PerParola(u, false, 2, [&](std::u16string_view w) { WBinario::Varint(out, IdCodifica(w).Id); });
  WTokenizer::PerParola(corpo, false, 2, [&](std::u16string_view w) {
    const Trovata t = IdCodifica(w);
    WBinario::Varint(out, t.Id);
    if (!ogni) return;
    const uint32_t nota = ogni(w, t.NotaSvelta ? *t.NotaSvelta : t.Nota ? *t.Nota : 0);
    if (t.NotaSvelta) *t.NotaSvelta = nota;
    if (t.Nota) *t.Nota = nota;
  });
  return out;
}

void WTestiFrase::AccodaParoleNuove() {
  std::string vocabolario;
  std::vector<uint64_t> dove;  // of each word in the payload
  size_t fino = 0;
  {
    std::lock_guard lp(paroleM_);
    fino = base_ + parole_.size();
    for (size_t i = scritte_; i < fino; ++i) {
      dove.push_back(vocabolario.size());
      WBinario::Stringa(vocabolario, WUtf16::AUtf8(parole_.Parola(i - base_)));
    }
  }
  if (vocabolario.empty()) return;
  const uint64_t frame = lunghezza_ == 0 ? 8 : lunghezza_;
  Accoda(0, kTipoVocabolario, vocabolario);
  std::lock_guard lp(paroleM_);
  for (size_t i = scritte_; i < fino; ++i) parole_.Posizione[i - base_] = frame + 9 + dove[i - scritte_];
  scritte_ = fino;
}

void WTestiFrase::Accoda(int32_t id, uint8_t tipo, std::string_view payload) {
  const std::filesystem::path file = cartella_ / "frasi.log";
  if (lunghezza_ == 0) {
    TogliDirectory();
    frameVocabolario_.clear();
    log_.Apri(file);
    log_.Tronca(0);
    log_.Accoda(Intestazione());
    lunghezza_ = 8;
  }
  const std::string f = Frame(id, tipo, payload);
  try {
    log_.Accoda(f);
  } catch (...) {
    // A partly written frame must not stay in front of the next one.
    try {
      log_.Tronca(static_cast<int64_t>(lunghezza_));
    } catch (...) {
    }
    throw;
  }
  if (!mappa_.Aperto()) mappa_.Apri(file, lunghezza_ + f.size());
  mappa_.Copri(lunghezza_ + f.size());
  if (tipo == kTipoParole)
    MettiVoce(id, {lunghezza_ + 4 + 5, static_cast<uint32_t>(payload.size()), 0});
  else if (tipo == kTipoVocabolario)
    frameVocabolario_.push_back(lunghezza_);
  else if (tipo == kTipoNessuna)
    TogliVoce(id);
  if (tipo != kTipoVocabolario && segmentoDiFatto_) {
    // The message's live frame moved past the segments (or went).
    segmentoDi_.reset();
    segmentoDiFatto_ = false;
  }
  lunghezza_ += f.size();
}

void WTestiFrase::Scrivi(int32_t id, std::string_view codifica) {
  std::unique_lock l(m_);
  CaricaSenzaLock();
  assente_ = false;
  if (codifica.size() < 8 || codifica.size() > CodificaMassima ||
      WBinario::LeggiU64(codifica.data()) != generazione_) {
    // Coded before the vocabulary was emptied, or too large to keep: the caller's text answers.
    if (TrovaVoce(id)) Accoda(id, kTipoNessuna, {});
    return;
  }
  AccodaParoleNuove();
  Accoda(id, kTipoParole, codifica.substr(8));
  ScriviDirectorySeServe();
  SeguiCoppie(ChunkCoppie, ChunkCoppie, 1);
}

void WTestiFrase::Dimentica(int32_t id) {
  std::unique_lock l(m_);
  if (!caricato_ && !chiuso_) {
    // Nothing to forget without a file: indexing without words need not load the cache.
    if (assente_) return;
    struct stat st {};
    if (::stat((cartella_ / "frasi.log").c_str(), &st) != 0 && errno == ENOENT) {
      assente_ = true;
      return;
    }
  }
  CaricaSenzaLock();
  if (TrovaVoce(id)) Accoda(id, kTipoNessuna, {});
}

std::optional<std::string> WTestiFrase::Ago(const std::vector<std::string>& frase) {
  std::unique_lock l(m_);
  CaricaSenzaLock();
  std::string ago;
  {
    std::lock_guard lp(paroleM_);
    for (const auto& w : frase) {
      const auto id = TrovaParola(WUtf16::DaUtf8(w));
      if (!id) {
        if (!vocGuasto_) return std::nullopt;
        break;
      }
      WBinario::Varint(ago, *id);
    }
    if (!vocGuasto_) return ago;
  }
  // A damaged vocabulary frame: nothing of the cache answers any more.
  VocabolarioDanneggiato();
  return std::nullopt;
}

std::shared_ptr<const WPianoFrasi> WTestiFrase::Piano(const std::vector<std::optional<std::string>>& aghi) {
  std::unique_lock l(m_);
  if (!caricato_ || chiuso_) return nullptr;
  CaricaCoppie();
  if (!coppie_ || coppie_->Segmenti() == 0) return nullptr;
  auto piano = std::make_shared<WPianoFrasi>();
  piano->Epoca = epoca_;
  piano->Segmenti = coppie_->Segmenti();
  std::vector<std::vector<uint32_t>> parole(aghi.size());
  for (size_t k = 0; k < aghi.size(); ++k) {
    if (!aghi[k]) continue;
    WLettoreBinario r(*aghi[k]);
    while (r.Restanti() > 0) parole[k].push_back(r.Varint());
    if (!r.Ok()) parole[k].clear();
  }
  bool utile = false;
  piano->Frasi.resize(aghi.size());
  piano->Ristretto.assign(piano->Segmenti, false);
  std::vector<WIds> possibili;
  for (size_t s = 0; s < piano->Segmenti; ++s) {
    const int segmento = static_cast<int>(s);
    // The messages of the segment that may hold every phrase: the lists of all the phrases'
    // pairs, shortest first.
    std::vector<const WIds*> tutte;
    for (size_t k = 0; k < aghi.size(); ++k) {
      WPianoFrasi::Parte p;
      const std::vector<uint32_t>& w = parole[k];
      for (size_t i = 0; i + 1 < w.size(); ++i) {
        if (!coppie_->Frequente(segmento, w[i]) || !coppie_->Frequente(segmento, w[i + 1])) continue;
        std::optional<WIds> ids = coppie_->Elenco(segmento, w[i], w[i + 1]);
        if (!ids) {
          TogliCoppie("elenco danneggiato");
          return nullptr;
        }
        p.Ids = p.Filtrata ? WPostings::Interseca(p.Ids, *ids) : std::move(*ids);
        p.Filtrata = true;
      }
      p.Esatta = p.Filtrata && w.size() == 2;
      piano->Frasi[k].Parti.push_back(std::move(p));
    }
    for (size_t k = 0; k < aghi.size(); ++k)
      if (piano->Frasi[k].Parti[s].Filtrata) tutte.push_back(&piano->Frasi[k].Parti[s].Ids);
    if (tutte.empty()) continue;
    utile = true;
    piano->Ristretto[s] = true;
    std::sort(tutte.begin(), tutte.end(), [](const WIds* x, const WIds* y) { return x->size() < y->size(); });
    WIds insieme = *tutte.front();
    for (size_t i = 1; i < tutte.size() && !insieme.empty(); ++i) insieme = WPostings::Interseca(insieme, *tutte[i]);
    possibili.push_back(std::move(insieme));
  }
  if (!utile) return nullptr;
  piano->Possibili = WPostings::UnisciTutti(std::move(possibili));
  {
    // The segments where some phrase is not answered by its pairs alone: their messages have
    // their words read next.
    std::vector<bool> leggi(piano->Segmenti, false);
    for (size_t s = 0; s < piano->Segmenti; ++s)
      for (const auto& frase : piano->Frasi) leggi[s] = leggi[s] || !frase.Parti[s].Esatta;
    Anticipa(piano->Possibili, leggi);
  }
  if (!segmentoDiFatto_) {
    // Each live message's segment, by id; left out when the ids are too sparse for a table.
    segmentoDiFatto_ = true;
    segmentoDi_.reset();
    int32_t massimo = 0;
    if (vociDir_ && nVociDir_ > 0) massimo = WBinario::LeggiI32(vociDir_ + uint64_t{nVociDir_ - 1} * 16);
    for (const auto& [id, v] : voci_) massimo = std::max(massimo, id);
    if (static_cast<uint64_t>(massimo) <= 16 * uint64_t{NumeroVoci()} + 65536) {
      auto tabella = std::make_shared<std::vector<int32_t>>(static_cast<size_t>(massimo) + 1, -1);
      // Frames mostly follow their ids: the last segment found is tried first.
      int ultimo = -1;
      auto metti = [&](int32_t id, uint64_t inizio) {
        if (ultimo < 0 || inizio < coppie_->Da(static_cast<size_t>(ultimo)) || inizio >= coppie_->A(static_cast<size_t>(ultimo)))
          ultimo = coppie_->SegmentoDi(inizio);
        if (ultimo >= 0 && !coppie_->Escluso(ultimo, id)) (*tabella)[static_cast<size_t>(id)] = ultimo;
      };
      OgniVoce([&](int32_t id, const Voce& v) { metti(id, v.Inizio); });
      segmentoDi_ = std::move(tabella);
    }
  }
  piano->SegmentoDi = segmentoDi_;
  return piano;
}

void WTestiFrase::Anticipa(const WIds& ids, const std::vector<bool>& leggi) const {
  if (!mappa_.Aperto() || ids.empty() || !coppie_ || std::find(leggi.begin(), leggi.end(), true) == leggi.end()) return;
  // The frames in file order, gathered into runs of nearby pages; the reading of each run from the
  // disk is started with one call, instead of waiting on it a frame or two at a time. Only frames
  // never read: those found by a loading's scan, or checked once, are in already. The pages are
  // not mapped here: mapping them as the words are read, on several threads, costs less.
  std::vector<std::pair<uint64_t, uint64_t>> tratti;
  auto prendi = [&](const Voce& v) {
    if (v.Controllo == 0 || controlli_[v.Controllo - 1].load(std::memory_order_relaxed) != 0) return;
    if (v.Inizio < 9 || v.Inizio + v.Lunghezza + 8 > lunghezza_) return;
    const int s = coppie_->SegmentoDi(v.Inizio);
    if (s >= 0 && static_cast<size_t>(s) < leggi.size() && !leggi[static_cast<size_t>(s)]) return;
    tratti.emplace_back(v.Inizio - 9, v.Inizio + v.Lunghezza + 8);
  };
  // The directory's entries and the ids both ascend: one walk along them, the changes since it
  // looked up first.
  uint32_t k = 0;
  for (const int32_t id : ids) {
    if (!voci_.empty()) {
      if (const auto it = voci_.find(id); it != voci_.end()) {
        if (it->second.Inizio != 0) prendi(it->second);
        continue;
      }
    }
    while (vociDir_ && k < nVociDir_ && WBinario::LeggiI32(vociDir_ + uint64_t{k} * 16) < id) ++k;
    if (!vociDir_ || k == nVociDir_) continue;
    const char* e = vociDir_ + uint64_t{k} * 16;
    if (WBinario::LeggiI32(e) == id)
      prendi(Voce{WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 4), controlli_ ? k + 1 : 0});
  }
  if (tratti.empty()) return;
  std::sort(tratti.begin(), tratti.end());
  constexpr uint64_t kVuotoMassimo = 64 << 10;  // a gap read rather than a run begun
  const auto pagina = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  auto porta = [&](uint64_t da, uint64_t a) {
    da = da / pagina * pagina;
    a = std::min((a + pagina - 1) / pagina * pagina, (lunghezza_ + pagina - 1) / pagina * pagina);
    if (a <= da) return;
    void* p = const_cast<char*>(mappa_.Dati() + da);
    (void)::madvise(p, a - da, MADV_WILLNEED);
  };
  uint64_t da = tratti.front().first, a = tratti.front().second;
  for (const auto& [x, y] : tratti) {
    if (x > a + kVuotoMassimo) {
      porta(da, a);
      da = x;
    }
    a = std::max(a, y);
  }
  porta(da, a);
}

void WTestiFrase::Restringi(WIds& ids, const WPianoFrasi& piano) {
  if (!piano.SegmentoDi) return;
  const std::vector<int32_t>& segmentoDi = *piano.SegmentoDi;
  const WIds& possibili = piano.Possibili;
  size_t j = 0, scritti = 0;
  for (const int32_t id : ids) {
    const int32_t s = id >= 0 && static_cast<size_t>(id) < segmentoDi.size() ? segmentoDi[static_cast<size_t>(id)] : -1;
    bool tieni = true;
    if (s >= 0 && static_cast<size_t>(s) < piano.Ristretto.size() && piano.Ristretto[static_cast<size_t>(s)]) {
      while (j < possibili.size() && possibili[j] < id) ++j;
      tieni = j < possibili.size() && possibili[j] == id;
    }
    if (tieni) ids[scritti++] = id;
  }
  ids.resize(scritti);
}

std::optional<bool> WTestiFrase::Contiene(int32_t id, const std::vector<std::optional<std::string>>& aghi,
                                          const WPianoFrasi* piano) {
  std::optional<bool> esito;
  Contiene(std::span<const int32_t>(&id, 1), aghi, piano, &esito);
  return esito;
}

void WTestiFrase::Contiene(std::span<const int32_t> ids, const std::vector<std::optional<std::string>>& aghi,
                           const WPianoFrasi* piano, std::optional<bool>* esiti) {
  std::fill(esiti, esiti + ids.size(), std::nullopt);
  std::shared_lock l(m_);
  if (!caricato_) return;
  // The pairs answer for a message whose live frame lies in a segment the plan knows: where a
  // phrase's pairs are missing there, or the phrase is one pair, its words need not be read.
  const bool conPiano = piano && piano->Epoca == epoca_ && coppie_ && piano->Frasi.size() == aghi.size();
  std::vector<DaLeggere> leggere;
  leggere.reserve(ids.size());
  size_t nuovi = 0;  // frames never read yet
  for (size_t k = 0; k < ids.size(); ++k) {
    const int32_t id = ids[k];
    const std::optional<Voce> voce = TrovaVoce(id);
    if (!voce) continue;
    int segmento = -1;
    if (conPiano) {
      segmento = coppie_->SegmentoDi(voce->Inizio);
      if (segmento >= 0 && (static_cast<size_t>(segmento) >= piano->Segmenti || coppie_->Escluso(segmento, id)))
        segmento = -1;
    }
    if (segmento >= 0) {
      const auto s = static_cast<size_t>(segmento);
      bool tutteEsatte = true, esclusa = false;
      for (size_t j = 0; j < aghi.size() && !esclusa; ++j) {
        const WPianoFrasi::Parte& p = piano->Frasi[j].Parti[s];
        esclusa = !aghi[j] || (p.Filtrata && !std::binary_search(p.Ids.begin(), p.Ids.end(), id));
        tutteEsatte = tutteEsatte && p.Esatta;
      }
      if (esclusa || tutteEsatte) {
        esiti[k] = !esclusa;
        continue;
      }
    }
    if (const uint32_t c = voce->Controllo; c != 0 && controlli_[c - 1].load(std::memory_order_relaxed) == 0) ++nuovi;
    leggere.push_back({k, id, *voce, segmento});
  }
  // The words left to read, a few frames at a time (so that those just checked are still in the
  // processor's cache when they are searched). Many read for the first time are shared among a few
  // threads, each on its own stretch: a first reading is mostly the kernel mapping the log's pages
  // and the frames' checks; words read before are bound by the memory's speed, which more threads
  // hardly raise. They run under this lock.
  const size_t fili = std::min<size_t>({nuovi / kPerFilo, FiliMassimi,
                                        std::max(1u, std::thread::hardware_concurrency())});
  auto leggi = [&](size_t da, size_t a) {
    for (; da < a; da += kTratto)
      LeggiParole(std::span<const DaLeggere>(leggere).subspan(da, std::min(kTratto, a - da)), aghi, piano, esiti);
  };
  if (fili <= 1) {
    leggi(0, leggere.size());
    return;
  }
  const size_t parte = (leggere.size() + fili - 1) / fili;
  auto stretto = [&](size_t f) {
    leggi(std::min(leggere.size(), f * parte), std::min(leggere.size(), (f + 1) * parte));
  };
  std::vector<std::exception_ptr> errori(fili);
  {
    std::vector<std::jthread> altri;
    altri.reserve(fili - 1);
    size_t avviati = 1;
    for (size_t f = 1; f < fili; ++f, ++avviati) {
      try {
        altri.emplace_back([&, f] {
          try {
            stretto(f);
          } catch (...) {
            errori[f] = std::current_exception();
          }
        });
      } catch (const std::system_error&) {
        break;  // no thread to be had: this one reads the stretches left
      }
    }
    try {
      stretto(0);
      for (size_t f = avviati; f < fili; ++f) stretto(f);
    } catch (...) {
      errori[0] = std::current_exception();
    }
  }
  for (const auto& e : errori)
    if (e) std::rethrow_exception(e);
}

void WTestiFrase::LeggiParole(std::span<const DaLeggere> leggere, const std::vector<std::optional<std::string>>& aghi,
                              const WPianoFrasi* piano, std::optional<bool>* esiti) const {
  // The frames taken from the directory and never read are checked first, together.
  std::string_view corpi[kTratto];
  uint32_t quali[kTratto];
  uint64_t hash[kTratto];
  size_t n = 0;
  for (const DaLeggere& d : leggere) {
    const uint32_t c = d.V.Controllo;
    if (c == 0 || controlli_[c - 1].load(std::memory_order_acquire) != 0) continue;
    if (const char* f = TestaBuona(d.Id, d.V)) {
      corpi[n] = std::string_view(f + 4, uint64_t{d.V.Lunghezza} + 5);
      quali[n++] = c;
    } else {
      controlli_[c - 1].store(2, std::memory_order_release);
    }
  }
  WBinario::Hash64Molti(corpi, n, hash);
  for (size_t j = 0; j < n; ++j) {
    const bool buono = WBinario::LeggiU64(corpi[j].data() + corpi[j].size()) == hash[j];
    controlli_[quali[j] - 1].store(buono ? 1 : 2, std::memory_order_release);
  }
  for (const DaLeggere& d : leggere) {
    if (d.V.Controllo != 0 && controlli_[d.V.Controllo - 1].load(std::memory_order_acquire) != 1) continue;
    const std::string_view parole(mappa_.Dati() + d.V.Inizio, d.V.Lunghezza);
    bool tiene = true;
    for (size_t j = 0; j < aghi.size() && tiene; ++j) {
      if (d.Segmento >= 0 && piano->Frasi[j].Parti[static_cast<size_t>(d.Segmento)].Esatta) continue;
      tiene = aghi[j] && HaAgo(parole, *aghi[j]);
    }
    esiti[d.K] = tiene;
  }
}

void WTestiFrase::Svuota() {
  std::unique_lock l(m_);
  ++generazione_;
  Riparti();
  assente_ = !caricato_;
}

void WTestiFrase::Dispose() {
  std::unique_lock l(m_);
  if (chiuso_) return;
  if (caricato_ && lunghezza_ > 8 && mappa_.Aperto()) {
    const uint64_t crescita = std::max(CrescitaDirectory, lunghezza_ / 32);
    if (lunghezza_ - coperto_ >= crescita) {
      try {
        ScriviDirectory();
      } catch (const std::exception& e) {
        // Only a search-time shortcut: the next opening reads the log whole.
        WLog::Log(std::string("frasi.dir non scritto: ") + e.what());
      }
    }
    // The pairs are appended while messages are written; what is left past them gets a segment on
    // the same rule as the directory.
    SeguiCoppie(crescita, ChunkCoppie, 2);
  }
  chiuso_ = true;
  LasciaCoppie();
  mappa_.Chiudi();
  log_.Chiudi();
}

size_t WTestiFrase::Conteggio() {
  std::unique_lock l(m_);
  CaricaSenzaLock();
  return NumeroVoci();
}

std::optional<WTestiFrase::Voce> WTestiFrase::TrovaVoce(int32_t id) const {
  if (!voci_.empty()) {
    if (const auto it = voci_.find(id); it != voci_.end()) {
      if (it->second.Inizio == 0) return std::nullopt;
      return it->second;
    }
  }
  return VoceDirectory(id);
}

std::optional<WTestiFrase::Voce> WTestiFrase::VoceDirectory(int32_t id) const {
  if (!vociDir_ || nVociDir_ == 0) return std::nullopt;
  // The ids ascend by at least one an entry, so the entry of `id` lies no further from either end
  // than `id` does from that end's id: where ids run without gaps, the range is that one entry.
  auto idA = [&](size_t i) { return static_cast<int64_t>(WBinario::LeggiI32(vociDir_ + i * 16)); };
  const int64_t primo = idA(0), ultimo = idA(nVociDir_ - 1);
  if (id < primo || id > ultimo) return std::nullopt;
  size_t basso = static_cast<size_t>(std::max<int64_t>(0, id - (ultimo - static_cast<int64_t>(nVociDir_ - 1))));
  size_t alto = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(nVociDir_), id - primo + 1));
  while (basso < alto) {
    const size_t mezzo = basso + (alto - basso) / 2;
    if (idA(mezzo) < id) basso = mezzo + 1;
    else alto = mezzo;
  }
  if (basso >= nVociDir_) return std::nullopt;
  const char* e = vociDir_ + basso * 16;
  if (WBinario::LeggiI32(e) != id) return std::nullopt;
  return Voce{WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 4), controlli_ ? static_cast<uint32_t>(basso + 1) : 0};
}

void WTestiFrase::MettiVoce(int32_t id, const Voce& v) {
  if (!TrovaVoce(id)) ++vive_;
  voci_[id] = v;
}

void WTestiFrase::TogliVoce(int32_t id) {
  if (!TrovaVoce(id)) return;
  --vive_;
  if (VoceDirectory(id))
    voci_[id] = Voce{};
  else
    voci_.erase(id);
}

// Every 4,096 entries of a walk of the directory's entries: the pages of those already read go.
void WTestiFrase::RilasciaVociLette(uint32_t k, const char* voce) const noexcept {
  if ((k & 4095) == 0 && k > 0)
    RilasciaTrattoFrasi(dir_->Dati(), static_cast<uint64_t>(vociDir_ - dir_->Dati()),
                        static_cast<uint64_t>(voce - dir_->Dati()));
}

void WTestiFrase::OgniVoceInOrdine(const std::function<void(int32_t, const Voce&)>& f, bool rilascia) const {
  // The changes since the directory in ascending ids, merged with its entries (which ascend).
  std::vector<int32_t> cambi;
  cambi.reserve(voci_.size());
  for (const auto& [id, v] : voci_) cambi.push_back(id);
  std::sort(cambi.begin(), cambi.end());
  size_t j = 0;
  auto cambio = [&](int32_t id) {
    const Voce& v = voci_.at(id);
    if (v.Inizio != 0) f(id, v);
  };
  for (uint32_t k = 0; vociDir_ && k < nVociDir_; ++k) {
    const char* e = vociDir_ + uint64_t{k} * 16;
    if (rilascia) RilasciaVociLette(k, e);
    const int32_t id = WBinario::LeggiI32(e);
    for (; j < cambi.size() && cambi[j] < id; ++j) cambio(cambi[j]);
    if (j < cambi.size() && cambi[j] == id) {
      cambio(cambi[j++]);
      continue;
    }
    f(id, Voce{WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 4), controlli_ ? k + 1 : 0});
  }
  for (; j < cambi.size(); ++j) cambio(cambi[j]);
}

void WTestiFrase::OgniVoce(const std::function<void(int32_t, const Voce&)>& f, bool rilascia) const {
  for (uint32_t k = 0; vociDir_ && k < nVociDir_; ++k) {
    const char* e = vociDir_ + uint64_t{k} * 16;
    if (rilascia) RilasciaVociLette(k, e);
    const int32_t id = WBinario::LeggiI32(e);
    if (!voci_.empty() && voci_.contains(id)) continue;
    f(id, Voce{WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 4), controlli_ ? k + 1 : 0});
  }
  for (const auto& [id, v] : voci_)
    if (v.Inizio != 0) f(id, v);
}
