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

size_t HashTermine(std::u16string_view s) noexcept { return WHashU16{}(s); }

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
  const std::string dati = file_.LeggiTutto();
  // A term written twice keeps both positions; the table keeps the later id. The table is made as
  // large as the whole file needs at once, so that loading never grows it again.
  testo_.reserve(dati.size());
  const size_t voci = ContaVoci(dati);
  inizi_.reserve(voci + 1);
  if (voci > 0) {
    size_t posti = 1024;
    while ((voci + 1) * 4 > posti * 3) posti *= 2;
    posti_.assign(posti, 0);
  }
  const size_t valida = PerTermineDelFile(dati, [&](std::string_view t) { (void)Accoda(WUtf16::DaUtf8(t)); });
  if (valida < dati.size()) file_.Tronca(static_cast<int64_t>(valida));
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

size_t WTermDict::Posto(std::u16string_view termine) const noexcept {
  const size_t maschera = posti_.size() - 1;
  for (size_t i = HashTermine(termine) & maschera;; i = (i + 1) & maschera) {
    const uint32_t v = posti_[i];
    if (v == 0 || Vista(v - 1) == termine) return i;
  }
}

void WTermDict::Ingrandisci() {
  std::vector<uint32_t> vecchi = std::move(posti_);
  posti_.assign(vecchi.empty() ? 1024 : vecchi.size() * 2, 0);
  for (uint32_t v : vecchi)
    if (v != 0) posti_[Posto(Vista(v - 1))] = v;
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
    ordinati_.resize(Conta());
    for (uint32_t i = 0; i < ordinati_.size(); ++i) ordinati_[i] = i;
    std::stable_sort(ordinati_.begin(), ordinati_.end(), [&](uint32_t a, uint32_t b) { return Vista(a) < Vista(b); });
  }
  std::vector<uint32_t> out;
  auto it = std::lower_bound(ordinati_.begin(), ordinati_.end(), prefisso,
                             [&](uint32_t id, std::u16string_view p) { return Vista(id) < p; });
  for (; it != ordinati_.end() && static_cast<int>(out.size()) < alMassimo; ++it) {
    if (!Vista(*it).starts_with(prefisso)) break;
    out.push_back(*it);
  }
  return out;
}

void WTermDict::Svuota() {
  std::lock_guard lock(m_);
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
  return id < Conta() ? std::u16string(Vista(id)) : std::u16string();
}
