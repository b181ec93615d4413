// The backup of many small files, side by side with Info-ZIP's `zip -1` on the very same folder.
//   bench_import_backup [files=100000] [folder]
// Prints the wall time, CPU time and peak memory of each, the output sizes and the ratio. Then a
// same-disk archive move of the same files (rename per file) and its time.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/support/Misure.h"
#include "import/backup/VelBackup.h"
#include "import/backup/VelSpostaArchivio.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "velastro-bench-backup";
  fs::remove_all(base);
  fs::create_directories(base);
  std::printf("files: %d under %s\n", n, base.c_str());
  std::string corpo;
  for (int i = 0; i < 40; ++i) corpo += "Riga di un messaggio di prova, abbastanza simile a della posta vera.\r\n";
  for (int i = 0; i < n; ++i) {
    fs::path f = base / "posta" / ("c" + std::to_string(i / 1000)) / (std::to_string(i) + ".eml");
    if (i % 1000 == 0) fs::create_directories(f.parent_path());
    std::ofstream(f, std::ios::binary) << "Message-ID: <" << i << "@bench>\r\nSubject: " << i << "\r\n\r\n" << corpo;
  }
  VelPercorsiBackup p{(base / "posta").string(), (base / "calendario").string(), (base / "settings.json").string(),
                      (base / "accounts.json").string(), base.string()};
  // Warm the page cache for both.
  (void)VelSpostaArchivio::Dimensione(p.Archivio);

  double cpu0 = velbench::CpuSecondi(), t0 = velbench::Adesso();
  (void)VelBackup::Esporta(base / "nostro.zip", p, n, 0);
  double tNostro = velbench::Adesso() - t0, cpuNostro = velbench::CpuSecondi() - cpu0;
  long memNostro = velbench::PiccoMiB();

  t0 = velbench::Adesso();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(base.c_str()) != 0) _exit(127);
    execlp("zip", "zip", "-1", "-r", "-q", "-X", "zip.zip", "posta", static_cast<char*>(nullptr));
    _exit(127);
  }
  int stato = 0;
  waitpid(pid, &stato, 0);
  double tZip = velbench::Adesso() - t0;
  bool zipOk = WIFEXITED(stato) && WEXITSTATUS(stato) == 0;

  std::printf("velastro backup: %.2f s wall, %.2f s CPU, peak %ld MiB, %.1f MiB\n", tNostro, cpuNostro, memNostro,
              static_cast<double>(fs::file_size(base / "nostro.zip")) / 1048576.0);
  if (zipOk) {
    std::printf("zip -1:          %.2f s wall, %.2f s CPU, peak %ld MiB, %.1f MiB\n", tZip,
                velbench::CpuSecondi(RUSAGE_CHILDREN), velbench::PiccoMiB(RUSAGE_CHILDREN),
                static_cast<double>(fs::file_size(base / "zip.zip")) / 1048576.0);
    std::printf("ratio velastro / zip: %.2f (goal <= 1.5)\n", tNostro / tZip);
  } else {
    std::printf("zip -1 did not run (install the zip package)\n");
  }

  VelSpostamento s{(base / "posta").string(), (base / "spostata").string()};
  t0 = velbench::Adesso();
  auto esito = VelSpostaArchivio::Esegui(s);
  std::printf("same-disk move: %.2f s wall%s, peak %ld MiB\n", velbench::Adesso() - t0,
              esito ? (" FAILED: " + *esito).c_str() : "", velbench::PiccoMiB());
  fs::remove_all(base);
  return 0;
}
