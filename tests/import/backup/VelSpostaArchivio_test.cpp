/*
 * Exercises moving a mail archive folder to a new place, against real temporary folders and, where
 * one is available, a second file system. The path under test runs from Controlla, which refuses
 * unsuitable targets, through a booking file written by Prenota and read by InAttesa, to Esegui,
 * which does the move, and Riprendi, which settles a move that was cut short. Most move tests
 * compare whole folder trees before and after, so a lost, altered or leftover file shows up. The
 * kill tests at the end repeat the move with a break at one step after another. Tests that need a
 * second disk skip themselves when there is none.
 */
#include "import/backup/VelSpostaArchivio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stop_token>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "tests/import/backup/BackupProva.h"
#include "tests/support/VelTest.h"

namespace velspostaarchivio_test {

namespace fs = std::filesystem;
using backupprova::Albero;

// The five files hold 3, 7, 70000, 5 and 7 bytes, 70022 in all, which is the total the last
// progress report has to give. Mail and the .wmail folder are both present, so a comparison with
// this tree covers the two kinds together.
const Albero kArchivio = {{"Posta in arrivo/1.eml", "uno"},
                          {"Posta in arrivo/2.eml", "due due"},
                          {"Inviata/3.eml", std::string(70000, 's')},
                          {".wmail/tabella", "righe"},
                          {".wmail/indice/termini", "termini"}};

// Both paths are normalised because the booking read back by InAttesa is compared with this value;
// a trailing slash given to Prenota must not make the two differ.
VelSpostamento Prenotazione(const fs::path& da, const fs::path& a) {
  return {VelSpostaArchivio::Normalizza(da.string()), VelSpostaArchivio::Normalizza(a.string())};
}

// Several targets break more than one rule, and the expected text shows which check answers first.
// The parent folder, for example, is also not empty, yet the answer is that it contains the
// current archive.
TEST(VelSpostaArchivio, ChecksRefuseInTheirOrder) {
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "posta", {{"a.eml", std::string(1000, 'a')}});
  // The upper-case suffix is deliberate: a folder holding nothing but a lock file counts as empty,
  // and the suffix is matched without regard to case.
  backupprova::Scrivi(t / "solo-blocco", {{"x.LOCK", ""}});
  // The extra file beside .wmail would by itself give the "choose an empty folder" text; the
  // message about an existing archive has to win.
  backupprova::Scrivi(t / "con-wmail", {{".wmail/t", "t"}, {"altro", "x"}});
  backupprova::Scrivi(t / "con-file", {{"nota.txt", "x"}});
  // A subfolder is enough to make a target not empty, even when it holds no file.
  fs::create_directories(t / "con-cartella/vuota");
  // Links that lead to the archive, into it, or above it.
  fs::create_directories(t / "altrove");
  fs::create_directory_symlink(t / "posta", t / "altrove/alla-posta");
  // This link leads to the parent of the archive. So altrove/sopra/vuota really means a sibling of
  // posta and is accepted, while altrove/sopra itself is the containing folder and is refused.
  // Comparing the paths as text would miss the second case.
  fs::create_directory_symlink(t.Percorso(), t / "altrove/sopra");
  struct Caso {
    std::string nuova;
    // No value means the target is accepted; otherwise this is the exact text shown to the user.
    std::optional<std::string> atteso;
  } casi[] = {
      {(t / "posta").string() + "/", "È già la cartella della posta."},
      {(t / "posta/dentro").string(), "La cartella nuova non può stare dentro quella attuale."},
      {t.Percorso().string(), "La cartella nuova non può contenere quella attuale."},
      {(t / "con-wmail").string(), "Quella cartella contiene già un archivio di Velastro: scegline una vuota."},
      {(t / "con-file").string(), "Scegli una cartella vuota (o creane una nuova)."},
      {(t / "con-cartella").string(), "Scegli una cartella vuota (o creane una nuova)."},
      {(t / "solo-blocco").string(), std::nullopt},
      {(t / "nuova/non/ancora").string(), std::nullopt},
      {(t / "posta-bis").string(), std::nullopt},  // a sibling whose name begins like the archive's
      {(t / "altrove/alla-posta").string(), "È già la cartella della posta."},
      {(t / "altrove/alla-posta/nuova").string(), "La cartella nuova non può stare dentro quella attuale."},
      {(t / "altrove/sopra/vuota").string(), std::nullopt},
      {(t / "altrove/sopra").string(), "La cartella nuova non può contenere quella attuale."},
  };
  for (const auto& c : casi)
    EXPECT_EQ(VelSpostaArchivio::Controlla((t / "posta").string(), c.nuova), c.atteso) << c.nuova;
}

