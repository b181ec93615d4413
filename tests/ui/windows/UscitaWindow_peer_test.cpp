// The outbox window over a real engine, with an SMTP server on loopback (aiosmtpd) for "Invia ora".

#include "ui/windows/UscitaWindow.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/ui/support/VelDialoghiProva.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/kit/VelDialoghi.h"

namespace uscitawindowpeer_test {

const char* const kMio = "io@esempio.test";
// 2026-12-17 12:00 UTC.
const int64_t kAdesso = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;

// Spins the Qt event loop until the condition holds, or gives up with false after 120 seconds.
// Work posted back to this thread is delivered by that loop, so a plain sleep would keep it from
// arriving. The condition is tested before the deadline, so one that already holds returns true at
// once.
bool Attendi(const std::function<bool()>& c) {
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!c()) {
    if (std::chrono::steady_clock::now() > fine) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(2);
  }
  return true;
}

using veldialoghiprova::Dialogo;
using veldialoghiprova::Premi;

// One row as the user reads it: subject and details.
struct Riga {
  std::string Oggetto, Dettagli;
  bool operator==(const Riga&) const = default;
};
// Lets gtest print a row as its two texts when a comparison fails, instead of a dump of its bytes.
std::ostream& operator<<(std::ostream& o, const Riga& r) { return o << "{" << r.Oggetto << " | " << r.Dettagli << "}"; }

// One SMTP server serves the whole suite, while the engine, the account, the clock and the worker
// are new for each test. The server's count of received messages therefore runs on from test to
// test: a test that sends takes the count first and compares with that plus one. The usual path is
// Parcheggia to fill the outbox, Apri to show the window, then Carica around each press that ends
// in a reload.
class Uscita : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velpeer::Aiosmtpd::Presente()) return;
    smtp_ = new velpeer::Aiosmtpd(std::vector<std::string>{"--auth", "--mail-auth"});
  }
  static void TearDownTestSuite() {
    delete smtp_;
    smtp_ = nullptr;
  }
  void SetUp() override {
    VelUiApp();
    VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
    ASSERT_TRUE(smtp_ && smtp_->Pronto());
    // The clock starts at kAdesso and moves only when a test advances it, so the times of parked
    // items can be computed exactly in the expectations.
    orologio_ = std::make_shared<WOrologioFinto>(kAdesso);
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    o.Orologio = orologio_;
    posta_ = std::shared_ptr<VelPosta>(profilo_.Apri(std::move(o)));
    account_ = velpostaprova::NuovoAccount(kMio, "127.0.0.1");
    account_.ServerSmtp = "127.0.0.1";
    account_.PortaSmtp = smtp_->Porta();
    account_.SicurezzaSmtp = WImapSicurezza::Nessuna;
    // No IMAP server is started for this suite; only the SMTP side of the account points at a real
    // listener.
    account_.PortaImap = 1;
    account_.UtenteSmtp = "mario";
    posta_->Salva(account_, "pw");
    posta_->ImpostaPasswordSmtp(account_.Id, "segreta");
    proprietario_ = std::make_unique<QWidget>();
    proprietario_->show();
  }
  // Also runs when SetUp stopped early, hence the test on posta_. The worker goes first, so that
  // its jobs are over before the owner widget and the engine they may use are gone. The windows
  // are locals of the test bodies and have already been destroyed by now, before their parent.
  void TearDown() override {
    worker_.Dispose();
    proprietario_.reset();
    if (posta_) posta_->Dispose();
  }

  // Parks an item: `fra` seconds from now (none: as after a network failure), `tentativi` refusals,
  // `trattenuta` held as after a send cut off mid-way.
  std::string Parcheggia(const std::string& a, const std::string& oggetto, std::optional<int> fra, int tentativi = 0,
                         bool trattenuta = false) {
    VelBozza b;
    b.AccountId = account_.Id;
    b.A = a;
    b.Oggetto = oggetto;
    b.Testo = "Ciao";
    auto c = posta_->Componi(b, false);
    VelInUscita v;
    v.AccountId = account_.Id;
    v.Mittente = c.Mittente;
    v.Destinatari = c.Destinatari;
    v.Oggetto = oggetto;
    v.Tentativi = tentativi;
    // The draft travels with the item beside the composed bytes: it is what "Modifica…" hands back
    // to the Riapri callback.
    v.Bozza = b;
    if (fra) {
      // Counted from kAdesso and not from the clock, which has moved a little with each parked
      // item. With `fra` at 86400 the time is exactly kAdesso plus one day, which the tests can
      // build again for themselves.
      v.NonPrima = WDataOra::Utc(kAdesso + *fra * TicksPerSecondo);
      v.Programmato = true;
    }
    // One millisecond per item, so that two items parked in a row never share the same moment.
    orologio_->Avanza(std::chrono::milliseconds(1));
    return posta_->MettiInUscita(v, c.Byte, trattenuta);
  }

  // A window on the engine, shown and loaded.
  std::unique_ptr<UscitaWindow> Apri() {
    UscitaWindow::Ambiente a;
    a.Posta = posta_;
    a.Worker = &worker_;
    // Records the draft and the widget it should belong to, instead of opening a compose window;
    // the tests read both lists afterwards.
    a.Riapri = [this](QWidget* p, VelBozza b) {
      riaperte_.push_back(b);
      proprietari_.push_back(p);
    };
    a.AggiornaInUscita = [this] { ++conteggi_; };
    auto w = std::make_unique<UscitaWindow>(std::move(a), proprietario_.get());
    Carica(*w, [&] { w->show(); });
    return w;
  }
  // Runs `azione` and waits for the reload that follows it.
  void Carica(UscitaWindow& w, const std::function<void()>& azione) {
    // The subscription is made before the action runs, or a reload that finished quickly would be
    // missed and the wait would last until its deadline. A timeout is only an EXPECT, so the
    // subscription is still cancelled on the way out.
    auto fatto = std::make_shared<bool>(false);
    const auto id = w.Caricata.Iscrivi([fatto] { *fatto = true; });
    azione();
    EXPECT_TRUE(Attendi([fatto] { return *fatto; }));
    w.Caricata.Cancella(id);
  }
  // Reads the rows from the layout in the order shown. Layout entries without a widget and widgets
  // that are not rows are passed over. The first two labels of a row are its subject and its
  // details; a third one, such as the note of a held item, is ignored here.
  static std::vector<Riga> Righe(UscitaWindow& w) {
    std::vector<Riga> r;
    for (int i = 0; i < w.Righe()->count(); ++i) {
      auto* c = w.Righe()->itemAt(i)->widget();
      if (!c || c->objectName() != "velUscitaRiga") continue;
      auto testi = c->findChildren<QLabel*>();
      if (testi.size() >= 2) r.push_back({testi[0]->text().toStdString(), testi[1]->text().toStdString()});
    }
    return r;
  }
  // Finds a row by the queue id that Parcheggia returned, kept in the widget's velCoda property;
  // null when the item is not listed. A reload may replace the widgets, so callers look the row up
  // again before each press.
  static QWidget* RigaDi(UscitaWindow& w, const std::string& coda) {
    for (int i = 0; i < w.Righe()->count(); ++i)
      if (auto* c = w.Righe()->itemAt(i)->widget(); c && c->property("velCoda").toString().toStdString() == coda)
        return c;
    return nullptr;
  }

  static inline velpeer::Aiosmtpd* smtp_ = nullptr;
  velpostaprova::Profilo profilo_;
  std::shared_ptr<WOrologioFinto> orologio_;
  std::shared_ptr<VelPosta> posta_;
  VelAccount account_;
  VelWorker worker_{2};
  std::unique_ptr<QWidget> proprietario_;
  std::vector<VelBozza> riaperte_;
  std::vector<QWidget*> proprietari_;
  int conteggi_ = 0;
};

