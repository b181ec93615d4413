// The main window's update rounds against a signed update list served on loopback (a key pair made
// at test time, never one built into the program): the checks' rhythm, the site-only notice, the
// ready update's button and the installer kept back by compose windows and by running jobs; the
// Outlook data file proposal over written data files.

#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <future>

#include "import/backup/VelSpostaArchivio.h"
#include "net/aggiornamenti/VelAggiornamenti.h"
#include "net/aggiornamenti/WAggiornamento.h"
#include "tests/import/pst/PstScrittore.h"
#include "tests/net/aggiornamenti/StrumentiAggiornamento.h"
#include "tests/peers/ServerCartella.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "tests/ui/support/VelDialoghiProva.h"
#include "ui/impostazioni/SpostaArchivioWindow.h"
#include "foundation/base/WIsola.h"
#include "ui/windows/AboutWindow.h"

namespace mainwindowgirirete_peer_test {

namespace fs = std::filesystem;
using velprincipaleprova::Attendi;
using velprincipaleprova::Profilo;
using veldialoghiprova::Dialogo;
using veldialoghiprova::Premi;
using veldialoghiprova::TestoDi;

// 2026-12-17 12:00 UTC.
const int64_t kOra = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;

// A plain, case-sensitive substring search, so dialog checks can pin one sentence without fixing
// the whole text. An empty `parte` would match any text.
bool Ha(const std::string& t, const std::string& parte) { return t.find(parte) != std::string::npos; }

// Closes dialogs one at a time until Dialogo() finds none. Events are processed after each close
// so that its effects are in place before the next lookup. Each dialog must therefore accept
// close(), since the loop has no other way out.
void Chiudi() {
  while (auto* d = Dialogo()) {
    d->close();
    QApplication::processEvents();
  }
}

// ---- updates ----

class GiriElencoFirmato : public ::testing::Test {
 protected:
  // The order matters: the key pair comes first because the public key is an argument of the
  // update service, and the site folder must exist before the server is given it. The private key
  // is written next to the site folder, not inside it, so it is not among the published files.
  void SetUp() override {
    VEL_RICHIEDI_PEER(strumentiaggiornamento::Disponibili() && velpeer::ServerCartella::Disponibile(),
                      "python3 with python3-cryptography");
    profilo_ = std::make_unique<Profilo>();
    const fs::path base = profilo_->dir.Percorso();
    sito_ = base / "sito";
    programma_ = base / "programma" / "Velastro";
    pubblica_ = strumentiaggiornamento::Strumento({"chiave", (base / "privata.pem").string()});
    fs::create_directories(sito_ / "pacchetti");
    fs::create_directories(programma_);
    veltest::ScriviFile(programma_ / "Velastro", "vecchia");
    strumentiaggiornamento::Strumento({"pacchetto", "buono", (sito_ / "pacchetti" / "buono.tar.gz").string()});
    server_ = std::make_unique<velpeer::ServerCartella>(sito_);
    ASSERT_TRUE(server_->Pronto());
    // The program counts as version 1.0.0, so the 2.0.0 published by the tests is newer.
    auto a = std::make_shared<VelAggiornamenti>((base / "cache").string(), "1.0.0", server_->Url("/elenco.json"),
                                                pubblica_);
    // Fixed here so the outcome depends on the platform named in the list and not on the machine
    // running the test.
    a->ImpostaPiattaforma("linux-x64");
    a->ImpostaCartellaProgramma(programma_.string());
    MainWindow::Aggiornamenti = a;
    orologio_ = std::make_shared<WOrologioFinto>(kOra);
  }
  // Takes things down from user to used: dialogs, window, the shared update service, the server,
  // and last the profile whose folder holds all the files. GoogleTest also calls this when SetUp
  // stopped early, which is why it relies only on resets that accept empty pointers.
  void TearDown() override {
    Chiudi();
    w_.reset();
    MainWindow::Aggiornamenti.reset();
    server_.reset();
    profilo_.reset();
  }