TEST(VelSpostaArchivio, FreeSpaceOnAnotherDiskNeedsTheSizePlus64MiB) {
  backupprova::CartellaAltroDisco disco;
  if (disco.Percorso().empty()) GTEST_SKIP() << "no second file system (/dev/shm)";
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "posta", {{"a.eml", std::string(1000, 'a')}, {"b.lock", std::string(24, 'b')}});
  // 1000 bytes of mail plus 24 of the lock file make 1024, and 67108864 is 64 MiB. The lock file
  // is counted here although a move leaves it behind.
  const uint64_t serve = 1024 + 67'108'864;
  auto con = [](uint64_t libero) {
    return [libero](const fs::path&) { return std::optional<uint64_t>(libero); };
  };
  EXPECT_EQ(VelSpostaArchivio::Controlla((t / "posta").string(), (disco.Percorso() / "n").string(), con(serve)),
            std::nullopt);
  // One byte short is refused. The text names the archive size alone, 1 KB, without the 64 MiB
  // margin, and the 67109887 free bytes appear as 64,0 MB, so the two figures in the message do
  // not look contradictory by mistake: the margin explains them.
  EXPECT_EQ(VelSpostaArchivio::Controlla((t / "posta").string(), (disco.Percorso() / "n").string(), con(serve - 1)),
            "Spazio insufficiente: servono 1 KB, sul disco ne restano 64,0 MB.");
  // Free space that cannot be determined does not block the move.
  EXPECT_EQ(VelSpostaArchivio::Controlla((t / "posta").string(), (disco.Percorso() / "n").string(),
                                         [](const fs::path&) { return std::optional<uint64_t>(); }),
            std::nullopt);
  // On one disk the space is not asked.
  EXPECT_EQ(VelSpostaArchivio::Controlla((t / "posta").string(), (t / "n").string(), con(0)), std::nullopt);
}

TEST(VelSpostaArchivio, SizeTexts) {
  EXPECT_EQ(VelSpostaArchivio::DimensioneTesto(1023), "1023 B");
  // 1048575 bytes are 1023.999 KB; the value is cut, not rounded up to 1024 KB. From one MB on
  // there is one decimal, written with a comma.
  EXPECT_EQ(VelSpostaArchivio::DimensioneTesto(1024 * 1024 - 1), "1023 KB");
  EXPECT_EQ(VelSpostaArchivio::DimensioneTesto(1572864), "1,5 MB");
}

TEST(VelSpostaArchivio, BookingFileRoundTripsAndMalformedCountsAsNone) {
  veltest::CartellaTemporanea t;
  EXPECT_EQ(VelSpostaArchivio::InAttesa(t / "dati"), std::nullopt);
  // The data folder does not exist yet, so Prenota has to create it before it writes the booking.
  VelSpostaArchivio::Prenota(t / "dati", (t / "posta/").string(), (t / "nuova").string());
  EXPECT_EQ(VelSpostaArchivio::InAttesa(t / "dati"), Prenotazione(t / "posta", t / "nuova"));
  // Cut off in the middle of the JSON, as after an interrupted write. It must read as no booking
  // instead of raising an error.
  veltest::ScriviFile(t / "dati/sposta-archivio.json", "{\"Da\": ");
  EXPECT_EQ(VelSpostaArchivio::InAttesa(t / "dati"), std::nullopt);
  VelSpostaArchivio::Annulla(t / "dati");
  EXPECT_FALSE(fs::exists(t / "dati/sposta-archivio.json"));
  // Cancelling with no booking file left must pass quietly.
  VelSpostaArchivio::Annulla(t / "dati");
}

