#pragma once
// The posting lists the index holds in memory, by key: the lists in one deque, where they never move
// (a list found stays where it is while others are added), and an open-addressing table of their
// places (linear probing, at most half full). A list costs its own bytes and about eight more, where
// a node of a hash map adds its link, its allocation's header and a bucket: a long run of adds keeps
// tens of thousands of lists between two snapshots. Lists are never taken out one at a time; clear()
// lets them all go. Iteration follows the order the keys came in. The subset of std::unordered_map's
// interface the index uses.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <stdexcept>
#include <utility>
#include <vector>

#include "mail/index/WPostings.h"

class WMappaElenchi {
 public:
  struct Voce {
    uint32_t first;
    WElencoPosting second;
  };
  using iterator = std::deque<Voce>::iterator;
  using const_iterator = std::deque<Voce>::const_iterator;

  size_t size() const noexcept { return voci_.size(); }
  bool empty() const noexcept { return voci_.empty(); }
  void clear() noexcept {
    std::deque<Voce>().swap(voci_);
    std::vector<uint32_t>().swap(posti_);
  }
  // Room for n lists without growing the table.
  void reserve(size_t n) {
    size_t capacita = 16;
    while (capacita < n * 2) capacita *= 2;
    if (capacita > posti_.size()) Rifai(capacita);
  }

  iterator begin() noexcept { return voci_.begin(); }
  iterator end() noexcept { return voci_.end(); }
  const_iterator begin() const noexcept { return voci_.begin(); }
  const_iterator end() const noexcept { return voci_.end(); }

  iterator find(uint32_t chiave) noexcept {
    const size_t i = Cerca(chiave);
    return i == kAssente ? end() : begin() + static_cast<std::ptrdiff_t>(i);
  }
  const_iterator find(uint32_t chiave) const noexcept {
    const size_t i = Cerca(chiave);
    return i == kAssente ? end() : begin() + static_cast<std::ptrdiff_t>(i);
  }
  bool contains(uint32_t chiave) const noexcept { return Cerca(chiave) != kAssente; }
  WElencoPosting& at(uint32_t chiave) {
    const size_t i = Cerca(chiave);
    if (i == kAssente) throw std::out_of_range("chiave assente");
    return voci_[i].second;
  }
  const WElencoPosting& at(uint32_t chiave) const {
    const size_t i = Cerca(chiave);
    if (i == kAssente) throw std::out_of_range("chiave assente");
    return voci_[i].second;
  }
  // The key's list, added empty when missing.
  WElencoPosting& operator[](uint32_t chiave) { return emplace(chiave, WElencoPosting{}).first->second; }
  // Adds the list unless the key has one; gives the key's entry and whether it was added.
  std::pair<iterator, bool> emplace(uint32_t chiave, WElencoPosting&& elenco) {
    if ((voci_.size() + 1) * 2 > posti_.size()) Rifai(posti_.empty() ? 16 : posti_.size() * 2);
    const size_t maschera = posti_.size() - 1;
    for (size_t p = Hash(chiave) & maschera;; p = (p + 1) & maschera) {
      if (posti_[p] == 0) {
        if (voci_.size() >= UINT32_MAX) throw std::length_error("troppi elenchi in memoria");
        voci_.push_back(Voce{chiave, std::move(elenco)});
        posti_[p] = static_cast<uint32_t>(voci_.size());
        return {end() - 1, true};
      }
      if (voci_[posti_[p] - 1].first == chiave) return {begin() + static_cast<std::ptrdiff_t>(posti_[p] - 1), false};
    }
  }

 private:
  static constexpr size_t kAssente = SIZE_MAX;
  static size_t Hash(uint32_t chiave) noexcept {
    return static_cast<size_t>((uint64_t{chiave} * 0x9E3779B97F4A7C15ull) >> 20);
  }
  size_t Cerca(uint32_t chiave) const noexcept {
    if (posti_.empty()) return kAssente;
    const size_t maschera = posti_.size() - 1;
    for (size_t p = Hash(chiave) & maschera;; p = (p + 1) & maschera) {
      if (posti_[p] == 0) return kAssente;
      if (voci_[posti_[p] - 1].first == chiave) return posti_[p] - 1;
    }
  }
  void Rifai(size_t capacita) {
    std::vector<uint32_t> posti(capacita, 0);
    const size_t maschera = capacita - 1;
    for (size_t i = 0; i < voci_.size(); ++i) {
      size_t p = Hash(voci_[i].first) & maschera;
      while (posti[p] != 0) p = (p + 1) & maschera;
      posti[p] = static_cast<uint32_t>(i + 1);
    }
    posti_.swap(posti);
  }

  std::deque<Voce> voci_;
  std::vector<uint32_t> posti_;  // 1 + the list's place in voci_, 0 for a free slot
};
