// Loads a record table log of many frames and prints the time and the peak memory of the load.
//   bench_mail_tabella [frames=1000000] [folder]
// The log is generated first (90% new records, 10% rewrites of an earlier one); the load runs in a
// child process so that its peak resident memory is its own.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "mail/archive/WMailTable.h"
#include "bench/support/Misure.h"

namespace {

// Measures how long a record table takes to load from its log. The parent writes the log straight
// from the table's own header and frame encoders, without opening a table, then forks; the child
// constructs the table, which is the timed load, and prints the figures. The random generator has
// a fixed seed and is passed through every record, so the same frame count gives the same sequence
// of records. The parent waits for the child before it deletes the folder.
WMailRecord Record(int32_t id, std::mt19937& rng) {
  WMailRecord r;
  r.Id = id;
  r.Uid = static_cast<uint32_t>(id) * 3;
  r.Data = WDataOraOffset::DaUtc(TicksEpocaUnix + (1'600'000'000LL + id * 60LL) * TicksPerSecondo, 60);
  r.Dimensione = 2000 + rng() % 50000;
  r.ModificaTick = TicksEpocaUnix + (1'600'000'000LL + id * 61LL) * TicksPerSecondo;
  r.Flag = static_cast<WMailFlags>(rng() % 64);
  r.Cartella = (id % 5 == 0) ? "Archivio/2023" : "INBOX";
  r.Da = "Mario Rossi " + std::to_string(id % 997) + " <mario.rossi" + std::to_string(id % 997) + "@esempio.it>";
  r.Oggetto = "Re: aggiornamento del progetto numero " + std::to_string(id) + " per la riunione di marzo";
  r.MessageId = std::to_string(id) + ".1700000000@mail.esempio.it";
  r.A = "Anna Bianchi <anna.bianchi@esempio.it>";
  if (id % 10 == 0) r.Etichette = {"lavoro"};
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int frame = argc > 1 ? std::atoi(argv[1]) : 1'000'000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2]) : std::filesystem::temp_directory_path() / "vel-bench-tabella";
  std::filesystem::create_directories(dir);
  const auto p = dir / "tabella.log";
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    // The header has to come first, ahead of all frames.
    out << WMailTable::Intestazione();
    std::mt19937 rng(1);
    int32_t prossimo = 1;
    for (int i = 0; i < frame; ++i) {
      // Frames 9, 19, 29 and so on are rewrites, so 1,000,000 frames hold 900,000 different ids.
      const bool riscrivi = i % 10 == 9;
      // A rewrite picks an id already used: at i = 9 prossimo is 10, so the result lies between 1
      // and 9. Nine new records always come before the first rewrite, which keeps the divisor
      // above zero.
      const int32_t id = riscrivi ? static_cast<int32_t>(1 + rng() % static_cast<uint32_t>(prossimo - 1)) : prossimo++;
      // A rewritten record draws a new size and new flags, so it usually differs from the earlier
      // frame with the same id.
      out << WMailTable::Frame(WMailTable::TipoScritto, WMailTable::CodificaRecord(Record(id, rng)));
    }
  }
  const auto dimensione = std::filesystem::file_size(p);
  std::printf("tabella.log: %d frame, %.1f MiB\n", frame, dimensione / 1048576.0);
  // Flushed before the fork, otherwise the child would inherit the buffered line and print it a
  // second time.
  std::fflush(stdout);
  const pid_t figlio = fork();
  if (figlio == 0) {
    // Taken before the load so that the memory the child starts with can be told apart from the
    // table's.
    const long prima = velbench::PiccoKiB();
    const auto t0 = std::chrono::steady_clock::now();
    WMailTable t(p);
    const auto t1 = std::chrono::steady_clock::now();
    std::printf("load: %.0f ms, %d records, peak RSS %.1f MiB (%.1f MiB before the load)\n",
                std::chrono::duration<double, std::milli>(t1 - t0).count(), t.Conteggio(), velbench::PiccoKiB() / 1024.0,
                prima / 1024.0);
    std::fflush(stdout);
    // _exit runs no destructors and flushes no streams: the table is not closed here, and the
    // output has to be flushed by hand just above.
    _exit(0);
  }
  int stato = 0;
  waitpid(figlio, &stato, 0);
  std::filesystem::remove_all(dir);
  // A child ended by a signal has no exit status, so that case is reported as 1.
  return WIFEXITED(stato) ? WEXITSTATUS(stato) : 1;
}