// Moves kArchivio (with a lock file) from `da` to `a` and checks the result either way.
void SpostaEControlla(const fs::path& da, const fs::path& a) {
  backupprova::Scrivi(da, kArchivio);
  // Written after kArchivio and kept out of it, so that the comparison with the new folder also
  // proves that the lock was not carried over.
  backupprova::Scrivi(da, {{"Posta in arrivo/cartella.lock", "blocco"}});
  fs::create_directories(da / "vuota/vuota");
  std::vector<std::pair<int64_t, int64_t>> passi;
  auto esito = VelSpostaArchivio::Esegui(Prenotazione(da, a), [&](int64_t f, int64_t t) { passi.emplace_back(f, t); });
  EXPECT_EQ(esito, std::nullopt);
  EXPECT_EQ(backupprova::Leggi(a), kArchivio);
  // The lock file stays and keeps its folder (and so the old archive folder) alive.
  EXPECT_EQ(backupprova::Leggi(da), (Albero{{"Posta in arrivo/cartella.lock", "blocco"}}));
  EXPECT_FALSE(fs::exists(da / "vuota"));
  EXPECT_FALSE(fs::exists(da / ".wmail"));
  // One report per moved file, so five; the lock file produces none. This is an ASSERT because
  // back() below needs a non-empty list.
  ASSERT_EQ(passi.size(), kArchivio.size());
  int64_t totale = 0;
  for (const auto& [k, v] : kArchivio) totale += static_cast<int64_t>(v.size());
  EXPECT_EQ(passi.back(), std::make_pair(totale, totale));
  // The move is done, but the lock keeps the old folder in existence, and the answer is Nessuna.
  // Where the old folder is gone, as in the kill tests, the same call answers Completato.
  EXPECT_EQ(VelSpostaArchivio::Riprendi(Prenotazione(da, a)), VelRipresaSpostamento::Nessuna);
}

TEST(VelSpostaArchivio, MovesOnOneDiskByRenaming) {
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "posta", {{"a.eml", "a"}});
  struct stat prima {};
  ASSERT_EQ(stat((t / "posta/a.eml").c_str(), &prima), 0);
  SpostaEControlla(t / "vecchia", t / "nuova/posta");
  // The second path does not exist yet, so the answer has to come from a folder above it.
  ASSERT_TRUE(VelSpostaArchivio::StessoDisco((t / "vecchia").string(), (t / "nuova/non-ancora").string()));
  // A rename keeps the inode.
  veltest::CartellaTemporanea u;
  backupprova::Scrivi(u / "da", {{"x.eml", "x"}});
  struct stat s1 {}, s2 {};
  ASSERT_EQ(stat((u / "da/x.eml").c_str(), &s1), 0);
  ASSERT_EQ(VelSpostaArchivio::Esegui(Prenotazione(u / "da", u / "a")), std::nullopt);
  ASSERT_EQ(stat((u / "a/x.eml").c_str(), &s2), 0);
  EXPECT_EQ(s1.st_ino, s2.st_ino);
  // With no lock file to hold it, the old archive folder itself goes too.
  EXPECT_FALSE(fs::exists(u / "da"));
}

