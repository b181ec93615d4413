/*
 * Runs backups and restores on real file trees in temporary folders and compares what is on disk
 * afterwards. A restore has two stages: PreparaRipristino unpacks the ZIP into `ripristino` under
 * the data folder and leaves the marker `pronto`, then CompletaRipristino puts the staged data in
 * place and moves the old data into a `prima-del-ripristino-` folder. RipristinoInAttesa tells
 * whether a prepared restore is still waiting between the two. Malformed archives come from a
 * Python script, and interruptions from the PuntoProva hook, which either kills a forked child or
 * throws in the test's own process.
 */
#include "import/backup/VelBackup.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <stop_token>

#include "foundation/app/VelSettings.h"
#include "foundation/base/WErrore.h"
#include "tests/import/backup/BackupProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velbackup_test {

namespace fs = std::filesystem;
using backupprova::Albero;

// A profile: data folder, configuration folder, archive inside the data folder.
struct Profilo {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in the order of declaration.
  veltest::CartellaTemporanea radice;
  fs::path dati = radice / "dati";
  fs::path config = radice / "config";
  // Without an argument the archive is `posta` inside the data folder; a test that keeps it
  // elsewhere passes its path. Only paths are built, nothing is created, so a test decides which
  // of them exist.
  VelPercorsiBackup Percorsi(const fs::path& archivio = {}) const {
    return {(archivio.empty() ? dati / "posta" : archivio).string(), (dati / "calendario").string(),
            (config / "settings.json").string(), (config / "accounts.json").string(), dati.string()};
  }
};

// Saves default settings with the given archive folder, or with none set when `archivio` is empty.
// The parent folder is made first because a fresh profile has no `config` yet.
void ScriviImpostazioni(const fs::path& file, std::optional<std::string> archivio) {
  fs::create_directories(file.parent_path());
  VelSettings s = VelSettings::Predefinite();
  s.ImpostaCartellaArchivio(std::move(archivio));
  s.Salva(file.string());
}

// Turns a failure into its text so that it can be compared. Only WErrore and its subclasses are
// caught; another exception goes through and fails the test. A run without failure gives a fixed
// text, so an expected error that does not come shows up as a mismatch.
std::string MessaggioDi(const std::function<void()>& f) {
  try {
    f();
  } catch (const WErrore& e) {
    return e.Messaggio();
  }
  return "<nessun errore>";
}

// Has the script build the archive for `caso` and returns its path, `caso`.zip in `cartella`. The
// exit code is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value.
fs::path ZipOstile(const fs::path& cartella, const std::string& caso) {
  fs::path out = cartella / (caso + ".zip");
  std::string uscita;
  int rc = velpeer::Esegui({"/usr/bin/python3", veltest::Fixture("import/backup/zip_ostili.py").string(), caso,
                            out.string()},
                           &uscita);
  EXPECT_EQ(rc, 0) << uscita;
  return out;
}

