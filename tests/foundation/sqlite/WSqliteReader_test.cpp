// The reader on hand-made files: the record format, the column parser, the log checksum and the
// damaged or hostile structures that must end in an error rather than a crash, a loop or a huge
// allocation.

#include "foundation/sqlite/WSqliteReader.h"

#include <gtest/gtest.h>

#include "tests/foundation/sqlite/FileSqliteFatto.h"

namespace wsqlitereader_test {

using filesqlitefatto::Db;
using filesqlitefatto::Record;

// Runs the callable and turns a thrown WErrore into "type: message", so that a single string
// comparison checks both the error class and its text. A normal return gives "nessun errore". Any
// exception that is not a WErrore passes through and fails the test.
std::string Messaggio(const std::function<void()>& f) {
  try {
    f();
  } catch (const WErrore& e) {
    return std::string(e.NomeTipo()) + ": " + e.Messaggio();
  }
  return "nessun errore";
}

// Takes the walk by value and steps it to its end, copying each row because the same riga is
// handed to Prossima every time. If a step throws, the rows gathered so far are lost and the error
// reaches the caller, which is what the Messaggio checks rely on.
std::vector<WSqliteRiga> Tutte(WSqliteScorrimento s) {
  std::vector<WSqliteRiga> r;
  WSqliteRiga riga;
  while (s.Prossima(riga)) r.push_back(riga);
  return r;
}

// Here alias is the zero-based position in nomi of the column that stands for the rowid, or -1
// when there is none.
TEST(WSqliteReader, ColonneDelCreateTable) {
  struct Caso {
    std::string sql;
    std::vector<std::string> nomi;
    int alias;
    bool senzaRowid;
  };
  // The cases fix where the parser splits and what it accepts. Commas inside quotes or parentheses
  // do not end a column, and table constraints such as PRIMARY KEY(a, b) add no name. INT is not
  // INTEGER, and words between the type and PRIMARY KEY rule out the alias. When two columns
  // qualify, the later one wins, hence 1 in the last case. Text with no column list gives an empty
  // result, not an error.
  const Caso casi[] = {
      {"CREATE TABLE t(id INTEGER PRIMARY KEY, nome TEXT)", {"id", "nome"}, 0, false},
      {"CREATE TABLE t(\"id\" integer primary key, b)", {"id", "b"}, 0, false},
      {"CREATE TABLE t(a, [id] INTEGER  PRIMARY\tKEY autoincrement)", {"a", "id"}, 1, false},
      {"CREATE TABLE t(`x y` INTEGER PRIMARY KEY)", {"x y"}, 0, false},
      {"CREATE TABLE t(id INTEGER NOT NULL PRIMARY KEY)", {"id"}, -1, false},
      {"CREATE TABLE t(id INT PRIMARY KEY)", {"id"}, -1, false},
      {"CREATE TABLE t(a DEFAULT 'x,y', b NUMERIC(10, 2), c CHECK (a IN (1,2)), PRIMARY KEY(a, b))",
       {"a", "b", "c"},
       -1,
       false},
      {"CREATE TABLE t(a TEXT PRIMARY KEY, b) without rowid", {"a", "b"}, -1, true},
      {"CREATE TABLE t(a, CONSTRAINT k UNIQUE(a), FOREIGN KEY(a) REFERENCES u(b))", {"a"}, -1, false},
      {"CREATE TABLE t(\"non chiuso INTEGER)", {"non chiuso INTEGER"}, -1, false},
      {"CREATE TABLE t", {}, -1, false},
      {"", {}, -1, false},
      {"CREATE TABLE t(a INTEGER PRIMARY KEY, b INTEGER PRIMARY KEY)", {"a", "b"}, 1, false},
  };
  for (const auto& c : casi) {
    WSqliteColonne r = WSqliteReader::Colonne(c.sql);
    EXPECT_EQ(r.Nomi, c.nomi) << c.sql;
    EXPECT_EQ(r.AliasRowid, c.alias) << c.sql;
    EXPECT_EQ(r.SenzaRowid, c.senzaRowid) << c.sql;
  }
}

TEST(WSqliteReader, VarintERecord) {
  struct Caso {
    std::string byte;
    int64_t valore;
    size_t letti;
  };
  // Each byte gives seven bits, high bits first, and a set top bit means that another byte
  // follows: 81 00 is 1 * 128 + 0 = 128. A ninth byte gives all eight of its bits, so nine FF
  // bytes fill 64 bits with ones and read as -1.
  const Caso casi[] = {
      {std::string("\x00", 1), 0, 1},
      {"\x7f", 127, 1},
      {std::string("\x81\x00", 2), 128, 2},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff", -1, 9},
      {filesqlitefatto::Varint(uint64_t(INT64_MIN)), INT64_MIN, 9},
  };
  for (const auto& c : casi) {
    size_t pos = 0;
    EXPECT_EQ(WSqliteReader::Varint(c.byte, pos), c.valore);
    // The position is an in-out argument and must end just past the bytes consumed.
    EXPECT_EQ(pos, c.letti);
  }
  size_t pos = 0;
  // Both bytes announce a successor and the input ends there. Only the first 17 characters, the
  // error type and its colon, are compared, so the wording of the message stays free.
  EXPECT_EQ(Messaggio([&] { (void)WSqliteReader::Varint("\x81\x82", pos); }).substr(0, 17), "WFuoriIntervallo:");

  // Record is called on a reader, so a minimal database is built first. Page 2 stays zeroed, which
  // does no harm because no row of the table is read here.
  Db db(2);
  db.Schema(2);
  WSqliteReader r(db.byte);
  // Serial types: null, 1..6-byte integers, double, 0, 1, blob, text.
  std::string testata = std::string("\x0b\x00\x01\x02\x03\x07\x08\x09\x10\x0f\x05", 11);
  // The header is 11 bytes, counting its own length byte, and lists ten types. Type 16 is a blob
  // of (16 - 12) / 2 = 2 bytes and type 15 a text of (15 - 13) / 2 = 1 byte. Null and types 8 and
  // 9 take no space in the body, so the body is 1 + 2 + 3 + 8 + 2 + 1 + 6 = 23 bytes. Changing a
  // type means changing its bytes here too.
  std::string corpo = std::string("\xff", 1) + std::string("\x01\x00", 2) + std::string("\xff\xff\xfe", 3) +
                      std::string("\x3f\xf8\x00\x00\x00\x00\x00\x00", 8) + "\xaa\xbb" + "x" +
                      std::string("\x80\x00\x00\x00\x00\x00", 6);
  auto v = r.Record(testata + corpo);
  ASSERT_EQ(v.size(), 10u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(v[0]));
  EXPECT_EQ(std::get<int64_t>(v[1]), -1);
  EXPECT_EQ(std::get<int64_t>(v[2]), 256);
  EXPECT_EQ(std::get<int64_t>(v[3]), -2);
  EXPECT_EQ(std::get<double>(v[4]), 1.5);
  EXPECT_EQ(std::get<int64_t>(v[5]), 0);
  EXPECT_EQ(std::get<int64_t>(v[6]), 1);
  EXPECT_EQ(std::get<WSqliteBlob>(v[7]).Byte, "\xaa\xbb");
  EXPECT_EQ(std::get<std::string>(v[8]), "x");
  // The six bytes 80 00 00 00 00 00 are sign-extended to -2^47.
  EXPECT_EQ(std::get<int64_t>(v[9]), -140737488355328);
  // Invalid UTF-8 becomes U+FFFD.
  auto t = r.Record(std::string("\x02\x13", 2) + "a\xff" + "b");
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xbd escape.
  EXPECT_EQ(std::get<std::string>(t[0]), "a\xef\xbf\xbd" "b");
  for (const auto& [tipo, testo] : std::vector<std::pair<std::string, std::string>>{
           {"\x02\x0a", "WSqliteException: tipo di valore riservato: 10"},
           {"\x02\x0b", "WSqliteException: tipo di valore riservato: 11"},
           {"\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff", "WSqliteException: tipo di valore riservato: -1"}})
    EXPECT_EQ(Messaggio([&, &record = tipo] { (void)r.Record(record); }), testo);
  // A value that runs past the payload, and a header longer than the payload.
  EXPECT_EQ(Messaggio([&] { (void)r.Record(std::string("\x02\x06\x01", 3)); }).substr(0, 17), "WFuoriIntervallo:");
  EXPECT_EQ(Messaggio([&] { (void)r.Record(std::string("\x09\x01", 2)); }).substr(0, 17), "WFuoriIntervallo:");
  // A blob whose announced length is near 2^63.
  EXPECT_EQ(Messaggio([&] { (void)r.Record("\x0a\xbe\xff\xff\xff\xff\xff\xff\xff\xfe"); }).substr(0, 17),
            "WFuoriIntervallo:");
}

TEST(WSqliteReader, Intestazione) {
  Db db(2);
  db.Schema(2);
  // Rewrites only the two-byte page size at offset 16 and leaves the content laid out for 512, so
  // a refusal comes from the header alone.
  auto conPagina = [&](uint32_t d) {
    std::string b = db.byte;
    filesqlitefatto::Be(b, 16, d, 2);
    return b;
  };
  std::string riservato = db.byte;
  // Byte 20 is the space reserved at the end of each page. With 512-byte pages, 40 leaves 472
  // usable bytes, below the 480 that the file format requires.
  riservato[20] = char(40);
  const std::pair<std::string, std::string> casi[] = {
      {db.byte.substr(0, 99), "WSqliteException: non e' un file SQLite"},
      {"SQLite format 4" + db.byte.substr(15), "WSqliteException: non e' un file SQLite"},
      {conPagina(256), "WSqliteException: dimensione di pagina non valida: 256"},
      {conPagina(1000), "WSqliteException: dimensione di pagina non valida: 1000"},
      {conPagina(0), "WSqliteException: dimensione di pagina non valida: 0"},
      {riservato, "WSqliteException: spazio riservato per pagina non valido: 40"},
      {db.byte, "nessun errore"},
  };
  // The init-capture gives the structured binding a plain name, since C++17 does not let a lambda
  // capture a binding directly.
  for (const auto& [byte, testo] : casi) EXPECT_EQ(Messaggio([&file = byte] { WSqliteReader r(file); }), testo);
}

TEST(WSqliteReader, StruttureOstiliFinisconoInErrore) {
  // Page 2 is an interior page whose children are itself and page 3; page 3 a leaf with one row.
  Db ciclo(3);
  ciclo.Schema(2);
  // Page 2 is listed as its own child before and after page 3 and again as the right-most child.
  // The walk must neither loop nor fail, and must give row 7 exactly once.
  ciclo.Interna(2, {2, 3, 2}, 2);
  ciclo.Foglia(3, {Db::Cella(7, Record({"t:x"}))});
  WSqliteReader r(ciclo.byte);
  auto righe = Tutte(r.Righe("t"));
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Rowid, 7);

