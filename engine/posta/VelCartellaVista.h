#pragma once
// One row of the folder tree that the mail engine gives the main window (the message-list row,
// RigaMessaggio, is in foundation/schema/VelRecordStato.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


// One row of the folder tree: an account, a local archive, a folder or a saved search.
class VelCartellaVista {
 public:
  std::string Nome;                      // display name
  std::string Percorso;                  // folder path; the root alone on a root row
  std::optional<std::string> IdAccount;  // on account rows
  std::string NomeCompleto;              // display names from the root's child down, joined by "/"
  std::optional<std::string> Problema;   // on account rows: the account's last problem
  std::vector<VelCartellaVista> Figli;   // in display order
  std::optional<std::string> Testo;      // the query of a saved-search row
  int32_t Totale = 0;                    // messages of exactly this folder (0 on root rows)
  int32_t NonLette = 0;                  // unread of those; on an account row its INBOX's
  bool Radice = false;
  bool Uscita = false;                   // the Sent or the Drafts folder

  // `Nome`, then " (<unread>)" when NonLette is above 0.
  std::string ToString() const;
};
