/*
 * Exercises the mail archive on a real directory tree: messages saved as files, their records in a
 * log, the search index, and the folders that hold them. Most cases build raw mail text, save it
 * into a temporary directory, then compare the file, the record and the search answer, which have
 * to agree. Several destroy the store and open it again on the same directory, so that what they
 * check comes from disk and not from memory. Others put files, links or old copies in place behind
 * the store's back, or make a write fail, and then check what survives.
 */
#include "mail/store/WMailStore.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unicode/uchar.h>

#include <csignal>

#include <atomic>
#include <map>
#include <tuple>
#include <set>
#include <thread>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WFolderName.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "mail/store/WMailStoreInterno.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

std::string MessaggioStore(const std::string& oggetto, const std::string& corpo = "testo del messaggio",
                      const std::string& a = "Anna Bianchi <anna@example.com>") {
  return "From: Mario Rossi <mario@example.com>\r\nTo: " + a + "\r\nSubject: " + oggetto +
         "\r\nDate: Mon, 4 Mar 2024 10:00:00 +0100\r\nMessage-ID: <" + oggetto + "@example.com>\r\n\r\n" + corpo +
         "\r\n";
}

// There is no To header, so the saved record has an empty recipient. The part with an attachment
// disposition is what makes the parse set the attachments flag.
std::string ConAllegatoStore(const std::string& oggetto) {
  return "From: a@example.com\r\nSubject: " + oggetto +
         "\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain\r\n\r\ncorpo\r\n--b\r\nContent-Type: application/pdf\r\n"
         "Content-Disposition: attachment; filename=\"fattura.pdf\"\r\n\r\nxyz\r\n--b--\r\n";
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so comparing with 0600 or
// 0700 is exact. A failed stat is reported and gives 0, because st starts zeroed.
mode_t Permessi(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names come from a directory listing, which shows the spelling really on disk; asking whether a
// path exists could not tell two spellings apart on a file system that ignores case. Listing order
// is unspecified, hence the sort, which is by byte: "Lavoro2" comes before "lavoro".
std::vector<std::string> Sottocartelle(const fs::path& p) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(p))
    if (e.is_directory()) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

TEST(WMailStore, SaveCreatesLayoutPrivateFilesAndRecord) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp / "archivio");
  // The label list holds the cases the save has to settle: " Work" is trimmed, "work" repeats it
  // in another case, "" is dropped. What remains is Work and Casa, with the first spelling kept.
  const WMailRecord r = s.Salva("Lavoro", {"INBOX", "Fatture"}, MessaggioStore("preventivo"), 42,
                                WMailFlags::Letto | WMailFlags::Allegati, false, {" Work", "work", "", "Casa"});
  const fs::path radice = tmp / "archivio";
  EXPECT_EQ(s.Radice(), radice);
  EXPECT_TRUE(fs::is_regular_file(radice / ".wmail/tabella.log"));
  EXPECT_TRUE(fs::is_regular_file(radice / ".wmail/next.id"));
  EXPECT_TRUE(fs::is_directory(radice / ".wmail/indice"));
  EXPECT_EQ(r.Cartella, "Lavoro/INBOX/Fatture");
  // The marker file in each directory holds the folder's own name, one level and not the whole
  // path. Lookups rely on it when the directory name had to differ from the folder name.
  EXPECT_EQ(veltest::LeggiFile(radice / "Lavoro/.wmailfolder"), "Lavoro");
  EXPECT_EQ(veltest::LeggiFile(radice / "Lavoro/INBOX/Fatture/.wmailfolder"), "Fatture");
  const fs::path file = radice / "Lavoro/INBOX/Fatture" / r.NomeFile();
  EXPECT_EQ(veltest::LeggiFile(file), MessaggioStore("preventivo"));
  EXPECT_EQ(Permessi(file), 0600u);
  EXPECT_EQ(Permessi(radice / "Lavoro"), 0700u);
  EXPECT_EQ(Permessi(radice / "Lavoro/INBOX/Fatture"), 0700u);
  EXPECT_EQ(r.Uid, 42u);
  EXPECT_EQ(r.Flag, WMailFlags::Letto);  // Allegati comes from the parse, not from the caller
  EXPECT_EQ(r.Oggetto, "preventivo");
  EXPECT_EQ(r.Da, "Mario Rossi <mario@example.com>");
  EXPECT_EQ(r.A, "Anna Bianchi <anna@example.com>");
  EXPECT_EQ(r.MessageId, "preventivo@example.com");
  EXPECT_EQ(r.Dimensione, static_cast<int64_t>(MessaggioStore("preventivo").size()));
  EXPECT_EQ(r.Etichette, (std::vector<std::string>{"Work", "Casa"}));
  // The returned record has to be equal, field by field, to the one the table holds, and the index
  // has to answer with its id as soon as the save returns.
  EXPECT_EQ(s.Tabella().Trova(r.Id), r);
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("preventivo"), 10), WIds{r.Id});
  // Same text, folder and UID as before: the store does not merge duplicates, it gives a new and
  // higher id. The last argument switches to the other way of writing the file, which has to end
  // with the same private permissions.
  const WMailRecord r2 = s.Salva("Lavoro", {"INBOX", "Fatture"}, MessaggioStore("preventivo"), 42, {}, true);
  EXPECT_NE(r2.Id, r.Id);
  EXPECT_GT(r2.Id, r.Id);
  EXPECT_EQ(Permessi(radice / "Lavoro/INBOX/Fatture" / r2.NomeFile()), 0600u);
  // With no levels the message goes straight into the account's own folder.
  const WMailRecord r3 = s.Salva("Lavoro", {}, ConAllegatoStore("x"), 0, {}, false);
  EXPECT_TRUE(HaFlag(r3.Flag, WMailFlags::Allegati));
  EXPECT_EQ(r3.A, "");
  // Nothing but the messages and .wmailfolder in folder directories: no temporary left behind.
  for (const auto& e : fs::recursive_directory_iterator(radice))
    EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
}

