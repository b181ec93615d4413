// The reader against databases made at test time by Debian's sqlite3 tool, which also serves as the
// oracle: every row the reader yields is compared with what sqlite3 itself prints for the table.

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include "foundation/sqlite/WSqliteReader.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace wsqlitereader_peer_test {

namespace fs = std::filesystem;

std::optional<fs::path> Sqlite3() { return velpeer::TrovaProgramma("sqlite3"); }

// Runs sqlite3 on a database with the given statements (and dot-commands), one argument each.
std::string Sqlite(const fs::path& db, std::vector<std::string> comandi) {
  std::vector<std::string> argv{Sqlite3()->string(), "-batch", db.string()};
  argv.insert(argv.end(), comandi.begin(), comandi.end());
  std::string uscita;
  int rc = velpeer::Esegui(argv, &uscita);
  EXPECT_EQ(rc, 0) << uscita;
  return uscita;
}

// One value in the form of the oracle's query below.
std::string Forma(const WSqliteValore& v) {
  if (std::holds_alternative<std::monostate>(v)) return "NULL";
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) {
    uint64_t bits;
    std::memcpy(&bits, d, sizeof bits);
    char buf[32];
    std::snprintf(buf, sizeof buf, "R%016" PRIX64, bits);
    return buf;
  }
  if (auto* b = std::get_if<WSqliteBlob>(&v)) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s = "X'";
    for (unsigned char c : b->Byte) {
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
    return s + "'";
  }
  std::string s = "'";
  for (char c : std::get<std::string>(v)) {
    s += c;
    if (c == '\'') s += '\'';
  }
  return s + "'";
}

// The rows of a table as the reader gives them: "rowid<US>value<US>value<RS>" ...
std::string DalLettore(const WSqliteReader& r, const std::string& tabella) {
  std::string out;
  WSqliteScorrimento s = r.Righe(tabella);
  WSqliteRiga riga;
  while (s.Prossima(riga)) {
    out += std::to_string(riga.Rowid);
    for (const auto& v : riga.Valori) out += "\x1f" + Forma(v);
    out += "\x1e";
  }
  return out;
}

// The same rows as sqlite3 prints them, read from a scratch copy of the database and its log (so
// that sqlite3's own checkpoint never changes the files under test).
std::string DallOracolo(const fs::path& db, const std::string& tabella, const std::vector<std::string>& colonne) {
  veltest::CartellaTemporanea copia;
  fs::path c = copia / "copia.db";
  fs::copy_file(db, c);
  if (fs::exists(db.string() + "-wal")) fs::copy_file(db.string() + "-wal", c.string() + "-wal");
  std::string q = "SELECT rowid";
  for (const auto& k : colonne)
    q += ", CASE typeof(\"" + k + "\") WHEN 'real' THEN 'R' || hex(ieee754_to_blob(\"" + k + "\")) ELSE quote(\"" + k + "\") END";
  q += " FROM \"" + tabella + "\" ORDER BY rowid";
  return Sqlite(c, {"-noheader", "-list", "-separator", "\x1f", "-newline", "\x1e", q});
}

void ConfrontaConOracolo(const fs::path& db, const std::string& tabella, size_t righeAttese) {
  WSqliteReader r = WSqliteReader::Apri(db);
  const WSqliteTabella* t = r.Tabella(tabella);
  ASSERT_NE(t, nullptr) << tabella;
  std::string nostre = DalLettore(r, tabella);
  std::string attese = DallOracolo(db, t->Nome, *t->Colonne);
  if (nostre != attese) {
    size_t i = 0;
    while (i < nostre.size() && i < attese.size() && nostre[i] == attese[i]) ++i;
    size_t da = i < 80 ? 0 : i - 80;
    ADD_FAILURE() << db << ": rows differ at byte " << i << "\n reader: " << nostre.substr(da, 200)
                  << "\n sqlite3: " << attese.substr(da, 200);
  }
  EXPECT_EQ(size_t(std::count(nostre.begin(), nostre.end(), '\x1e')), righeAttese) << db;
}

