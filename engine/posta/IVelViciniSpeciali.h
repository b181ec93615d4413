#pragma once
// What the family of special folders and labels asks of the rest of the mail engine: the account of
// a root and the change of the account list (the user's choice of a special folder, the labels
// carried to Gmail), the folder family's name and server mark of a folder directory, and the
// mailbox changes' undo slot and offline label actions. The engine object fills it; a test may
// hand in its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/posta/VelAnnullabile.h"
#include "engine/posta/VelCartelleSpeciali.h"
#include "foundation/schema/VelRecordAccount.h"
#include "mail/archive/WMailRecord.h"

class VelCodaAzioni;

class IVelViciniSpeciali {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  virtual ~IVelViciniSpeciali() = default;
  // The account whose folder root (its address as a folder name) is `radice`, or null.
  virtual AccountPtr AccountDiRadice(const std::string& radice) = 0;
  // Under the account lock `cambia` edits a copy of the account list; when it returns true the
  // copy is written to "accounts.json" and becomes the list (a failed write throws and changes
  // nothing). Returns what `cambia` returned. `cambia` must not call back into the engine.
  virtual bool CambiaAccount(const std::function<bool(std::vector<AccountPtr>&)>& cambia) = 0;
  // The name and server mark of a folder directory (cached by the folder family).
  virtual VelInfoCartellaNodo InfoNodo(const std::filesystem::path& cartella) = 0;
  // The undo slot: the state of messages before a change, and the change to offer for undo.
  virtual std::vector<VelPrima> Fotografa(const std::vector<int32_t>& ids) = 0;
  virtual void Ricorda(const std::string& testo, const std::vector<VelPrima>& stato, bool spostamento) = 0;
  // The offline label actions that turn `vecchie` into `nuove` on a record with a server UID.
  virtual void AzioniEtichette(const WMailRecord& record, const std::vector<std::string>& vecchie,
                               const std::vector<std::string>& nuove, VelCodaAzioni& coda) = 0;
};