TEST(WMailStore, ClashingNamesGetSuffixesAndKeepTheirOwnDirectory) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  // The three names are equal ignoring case, so they cannot share a plain directory name. The
  // first keeps it, the second gets "%!2" and the third "%!3", in order of creation.
  EXPECT_EQ(s.Cartella("Acc", {"Spam"}), "Acc/Spam");
  EXPECT_EQ(s.Cartella("Acc", {"spam"}), "Acc/spam%!2");
  EXPECT_EQ(s.Cartella("Acc", {"SPAM"}), "Acc/SPAM%!3");
  EXPECT_EQ(veltest::LeggiFile(tmp / "Acc/spam%!2/.wmailfolder"), "spam");
  // A fresh store (no folder cache) finds the same directories again.
  WMailStore t(tmp.Percorso());
  // Asked in another order than they were created: a store that numbered the names as they arrive
  // would give "Acc/spam" here. The match has to come from the exact name in the marker file.
  EXPECT_EQ(t.Cartella("Acc", {"spam"}), "Acc/spam%!2");
  EXPECT_EQ(t.Cartella("Acc", {"Spam"}), "Acc/Spam");
  EXPECT_EQ(t.Cartella("Acc", {"SPAM"}), "Acc/SPAM%!3");
}

TEST(WMailStore, HandMadeDirectoryIsAdoptedOnlyWhenExact) {
  veltest::CartellaTemporanea tmp;
  // Made without the store, so "Lavoro" has no marker and its directory name is the only name it
  // has. "Acc" gets a marker by hand below.
  fs::create_directories(tmp / "Acc/Lavoro");
  veltest::ScriviFile(tmp / "Acc/.wmailfolder", "Acc");
  WMailStore s(tmp.Percorso());
  // "lavoro" differs from the unmarked directory in case, so it is another folder and takes the
  // suffix. The exact "Lavoro" then adopts the directory as it is, without writing a marker into
  // it.
  EXPECT_EQ(s.Cartella("Acc", {"lavoro"}), "Acc/lavoro%!2");
  EXPECT_EQ(s.Cartella("Acc", {"Lavoro"}), "Acc/Lavoro");
  EXPECT_FALSE(fs::exists(tmp / "Acc/Lavoro/.wmailfolder"));
}

TEST(WMailStore, ServerNamesNeverLeaveTheArchive) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp / "a");
  // Names as a server could send them: parent references, separators inside one level, an absolute
  // path, and a NUL byte. The explicit length 3 keeps "x\0y" whole, where a plain literal would
  // end at the NUL.
  const struct {
    std::string primo;
    std::vector<std::string> livelli;
  } casi[] = {{"..", {}}, {"Acc", {".."}}, {"Acc", {"../../fuori"}}, {"Acc", {"a/b"}}, {"/etc", {}},
              {"Acc", {"."}}, {"Acc", {std::string("x\0y", 3)}}, {"Acc", {"..", ".."}}};
  for (const auto& c : casi) {
    const std::string rel = s.Cartella(c.primo, c.livelli);
    // Resolves parent references and links before comparing, so a path that only looks inside is
    // caught. The slash added to the prefix below keeps a sibling such as "ab" from passing as
    // "a".
    const fs::path abs = fs::weakly_canonical(s.PercorsoAssoluto(rel));
    EXPECT_TRUE(abs.string().starts_with((tmp / "a").string() + "/")) << rel;
    EXPECT_NE(abs, fs::weakly_canonical(tmp / "a")) << rel;
    const WMailRecord r = s.Salva(c.primo, c.livelli, MessaggioStore("x"), 0, {}, false);
    EXPECT_EQ(r.Cartella, rel);
  }
  // Looks at the parent directory: a folder created beside the archive would show up here even if
  // the returned path had looked right.
  for (const auto& e : fs::directory_iterator(tmp.Percorso())) EXPECT_EQ(e.path().filename(), "a");
  // An empty name has nothing to escape, so it is refused at either position instead of being
  // mapped to a directory.
  EXPECT_THROW(s.Cartella("Acc", {""}), WArgomentoNonValido);
  EXPECT_THROW(s.Cartella("", {}), WArgomentoNonValido);
}

