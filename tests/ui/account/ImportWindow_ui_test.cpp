// The Thunderbird import window over a profile the test writes (an IMAP and a POP3 account, local
// mbox and maildir folders, an SQLite address book), and the Outlook import window over data files
// the test writes: the rows and their rules, the editors one after another, the copy with its
// progress, interruption and resumption, closing refused during a copy, and the Outlook file
// rules (given path first, "altro" and empty folders disabled, unreadable file, stale error).

#include "ui/account/ImportWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QTest>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WIsola.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/import/pst/PstScrittore.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/logica/VelGiriRegole.h"

namespace ImportWindowUiTest {

namespace fs = std::filesystem;
constexpr int kAttesa = 120'000;

void Scrivi(const fs::path& p, std::string_view testo) {
  fs::create_directories(p.parent_path());
  veltest::ScriviFile(p, testo);
}

std::string Mbox(int da, int a) {
  std::string s;
  for (int i = da; i < a; ++i)
    s += "From - Mon Jan  1 00:00:00 2024\nMessage-ID: <l" + std::to_string(i) +
         "@esempio.test>\nDate: Mon, 1 Jan 2024 10:00:00 +0100\nSubject: locale " + std::to_string(i) +
         "\n\ncorpo\n\n";
  return s;
}

// A Thunderbird profile: an IMAP and a POP3 account, "Local Folders" with an mbox of `locali`
// messages and a maildir folder of two, and an address book of two contacts.
void Profilo(const fs::path& tb, int locali) {
  Scrivi(tb / "prefs.js",
         "user_pref(\"mail.accountmanager.accounts\", \"a1,a2\");\n"
         "user_pref(\"mail.account.a1.server\", \"s1\");\n"
         "user_pref(\"mail.account.a1.identities\", \"i1\");\n"
         "user_pref(\"mail.server.s1.type\", \"imap\");\n"
         "user_pref(\"mail.server.s1.hostname\", \"imap.esempio.test\");\n"
         "user_pref(\"mail.identity.i1.useremail\", \"anna@esempio.test\");\n"
         "user_pref(\"mail.identity.i1.fullName\", \"Anna\");\n"
         "user_pref(\"mail.account.a2.server\", \"s2\");\n"
         "user_pref(\"mail.account.a2.identities\", \"i2\");\n"
         "user_pref(\"mail.server.s2.type\", \"pop3\");\n"
         "user_pref(\"mail.server.s2.hostname\", \"pop.esempio.test\");\n"
         "user_pref(\"mail.identity.i2.useremail\", \"bruno@esempio.test\");\n");
  Scrivi(tb / "Mail/Local Folders/Inbox", Mbox(0, locali));
  Scrivi(tb / "Mail/Local Folders/Archivio/cur/1.host:2,S", "Message-ID: <md1@x>\r\nSubject: d\r\n\r\ncorpo\r\n");
  Scrivi(tb / "Mail/Local Folders/Archivio/new/2.host", "Message-ID: <md2@x>\r\nSubject: d\r\n\r\ncorpo\r\n");
  const fs::path script = tb / "rubrica.py";
  Scrivi(script,
         "import sqlite3, sys\n"
         "c = sqlite3.connect(sys.argv[1])\n"
         "c.execute('CREATE TABLE properties (card TEXT, name TEXT, value)')\n"
         "c.execute('CREATE TABLE lists (uid TEXT, name TEXT)')\n"
         "c.executemany('INSERT INTO properties VALUES (?, ?, ?)', [('a', 'DisplayName', 'Mario Rossi'), "
         "('a', 'PrimaryEmail', 'mario@example.org'), ('b', 'DisplayName', 'Luisa Verdi'), "
         "('b', 'PrimaryEmail', 'luisa@example.org')])\nc.commit()\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + (tb / "abook.sqlite").string() + "'").c_str()),
            0);
  fs::remove(script);
}

template <class W>
W* Trova(QWidget* w, const char* nome) {
  auto* f = w->findChild<W*>(nome);
  EXPECT_TRUE(f) << nome;
  return f;
}

// Clicks a control where the user sees it: scrolled into the window's view first.
void Premi(QWidget* w, const char* nome) {
  auto* b = Trova<QAbstractButton>(w, nome);
  QApplication::processEvents();
  for (auto* s = b->parentWidget(); s; s = s->parentWidget())
    if (auto* area = qobject_cast<QScrollArea*>(s)) area->ensureWidgetVisible(b);
  QApplication::processEvents();
  // Near the start of the line: a radio button or a check box answers on its mark and its text,
  // not on the empty rest of its row.
  const QPoint punto(std::min(10, b->width() / 2), b->height() / 2);
  ASSERT_EQ(b->window()->childAt(b->mapTo(b->window(), punto)), b) << nome;
  QTest::mouseClick(b, Qt::LeftButton, {}, punto);
}

// A name as the window shows it inside a line: isolated.
QString Isolato(const std::string& nome) { return QString::fromStdString(velisola::Isola(nome)); }

std::vector<QCheckBox*> Righe(QWidget* w, const char* nome) {
  std::vector<QCheckBox*> r;
  for (auto* b : w->findChildren<QCheckBox*>(nome)) r.push_back(b);
  return r;
}

// A clock for the importers that waits, once armed, until the test lets it go: the copy then
// stands still at a known point while the window is driven.
struct OrologioFermo {
  std::mutex m;
  std::condition_variable cv;
  int letture = 0;
  int fermaDopo = -1;  // -1: never
  bool via = false;
  std::chrono::steady_clock::time_point ora{};
  std::function<std::chrono::steady_clock::time_point()> Funzione() {
    return [this] {
      std::unique_lock lk(m);
      ++letture;
      if (fermaDopo >= 0 && letture > fermaDopo) {
        cv.notify_all();
        cv.wait(lk, [&] { return via; });
      }
      return ora += std::chrono::seconds(1);  // every report goes out
    };
  }
  bool Fermo() {
    std::lock_guard lk(m);
    return fermaDopo >= 0 && letture > fermaDopo;
  }
  void Via() {
    {
      std::lock_guard lk(m);
      via = true;
    }
    cv.notify_all();
  }
};

}  // namespace ImportWindowUiTest

