// Fuzz target: a backup file as the restore meets it. Reading the description and staging the
// restore either succeed or fail with the project's failure; whatever the file holds, nothing is
// written outside the staging folder, no link is made, and a staged restore holds only the names
// a backup may have.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "foundation/base/WErrore.h"
#include "import/backup/VelBackup.h"
#include "tests/fuzz/CartellaFuzz.h"

namespace {

namespace fs = std::filesystem;

bool NomeAmmesso(std::string_view nome) {
  return nome == "velastro-backup.json" || nome == "pronto" || nome.starts_with("posta/") ||
         nome.starts_with("calendario/") || nome == "config/settings.json" || nome == "config/accounts.json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* dati, size_t n) {
  static const fs::path radice = velfuzz::CartellaFuzz("backup_zip");
  const fs::path zip = radice / "backup.zip", cartellaDati = radice / "dati", canarino = radice / "canarino";
  {
    std::ofstream f(zip, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(dati), static_cast<std::streamsize>(n));
  }
  std::error_code ec;
  fs::remove_all(cartellaDati, ec);
  fs::create_directories(canarino, ec);
  VelLimitiRipristino limiti;
  // A small disk: a declared total above it is refused before anything is written.
  limiti.MargineSpazio = 0;
  limiti.SpazioLibero = [](const fs::path&) { return std::optional<uint64_t>(8u << 20); };
  try {
    (void)VelBackup::Leggi(zip, limiti);
  } catch (const WErrore&) {
  }
  bool pronto = false;
  try {
    (void)VelBackup::PreparaRipristino(zip, cartellaDati, {}, {}, limiti);
    pronto = true;
  } catch (const WErrore&) {
  }
  if (pronto != VelBackup::RipristinoInAttesa(cartellaDati)) std::abort();
  // Only the staging folder in the data folder, nothing beside the three places of this target.
  for (const auto& e : fs::directory_iterator(radice))
    if (e.path() != zip && e.path() != cartellaDati && e.path() != canarino) std::abort();
  if (!fs::is_empty(canarino)) std::abort();
  if (fs::exists(cartellaDati))
    for (const auto& e : fs::directory_iterator(cartellaDati))
      if (e.path().filename() != VelBackup::NomeStaging) std::abort();
  const fs::path staging = cartellaDati / VelBackup::NomeStaging;
  if (fs::exists(staging))
    for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_symlink()) std::abort();
      if (it->is_directory()) continue;
      if (!it->is_regular_file()) std::abort();
      if (pronto && !NomeAmmesso(fs::relative(it->path(), staging).string())) std::abort();
    }
  return 0;
}