TEST(VelBackup, WritesTheDescriptionFirstAndLeavesLocksAndTemporariesOut) {
  Profilo p;
  // x.lock, y.TMP and .lock must stay out: the extension is matched without regard to case, and a
  // name that is nothing but the extension counts too. .wmail/tabella shows that a leading dot
  // alone does not exclude a file.
  backupprova::Scrivi(p.dati / "posta", {{"a.eml", "messaggio a"},
                                         {"x.lock", "blocco"},
                                         {"y.TMP", "temporaneo"},
                                         {".lock", "solo estensione"},
                                         {".wmail/tabella", "righe"},
                                         {"Cartella/b.eml", "messaggio b"}});
  ScriviImpostazioni(p.config / "settings.json", std::nullopt);
  // UTIME_OMIT leaves the access time as it is; only the modification time is set, to a fixed
  // value that can be looked for in the ZIP.
  struct timespec tempi[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (p.dati / "posta/a.eml").c_str(), tempi, 0), 0);
  fs::path zip = p.radice / "backup.zip";
  std::vector<std::pair<int64_t, int64_t>> avanzamento;
  VelInfoBackup info = VelBackup::Esporta(zip, p.Percorsi(), 12, 3,
                                          [&](int64_t f, int64_t t) { avanzamento.emplace_back(f, t); });

  auto voci = backupprova::VociZip(zip);
  std::vector<std::string> nomi;
  for (const auto& v : voci) nomi.push_back(v.nome);
  ASSERT_FALSE(nomi.empty());
  EXPECT_EQ(nomi.front(), "velastro-backup.json");
  std::vector<std::string> resto(nomi.begin() + 1, nomi.end());
  // Only the place of the description is fixed. The others are sorted so that the test does not
  // depend on the order in which the folders are walked.
  std::sort(resto.begin(), resto.end());
  EXPECT_EQ(resto, (std::vector<std::string>{"config/settings.json", "posta/.wmail/tabella", "posta/Cartella/b.eml",
                                             "posta/a.eml"}));
  for (const auto& v : voci) {
    if (v.nome == "posta/a.eml") {
      EXPECT_EQ(v.dati, "messaggio a");
      EXPECT_EQ(v.mtime, 1'600'000'000);  // DOS time keeps even seconds
    }
  }
  // The contents of the four files packed: "messaggio a" is 11 bytes, "righe" 5, "messaggio b" 11,
  // and the settings file has whatever size it was saved with. Neither the description nor the
  // files left out are counted.
  int64_t byte = 11 + 5 + 11 + static_cast<int64_t>(fs::file_size(p.config / "settings.json"));
  EXPECT_EQ(info.Programma, "Velastro");
  EXPECT_EQ(info.Mail, 12);
  EXPECT_EQ(info.Account, 3);
  EXPECT_EQ(info.Byte, byte);
  // One report for each of these four small files, and the last one must have done equal to total.
  ASSERT_EQ(avanzamento.size(), 4u);
  EXPECT_EQ(avanzamento.back(), std::make_pair(byte, byte));
  // Reading the description back must give the same values that the export returned.
  EXPECT_EQ(VelBackup::Leggi(zip), info);

  struct stat s {};
  ASSERT_EQ(stat(zip.c_str(), &s), 0);
  // Only the owner may read or write the backup, which holds mail and settings.
  EXPECT_EQ(s.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(p.radice / "backup.zip.tmp"));
}

TEST(VelBackup, CancellingLeavesNoTemporaryFileAndKeepsTheOlderBackup) {
  Profilo p;
  backupprova::Scrivi(p.dati / "posta", {{"1.eml", "uno"}, {"2.eml", "due"}, {"3.eml", "tre"}});
  fs::path zip = p.radice / "backup.zip";
  veltest::ScriviFile(zip, "backup di prima");
  std::stop_source fermo;
  // The stop is asked for from the progress report, so the export is already under way when it
  // notices the token, with work behind it to clean up.
  EXPECT_THROW(VelBackup::Esporta(zip, p.Percorsi(), 0, 0, [&](int64_t, int64_t) { fermo.request_stop(); },
                                  fermo.get_token()),
               WAnnullato);
  // The older backup must be intact byte for byte, so the export may not write over the target
  // before it has finished.
  EXPECT_EQ(veltest::LeggiFile(zip), "backup di prima");
  EXPECT_FALSE(fs::exists(p.radice / "backup.zip.tmp"));
}

TEST(VelBackup, ReadingRefusesFilesThatAreNoBackup) {
  veltest::CartellaTemporanea t;
  struct Caso {
    std::string caso, testo;
  } casi[] = {
      {"nessuna-descrizione", "il file non è un backup di Velastro"},
      {"descrizione-nulla", "backup di Velastro non leggibile"},
      {"descrizione-enorme", "backup di Velastro non leggibile"},
  };
  for (const auto& c : casi) {
    fs::path zip = ZipOstile(t.Percorso(), c.caso);
    EXPECT_EQ(MessaggioDi([&] { (void)VelBackup::Leggi(zip); }), c.testo) << c.caso;
    // Preparing fails the same way before the staging folder is touched.
    fs::create_directories(t / "dati/ripristino");
    // The marker's presence is what makes a restore wait, whatever it contains. If it is still
    // there after the failed preparation, the earlier staging was not cleared.
    veltest::ScriviFile(t / "dati/ripristino/pronto", "x");
    EXPECT_EQ(MessaggioDi([&] { (void)VelBackup::PreparaRipristino(zip, t / "dati"); }), c.testo) << c.caso;
    EXPECT_TRUE(VelBackup::RipristinoInAttesa(t / "dati")) << c.caso;
  }
  // Only the kind of failure is fixed for a broken description, not its text.
  EXPECT_THROW((void)VelBackup::Leggi(ZipOstile(t.Percorso(), "descrizione-rotta")), WErrore);
  // A file that exists but is no ZIP and a file that does not exist must be told apart by the type
  // of the exception.
  veltest::ScriviFile(t / "non-zip.zip", "solo testo, non un archivio");
  EXPECT_THROW((void)VelBackup::Leggi(t / "non-zip.zip"), WDatiNonValidi);
  EXPECT_THROW((void)VelBackup::Leggi(t / "manca.zip"), WNonTrovato);
}

