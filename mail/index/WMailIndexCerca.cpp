// Running a parsed query against the index: candidates from the groups (shortest first), minus the
// excluded terms, walked from the newest id down through the caller's filter and phrase callbacks.

#include <algorithm>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WTokenizer.h"

namespace {
constexpr WMailField kTuttiICampi[] = {WMailField::Mittente, WMailField::Destinatari, WMailField::Oggetto,
                                       WMailField::Corpo};
constexpr size_t kPassoAnnullamento = 1024;
}  // namespace

WIds WMailIndex::IdDelTermine(const WTermineQuery& termine) const {
  return ConLettura([&] { return IdDelTermineSenzaLock(termine); });
}

WIds WMailIndex::IdDelTermineSenzaLock(const WTermineQuery& termine) const {
  const std::u16string testo = WUtf16::DaUtf8(termine.Testo);
  std::vector<uint32_t> terminiId;
  if (termine.Prefisso) {
    terminiId = Termini().ConPrefisso(testo, PrefissoMassimo);
  } else if (auto id = Termini().Trova(testo)) {
    terminiId.push_back(*id);
  }
  std::vector<WIds> liste;
  for (uint32_t t : terminiId) {
    for (WMailField f : kTuttiICampi) {
      if (termine.Campo && *termine.Campo != f) continue;
      WIds ids = stato_.Ids(WIndexKey::Make(t, f));
      if (!ids.empty()) liste.push_back(std::move(ids));
    }
  }
  return WPostings::UnisciTutti(std::move(liste));
}

bool WMailIndex::ContieneFrase(std::string_view testo, const std::vector<std::string>& frase) {
  if (frase.empty()) return true;
  std::vector<std::u16string> cercate;
  cercate.reserve(frase.size());
  for (const auto& w : frase) cercate.push_back(WUtf16::DaUtf8(w));
  std::vector<std::u16string> parole;
  WTokenizer::Parole(WUtf16::DaUtf8(testo), parole, false, 2);
  if (parole.size() < cercate.size()) return false;
  for (size_t i = 0; i + cercate.size() <= parole.size(); ++i)
    if (std::equal(cercate.begin(), cercate.end(), parole.begin() + static_cast<std::ptrdiff_t>(i))) return true;
  return false;
}

WIds WMailIndex::Cerca(const WMailQuery& q, int limite, std::optional<int32_t> sotto, const FiltroId& filtro,
                       const TestoId& testo, std::stop_token stop) const {
  return ConLettura([&] { return CercaSenzaLock(q, limite, sotto, filtro, testo, stop); });
}

