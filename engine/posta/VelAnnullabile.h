#pragma once
// The undo slot's content: the state of each message before a change, the text shown, and whether
// the change was a move (also into the Trash).

#include <cstdint>
#include <string>
#include <vector>

#include "mail/model/WMailFlags.h"

// The state of one message before a change (for undo).
struct VelPrima {
  int32_t Id = 0;
  std::string Cartella;
  WMailFlags Flag = WMailFlags::Nessuno;
  std::vector<std::string> Etichette;
  bool operator==(const VelPrima&) const = default;
  std::string ToString() const;
};

// The text shown, the messages the change really touched, and whether it was a move.
struct VelAnnullabile {
  std::string Descrizione;
  std::vector<VelPrima> Stato;
  bool Spostamento = false;
  bool operator==(const VelAnnullabile&) const = default;
  std::string ToString() const;
};