// Options come before the database in sqlite3's command line.
std::string SqliteOpzioni(const fs::path& db, std::vector<std::string> comandi) {
  std::vector<std::string> argv{Sqlite3()->string(), "-batch", db.string()};
  argv.insert(argv.end(), comandi.begin(), comandi.end());
  std::string uscita;
  EXPECT_EQ(velpeer::Esegui(argv, &uscita), 0) << uscita;
  return uscita;
}

const char* kTipiMisti =
    "CREATE TABLE Misti(id INTEGER PRIMARY KEY, t TEXT, n, r REAL, b BLOB, lungo TEXT);"
    "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 3000) "
    "INSERT INTO Misti(id, t, n, r, b, lungo) SELECT i * 7 - 10000, 'riga ' || i || ' àèì 漢字 😀 ''x''', "
    "CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN i WHEN 2 THEN -i * 100000 WHEN 3 THEN i * 1099511627776 "
    "WHEN 4 THEN 0 ELSE 1 END, i / 3.0 + 0.001, randomblob(i % 40), CASE WHEN i % 500 = 0 THEN printf('%.*c', 9000, 'L') "
    "ELSE NULL END FROM k;";

TEST(WSqliteReaderPeer, DimensioniDiPaginaEDatiMisti) {
  VEL_RICHIEDI_PEER(Sqlite3().has_value(), "sqlite3");
  veltest::CartellaTemporanea dir;
  for (int pagina : {512, 4096, 65536}) {
    fs::path db = dir / ("misti-" + std::to_string(pagina) + ".db");
    Sqlite(db, {"PRAGMA page_size=" + std::to_string(pagina) + ";", kTipiMisti});
    WSqliteReader r = WSqliteReader::Apri(db);
    EXPECT_EQ(r.DimensionePagina(), uint32_t(pagina));
    ConfrontaConOracolo(db, "misti", 3000);
    // One reader, several walks at once from different threads.
    const std::string attese = DalLettore(r, "misti");
    std::vector<std::string> lette(4);
    std::vector<std::thread> fili;
    for (size_t i = 0; i < lette.size(); ++i) fili.emplace_back([&, i] { lette[i] = DalLettore(r, "misti"); });
    for (auto& f : fili) f.join();
    for (const auto& l : lette) EXPECT_TRUE(l == attese) << pagina;
  }
}

TEST(WSqliteReaderPeer, OverflowSuDuePagineECodificheUtf16) {
  VEL_RICHIEDI_PEER(Sqlite3().has_value(), "sqlite3");
  veltest::CartellaTemporanea dir;
  // 9000 bytes of text in 4096-byte pages: 816 bytes in the cell and two full overflow pages.
  fs::path db = dir / "overflow.db";
  Sqlite(db, {"PRAGMA page_size=4096;", "CREATE TABLE t(x TEXT);",
              "INSERT INTO t VALUES (printf('%.*c', 4500, 'a') || printf('%.*c', 4500, 'b'));"});
  WSqliteReader r = WSqliteReader::Apri(db);
  WSqliteScorrimento s = r.Righe("t");
  WSqliteRiga riga;
  ASSERT_TRUE(s.Prossima(riga));
  EXPECT_EQ(std::get<std::string>(riga.Valori[0]), std::string(4500, 'a') + std::string(4500, 'b'));
  EXPECT_EQ(r.NumeroPagine(), 4u);  // schema, leaf, two overflow pages

  for (const char* codifica : {"UTF-16le", "UTF-16be"}) {
    fs::path u = dir / (std::string(codifica) + ".db");
    Sqlite(u, {std::string("PRAGMA encoding='") + codifica + "';", kTipiMisti});
    EXPECT_EQ(WSqliteReader::Apri(u).Codifica(), std::string(codifica) == "UTF-16le" ? 2u : 3u);
    ConfrontaConOracolo(u, "MISTI", 3000);
  }
}