TEST(VelBackup, RestoreKeepsThisComputersArchiveFolderAndSetsTheOldDataAside) {
  Profilo origine;
  // The archive lies outside the data folder here; it must still come back as the archive,
  // wherever the other computer keeps its own.
  backupprova::Scrivi(origine.radice / "altrove", {{"nuovo.eml", "dal backup"}, {".wmail/t", "tabella nuova"}});
  backupprova::Scrivi(origine.dati / "calendario", {{"cal.ics", "BEGIN:VCALENDAR"}});
  // A path that means nothing on the computer restored to. It travels inside the backup's settings
  // and must not win over the local one.
  ScriviImpostazioni(origine.config / "settings.json", "/computer/di/prima/posta");
  veltest::ScriviFile(origine.config / "accounts.json", "[\"nuovi\"]");
  fs::path zip = origine.radice / "b.zip";
  VelInfoBackup info = VelBackup::Esporta(zip, origine.Percorsi(origine.radice / "altrove"), 1, 1);

  Profilo qui;
  fs::path archivio = qui.radice / "mia-posta";
  backupprova::Scrivi(archivio, {{"vecchio.eml", "di prima"}});
  backupprova::Scrivi(qui.dati / "calendario", {{"vecchio.ics", "vecchio"}});
  ScriviImpostazioni(qui.config / "settings.json", archivio.string());
  veltest::ScriviFile(qui.config / "accounts.json", "[\"vecchi\"]");

  // With nothing prepared, completion returns no value; the checks further down show the live data
  // still in place.
  EXPECT_FALSE(VelBackup::CompletaRipristino(qui.Percorsi(archivio)).has_value());
  // Preparation returns the same description as the export and works only in the staging folder.
  EXPECT_EQ(VelBackup::PreparaRipristino(zip, qui.dati), info);
  EXPECT_TRUE(VelBackup::RipristinoInAttesa(qui.dati));
  EXPECT_EQ(backupprova::Leggi(archivio), (Albero{{"vecchio.eml", "di prima"}})) << "the live archive is untouched";

  auto prima = VelBackup::CompletaRipristino(qui.Percorsi(archivio));
  ASSERT_TRUE(prima.has_value());
  EXPECT_TRUE(fs::path(*prima).filename().string().starts_with("prima-del-ripristino-"));
  // Compares lengths only, 21 characters of prefix plus 15 of date and time, since the moment
  // itself is not known to the test.
  EXPECT_EQ(fs::path(*prima).filename().string().size(), std::string("prima-del-ripristino-yyyyMMdd-HHmmss").size());
  EXPECT_EQ(backupprova::Leggi(archivio), (Albero{{"nuovo.eml", "dal backup"}, {".wmail/t", "tabella nuova"}}));
  EXPECT_EQ(backupprova::Leggi(qui.dati / "calendario"), (Albero{{"cal.ics", "BEGIN:VCALENDAR"}}));
  EXPECT_EQ(veltest::LeggiFile(qui.config / "accounts.json"), "[\"nuovi\"]");
  // The settings come from the backup, but with this computer's archive folder put back in them.
  // Without that the program would open the other computer's path.
  EXPECT_EQ(VelSettings::Carica((qui.config / "settings.json").string()).CartellaArchivio(), archivio.string());
  // The old data is found under fixed names, `posta` and `calendario`, even though the live
  // archive was called mia-posta.
  EXPECT_EQ(backupprova::Leggi(fs::path(*prima) / "posta"), (Albero{{"vecchio.eml", "di prima"}}));
  EXPECT_EQ(backupprova::Leggi(fs::path(*prima) / "calendario"), (Albero{{"vecchio.ics", "vecchio"}}));
  EXPECT_EQ(veltest::LeggiFile(fs::path(*prima) / "accounts.json"), "[\"vecchi\"]");
  EXPECT_FALSE(fs::exists(qui.dati / "ripristino"));
  // The staging folder is gone, so a further call has nothing to do and must not set the restored
  // data aside.
  EXPECT_FALSE(VelBackup::CompletaRipristino(qui.Percorsi(archivio)).has_value());
}

