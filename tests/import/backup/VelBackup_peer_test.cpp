// Backups checked by Info-ZIP's unzip and libarchive's bsdtar.

#include <gtest/gtest.h>

#include <sstream>

#include "import/backup/VelBackup.h"
#include "tests/import/backup/BackupProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velbackup_peer_test {

namespace fs = std::filesystem;

// Splits a tool's output into lines and drops the empty ones, so that blank lines are not counted
// as entries: "a\n\nb\n" gives two.
std::vector<std::string> Righe(const std::string& testo) {
  std::vector<std::string> out;
  std::istringstream in(testo);
  std::string r;
  while (std::getline(in, r))
    if (!r.empty()) out.push_back(r);
  return out;
}

// Looks both programs up on construction. A member stays empty when its program is not found, so a
// test must check both before it uses `->` on them.
struct Strumenti {
  std::optional<fs::path> unzip = velpeer::TrovaProgramma("unzip");
  std::optional<fs::path> bsdtar = velpeer::TrovaProgramma("bsdtar");
};

TEST(VelBackupPeer, UnzipAndBsdtarReadTheBackup) {
  Strumenti s;
  VEL_RICHIEDI_PEER(s.unzip && s.bsdtar, "unzip and bsdtar (unzip, libarchive-tools)");
  veltest::CartellaTemporanea t;
  backupprova::Scrivi(t / "dati/posta", {{"Posta in arrivo/è così.eml", "Subject: ciao\r\n\r\ncorpo"},
                                         {".wmail/tabella", std::string(100000, 'x')},
                                         {"z.LOCK", "no"}});
  backupprova::Scrivi(t / "dati/calendario", {{"c.ics", "BEGIN:VCALENDAR"}});
  backupprova::Scrivi(t / "config", {{"accounts.json", "[]"}});
  // The order is archive, calendars, settings, accounts, data folder. No settings.json was written
  // here, and the export has to pass over it.
  VelPercorsiBackup p{(t / "dati/posta").string(), (t / "dati/calendario").string(),
                      (t / "config/settings.json").string(), (t / "config/accounts.json").string(),
                      (t / "dati").string()};
  fs::path zip = t / "b.zip";
  (void)VelBackup::Esporta(zip, p, 1, 0);

  std::string uscita;
  ASSERT_EQ(velpeer::Esegui({s.unzip->string(), "-t", zip.string()}, &uscita), 0) << uscita;
  EXPECT_NE(uscita.find("No errors detected"), std::string::npos) << uscita;
  uscita.clear();
  ASSERT_EQ(velpeer::Esegui({s.unzip->string(), "-Z1", zip.string()}, &uscita), 0) << uscita;
  auto nomi = Righe(uscita);
  // The description, two files of the archive, c.ics and accounts.json. z.LOCK is left out
  // although its extension is in capitals.
  ASSERT_EQ(nomi.size(), 5u) << uscita;
  EXPECT_EQ(nomi[0], "velastro-backup.json");
  uscita.clear();
  ASSERT_EQ(velpeer::Esegui({s.bsdtar->string(), "-tf", zip.string()}, &uscita), 0) << uscita;
  // Two independent readers must give the same names in the same order, the accented one included.
  EXPECT_EQ(Righe(uscita), nomi);
  uscita.clear();
  ASSERT_EQ(velpeer::Esegui({s.bsdtar->string(), "-xOf", zip.string(), "posta/Posta in arrivo/è così.eml"}, &uscita), 0);
  EXPECT_EQ(uscita, "Subject: ciao\r\n\r\ncorpo");
}

TEST(VelBackupPeer, ABackupOfMoreThan65535FilesIsZip64) {
  Strumenti s;
  VEL_RICHIEDI_PEER(s.unzip && s.bsdtar, "unzip and bsdtar (unzip, libarchive-tools)");
  // Many small files: on tmpfs when there is one, so the test stays quick.
  backupprova::CartellaAltroDisco disco;
  veltest::CartellaTemporanea t;
  fs::path base = disco.Percorso().empty() ? t.Percorso() : disco.Percorso();
  // A plain ZIP counts its entries in 16 bits, at most 65535, so 66000 files need the 64-bit
  // records.
  constexpr int n = 66000;
  for (int i = 0; i < n; ++i) {
    fs::path f = base / "posta" / std::to_string(i / 1000) / (std::to_string(i) + ".eml");
    // A folder holds a thousand files, so it is made only when i is 0, 1000, 2000 and so on.
    if (i % 1000 == 0) fs::create_directories(f.parent_path());
    veltest::ScriviFile(f, std::to_string(i));
  }
  VelPercorsiBackup p{(base / "posta").string(), (base / "calendario").string(), (base / "settings.json").string(),
                      (base / "accounts.json").string(), base.string()};
  fs::path zip = base / "b.zip";
  (void)VelBackup::Esporta(zip, p, n, 0);
  std::string uscita;
  ASSERT_EQ(velpeer::Esegui({s.unzip->string(), "-tq", zip.string()}, &uscita), 0) << uscita.substr(0, 2000);
  uscita.clear();
  ASSERT_EQ(velpeer::Esegui({s.bsdtar->string(), "-tf", zip.string()}, &uscita), 0) << uscita.substr(0, 2000);
  // One more than the files written, for the description.
  EXPECT_EQ(Righe(uscita).size(), static_cast<size_t>(n + 1));
  uscita.clear();
  // File 65999 lies past the 16-bit limit, in folder 65999 / 1000 = 65, so a reader that lost the
  // high part of the count would miss it.
  ASSERT_EQ(velpeer::Esegui({s.bsdtar->string(), "-xOf", zip.string(), "posta/65/65999.eml"}, &uscita), 0);
  EXPECT_EQ(uscita, "65999");
  // And the restore reads it back.
  (void)VelBackup::PreparaRipristino(zip, base / "dati");
  // Preparation only unpacks into `ripristino` under the folder it is given; no completion is run
  // here.
  EXPECT_EQ(veltest::LeggiFile(base / "dati/ripristino/posta/65/65999.eml"), "65999");
}

}  // namespace velbackup_peer_test