class ImportWindowProva : public ::testing::Test {
 protected:
  void SetUp() override {
    VelUiApp();
    // The standard places hold no profile and no data file.
    vuota_ = std::make_unique<veltest::VariabileAmbiente>("VELASTRO_THUNDERBIRD", (dir_ / "nessuno").string());
    outlook_ = std::make_unique<veltest::VariabileAmbiente>("VELASTRO_OUTLOOK", (dir_ / "nessuno").string());
    std::filesystem::create_directories(dir_ / "nessuno");
  }
  int InArchivio() { return static_cast<int>(posta_->Archivio().Tabella().Tutti().size()); }

  veltest::CartellaTemporanea dir_;
  std::unique_ptr<veltest::VariabileAmbiente> vuota_, outlook_;
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_ = profilo_.Apri();
  VelWorker worker_{2};
};

// A profiles.ini that cannot be read (here a folder of that name) gives the import's own text, not
// an empty window.
TEST_F(ImportWindowProva, ProfilesIniIlleggibileDettoNellaFinestra) {
  using namespace ImportWindowUiTest;
  const std::filesystem::path tb = dir_ / "rotto";
  std::filesystem::create_directories(tb / "profiles.ini");
  veltest::VariabileAmbiente dove("VELASTRO_THUNDERBIRD", tb.string());
  VelAmbienteAccount amb;
  QPointer<ImportWindow> w = new ImportWindow(nullptr, *posta_, worker_, amb);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando(); }, kAttesa));
  EXPECT_EQ(Trova<QLabel>(w, "velAvviso")->text().toStdString(), "⚠ profiles.ini: non leggibile");
  EXPECT_TRUE(Trova<QLabel>(w, "velAvviso")->isVisibleTo(w));
  EXPECT_FALSE(Trova<QPushButton>(w, "velImporta")->isEnabled());
  w->close();
}