TEST(WMailStore, AnAccountNamedLikeTheDataFolderKeepsItsMessages) {
  // An address such as ".wmail" names the account's folder: it must not become the data folder,
  // whose files reconciliation never lists (the records of messages put there were dropped).
  veltest::CartellaTemporanea tmp;
  std::vector<int32_t> ids;
  {
    WMailStore s(tmp / "a");
    // Both spellings are tried because a case-insensitive file system would take ".WMAIL" for the
    // data folder too.
    for (const char* primo : {".wmail", ".WMAIL"}) {
      const WMailRecord r = s.Salva(primo, {"INBOX"}, MessaggioStore(primo), 7, WMailFlags::Letto, false);
      EXPECT_FALSE(r.Cartella.starts_with(".wmail/")) << r.Cartella;
      EXPECT_TRUE(fs::exists(s.PercorsoAssoluto(r.Cartella) / r.NomeFile()));
      ids.push_back(r.Id);
    }
    // A default result means that files and records agreed and nothing had to be added or dropped.
    // The same check runs again after reopening, when the records have been read back from disk.
    EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  }
  WMailStore s(tmp / "a");
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  for (const int32_t id : ids) {
    const auto r = s.Tabella().Trova(id);
    ASSERT_TRUE(r) << id;
    // The message text carries neither the UID nor the read flag. Finding both shows that the
    // original record survived, and was not dropped and built again from the file.
    EXPECT_EQ(r->Uid, 7u);
    EXPECT_EQ(r->Flag, WMailFlags::Letto);
  }
  EXPECT_FALSE(fs::exists(tmp / "a" / ".wmail" / "INBOX"));
}

TEST(WMailStore, CallerPathsThatCouldLeaveTheArchiveAreRefused) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp / "a");
  const WMailRecord r = s.Salva("Acc", {}, MessaggioStore("x"), 0, {}, false);
  // Unlike server names, which are escaped, these are archive paths handed in by a caller, so a
  // bad one is refused outright. Besides parent references the list has empty levels ("Acc//x",
  // "Acc/"), a dot level and a backslash.
  for (std::string cattivo : {"..", "../b", "Acc/../..", "Acc//x", "/", "Acc/.", "a\\b", "Acc/"}) {
    EXPECT_THROW(s.PercorsoAssoluto(cattivo), WArgomentoNonValido) << cattivo;
    // The id exists, so the exception can only come from the path; an unknown id would raise
    // WNonTrovato instead.
    EXPECT_THROW(s.Sposta(r.Id, cattivo, 0), WArgomentoNonValido) << cattivo;
    EXPECT_THROW(s.EliminaCartella(cattivo), WArgomentoNonValido) << cattivo;
    EXPECT_THROW(s.RinominaCartella(cattivo, "y"), WArgomentoNonValido) << cattivo;
  }
  // The empty path is valid for PercorsoAssoluto, where it means the archive's root, but deleting
  // it would mean deleting the whole archive, so EliminaCartella refuses it.
  EXPECT_THROW(s.EliminaCartella(""), WArgomentoNonValido);
  EXPECT_TRUE(fs::exists(tmp / "a/Acc" / r.NomeFile()));
  EXPECT_EQ(s.PercorsoAssoluto(""), tmp / "a");
}

TEST(WMailStore, ReadingAndHeaders) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  try {
    s.Leggi(77);
    // Reached only when Leggi returns, which would mean an unknown id gave some text.
    FAIL();
  } catch (const WNonTrovato& e) {
    EXPECT_EQ(e.Messaggio(), "mail 77 non in archivio");
  }
  EXPECT_THROW(s.LeggiIntestazioni(77, 100), WNonTrovato);
  std::string lunga = "X-Lunga: " + std::string(3000, 'a') + "\r\nSubject: s\r\n\r\ncorpo\r\n";
  const auto r = s.Salva("Acc", {}, lunga, 0, {}, false);
  EXPECT_EQ(s.Leggi(r.Id), lunga);
  // The limit is in bytes and may cut in the middle of a line: 100 ends inside the run of 'a'.
  EXPECT_EQ(s.LeggiIntestazioni(r.Id, 100), lunga.substr(0, 100));
  // With room to spare the result ends at the blank line. The headers take 3011 bytes for the long
  // line and 12 for the subject, 3023 in all; find gives 3021, and the 2 added keeps the line
  // break that ends the last header.
  EXPECT_EQ(s.LeggiIntestazioni(r.Id, 100000), lunga.substr(0, lunga.find("\r\n\r\n") + 2));
  // No blank line anywhere: the whole text counts as headers, with no line break added.
  const auto r2 = s.Salva("Acc", {}, "Subject: solo intestazioni", 0, {}, false);
  EXPECT_EQ(s.LeggiIntestazioni(r2.Id, 1000), "Subject: solo intestazioni");
}

TEST(WMailStore, MoveNeverReplacesAFile) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const auto r = s.Salva("Acc", {"INBOX"}, MessaggioStore("uno"), 5, {}, false);
  EXPECT_EQ(s.Sposta(r.Id, "Acc/INBOX", 99), r);  // same folder: unchanged, UID not applied
  const std::string cestino = s.Cartella("Acc", {"Cestino"});
  // A file of the same name already in the target stays untouched and the record does not move.
  veltest::ScriviFile(s.PercorsoAssoluto(cestino) / r.NomeFile(), "altro");
  // The file name stays the same across a move, so the planted file stands exactly where the
  // message would land. The move has to fail before the record changes, or the record would point
  // at the foreign text.
  EXPECT_THROW(s.Sposta(r.Id, cestino, 7), WErrore);
  EXPECT_EQ(veltest::LeggiFile(s.PercorsoAssoluto(cestino) / r.NomeFile()), "altro");
  EXPECT_EQ(s.Tabella().Trova(r.Id), r);
  EXPECT_EQ(s.Leggi(r.Id), MessaggioStore("uno"));
  // With the obstacle gone the same call succeeds, which shows that the failed attempt left
  // nothing half done.
  fs::remove(s.PercorsoAssoluto(cestino) / r.NomeFile());
  const auto m = s.Sposta(r.Id, cestino, 7);
  EXPECT_EQ(m.Cartella, "Acc/Cestino");
  EXPECT_EQ(m.Uid, 7u);
  EXPECT_EQ(s.Leggi(r.Id), MessaggioStore("uno"));
  EXPECT_FALSE(fs::exists(tmp / "Acc/INBOX" / r.NomeFile()));
  // The index is keyed by id, and a move keeps the id, so the search goes on finding the message.
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("uno"), 5), WIds{r.Id});
  EXPECT_THROW(s.Sposta(12345, cestino, 0), WNonTrovato);
}

