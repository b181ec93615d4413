// The archive-move window against a real archive folder: the booked move carried out with its
// progress, the window refusing to close meanwhile, and the outcome handed to the main window.

#include "ui/impostazioni/SpostaArchivioWindow.h"

#include <QLabel>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "import/backup/VelSpostaArchivio.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/logica/VelGiriRegole.h"

namespace SpostaArchivioWindowUiTest {

namespace fs = std::filesystem;

// Runs the interface's event loop by hand until the condition holds, so that work posted to this
// thread can be delivered while the test waits. The condition is tested before the deadline, so
// one that already holds returns true without handling any event; after 60 seconds of failures the
// answer is false.
bool FincheSposta(const std::function<bool()>& condizione) {
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!condizione()) {
    if (std::chrono::steady_clock::now() > fine) return false;
    // The 20 ms caps one round of events, and the short sleep below keeps an idle wait from
    // spinning a core.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A temporary profile with a small archive and its saved settings. The order of the members
// matters: ambiente and vecchia are built from dir, and members are destroyed in reverse, so dir
// outlives both.
struct BancoSposta {
  // The comma operator runs VelUiApp() while the members are being initialised, ahead of the
  // others; the bool is just a carrier.
  bool app = (VelUiApp(), true);
  veltest::CartellaTemporanea dir;
  veltest::VariabileAmbiente ambiente{"VELASTRO_PROFILO", dir.Percorso().string()};
  VelSettings settings;
  fs::path vecchia = dir / "posta";
  std::vector<std::string> principale;  // outcomes handed to the main window
  std::string FileSettings() const { return (fs::path(VelPaths::CartellaConfig()) / "settings.json").string(); }

  BancoSposta() {
    fs::create_directories(vecchia / ".wmail");
    fs::create_directories(vecchia / "a@b.test" / "INBOX");
    // With the five messages below the archive holds 40000 + 1000 + 1001 + 1002 + 1003 + 1004 =
    // 45010 bytes. The sizes differ so that a message's content also tells which one it is.
    veltest::ScriviFile(vecchia / ".wmail" / "archivio.db", std::string(40000, 'd'));
    for (int i = 0; i < 5; ++i)
      veltest::ScriviFile(vecchia / "a@b.test" / "INBOX" / ("m" + std::to_string(i) + ".eml"), std::string(1000 + i, 'x'));
    settings.ImpostaCartellaArchivio(vecchia.string());
    settings.Salva(FileSettings());
  }
  // The options point into this bench and the callback captures it, so the bench must outlive the
  // window: tests declare it first.
  SpostaArchivioWindow::Opzioni Opzioni() {
    SpostaArchivioWindow::Opzioni o;
    o.Settings = &settings;
    // The vector has no lock, so the callback has to run on the thread that polls it.
    o.ApriPrincipale = [this](const std::string& e) { principale.push_back(e); };
    return o;
  }
};

TEST(SpostaArchivioWindow, BookedMoveRunsWithProgressAndCannotBeClosedMeanwhile) {
  BancoSposta b;
  const fs::path nuova = b.dir / "nuova";
  VelSpostaArchivio::Prenota(VelPaths::CartellaDatiPredefinita(), b.vecchia.string(), nuova.string());
  auto prenotata = VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita());
  ASSERT_TRUE(prenotata);
  // The real mover, held after its first report so that the window can be probed mid-move.
  std::promise<void> via;
  // A shared_future can be copied, unlike a plain future, so the lambda capturing it stays
  // copyable too.
  auto attesa = via.get_future().share();
  auto o = b.Opzioni();
  // Each report reaches the window before the wait, so the bar can move while the mover is stuck.
  // The wait blocks the thread running the mover, which therefore must not be the interface's.
  o.Esegui = [attesa](const VelSpostamento& s, const VelProgressoByte& p) {
    bool prima = true;
    return VelSpostaArchivio::Esegui(s, [&](int64_t f, int64_t t) {
      p(f, t);
      if (prima) attesa.wait();
      prima = false;
    });
  };
  SpostaArchivioWindow w(*prenotata, o);
  EXPECT_EQ(w.windowTitle(), "Cartella della posta · Velastro");
  EXPECT_EQ(w.width(), 520);
  EXPECT_EQ(w.findChild<QLabel*>("velTestoSpostamento")->text(),
            "Sposto la posta nella cartella nuova…\n" + QString::fromStdString(nuova.string()));
  w.show();
  // The mover stops at its first report, so that one alone has to bring the bar above zero.
  ASSERT_TRUE(FincheSposta([&] { return w.Barra()->value() > 0; }));
  EXPECT_TRUE(w.InCorso());
  // The window manager's close and a program's close are both refused, with the reason.
  EXPECT_FALSE(w.close());
  // A QCloseEvent starts out accepted, so finding it not accepted proves that the window ignored
  // it.
  QCloseEvent chiudi;
  QCoreApplication::sendEvent(&w, &chiudi);
  EXPECT_FALSE(chiudi.isAccepted());
  EXPECT_TRUE(w.isVisible());
  auto* avviso = w.findChild<QLabel*>("velAvvisoSpostamento");
  EXPECT_TRUE(avviso->isVisibleTo(&w));
  EXPECT_TRUE(avviso->text().startsWith("Lo spostamento è in corso"));
  EXPECT_TRUE(b.principale.empty());
  // The installer is kept back while the move runs.
  EXPECT_EQ(VelLavoriInCorso::Attivi(), std::vector<std::string>{"lo spostamento dell'archivio"});
  via.set_value();
  ASSERT_TRUE(FincheSposta([&] { return !b.principale.empty(); }));
  // Comparing the whole vector also catches an outcome delivered twice.
  EXPECT_EQ(b.principale, std::vector<std::string>{"Posta spostata in " + nuova.string() + "."});
  EXPECT_TRUE(VelLavoriInCorso::Attivi().empty());
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(w.Barra()->value(), 1000);
  // Files moved, settings naming the new folder, booking gone.
  EXPECT_EQ(veltest::LeggiFile(nuova / "a@b.test" / "INBOX" / "m3.eml"), std::string(1003, 'x'));
  EXPECT_FALSE(fs::exists(b.vecchia / "a@b.test" / "INBOX" / "m3.eml"));
  // Read back from disk, because the object in memory could name the new folder without having
  // been saved.
  EXPECT_EQ(VelSettings::Carica(b.FileSettings()).CartellaArchivio(), nuova.string());
  EXPECT_FALSE(VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita()));
}

