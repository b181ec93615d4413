/*
 * Finds dictionary keys by scanning the entries up to 12 of them and through a hash index beyond
 * that. The vector owns the entries and their order, while the index stores positions in it, so
 * the two must change together.
 */
#include "render/pdf/WPdfLValori.h"

namespace {
constexpr size_t kVociSenzaIndice = 12;
// Valore returns this by reference for absent keys, so it has to outlive each call.
const WPdfLValore kNullo;
}  // namespace

ptrdiff_t WPdfLDiz::Indice(std::string_view chiave) const {
  if (indice_) {
    auto it = indice_->find(chiave);
    return it == indice_->end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  for (size_t i = 0; i < voci_.size(); ++i)
    if (voci_[i].first == chiave) return static_cast<ptrdiff_t>(i);
  return -1;
}

const WPdfLValore& WPdfLDiz::Valore(std::string_view chiave) const {
  const ptrdiff_t i = Indice(chiave);
  return i < 0 ? kNullo : voci_[static_cast<size_t>(i)].second;
}

void WPdfLDiz::Reindicizza() {
  indice_.reset();
  if (voci_.size() <= kVociSenzaIndice) return;
  indice_ = std::make_unique<std::unordered_map<std::string, size_t, HashTesto, std::equal_to<>>>();
  for (size_t k = 0; k < voci_.size(); ++k) indice_->emplace(voci_[k].first, k);
}

void WPdfLDiz::Imposta(std::string chiave, WPdfLValore valore) {
  const ptrdiff_t i = Indice(chiave);
  if (i >= 0) {
    voci_[static_cast<size_t>(i)].second = std::move(valore);
    return;
  }
  if (indice_) {
    // The index copies the key before the move below empties it, and size() is still the new
    // entry's position.
    indice_->emplace(chiave, voci_.size());
    voci_.emplace_back(std::move(chiave), std::move(valore));
    return;
  }
  voci_.emplace_back(std::move(chiave), std::move(valore));
  if (voci_.size() > kVociSenzaIndice) Reindicizza();
}
