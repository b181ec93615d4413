#pragma once
// Helpers of the backup and move tests: file trees written and read back as maps, the entries of a
// ZIP as libarchive reads them, runs killed at a chosen step in a child process.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "import/backup/VelFileSistema.h"
#include "tests/support/VelTest.h"

namespace backupprova {

namespace fs = std::filesystem;
using Albero = std::map<std::string, std::string>;

inline void Scrivi(const fs::path& radice, const Albero& albero) {
  for (const auto& [rel, testo] : albero) {
    fs::create_directories((radice / rel).parent_path());
    veltest::ScriviFile(radice / rel, testo);
  }
}

// Every regular file under `radice` (links not followed), by relative path.
inline Albero Leggi(const fs::path& radice) {
  Albero out;
  std::error_code ec;
  if (!fs::exists(radice, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(radice); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      out[fs::relative(it->path(), radice).string()] = "<link>";
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[fs::relative(it->path(), radice).string()] = veltest::LeggiFile(it->path());
  }
  return out;
}

struct VoceZip {
  std::string nome;
  std::string dati;
  int64_t mtime = 0;
  bool operator==(const VoceZip&) const = default;
};

inline std::vector<VoceZip> VociZip(const fs::path& zip) {
  std::vector<VoceZip> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip_seekable(a);
  EXPECT_EQ(archive_read_open_filename(a, zip.c_str(), 65536), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* e;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    VoceZip v{archive_entry_pathname(e), {}, archive_entry_mtime(e)};
    char b[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, b, sizeof b)) > 0) v.dati.append(b, static_cast<size_t>(n));
    out.push_back(std::move(v));
  }
  archive_read_free(a);
  return out;
}

// Runs `corpo` in a child killed (SIGKILL) at its `passo`-th step (counted from 0). True when the
// child was killed there, false when it ended by itself before reaching that step.
inline bool UccisoAlPasso(int passo, const std::function<void()>& corpo) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int n = 0;
    velbackup_detail::PuntoProva = [&](std::string_view) {
      if (n++ == passo) raise(SIGKILL);
    };
    try {
      corpo();
    } catch (...) {
      _exit(3);
    }
    _exit(0);
  }
  int stato = 0;
  waitpid(pid, &stato, 0);
  if (WIFSIGNALED(stato) && WTERMSIG(stato) == SIGKILL) return true;
  EXPECT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << "the child failed, status " << stato;
  return false;
}

// A folder on another file system than the temporary folder (tmpfs under /dev/shm), or empty.
inline fs::path AltroDisco() {
  struct stat a {}, b {};
  fs::path tmp = fs::temp_directory_path();
  if (stat("/dev/shm", &a) != 0 || stat(tmp.c_str(), &b) != 0 || a.st_dev == b.st_dev) return {};
  if (access("/dev/shm", W_OK) != 0) return {};
  return "/dev/shm";
}

// A fresh folder on the other file system, removed on destruction.
class CartellaAltroDisco {
 public:
  CartellaAltroDisco() {
    fs::path base = AltroDisco();
    if (base.empty()) return;
    std::string modello = (base / "velastro-prova-XXXXXX").string();
    if (mkdtemp(modello.data())) percorso_ = modello;
  }
  ~CartellaAltroDisco() {
    std::error_code ec;
    if (!percorso_.empty()) fs::remove_all(percorso_, ec);
  }
  CartellaAltroDisco(const CartellaAltroDisco&) = delete;
  CartellaAltroDisco& operator=(const CartellaAltroDisco&) = delete;
  const fs::path& Percorso() const { return percorso_; }

 private:
  fs::path percorso_;
};

}  // namespace backupprova