// Moves and flag changes of several messages: one record-table append for the whole batch; what is
// passed over, and what a failure in the middle keeps.
TEST(WMailStore, BatchMovesAndFlags) {
  veltest::CartellaTemporanea tmp;
  std::vector<WMailRecord> r;
  std::string cestino;
  {
    WMailStore s(tmp.Percorso());
    for (const char* o : {"a", "b", "c", "d", "e"}) r.push_back(s.Salva("Acc", {"INBOX"}, MessaggioStore(o), 10, {}, false));
    cestino = s.Cartella("Acc", {"Cestino"});
    const auto gia = s.Salva("Acc", {"Cestino"}, MessaggioStore("gia"), 3, {}, false);
    fs::remove(s.PercorsoAssoluto("Acc/INBOX") / r[1].NomeFile());  // b's file gone from outside
    const auto prima = fs::file_size(tmp / ".wmail" / "tabella.log");
    // Of these six only a and c can move: b has lost its file, the second a is a repeat, "gia" is
    // in the target already and 999 is unknown. Passing over them is not an error, and the result
    // keeps the order of the request.
    const std::vector<int32_t> ids = {r[0].Id, r[1].Id, r[2].Id, r[0].Id, gia.Id, 999};
    const auto mossi = s.SpostaTutti(ids, cestino);
    ASSERT_EQ(mossi.size(), 2u);
    EXPECT_EQ(mossi[0].Id, r[0].Id);
    EXPECT_EQ(mossi[1].Id, r[2].Id);
    for (const auto& m : mossi) {
      EXPECT_EQ(m.Cartella, cestino);
      // The UID goes from 10 to 0: IMAP gives UIDs per mailbox, so the old number means nothing in
      // the target. Sposta instead takes the new UID from its caller.
      EXPECT_EQ(m.Uid, 0u);
      EXPECT_EQ(s.Tabella().Trova(m.Id), m);
    }
    EXPECT_EQ(s.Leggi(r[0].Id), MessaggioStore("a"));
    // b's record is left as it was, pointing at its old folder, although its file is gone.
    EXPECT_EQ(s.Tabella().Trova(r[1].Id)->Cartella, "Acc/INBOX");
    EXPECT_EQ(s.Tabella().Trova(gia.Id), gia);
    // Two records in one append: the log grew by their two frames and nothing else.
    std::string frame;
    // Encodes the returned records the way the table does, so the expected growth is computed and
    // not a fixed number that a change of format would break.
    for (const auto& m : mossi) frame += WMailTable::Frame(WMailTable::TipoScritto, WMailTable::CodificaRecord(m));
    EXPECT_EQ(fs::file_size(tmp / ".wmail" / "tabella.log"), prima + frame.size());

    // A name taken in the target stops the batch at that message: those before it are moved and
    // recorded, it and those after it stay.
    veltest::ScriviFile(s.PercorsoAssoluto(cestino) / r[4].NomeFile(), "altro");
    std::exception_ptr errore;
    // With an error pointer the call returns the part that was done and stores the exception
    // there. Without it, as below, the same clash is thrown to the caller.
    const auto parte = s.SpostaTutti(std::vector<int32_t>{r[3].Id, r[4].Id}, cestino, &errore);
    ASSERT_TRUE(errore);
    EXPECT_THROW(std::rethrow_exception(errore), WErrore);
    ASSERT_EQ(parte.size(), 1u);
    EXPECT_EQ(s.Tabella().Trova(r[3].Id)->Cartella, cestino);
    EXPECT_EQ(s.Tabella().Trova(r[4].Id), r[4]);
    EXPECT_EQ(veltest::LeggiFile(s.PercorsoAssoluto(cestino) / r[4].NomeFile()), "altro");
    EXPECT_THROW((void)s.SpostaTutti(std::vector<int32_t>{r[4].Id}, cestino), WErrore);
    EXPECT_THROW((void)s.SpostaTutti(std::vector<int32_t>{r[4].Id}, "../fuori"), WArgomentoNonValido);

    // Flags: unknown ids and unchanged flags are passed over.
    const std::vector<std::pair<int32_t, WMailFlags>> flag = {
        {r[0].Id, WMailFlags::Letto}, {r[4].Id, WMailFlags::Nessuno}, {999, WMailFlags::Letto},
        {r[2].Id, WMailFlags::Letto | WMailFlags::Contrassegnato}};
    // Two of the four are written: a goes from no flag to read, and c gets two flags at once. e
    // already has no flags and 999 does not exist.
    const auto scritti = s.ImpostaFlagTutti(flag);
    ASSERT_EQ(scritti.size(), 2u);
    EXPECT_EQ(scritti[0].Id, r[0].Id);
    EXPECT_EQ(scritti[1].Flag, WMailFlags::Letto | WMailFlags::Contrassegnato);
  }
  // Reopened from disk, so the batch's records and the flags set afterwards have to come back from
  // what was logged.
  WMailStore s(tmp.Percorso());
  EXPECT_EQ(s.Tabella().Trova(r[0].Id)->Flag, WMailFlags::Letto);
  EXPECT_EQ(s.Tabella().Trova(r[0].Id)->Cartella, cestino);
  EXPECT_EQ(s.Tabella().Trova(r[3].Id)->Cartella, cestino);
  EXPECT_EQ(s.Tabella().Trova(r[4].Id)->Cartella, "Acc/INBOX");
  EXPECT_EQ(s.Leggi(r[3].Id), MessaggioStore("d"));
}