TEST(VelSpostaArchivio, MovesAcrossDisksByCopyingWithTimes) {
  backupprova::CartellaAltroDisco disco;
  if (disco.Percorso().empty()) GTEST_SKIP() << "no second file system (/dev/shm)";
  veltest::CartellaTemporanea t;
  ASSERT_FALSE(VelSpostaArchivio::StessoDisco(t.Percorso().string(), disco.Percorso().string()));
  backupprova::Scrivi(t / "v", {{"m.eml", "m"}});
  // The first entry leaves the access time alone; the second sets the modification time to a fixed
  // past second, which a copy made now could not have by chance.
  struct timespec tempi[2] = {{0, UTIME_OMIT}, {1'500'000'000, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (t / "v/m.eml").c_str(), tempi, 0), 0);
  ASSERT_EQ(VelSpostaArchivio::Esegui(Prenotazione(t / "v", disco.Percorso() / "v")), std::nullopt);
  struct stat copia {};
  ASSERT_EQ(stat((disco.Percorso() / "v/m.eml").c_str(), &copia), 0);
  EXPECT_EQ(copia.st_mtim.tv_sec, 1'500'000'000);
  // The copy is readable and writable by its owner alone.
  EXPECT_EQ(copia.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(t / "v"));
  SpostaEControlla(t / "vecchia", disco.Percorso() / "nuova");
}

TEST(VelSpostaArchivio, AFailedVerificationRemovesEveryCopyAndKeepsTheSources) {
  backupprova::CartellaAltroDisco disco;
  if (disco.Percorso().empty()) GTEST_SKIP() << "no second file system (/dev/shm)";
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "posta", kArchivio);
  fs::path a = disco.Percorso() / "nuova";
  // A copy that changes size after it was written: the verification sees it.
  int n = 0;
  // The hook runs inside Esegui at named points. At the second "file" point it overwrites a copy
  // with 7 bytes where the source has 3, which the size comparison must notice.
  velbackup_detail::PuntoProva = [&](std::string_view punto) {
    if (punto == "file" && ++n == 2) veltest::ScriviFile(a / "Posta in arrivo/1.eml", "diverso");
  };
  auto esito = VelSpostaArchivio::Esegui(Prenotazione(t / "posta", a));
  // Reset before the first ASSERT, which may leave the test early: the hook is global and refers
  // to the local variables n and a.
  velbackup_detail::PuntoProva = nullptr;
  ASSERT_TRUE(esito.has_value());
  EXPECT_TRUE(esito->starts_with(Testi::ArchivioVerificaFallita() + " ")) << *esito;
  EXPECT_EQ(backupprova::Leggi(t / "posta"), kArchivio);
  EXPECT_EQ(backupprova::Leggi(a), Albero{});
}

TEST(VelSpostaArchivio, CancellingMovesEverythingBack) {
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "posta", kArchivio);
  std::stop_source fermo;
  // The stop is requested from within the first progress report, when the move is already under
  // way, so what was moved by then has to return.
  auto esito = VelSpostaArchivio::Esegui(Prenotazione(t / "posta", t / "nuova"),
                                         [&](int64_t, int64_t) { fermo.request_stop(); }, fermo.get_token());
  EXPECT_EQ(esito, Testi::ArchivioSpostamentoInterrotto());
  EXPECT_EQ(backupprova::Leggi(t / "posta"), kArchivio);
  EXPECT_EQ(backupprova::Leggi(t / "nuova"), Albero{});
}

TEST(VelSpostaArchivio, NeverReplacesAFileAlreadyInTheTarget) {
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "posta", kArchivio);
  // Controlla would refuse this target, so Esegui is called directly. A plain rename replaces an
  // existing file silently; the move itself must notice the clash, bring back its own files and
  // leave this one as it was.
  backupprova::Scrivi(t / "nuova", {{"Inviata/3.eml", "non mio"}});
  auto esito = VelSpostaArchivio::Esegui(Prenotazione(t / "posta", t / "nuova"));
  ASSERT_TRUE(esito.has_value());
  EXPECT_EQ(backupprova::Leggi(t / "posta"), kArchivio);
  EXPECT_EQ(backupprova::Leggi(t / "nuova"), (Albero{{"Inviata/3.eml", "non mio"}}));
}

TEST(VelSpostaArchivio, LinkedFoldersAreNotFollowed) {
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "posta", {{"a.eml", "a"}});
  backupprova::Scrivi(t / "fuori", {{"segreto.txt", "non toccare"}});
  fs::create_directory_symlink(t / "fuori", t / "posta/collegata");
  // Just a.eml counts. Following the link would add the 11 bytes of segreto.txt and give 12.
  EXPECT_EQ(VelSpostaArchivio::Dimensione((t / "posta").string()), 1);
  ASSERT_EQ(VelSpostaArchivio::Esegui(Prenotazione(t / "posta", t / "nuova")), std::nullopt);
  EXPECT_EQ(backupprova::Leggi(t / "nuova"), (Albero{{"a.eml", "a"}}));
  EXPECT_EQ(backupprova::Leggi(t / "fuori"), (Albero{{"segreto.txt", "non toccare"}}));
}

TEST(VelSpostaArchivio, MissingSourceIsReportedAndAFinishedMoveIsRecognised) {
  veltest::CartellaTemporanea t;
  EXPECT_EQ(VelSpostaArchivio::Esegui(Prenotazione(t / "manca", t / "nuova")),
            "La cartella della posta attuale non esiste più.");
  // The source is looked at before anything is created at the target.
  EXPECT_FALSE(fs::exists(t / "nuova"));
  // Killed after the move but before the new folder reached the settings.
  backupprova::Scrivi(t / "nuova", {{".wmail/tabella", "t"}});
  EXPECT_EQ(VelSpostaArchivio::Riprendi(Prenotazione(t / "manca", t / "nuova")), VelRipresaSpostamento::Completato);
  backupprova::Scrivi(t / "ancora", {{"a.eml", "a"}});
  // The old folder still exists with mail in it, so the filled target does not count as a finished
  // move.
  EXPECT_EQ(VelSpostaArchivio::Riprendi(Prenotazione(t / "ancora", t / "nuova")), VelRipresaSpostamento::Nessuna);
}

