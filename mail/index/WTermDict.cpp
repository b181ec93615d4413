#include "mail/index/WTermDict.h"

#include <algorithm>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "mail/index/WPostings.h"

WCaricamentoTermini WTermDict::Carica(std::string_view file) {
  WCaricamentoTermini c;
  size_t p = 0;
  while (p < file.size()) {
    WLettoreBinario l(file.substr(p));
    const uint32_t n = l.Varint();
    if (!l.Ok() || n == 0 || n > l.Restanti()) break;
    const size_t testo = p + l.Posizione();
    c.Termini.push_back(WUtf16::DaUtf8(file.substr(testo, n)));
    p = testo + n;
  }
  c.LunghezzaValida = p;
  return c;
}

WTermDict::WTermDict(std::filesystem::path percorso) : percorso_(std::move(percorso)) {
  file_.Apri(percorso_);
  const std::string dati = file_.LeggiTutto();
  auto c = Carica(dati);
  if (c.LunghezzaValida < dati.size()) file_.Tronca(static_cast<int64_t>(c.LunghezzaValida));
  termini_.reserve(c.Termini.size());
  mappa_.reserve(c.Termini.size());
  for (uint32_t id = 0; id < c.Termini.size(); ++id) {
    // A term written twice keeps both positions; the map keeps the later id.
    auto [it, nuovo] = mappa_.try_emplace(std::move(c.Termini[id]), id);
    if (!nuovo) it->second = id;
    termini_.push_back(&it->first);
  }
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

std::optional<uint32_t> WTermDict::Trova(std::u16string_view termine) const {
  std::lock_guard lock(m_);
  auto it = mappa_.find(termine);
  if (it == mappa_.end()) return std::nullopt;
  return it->second;
}

uint32_t WTermDict::Ottieni(std::u16string_view termine) {
  std::lock_guard lock(m_);
  if (auto it = mappa_.find(termine); it != mappa_.end()) return it->second;
  if (termini_.size() > WIndexKey::TermIdMassimo) throw WOperazioneNonValida("dizionario pieno");
  if (termine.empty()) throw WArgomentoNonValido("termine vuoto");
  if (!file_.Aperto()) throw WGiaChiuso("dizionario dei termini chiuso");
  const std::string utf8 = WUtf16::AUtf8(termine);
  const auto id = static_cast<uint32_t>(termini_.size());
  WBinario::Stringa(buffer_, utf8);
  auto [it, nuovo] = mappa_.try_emplace(std::u16string(termine), id);
  termini_.push_back(&it->first);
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
  if (ordinati_.size() != termini_.size()) {
    ordinati_.resize(termini_.size());
    for (uint32_t i = 0; i < ordinati_.size(); ++i) ordinati_[i] = i;
    std::stable_sort(ordinati_.begin(), ordinati_.end(),
                     [&](uint32_t a, uint32_t b) { return *termini_[a] < *termini_[b]; });
  }
  std::vector<uint32_t> out;
  auto it = std::lower_bound(ordinati_.begin(), ordinati_.end(), prefisso,
                             [&](uint32_t id, std::u16string_view p) { return std::u16string_view(*termini_[id]) < p; });
  for (; it != ordinati_.end() && static_cast<int>(out.size()) < alMassimo; ++it) {
    if (!std::u16string_view(*termini_[*it]).starts_with(prefisso)) break;
    out.push_back(*it);
  }
  return out;
}

void WTermDict::Svuota() {
  std::lock_guard lock(m_);
  mappa_.clear();
  termini_.clear();
  ordinati_.clear();
  buffer_.clear();
  sporco_ = false;
  file_.Tronca(0);
}

size_t WTermDict::Conteggio() const {
  std::lock_guard lock(m_);
  return termini_.size();
}

std::u16string WTermDict::Termine(uint32_t id) const {
  std::lock_guard lock(m_);
  return id < termini_.size() ? *termini_[id] : std::u16string();
}