TEST(WMailStore, RenameCaseOnlyAndClash) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const auto a = s.Salva("Acc", {"Lavoro"}, MessaggioStore("a"), 0, {}, false);
  const auto b = s.Salva("Acc", {"Lavoro", "Sotto"}, MessaggioStore("b"), 0, {}, false);
  const auto c = s.Salva("Acc", {"Lavoro2"}, MessaggioStore("c"), 0, {}, false);
  // The name clashes, ignoring case, only with the folder being renamed, so it must not get a
  // suffix. Records of the folder and of those below it have their path rewritten:
  // "Acc/Lavoro/Sotto" becomes "Acc/lavoro/Sotto".
  EXPECT_EQ(s.RinominaCartella("Acc/Lavoro", "lavoro"), "Acc/lavoro");
  EXPECT_EQ(Sottocartelle(tmp / "Acc"), (std::vector<std::string>{"Lavoro2", "lavoro"}));
  EXPECT_EQ(veltest::LeggiFile(tmp / "Acc/lavoro/.wmailfolder"), "lavoro");
  EXPECT_EQ(s.Tabella().Trova(a.Id)->Cartella, "Acc/lavoro");
  EXPECT_EQ(s.Tabella().Trova(b.Id)->Cartella, "Acc/lavoro/Sotto");
  EXPECT_EQ(s.Tabella().Trova(c.Id)->Cartella, "Acc/Lavoro2");  // a mere prefix is not the folder
  EXPECT_EQ(s.Leggi(b.Id), MessaggioStore("b"));
  // The escaped name is taken by another folder (ignoring case): "%!2".
  EXPECT_EQ(s.RinominaCartella("Acc/Lavoro2", "LAVORO"), "Acc/LAVORO%!2");
  EXPECT_EQ(s.Tabella().Trova(c.Id)->Cartella, "Acc/LAVORO%!2");
  // Lookups after the rename go by exact name, so "LAVORO" leads to the suffixed directory and
  // "lavoro" to the plain one.
  EXPECT_EQ(s.Cartella("Acc", {"LAVORO"}), "Acc/LAVORO%!2");
  EXPECT_EQ(s.Cartella("Acc", {"lavoro", "Sotto"}), "Acc/lavoro/Sotto");
}

TEST(WMailStore, LabelsFlagsAndUid) {
  EXPECT_EQ(WMailStore::Etichette({" Work", "work", "", "  ", "Casa"}), (std::vector<std::string>{"Work", "Casa"}));
  // Label lists are compared as sets ignoring case: neither order nor spelling counts. The last
  // pair has equal lengths but one different label, so comparing sizes is not enough.
  EXPECT_TRUE(WMailStore::UgualiEtichette({"Work", "Casa"}, {"casa", "WORK"}));
  EXPECT_FALSE(WMailStore::UgualiEtichette({"Work", "Casa"}, {"casa"}));
  EXPECT_FALSE(WMailStore::UgualiEtichette({"Work", "Casa"}, {"casa", "Lavoro"}));
  EXPECT_TRUE(WMailStore::Etichette({}).empty());
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const auto r = s.Salva("Acc", {}, MessaggioStore("x"), 3, WMailFlags::Letto, false, {"Work"});
  // The log grows with each record written, so an unchanged size proves that the calls below wrote
  // nothing. They either repeat the present value ("WORK " is "Work" once trimmed and compared
  // ignoring case) or name an id that does not exist.
  const auto dimensione = fs::file_size(tmp / ".wmail/tabella.log");
  s.ImpostaFlag(r.Id, WMailFlags::Letto);
  s.ImpostaUid(r.Id, 3);
  s.ImpostaEtichette(r.Id, {"WORK "});
  s.ImpostaFlag(999, WMailFlags::Letto);
  s.ImpostaUid(999, 1);
  s.ImpostaEtichette(999, {"x"});
  s.RimuoviMail(999);
  EXPECT_EQ(fs::file_size(tmp / ".wmail/tabella.log"), dimensione);
  s.ImpostaFlag(r.Id, WMailFlags::Risposto);
  s.ImpostaUid(r.Id, 8);
  s.ImpostaEtichette(r.Id, {"Casa", "casa"});
  const auto n = *s.Tabella().Trova(r.Id);
  EXPECT_EQ(n.Flag, WMailFlags::Risposto);
  EXPECT_EQ(n.Uid, 8u);
  EXPECT_EQ(n.Etichette, std::vector<std::string>{"Casa"});
}