TEST(VelBackup, ABackupWithoutCalendarsLeavesAnEmptyCalendarStore) {
  Profilo p;
  backupprova::Scrivi(p.dati / "posta", {{"a.eml", "a"}});
  fs::path zip = p.radice / "b.zip";
  (void)VelBackup::Esporta(zip, p.Percorsi(), 1, 0);
  for (const auto& v : backupprova::VociZip(zip)) EXPECT_FALSE(v.nome.starts_with("calendario")) << v.nome;
  // Written after the export, so the backup knows nothing of it and the restore meets a calendar
  // that it has no replacement for.
  backupprova::Scrivi(p.dati / "calendario", {{"c.ics", "c"}});
  (void)VelBackup::PreparaRipristino(zip, p.dati);
  // A second preparation replaces the first.
  veltest::ScriviFile(p.dati / "ripristino/posta/resto-di-prima.eml", "x");
  (void)VelBackup::PreparaRipristino(zip, p.dati);
  // Leftovers of an earlier preparation would otherwise be restored as if they came from this
  // backup.
  EXPECT_FALSE(fs::exists(p.dati / "ripristino/posta/resto-di-prima.eml"));
  auto prima = VelBackup::CompletaRipristino(p.Percorsi());
  ASSERT_TRUE(prima);
  // A missing calendar part means "no calendars": the live folder is moved aside, not kept, and no
  // new one is put in its place.
  EXPECT_FALSE(fs::exists(p.dati / "calendario"));
  EXPECT_EQ(backupprova::Leggi(fs::path(*prima) / "calendario"), (Albero{{"c.ics", "c"}}));

  (void)VelBackup::PreparaRipristino(zip, p.dati);
  // Giving up removes the whole staging folder, marker included, so the next start finds no
  // restore waiting.
  VelBackup::AnnullaRipristino(p.dati);
  EXPECT_FALSE(fs::exists(p.dati / "ripristino"));
  EXPECT_FALSE(VelBackup::RipristinoInAttesa(p.dati));
}

TEST(VelBackup, HostileArchivesAreRefusedOrBoundedAndWriteNothingOutsideStaging) {
  veltest::CartellaTemporanea t;
  struct Caso {
    // Serves both as the argument of the script and as the name of the case's own folder, which
    // keeps the cases apart.
    std::string caso;
    std::string errore;  // beginning of the failure's text; empty: preparation succeeds
    Albero staging;      // what the staging folder then holds besides the description and "pronto"
  } casi[] = {
      {"risale", "percorso non valido nel backup: posta/../../fuori.txt", {}},
      {"risale-in-fondo", "percorso non valido nel backup: ", {}},
      {"assoluto", "", {{"posta/ok.eml", "ok"}}},
      {"simbolico", "voce non ammessa nel backup: posta/link", {}},
      {"simbolico-file", "voce non ammessa nel backup: config/settings.json", {}},
      {"doppio", "voce doppia nel backup: posta/a.eml", {}},
      {"dimensione-minore", "voce danneggiata nel backup: posta/bugia.eml", {}},
      {"dimensione-maggiore", "", {}},
      {"bomba", "spazio su disco insufficiente per il ripristino", {}},
      {"estranee", "", {{"posta/buona.eml", "buona"}}},
  };
  // The free space is given by a function, so the test sets it to 150 × 1048576 = 157286400 bytes
  // instead of depending on the real disk.
  VelLimitiRipristino limiti;
  // The file system offers 150 MiB: the 200 MiB bomb does not fit, everything else does.
  limiti.SpazioLibero = [](const fs::path&) { return std::optional<uint64_t>(150ull << 20); };
  for (const auto& c : casi) {
    fs::path dati = t / c.caso / "dati";
    fs::path canarino = t / c.caso / "canarino";
    fs::create_directories(dati);
    fs::create_directories(canarino);
    fs::path zip = ZipOstile(t / c.caso, c.caso);
    std::string messaggio = MessaggioDi([&] { (void)VelBackup::PreparaRipristino(zip, dati, {}, {}, limiti); });
    // Three outcomes are told apart: success with exact staging contents, the short file that may
    // be refused with either of two texts, and a refusal whose text has a known beginning.
    if (c.errore.empty() && c.caso != "dimensione-maggiore") {
      EXPECT_EQ(messaggio, "<nessun errore>") << c.caso;
      Albero atteso = c.staging;
      // The description and the marker are copied from what was staged, so their contents are not
      // checked but their presence is: a missing file gives an empty entry here, and the
      // comparison below then fails.
      atteso["velastro-backup.json"] = backupprova::Leggi(dati / "ripristino")["velastro-backup.json"];
      atteso["pronto"] = backupprova::Leggi(dati / "ripristino")["pronto"];
      EXPECT_EQ(backupprova::Leggi(dati / "ripristino"), atteso) << c.caso;
    } else if (c.caso == "dimensione-maggiore") {
      // A file shorter than its declared size is either refused by the ZIP reader or by the count.
      EXPECT_NE(messaggio, "<nessun errore>") << c.caso;
      EXPECT_FALSE(VelBackup::RipristinoInAttesa(dati)) << c.caso;
    } else {
      // Only the beginning is compared, since some cases list just the fixed part of the text and
      // the message may go on with the entry's path.
      EXPECT_TRUE(messaggio.starts_with(c.errore)) << c.caso << ": " << messaggio;
      EXPECT_FALSE(VelBackup::RipristinoInAttesa(dati)) << c.caso;
    }
    // An empty folder next to the data folder; a file or link that appears in it was written
    // through an entry that left the staging folder.
    EXPECT_TRUE(backupprova::Leggi(canarino).empty()) << c.caso;
    // Nothing beside the staging folder, the canary and the ZIP itself.
    std::set<std::string> figli;
    for (const auto& e : fs::directory_iterator(t / c.caso)) figli.insert(e.path().filename().string());
    EXPECT_EQ(figli, (std::set<std::string>{"dati", "canarino", c.caso + ".zip"})) << c.caso;
    std::set<std::string> inDati;
    for (const auto& e : fs::directory_iterator(dati)) inDati.insert(e.path().filename().string());
    // A refused archive may leave its staging folder behind, without the marker, or none at all.
    // Nothing else may appear in the data folder.
    EXPECT_TRUE(inDati.empty() || inDati == std::set<std::string>{"ripristino"}) << c.caso;
    // The iterator does not follow links to folders, so a link that was unpacked would be seen
    // here as itself.
    for (auto it = fs::recursive_directory_iterator(dati); it != fs::recursive_directory_iterator(); ++it)
      EXPECT_FALSE(it->is_symlink()) << c.caso << ": " << it->path();
  }
  // An absolute path, outside the folders checked above; it is looked at once, after all the cases
  // have run.
  EXPECT_FALSE(fs::exists("/tmp/velastro-assoluto-fuori.txt"));
}