// Covers a mover that reports an error and one that throws. In both, the outcome starts with "!",
// which a successful one lacks.
TEST(SpostaArchivioWindow, FailedMoveLeavesTheMailAndNamesTheOldFolder) {
  BancoSposta b;
  // The target lies under a file: it cannot be made, whoever runs the test.
  veltest::ScriviFile(b.dir / "file", "x");
  VelSpostamento s{b.vecchia.string(), (b.dir / "file" / "nuova").string()};
  VelSpostaArchivio::Prenota(VelPaths::CartellaDatiPredefinita(), *s.Da, *s.A);
  SpostaArchivioWindow w(s, b.Opzioni());
  w.show();
  ASSERT_TRUE(FincheSposta([&] { return !b.principale.empty(); }));
  const std::string& e = b.principale[0];
  // rfind from position 0 can match just at the start, so this is a prefix test. The reason that
  // follows is left unchecked here.
  EXPECT_EQ(e.rfind("!Spostamento non riuscito: ", 0), 0u) << e;
  EXPECT_NE(e.find("\n\nLa posta è rimasta in " + b.vecchia.string() + "."), std::string::npos) << e;
  EXPECT_EQ(veltest::LeggiFile(b.vecchia / "a@b.test" / "INBOX" / "m0.eml"), std::string(1000, 'x'));
  EXPECT_EQ(VelSettings::Carica(b.FileSettings()).CartellaArchivio(), b.vecchia.string());
  EXPECT_FALSE(VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita()));
  // A mover that throws instead of answering: the booking goes and the main window opens too.
  BancoSposta b2;
  auto o = b2.Opzioni();
  // The return type is spelled out because a body that just throws would be deduced as void.
  o.Esegui = [](const VelSpostamento&, const VelProgressoByte&) -> std::optional<std::string> {
    throw std::runtime_error("disco sparito");
  };
  VelSpostamento s2{b2.vecchia.string(), (b2.dir / "altra").string()};
  VelSpostaArchivio::Prenota(VelPaths::CartellaDatiPredefinita(), *s2.Da, *s2.A);
  SpostaArchivioWindow w2(s2, o);
  w2.show();
  ASSERT_TRUE(FincheSposta([&] { return !b2.principale.empty(); }));
  EXPECT_EQ(b2.principale[0], "!Spostamento non riuscito: disco sparito\n\nLa posta è rimasta in " + b2.vecchia.string() + ".");
  EXPECT_FALSE(VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita()));
}

