#include "mail/index/WTermDict.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "foundation/base/WErrore.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "mail/index/WPostings.h"

namespace {

// Calls `termine` with the UTF-8 bytes of each whole entry; gives the length of the good part. The
// length varint is read here byte by byte (most lengths take one): a file of many terms is walked at
// every opening.
template <class F>
size_t PerTermineDelFile(std::string_view file, F&& termine) {
  const auto* d = reinterpret_cast<const unsigned char*>(file.data());
  const size_t fine = file.size();
  size_t p = 0;
  while (p < fine) {
    size_t q = p;
    uint32_t n = d[q++];
    if (n & 0x80) {
      // At most five bytes, the fifth without its continuation bit; bits past 32 are dropped.
      n &= 0x7F;
      bool intero = false;
      for (int i = 1; i < 5 && q < fine; ++i) {
        const unsigned char b = d[q++];
        n |= uint32_t(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
          intero = true;
          break;
        }
      }
      if (!intero) break;
    }
    if (n == 0 || n > fine - q) break;
    termine(file.substr(q, n));
    p = q + n;
  }
  return p;
}

bool Ascii(std::string_view s) noexcept {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

WCaricamentoTermini WTermDict::Carica(std::string_view file) {
  WCaricamentoTermini c;
  c.LunghezzaValida = PerTermineDelFile(file, [&](std::string_view t) { c.Termini.push_back(WUtf16::DaUtf8(t)); });
  return c;
}

size_t WTermDict::ContaVoci(std::string_view file) {
  size_t n = 0;
  (void)PerTermineDelFile(file, [&](std::string_view) { ++n; });
  return n;
}

WTermDict::WTermDict(std::filesystem::path percorso) : percorso_(std::move(percorso)) {
  file_.Apri(percorso_);
  const int64_t lunghezza = file_.Dimensione();
  if (lunghezza <= 0) return;
  if (static_cast<uint64_t>(lunghezza) > UINT32_MAX) throw WOperazioneNonValida("dizionario pieno");
  // The file is mapped and walked once for each whole entry's offset. The table comes from
  // "termini.posti" when that fits these bytes; the terms it does not cover are hashed into it here.
  // A term written twice keeps both positions; the table keeps the later id.
  mappa_.Apri(percorso_, static_cast<uint64_t>(lunghezza));
  const std::string_view dati(mappa_.Dati(), static_cast<size_t>(lunghezza));
  size_t p = 0;
  const size_t valida = PerTermineDelFile(dati, [&](std::string_view t) {
    voci_.push_back(static_cast<uint32_t>(p));
    p = static_cast<size_t>(t.data() + t.size() - dati.data());
  });
  base_ = static_cast<uint32_t>(voci_.size());
  lunghezza_ = valida;
  const size_t coperti = ProvaPosti(dati.substr(0, valida));
  if (numeroSlot_ == 0 && base_ > 0) {
    size_t posti = 1024;
    while ((static_cast<size_t>(base_) + 1) * 4 > posti * 3) posti *= 2;
    posti_.assign(posti, 0);
    Scrivibili();
  }
  if (coperti < base_) Scrivibili();
  while (base_ > 0 && (static_cast<size_t>(base_) + 1) * 4 > numeroSlot_ * 3) Ingrandisci();
  for (auto id = static_cast<uint32_t>(coperti); id < base_; ++id) {
    const std::string_view t = VistaFile(id);
    // Found with the UTF-16 form queries use; a term that is not ASCII is compared decoded.
    const uint32_t h = HashUtf8(t);
    const size_t maschera = posti_.size() - 1;
    size_t i = h & maschera;
    const std::u16string decodificato = Ascii(t) ? std::u16string() : WUtf16::DaUtf8(t);
    const std::u16string_view u = decodificato;
    for (;; i = (i + 1) & maschera) {
      const uint64_t v = posti_[i];
      if (v == 0) break;
      if (static_cast<uint32_t>(v >> 32) == h &&
          (decodificato.empty() ? VistaFile(static_cast<uint32_t>(v) - 1) == t : Uguale(static_cast<uint32_t>(v) - 1, u)))
        break;
    }
    posti_[i] = Slot(id, h);
  }
  if (valida < dati.size()) file_.Tronca(static_cast<int64_t>(valida));
}

namespace {

constexpr char kMagiaPosti[4] = {'W', 'L', 'T', 'P'};
constexpr size_t kTestaPosti = 48;

}  // namespace

std::filesystem::path WTermDict::PercorsoPosti(const std::filesystem::path& dizionario) {
  return std::filesystem::path(dizionario).replace_extension(".posti");
}

std::string WTermDict::ScritturaPosti(std::string_view file, uint32_t termini, std::span<const uint64_t> posti) {
  std::string slot;
  slot.reserve(posti.size() * 8);
  for (const uint64_t v : posti) WBinario::U64(slot, v);
  std::string c;
  c.reserve(kTestaPosti + slot.size());
  c.append(kMagiaPosti, 4);
  WBinario::I32(c, 1);
  WBinario::U64(c, file.size());
  WBinario::U32(c, termini);
  WBinario::U32(c, static_cast<uint32_t>(posti.size()));
  WBinario::U64(c, WBinario::Hash64(file));
  WBinario::U64(c, WBinario::Hash64(slot));
  WBinario::U64(c, WBinario::Hash64(c));
  c.append(slot);
  return c;
}

size_t WTermDict::ProvaPosti(std::string_view dati) {
  const std::filesystem::path percorso = PercorsoPosti(percorso_);
  struct stat st {};
  if (::stat(percorso.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) < kTestaPosti)
    return 0;
  const auto dimensione = static_cast<uint64_t>(st.st_size);
  WFileMappato& mappa = mappaPosti_;
  try {
    mappa.Apri(percorso, dimensione);
  } catch (const WErrore&) {
    return 0;
  }
  // Closed again unless the table is taken.
  struct Chiusura {
    WFileMappato& m;
    bool tieni = false;
    ~Chiusura() {
      if (!tieni) m.Chiudi();
    }
  } chiusura{mappa};
  const char* d = mappa.Dati();
  if (std::string_view(d, 4) != std::string_view(kMagiaPosti, 4) || WBinario::LeggiI32(d + 4) != 1 ||
      WBinario::LeggiU64(d + 40) != WBinario::Hash64(std::string_view(d, 40)))
    return 0;
  const uint64_t coperta = WBinario::LeggiU64(d + 8);
  const uint32_t termini = WBinario::LeggiU32(d + 16);
  const uint32_t numero = WBinario::LeggiU32(d + 20);
  // The covered bytes are whole entries of this file, ending where entry `termini` begins.
  if (coperta > dati.size() || termini > voci_.size() ||
      (termini < voci_.size() ? uint64_t{voci_[termini]} : uint64_t{dati.size()}) != coperta)
    return 0;
  if (numero < 1024 || (numero & (numero - 1)) != 0 || (uint64_t{termini} + 1) * 4 > uint64_t{numero} * 3 ||
      dimensione != kTestaPosti + uint64_t{numero} * 8)
    return 0;
  const std::string_view slot(d + kTestaPosti, size_t{numero} * 8);
  if (WBinario::LeggiU64(d + 32) != WBinario::Hash64(slot) ||
      WBinario::LeggiU64(d + 24) != WBinario::Hash64(dati.substr(0, coperta)))
    return 0;
  // Read where it lies (the mapping is 8-byte aligned past the 48-byte header), or copied where the
  // byte order differs.
  const uint64_t* posti = reinterpret_cast<const uint64_t*>(slot.data());
  if constexpr (std::endian::native != std::endian::little) {
    posti_.resize(numero);
    for (size_t i = 0; i < numero; ++i) posti_[i] = WBinario::LeggiU64(slot.data() + i * 8);
    posti = posti_.data();
  }
  // Every slot names a covered term and lies where a lookup from its hash's home slot reaches it
  // without passing an empty slot (the walk starts after an empty slot, so no run wraps). A slot
  // whose hash lies only makes a lookup of its term miss; its text is compared before any id is
  // believed.
  const size_t maschera = numero - 1;
  size_t vuoto = 0;
  while (vuoto < numero && posti[vuoto] != 0) ++vuoto;
  if (vuoto == numero) {
    posti_.clear();
    return 0;
  }
  size_t inizioCorsa = vuoto + 1;  // first slot of the current run of full slots, unwrapped
  for (size_t q = vuoto + 1; q <= vuoto + numero; ++q) {
    const uint64_t v = posti[q & maschera];
    if (v == 0) {
      inizioCorsa = q + 1;
      continue;
    }
    if (static_cast<uint32_t>(v) > termini || ((q - (v >> 32)) & maschera) > q - inizioCorsa) {
      posti_.clear();
      return 0;
    }
  }
  if (posti != posti_.data()) chiusura.tieni = true;
  slot_ = posti;
  numeroSlot_ = numero;
  coperti_ = termini;
  postiLetti_ = true;
  return termini;
}

void WTermDict::SalvaPostiSenzaLock() {
  if (!file_.Aperto() || Conta() == coperti_) return;
  ScaricaSenzaLock();
  // Written only for bytes that hold exactly the terms in memory.
  const std::string dati = file_.Leggi(0, static_cast<size_t>(lunghezza_));
  if (!buffer_.empty() || ContaVoci(dati) != Conta() || numeroSlot_ == 0) return;
  SostituisciFile(PercorsoPosti(percorso_),
                  ScritturaPosti(dati, static_cast<uint32_t>(Conta()), std::span<const uint64_t>(slot_, numeroSlot_)), false);
  coperti_ = Conta();
}

void WTermDict::SalvaPosti() {
  std::lock_guard lock(m_);
  SalvaPostiSenzaLock();
}

bool WTermDict::PostiLetti() const {
  std::lock_guard lock(m_);
  return postiLetti_;
}

std::string_view WTermDict::VistaFile(uint32_t id) const noexcept {
  const char* e = mappa_.Dati() + voci_[id];
  // Whole entries only were kept: the length varint and the bytes lie inside the mapped file.
  uint32_t n = 0;
  int k = 0;
  for (;; ++k) {
    const auto b = static_cast<unsigned char>(e[k]);
    n |= uint32_t(b & 0x7F) << (7 * k);
    if ((b & 0x80) == 0) break;
  }
  return {e + k + 1, n};
}

bool WTermDict::Uguale(uint32_t id, std::u16string_view termine) const {
  if (id >= base_) return Vista(id) == termine;
  const std::string_view t = VistaFile(id);
  if (Ascii(t)) {
    if (t.size() != termine.size()) return false;
    for (size_t i = 0; i < t.size(); ++i)
      if (static_cast<char16_t>(static_cast<unsigned char>(t[i])) != termine[i]) return false;
    return true;
  }
  return WUtf16::DaUtf8(t) == termine;
}

namespace {

uint32_t Mescola(uint64_t h) noexcept {
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h >> 32);
}

}  // namespace

// Stored in "termini.posti": changing it needs a new version of that file.
uint32_t WTermDict::Hash(std::u16string_view termine) noexcept {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char16_t c : termine) h = (h ^ c) * 0x100000001B3ull;
  return Mescola(h);
}

