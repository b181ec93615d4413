#pragma once
// A map from message id to a small value held in one flat table (open addressing, linear probing,
// deletion by moving the following entries back): the index keeps one entry per message, and an
// opening fills it with a hundred thousand entries without one allocation each. The subset of
// std::unordered_map's interface the index uses; iteration order is the table's.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

template <class T>
class WMappaIdDi {
 public:
  struct Voce {
    int32_t first;
    T second;
  };
  static constexpr int32_t kVuoto = INT32_MIN;  // marks a free slot; never a key

  template <class V>
  class Iteratore {
   public:
    Iteratore(V* p, V* fine) : p_(p), fine_(fine) { Salta(); }
    V& operator*() const { return *p_; }
    V* operator->() const { return p_; }
    Iteratore& operator++() {
      ++p_;
      Salta();
      return *this;
    }
    bool operator==(const Iteratore& o) const { return p_ == o.p_; }
    V* Posto() const { return p_; }

   private:
    void Salta() {
      while (p_ != fine_ && p_->first == kVuoto) ++p_;
    }
    V* p_;
    V* fine_;
  };
  using iterator = Iteratore<Voce>;
  using const_iterator = Iteratore<const Voce>;

  size_t size() const noexcept { return conteggio_; }
  bool empty() const noexcept { return conteggio_ == 0; }
  void clear() noexcept {
    posti_.clear();
    conteggio_ = 0;
  }
  // Room for n entries without growing.
  void reserve(size_t n) {
    size_t capacita = 16;
    while (capacita * 3 < n * 4) capacita *= 2;
    if (capacita > posti_.size()) Rifai(capacita);
  }

  iterator begin() noexcept { return {posti_.data(), posti_.data() + posti_.size()}; }
  iterator end() noexcept { return {posti_.data() + posti_.size(), posti_.data() + posti_.size()}; }
  const_iterator begin() const noexcept { return {posti_.data(), posti_.data() + posti_.size()}; }
  const_iterator end() const noexcept { return {posti_.data() + posti_.size(), posti_.data() + posti_.size()}; }

  iterator find(int32_t id) noexcept {
    const size_t i = Cerca(id);
    return i == kAssente ? end() : iterator(posti_.data() + i, posti_.data() + posti_.size());
  }
  const_iterator find(int32_t id) const noexcept {
    const size_t i = Cerca(id);
    return i == kAssente ? end() : const_iterator(posti_.data() + i, posti_.data() + posti_.size());
  }
  bool contains(int32_t id) const noexcept { return Cerca(id) != kAssente; }
  const T& at(int32_t id) const {
    const size_t i = Cerca(id);
    if (i == kAssente) throw std::out_of_range("id assente");
    return posti_[i].second;
  }
  // The value of id, added value-initialised when missing. Throws std::invalid_argument for kVuoto.
  T& operator[](int32_t id) {
    if (id == kVuoto) throw std::invalid_argument("id non valido");
    // At most three quarters full: the ids are spread evenly by the hash, so probes stay short, and
    // a table of one entry per message takes half the room it would at half full.
    if ((conteggio_ + 1) * 4 > posti_.size() * 3) Rifai(posti_.empty() ? 16 : posti_.size() * 2);
    const size_t maschera = posti_.size() - 1;
    for (size_t i = Hash(id) & maschera;; i = (i + 1) & maschera) {
      if (posti_[i].first == id) return posti_[i].second;
      if (posti_[i].first == kVuoto) {
        posti_[i] = {id, T{}};
        ++conteggio_;
        return posti_[i].second;
      }
    }
  }
  void erase(iterator it) noexcept { Togli(static_cast<size_t>(it.Posto() - posti_.data())); }
  size_t erase(int32_t id) noexcept {
    const size_t i = Cerca(id);
    if (i == kAssente) return 0;
    Togli(i);
    return 1;
  }
  bool operator==(const WMappaIdDi& o) const noexcept {
    if (conteggio_ != o.conteggio_) return false;
    for (const Voce& v : *this) {
      const auto it = o.find(v.first);
      if (it == o.end() || !(it->second == v.second)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kAssente = SIZE_MAX;
  static size_t Hash(int32_t id) noexcept {
    return static_cast<size_t>((static_cast<uint64_t>(static_cast<uint32_t>(id)) * 0x9E3779B97F4A7C15ull) >> 20);
  }
  size_t Cerca(int32_t id) const noexcept {
    if (posti_.empty() || id == kVuoto) return kAssente;
    const size_t maschera = posti_.size() - 1;
    for (size_t i = Hash(id) & maschera;; i = (i + 1) & maschera) {
      if (posti_[i].first == id) return i;
      if (posti_[i].first == kVuoto) return kAssente;
    }
  }
  void Rifai(size_t capacita) {
    std::vector<Voce> vecchi(capacita, Voce{kVuoto, T{}});
    vecchi.swap(posti_);
    const size_t maschera = capacita - 1;
    for (const Voce& v : vecchi) {
      if (v.first == kVuoto) continue;
      size_t i = Hash(v.first) & maschera;
      while (posti_[i].first != kVuoto) i = (i + 1) & maschera;
      posti_[i] = v;
    }
  }
  // Frees slot i and moves back the entries after it that it kept from their home slot.
  void Togli(size_t i) noexcept {
    const size_t maschera = posti_.size() - 1;
    size_t vuoto = i;
    for (size_t j = (i + 1) & maschera; posti_[j].first != kVuoto; j = (j + 1) & maschera) {
      const size_t casa = Hash(posti_[j].first) & maschera;
      // The entry at j may fill the hole unless its home lies cyclically in (vuoto, j].
      const bool restaQui = vuoto <= j ? (vuoto < casa && casa <= j) : (vuoto < casa || casa <= j);
      if (!restaQui) {
        posti_[vuoto] = posti_[j];
        vuoto = j;
      }
    }
    posti_[vuoto] = {kVuoto, T{}};
    --conteggio_;
  }

  std::vector<Voce> posti_;  // a power of two long, or empty
  size_t conteggio_ = 0;
};

using WMappaId = WMappaIdDi<int64_t>;
