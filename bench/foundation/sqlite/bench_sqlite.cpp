// Reads every row of a large table and prints the time and peak memory, side by side with Debian's
// sqlite3 tool printing the same table to /dev/null in the same run.
//   bench_sqlite [rows=1000000] [folder]
// The database (about 1 GB for a million rows) is made once with sqlite3 and kept in the folder.
// Then both read the table again in child processes under /usr/bin/time -v, whose maximum resident
// set sizes are compared ("bench_sqlite leggi <db>" is that child: open, walk, nothing else).

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bench/support/Misure.h"
#include "foundation/sqlite/WSqliteReader.h"

namespace benchsqlite {

int Esegui(const std::string& comando) { return std::system(comando.c_str()); }

// "Maximum resident set size (kbytes): N" of /usr/bin/time -v's report, in KiB; -1 without one.
long MassimoResidente(const std::filesystem::path& rapporto) {
  FILE* f = std::fopen(rapporto.c_str(), "r");
  if (!f) return -1;
  char riga[512];
  long kib = -1;
  while (std::fgets(riga, sizeof riga, f))
    if (const char* p = std::strstr(riga, "Maximum resident set size (kbytes):")) kib = std::atol(p + 35);
  std::fclose(f);
  return kib;
}

int Leggi(const char* db) {
  WSqliteReader r = WSqliteReader::Apri(db);
  WSqliteScorrimento s = r.Righe("t");
  WSqliteRiga riga;
  long contate = 0;
  while (s.Prossima(riga)) ++contate;
  std::printf("%ld\n", contate);
  return 0;
}

}  // namespace benchsqlite

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "leggi") return benchsqlite::Leggi(argv[2]);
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

  const std::string io = std::filesystem::canonical("/proc/self/exe").string();
  const auto rapportoNostro = dir / "time-nostro.txt", rapportoPeer = dir / "time-sqlite3.txt";
  // In a sanitised build the allocator's quarantine of freed blocks (256 MiB) would be measured
  // instead of the reader: the child runs without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string ambiente = "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":quarantine_size_mb=0' ";
  benchsqlite::Esegui(ambiente + "/usr/bin/time -v -o '" + rapportoNostro.string() + "' '" + io + "' leggi '" +
                      db.string() + "' > /dev/null");
  benchsqlite::Esegui("/usr/bin/time -v -o '" + rapportoPeer.string() + "' sqlite3 -readonly '" + db.string() +
                      "' 'SELECT * FROM t' > /dev/null");
  const long kibNostro = benchsqlite::MassimoResidente(rapportoNostro);
  const long kibPeer = benchsqlite::MassimoResidente(rapportoPeer);
  std::printf("/usr/bin/time -v maximum resident set: WSqliteReader walk %.1f MiB, sqlite3 %.1f MiB, ratio %.2f\n",
              kibNostro / 1024.0, kibPeer / 1024.0, kibPeer > 0 ? double(kibNostro) / double(kibPeer) : 0.0);
  return contate == righe ? 0 : 1;
}
