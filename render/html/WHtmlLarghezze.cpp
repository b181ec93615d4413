/*
 * An open-addressing hash table with linear probing: Impronta mixes face and text, and Cerca walks
 * from the place the low bits pick to the key or the first free place, where Trova reads and Metti
 * writes. Entries refer to their text by offset, so they survive reallocation of testi_. Single
 * entries are never removed, so no probe chain is broken.
 */
#include "render/html/WHtmlLarghezze.h"

#include <algorithm>
#include <cstdint>
#include <functional>

WHtmlLarghezze::WHtmlLarghezze(size_t voci, size_t caratteri)
    : massimeVoci_(voci), massimiCaratteri_(std::min<size_t>(caratteri, UINT32_MAX)) {}

uint64_t WHtmlLarghezze::Impronta(uint32_t faccia, std::string_view testo) {
  uint64_t h = std::hash<std::string_view>{}(testo) ^ (static_cast<uint64_t>(faccia) * 0x9E3779B97F4A7C15ull);
  // A final mix, so that the low bits that pick the place depend on every bit of both.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return h;
}

size_t WHtmlLarghezze::Cerca(uint64_t impronta, uint32_t faccia, std::string_view testo) const {
  const size_t maschera = posti_.size() - 1;
  for (size_t i = impronta & maschera;; i = (i + 1) & maschera) {
    const Posto& p = posti_[i];
    if (p.faccia == 0) return i;
    if (p.impronta == impronta && p.faccia == faccia + 1 && p.lunghezza == testo.size() &&
        std::string_view(testi_).substr(p.inizio, p.lunghezza) == testo)
      return i;
  }
}

const double* WHtmlLarghezze::Trova(uint32_t faccia, std::string_view testo) const {
  // Before the first Metti posti_ is empty, and Cerca would index into nothing.
  if (voci_ == 0) return nullptr;
  const Posto& p = posti_[Cerca(Impronta(faccia, testo), faccia, testo)];
  return p.faccia == 0 ? nullptr : &p.larghezza;
}

void WHtmlLarghezze::Metti(uint32_t faccia, std::string_view testo, double larghezza) {
  // Adding one would wrap to 0, the mark of a free place.
  if (faccia == UINT32_MAX) return;
  const uint64_t h = Impronta(faccia, testo);
  if (!posti_.empty()) {
    Posto& p = posti_[Cerca(h, faccia, testo)];
    if (p.faccia != 0) {
      p.larghezza = larghezza;
      return;
    }
  }
  // testi_ never outgrows massimiCaratteri_, so the subtraction cannot wrap.
  if (voci_ >= massimeVoci_ || testo.size() > massimiCaratteri_ - testi_.size()) return;
  // With 64 places the 33rd entry grows the table: 33 * 2 = 66 > 64.
  if ((voci_ + 1) * 2 > posti_.size()) Cresci();
  Posto& p = posti_[Cerca(h, faccia, testo)];
  p.impronta = h;
  p.inizio = static_cast<uint32_t>(testi_.size());
  p.lunghezza = static_cast<uint32_t>(testo.size());
  p.faccia = faccia + 1;
  p.larghezza = larghezza;
  testi_.append(testo);
  ++voci_;
}

void WHtmlLarghezze::Cresci() {
  std::vector<Posto> vecchi(posti_.empty() ? 64 : posti_.size() * 2);
  vecchi.swap(posti_);
  const size_t maschera = posti_.size() - 1;
  for (const Posto& p : vecchi) {
    if (p.faccia == 0) continue;
    // Kept keys are distinct, so the stored hash suffices without comparing texts.
    size_t i = p.impronta & maschera;
    while (posti_[i].faccia != 0) i = (i + 1) & maschera;
    posti_[i] = p;
  }
}

void WHtmlLarghezze::Svuota() {
  posti_.clear();
  posti_.shrink_to_fit();
  testi_.clear();
  testi_.shrink_to_fit();
  voci_ = 0;
}