TEST(VelBackup, RestoresAZip64ArchiveWithMoreThan65535Entries) {
  veltest::CartellaTemporanea t;
  fs::path zip = ZipOstile(t.Percorso(), "zip64");
  (void)VelBackup::PreparaRipristino(zip, t / "dati");
  // Exactly these three mails are staged, and no `extra` folder is made beside them.
  EXPECT_EQ(backupprova::Leggi(t / "dati/ripristino/posta"), (Albero{{"m/0.eml", "m0"}, {"m/1.eml", "m1"}, {"m/2.eml", "m2"}}));
  EXPECT_FALSE(fs::exists(t / "dati/ripristino/extra"));
}

// The state after a completed restore, whatever was interrupted on the way.
void ControllaRipristinato(const Profilo& p, const fs::path& archivio) {
  // An exact comparison: an old mail still among the new ones, or a new one lost on the way, fails
  // it alike.
  EXPECT_EQ(backupprova::Leggi(archivio), (Albero{{"nuovo.eml", "nuovo"}, {"sub/n2.eml", "n2"}}));
  EXPECT_EQ(backupprova::Leggi(p.dati / "calendario"), (Albero{{"n.ics", "nuovo"}}));
  EXPECT_EQ(veltest::LeggiFile(p.config / "accounts.json"), "nuovi");
  // Holds for a resumed restore as well: the local archive folder must survive even if the kill
  // came between setting the old settings aside and writing the new ones.
  EXPECT_EQ(VelSettings::Carica((p.config / "settings.json").string()).CartellaArchivio(), archivio.string());
  // The chat folder the backup holds comes back; the one it does not hold stays as it was.
  EXPECT_EQ(backupprova::Leggi(p.dati / "irc"), (Albero{{"irc.json", "server nuovi"}, {"#prova.log", "riga nuova"}}));
  EXPECT_EQ(backupprova::Leggi(p.dati / "xmpp"), (Albero{{"xmpp.json", "account di qui"}}));
  EXPECT_FALSE(fs::exists(p.dati / "ripristino"));
  std::vector<fs::path> prime;
  for (const auto& e : fs::directory_iterator(p.dati))
    if (e.path().filename().string().starts_with("prima-del-ripristino-")) prime.push_back(e.path());
  // A resumed completion must go on with the set-aside folder it began. A second one would split
  // the old data between two places. The assertion also guards the uses of `prime[0]` below.
  ASSERT_EQ(prime.size(), 1u);
  EXPECT_EQ(backupprova::Leggi(prime[0] / "posta"), (Albero{{"vecchio.eml", "vecchio"}, {"sub/v2.eml", "v2"}}));
  EXPECT_EQ(backupprova::Leggi(prime[0] / "calendario"), (Albero{{"v.ics", "vecchio"}}));
  EXPECT_EQ(veltest::LeggiFile(prime[0] / "accounts.json"), "vecchi");
  EXPECT_EQ(backupprova::Leggi(prime[0] / "irc"), (Albero{{"irc.json", "server vecchi"}}));
  // The chat folder that was not replaced was not moved either, so it has no copy among the old
  // data.
  EXPECT_FALSE(fs::exists(prime[0] / "xmpp"));
}