  // Publishes version `versione` with one package for `piattaforma`, signed with the test's key.
  void Pubblica(const std::string& versione, const std::string& piattaforma) {
    const fs::path p = sito_ / "pacchetti" / "buono.tar.gz";
    // Hash and size are computed from the package on disk, so the list always agrees with it.
    // Version and platform are pasted into the JSON unescaped and must not contain quotes or
    // backslashes.
    veltest::ScriviFile(sito_ / "elenco.json",
                        R"({"versione": ")" + versione + R"(", "note": {"it": "novità", "en": "news"},
      "pacchetti": [{"url": "pacchetti/buono.tar.gz", "piattaforma": ")" + piattaforma + R"(", "sha256": ")" +
                            WAggiornamento::Sha256(p) + R"(", "byte": )" + std::to_string(fs::file_size(p)) + "}]}");
    // The signature covers the finished list file, so it has to be made after the list is written;
    // changing the list later means signing again.
    veltest::ScriviFile(sito_ / "elenco.json.sig",
                        strumentiaggiornamento::Strumento({"firma", (profilo_->dir.Percorso() / "privata.pem").string(),
                                                           (sito_ / "elenco.json").string()}));
  }

  // Must be called before Controlla, which uses the window made here. The injected clock goes in
  // before any check can read the time. The reference stays valid until the next call or TearDown.
  MainWindow& Finestra() {
    w_ = std::make_unique<MainWindow>();
    w_->ProvaGiri.Orologio = orologio_;
    return *w_;
  }

  // One check; nothing when it was skipped.
  std::optional<VelControlloAggiornamenti> Controlla(bool forza) {
    // Two levels tell two things apart: the outer optional is filled when the callback has run,
    // the inner one only when a check really took place. A skipped check thus gives a filled outer
    // holding an empty inner, and the wait still ends. A timeout also returns nothing, but records
    // a test failure first.
    std::optional<std::optional<VelControlloAggiornamenti>> esito;
    w_->ControllaAggiornamenti(forza, [&](std::optional<VelControlloAggiornamenti> r) { esito = r; });
    EXPECT_TRUE(Attendi([&] { return esito.has_value(); }));
    return esito.value_or(std::nullopt);
  }

  // Members are destroyed in reverse order, so the window, declared last, goes first and the
  // profile last, matching TearDown.
  std::unique_ptr<Profilo> profilo_;
  fs::path sito_;
  fs::path programma_;
  std::string pubblica_;
  std::unique_ptr<velpeer::ServerCartella> server_;
  std::shared_ptr<WOrologioFinto> orologio_;
  std::unique_ptr<MainWindow> w_;
};

TEST_F(GiriElencoFirmato, RitmoDeiControlliEPulsanteDellAggiornamentoPronto) {
  Pubblica("2.0.0", "linux-x64");
  auto& w = Finestra();
  auto& s = App::Settings();
  // The moment `ore` hours before the injected now, in the form the settings store. With now at
  // 12:00 UTC on 17 December, prima(19) is 17:00 UTC on the 16th and prima(20) is 16:00 UTC.
  const auto prima = [](int ore) { return WDataOraOffset::LocaleDaUtc(kOra - ore * TicksPerOra); };
  struct Caso {
    const char* nome;
    bool automatici;
    std::optional<WDataOraOffset> ultimo;
    bool forza;
    bool esce;
  };
  // In order: a skipped check must not change what the next case finds.
  const Caso casi[] = {
      {"19 ore dopo", true, prima(19), false, false},
      {"automatici spenti", false, prima(30), false, false},
      {"20 ore dopo", true, prima(20), false, true},
      {"forzato dalle impostazioni", false, prima(1), true, true},
  };
  // Each case isolates one reason. At 19 hours only the interval stops the check, and at exactly
  // 20 it runs, so the limit is inclusive. At 30 hours only the switched-off setting can stop it.
  // The last case has both against it, one hour and switched off, so only `forza` lets it through.
  for (const auto& c : casi) {
    s.ImpostaAggiornamentiAutomatici(c.automatici);
    s.ImpostaUltimoControlloAggiornamenti(c.ultimo);
    const auto r = Controlla(c.forza);
    ASSERT_EQ(r.has_value(), c.esce) << c.nome;
    if (c.esce) {
      EXPECT_EQ(r->Esito, VelEsitoAggiornamento::Pronto) << c.nome << " " << r->ToString();
      EXPECT_EQ(r->Versione, "2.0.0") << c.nome;
      // A check that runs stores the current time. The loop has just set an older value, so
      // finding now here proves a fresh write even after an earlier case stored the same moment.
      EXPECT_EQ(s.UltimoControlloAggiornamenti(), WDataOraOffset::LocaleDaUtc(kOra)) << c.nome;
    } else {
      EXPECT_EQ(s.UltimoControlloAggiornamenti(), c.ultimo) << c.nome;
      // This holds only while the skipped cases come before the first one that runs, because that
      // one makes the button appear.
      EXPECT_TRUE(w.PulsanteAggiornamento()->isHidden()) << c.nome;
    }
  }
  // The package was unpacked into the cache: the button offers the restart with the notes.
  ASSERT_TRUE(Attendi([&] { return !w.PulsanteAggiornamento()->isHidden(); }));
  // The version between isolation marks keeps its own order in a right-to-left interface.
  EXPECT_EQ(w.PulsanteAggiornamento()->text().toStdString(), "Aggiornamento pronto: " + velisola::Isola("2.0.0") + " · Riavvia");
  // The list carries an Italian and an English note; the tooltip must show the Italian one.
  EXPECT_EQ(w.PulsanteAggiornamento()->toolTip(), "novità");
  EXPECT_FALSE(w.ModoSito());
}

