#pragma once
// The mailbox changes that the engine's automatic jobs (rules) make without undo entries: flags,
// moves and labels of single messages. The engine's own form, VelCasellaLocale, changes the local
// archive only; the form that also queues the server's offline actions derives from it and is the
// default of the mailbox changes (another may be set with their ImpostaCasella).

#include <cstdint>
#include <functional>
#include <optional>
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
  // Puts the label `chiave` on one message, read and written with the store's compare-and-set
  // (VelCambiaEtichette); false when the message is gone or has the label already.
  virtual bool MettiEtichetta(int32_t id, const std::string& chiave) = 0;
};

// A change of one message's labels: the record as it was read just before the write, and the labels
// written.
struct VelEtichetteCambiate {
  WMailRecord Prima;
  std::vector<std::string> Nuove;
};

// The labels of message `id` as `trasforma` makes them from its present ones (normalised), written
// only over the record as read (WMailStore::ImpostaSeInvariato): when another writer changed the
// message in between, it is read and transformed again, so a label put on or taken off elsewhere
// meanwhile stays as that writer left it. Nothing when the message is gone or its labels stay.
std::optional<VelEtichetteCambiate> VelCambiaEtichette(
    WMailStore& archivio, int32_t id,
    const std::function<std::vector<std::string>(const std::vector<std::string>&)>& trasforma);
// The labels `etichette` with `chiave` put on (a transform for VelCambiaEtichette).
std::vector<std::string> VelConEtichetta(const std::vector<std::string>& etichette, const std::string& chiave);

class VelCasellaLocale : public IVelCasella {
 public:
  explicit VelCasellaLocale(WMailStore& archivio) : archivio_(archivio) {}
  bool CambiaFlag(int32_t id, WMailFlags flag, bool imposta) override;
  bool SpostaSenzaRicordare(int32_t id, const std::string& destinazione) override;
  bool MettiEtichetta(int32_t id, const std::string& chiave) override;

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
  bool MettiEtichetta(int32_t id, const std::string& chiave) override;

 private:
  VelPostaModifiche& modifiche_;
};
