#include "mail/index/WTermDict.h"

#include <algorithm>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "mail/index/WPostings.h"

namespace {

// Calls `termine` with the UTF-8 bytes of each whole entry; gives the length of the good part.
template <class F>
size_t PerTermineDelFile(std::string_view file, F&& termine) {
  size_t p = 0;
  while (p < file.size()) {
    WLettoreBinario l(file.substr(p));
    const uint32_t n = l.Varint();
    if (!l.Ok() || n == 0 || n > l.Restanti()) break;
    const size_t testo = p + l.Posizione();
    termine(file.substr(testo, n));
    p = testo + n;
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
  // The file is mapped and walked once: each whole entry's offset is kept and its term hashed into
  // the table, made as large as the whole file needs at once. A term written twice keeps both
  // positions; the table keeps the later id.
  mappa_.Apri(percorso_, static_cast<uint64_t>(lunghezza));
  const std::string_view dati(mappa_.Dati(), static_cast<size_t>(lunghezza));
  const size_t voci = ContaVoci(dati);
  voci_.reserve(voci);
  if (voci > 0) {
    size_t posti = 1024;
    while ((voci + 1) * 4 > posti * 3) posti *= 2;
    posti_.assign(posti, 0);
  }
  size_t p = 0;
  const size_t valida = PerTermineDelFile(dati, [&](std::string_view t) {
    const auto id = static_cast<uint32_t>(voci_.size());
    voci_.push_back(static_cast<uint32_t>(p));
    p = static_cast<size_t>(t.data() + t.size() - dati.data());
    base_ = id + 1;
    // Found with the UTF-16 form queries use; a term that is not ASCII is compared decoded.
    const uint64_t h = HashUtf8(t);
    const size_t maschera = posti_.size() - 1;
    size_t i = h & maschera;
    const std::u16string decodificato = Ascii(t) ? std::u16string() : WUtf16::DaUtf8(t);
    const std::u16string_view u = decodificato;
    for (;; i = (i + 1) & maschera) {
      const uint32_t v = posti_[i];
      if (v == 0) break;
      if (decodificato.empty() ? VistaFile(v - 1) == t : Uguale(v - 1, u)) break;
    }
    posti_[i] = id + 1;
  });
  if (valida < dati.size()) file_.Tronca(static_cast<int64_t>(valida));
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

uint64_t WTermDict::Hash(std::u16string_view termine) noexcept {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char16_t c : termine) h = (h ^ c) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

uint64_t WTermDict::HashUtf8(std::string_view termine) {
  if (!Ascii(termine)) return Hash(WUtf16::DaUtf8(termine));
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char c : termine) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

uint64_t WTermDict::HashDi(uint32_t id) const { return id >= base_ ? Hash(Vista(id)) : HashUtf8(VistaFile(id)); }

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
  file_.Chiudi();
}

size_t WTermDict::Posto(std::u16string_view termine, uint64_t hash) const {
  const size_t maschera = posti_.size() - 1;
  for (size_t i = hash & maschera;; i = (i + 1) & maschera) {
    const uint32_t v = posti_[i];
    if (v == 0 || Uguale(v - 1, termine)) return i;
  }
}

void WTermDict::Ingrandisci() {
  std::vector<uint32_t> vecchi = std::move(posti_);
  posti_.assign(vecchi.empty() ? 1024 : vecchi.size() * 2, 0);
  const size_t maschera = posti_.size() - 1;
  for (uint32_t v : vecchi)
    if (v != 0) {
      size_t i = HashDi(v - 1) & maschera;
      while (posti_[i] != 0) i = (i + 1) & maschera;
      posti_[i] = v;
    }
}

uint32_t WTermDict::Accoda(std::u16string_view termine) {
  if (testo_.size() + termine.size() > UINT32_MAX) throw WOperazioneNonValida("dizionario pieno");
  const auto id = static_cast<uint32_t>(Conta());
  testo_.append(termine);
  inizi_.push_back(static_cast<uint32_t>(testo_.size()));
  if ((Conta() + 1) * 4 > posti_.size() * 3) Ingrandisci();
  posti_[Posto(termine)] = id + 1;
  return id;
}

std::optional<uint32_t> WTermDict::Trova(std::u16string_view termine) const {
  std::lock_guard lock(m_);
  if (posti_.empty()) return std::nullopt;
  const uint32_t v = posti_[Posto(termine)];
  if (v == 0) return std::nullopt;
  return v - 1;
}

uint32_t WTermDict::Ottieni(std::u16string_view termine) {
  std::lock_guard lock(m_);
  if (!posti_.empty())
    if (const uint32_t v = posti_[Posto(termine)]; v != 0) return v - 1;
  if (Conta() > WIndexKey::TermIdMassimo) throw WOperazioneNonValida("dizionario pieno");
  if (termine.empty()) throw WArgomentoNonValido("termine vuoto");
  if (!file_.Aperto()) throw WGiaChiuso("dizionario dei termini chiuso");
  const std::string utf8 = WUtf16::AUtf8(termine);
  const uint32_t id = Accoda(termine);
  WBinario::Stringa(buffer_, utf8);
  sporco_ = true;
  ordinati_.clear();
  if (buffer_.size() >= DimensioneBuffer) ScaricaSenzaLock();
  return id;
}

void WTermDict::ScaricaSenzaLock() {
  if (!buffer_.empty()) {
    file_.Accoda(buffer_);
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
  // The mapped terms go before the file is cut.
  voci_.clear();
  base_ = 0;
  mappa_.Chiudi();
  perPrefisso_.clear();
  testo_.clear();
  inizi_.assign(1, 0);
  posti_.clear();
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