// A server folder whose escaped name would pass 255 bytes still gets a directory of its own, found
// again by its exact name.
TEST(WMailStore, LongFolderNamesCanBeStored) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  // The two names agree in their first 250 characters, so directory names made by just cutting the
  // escaped text would be the same for both.
  const std::string a = std::string(250, '%') + "a", b = std::string(250, '%') + "b";
  const auto ra = s.Salva("Acc", {a}, MessaggioStore("alfa"), 1, {}, false);
  const auto rb = s.Salva("Acc", {b}, MessaggioStore("beta"), 2, {}, false);
  EXPECT_NE(ra.Cartella, rb.Cartella);
  EXPECT_EQ(s.Cartella("Acc", {a}), ra.Cartella);
  // The directory name no longer holds the full name, so the original has to be read back from the
  // folder's own data.
  EXPECT_EQ(WFolderName::LeggiOriginale(s.PercorsoAssoluto(rb.Cartella)), b);
  EXPECT_EQ(s.Leggi(rb.Id), MessaggioStore("beta"));
  // "Acc/" takes 4 bytes, which leaves at most 200 for the folder's level, well under the 255
  // bytes that common Linux file systems allow for a name.
  EXPECT_EQ(s.RinominaCartella(ra.Cartella, a + "x").size() <= 4 + 200, true);
}

// Deleting a folder never follows a symbolic link on its path out of the archive: a linked last
// level loses only the link, a linked level above it keeps everything it points to.
TEST(WMailStore, DeleteFolderNeverFollowsSymlinks) {
  veltest::CartellaTemporanea tmp;
  veltest::CartellaTemporanea fuori;
  fs::create_directories(fuori / "Sub");
  veltest::ScriviFile(fuori / "Sub/prezioso.txt", "x");
  veltest::ScriviFile(fuori / "prezioso.txt", "x");
  WMailStore s(tmp / "archivio");
  s.Cartella("Acc", {});
  fs::create_directory_symlink(fuori.Percorso(), s.PercorsoAssoluto("Acc") / "Link");
  // The link is an upper level here, so the deletion stops before it and no record is counted.
  // Going through it would have removed Sub outside the archive.
  EXPECT_EQ(s.EliminaCartella("Acc/Link/Sub"), 0);
  EXPECT_TRUE(fs::exists(fuori / "Sub/prezioso.txt"));
  EXPECT_EQ(s.EliminaCartella("Acc/Link"), 0);
  // symlink_status looks at the link itself; a plain exists would follow it and answer for the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(s.PercorsoAssoluto("Acc") / "Link")));
  EXPECT_TRUE(fs::exists(fuori / "prezioso.txt"));
  EXPECT_TRUE(fs::exists(fuori / "Sub/prezioso.txt"));
}

TEST(WMailStore, DeleteFolderAndMessage) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  const auto a = s.Salva("Acc", {"X"}, MessaggioStore("alfa"), 0, {}, false);
  s.Salva("Acc", {"X", "Y"}, MessaggioStore("beta"), 0, {}, false);
  s.Salva("Acc", {"X", "Y", "Z"}, MessaggioStore("gamma"), 0, {}, false);
  const auto keep = s.Salva("Acc", {"X2"}, MessaggioStore("delta"), 0, {}, false);
  // Counts the messages of the folder and of those below it, beta and gamma. Left are alfa in X
  // and delta in X2, hence the count of 2 that follows.
  EXPECT_EQ(s.EliminaCartella("Acc/X/Y"), 2);
  EXPECT_FALSE(fs::exists(tmp / "Acc/X/Y"));
  EXPECT_EQ(s.Tabella().Conteggio(), 2);
  EXPECT_TRUE(s.Indice().Cerca(WMailQuery::Analizza("beta OR gamma"), 10).empty());
  EXPECT_EQ(s.EliminaCartella("Acc/X"), 1);
  // "Acc/X" is the beginning of "Acc/X2" as text but not as a folder, so this message has to
  // survive.
  EXPECT_EQ(s.Tabella().Trova(keep.Id)->Cartella, "Acc/X2");
  EXPECT_EQ(s.EliminaCartella("Acc/Inesistente"), 0);
  EXPECT_EQ(s.Cartella("Acc", {"X"}), "Acc/X");  // the cache forgot the deleted directory
  s.RimuoviMail(keep.Id);
  EXPECT_FALSE(s.Tabella().Trova(keep.Id));
  EXPECT_FALSE(fs::exists(tmp / "Acc/X2" / keep.NomeFile()));
  EXPECT_TRUE(s.Indice().Cerca(WMailQuery::Analizza("delta"), 10).empty());
  (void)a;
}

TEST(WMailStore, InterruptedWriteLeavesNoMessageFile) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  // Created before the limit is set, so that the failure below concerns the message file and not
  // the folder.
  s.Cartella("Acc", {});
  // A file size limit makes the write fail half-way (EFBIG), as a full disk would.
  rlimit prima{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &prima), 0);
  // By default SIGXFSZ ends the process. It has to be ignored before the limit is lowered, so that
  // the write returns an error instead.
  const auto vecchioSegnale = std::signal(SIGXFSZ, SIG_IGN);
  rlimit piccolo = prima;
  // Only the soft limit is lowered, so it can be raised again without privileges. 4096 bytes are
  // too few for a body of 20000.
  piccolo.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &piccolo), 0);
  // Both ways of writing have to clean up after themselves; the checks further down look for a
  // record, a message file or a temporary left by either.
  for (bool atomico : {false, true})
    EXPECT_THROW(s.Salva("Acc", {}, MessaggioStore("x", std::string(20000, 'a')), 0, {}, atomico), WErrore);
  ::setrlimit(RLIMIT_FSIZE, &prima);
  // Limit and signal handler belong to the whole process, so both are put back before the checks
  // and the later tests.
  std::signal(SIGXFSZ, vecchioSegnale);
  EXPECT_EQ(s.Tabella().Conteggio(), 0);
  EXPECT_TRUE(s.ElencoEml().empty());
  for (const auto& e : fs::directory_iterator(tmp / "Acc")) EXPECT_EQ(e.path().filename(), ".wmailfolder");
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
  const auto r = s.Salva("Acc", {}, MessaggioStore("x", std::string(20000, 'a')), 0, {}, false);
  EXPECT_EQ(s.Leggi(r.Id).size(), MessaggioStore("x", std::string(20000, 'a')).size());
}