TEST(WSqliteReaderPeer, AliasDelRowidColonneAggiunteESenzaRowid) {
  VEL_RICHIEDI_PEER(Sqlite3().has_value(), "sqlite3");
  veltest::CartellaTemporanea dir;
  fs::path db = dir / "alias.db";
  Sqlite(db, {"CREATE TABLE semplice(id INTEGER PRIMARY KEY, v);", "CREATE TABLE citata(\"id\" INTEGER PRIMARY KEY, v);",
              "CREATE TABLE quadra([id] INTEGER PRIMARY KEY, v);",
              "CREATE TABLE nonalias(id INTEGER NOT NULL PRIMARY KEY, v);",
              "CREATE TABLE Aggiunta(a);", "INSERT INTO Aggiunta VALUES ('prima');",
              "ALTER TABLE Aggiunta ADD COLUMN b;", "INSERT INTO Aggiunta VALUES ('dopo', 2);",
              "CREATE TABLE senza(k TEXT PRIMARY KEY, v) WITHOUT ROWID;", "INSERT INTO senza VALUES ('a', 1);",
              "CREATE VIRTUAL TABLE testo USING fts5(x);", "INSERT INTO testo VALUES ('ciao');"});
  for (const char* t : {"semplice", "citata", "quadra", "nonalias"})
    Sqlite(db, {std::string("INSERT INTO ") + t + " VALUES (-3, 'meno'), (9223372036854775807, 'max'), (5, NULL);"});
  WSqliteReader r = WSqliteReader::Apri(db);
  for (const char* t : {"semplice", "citata", "quadra"}) {
    EXPECT_EQ(r.Tabella(t)->AliasRowid, 0) << t;
    ConfrontaConOracolo(db, t, 3);
  }
  // Only the plain "INTEGER PRIMARY KEY" form is taken as the alias: here the file stores null in
  // the column and the reader gives it as stored (the rowid stays in WSqliteRiga::Rowid).
  EXPECT_EQ(r.Tabella("nonalias")->AliasRowid, -1);
  EXPECT_EQ(DalLettore(r, "nonalias"), "-3\x1fNULL\x1f'meno'\x1e" "5\x1fNULL\x1fNULL\x1e"
                                       "9223372036854775807\x1fNULL\x1f'max'\x1e");
  ConfrontaConOracolo(db, "aggiunta", 2);
  WSqliteScorrimento s = r.Righe("aggiunta");
  WSqliteRiga riga;
  ASSERT_TRUE(s.Prossima(riga));
  ASSERT_EQ(riga.Valori.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(riga.Valori[1]));

  ASSERT_NE(r.Tabella("SENZA"), nullptr);
  EXPECT_TRUE(r.Tabella("senza")->SenzaRowid);
  try {
    WSqliteScorrimento x = r.Righe("Senza");
    (void)x.Prossima(riga);
    ADD_FAILURE() << "WITHOUT ROWID letta";
  } catch (const WSqliteException& e) {
    EXPECT_EQ(e.Messaggio(), "tabelle WITHOUT ROWID non gestite: Senza");
  }
  try {
    WSqliteScorrimento x = r.Righe("testo");
    (void)x.Prossima(riga);
    ADD_FAILURE() << "tabella virtuale letta";
  } catch (const WSqliteException& e) {
    EXPECT_EQ(e.Messaggio(), "pagina fuori dal file: 0");
  }
}

// A database whose rows are only in its write-ahead log, copied while sqlite3 still has it open (so
// no checkpoint has moved the frames into the main file).
void FaiWal(const fs::path& sorgente, const fs::path& copia, int pagina, std::vector<std::string> comandi) {
  std::vector<std::string> tutti{"PRAGMA page_size=" + std::to_string(pagina) + ";", "PRAGMA journal_mode=WAL;",
                                 "PRAGMA wal_autocheckpoint=0;"};
  tutti.insert(tutti.end(), comandi.begin(), comandi.end());
  tutti.push_back(".system cp '" + sorgente.string() + "' '" + copia.string() + "' && cp '" + sorgente.string() +
                  "-wal' '" + copia.string() + "-wal'");
  Sqlite(sorgente, tutti);
}

