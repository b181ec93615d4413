/*
 * Edits a caller's list of labels in place and works out the names and colours that go into it.
 * The steps that take a position share one bounds check and leave the list untouched when it
 * fails. A typed name is first weighed against the stored and default ones, so that an unchanged
 * box stores nothing.
 */
#include "ui/logica/VelEtichetteUi.h"

#include <algorithm>

#include "engine/posta/VelEtichettario.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"

namespace veletichetteui {

bool Valida(long posizione, size_t n) { return posizione >= 0 && static_cast<size_t>(posizione) < n; }

}  // namespace veletichetteui

const std::array<std::string, 12>& VelEtichetteUi::Tavolozza() {
  // Built once and kept until the program ends, so the references returned here and by ColoreNuova
  // stay valid.
  static const std::array<std::string, 12> t{"#E5484D", "#C2255C", "#F08C00", "#FAB005", "#2F9E44", "#0CA678",
                                             "#1098AD", "#4C6EF5", "#7048E8", "#9C36B5", "#868E96", "#5C3D2E"};
  return t;
}

const std::string& VelEtichetteUi::ColoreNuova(size_t etichette) { return Tavolozza()[etichette % Tavolozza().size()]; }

std::string VelEtichetteUi::Numero(size_t posizione) { return posizione < 9 ? std::to_string(posizione + 1) : ""; }

std::optional<std::optional<std::string>> VelEtichetteUi::NuovoNome(const VelEtichetta& etichetta, std::string_view testo) {
  const std::string t(WRifila(testo));
  std::optional<std::string> nome;
  // A keyword without a default name gives an empty string here, which the non-empty text cannot
  // equal, so the typed name is kept.
  if (!t.empty() && t != VelEtichettario::NomePredefinito(etichetta.Chiave).value_or(std::string())) nome = t;
  if (nome == etichetta.Nome) return std::nullopt;
  // The outer optional is set even when `nome` is none, which means "clear the stored name",
  // unlike the nullopt above.
  return nome;
}

bool VelEtichetteUi::Ricolora(std::vector<VelEtichetta>& l, long posizione, const std::string& colore) {
  if (!veletichetteui::Valida(posizione, l.size())) return false;
  l[static_cast<size_t>(posizione)].Colore = colore;
  return true;
}

bool VelEtichetteUi::Rinomina(std::vector<VelEtichetta>& l, long posizione, std::optional<std::string> nome) {
  if (!veletichetteui::Valida(posizione, l.size())) return false;
  l[static_cast<size_t>(posizione)].Nome = std::move(nome);
  return true;
}

bool VelEtichetteUi::Sposta(std::vector<VelEtichetta>& l, long posizione, int passo) {
  const long meta = posizione + passo;
  if (!veletichetteui::Valida(posizione, l.size()) || !veletichetteui::Valida(meta, l.size())) return false;
  // The two rows trade places: a step of 2 from row 0 leaves row 1 where it is.
  std::swap(l[static_cast<size_t>(posizione)], l[static_cast<size_t>(meta)]);
  return true;
}

void VelEtichetteUi::Aggiungi(std::vector<VelEtichetta>& l, std::string_view nome) {
  const std::string t(WRifila(nome));
  // Key and colour are taken before the append: with 12 labels present, 12 % 12 gives the first
  // colour again.
  VelEtichetta e{VelEtichettario::NuovaChiave(t, l), t, ColoreNuova(l.size())};
  l.push_back(std::move(e));
}

void VelEtichetteUi::AggiungiChiave(std::vector<VelEtichetta>& l, const std::string& chiave) {
  l.push_back({chiave, std::nullopt, std::string(Grigio)});
}

void VelEtichetteUi::Togli(std::vector<VelEtichetta>& l, std::string_view chiave) {
  std::erase_if(l, [chiave](const VelEtichetta& e) { return WAscii::Uguali(e.Chiave, chiave); });
}