TEST_F(ImportWindowProva, ProfiloSceltoRigheEditorInSequenza) {
  using namespace ImportWindowUiTest;
  const fs::path tb = dir_ / "copia del profilo";
  Profilo(tb, 3);
  VelAmbienteAccount amb;
  amb.Cerca = [](const std::string&, std::stop_token) { return std::optional<VelParametriServer>(); };
  QPointer<ImportWindow> w = new ImportWindow(nullptr, *posta_, worker_, amb);
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
  EXPECT_EQ(w->windowTitle(), "Importa da Thunderbird · Velastro");
  EXPECT_EQ(w->size(), QSize(680, 640));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando(); }, kAttesa));
  // No profile in the standard places.
  EXPECT_EQ(Trova<QLabel>(w, "velAvviso")->text().left(40), "Nessun profilo di Thunderbird trovato su");
  EXPECT_FALSE(Trova<QPushButton>(w, "velImporta")->isEnabled());

  // A chosen folder without profiles.ini is the profile itself.
  w->Scelta = [&](std::function<void(std::optional<std::string>)> fine) { fine(tb.string()); };
  Premi(w, "velSfoglia");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando() && Trova<QPushButton>(w, "velImporta")->isEnabled(); }, kAttesa));
  EXPECT_EQ(Trova<QComboBox>(w, "velProfili")->currentText().toStdString(),
            "copia del profilo  (predefinito)  ·  " + tb.string());
  EXPECT_FALSE(Trova<QLabel>(w, "velAvviso")->isVisibleTo(w));
  auto righe = Righe(w, "velRigaAccount");
  ASSERT_EQ(righe.size(), 2u);
  EXPECT_TRUE(righe[0]->isChecked());
  EXPECT_TRUE(righe[0]->isEnabled());
  const auto testi = [](QCheckBox* b) {
    QStringList t;
    for (auto* l : b->findChildren<QLabel*>()) t << l->text();
    return t.join("|").toStdString();
  };
  EXPECT_EQ(testi(righe[0]), "Anna <anna@esempio.test>|IMAP · imap.esempio.test · IMAP: la posta resta sul server, non si copia");
  EXPECT_EQ(testi(righe[1]), "bruno@esempio.test|POP3 · pop.esempio.test · POP3, come in Thunderbird");
  auto* locali = Trova<QCheckBox>(w, "velCartelleLocali");
  EXPECT_TRUE(locali->isVisibleTo(w));
  EXPECT_TRUE(locali->isChecked());
  EXPECT_FALSE(locali->isEnabled());  // only with the mail
  EXPECT_TRUE(locali->text().startsWith("Cartelle locali di Thunderbird (2 cartelle, ")) << locali->text().toStdString();
  Premi(w, "velConPosta");
  EXPECT_TRUE(locali->isEnabled());
  Premi(w, "velSoloConfigurazione");
  EXPECT_FALSE(locali->isEnabled());
  EXPECT_EQ(Trova<QCheckBox>(w, "velRubrica")->text(), "La rubrica (2 contatti)");

  // "Importa": the address book, then one real account editor after the other, each filled in.
  Trova<QCheckBox>(w, "velRubrica")->setChecked(true);
  Premi(w, "velImporta");
  for (const char* indirizzo : {"anna@esempio.test", "bruno@esempio.test"}) {
    AccountWindow* editor = nullptr;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          editor = w->findChild<AccountWindow*>();
          return editor && editor->isVisible() && editor->Esito;
        },
        kAttesa))
        << indirizzo;
    EXPECT_EQ(editor->findChild<QLineEdit*>("velIndirizzo")->text().toStdString(), indirizzo);
    EXPECT_EQ(editor->windowModality(), Qt::WindowModal);
    editor->reject();  // closed without saving: nothing added, the next one opens
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->findChild<AccountWindow*>() || w->findChild<AccountWindow*>() != editor; },
                                kAttesa));
  }
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando() && Trova<QPushButton>(w, "velImporta")->isEnabled(); }, kAttesa));
  EXPECT_EQ(w->Stato()->text(),
            "Contatti importati: 2 nuovi, 0 uniti a contatti già presenti.\nAccount aggiunti: 0.");
  EXPECT_TRUE(posta_->Account().empty());
  EXPECT_EQ(InArchivio(), 0);  // configuration only: no mail copied
  w->close();
}