uint32_t WTermDict::HashUtf8(std::string_view termine) {
  if (!Ascii(termine)) return Hash(WUtf16::DaUtf8(termine));
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : termine) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return Mescola(h);
}

std::u16string WTermDict::TermineSenzaLock(uint32_t id) const {
  if (id >= Conta()) return {};
  return id >= base_ ? std::u16string(Vista(id)) : WUtf16::DaUtf8(VistaFile(id));
}

WTermDict::~WTermDict() {
  try {
    Dispose();
  } catch (...) {
  }
}

void WTermDict::Dispose() {
  std::lock_guard lock(m_);
  if (!file_.Aperto()) return;
  ScaricaSenzaLock();
  try {
    SalvaPostiSenzaLock();
  } catch (const WErrore& e) {
    // Only the next opening's speed depends on it.
    WLog::Log(std::string("termini.posti non scritto: ") + e.what());
  }
  file_.Chiudi();
}

size_t WTermDict::Posto(std::u16string_view termine, uint32_t hash) const {
  const size_t maschera = numeroSlot_ - 1;
  for (size_t i = hash & maschera;; i = (i + 1) & maschera) {
    const uint64_t v = slot_[i];
    if (v == 0 || (static_cast<uint32_t>(v >> 32) == hash && Uguale(static_cast<uint32_t>(v) - 1, termine))) return i;
  }
}

