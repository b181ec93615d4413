#pragma once
// What the storage-and-catalogue family asks of the rest of the mail engine: the account snapshots,
// the special use of an account's folder (the special-folder family's answer), the undo slot, the
// synchronisation gate, and the families and importers that fed a local archive being removed. The
// engine object fills it; a test may hand in its own.

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelCancello.h"
#include "foundation/schema/VelRecordAccount.h"

class IVelViciniCatalogo {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  virtual ~IVelViciniCatalogo() = default;
  virtual std::vector<AccountPtr> Account() = 0;
  virtual AccountPtr AccountDiRadice(const std::string& radice) = 0;
  // The special use ("\\Trash", "\\Junk", ...) of a folder of an account, or nothing.
  virtual std::optional<std::string> UsoCartellaAccount(const std::string& cartella) = 0;
  // Clears the undo slot after a change that cannot be undone.
  virtual void DimenticaAnnullabile() = 0;
  // Interrupts the running pass and holds the synchronisation gate until the result is released.
  virtual std::unique_ptr<VelSospensione> SospendiSincronizzazione(std::stop_token st) = 0;
  // The feeds and the newsgroup subscriptions go with their archive ("RSS", "News").
  virtual void DimenticaFeed() = 0;
  virtual void DimenticaGruppi() = 0;
  // Forgets what fed a removed local archive ("Thunderbird", "Outlook", "RSS", "News").
  virtual void DimenticaOrigine(const std::string& origine) = 0;
};