TEST_F(ImportWindowProva, CopiaInterrottaChiusuraRifiutataERipresa) {
  using namespace ImportWindowUiTest;
  const fs::path tb = dir_ / "tb";
  Profilo(tb, 40);
  // Two accounts chosen; the first editor saves, the second is cancelled.
  std::vector<std::string> editor;
  QPointer<ImportWindow> w = ImportWindow::Apri(nullptr, *posta_, worker_);
  w->ApriEditor = [&](const VelAccountTb& a, std::function<void(bool)> esito) {
    editor.push_back(a.Indirizzo);
    const bool salva = editor.size() == 1;
    if (salva) posta_->Salva(velpostaprova::NuovoAccount(a.Indirizzo, a.Server), "x");
    esito(salva);
  };
  OrologioFermo orologio;
  w->Importatore().Orologio = orologio.Funzione();
  w->Scelta = [&](std::function<void(std::optional<std::string>)> fine) { fine(tb.string()); };
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando(); }, kAttesa));
  Premi(w, "velSfoglia");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando() && Trova<QPushButton>(w, "velImporta")->isEnabled(); }, kAttesa));
  Trova<QCheckBox>(w, "velRubrica")->setChecked(false);
  Premi(w, "velConPosta");
  {
    std::lock_guard lk(orologio.m);
    orologio.fermaDopo = 10;  // the copy stands still after a few reports
  }
  Premi(w, "velImporta");
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Copiando() && orologio.Fermo(); }, kAttesa));
  // The installer is kept back while the copy runs.
  EXPECT_EQ(VelLavoriInCorso::Attivi(), std::vector<std::string>{"la copia dell'importazione"});
  EXPECT_EQ(editor, (std::vector<std::string>{"anna@esempio.test", "bruno@esempio.test"}));
  EXPECT_TRUE(Trova<QPushButton>(w, "velInterrompi")->isVisibleTo(w));
  EXPECT_TRUE(Trova<QProgressBar>(w, "velBarra")->isVisibleTo(w));
  // The first report may come before any message is copied ("Inbox · 0 messaggi · "): the
  // estimate follows once the copy has a pace.
  ASSERT_TRUE(QTest::qWaitFor([&] { return w->Stato()->text().contains("restano circa "); }, kAttesa))
      << w->Stato()->text().toStdString();
  EXPECT_TRUE(w->Stato()->text().contains(" messaggi · ")) << w->Stato()->text().toStdString();
  // Closing during the copy interrupts it and keeps the window open.
  w->close();
  EXPECT_TRUE(w->isVisible());
  QTest::keyClick(w, Qt::Key_Escape);
  EXPECT_TRUE(w->isVisible());
  const int barra = Trova<QProgressBar>(w, "velBarra")->value();
  orologio.Via();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Copiando() && !w->Lavorando(); }, kAttesa));
  EXPECT_TRUE(VelLavoriInCorso::Attivi().empty());
  const std::string stato = w->Stato()->text().toStdString();
  EXPECT_EQ(stato.rfind("Account aggiunti: 1.\nMessaggi importati: ", 0), 0u) << stato;
  EXPECT_NE(stato.find(" (interrotta: la prossima volta riparte da qui)"), std::string::npos) << stato;
  EXPECT_GE(Trova<QProgressBar>(w, "velBarra")->value(), barra);
  EXPECT_LT(Trova<QProgressBar>(w, "velBarra")->value(), 1000);  // stays where it stopped
  EXPECT_FALSE(Trova<QPushButton>(w, "velInterrompi")->isVisibleTo(w));
  const int prima = InArchivio();
  EXPECT_LT(prima, 42);
  // The profile was loaded again: the added account is marked present, and IMAP, so disabled.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !Righe(w, "velRigaAccount").empty() && !Righe(w, "velRigaAccount")[0]->isEnabled(); },
                              kAttesa));

  // Resumed: the rest comes, nothing twice.
  Righe(w, "velRigaAccount")[1]->setChecked(false);
  Trova<QCheckBox>(w, "velRubrica")->setChecked(false);
  Premi(w, "velImporta");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Copiando() && !w->Lavorando() && w->Stato()->text().startsWith("Messaggi"); },
                              kAttesa))
      << w->Stato()->text().toStdString();
  EXPECT_EQ(InArchivio(), 42);
  EXPECT_EQ(Trova<QProgressBar>(w, "velBarra")->value(), 1000);
  // After the copy, closing works.
  w->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, kAttesa));
}

