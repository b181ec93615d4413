// A pass over every record's columns (the folder list's rows, the search filters) on a table of many
// records, as the program reads them: in one piece when the snapshot holds every record, and merged
// a stretch at a time when records written since (a pull's, at most an eighth of the snapshot before
// the next one is written) lie beside it. Beside them, the same pass over one merged copy of every
// record's columns made first (what a reader beside the snapshot could be handed instead) and that
// copy's size. The records beside are first new ones, then also one in a hundred of the snapshot's
// written again.
//   bench_mail_colonne [records=100000] [beside=12500] [folder]
// Prints the median of 21 passes of each, in milliseconds, and the peak resident memory of the process.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "mail/archive/WMailTable.h"

namespace {

WMailRecord Record(int32_t id) {
  WMailRecord r;
  r.Id = id;
  r.Uid = static_cast<uint32_t>(id);
  r.Data = WDataOraOffset::DaUtc(TicksEpocaUnix + (1'600'000'000LL + id * 60LL) * TicksPerSecondo, 60);
  r.Dimensione = 2000 + id % 5000;
  r.Flag = id % 3 == 0 ? WMailFlags::Letto : WMailFlags::Nessuno;
  r.Cartella = "conto/Cartella" + std::to_string(id % 5);
  r.Da = "Mario Rossi <mario.rossi@esempio.it>";
  r.Oggetto = "aggiornamento " + std::to_string(id);
  r.MessageId = std::to_string(id) + "@esempio.it";
  return r;
}

// The unread records of the first folder: the shape of a filter's pass.
size_t NonLette(const WMailTable& t) {
  size_t n = 0;
  WPerCartella<char> suaPer;
  t.ConColonne([&](std::span<const WColonnaRecord> colonne, std::span<const std::string> cartelle) {
    const std::vector<char>& sua =
        suaPer.Per(cartelle, [](const std::string& c) { return static_cast<char>(c == "conto/Cartella0"); });
    for (const WColonnaRecord& c : colonne)
      n += c.Cartella < sua.size() && sua[c.Cartella] && !HaFlag(c.Flag, WMailFlags::Letto) ? 1 : 0;
  });
  return n;
}

template <class F>
double Mediana(F&& passo) {
  std::vector<double> ms;
  for (int i = 0; i < 21; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    passo();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int record = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int accanto = argc > 2 ? std::atoi(argv[2]) : record / 8;
  const std::filesystem::path dir =
      argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path() / "vel-bench-colonne";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto log = dir / "tabella.log";
  {
    WMailTable t(log);
    std::vector<WMailRecord> lotto;
    for (int32_t id = 1; id <= record; ++id) {
      lotto.push_back(Record(id));
      if (lotto.size() == 1000) {
        t.ScriviTutti(lotto);
        lotto.clear();
      }
    }
    if (!lotto.empty()) t.ScriviTutti(lotto);
  }  // closing writes the snapshot
  size_t attese = 0;
  {
    WMailTable t(log);
    attese = NonLette(t);
    const double pezzo = Mediana([&] {
      if (NonLette(t) != attese) std::abort();
    });
    std::printf("%d records in the snapshot: a pass in one piece %.3f ms\n", record, pezzo);
  }
  WMailTable t(log);
  t.MemoriaColonne = SIZE_MAX;  // no snapshot written on the way: every new record stays beside it
  std::vector<WMailRecord> lotto;
  for (int32_t id = record + 1; id <= record + accanto; ++id) lotto.push_back(Record(id));
  t.ScriviTutti(lotto);
  attese = NonLette(t);
  const double tratti = Mediana([&] {
    if (NonLette(t) != attese) std::abort();
  });
  // Then a record in every hundred of the snapshot's written again (a flag changed), as reading
  // mail here and there does.
  std::vector<WMailRecord> riletti;
  for (int32_t id = 1; id <= record; id += 100) {
    WMailRecord r = Record(id);
    r.Flag = r.Flag | WMailFlags::Contrassegnato;
    riletti.push_back(std::move(r));
  }
  t.ScriviTutti(riletti);
  attese = NonLette(t);
  const double sparsi = Mediana([&] {
    if (NonLette(t) != attese) std::abort();
  });
  std::vector<WColonnaRecord> copia;
  const double conCopia = Mediana([&] {
    std::vector<WColonnaRecord>().swap(copia);
    copia.reserve(static_cast<size_t>(t.Conteggio()));
    t.PerOgniColonna([&](const WColonnaRecord& c, std::string_view) { copia.push_back(c); });
    size_t n = 0;
    for (const auto& c : copia) n += c.Cartella == copia.front().Cartella && !HaFlag(c.Flag, WMailFlags::Letto) ? 1 : 0;
    if (n == SIZE_MAX) std::abort();
  });
  const double sullaCopia = Mediana([&] {
    size_t n = 0;
    for (const auto& c : copia) n += c.Cartella == copia.front().Cartella && !HaFlag(c.Flag, WMailFlags::Letto) ? 1 : 0;
    if (n == SIZE_MAX) std::abort();
  });
  std::printf("%d new beside it: a pass in stretches %.3f ms; and %zu of the snapshot's written again: %.3f ms; "
              "a merged copy made, then a pass %.3f ms; a pass over the copy once made %.3f ms; the copy %.1f MiB\n",
              accanto, tratti, riletti.size(), sparsi, conCopia, sullaCopia,
              static_cast<double>(copia.capacity() * sizeof(WColonnaRecord)) / 1048576.0);
  std::printf("the process's peak resident memory %.1f MiB\n", static_cast<double>(velbench::HwmKiB()) / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
