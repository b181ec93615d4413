#pragma once
// The configuration export: the settings and the mail accounts in one JSON file that the user saves
// where they like ("velastro-config.json" is the name the settings window proposes) and imports on
// another installation. The file never carries the archive folder (a path of the computer it was
// written on) nor any secret (passwords and tokens stay in the secret store).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/app/VelSettings.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelJson.h"
#include "foundation/schema/VelRecordAccount.h"

struct VelConfigurazione {
  // The content of an export file, in file order.
  struct Contenuto {
    int32_t Versione = 1;
    std::optional<std::string> Programma = std::string("Velastro");
    WDataOraOffset Esportato = WDataOraOffset::Adesso();
    std::optional<VelSettings> Impostazioni;
    std::vector<VelAccount> Account;
  };

  // What an import hands back; either part may be absent.
  struct Letta {
    std::optional<VelSettings> Impostazioni;
    std::vector<VelAccount> Account;
  };

  // Writes the settings (an independent copy whose archive folder is cleared) and the accounts to
  // `percorso`, atomically and flushed to disk. Errors reach the caller; the target is then either
  // the old file or the complete new one.
  static void Esporta(const std::filesystem::path& percorso, const VelSettings& impostazioni,
                      const std::vector<VelAccount>& account);
  // No export comes near this size: settings and accounts take kilobytes, signatures with pictures
  // a few megabytes.
  static constexpr int64_t MassimoByte = int64_t{64} << 20;
  // Reads an export file. A file that is valid JSON but not an export of this program (null, no
  // "Programma", or another value than exactly "Velastro") throws WDatiNonValidi with
  // Testi::NonConfigurazione() in the interface language, and so does, before anything is read, a
  // file larger than MassimoByte or one that is not a regular file (a device, a pipe); a file that
  // cannot be read or is not valid JSON throws its own error.
  // The settings come back with their archive folder cleared. "Versione" is not looked at.
  static Letta Leggi(const std::filesystem::path& percorso);
  // Copies the importable settings from `importate` into `destinazione`, raising its Cambiata for
  // each key that changes; trusted senders are added, never removed; rules, templates and saved
  // searches are replaced without an event. The archive folder, automatic configuration,
  // conversation view, new-mail notice, protocol log, AI assistant, log-in start and update
  // settings keep the destination's values.
  static void Applica(const VelSettings& importate, VelSettings& destinazione);
};

template <>
struct VelDescrizione<VelConfigurazione::Contenuto> {
  using R = VelConfigurazione::Contenuto;
  static constexpr auto Campi = std::make_tuple(
      VelCampo("Versione", &R::Versione), VelCampo("Programma", &R::Programma), VelCampo("Esportato", &R::Esportato),
      VelCampo("Impostazioni", &R::Impostazioni), VelCampo("Account", &R::Account));
};
