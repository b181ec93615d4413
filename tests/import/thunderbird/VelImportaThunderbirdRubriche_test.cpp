/*
 * Builds small Thunderbird address books on disk and checks how the importer turns their rows into
 * contacts. Rubrica writes each readable book through a generated Python script, and kLibro holds
 * five cards that both tests use. The first test reads that book directly and checks names,
 * addresses and phones. The second runs the whole path over one profile: list the books, propose
 * the profile, import, then list again to see what the import left recorded. Its steps depend on
 * their order, since the later answers change only after the import.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/posta/VelPosta.h"
#include "import/thunderbird/VelImportaThunderbird.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/support/VelTest.h"

namespace velrubrichetb_test {

namespace fs = std::filesystem;

// An address book written by Debian's SQLite (through Python): "properties" rows of (card, name,
// value), the value column without affinity so that integers stay integers.
void Rubrica(const fs::path& file, const std::string& righe) {
  // The rows are pasted into a Python list, so they must be comma-separated tuples in Python
  // syntax. The table is created unconditionally, so a second call on the same file makes the
  // script fail.
  fs::create_directories(file.parent_path());
  const fs::path script = file.string() + ".py";
  {
    // The inner block closes the stream, which flushes the script to disk before Python is started
    // on it.
    std::ofstream s(script);
    s << "import sqlite3, sys\n"
         "c = sqlite3.connect(sys.argv[1])\n"
         "c.execute('CREATE TABLE properties (card TEXT, name TEXT, value)')\n"
         "c.execute('CREATE TABLE lists (uid TEXT, name TEXT)')\n"
         "c.executemany('INSERT INTO properties VALUES (?, ?, ?)', ["
      << righe << "])\nc.commit()\n";
  }
  // A fatal assertion leaves only this helper: the failure is recorded, but the calling test goes
  // on.
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + file.string() + "'").c_str()), 0);
  fs::remove(script);
}

// Each card exercises one rule: "a" repeats its address in capitals and stores a phone as an
// integer, "c" has an address without an at sign, "d" gives its name twice under keys differing in
// case, and "e" mixes a vCard with plain properties.
const char* kLibro =
    "('a', 'FirstName', 'Mario'), ('a', 'LastName', 'Rossi'), ('a', 'PrimaryEmail', 'mario@example.org'),"
    "('a', 'SecondEmail', 'MARIO@example.org'), ('a', 'CellularNumber', 3331234567), ('a', 'WorkPhone', '06 1234'),"
    "('b', 'LastName', 'Verdi'), ('b', 'PrimaryEmail', 'verdi@example.org'), ('b', 'Company', 'ACME'),"
    "('c', 'DisplayName', 'Senza indirizzo'), ('c', 'PrimaryEmail', 'nessuna chiocciola'),"
    "('d', 'DisplayName', 'Vecchio nome'), ('d', 'displayname', 'anna bianchi'), ('d', 'PrimaryEmail', 'anna@example.org'),"
    "('e', '_vCard', 'BEGIN:VCARD\\r\\nVERSION:4.0\\r\\nFN:Zeno Neri\\r\\nEMAIL:zeno@example.org\\r\\nTEL:555\\r\\n"
    "ORG:Ditta;Reparto\\r\\nNICKNAME:Z\\r\\nNOTE:da vCard\\r\\nEND:VCARD\\r\\n'), ('e', 'NickName', 'ignorato'),"
    "('e', 'HomePhone', '555'), ('e', 'PrimaryEmail', 'zeno.casa@example.org')";

TEST(VelImportaThunderbirdRubriche, ReadsCardsAsTheBookHoldsThem) {
  veltest::CartellaTemporanea tmp;
  Rubrica(tmp / "abook.sqlite", kLibro);
  const auto c = VelImportaThunderbird::LeggiRubrica((tmp / "abook.sqlite").string(), "Personale", false);
  ASSERT_EQ(c.size(), 4u);
  // Sorted by name ignoring case; the card without an address is dropped.
  EXPECT_EQ(c[0].Nome, "anna bianchi");
  EXPECT_EQ(c[1].Nome, "Mario Rossi");
  // The second address differs from the first only in case, so one is kept, in the spelling of the
  // primary one.
  EXPECT_EQ(c[1].Email, std::vector<std::string>{"mario@example.org"});
  EXPECT_EQ(c[1].Telefoni, (std::vector<std::string>{"3331234567", "06 1234"}));
  EXPECT_EQ(c[1].Origine, "Thunderbird · Personale");
  EXPECT_FALSE(c[1].Raccolto);
  EXPECT_EQ(c[2].Nome, "Verdi");
  EXPECT_EQ(c[2].Organizzazione, "ACME");
  EXPECT_EQ(c[3].Nome, "Zeno Neri");
  // The vCard address comes first and the plain property adds the second. The phone 555 stands in
  // both places and is kept once, while the vCard nickname wins over the NickName row.
  EXPECT_EQ(c[3].Email, (std::vector<std::string>{"zeno@example.org", "zeno.casa@example.org"}));
  EXPECT_EQ(c[3].Telefoni, std::vector<std::string>{"555"});
  EXPECT_EQ(c[3].Organizzazione, "Ditta Reparto");
  EXPECT_EQ(c[3].Soprannome, "Z");
  EXPECT_EQ(c[3].Note, "da vCard");
}

TEST(VelImportaThunderbirdRubriche, ListsBooksImportsThemAndProposesTheProfile) {
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  VelImportaThunderbird imp(*posta);
  const fs::path base = profilo.dir / "tb";
  const fs::path tb = base / "p.default";
  fs::create_directories(tb);
  veltest::ScriviFile(base / "profiles.ini", "[Profile0]\nName=p\nPath=p.default\nDefault=1\n");
  Rubrica(tb / "abook.sqlite", kLibro);
  Rubrica(tb / "history.sqlite", "('x', 'PrimaryEmail', 'raccolto@example.org'), ('y', 'PrimaryEmail', 'anna@example.org')");
  Rubrica(tb / "abook-1.sqlite", "('x', 'DisplayName', 'solo nome')");
  veltest::ScriviFile(tb / "abook-2.sqlite", "non è un database");

  auto righe = imp.Rubriche(tb.string());
  ASSERT_EQ(righe.size(), 4u);
  std::map<std::string, VelRubricaTb> per;
  // Keyed by file name, so the checks don't depend on the order of the rows. The count is asserted
  // first because indexing the map with an absent name would quietly create an empty row.
  for (const auto& r : righe) per[fs::path(r.File).filename().string()] = r;
  EXPECT_EQ(per["abook.sqlite"].Contatti, 4);
  EXPECT_TRUE(per["abook.sqlite"].Scelta);
  EXPECT_EQ(per["abook.sqlite"].Nota, "");
  EXPECT_EQ(per["history.sqlite"].Nota, "indirizzi raccolti in automatico da Thunderbird");
  EXPECT_TRUE(per["history.sqlite"].Scelta);
  EXPECT_EQ(per["abook-1.sqlite"].Nota, "vuota");
  EXPECT_FALSE(per["abook-1.sqlite"].Scelta);
  EXPECT_EQ(per["abook-2.sqlite"].Nota, "non leggibile");
  EXPECT_EQ(per["abook-2.sqlite"].Contatti, 0);

  const auto proposta = imp.Cerca(base.string());
  ASSERT_TRUE(proposta);
  EXPECT_EQ(proposta->Profilo.Nome, "p");
  // Four usable cards in the main book plus two collected addresses; the empty and the unreadable
  // book add nothing.
  EXPECT_EQ(proposta->Contatti, 4 + 2);
  EXPECT_EQ(proposta->Account, 0);
  EXPECT_EQ(proposta->Cartelle, 0);

  // The collected addresses come last: "anna" stays an ordinary contact, merged once.
  const auto [nuovi, uniti] =
      imp.ImportaRubriche(tb.string(), {(tb / "HISTORY.sqlite").string(), (tb / "abook.sqlite").string()});
  // Four contacts from the main book and one collected address make five. The other collected
  // address is already held by "anna", and that overlap within one run is not counted as merged.
  // The history book is picked although its name is given in capitals.
  EXPECT_EQ(nuovi, 5);
  EXPECT_EQ(uniti, 0);
  int anna = 0;
  for (const auto& c : posta->Contatti())
    for (const auto& a : c.Email)
      if (a == "anna@example.org") {
        ++anna;
        EXPECT_FALSE(c.Raccolto);
        EXPECT_EQ(c.Nome, "anna bianchi");
      }
  EXPECT_EQ(anna, 1);
  per.clear();
  for (const auto& r : imp.Rubriche(tb.string())) per[fs::path(r.File).filename().string()] = r;
  EXPECT_EQ(per["abook.sqlite"].Nota, "già importata");
  EXPECT_FALSE(per["abook.sqlite"].Scelta);
  // Once both books with contacts are imported there is nothing left to propose, even though the
  // profile is still there.
  EXPECT_FALSE(imp.Cerca(base.string()).has_value());
  // A damaged book makes its import fail.
  EXPECT_THROW((void)imp.ImportaRubriche(tb.string(), {(tb / "abook-2.sqlite").string()}), WErrore);
}

}  // namespace velrubrichetb_test
