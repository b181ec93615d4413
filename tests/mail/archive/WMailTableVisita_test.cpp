// Reading the record table in place: the records given to the visitor are those Trova and Tutti
// give, whether they lie in the snapshot, in the log after it, or in a damaged snapshot.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "mail/archive/WMailTable.h"
#include "tests/support/VelTest.h"

namespace wmailtablevisita_test {

namespace fs = std::filesystem;

WMailRecord Record(int32_t id, int versione) {
  WMailRecord r;
  r.Id = id;
  r.Dimensione = 500 + id * 3;
  r.Data = WDataOraOffset{WTempo::Ticks({2024, 3, 1 + id % 20, 10, 0, 0, 0}), id % 2 ? 60 : -300};
  r.Cartella = id % 3 ? "Acc/INBOX" : "Acc/Lavoro";
  r.Da = "Persona " + std::to_string(id % 7) + " <p" + std::to_string(id % 7) + "@x.it>";
  r.Oggetto = "oggetto " + std::to_string(id) + " v" + std::to_string(versione);
  if (id % 4 == 0) r.Etichette = {"rosso"};
  return r;
}

// A closed table of 300 records (enough frames for closing to write the snapshot) in `dir`.
std::map<int32_t, WMailRecord> Prepara(const fs::path& dir) {
  std::map<int32_t, WMailRecord> m;
  fs::create_directories(dir);
  WMailTable t(dir / "tabella.log");
  for (int32_t id = 1; id <= 300; ++id) t.Scrivi(m[id] = Record(id, 0));
  return m;
}

std::vector<WMailRecord> Visitati(const WMailTable& t, const std::vector<int32_t>& ids) {
  std::vector<WMailRecord> v;
  t.PerOgni(ids, [&v](const WMailRecord& r) { v.push_back(r); });
  return v;
}

// What the visit of `ids` must give: the model's records of the ids it has, in the asked order.
std::vector<WMailRecord> Attesi(const std::map<int32_t, WMailRecord>& m, const std::vector<int32_t>& ids) {
  std::vector<WMailRecord> v;
  for (int32_t id : ids)
    if (auto it = m.find(id); it != m.end()) v.push_back(it->second);
  return v;
}

}  // namespace wmailtablevisita_test

TEST(WMailTableVisita, SnapshotLogEMancantiNellOrdineChiesto) {
  namespace v = wmailtablevisita_test;
  veltest::CartellaTemporanea tmp;
  auto m = v::Prepara(tmp / "t");
  ASSERT_TRUE(std::filesystem::exists(tmp / "t" / "tabella.dat"));
  WMailTable t(tmp / "t" / "tabella.log");
  ASSERT_EQ(t.InFotografia(), 300u);
  // Changed and new records come from the log, the others from the snapshot; a deleted id, an id
  // never written and an id asked twice.
  t.Scrivi(m[7] = v::Record(7, 1));
  t.Scrivi(m[301] = v::Record(301, 0));
  t.Elimina(9);
  m.erase(9);
  const std::vector<int32_t> ids{301, 5, 9, 7, 100000, 300, 1, 5, -4, 0};
  EXPECT_EQ(v::Visitati(t, ids), v::Attesi(m, ids));
  // Ascending lists are walked rather than searched: with runs, gaps longer than the walk's steps,
  // a deleted id and ids past the end; then the same ids descending.
  std::vector<int32_t> salti;
  for (int32_t id = 2; id <= 300; id += 13) salti.push_back(id);
  for (std::vector<int32_t> lista : {std::vector<int32_t>{1, 2, 3, 8, 9, 10, 11, 40, 41, 299, 300, 301, 302, 100000},
                                     salti}) {
    EXPECT_EQ(v::Visitati(t, lista), v::Attesi(m, lista));
    std::reverse(lista.begin(), lista.end());
    EXPECT_EQ(v::Visitati(t, lista), v::Attesi(m, lista));
  }
  // Asking for some records reads them where they lie: the snapshot keeps serving the rest.
  EXPECT_EQ(t.InFotografia(), 298u);
  EXPECT_TRUE(v::Visitati(t, {}).empty());

  // Every record once, in the order Tutti() copies them.
  std::vector<WMailRecord> tutti;
  t.PerOgni([&tutti](const WMailRecord& r) { tutti.push_back(r); });
  EXPECT_EQ(tutti, t.Tutti());
  std::map<int32_t, WMailRecord> visti;
  for (const auto& r : tutti) EXPECT_TRUE(visti.emplace(r.Id, r).second) << r.Id;
  EXPECT_EQ(visti, m);
}