TEST_F(GiriElencoFirmato, SoloSulSitoQuandoIlPacchettoNonEPerQuestaPiattaforma) {
  // Same package and a valid signature as in the test above; only the platform differs, so that
  // alone must turn a ready update into a notice.
  Pubblica("2.0.0", "linux-arm64");
  auto& w = Finestra();
  std::vector<std::string> siti;
  w.ProvaGiri.ApriSito = [&](const std::string& indirizzo) { siti.push_back(indirizzo); };
  int uscite = 0;
  w.ProvaGiri.Esci = [&] { ++uscite; };
  const auto r = Controlla(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Esito, VelEsitoAggiornamento::SoloAvviso) << r->ToString();
  EXPECT_TRUE(w.ModoSito());
  EXPECT_FALSE(w.PulsanteAggiornamento()->isHidden());
  EXPECT_EQ(w.PulsanteAggiornamento()->text().toStdString(),
            "Disponibile la versione " + velisola::Isola("2.0.0") + ": scaricala dal sito");
  EXPECT_EQ(w.PulsanteAggiornamento()->toolTip(), "novità");
  EXPECT_FALSE(MainWindow::Aggiornamenti->Pronto());
  // The button opens the product's page; nothing is installed and the program stays.
  w.PulsanteAggiornamento()->click();
  EXPECT_EQ(siti, std::vector<std::string>{AboutWindow::Sito()});
  EXPECT_EQ(Dialogo(), nullptr);
  EXPECT_EQ(uscite, 0);
}