void WTermDict::Scrivibili() {
  if (mappaPosti_.Aperto()) {
    posti_.assign(slot_, slot_ + numeroSlot_);
    mappaPosti_.Chiudi();
  }
  slot_ = posti_.data();
  numeroSlot_ = posti_.size();
}

void WTermDict::Inserisci(uint32_t id, uint32_t hash) noexcept {
  const size_t maschera = posti_.size() - 1;
  size_t i = hash & maschera;
  while (posti_[i] != 0) i = (i + 1) & maschera;
  posti_[i] = Slot(id, hash);
}

void WTermDict::Ingrandisci() {
  // Each slot keeps its term's hash: no term is read again.
  Scrivibili();
  std::vector<uint64_t> vecchi = std::move(posti_);
  posti_.assign(vecchi.empty() ? 1024 : vecchi.size() * 2, 0);
  for (uint64_t v : vecchi)
    if (v != 0) Inserisci(static_cast<uint32_t>(v) - 1, static_cast<uint32_t>(v >> 32));
  Scrivibili();
}

uint32_t WTermDict::Accoda(std::u16string_view termine, uint32_t hash) {
  if (testo_.size() + termine.size() > UINT32_MAX) throw WOperazioneNonValida("dizionario pieno");
  Scrivibili();
  const auto id = static_cast<uint32_t>(Conta());
  testo_.append(termine);
  inizi_.push_back(static_cast<uint32_t>(testo_.size()));
  if ((Conta() + 1) * 4 > posti_.size() * 3) Ingrandisci();
  Inserisci(id, hash);
  return id;
}

