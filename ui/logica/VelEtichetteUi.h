#pragma once
// The labels section's rules without the toolkit: the twelve-colour palette and the colour of a new
// label, the row numbers of the digit shortcuts, what leaving a name box stores, and the list steps
// (recolour, rename, reorder, add, delete, take a keyword from other programs).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"

struct VelEtichetteUi {
  static const std::array<std::string, 12>& Tavolozza();
  // The palette entry at the number of labels already in the list, modulo 12.
  static const std::string& ColoreNuova(size_t etichette);
  // "1" to "9" for the first nine rows, empty from the tenth on.
  static std::string Numero(size_t posizione);
  // The grey of a keyword taken from other programs.
  static constexpr std::string_view Grigio = "#868E96";

  // What leaving the name box with `testo` stores: nothing when no change is due, else the new name
  // (itself none when the box is empty or holds the keyword's default name).
  static std::optional<std::optional<std::string>> NuovoNome(const VelEtichetta& etichetta, std::string_view testo);

  // Steps on a copy of the list; false when the position is outside it (a page built from an older
  // list) or a step goes past either end.
  static bool Ricolora(std::vector<VelEtichetta>& l, long posizione, const std::string& colore);
  static bool Rinomina(std::vector<VelEtichetta>& l, long posizione, std::optional<std::string> nome);
  static bool Sposta(std::vector<VelEtichetta>& l, long posizione, int passo);
  // Appends a label named `nome` (trimmed) with a fresh keyword and the next palette colour.
  static void Aggiungi(std::vector<VelEtichetta>& l, std::string_view nome);
  // Appends a keyword found on mail, unnamed and grey.
  static void AggiungiChiave(std::vector<VelEtichetta>& l, const std::string& chiave);
  // Leaves out every definition of the keyword, compared ignoring case.
  static void Togli(std::vector<VelEtichetta>& l, std::string_view chiave);
};