TEST_F(Uscita, VuotaMostraSoloIlTesto) {
  auto w = Apri();
  EXPECT_EQ(w->windowTitle(), "Posta in uscita · Velastro");
  EXPECT_TRUE(Righe(*w).empty());
  auto* vuota = w->findChild<QLabel*>("velUscitaVuota");
  ASSERT_TRUE(vuota);
  EXPECT_EQ(vuota->text(), "La Posta in uscita è vuota.");
  // The main window's counter is asked to follow every load.
  EXPECT_EQ(conteggi_, 1);
}

TEST_F(Uscita, RigheInOrdineConOraReteERifiuto) {
  // Parked out of order: timed ones by time, untimed ones first by name.
  Parcheggia("carla@esempio.test", "Domani", 86400);
  Parcheggia("anna@esempio.test", "Ritardo", 10, 1);
  // An empty subject, to check that the row shows "(senza oggetto)" in its place.
  Parcheggia("bruno@esempio.test", "", std::nullopt);
  // Two refusals give the same words as the single one of "Ritardo": the row tells that the server
  // refused, not how often.
  Parcheggia("dario@esempio.test", "Dopo la rete", std::nullopt, 2);
  auto w = Apri();
  const auto righe = Righe(*w);
  ASSERT_EQ(righe.size(), 4u);
  // Timed rows show their time in the local zone; the pattern itself is the formatter's.
  VelVoceUscita ritardo{"", "Ritardo", {"anna@esempio.test"}, WDataOra::Utc(kAdesso + 10 * TicksPerSecondo), 1};
  VelVoceUscita domani{"", "Domani", {"carla@esempio.test"}, WDataOra::Utc(kAdesso + 86400 * TicksPerSecondo), 0};
  EXPECT_EQ(righe[0], (Riga{"(senza oggetto)", "appena c'è la rete · " + velisola::Isola("bruno@esempio.test")}));
  EXPECT_EQ(righe[1], (Riga{"Dopo la rete", "appena c'è la rete · rifiutato dal server · " + velisola::Isola("dario@esempio.test")}));
  EXPECT_EQ(righe[2].Oggetto, "Ritardo");
  // The expected text comes from the window's own formatter on an equal item, so the test holds in
  // whatever time zone the machine is set to.
  EXPECT_EQ(righe[2].Dettagli, UscitaWindow::Dettagli(ritardo));
  EXPECT_NE(righe[2].Dettagli.find(" · rifiutato dal server · " + velisola::Isola("anna@esempio.test")), std::string::npos);
  EXPECT_EQ(righe[3].Dettagli, UscitaWindow::Dettagli(domani));
  EXPECT_EQ(righe[3].Dettagli.find("appena"), std::string::npos);
}

