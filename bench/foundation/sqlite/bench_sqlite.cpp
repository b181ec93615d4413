// Reads every row of a large table and prints the time and peak memory, side by side with Debian's
// sqlite3 tool printing the same table to /dev/null in the same run.
//   bench_sqlite [rows=1000000] [folder]
// The database (about 1 GB for a million rows) is made once with sqlite3 and kept in the folder.

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench/support/Misure.h"
#include "foundation/sqlite/WSqliteReader.h"

namespace benchsqlite {

int Esegui(const std::string& comando) { return std::system(comando.c_str()); }

}  // namespace benchsqlite

int main(int argc, char** argv) {
  const long righe = argc > 1 ? std::atol(argv[1]) : 1'000'000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "vel-bench-sqlite";
  std::filesystem::create_directories(dir);
  const auto db = dir / ("righe-" + std::to_string(righe) + ".db");
  if (!std::filesystem::exists(db)) {
    std::string sql = "PRAGMA page_size=4096; CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT, valore REAL, dati BLOB);"
                      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " +
                      std::to_string(righe) +
                      ") INSERT INTO t SELECT i, 'contatto numero ' || i || ' <persona' || i || '@esempio.it>', "
                      "i / 7.0, randomblob(900 + i % 200) FROM k;";
    if (benchsqlite::Esegui("sqlite3 '" + db.string() + "' \"" + sql + "\"") != 0) {
      std::fprintf(stderr, "sqlite3 could not make %s\n", db.c_str());
      return 1;
    }
  }
  std::printf("database: %s, %.1f MiB, %ld rows\n", db.c_str(),
              double(std::filesystem::file_size(db)) / (1 << 20), righe);

  // The peer first, in a child (its CPU time is counted apart).
  auto t0 = std::chrono::steady_clock::now();
  benchsqlite::Esegui("sqlite3 -readonly '" + db.string() + "' 'SELECT * FROM t' > /dev/null");
  double peer = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  long piccoPeer = velbench::PiccoMiB(RUSAGE_CHILDREN);

  t0 = std::chrono::steady_clock::now();
  double cpu0 = velbench::CpuSecondi();
  WSqliteReader r = WSqliteReader::Apri(db);
  double apertura = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  WSqliteScorrimento s = r.Righe("t");
  WSqliteRiga riga;
  long contate = 0;
  uint64_t byte = 0;
  while (s.Prossima(riga)) {
    ++contate;
    if (auto* b = std::get_if<WSqliteBlob>(&riga.Valori[3])) byte += b->Byte.size();
  }
  double nostro = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("WSqliteReader: %ld rows, %.1f MiB of blobs, %.2f s (of which load %.2f s), cpu %.2f s, peak %ld MiB\n",
              contate, double(byte) / (1 << 20), nostro, apertura, velbench::CpuSecondi() - cpu0,
              velbench::PiccoMiB());
  std::printf("sqlite3 SELECT * > /dev/null: %.2f s, peak %ld MiB\n", peer, piccoPeer);
  std::printf("ratio (ours / sqlite3): %.2f\n", nostro / peer);
  return contate == righe ? 0 : 1;
}