TEST(SpostaArchivioWindow, SettingsThatCannotBeSavedKeepTheBooking) {
  BancoSposta b;
  const fs::path nuova = b.dir / "nuova";
  VelSpostamento s{b.vecchia.string(), nuova.string()};
  VelSpostaArchivio::Prenota(VelPaths::CartellaDatiPredefinita(), *s.Da, *s.A);
  auto o = b.Opzioni();
  veltest::ScriviFile(b.dir / "bloccato", "x");
  // A path below a regular file cannot be created, so the window's save fails, while
  // b.FileSettings() still names the good file.
  o.FileSettings = (b.dir / "bloccato" / "settings.json").string();
  SpostaArchivioWindow w(s, o);
  w.show();
  ASSERT_TRUE(FincheSposta([&] { return !b.principale.empty(); }));
  EXPECT_EQ(b.principale[0].rfind("!", 0), 0u);
  // The files have already moved although the saved settings still name the old folder; the
  // booking is what links the two.
  EXPECT_TRUE(fs::exists(nuova / "a@b.test" / "INBOX" / "m0.eml"));
  // The next start finds the booking and the archive in place, and completes it.
  auto p = VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita());
  ASSERT_TRUE(p);
  EXPECT_EQ(VelSpostaArchivio::Riprendi(*p), VelRipresaSpostamento::Completato);
}

TEST(SpostaArchivioWindow, MovesAcrossFileSystems) {
  BancoSposta b;
  // A second file system: the memory one, when the machine has it.
  const fs::path radice = "/dev/shm";
  // The directory test comes first, so StessoDisco is not asked about a missing path.
  if (!fs::is_directory(radice) || VelSpostaArchivio::StessoDisco(b.dir.Percorso().string(), radice.string()))
    GTEST_SKIP() << "no second file system";
  const fs::path nuova = radice / ("velastro-sposta-" + b.dir.Percorso().filename().string());
  struct Pulisci {
    fs::path p;
    // The target lies outside b.dir and needs its own removal, which also happens when an ASSERT
    // returns early. The error_code form reports failure without throwing, since an exception
    // leaving a destructor would end the program.
    ~Pulisci() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } pulisci{nuova};
  VelSpostaArchivio::Prenota(VelPaths::CartellaDatiPredefinita(), b.vecchia.string(), nuova.string());
  SpostaArchivioWindow w(*VelSpostaArchivio::InAttesa(VelPaths::CartellaDatiPredefinita()), b.Opzioni());
  w.show();
  ASSERT_TRUE(FincheSposta([&] { return !b.principale.empty(); }));
  EXPECT_EQ(b.principale[0], "Posta spostata in " + nuova.string() + ".");
  EXPECT_EQ(veltest::LeggiFile(nuova / ".wmail" / "archivio.db"), std::string(40000, 'd'));
  EXPECT_EQ(veltest::LeggiFile(nuova / "a@b.test" / "INBOX" / "m4.eml"), std::string(1004, 'x'));
  EXPECT_FALSE(fs::exists(b.vecchia / "a@b.test" / "INBOX" / "m4.eml"));
  // NomeSegno must not be left in the new folder once the move is complete.
  EXPECT_FALSE(fs::exists(nuova / VelSpostaArchivio::NomeSegno));
  EXPECT_EQ(VelSettings::Carica(b.FileSettings()).CartellaArchivio(), nuova.string());
}

}  // namespace SpostaArchivioWindowUiTest