// Kills the completion at every step in turn; the next start must finish it without losing
// either the restored or the set-aside data. With `altroDisco` the archive lives on another file
// system than the data folder, so its exchanges are copies.
void UccidiOgniPasso(bool altroDisco) {
  backupprova::CartellaAltroDisco disco;
  // GTEST_SKIP returns from this function, and its caller does nothing more after it.
  if (altroDisco && disco.Percorso().empty()) GTEST_SKIP() << "no second file system (/dev/shm)";
  Profilo sorgente;
  backupprova::Scrivi(sorgente.dati / "posta", {{"nuovo.eml", "nuovo"}, {"sub/n2.eml", "n2"}});
  backupprova::Scrivi(sorgente.dati / "calendario", {{"n.ics", "nuovo"}});
  ScriviImpostazioni(sorgente.config / "settings.json", "/altra/macchina");
  veltest::ScriviFile(sorgente.config / "accounts.json", "nuovi");
  backupprova::Scrivi(sorgente.dati / "irc", {{"irc.json", "server nuovi"}, {"#prova.log", "riga nuova"}});
  // Having no files, it adds nothing to the backup, so the restore must leave the live `xmpp`
  // alone.
  fs::create_directories(sorgente.dati / "xmpp");  // a service without accounts: an empty folder
  fs::path zip = sorgente.radice / "b.zip";
  (void)VelBackup::Esporta(zip, sorgente.Percorsi(), 0, 0);

  bool completato = false;
  // Each round kills one step later. With ten steps, rounds 0 to 9 are killed and round 10 runs to
  // its end, which stops the loop. The limit of 200 keeps a completion that never ends by itself
  // from looping for ever.
  for (int passo = 0; !completato && passo < 200; ++passo) {
    Profilo p;
    // The profile is new in each round but the second disk is shared, so the archive there needs a
    // name of its own for each round.
    fs::path archivio = altroDisco ? disco.Percorso() / ("posta-" + std::to_string(passo)) : p.dati / "posta";
    backupprova::Scrivi(archivio, {{"vecchio.eml", "vecchio"}, {"sub/v2.eml", "v2"}});
    backupprova::Scrivi(p.dati / "calendario", {{"v.ics", "vecchio"}});
    ScriviImpostazioni(p.config / "settings.json", archivio.string());
    veltest::ScriviFile(p.config / "accounts.json", "vecchi");
    backupprova::Scrivi(p.dati / "irc", {{"irc.json", "server vecchi"}});
    backupprova::Scrivi(p.dati / "xmpp", {{"xmpp.json", "account di qui"}});
    (void)VelBackup::PreparaRipristino(zip, p.dati);
    // The child works on the same files as the test, so what it had done when killed is what the
    // parent finds on disk. The hook is set only in the child.
    bool ucciso = backupprova::UccisoAlPasso(passo, [&] { (void)VelBackup::CompletaRipristino(p.Percorsi(archivio)); });
    if (!ucciso) completato = true;
    // A kill near the end can come when the staging folder is already gone; then nothing waits,
    // and the second completion finds nothing to do.
    if (ucciso) {
      // The next start: a restore still waits and completes.
      EXPECT_TRUE(VelBackup::RipristinoInAttesa(p.dati) || !fs::exists(p.dati / "ripristino")) << "step " << passo;
      (void)VelBackup::CompletaRipristino(p.Percorsi(archivio));
    }
    SCOPED_TRACE("killed at step " + std::to_string(passo));
    // Checked for the round that was not killed too, so an undisturbed restore is held to the same
    // end state.
    ControllaRipristinato(p, archivio);
  }
  // Fails if no round ran to its end within the limit, since some steps would then have gone
  // untried.
  EXPECT_TRUE(completato);
}