  // Two interior pages pointing at each other.
  Db anello(3);
  anello.Schema(2);
  anello.Interna(2, {3}, 3);
  anello.Interna(3, {2}, 2);
  WSqliteReader ra(anello.byte);
  // The ring holds no leaf, so the walk has to end by itself, with no rows and no error.
  EXPECT_TRUE(Tutte(ra.Righe("t")).empty());

  // Each case damages a fresh database through guasta, and atteso is the full text that Messaggio
  // must return.
  struct Caso {
    const char* nome;
    std::function<void(Db&)> guasta;
    std::string atteso;
  };
  const Caso casi[] = {
      {"payload enorme",
       [](Db& d) { d.Foglia(2, {filesqlitefatto::Varint(uint64_t(1) << 62) + filesqlitefatto::Varint(1) + "xx"}); },
       "WSqliteException: dimensione del contenuto di una cella non valida: 4611686018427387904"},
      {"overflow in anello",
       [](Db& d) {
         // A payload of 2000 bytes: its local part then page 3, which names itself as the next one.
         std::string cella = filesqlitefatto::Varint(2000) + filesqlitefatto::Varint(1) + std::string(0, 'x');
         // The file format's rule for how much of a large payload stays in the cell. The minimum
         // is 500 * 32 / 255 - 23 = 39, then k = 39 + 1961 % 508 = 476, which is within the limit
         // of 477 and is kept. The other 1524 bytes need exactly three overflow pages of 508. A
         // wrong size here would put the page pointer where the reader does not look for it.
         size_t locale = size_t(((512 - 12) * 32 / 255) - 23);
         size_t k = locale + ((2000 - locale) % (512 - 4));
         if (k <= 512 - 35) locale = k;
         cella += std::string(locale, 'x') + std::string("\x00\x00\x00\x03", 4);
         d.Foglia(2, {cella});
         // Offset 2 * 512 is the start of page 3, whose first four bytes name the next overflow
         // page.
         filesqlitefatto::Be(d.byte, 2 * 512, 3, 4);
       },
       "WSqliteException: catena di overflow interrotta"},
      {"overflow verso pagina 0",
       [](Db& d) {
         std::string cella = filesqlitefatto::Varint(2000) + filesqlitefatto::Varint(1);
         size_t locale = size_t(((512 - 12) * 32 / 255) - 23);
         size_t k = locale + ((2000 - locale) % (512 - 4));
         if (k <= 512 - 35) locale = k;
         // As above, 476 bytes are local. A pointer of 0 means the end of the chain, yet 1524
         // bytes are still due.
         cella += std::string(locale, 'x') + std::string("\x00\x00\x00\x00", 4);
         d.Foglia(2, {cella});
       },
       "WSqliteException: catena di overflow interrotta"},
      {"overflow fuori dal file",
       [](Db& d) {
         // 600 bytes keep 92 in the cell (K = 39 + 561 % 508).
         std::string cella = filesqlitefatto::Varint(600) + filesqlitefatto::Varint(1);
         // The remaining 508 bytes would fill one overflow page, but the pointer 00 00 01 00 names
         // page 256 in a file of 8.
         cella += std::string(92, 'x') + std::string("\x00\x00\x01\x00", 4);
         d.Foglia(2, {cella});
       },
       "WSqliteException: pagina fuori dal file: 256"},
      {"pagina indice", [](Db& d) { d.byte[512] = 0x0a; }, "WSqliteException: pagina 2: tipo 0A non atteso in una tabella"},
      {"pagina vuota", [](Db& d) { d.byte[512] = 0; }, "WSqliteException: pagina 2: tipo 00 non atteso in una tabella"},
      {"troppe celle",
       [](Db& d) {
         d.Foglia(2, {});
         // The cell count sits 3 bytes into the page header. 65,535 cells would need 131,070 bytes
         // of pointers in a page of 512.
         filesqlitefatto::Be(d.byte, 512 + 3, 0xFFFF, 2);
       },
       "WFuoriIntervallo: dati SQLite fuori dai limiti della loro pagina"},
      {"puntatore oltre la pagina",
       [](Db& d) {
         d.Foglia(2, {Db::Cella(1, Record({"t:x"}))});
         // Overwrites the first cell pointer, 8 bytes into the leaf, with 65,520, an offset far
         // beyond the page's 512 bytes.
         filesqlitefatto::Be(d.byte, 512 + 8, 0xFFF0, 2);
       },
       "WFuoriIntervallo: dati SQLite fuori dai limiti della loro pagina"},
      {"figlio fuori dal file", [](Db& d) { d.Interna(2, {9}, 2); }, "WSqliteException: pagina fuori dal file: 9"},
  };
  for (const auto& c : casi) {
    Db d(8);  // room enough for the payloads the cases announce
    d.Schema(2);
    c.guasta(d);
    // The reader is built outside Messaggio, so the constructor must accept the file: damage in
    // page 2 may surface only when the rows are walked.
    WSqliteReader rc(d.byte);
    EXPECT_EQ(Messaggio([&] { (void)Tutte(rc.Righe("t")); }), c.atteso) << c.nome;
  }