TEST(WMailTableVisita, UnSnapshotDanneggiatoRispondeDalLog) {
  namespace v = wmailtablevisita_test;
  veltest::CartellaTemporanea tmp;
  const auto m = v::Prepara(tmp / "t");
  // A byte of the last payloads turned: the header still matches, the damage shows when read.
  std::string foto = veltest::LeggiFile(tmp / "t" / "tabella.dat");
  foto[foto.size() - 9] = static_cast<char>(foto[foto.size() - 9] ^ 0x24);
  for (const bool tutti : {false, true}) {
    SCOPED_TRACE(tutti);
    // (Closing writes a good snapshot again.)
    veltest::ScriviFile(tmp / "t" / "tabella.dat", foto);
    WMailTable t(tmp / "t" / "tabella.log");
    std::vector<int32_t> ids;
    for (const auto& [id, r] : m) ids.push_back(id);
    std::reverse(ids.begin(), ids.end());
    std::vector<WMailRecord> visti;
    if (tutti) {
      t.PerOgni([&visti](const WMailRecord& r) { visti.push_back(r); });
      std::sort(visti.begin(), visti.end(), [](const WMailRecord& a, const WMailRecord& b) { return a.Id > b.Id; });
    } else {
      visti = v::Visitati(t, ids);
    }
    EXPECT_EQ(visti, v::Attesi(m, ids));
    EXPECT_EQ(t.InFotografia(), 0u);
  }
}

// A folder's pass (its ids from the columns, then its records, as every synchronisation of it
// reads them) lets the pages it read of the snapshot go behind it: the file, a few megabytes here,
// is never held whole by the process, and the records read are those of the model.
TEST(WMailTableVisita, UnaPassataDiCartellaNonTieneIlFile) {
  namespace v = wmailtablevisita_test;
  veltest::CartellaTemporanea tmp;
  const auto dir = tmp / "t";
  std::filesystem::create_directories(dir);
  constexpr int32_t kRecord = 20000;
  auto record = [](int32_t id) {
    WMailRecord r = v::Record(id, 0);
    r.Cartella = "Acc/Cartella" + std::to_string(id % 5);
    r.Oggetto += " " + std::string(100, static_cast<char>('a' + id % 26));
    return r;
  };
  {
    WMailTable t(dir / "tabella.log");
    std::vector<WMailRecord> tutti;
    for (int32_t id = 1; id <= kRecord; ++id) tutti.push_back(record(id));
    t.ScriviTutti(tutti);
  }
  const auto foto = dir / "tabella.dat";
  ASSERT_GT(std::filesystem::file_size(foto), 8 * WMailTable::ByteTraRilasci);
  // What a walk leaves between two releases, with the neighbours a page read maps.
  const size_t limite = 2 * WMailTable::ByteTraRilasci + (128u << 10);
  WMailTable t(dir / "tabella.log");
  ASSERT_EQ(t.InFotografia(), static_cast<size_t>(kRecord));
  for (int cartella : {2, 4}) {
    SCOPED_TRACE(cartella);
    const std::string nome = "Acc/Cartella" + std::to_string(cartella);
    const std::vector<int32_t> ids = t.IdInCartelle([&](std::string_view c) { return c == nome; });
    ASSERT_EQ(ids.size(), static_cast<size_t>(kRecord / 5));
    EXPECT_LE(veltest::ResidenteMappato(foto), limite);
    size_t massimo = 0, visti = 0;
    bool uguali = true;
    t.PerOgni(ids, [&](const WMailRecord& r) {
      uguali = uguali && r == record(ids[visti]);
      if (++visti % 200 == 0) massimo = std::max(massimo, veltest::ResidenteMappato(foto));
    });
    EXPECT_EQ(visti, ids.size());
    EXPECT_TRUE(uguali);
    EXPECT_GT(massimo, 0u);
    EXPECT_LE(massimo, limite);
    EXPECT_LE(veltest::ResidenteMappato(foto), limite);
  }
  // What was let go reads again, from where it lies.
  EXPECT_EQ(t.Trova(7), record(7));
  EXPECT_EQ(t.InFotografia(), static_cast<size_t>(kRecord));
}