TEST(WSqliteReaderPeer, RigheSoloNelLogScritto) {
  VEL_RICHIEDI_PEER(Sqlite3().has_value(), "sqlite3");
  veltest::CartellaTemporanea dir;
  // Page size 65,536: the main file is one page, the table lives only in committed frames.
  fs::path db = dir / "wal.db";
  FaiWal(dir / "wal-src.db", db, 65536,
         {"CREATE TABLE Voci(id INTEGER PRIMARY KEY, v);", "INSERT INTO voci(v) VALUES ('uno'), ('due');",
          "INSERT INTO voci(v) VALUES ('tre');"});
  EXPECT_EQ(fs::file_size(db), 65536u);
  {
    WSqliteReader r = WSqliteReader::Apri(db);
    EXPECT_EQ(r.NumeroPagine(), 1u);
    EXPECT_GT(r.PagineNelLog(), 0u);
    ConfrontaConOracolo(db, "voci", 3);
  }

  // A second transaction that spans several frames, cut before its commit frame: it is ignored.
  fs::path coda = dir / "coda.db";
  FaiWal(dir / "coda-src.db", coda, 4096,
         {"CREATE TABLE Voci(id INTEGER PRIMARY KEY, v);", "INSERT INTO voci(v) VALUES ('uno');",
          "INSERT INTO voci(v) VALUES (randomblob(20000));"});
  std::string wal = veltest::LeggiFile(coda.string() + "-wal");
  ASSERT_GT(wal.size(), 32u + 3 * (24 + 4096));
  veltest::ScriviFile(coda.string() + "-wal", wal.substr(0, wal.size() - (24 + 4096)));
  ConfrontaConOracolo(coda, "voci", 1);

  // A changed byte in the last transaction's frames: the log counts only up to the commit before it.
  fs::path guasto = dir / "guasto.db";
  fs::copy_file(dir / "coda.db", guasto);
  wal[wal.size() - 100] ^= 0x55;
  veltest::ScriviFile(guasto.string() + "-wal", wal);
  ConfrontaConOracolo(guasto, "voci", 1);

  // The log of a database with another page size is ignored entirely.
  fs::path altra = dir / "altra.db";
  Sqlite(altra, {"PRAGMA page_size=1024;", "CREATE TABLE Voci(id INTEGER PRIMARY KEY, v);",
                 "INSERT INTO voci(v) VALUES ('solo nel file');"});
  WSqliteReader r(veltest::LeggiFile(altra), veltest::LeggiFile(db.string() + "-wal"));
  EXPECT_EQ(r.PagineNelLog(), 0u);
  EXPECT_EQ(DalLettore(r, "voci"), "1\x1f" "1\x1f'solo nel file'\x1e");
}

TEST(WSqliteReaderPeer, FileAccorciatoDuranteLaLetturaFermaConErrore) {
  VEL_RICHIEDI_PEER(Sqlite3().has_value(), "sqlite3");
  veltest::CartellaTemporanea dir;
  fs::path db = dir / "accorciato.db";
  Sqlite(db, {"PRAGMA page_size=4096;", "CREATE TABLE t(x TEXT);",
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
              "INSERT INTO t SELECT printf('%0500d', i) FROM n;"});
  WSqliteReader r = WSqliteReader::Apri(db);
  WSqliteScorrimento s = r.Righe("t");
  WSqliteRiga riga;
  ASSERT_TRUE(s.Prossima(riga));
  // Another program cuts the file down to its first pages: the walk ends with the reader's error
  // as soon as it reaches a page that is gone, instead of reading past the file.
  fs::resize_file(db, 3 * 4096);
  size_t lette = 1;
  try {
    while (s.Prossima(riga)) ++lette;
    ADD_FAILURE() << "walk ended without an error after " << lette << " rows";
  } catch (const WSqliteException& e) {
    EXPECT_NE(std::string(e.what()).find("accorciato"), std::string::npos) << e.what();
  }
  EXPECT_LT(lette, 2000u);
}

}  // namespace wsqlitereader_peer_test