  // A damaged schema makes the constructor fail.
  Db schema(2);
  schema.Schema(2);
  // Offset 100 is the page type of page 1, which follows the 100-byte file header. The schema is
  // read during construction, so the error appears there and not on a later walk.
  schema.byte[100] = 2;
  EXPECT_EQ(Messaggio([&] { WSqliteReader rs(schema.byte); }),
            "WSqliteException: pagina 1: tipo 02 non atteso in una tabella");
}

TEST(WSqliteReader, TabelleERigheDifferite) {
  Db db(3);
  // Of these five schema rows only Persone, virt and Città count as tables. The index is left out,
  // and so is the row that stops after two values. The virtual table is listed although its root
  // page is 0.
  db.Foglia(1, {Db::Cella(1, Record({"t:table", "t:Persone", "t:Persone", "2",
                                      "t:CREATE TABLE Persone(id INTEGER PRIMARY KEY, nome, eta)"})),
                Db::Cella(2, Record({"t:index", "t:i", "t:Persone", "3", "t:CREATE INDEX i ON Persone(nome)"})),
                Db::Cella(3, Record({"t:table", "t:virt", "t:virt", "0", "t:CREATE VIRTUAL TABLE virt USING x"})),
                Db::Cella(4, Record({"t:table", "t:corta"})),
                Db::Cella(5, Record({"t:table", "t:Città", "t:Città", "2", "t:CREATE TABLE Città(x)"}))});
  // The stored id is 0 while the rowid is -5, so the two can be told apart: Righe must give -5 and
  // Scorri 0. The record also has two values for three columns.
  db.Foglia(2, {Db::Cella(-5, Record({"0", "t:Ada"}))});
  WSqliteReader r(db.byte);
  ASSERT_EQ(r.Tabelle().size(), 3u);
  // Matching ignores case for accented letters too, and compares whole names: one letter less or
  // more finds nothing.
  ASSERT_NE(r.Tabella("CITTÀ"), nullptr);
  EXPECT_EQ(r.Tabella("CITTÀ")->Nome, "Città");
  EXPECT_EQ(r.Tabella("Citt"), nullptr);
  EXPECT_EQ(r.Tabella("Cittàx"), nullptr);
  const WSqliteTabella* t = r.Tabella("PERSONE");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Nome, "Persone");
  EXPECT_EQ(t->Radice, 2);
  EXPECT_EQ(t->AliasRowid, 0);
  EXPECT_EQ(*t->Colonne, (std::vector<std::string>{"id", "nome", "eta"}));
  EXPECT_EQ(r.Tabella("nessuna"), nullptr);
  // Row arrays span the columns; the alias holds the rowid; a missing trailing column is null.
  auto righe = Tutte(r.Righe("persone"));
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Rowid, -5);
  ASSERT_EQ(righe[0].Valori.size(), 3u);
  EXPECT_EQ(std::get<int64_t>(righe[0].Valori[0]), -5);
  EXPECT_EQ(std::get<std::string>(righe[0].Valori[1]), "Ada");
  EXPECT_TRUE(std::holds_alternative<std::monostate>(righe[0].Valori[2]));
  // Scorri gives the values as stored.
  auto grezze = Tutte(r.Scorri(2));
  ASSERT_EQ(grezze.size(), 1u);
  EXPECT_EQ(grezze[0].Valori.size(), 2u);
  EXPECT_EQ(std::get<int64_t>(grezze[0].Valori[0]), 0);
  // Lookups happen on the first step.
  WSqliteScorrimento assente = r.Righe("assente");
  WSqliteRiga riga;
  // Creating the walk above has to succeed even for an unknown name, because it stands outside
  // Messaggio.
  EXPECT_EQ(Messaggio([&] { (void)assente.Prossima(riga); }), "WSqliteException: tabella non trovata: assente");
  EXPECT_EQ(Messaggio([&] { (void)Tutte(r.Righe("virt")); }), "WSqliteException: pagina fuori dal file: 0");
  // Equal records share the column list object.
  WSqliteTabella copia = *t;
  EXPECT_EQ(copia, *t);
  // The new list has equal contents but is another object. Colonne is compared as a pointer, so
  // the records now differ.
  copia.Colonne = std::make_shared<const std::vector<std::string>>(*t->Colonne);
  EXPECT_NE(copia, *t);
}