TEST_F(ImportWindowProva, UnPassoCheFallisceNonBloccaLaFinestra) {
  using namespace ImportWindowUiTest;
  const fs::path tb = dir_ / "tb";
  Profilo(tb, 5);
  ImportWindow w(nullptr, *posta_, worker_);
  w.ApriEditor = [](const VelAccountTb&, std::function<void(bool)> esito) { esito(false); };
  w.Importatore().Orologio = [] () -> std::chrono::steady_clock::time_point {
    throw WErroreIO("disco guasto durante la copia");
  };
  w.Scelta = [&](std::function<void(std::optional<std::string>)> fine) { fine(tb.string()); };
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando(); }, kAttesa));
  Premi(&w, "velSfoglia");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando() && Trova<QPushButton>(&w, "velImporta")->isEnabled(); }, kAttesa));
  Premi(&w, "velConPosta");
  Premi(&w, "velImporta");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando() && Trova<QPushButton>(&w, "velImporta")->isEnabled(); }, kAttesa));
  EXPECT_FALSE(w.Copiando());
  EXPECT_EQ(w.Stato()->text(), "Importazione non riuscita: disco guasto durante la copia");
  EXPECT_FALSE(Trova<QPushButton>(&w, "velInterrompi")->isVisibleTo(&w));
  w.close();
  EXPECT_FALSE(w.isVisible());
}

// --- Outlook ---

namespace ImportWindowUiTest {

pstscrittore::Messaggio Posta(const std::string& oggetto, int n) {
  pstscrittore::Messaggio m;
  m.Oggetto = oggetto;
  m.MittenteNome = "Mario Rossi";
  m.MittenteIndirizzo = "mario@example.org";
  m.Corpo = "Testo\r\n";
  m.Extra.push_back(pstscrittore::TestoUnicode(0x1035, "<" + oggetto + std::to_string(n) + "@example.org>"));
  return m;
}

// "Posta in arrivo" with one message, "Inviata" with `inviate`, a calendar with one item, an empty folder.
void Pst(const fs::path& file, int inviate) {
  using pstscrittore::Cartella;
  Cartella in("Posta in arrivo");
  in.Messaggi = {Posta("uno", 0)};
  Cartella inviata("Inviata");
  for (int i = 0; i < inviate; ++i) inviata.Messaggi.push_back(Posta("inv", i));
  Cartella cal("Calendario");
  cal.Classe = "IPF.Appointment";
  auto app = Posta("riunione", 0);
  app.Classe = "IPM.Appointment";
  cal.Messaggi = {app};
  fs::create_directories(file.parent_path());
  pstscrittore::Salva(file.string(), pstscrittore::Scrivi({in, inviata, cal, Cartella("Vuota")}, {}));
}

// While it lives, the calling thread reads files by their permissions only, even as root (its
// CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH leave the effective set); threads it starts meanwhile
// inherit that, as the window's background steps do. A file with no permissions then cannot be
// opened, as one another program holds locked.
class SoloPermessi {
 public:
  SoloPermessi() {
    Leggi();
    __user_cap_data_struct d[2] = {dati_[0], dati_[1]};
    d[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    cambiato_ = ::syscall(SYS_capset, &testa_, d) == 0;
  }
  ~SoloPermessi() {
    if (cambiato_) (void)::syscall(SYS_capset, &testa_, dati_);
  }
  SoloPermessi(const SoloPermessi&) = delete;
  SoloPermessi& operator=(const SoloPermessi&) = delete;

 private:
  void Leggi() {
    testa_.version = _LINUX_CAPABILITY_VERSION_3;
    testa_.pid = 0;
    (void)::syscall(SYS_capget, &testa_, dati_);
  }
  __user_cap_header_struct testa_{};
  __user_cap_data_struct dati_[2]{};
  bool cambiato_ = false;
};

}  // namespace ImportWindowUiTest

TEST_F(ImportWindowProva, OutlookFileInUsoDaUnAltroProgramma) {
  using namespace ImportWindowUiTest;
  const fs::path cerca = dir_ / "documenti";
  Pst(cerca / "Buono.pst", 1);
  const fs::path inUso = dir_ / "chiavetta" / "InUso.pst";
  Pst(inUso, 5);
  fs::permissions(inUso, fs::perms::none);
  SoloPermessi solo;
  {
    const int fd = ::open(inUso.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    ASSERT_LT(fd, 0) << "il file resta leggibile";
  }
  OutlookWindow w(nullptr, *posta_, worker_, inUso.string());
  w.CartellaRicerca = cerca.string();
  w.show();
  const QString avviso = "⚠ Outlook sta usando questo file: chiudi Outlook e riapri questa finestra.";
  auto* etichetta = Trova<QLabel>(&w, "velAvviso");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando() && etichetta->text() == avviso; }, kAttesa))
      << etichetta->text().toStdString();
  ASSERT_EQ(w.FileElencati().size(), 2u);
  EXPECT_EQ(w.FileElencati()[0].Percorso, inUso.string());
  EXPECT_TRUE(w.FileElencati()[0].Aperto);
  EXPECT_GT(w.FileElencati()[0].Byte, 0);  // its size is still shown
  EXPECT_TRUE(etichetta->isVisibleTo(&w));
  EXPECT_TRUE(Righe(&w, "velRigaCartella").empty());
  EXPECT_FALSE(Trova<QPushButton>(&w, "velImporta")->isEnabled());

  // Another file: the warning goes, its folders come, "Importa" comes back; and again the file in use.
  auto* combo = Trova<QComboBox>(&w, "velFile");
  combo->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando() && Righe(&w, "velRigaCartella").size() == 4u; }, kAttesa));
  EXPECT_FALSE(etichetta->isVisibleTo(&w));
  EXPECT_TRUE(Trova<QPushButton>(&w, "velImporta")->isEnabled());
  combo->setCurrentIndex(0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando(); }, kAttesa));
  QApplication::processEvents();
  EXPECT_EQ(etichetta->text(), avviso);
  EXPECT_TRUE(Righe(&w, "velRigaCartella").empty());
  EXPECT_FALSE(Trova<QPushButton>(&w, "velImporta")->isEnabled());
  EXPECT_EQ(InArchivio(), 0);
}