TEST(WMailStore, ConcurrentSavesWhileOthersSearch) {
  veltest::CartellaTemporanea tmp;
  WMailStore s(tmp.Percorso());
  constexpr int kScrittori = 4, kPerScrittore = 40;
  std::atomic<bool> fine{false};
  std::atomic<int> ricerche{0};
  std::vector<std::thread> lettori;
  for (int i = 0; i < 2; ++i)
    lettori.emplace_back([&] {
      while (!fine) {
        const auto ids = s.Indice().Cerca(WMailQuery::Analizza("comune"), 50000);
        // Ids have to come highest first; going through them in reverse makes that an ascending
        // order for is_sorted.
        EXPECT_TRUE(std::is_sorted(ids.rbegin(), ids.rend()));
        // Runs while writers are still saving: an id the index gives out must already have its
        // record, so a save has to make the record visible first.
        for (int32_t id : ids) EXPECT_TRUE(s.Tabella().Trova(id)) << id;
        ++ricerche;
      }
    });
  std::vector<std::thread> scrittori;
  // Sized in advance, one list per writer: each thread appends to its own list and the outer
  // vector never reallocates, so no lock is needed.
  std::vector<std::vector<int32_t>> salvati(kScrittori);
  for (int w = 0; w < kScrittori; ++w)
    scrittori.emplace_back([&, w] {
      for (int i = 0; i < kPerScrittore; ++i) {
        // The word made of writer and round is unique to one message: "parola3x17" belongs to
        // writer 3, round 17. The padding grows by 2000 bytes a round, so saves take different
        // times.
        const std::string corpo = "comune parola" + std::to_string(w) + "x" + std::to_string(i) + " " +
                                  std::string(static_cast<size_t>(i) * 2000, 'z');
        salvati[static_cast<size_t>(w)].push_back(
            s.Salva("Acc", {"Cartella" + std::to_string(w % 2)}, MessaggioStore("m", corpo), 0, {}, i % 2 == 0).Id);
      }
    });
  for (auto& t : scrittori) t.join();
  // Set after the writers are joined, so the readers search for as long as saves are going on.
  fine = true;
  for (auto& t : lettori) t.join();
  EXPECT_GT(ricerche.load(), 0);
  std::set<int32_t> tutti;
  for (const auto& v : salvati) tutti.insert(v.begin(), v.end());
  // 4 writers with 40 saves each make 160; fewer in the set would mean that two saves were given
  // the same id.
  EXPECT_EQ(tutti.size(), static_cast<size_t>(kScrittori * kPerScrittore));
  EXPECT_EQ(s.Tabella().Conteggio(), kScrittori * kPerScrittore);
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("comune"), 50000).size(), tutti.size());
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("parola3x17"), 10), WIds{salvati[3][17]});
  EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
}

}  // namespace

namespace chiusura_senza_modifiche {

// Every file of the data folder with its inode, size and last write.
std::map<std::string, std::tuple<ino_t, off_t, int64_t>> StatoDati(const fs::path& radice) {
  // The inode is there because a file replaced by a new one of equal size would otherwise differ
  // in its time alone. Directories are left out, and keys are relative to the archive, such as
  // ".wmail/indice/inverso.dat".
  std::map<std::string, std::tuple<ino_t, off_t, int64_t>> out;
  for (const auto& e : fs::recursive_directory_iterator(radice / ".wmail")) {
    struct stat st {};
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out[e.path().lexically_relative(radice).string()] = {st.st_ino, st.st_size,
                                                          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST(WMailStore, OpeningSearchingAndClosingWithoutChangesWritesNothing) {
  veltest::CartellaTemporanea tmp;
  const fs::path radice = tmp / "archivio";
  {
    WMailStore s(radice);
    for (int i = 0; i < 5; ++i) s.Salva("Acc", {"INBOX"}, MessaggioStore("oggetto" + std::to_string(i)), 0, {}, false);
  }
  // The first opening after the saves may still bring the snapshot up to date; the ones after it
  // find nothing to do.
  { WMailStore s(radice); }
  const auto prima = StatoDati(radice);
  for (int giro = 0; giro < 2; ++giro) {
    WMailStore s(radice);
    EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("oggetto3"), 10).size(), 1u);
    // A phrase crossing the subject and the text is answered from the phrase cache the saves filled:
    // no message file is read, nothing is written.
    int letti = 0;
    // The last argument is the search's way to get a message's text when it needs it; the lambda
    // counts the calls before passing them on. The subject ends with "oggetto3" and the body
    // starts with "testo del", so the phrase spans both.
    EXPECT_EQ(s.Indice()
                  .Cerca(WMailQuery::Analizza("\"oggetto3 testo del\""), 10, std::nullopt, {},
                         [&](int32_t id) { return ++letti, s.TestoFrase(id); })
                  .size(),
              1u);
    EXPECT_EQ(letti, 0);
    EXPECT_EQ(s.Riconcilia(), WRiconciliazione{});
    // Closes the store by hand while still inside the round: the destructor would run only after
    // the comparison and hide what closing writes.
    s.Dispose();
    EXPECT_EQ(StatoDati(radice), prima) << giro;
  }
  // A change is still saved at closing: the next opening replays nothing.
  int32_t nuovo = 0;
  {
    WMailStore s(radice);
    nuovo = s.Salva("Acc", {"INBOX"}, MessaggioStore("dopo"), 0, {}, false).Id;
  }
  // A different inode shows that the index file was replaced by a new one when the store closed.
  EXPECT_NE(std::get<0>(StatoDati(radice).at(".wmail/indice/inverso.dat")),
            std::get<0>(prima.at(".wmail/indice/inverso.dat")));
  WMailStore s(radice);
  EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("dopo"), 10), WIds{nuovo});
}

}  // namespace chiusura_senza_modifiche