// Clicks the same ready update three times: with compose windows open, with an archive move
// running, and with nothing in the way. The exit counter must stay at zero until the last click.
TEST_F(GiriElencoFirmato, LInstallatoreAspettaLeScrittureELoSpostamentoDellArchivio) {
  Pubblica("2.0.0", "linux-x64");
  auto& w = Finestra();
  w.show();
  int uscite = 0;
  w.ProvaGiri.Esci = [&] { ++uscite; };
  ASSERT_TRUE(Controlla(true));
  ASSERT_TRUE(Attendi([&] { return !w.PulsanteAggiornamento()->isHidden(); }));
  ASSERT_TRUE(MainWindow::Aggiornamenti->Pronto());

  // Two compose windows open: one dialog, nothing installed.
  QWidget prima, seconda;
  // The hook is how the main window learns what holds the installer back, so two bare widgets are
  // enough to act as open compose windows.
  MainWindow::Finestre.FermanoInstallazione = [&] {
    return std::vector<std::pair<QWidget*, bool>>{{&prima, true}, {&seconda, true}};
  };
  w.PulsanteAggiornamento()->click();
  ASSERT_TRUE(Dialogo());
  EXPECT_TRUE(Ha(TestoDi(Dialogo()), "Prima di aggiornare chiudi i messaggi che stai scrivendo")) << TestoDi(Dialogo());
  Chiudi();
  EXPECT_EQ(Dialogo(), nullptr);
  // The hook is static and refers to this test's local widgets. Left in place, it would also stop
  // the later clicks for the wrong reason.
  MainWindow::Finestre.FermanoInstallazione = {};

  // The archive being moved by its window, held after its first report.
  const fs::path vecchia = profilo_->dir.Percorso() / "vecchia";
  fs::create_directories(vecchia / "a@b.test" / "INBOX");
  for (int i = 0; i < 3; ++i)
    veltest::ScriviFile(vecchia / "a@b.test" / "INBOX" / ("m" + std::to_string(i) + ".eml"), std::string(2000, 'x'));
  std::promise<void> via;
  // A shared future can be copied, which the callable below needs because it is stored in the
  // options and captures it by value.
  auto attesa = via.get_future().share();
  // Atomic because the move waits on another thread while this one keeps processing events and
  // reads the flag.
  std::atomic<bool> fermo{false};
  SpostaArchivioWindow::Opzioni o;
  VelSettings impostazioni;
  o.Settings = &impostazioni;
  o.FileSettings = (profilo_->dir.Percorso() / "spostamento.json").string();
  o.CartellaDati = (profilo_->dir.Percorso() / "dati").string();
  std::vector<std::string> esiti;
  o.ApriPrincipale = [&](const std::string& e) { esiti.push_back(e); };
  // Runs the real move but wraps its progress callback. The first report is passed on, then raises
  // the flag and blocks until `via` is fulfilled; later reports go straight through. This keeps
  // the job running for as long as the test needs.
  o.Esegui = [attesa, &fermo](const VelSpostamento& s, const VelProgressoByte& p) {
    bool primo = true;
    return VelSpostaArchivio::Esegui(s, [&](int64_t f, int64_t t) {
      p(f, t);
      if (primo) {
        fermo = true;
        attesa.wait();
      }
      primo = false;
    });
  };
  {
    SpostaArchivioWindow sposta(VelSpostamento{vecchia.string(), (profilo_->dir.Percorso() / "nuova").string()}, o);
    sposta.show();
    // Clicking before the flag is up could find no job running yet.
    ASSERT_TRUE(Attendi([&] { return fermo.load(); }));
    w.PulsanteAggiornamento()->click();
    ASSERT_TRUE(Dialogo());
    EXPECT_TRUE(Ha(TestoDi(Dialogo()),
                   "Prima di aggiornare aspetta la fine di questo lavoro: lo spostamento dell'archivio. Poi premi di "
                   "nuovo il pulsante."))
        << TestoDi(Dialogo());
    Chiudi();
    EXPECT_EQ(uscite, 0);
    // Releases the move; without this the wait for its outcome below could not end.
    via.set_value();
    ASSERT_TRUE(Attendi([&] { return !esiti.empty(); }));
  }
  // The finished move must have left the register of running jobs, or the next click would be
  // refused again.
  EXPECT_TRUE(VelLavoriInCorso::Attivi().empty());

  // Nothing in the way: the packaged installer starts and the program leaves through its exit.
  w.PulsanteAggiornamento()->click();
  EXPECT_EQ(Dialogo(), nullptr);
  EXPECT_EQ(uscite, 1);
}

// ---- Outlook data file proposal ----

pstscrittore::Messaggio PostaPst(const std::string& oggetto) {
  pstscrittore::Messaggio m;
  m.Oggetto = oggetto;
  m.MittenteNome = "Mario Rossi";
  m.MittenteIndirizzo = "mario@example.org";
  m.Corpo = "Testo\r\n";
  m.Extra.push_back(pstscrittore::TestoUnicode(0x1035, "<" + oggetto + "@example.org>"));
  return m;
}