// A completion that fails after the archive was set aside (the start then goes on and opens an
// empty archive, which that session fills): the next start completes the restore and keeps what
// the session wrote beside the set-aside data, for each place the failure can leave behind.
TEST(VelBackup, WhatASessionWroteAfterAFailedCompletionIsSetAsideNotDropped) {
  Profilo sorgente;
  backupprova::Scrivi(sorgente.dati / "posta", {{"nuovo.eml", "nuovo"}});
  backupprova::Scrivi(sorgente.dati / "calendario", {{"n.ics", "nuovo"}});
  ScriviImpostazioni(sorgente.config / "settings.json", "/altra/macchina");
  veltest::ScriviFile(sorgente.config / "accounts.json", "nuovi");
  fs::path zip = sorgente.radice / "b.zip";
  (void)VelBackup::Esporta(zip, sorgente.Percorsi(), 0, 0);
  // Which exchange fails (counted from 0: archive, calendars, settings, accounts).
  for (int guasto = 0; guasto < 4; ++guasto) {
    SCOPED_TRACE("failing after set-aside " + std::to_string(guasto));
    Profilo p;
    backupprova::Scrivi(p.dati / "posta", {{"vecchio.eml", "vecchio"}});
    backupprova::Scrivi(p.dati / "calendario", {{"v.ics", "vecchio"}});
    ScriviImpostazioni(p.config / "settings.json", (p.dati / "posta").string());
    veltest::ScriviFile(p.config / "accounts.json", "vecchi");
    (void)VelBackup::PreparaRipristino(zip, p.dati);
    int n = 0;
    // Only the points named "messo-da-parte" are counted, as the && skips the increment for
    // others. With `guasto` 2 the first two pass and the third, for the settings, throws when the
    // old file is already aside and the new one not yet in place.
    velbackup_detail::PuntoProva = [&](std::string_view nome) {
      if (nome == "messo-da-parte" && n++ == guasto) throw WErroreIO("disco pieno");
    };
    EXPECT_EQ(MessaggioDi([&] { (void)VelBackup::CompletaRipristino(p.Percorsi()); }), "disco pieno");
    // The hook holds references to `n` and `guasto`, which end with the round, so it must be
    // cleared before they do.
    velbackup_detail::PuntoProva = nullptr;
    ASSERT_TRUE(VelBackup::RipristinoInAttesa(p.dati));
    // The session that follows writes into the place left empty.
    const fs::path luoghi[4] = {p.dati / "posta" / "sessione.eml", p.dati / "calendario" / "sessione.ics",
                                p.config / "settings.json", p.config / "accounts.json"};
    fs::create_directories(luoghi[guasto].parent_path());
    veltest::ScriviFile(luoghi[guasto], "scritto dopo");
    // The second completion finds the old data already set aside and a new file in the live place,
    // and must deal with both.
    ASSERT_TRUE(VelBackup::CompletaRipristino(p.Percorsi()).has_value());
    EXPECT_EQ(backupprova::Leggi(p.dati / "posta"), (Albero{{"nuovo.eml", "nuovo"}}));
    EXPECT_EQ(backupprova::Leggi(p.dati / "calendario"), (Albero{{"n.ics", "nuovo"}}));
    EXPECT_EQ(veltest::LeggiFile(p.config / "accounts.json"), "nuovi");
    std::vector<fs::path> prime;
    for (const auto& e : fs::directory_iterator(p.dati))
      if (e.path().filename().string().starts_with("prima-del-ripristino-")) prime.push_back(e.path());
    // Both completions must use the same set-aside folder.
    ASSERT_EQ(prime.size(), 1u);
    // What was set aside first keeps the plain name; the session's data may not replace it or be
    // mixed into it.
    EXPECT_EQ(backupprova::Leggi(prime[0] / "posta"), (Albero{{"vecchio.eml", "vecchio"}}));
    EXPECT_EQ(veltest::LeggiFile(prime[0] / "accounts.json"), "vecchi");
    // What the session wrote gets "-dopo" after the name, for a folder as for a file: with
    // `guasto` 0 the mail ends in posta-dopo/sessione.eml, with 3 the accounts in
    // accounts.json-dopo.
    const char* nomi[4] = {"posta-dopo/sessione.eml", "calendario-dopo/sessione.ics", "settings.json-dopo",
                           "accounts.json-dopo"};
    ASSERT_TRUE(fs::exists(prime[0] / nomi[guasto]));
    EXPECT_EQ(veltest::LeggiFile(prime[0] / nomi[guasto]), "scritto dopo");
  }
}