namespace allineamento_apertura {

// Matches a part of a line, so whatever the log puts around the message does not matter.
bool Detto(const std::vector<std::string>& righe, std::string_view testo) {
  return std::any_of(righe.begin(), righe.end(), [&](const std::string& r) { return r.find(testo) != std::string::npos; });
}

// The opening compares the index's messages with the table's by the stamps both keep of their ids: an
// index in line is known without reading either list, also with records logged after the table's
// snapshot; an index that lacks a message (an older copy of its folder, put back) is brought in line.
TEST(WMailStore, AnIndexBehindTheTableIsBroughtInLineAtOpening) {
  veltest::CartellaTemporanea tmp;
  const fs::path radice = tmp / "archivio";
  {
    WMailStore s(radice);
    for (int i = 0; i < 300; ++i) s.Salva("Acc", {"INBOX"}, MessaggioStore("messaggio" + std::to_string(i)), 0, {}, false);
  }
  ASSERT_TRUE(fs::exists(radice / ".wmail/tabella.dat"));
  // Kept while the index holds the first 300 messages; it serves later as the older copy put back.
  fs::copy(radice / ".wmail/indice", tmp / "indice-prima", fs::copy_options::recursive);
  int32_t ultimo = 0;
  {
    WMailStore s(radice);
    ultimo = s.Salva("Acc", {"INBOX"}, MessaggioStore("ultimo"), 0, {}, false).Id;
    // One message added and one removed leave 300 on both sides, so comparing counts alone would
    // miss that the old index differs. at(0) throws if the search finds nothing.
    s.RimuoviMail(s.Indice().Cerca(WMailQuery::Analizza("messaggio7"), 10).at(0));
  }
  {
    // Declared outside the store's scope, so lines logged while it closes are captured too.
    velprova::RegistroCatturato registro;
    {
      WMailStore s(radice);
      // The snapshot was taken with 300 messages and one of them has been removed since: 299. The
      // added message is not among them, as it came after the snapshot.
      EXPECT_EQ(s.Tabella().InFotografia(), 299u);
      EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("ultimo"), 10), WIds{ultimo});
      EXPECT_EQ(s.Indice().Conteggio(), 300);
    }
    EXPECT_FALSE(Detto(registro.Righe(), "non allineato"));
  }
  // The copy below does not overwrite existing files and would fail on them, so the present index
  // has to go first.
  fs::remove_all(radice / ".wmail/indice");
  fs::copy(tmp / "indice-prima", radice / ".wmail/indice", fs::copy_options::recursive);
  {
    velprova::RegistroCatturato registro;
    {
      WMailStore s(radice);
      EXPECT_EQ(s.Indice().Conteggio(), 300);
      EXPECT_EQ(s.Indice().Cerca(WMailQuery::Analizza("ultimo"), 10), WIds{ultimo});
      EXPECT_TRUE(s.Indice().Cerca(WMailQuery::Analizza("messaggio7"), 10).empty());
    }
    EXPECT_TRUE(Detto(registro.Righe(), "indice non allineato ai messaggi (300 nell'indice, 300 in archivio)"));
  }
}

}  // namespace allineamento_apertura

// Folder names compared ignoring case fold every unit as ICU's simple case folding does (ASCII
// without asking ICU).
TEST(WMailStorePiega, FoldsEveryUnitAsIcu) {
  // Covers the code points that fit one UTF-16 unit. Surrogates are skipped because they are not
  // characters and have no valid UTF-8 form.
  for (char32_t c = 1; c < 0x10000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string u8;
    WUtf16::Aggiungi(u8, c);
    const std::u16string p = detail::Piega(u8);
    // Simple folding maps one unit to one unit; full folding could lengthen the text, as with the
    // German sharp s, which becomes "ss".
    ASSERT_EQ(p.size(), 1u) << std::hex << uint32_t(c);
    ASSERT_EQ(uint32_t(p[0]), uint32_t(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT))) << std::hex << uint32_t(c);
  }
  EXPECT_TRUE(detail::UgualeIgnorandoMaiuscole("Posta INVIATA", "posta inviata"));
  // The bytes are the UTF-8 forms of capital and small A with diaeresis, a pair that folding ASCII
  // letters alone would miss.
  EXPECT_TRUE(detail::UgualeIgnorandoMaiuscole("\xC3\x84RGER", "\xC3\xA4rger"));
  EXPECT_FALSE(detail::UgualeIgnorandoMaiuscole("Bozze", "Bozza"));
}