TEST(VelSpostaArchivio, RemovesEmptyFoldersButKeepsThoseWithLocks) {
  veltest::CartellaTemporanea t;
  fs::create_directories(t / "v/a/b/c");
  backupprova::Scrivi(t / "v", {{"l/x.lock", ""}});
  // The nested folders a/b/c have to go from the innermost outwards, since a folder can be removed
  // once it is empty; l stays because of its lock.
  VelSpostaArchivio::TogliCartelleVuote((t / "v").string());
  EXPECT_FALSE(fs::exists(t / "v/a"));
  EXPECT_TRUE(fs::exists(t / "v/l/x.lock"));
  fs::remove_all(t / "v/l");
  // A lock directly in the top folder does not hold it, unlike the one in the subfolder l: v
  // disappears together with y.lock.
  backupprova::Scrivi(t / "v", {{"y.lock", ""}});
  VelSpostaArchivio::TogliCartelleVuote((t / "v").string());
  EXPECT_FALSE(fs::exists(t / "v"));
}

// Kills the move at every step; the next start (Riprendi, then the booking run again when it
// was moved back) must end with the whole archive in exactly one of the two folders.
void UccidiOgniPasso(const fs::path& baseA) {
  bool completato = false;
  // The step number grows until a run gets to its end without being killed, so the number of steps
  // need not be known here. The limit of 200 stops a loop that would not end, and the check after
  // the loop reports it.
  for (int passo = 0; !completato && passo < 200; ++passo) {
    SCOPED_TRACE("killed at step " + std::to_string(passo));
    veltest::CartellaTemporanea t;
    fs::path da = t / "posta";
    // An empty baseA puts the target beside the source, on the same disk. Otherwise the folder is
    // shared by all rounds, so the target gets the step number in its name and is removed at the
    // end of the round.
    fs::path a = baseA.empty() ? t / "nuova" : baseA / ("nuova-" + std::to_string(passo));
    backupprova::Scrivi(da, kArchivio);
    auto pren = Prenotazione(da, a);
    bool ucciso = backupprova::UccisoAlPasso(passo, [&] {
      if (VelSpostaArchivio::Esegui(pren)) _exit(4);
    });
    if (!ucciso) {
      completato = true;
    } else {
      auto r = VelSpostaArchivio::Riprendi(pren);
      // In both cases the archive must be whole in the old folder, and Controlla must accept the
      // target again, which it would not do if moved files had stayed there. Any other answer goes
      // straight to the final checks.
      if (r == VelRipresaSpostamento::RimessoAPosto || r == VelRipresaSpostamento::Nessuna) {
        EXPECT_EQ(backupprova::Leggi(da), kArchivio);
        ASSERT_EQ(VelSpostaArchivio::Controlla(da.string(), a.string()), std::nullopt);
        ASSERT_EQ(VelSpostaArchivio::Esegui(pren), std::nullopt);
      }
    }
    EXPECT_EQ(backupprova::Leggi(a), kArchivio);
    EXPECT_FALSE(fs::exists(da));
    // Asking again after the end changes nothing and gives the same answer, so a start that
    // repeats the question is harmless.
    EXPECT_EQ(VelSpostaArchivio::Riprendi(pren), VelRipresaSpostamento::Completato);
    std::error_code ec;
    if (!baseA.empty()) fs::remove_all(a, ec);
  }
  EXPECT_TRUE(completato);
}

TEST(VelSpostaArchivio, AMoveKilledAtAnyStepIsCompletedOrMovedBack) { UccidiOgniPasso({}); }

TEST(VelSpostaArchivio, ACopyAcrossDisksKilledAtAnyStepIsCompletedOrMovedBack) {
  backupprova::CartellaAltroDisco disco;
  if (disco.Percorso().empty()) GTEST_SKIP() << "no second file system (/dev/shm)";
  UccidiOgniPasso(disco.Percorso());
}

}  // namespace velspostaarchivio_test