TEST_F(ImportWindowProva, OutlookFileOffertoCartelleEImportazione) {
  using namespace ImportWindowUiTest;
  const fs::path cerca = dir_ / "documenti";
  Pst(cerca / "Grande.pst", 3);
  const fs::path altrove = dir_ / "chiavetta" / "Vecchio.pst";
  Pst(altrove, 2);
  QPointer<OutlookWindow> w = new OutlookWindow(nullptr, *posta_, worker_, altrove.string());
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->CartellaRicerca = cerca.string();
  w->show();
  EXPECT_EQ(w->windowTitle(), "Importa da Outlook · Velastro");
  EXPECT_EQ(w->size(), QSize(760, 640));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando() && !Righe(w, "velRigaCartella").empty(); }, kAttesa));
  // The given file, not found by the search, is described, put first and selected.
  ASSERT_EQ(w->FileElencati().size(), 2u);
  EXPECT_EQ(w->FileElencati()[0].Percorso, altrove.string());
  EXPECT_EQ(Trova<QComboBox>(w, "velFile")->currentIndex(), 0);
  EXPECT_TRUE(Trova<QComboBox>(w, "velFile")->currentText().startsWith(Isolato("Vecchio") + "  ·  "));
  auto righe = Righe(w, "velRigaCartella");
  ASSERT_EQ(righe.size(), 4u);
  // Each folder's name isolated, as the file names it.
  EXPECT_EQ(righe[0]->text(), Isolato("Posta in arrivo") + "  ·  1 elemento");
  EXPECT_TRUE(righe[0]->isEnabled());
  EXPECT_TRUE(righe[0]->isChecked());
  EXPECT_TRUE(righe[1]->text().startsWith(Isolato("Inviata") + "  ·  2 elementi"));
  EXPECT_TRUE(righe[2]->text().startsWith(Isolato("Calendario") + "  ·  1 elemento")) << righe[2]->text().toStdString();
  EXPECT_FALSE(righe[2]->isEnabled());  // "altro"
  EXPECT_FALSE(righe[3]->isEnabled());  // empty
  EXPECT_TRUE(Trova<QPushButton>(w, "velImporta")->isEnabled());

  // "Sfoglia…" with a file already listed moves it to the head instead of listing it twice.
  w->Scelta = [&](std::function<void(std::optional<std::string>)> fine) { fine((cerca / "Grande.pst").string()); };
  Premi(w, "velSfoglia");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando() && w->FileElencati()[0].Nome == "Grande"; }, kAttesa));
  EXPECT_EQ(w->FileElencati().size(), 2u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Righe(w, "velRigaCartella").size() == 4u; }, kAttesa));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Righe(w, "velRigaCartella")[1]->text().startsWith(Isolato("Inviata") + "  ·  3 elementi"); },
                              kAttesa));

  // Import: boxes disabled while it runs, the summary afterwards, the rows rebuilt.
  for (auto* b : Righe(w, "velRigaCartella"))
    if (b->isEnabled()) b->setChecked(true);
  // The copy held at its start: the installer is kept back meanwhile.
  ImportWindowUiTest::OrologioFermo orologio;
  orologio.fermaDopo = 0;
  w->Importatore().Orologio = orologio.Funzione();
  Premi(w, "velImporta");
  EXPECT_TRUE(w->Copiando());
  for (auto* b : Righe(w, "velRigaCartella")) EXPECT_FALSE(b->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return orologio.Fermo(); }, kAttesa));
  EXPECT_EQ(VelLavoriInCorso::Attivi(), std::vector<std::string>{"la copia dell'importazione"});
  orologio.Via();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Lavorando() && w->Stato()->text().startsWith("Messaggi importati: 4"); },
                              kAttesa))
      << w->Stato()->text().toStdString();
  EXPECT_EQ(InArchivio(), 4);
  EXPECT_TRUE(VelLavoriInCorso::Attivi().empty());
  EXPECT_EQ(Trova<QProgressBar>(w, "velBarra")->value(), 1000);
  w->close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, kAttesa));
}