// Each recipient stands whole between its own marks: a name holding a comma is one piece, not two.
TEST_F(Uscita, OgniDestinatarioIsolatoIntero) {
  // Three forms at once: a quoted name with a comma, a bare address and a right-to-left name. The
  // comma inside the first name must not yield a fourth piece.
  Parcheggia("\"Rossi, Mario\" <mario@esempio.test>, bruno@esempio.test, \"محمد\" <m@esempio.test>", "Tre",
             std::nullopt);
  auto w = Apri();
  const auto righe = Righe(*w);
  ASSERT_EQ(righe.size(), 1u);
  EXPECT_EQ(righe[0].Dettagli, "appena c'è la rete · " + velisola::Isola("Rossi, Mario") + ", " +
                                   velisola::Isola("bruno@esempio.test") + ", " + velisola::Isola("محمد"));
}

TEST_F(Uscita, ModificaRiapreEToglieLaRiga) {
  const std::string coda = Parcheggia("anna@esempio.test", "Da cambiare", 86400);
  auto w = Apri();
  ASSERT_TRUE(RigaDi(*w, coda));
  Carica(*w, [&] { Premi(RigaDi(*w, coda), "Modifica…"); });
  ASSERT_EQ(riaperte_.size(), 1u);
  EXPECT_EQ(riaperte_[0].Oggetto, "Da cambiare");
  EXPECT_EQ(riaperte_[0].A, "anna@esempio.test");
  // Owned by the window's owner, so it outlives the outbox window.
  EXPECT_EQ(proprietari_[0], proprietario_.get());
  EXPECT_TRUE(Righe(*w).empty());
  EXPECT_EQ(posta_->InUscita(), 0);
}

TEST_F(Uscita, EliminaConAnnullaTieneLaRigaConEliminaLaToglie) {
  const std::string coda = Parcheggia("anna@esempio.test", "Forse", 86400);
  auto w = Apri();
  Premi(RigaDi(*w, coda), "Elimina");
  auto* d = Dialogo();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->windowTitle(), "Elimina");
  Premi(d, "Annulla");
  // Gives a removal started by mistake the chance to show itself before the row and the item are
  // counted.
  QApplication::processEvents();
  EXPECT_EQ(Righe(*w).size(), 1u);
  EXPECT_EQ(posta_->InUscita(), 1);

  Premi(RigaDi(*w, coda), "Elimina");
  d = Dialogo();
  ASSERT_TRUE(d);
  Carica(*w, [&] { Premi(d, "Elimina"); });
  EXPECT_TRUE(Righe(*w).empty());
  EXPECT_EQ(posta_->InUscita(), 0);
  EXPECT_TRUE(riaperte_.empty());
  EXPECT_EQ(smtp_->Ricevuti(), 0);
}

