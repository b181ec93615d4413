#pragma once
// The mailbox changes that the engine's automatic jobs (rules) make without undo entries: flags,
// moves and labels of single messages. The engine's own form, VelCasellaLocale, changes the local
// archive only; the form that also queues the server's offline actions derives from it and is the
// default of the mailbox changes (another may be set with their ImpostaCasella).

#include <cstdint>
#include <string>
#include <vector>

#include "mail/archive/WMailRecord.h"
#include "mail/model/WMailFlags.h"

class WMailStore;
class VelPostaModifiche;

class IVelCasella {
 public:
  virtual ~IVelCasella() = default;
  // Sets (or clears) the flags of one message; false when the message is gone or nothing changed.
  virtual bool CambiaFlag(int32_t id, WMailFlags flag, bool imposta) = 0;
  // Moves one message into an existing folder; false when it is gone or already there.
  virtual bool SpostaSenzaRicordare(int32_t id, const std::string& destinazione) = 0;
  // Replaces the labels of the message of `record` with `etichette` (already normalised).
  virtual void ImpostaEtichette(const WMailRecord& record, const std::vector<std::string>& etichette) = 0;
};

class VelCasellaLocale : public IVelCasella {
 public:
  explicit VelCasellaLocale(WMailStore& archivio) : archivio_(archivio) {}
  bool CambiaFlag(int32_t id, WMailFlags flag, bool imposta) override;
  bool SpostaSenzaRicordare(int32_t id, const std::string& destinazione) override;
  void ImpostaEtichette(const WMailRecord& record, const std::vector<std::string>& etichette) override;

 protected:
  WMailStore& archivio_;
};

// Mailbox changes: the rules' form that also queues the server's offline actions for messages with a
// server UID (the engine's default).
class VelCasellaConAzioni : public VelCasellaLocale {
 public:
  VelCasellaConAzioni(WMailStore& archivio, VelPostaModifiche& modifiche)
      : VelCasellaLocale(archivio), modifiche_(modifiche) {}
  bool CambiaFlag(int32_t id, WMailFlags flag, bool imposta) override;
  bool SpostaSenzaRicordare(int32_t id, const std::string& destinazione) override;
  void ImpostaEtichette(const WMailRecord& record, const std::vector<std::string>& etichette) override;

 private:
  VelPostaModifiche& modifiche_;
};