TEST(WSqliteReader, ChecksumDelLog) {
  // Two 8-byte steps over known words, in both byte orders.
  std::string b("\x00\x00\x00\x01\x00\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\x04", 16);
  uint32_t s1 = 0, s2 = 0;
  WSqliteReader::Checksum(b, 0, 16, true, s1, s2);
  // s1 = 1, s2 = 2 + 1 = 3; then s1 = 1 + 3 + 3 = 7, s2 = 3 + 4 + 7 = 14.
  EXPECT_EQ(s1, 7u);
  EXPECT_EQ(s2, 14u);
  // The two sums are carried in and out, so that a checksum can continue over several pieces. They
  // must be reset before an unrelated run.
  s1 = s2 = 0;
  WSqliteReader::Checksum(b, 0, 8, false, s1, s2);
  // Read as little-endian, the words are 0x01000000 and 0x02000000, so s2 = 0x02000000 +
  // 0x01000000.
  EXPECT_EQ(s1, 0x01000000u);
  EXPECT_EQ(s2, 0x03000000u);
}

TEST(WSqliteReader, ApriFileMancante) {
  EXPECT_EQ(Messaggio([] { (void)WSqliteReader::Apri("/nonesiste/velastro.sqlite"); }),
            "WNonTrovato: file SQLite non trovato: /nonesiste/velastro.sqlite");
  // For a missing file this call returns an empty optional, where Apri throws.
  EXPECT_FALSE(WSqliteReader::LeggiCondiviso("/nonesiste/x").has_value());
}

}  // namespace wsqlitereader_test