// Items held after a send cut off mid-way say so, with what the user can do; the user sends one
// (once, although no pass would) and deletes the other.
TEST_F(Uscita, TrattenuteMostrateComeTaliEInviabiliOEliminabili) {
  const int prima = smtp_->Ricevuti();
  const std::string uno = Parcheggia("anna@esempio.test", "Trattenuto", std::nullopt, 0, true);
  const std::string due = Parcheggia("bruno@esempio.test", "Anche questo", std::nullopt, 0, true);
  const std::string normale = Parcheggia("carla@esempio.test", "Normale", 86400);
  // Zero messages sent: both held items are skipped, and the third is not due for a day.
  EXPECT_EQ(posta_->InviaInUscitaAsync({}, false), 0);  // a pass leaves held items alone
  auto w = Apri();
  const auto righe = Righe(*w);
  ASSERT_EQ(righe.size(), 3u);
  EXPECT_EQ(righe[0], (Riga{"Trattenuto", "invio interrotto · " + velisola::Isola("anna@esempio.test")}));
  EXPECT_EQ(righe[1], (Riga{"Anche questo", "invio interrotto · " + velisola::Isola("bruno@esempio.test")}));
  EXPECT_EQ(righe[2].Dettagli.find("interrotto"), std::string::npos);
  for (const auto& [coda, trattenuta] : {std::pair{uno, true}, std::pair{due, true}, std::pair{normale, false}}) {
    // The explanatory note must exist in the two held rows and be absent from the normal one.
    auto* nota = RigaDi(*w, coda)->findChild<QLabel*>("velUscitaTrattenuta");
    EXPECT_EQ(nota != nullptr, trattenuta) << coda;
    if (nota) {
      EXPECT_EQ(nota->text().toStdString(),
                "L'invio si è interrotto e il server potrebbe averlo già ricevuto: controlla la Posta inviata, poi "
                "invialo di nuovo con \"Invia ora\" o eliminalo.");
    }
  }
  auto fatto = std::make_shared<int>(0);
  // This subscription stays for the life of the window, so the counter is shared with the lambda
  // and not captured by reference.
  w->Caricata.Iscrivi([fatto] { ++*fatto; });
  Premi(RigaDi(*w, uno), "Invia ora");
  ASSERT_TRUE(Attendi([&] { return *fatto > 0; }));
  EXPECT_EQ(w->RigaStato()->text(), "Messaggio inviato.");
  EXPECT_EQ(smtp_->Ricevuti(), prima + 1);
  ASSERT_EQ(Righe(*w).size(), 2u);
  Premi(RigaDi(*w, due), "Elimina");
  auto* d = Dialogo();
  ASSERT_TRUE(d);
  Carica(*w, [&] { Premi(d, "Elimina"); });
  ASSERT_EQ(Righe(*w).size(), 1u);
  EXPECT_EQ(Righe(*w)[0].Oggetto, "Normale");
  EXPECT_EQ(smtp_->Ricevuti(), prima + 1);
}

TEST_F(Uscita, TroppoTardiDopoUnGiroInBackground) {
  const std::string coda = Parcheggia("anna@esempio.test", "Partito", 86400);
  auto w = Apri();
  // The item leaves on its own after the listing (another delivery path took it).
  auto ritirata = posta_->Ritira(coda);
  ASSERT_TRUE(ritirata);
  // The window has not reloaded since the item was withdrawn, so its row is still there to press.
  // The press finds nothing to take back, and the reload follows all the same.
  Carica(*w, [&] { Premi(RigaDi(*w, coda), "Modifica…"); });
  EXPECT_EQ(w->RigaStato()->text(), "Troppo tardi: il messaggio è già partito.");
  EXPECT_TRUE(riaperte_.empty());
}

TEST_F(Uscita, InviaOraConsegnaAlServer) {
  const int prima = smtp_->Ricevuti();
  const std::string coda = Parcheggia("anna@esempio.test", "Subito", 86400);
  auto w = Apri();
  auto fatto = std::make_shared<int>(0);
  w->Caricata.Iscrivi([fatto] { ++*fatto; });
  Premi(RigaDi(*w, coda), "Invia ora");
  // Checked right after the press, before Attendi runs the event loop and the final text replaces
  // this one.
  EXPECT_EQ(w->RigaStato()->text(), "Invio in corso…");
  ASSERT_TRUE(Attendi([&] { return *fatto > 0; }));
  EXPECT_EQ(w->RigaStato()->text(), "Messaggio inviato.");
  // The item was set for the next day: "Invia ora" does not wait for its time.
  EXPECT_EQ(smtp_->Ricevuti(), prima + 1);
  EXPECT_TRUE(Righe(*w).empty());
}

TEST_F(Uscita, SenzaMotoreNienteRigheEPulsantiInerti) {
  UscitaWindow::Ambiente a;
  // Posta is left null on purpose; the three actions below are then called directly with an id
  // that no row has, and must change neither the status line nor open a dialog.
  a.Worker = &worker_;
  UscitaWindow w(std::move(a));
  w.show();
  QApplication::processEvents();
  w.InviaSubito("x");
  w.Riapri("x");
  w.Togli("x");
  QApplication::processEvents();
  EXPECT_EQ(w.RigaStato()->text(), "");
  EXPECT_EQ(Dialogo(), nullptr);
}

}  // namespace uscitawindowpeer_test
