// The Thunderbird import of one large generated mbox folder: time, throughput and peak memory,
// which must stay near the size of the largest message whatever the folder's size.
//   bench_import_thunderbird [MiB=512] [folder]
// The folder holds messages of about 4 KiB with one of 32 MiB in the middle.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "import/thunderbird/VelImportaThunderbird.h"

namespace fs = std::filesystem;

namespace {

// Generates an mbox folder and imports it into a new mail store, printing the time and the peak
// memory. The store needs a place for secrets, and this class fills that role by keeping nothing
// and finding nothing. Peak memory is read once before the import and once after it: a peak does
// not fall, so the difference is what the import added on top of the generation.
class SegretiVuoti : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 512;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velastro-bench-mbox";
  // The base folder is emptied here and removed at the end, so a folder given as argument has to
  // be scratch space.
  fs::remove_all(base);
  fs::path inbox = base / "tb/Mail/Local Folders/Inbox";
  fs::create_directories(inbox.parent_path());
  std::string corpo;
  while (corpo.size() < 4000) corpo += "Una riga del corpo di un messaggio generato per la prova di velocita'.\n";
  {
    std::ofstream out(inbox, std::ios::binary);
    int64_t scritti = 0;
    bool grande = false;
    // The loop counts bytes, not messages: the default 512 asks for at least 536,870,912, and the
    // last message may go past that.
    for (int64_t i = 0; scritti < mib * 1048576; ++i) {
      std::string m = "From - Mon Jan  1 00:00:00 2024\nX-Mozilla-Status: 0001\nMessage-ID: <" + std::to_string(i) +
                      "@bench>\nDate: Mon, 1 Jan 2024 10:00:00 +0100\nSubject: " + std::to_string(i) + "\n\n";
      // 524,288 is half a MiB, so the large message goes in once half of the requested size is
      // written, after 268,435,456 bytes for 512. The flag keeps it to a single one.
      if (!grande && scritti > mib * 524288) {
        grande = true;
        std::string riga(79, 'x');
        // 33,554,432 / 80 gives 419,430 lines of 79 letters and a line feed, just under 32 MiB.
        for (int k = 0; k < (32 << 20) / 80; ++k) m += riga + "\n";
      } else {
        m += corpo;
      }
      // An mbox reader expects a blank line before the next "From " separator.
      m += "\n";
      out << m;
      scritti += static_cast<int64_t>(m.size());
    }
  }
  std::printf("mbox: %.0f MiB\n", static_cast<double>(fs::file_size(inbox)) / 1048576.0);
  long memPrima = velbench::PiccoMiB();
  SegretiVuoti segreti;
  VelPosta posta(base / "config/accounts.json", base / "posta", segreti);
  VelImportaThunderbird imp(posta);
  double t0 = velbench::Adesso(), cpu0 = velbench::CpuSecondi();
  auto esito = imp.Importa((base / "tb").string(), {inbox.string()}, {}, {});
  double t = velbench::Adesso() - t0;
  std::printf("import: %d messages, %.2f s wall, %.2f s CPU, %.1f MiB/s\n", esito.Importati, t,
              velbench::CpuSecondi() - cpu0, static_cast<double>(fs::file_size(inbox)) / 1048576.0 / t);
  std::printf("peak memory: %ld MiB (before the import %ld MiB; largest message 32 MiB)\n", velbench::PiccoMiB(),
              memPrima);
  // The store is closed before its folder is deleted.
  posta.Dispose();
  fs::remove_all(base);
  return 0;
}