std::optional<uint32_t> WTermDict::Trova(std::u16string_view termine) const {
  std::lock_guard lock(m_);
  if (numeroSlot_ == 0) return std::nullopt;
  const uint64_t v = slot_[Posto(termine)];
  if (v == 0) return std::nullopt;
  return static_cast<uint32_t>(v) - 1;
}

uint32_t WTermDict::Ottieni(std::u16string_view termine) {
  std::lock_guard lock(m_);
  const uint32_t hash = Hash(termine);
  if (numeroSlot_ != 0)
    if (const uint64_t v = slot_[Posto(termine, hash)]; v != 0) return static_cast<uint32_t>(v) - 1;
  if (Conta() > WIndexKey::TermIdMassimo) throw WOperazioneNonValida("dizionario pieno");
  if (termine.empty()) throw WArgomentoNonValido("termine vuoto");
  if (!file_.Aperto()) throw WGiaChiuso("dizionario dei termini chiuso");
  const std::string utf8 = WUtf16::AUtf8(termine);
  const uint32_t id = Accoda(termine, hash);
  WBinario::Stringa(buffer_, utf8);
  sporco_ = true;
  ordinati_.clear();
  if (buffer_.size() >= DimensioneBuffer) ScaricaSenzaLock();
  return id;
}

void WTermDict::ScaricaSenzaLock() {
  if (!buffer_.empty()) {
    file_.Accoda(buffer_);
    lunghezza_ += buffer_.size();
    buffer_.clear();
  }
  sporco_ = false;
}

void WTermDict::Scarica() {
  std::lock_guard lock(m_);
  if (sporco_) ScaricaSenzaLock();
}

std::vector<uint32_t> WTermDict::ConPrefisso(std::u16string_view prefisso, int alMassimo) {
  std::lock_guard lock(m_);
  if (ordinati_.size() != Conta()) {
    // The terms' UTF-16 forms, decoded once for ordering.
    while (perPrefisso_.size() < Conta()) perPrefisso_.push_back(TermineSenzaLock(static_cast<uint32_t>(perPrefisso_.size())));
    ordinati_.resize(Conta());
    for (uint32_t i = 0; i < ordinati_.size(); ++i) ordinati_[i] = i;
    std::stable_sort(ordinati_.begin(), ordinati_.end(),
                     [&](uint32_t a, uint32_t b) { return perPrefisso_[a] < perPrefisso_[b]; });
  }
  std::vector<uint32_t> out;
  auto it = std::lower_bound(ordinati_.begin(), ordinati_.end(), prefisso,
                             [&](uint32_t id, std::u16string_view p) { return std::u16string_view(perPrefisso_[id]) < p; });
  for (; it != ordinati_.end() && static_cast<int>(out.size()) < alMassimo; ++it) {
    if (!std::u16string_view(perPrefisso_[*it]).starts_with(prefisso)) break;
    out.push_back(*it);
  }
  return out;
}

void WTermDict::Svuota() {
  std::lock_guard lock(m_);
  // The table's file goes first: one left behind would cover bytes the file no longer has.
  std::error_code ec;
  std::filesystem::remove(PercorsoPosti(percorso_), ec);
  coperti_ = 0;
  postiLetti_ = false;
  lunghezza_ = 0;
  // The mapped terms go before the file is cut.
  voci_.clear();
  base_ = 0;
  mappa_.Chiudi();
  perPrefisso_.clear();
  testo_.clear();
  inizi_.assign(1, 0);
  posti_.clear();
  mappaPosti_.Chiudi();
  slot_ = nullptr;
  numeroSlot_ = 0;
  ordinati_.clear();
  buffer_.clear();
  sporco_ = false;
  file_.Tronca(0);
}

size_t WTermDict::Conteggio() const {
  std::lock_guard lock(m_);
  return Conta();
}

std::u16string WTermDict::Termine(uint32_t id) const {
  std::lock_guard lock(m_);
  return TermineSenzaLock(id);
}