WIds WMailIndex::CercaSenzaLock(const WMailQuery& q, int limite, std::optional<int32_t> sotto, const FiltroId& filtro,
                                const TestoId& testo, std::stop_token stop) const {
  WIds candidati;
  // The list walked: candidati, or the sorted live ids themselves while nothing needs them changed
  // (they cannot be rebuilt while the read lock is held).
  const WIds* lista = &candidati;
  if (!q.Gruppi.empty()) {
    // Kept in ascending order of length; an array as long as one already placed goes after it.
    std::vector<WIds> perLunghezza;
    for (const auto& gruppo : q.Gruppi) {
      std::vector<WIds> alternative;
      alternative.reserve(gruppo.size());
      for (const auto& t : gruppo) alternative.push_back(IdDelTermineSenzaLock(t));
      WIds ids = WPostings::UnisciTutti(std::move(alternative));
      auto dove = std::upper_bound(perLunghezza.begin(), perLunghezza.end(), ids.size(),
                                   [](size_t n, const WIds& x) { return n < x.size(); });
      perLunghezza.insert(dove, std::move(ids));
    }
    candidati = std::move(perLunghezza.front());
    for (size_t i = 1; i < perLunghezza.size() && !candidati.empty(); ++i)
      candidati = WPostings::Interseca(candidati, perLunghezza[i]);
  } else {
    // Changes take the write lock, so the count cannot move while the read lock is held; the
    // sorted list is rebuilt only after a change.
    std::lock_guard vivi(viviM_);
    if (viviAl_ != modifiche_.load()) {
      viviOrdinati_.clear();
      viviOrdinati_.reserve(stato_.NumeroVivi());
      stato_.PerOgniVivo([&](int32_t id, int64_t) { viviOrdinati_.push_back(id); });
      if (!stato_.ViviInFoto) std::sort(viviOrdinati_.begin(), viviOrdinati_.end());
      viviAl_ = modifiche_.load();
    }
    lista = &viviOrdinati_;
  }
  if (!q.Esclusi.empty() && !lista->empty()) {
    std::vector<WIds> esclusi;
    for (const auto& t : q.Esclusi) esclusi.push_back(IdDelTermineSenzaLock(t));
    candidati = WPostings::Sottrai(*lista, WPostings::UnisciTutti(std::move(esclusi)));
    lista = &candidati;
  }
  WIds risultato;
  const size_t massimo = limite > 0 ? static_cast<size_t>(limite) : 0;
  const bool frasi = !q.Frasi.empty() && testo && !lista->empty() && massimo > 0;
  // Each phrase coded as the cache stores words; nothing when a word is unknown to the cache.
  std::vector<std::optional<std::string>> aghi;
  std::shared_ptr<const WPianoFrasi> piano;
  if (frasi) {
    for (const auto& f : q.Frasi) aghi.push_back(frasi_->Ago(f));
    // The pairs of frequent words narrow the phrases first, so that few messages have their words
    // read. Pairs that cannot be read (or removed when bad) only leave the words to answer.
    try {
      piano = frasi_->Piano(aghi);
    } catch (const WErrore&) {
    }
    // The messages the pairs rule out are dropped before the walk, so that it meets only those
    // whose words (or text) must answer.
    if (piano) {
      if (lista != &candidati) candidati = *lista;
      lista = &candidati;
      WTestiFrase::Restringi(candidati, *piano);
    }
  }
  const bool eliminati = !stato_.Eliminati.empty();
  auto passa = [&](int32_t id) {
    return !(sotto && id >= *sotto) && !(eliminati && stato_.Eliminati.contains(id)) && !(filtro && !filtro(id));
  };
  size_t i = lista->size();
  if (!frasi) {
    for (; i-- > 0 && risultato.size() < massimo;) {
      if (i % kPassoAnnullamento == 0 && stop.stop_requested()) throw WAnnullato("operazione annullata");
      if (passa((*lista)[i])) risultato.push_back((*lista)[i]);
    }
    return risultato;
  }
  // Walked in blocks from the newest: the phrase cache answers a block at once (checking together
  // the frames it reads for the first time), then each id is taken in order. The blocks grow, so
  // that a search that stops early reads little past its last result.
  size_t bloccoMassimo = 64;
  std::vector<int32_t> blocco;
  std::vector<std::optional<bool>> esiti;
  while (i > 0 && risultato.size() < massimo) {
    blocco.clear();
    while (i > 0 && blocco.size() < bloccoMassimo) {
      --i;
      if (i % kPassoAnnullamento == 0 && stop.stop_requested()) throw WAnnullato("operazione annullata");
      if (passa((*lista)[i])) blocco.push_back((*lista)[i]);
    }
    esiti.resize(blocco.size());
    frasi_->Contiene(blocco, aghi, piano.get(), esiti.data());
    bloccoMassimo = std::min<size_t>(bloccoMassimo * 2, 4096);
    for (size_t k = 0; k < blocco.size() && risultato.size() < massimo; ++k) {
      const int32_t id = blocco[k];
      if (const std::optional<bool> c = esiti[k]) {
        if (!*c) continue;
      } else {
        const std::optional<std::string> t = testo(id);
        if (!t) continue;
        // The cache lacks this document (a new cache, or damage cut it): it keeps the words now. A
        // cache that cannot be written only leaves the next search as slow as this one.
        try {
          frasi_->Scrivi(id, frasi_->Codifica(*t));
        } catch (const WErrore&) {
        }
        bool tutte = true;
        for (const auto& f : q.Frasi)
          if (!ContieneFrase(*t, f)) {
            tutte = false;
            break;
          }
        if (!tutte) continue;
      }
      risultato.push_back(id);
    }
  }
  return risultato;
}
