/*
 * Merges updates by key, so that a burst of them costs one posted flush. Imposta keeps the newest
 * action for its key and posts only when no flush is outstanding; Applica takes the whole batch
 * under the mutex and runs it unlocked.
 */
#include "engine/core/VelUiBatcher.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "foundation/app/VelLog.h"

struct VelUiBatcher::Stato {
  Poster poster;
  RegistroErrori registro;
  std::mutex m;
  std::unordered_map<std::string, Azione> inAttesa;
  std::vector<std::string> ordine;
  bool flushInAttesa = false;

  void Applica();
};

VelUiBatcher::VelUiBatcher(Poster poster, RegistroErrori registro) : stato_(std::make_shared<Stato>()) {
  stato_->poster = std::move(poster);
  stato_->registro = registro ? std::move(registro) : [](std::string_view testo, std::exception_ptr e) {
    VelLog::Errore(testo, e);
  };
}

VelUiBatcher::~VelUiBatcher() = default;

void VelUiBatcher::Imposta(std::string chiave, Azione azione) {
  bool giaInAttesa;
  {
    std::lock_guard g(stato_->m);
    auto [it, nuova] = stato_->inAttesa.try_emplace(chiave);
    // A replaced action keeps its key's first place: a1, b1, a2 runs a2, then b1.
    if (nuova) stato_->ordine.push_back(std::move(chiave));
    it->second = std::move(azione);
    giaInAttesa = stato_->flushInAttesa;
    stato_->flushInAttesa = true;
  }
  if (giaInAttesa) return;
  try {
    // Posted outside the lock, because a poster that ran the flush at once would lock the mutex
    // again. The weak pointer makes a flush that outlives the batcher do nothing.
    stato_->poster([debole = std::weak_ptr<Stato>(stato_)] {
      if (auto s = debole.lock()) s->Applica();
    });
  } catch (...) {
    // Nothing was posted: leave no flush marked outstanding, or no later update would ever post.
    std::lock_guard g(stato_->m);
    stato_->flushInAttesa = false;
    throw;
  }
}

void VelUiBatcher::Applica() { stato_->Applica(); }

void VelUiBatcher::Stato::Applica() {
  std::unordered_map<std::string, Azione> azioni;
  std::vector<std::string> chiavi;
  {
    std::lock_guard g(m);
    // An action that calls Imposta lands in the emptied map and posts another flush.
    azioni.swap(inAttesa);
    chiavi.swap(ordine);
    flushInAttesa = false;
  }
  for (const auto& chiave : chiavi) {
    auto it = azioni.find(chiave);
    if (it == azioni.end() || !it->second) continue;
    // The flush has already taken these actions: a failing one must not cost the others theirs.
    try {
      it->second();
    } catch (...) {
      registro("aggiornamento dell'interfaccia \"" + chiave + "\" non riuscito", std::current_exception());
    }
  }
}