TEST_F(ImportWindowProva, OutlookFileIlleggibileEErroreSuperato) {
  using namespace ImportWindowUiTest;
  const fs::path cerca = dir_ / "documenti";
  Pst(cerca / "Buono.pst", 1);
  Scrivi(cerca / "Rotto.pst", std::string(100000, 'x'));  // the larger one: listed first
  OutlookWindow w(nullptr, *posta_, worker_, std::nullopt);
  w.CartellaRicerca = cerca.string();
  w.show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando() && w.FileElencati().size() == 2u; }, kAttesa));
  EXPECT_EQ(w.FileElencati()[0].Nome, "Rotto");
  const std::string avviso = Trova<QLabel>(&w, "velAvviso")->text().toStdString();
  EXPECT_EQ(avviso.rfind("⚠ Il file non si può leggere: ", 0), 0u) << avviso;
  EXPECT_FALSE(Trova<QPushButton>(&w, "velImporta")->isEnabled());
  EXPECT_TRUE(Righe(&w, "velRigaCartella").empty());

  // The broken file again, then at once the good one: the late error of the first is dropped.
  auto* combo = Trova<QComboBox>(&w, "velFile");
  combo->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando(); }, kAttesa));
  combo->setCurrentIndex(0);
  combo->setCurrentIndex(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Lavorando(); }, kAttesa));
  QApplication::processEvents();
  EXPECT_FALSE(Trova<QLabel>(&w, "velAvviso")->isVisibleTo(&w)) << Trova<QLabel>(&w, "velAvviso")->text().toStdString();
  EXPECT_EQ(Righe(&w, "velRigaCartella").size(), 4u);
  EXPECT_TRUE(Trova<QPushButton>(&w, "velImporta")->isEnabled());
  // Nothing ticked: "Importa" does nothing and shows nothing.
  for (auto* b : Righe(&w, "velRigaCartella")) b->setChecked(false);
  Premi(&w, "velImporta");
  EXPECT_FALSE(w.Copiando());
  EXPECT_EQ(w.Stato()->text(), "");
}
