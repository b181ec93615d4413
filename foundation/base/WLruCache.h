#pragma once
// A thread-safe cache from keys to values under a total weight budget. Every entry weighs what the
// weight function says of its value; when the sum of weights exceeds the capacity, the least
// recently used entries leave until it fits again. Without a weight function every value weighs 1
// and the capacity is a count of entries.
//
// Every operation may be called from any thread; each holds the cache's one mutex for its critical
// section, except the weight computation of Aggiungi, which runs before the mutex is taken.
// Evicted and replaced values are destroyed after the mutex is released.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "foundation/base/WErrore.h"

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class WLruCache {
 public:
  using FunzionePeso = std::function<int64_t(const V&)>;

  // Every value weighs 1.
  static int64_t PesoUno(const V&) noexcept { return 1; }

  // capacita must be greater than 0 (WFuoriIntervallo otherwise). An empty weight function means
  // PesoUno. Hash and Eq are the key comparer.
  explicit WLruCache(int64_t capacita, FunzionePeso peso = {}, Hash hash = Hash(), Eq eq = Eq())
      : capacita_(capacita), peso_(std::move(peso)), mappa_(16, std::move(hash), std::move(eq)) {
    if (capacita <= 0)
      throw WFuoriIntervallo("capacita: il valore deve essere maggiore di 0 (ricevuto " +
                             std::to_string(capacita) + ")");
  }
  WLruCache(const WLruCache&) = delete;
  WLruCache& operator=(const WLruCache&) = delete;

  // On a hit: moves the entry to the front of the recency list, copies the value into `valore` and
  // returns true. On a miss: sets `valore` to V{} and returns false.
  [[nodiscard]] bool TryGet(const K& chiave, V& valore) {
    std::lock_guard lk(m_);
    auto it = mappa_.find(chiave);
    if (it == mappa_.end()) {
      valore = V{};
      return false;
    }
    lista_.splice(lista_.begin(), lista_, it->second);
    valore = it->second->valore;
    return true;
  }

  // Whether the key is cached; recency is left unchanged.
  bool Contiene(const K& chiave) const {
    std::lock_guard lk(m_);
    return mappa_.find(chiave) != mappa_.end();
  }

  // Stores or replaces the key's entry and evicts the least recently used entries until the total
  // fits. Returns false, storing nothing, when the value alone is heavier than the capacity; the
  // key's earlier entry is then gone too. A weight below 1 counts as 0.
  bool Aggiungi(const K& chiave, V valore) {
    int64_t peso = peso_ ? peso_(valore) : PesoUno(valore);
    if (peso < 1) peso = 0;
    std::list<Voce> via;  // destroyed after the mutex is released
    std::lock_guard lk(m_);
    Togli(chiave, via);
    if (peso > capacita_) return false;
    lista_.push_front(Voce{chiave, std::move(valore), peso});
    try {
      mappa_.emplace(chiave, lista_.begin());
    } catch (...) {
      lista_.pop_front();
      throw;
    }
    totale_ += peso;
    while (totale_ > capacita_ && lista_.size() > 1) {
      auto ultimo = std::prev(lista_.end());
      mappa_.erase(ultimo->chiave);
      totale_ -= ultimo->peso;
      via.splice(via.end(), lista_, ultimo);
    }
    return true;
  }

  // Removes every entry.
  void Svuota() {
    std::list<Voce> via;
    std::lock_guard lk(m_);
    mappa_.clear();
    via.swap(lista_);
    totale_ = 0;
  }

  int64_t Capacita() const noexcept { return capacita_; }
  // Sum of the weights of the cached entries.
  int64_t PesoTotale() const {
    std::lock_guard lk(m_);
    return totale_;
  }
  size_t Conteggio() const {
    std::lock_guard lk(m_);
    return lista_.size();
  }

 private:
  struct Voce {
    K chiave;
    V valore;
    int64_t peso;
  };
  using Posizione = typename std::list<Voce>::iterator;

  // The removal step of Aggiungi, with the mutex held: moves the key's entry, if any, into `via`
  // and subtracts its weight. Kept private: without the lock it would race with other callers.
  bool Togli(const K& chiave, std::list<Voce>& via) {
    auto it = mappa_.find(chiave);
    if (it == mappa_.end()) return false;
    totale_ -= it->second->peso;
    via.splice(via.end(), lista_, it->second);
    mappa_.erase(it);
    return true;
  }

  const int64_t capacita_;
  const FunzionePeso peso_;
  mutable std::mutex m_;
  std::list<Voce> lista_;  // most recently used first
  std::unordered_map<K, Posizione, Hash, Eq> mappa_;
  int64_t totale_ = 0;
};
