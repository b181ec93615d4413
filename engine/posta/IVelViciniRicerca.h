#pragma once
// What the search family asks of the rest of the mail engine: whether a message is snoozed and how
// many are (the snooze family's answer), the folder tree (the folder family's), the status line and
// the synchronisation gate. The engine object fills it; a test may hand in its own.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelCancello.h"
#include "engine/posta/VelCartellaVista.h"

class IVelViciniRicerca {
 public:
  virtual ~IVelViciniRicerca() = default;
  // Whether a message is snoozed (searches leave it out).
  virtual bool Posticipata(int32_t id) = 0;
  virtual int32_t QuantePosticipate() = 0;
  // The folder tree of the main window.
  virtual std::vector<VelCartellaVista> Cartelle() = 0;
  // Logs the text and shows it as the status line.
  virtual void Notifica(const std::string& testo) = 0;
  // Interrupts the running pass and holds the synchronisation gate until the result is released.
  virtual std::unique_ptr<VelSospensione> SospendiSincronizzazione(std::stop_token st) = 0;
};