// The archive is inside the data folder, so both are on one file system.
TEST(VelBackup, ARestoreKilledAtAnyStepCompletesAtTheNextStart) { UccidiOgniPasso(false); }

// Skipped when /dev/shm is missing, not writable or on the same file system as the temporary
// folder.
TEST(VelBackup, AnArchiveOnAnotherFileSystemRestoresEvenWhenKilled) { UccidiOgniPasso(true); }

}  // namespace velbackup_test

namespace velbackup_test {

// A backup cut short (a copy that stopped, a full stick) at any length, or with bytes spoiled inside
// one entry, never prepares a restore: the preparation fails with a text and nothing waits for the
// next start (what was staged so far is left without its marker).
TEST(VelBackup, ATruncatedOrSpoiledBackupNeverPreparesARestore) {
  Profilo p;
  Albero posta;
  // Bodies that do not shrink much, so that the middle of the file falls inside an entry's data.
  uint32_t seme = 7;
  for (int i = 0; i < 40; ++i) {
    std::string corpo;
    // A fixed generator with a fixed start, so each run makes the same bodies. A letter out of 26
    // carries about 4.7 bits of the 8 it takes, which leaves compression little to gain.
    for (int k = 0; k < 3000; ++k) corpo.push_back(static_cast<char>('a' + ((seme = seme * 1103515245u + 12345u) >> 16) % 26));
    posta["INBOX/" + std::to_string(i) + ".eml"] = "Subject: " + std::to_string(i) + "\r\n\r\n" + corpo;
  }
  backupprova::Scrivi(p.dati / "posta", posta);
  ScriviImpostazioni(p.config / "settings.json", std::nullopt);
  const fs::path zip = p.radice / "backup.zip";
  (void)VelBackup::Esporta(zip, p.Percorsi(), 40, 0);
  const std::string intero = veltest::LeggiFile(zip);
  // Also keeps the subtractions below from wrapping round, as the sizes are unsigned.
  ASSERT_GT(intero.size(), 4000u);

  struct Caso {
    std::string caso, byte, testo;  // the failure's text begins with `testo`
  };
  // The record that closes a ZIP takes at least 22 bytes. Cutting 23 removes all of it and a byte
  // more, cutting 1 leaves it incomplete, and the shorter lengths lose the directory too or, at 0,
  // everything.
  std::vector<Caso> casi;
  // Without its directory at the end the file holds no description this program can find.
  for (size_t n : {size_t{0}, size_t{30}, intero.size() / 4, intero.size() / 2, intero.size() - 200, intero.size() - 23,
                   intero.size() - 1})
    casi.push_back({"tagliato a " + std::to_string(n), intero.substr(0, n), "il file non è un backup di Velastro"});
  // Compressed bytes spoiled in the middle of the file, its directory intact: the entry is named, in
  // the program's words, not the ZIP library's.
  std::string rovinato = intero;
  // XOR with a value other than zero changes each of the 64 bytes. The length stays the same, so
  // the positions in the directory still hold and the damage is met only when the entry is read.
  for (size_t i = rovinato.size() / 2; i < rovinato.size() / 2 + 64; ++i) rovinato[i] = static_cast<char>(rovinato[i] ^ 0x5A);
  casi.push_back({"rovinato", rovinato, "voce danneggiata nel backup: posta/INBOX/"});

  for (const auto& [caso, byte, testo] : casi) {
    SCOPED_TRACE(caso);
    // A data folder for each case, so a marker left by one could not be taken for another's. The
    // damaged ZIP itself is overwritten each time.
    const fs::path dati = p.radice / "prove" / caso;
    fs::create_directories(dati);
    const fs::path rotto = p.radice / "rotto.zip";
    veltest::ScriviFile(rotto, byte);
    const std::string messaggio = MessaggioDi([&] { (void)VelBackup::PreparaRipristino(rotto, dati); });
    EXPECT_TRUE(messaggio.starts_with(testo)) << messaggio;
    EXPECT_EQ(messaggio.find("ZIP"), std::string::npos) << messaggio;
    // The damaged entry is met after other files may have been staged, so it is the missing
    // marker, not an empty folder, that keeps the next start from restoring a part.
    EXPECT_FALSE(VelBackup::RipristinoInAttesa(dati));
  }
}

}  // namespace velbackup_test