TEST(GiriProposte, FileDiOutlookConDatiSiProponeESiApreNellaFinestra) {
  struct Caso {
    const char* nome;
    int messaggi;  // -1: no data file at all
    bool proposto;
  };
  // 0 and -1 differ: 0 writes a valid data file with two empty folders, while -1 leaves the
  // Outlook folder itself empty. Neither may lead to a proposal.
  const Caso casi[] = {{"due messaggi", 2, true}, {"solo cartelle vuote", 0, false}, {"nessun file", -1, false}};
  for (const auto& c : casi) {
    Profilo profilo;
    const fs::path cartella = profilo.dir.Percorso() / "outlook";
    fs::create_directories(cartella);
    const fs::path file = cartella / "Archivio 2020.pst";
    if (c.messaggi >= 0) {
      pstscrittore::Cartella in("Posta in arrivo");
      for (int i = 0; i < c.messaggi; ++i) in.Messaggi.push_back(PostaPst("pst" + std::to_string(i)));
      pstscrittore::Salva(file.string(), pstscrittore::Scrivi({in, pstscrittore::Cartella("Vuota")}, {}));
    }
    App::Posta = std::make_shared<VelPosta>(profilo.Config() / "accounts.json", profilo.Archivio(), *App::Segreti);
    std::vector<std::optional<std::string>> aperti;
    // The static hook is set again on each pass because it refers to that pass's own `aperti`.
    MainWindow::Finestre.ImportaOutlook = [&](QWidget*, std::optional<std::string> f) { aperti.push_back(f); };
    MainWindow w;
    w.ProvaGiri.CartellaOutlook = cartella.string();
    bool finita = false;
    w.ProponiOutlook([&] { finita = true; });
    ASSERT_TRUE(Attendi([&] { return finita; })) << c.nome;
    // The search has ended, but a dialog may still be queued; processing events first makes its
    // absence below meaningful.
    QApplication::processEvents();
    if (!c.proposto) {
      EXPECT_EQ(Dialogo(), nullptr) << c.nome;
      continue;
    }
    ASSERT_TRUE(Dialogo()) << c.nome;
    EXPECT_EQ(Dialogo()->windowTitle(), "Importa da Outlook");
    // The name is shown without its .pst extension. The match stops at the comma, so what follows
    // the name is not checked.
    EXPECT_TRUE(Ha(TestoDi(Dialogo()), "Su questo computer c'è un file di dati di Outlook (Archivio 2020, "))
        << TestoDi(Dialogo());
    EXPECT_TRUE(Ha(TestoDi(Dialogo()), "Il file di Outlook non viene modificato.")) << TestoDi(Dialogo());
    Premi(Dialogo(), "Importa…");
    // The import window gets the file the proposal found.
    ASSERT_EQ(aperti.size(), 1u);
    EXPECT_EQ(aperti[0], std::optional<std::string>(file.string()));
    EXPECT_EQ(Dialogo(), nullptr);
  }
}

// ---- the tools menu from the keyboard ----

TEST(GiriTastiera, IlMenuStrumentiSiApreESiPercorreDaTastiera) {
  Profilo profilo;
  std::vector<std::string> aperte;
  // `k` is captured by value, since the loop variable is gone when the entry runs; `aperte` is
  // shared by both entries and records which one ran.
  for (const char* k : {"allegati", "spazio"})
    MainWindow::Finestre.Strumenti[k] = [&aperte, k](QWidget*) { aperte.push_back(k); };
  auto w = velprincipaleprova::Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  auto* b = w->findChild<QPushButton*>("velStrumenti");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->toolTip(), "Strumenti");
  // Space on the focused button opens the menu; Down twice and Enter run its second entry.
  b->setFocus();
  QTest::keyClick(b, Qt::Key_Space);
  ASSERT_TRUE(Attendi([&] { return w->MenuStrumenti()->isVisible(); }));
  // The first Down selects "allegati" and the second "spazio", so the recorded name shows that
  // both key presses were taken.
  QTest::keyClick(w->MenuStrumenti(), Qt::Key_Down);
  QTest::keyClick(w->MenuStrumenti(), Qt::Key_Down);
  QTest::keyClick(w->MenuStrumenti(), Qt::Key_Return);
  ASSERT_TRUE(Attendi([&] { return !aperte.empty(); }));
  EXPECT_EQ(aperte, std::vector<std::string>{"spazio"});
  EXPECT_FALSE(w->MenuStrumenti()->isVisible());
  // Escape closes it without running anything.
  QTest::keyClick(b, Qt::Key_Space);
  ASSERT_TRUE(Attendi([&] { return w->MenuStrumenti()->isVisible(); }));
  QTest::keyClick(w->MenuStrumenti(), Qt::Key_Escape);
  ASSERT_TRUE(Attendi([&] { return !w->MenuStrumenti()->isVisible(); }));
  // Still the single entry from the first round, so Escape ran nothing.
  EXPECT_EQ(aperte.size(), 1u);
}

}  // namespace mainwindowgirirete_peer_test
