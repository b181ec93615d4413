#pragma once
// Backup of the whole profile into one ZIP file and its restore in two stages.
//
// The ZIP holds "velastro-backup.json" (the description) first, then "posta/...", "calendario/...",
// the chat services' folders of the data folder ("irc/...", "xmpp/...", "matrix/...", "teams/...":
// their accounts and histories), "config/settings.json" and "config/accounts.json"; lock and
// temporary files are left out. A restore sets a chat folder aside and puts the backup's in its
// place only when the backup holds that folder. The file
// is written beside the destination as "<destination>.tmp" (mode 0600) and renamed into place only
// when complete.
//
// A restore is prepared while the program runs: the allowed entries are extracted into the staging
// folder "ripristino" of the data folder and the marker "pronto" is written. The next start, before
// anything opens the archive, sets the current data aside in "prima-del-ripristino-<time>" and moves
// the staged data into place. Every exchange completed is journalled in the staging folder, so a
// start interrupted half-way resumes where it stopped and never sets restored data aside again.
// Whatever a session wrote into a place left empty by a failed attempt joins the set-aside data
// (as "<name>-dopo") when the restore completes; nothing is deleted.
//
// All calls are synchronous, on the caller's thread. Progress receives (bytes done, bytes total).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/schema/VelRecordImpostazioni.h"
#include "foundation/schema/VelRecordStato.h"

using VelProgressoByte = std::function<void(int64_t fatti, int64_t totali)>;

// Limits of a restore, each default written beside it.
struct VelLimitiRipristino {
  int64_t DescrizioneMassima = 1 << 20;        // bytes of "velastro-backup.json"
  int64_t MargineSpazio = 64LL * 1024 * 1024;  // free space kept beyond the declared sizes
  int64_t VociMassime = 10'000'000;            // entries of one ZIP
  // Free bytes of the staging folder's file system; empty: asked of the system (tests set it).
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> SpazioLibero;
};

struct VelBackup {
  static constexpr const char* NomeDescrizione = "velastro-backup.json";
  static constexpr const char* NomeStaging = "ripristino";
  static constexpr const char* NomePronto = "pronto";
  // The chat services' folders of the data folder, each backed up under its own name.
  static constexpr const char* CartelleChat[] = {"irc", "xmpp", "matrix", "teams"};

  // Writes the backup of `percorsi` into `destinazione` and returns its description. Any failure,
  // cancellation included (WAnnullato), removes the temporary file and leaves an older file at
  // `destinazione` as it was.
  static VelInfoBackup Esporta(const std::filesystem::path& destinazione, const VelPercorsiBackup& percorsi,
                               int32_t mail, int32_t account, const VelProgressoByte& progresso = {},
                               std::stop_token annulla = {});

  // The description of a backup file. WDatiNonValidi "il file non è un backup di Velastro" when it
  // has no description, "backup di Velastro non leggibile" when the description is null or larger
  // than the limit; a file that is not a ZIP fails as invalid data too.
  static VelInfoBackup Leggi(const std::filesystem::path& zip, const VelLimitiRipristino& limiti = {});

  // Stages the backup `zip` into "<cartellaDati>/ripristino" and writes "pronto". Only regular
  // files of the allowed names are written, each created new (never through a link) and never
  // larger than its declared size; links, devices, absolute or climbing names and duplicates make
  // the preparation fail (WDatiNonValidi) without writing outside the staging folder, and so does a
  // declared total larger than the free space less the margin.
  static VelInfoBackup PreparaRipristino(const std::filesystem::path& zip, const std::filesystem::path& cartellaDati,
                                         const VelProgressoByte& progresso = {}, std::stop_token annulla = {},
                                         const VelLimitiRipristino& limiti = {});

  // True when the staging folder holds "pronto".
  static bool RipristinoInAttesa(const std::filesystem::path& cartellaDati);
  // Removes the staging folder with everything in it, when it exists.
  static void AnnullaRipristino(const std::filesystem::path& cartellaDati);

  // Completes a prepared restore (see above) and returns the set-aside folder; none when no restore
  // waits. Interrupted, it leaves "pronto" and the journal: the next call resumes. The archive folder
  // setting of this computer is kept.
  static std::optional<std::string> CompletaRipristino(const VelPercorsiBackup& percorsi);
};
