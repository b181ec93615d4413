#pragma once
// The move of the mail archive to another folder: booked while the program runs
// ("sposta-archivio.json" in the data folder), carried out at the next start before the archive is
// opened. On one file system every file is renamed (never replacing); across file systems every
// file is copied, flushed, the folders flushed, the sizes verified, and only then are the sources
// removed. A failure or a cancellation moves everything back.
//
// While a run is under way the new folder holds the marker ".velastro-spostamento" ("in-corso",
// then "verificato" once every copy is verified and on the device). A start that finds it, after a
// run was killed, finishes the removal of the sources (verified) or moves everything back
// (Riprendi). Lock files ("*.lock") stay where they are and never count as content.
//
// Static calls, synchronous on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/schema/VelRecordStato.h"
#include "import/backup/VelBackup.h"

// What Riprendi found at start.
enum class VelRipresaSpostamento {
  Nessuna,        // no interrupted run: check and run the booking as usual
  Completato,     // the archive is in the new folder: store it in the settings, drop the booking
  RimessoAPosto,  // an interrupted run was moved back: the booking may run again
};

struct VelSpostaArchivio {
  static constexpr const char* NomePrenotazione = "sposta-archivio.json";
  static constexpr const char* NomeSegno = ".velastro-spostamento";
  static constexpr int64_t Margine = 67'108'864;

  using SpazioLiberoFn = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;

  // The full path without a trailing "/".
  static std::string Normalizza(const std::string& cartella);

  // A text for the user when the move may not be booked, none when it may. `spazio` replaces the
  // system's free-space probe (tests).
  static std::optional<std::string> Controlla(const std::string& attuale, const std::string& nuova,
                                              const SpazioLiberoFn& spazio = {});
  static void Prenota(const std::filesystem::path& cartellaDati, const std::string& attuale, const std::string& nuova);
  // The booking, or none when there is none or it does not parse as one.
  static std::optional<VelSpostamento> InAttesa(const std::filesystem::path& cartellaDati);
  static void Annulla(const std::filesystem::path& cartellaDati);

  // Carries out the booked move; none on success, else the text for the user.
  static std::optional<std::string> Esegui(const VelSpostamento& spostamento, const VelProgressoByte& progresso = {},
                                           std::stop_token annulla = {});
  // Called at start before Controlla: completes or rolls back a run that was killed, and tells a
  // finished run whose booking survived (source gone, ".wmail" in the new folder).
  static VelRipresaSpostamento Riprendi(const VelSpostamento& spostamento);

  // Bytes of all files under the folder, lock files included; 0 when it does not exist.
  static int64_t Dimensione(const std::string& cartella);
  // Both folders (or the nearest existing parents) on one file system.
  static bool StessoDisco(const std::string& a, const std::string& b);
  // Removes empty subfolders (longest path first) and then the folder itself when only lock files
  // remain in it. Failures are ignored.
  static void TogliCartelleVuote(const std::string& cartella);
  // Size text: "N B", whole "N KB", from 1 MiB "N,N MB" in the interface culture.
  static std::string DimensioneTesto(int64_t byte);
};
