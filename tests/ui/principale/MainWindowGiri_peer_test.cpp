// The main window's rounds against real peers: delayed sends and "Annulla invio" through an SMTP
// server (aiosmtpd), new mail fetched from Dovecot announced through a recording notify-send, snoozed
// mail coming back, the update checks' rhythm, the installer kept back, the tools menu.

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>

#include "engine/posta/VelPosta.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "groupware/calservizio/VelNotifiche.h"
#include "net/aggiornamenti/VelAggiornamenti.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ProxyGuasti.h"
#include "tests/peers/ServerHttp.h"
#include "tests/ui/principale/VelPrincipaleProva.h"
#include "tests/ui/support/VelDialoghiProva.h"
#include "ui/lettore/AllegatiWindow.h"
#include "ui/lettore/MessageWindow.h"
#include "ui/lettore/VelLettore.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/kit/VelDialoghi.h"

namespace mainwindowgiri_peer_test {

namespace fs = std::filesystem;
using velprincipaleprova::Attendi;
using velprincipaleprova::Avviata;
using velprincipaleprova::Profilo;

const char* const kMio = "io@esempio.test";
// 2026-12-17 12:00 UTC.
const int64_t kAdesso = TicksEpocaUnix + int64_t{1797508800} * TicksPerSecondo;

using veldialoghiprova::Dialogo;
using veldialoghiprova::Premi;
using veldialoghiprova::TestoDi;

void ChiudiDialoghi() {
  while (auto* d = Dialogo()) {
    d->close();
    QApplication::processEvents();
  }
}

// A notify-send first on PATH that records each call's arguments (one file per call) and answers
// "default" (a click) when the file "clic" exists in its folder.
class NotifySendRegistrato {
 public:
  NotifySendRegistrato()
      : path_("PATH", dir_.Percorso().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")) {
    fs::create_directories(dir_ / "chiamate");
    const fs::path p = dir_ / "notify-send";
    veltest::ScriviFile(p, "#!/bin/sh\n"
                           "f=\"" + (dir_ / "chiamate").string() + "/$$\"\n"
                           "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$f.tmp\"; done\n"
                           "/bin/mv \"$f.tmp\" \"$f\"\n"
                           "[ -e \"" + (dir_ / "clic").string() + "\" ] && printf 'default\\n'\n"
                           "exit 0\n");
    fs::permissions(p, fs::perms::owner_all);
    prima_ = VelNotifiche::AtteseAttuali();
    VelNotifiche::ImpostaAttese({std::chrono::seconds(60), std::chrono::seconds(60)});
  }
  ~NotifySendRegistrato() { VelNotifiche::ImpostaAttese(prima_); }
  // Each call's arguments joined by "|".
  std::vector<std::string> Chiamate() const {
    std::vector<std::string> r;
    for (const auto& e : fs::directory_iterator(dir_ / "chiamate")) {
      if (e.path().extension() == ".tmp") continue;
      std::string t = veltest::LeggiFile(e.path());
      std::replace(t.begin(), t.end(), '\n', '|');
      r.push_back(t);
    }
    return r;
  }
  void Clicca() const { veltest::ScriviFile(dir_ / "clic", ""); }

 private:
  veltest::CartellaTemporanea dir_;
  veltest::VariabileAmbiente path_;
  VelNotifiche::Attese prima_;
};

bool Contiene(const std::string& t, const std::string& parte) { return t.find(parte) != std::string::npos; }

// The reader's windows reach the program's engine and worker while it lives.
struct LettoreDiProva {
  VelAmbienteLettore prima = VelLettore::Ambiente;
  LettoreDiProva() {
    VelLettore::Ambiente.Posta = [] { return App::Posta; };
    VelLettore::Ambiente.Worker = &App::Worker();
  }
  ~LettoreDiProva() { VelLettore::Ambiente = prima; }
};

// The message window a window owns, if any (the class has no meta-object of its own).
MessageWindow* FinestraMail(QWidget* w) {
  for (auto* c : w->findChildren<QWidget*>())
    if (auto* m = dynamic_cast<MessageWindow*>(c)) return m;
  return nullptr;
}

// ---- outgoing mail, with the engine's and the window's clocks under the test's control ----

class GiriUscita : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (velpeer::Aiosmtpd::Presente()) smtp_ = new velpeer::Aiosmtpd(std::vector<std::string>{"--auth", "--mail-auth"});
  }
  static void TearDownTestSuite() {
    delete smtp_;
    smtp_ = nullptr;
  }
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
    ASSERT_TRUE(smtp_ && smtp_->Pronto());
    profilo_ = std::make_unique<Profilo>();
    orologio_ = std::make_shared<WOrologioFinto>(kAdesso);
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    o.Orologio = orologio_;
    App::Posta = std::make_shared<VelPosta>(profilo_->Config() / "accounts.json", profilo_->Archivio(), *App::Segreti,
                                            std::move(o));
    account_ = velpostaprova::NuovoAccount(kMio, "127.0.0.1");
    account_.ServerSmtp = "127.0.0.1";
    account_.PortaSmtp = smtp_->Porta();
    account_.SicurezzaSmtp = WImapSicurezza::Nessuna;
    account_.PortaImap = 1;
    account_.UtenteSmtp = "mario";
    App::Posta->Salva(account_, "pw");
    App::Posta->ImpostaPasswordSmtp(account_.Id, "segreta");
    App::Posta->RitardoInvio = 10;
    MainWindow::Finestre.Riprendi = [this](QWidget*, VelBozza b) { riprese_.push_back(b); };
    w_ = std::make_unique<MainWindow>();
    w_->ProvaGiri.Orologio = orologio_;
  }
  void TearDown() override {
    ChiudiDialoghi();
    w_.reset();
    profilo_.reset();
  }

  VelRisultatoInvio Invia(const std::string& a, const std::string& oggetto) {
    VelBozza b;
    b.AccountId = account_.Id;
    b.A = a;
    b.Oggetto = oggetto;
    b.Testo = "Ciao";
    auto r = App::Posta->InviaAsync(b, {});
    EXPECT_EQ(r.Esito, VelEsitoInvio::Programmato) << r.Messaggio;
    return r;
  }
  bool Conta(int n) {
    return Attendi([&] {
      // The window is not shown: the button's own visibility is what counts.
      return n == 0 ? w_->PulsanteInUscita()->isHidden()
                    : !w_->PulsanteInUscita()->isHidden() &&
                          w_->PulsanteInUscita()->text() == QStringLiteral("In uscita: %1").arg(n);
    });
  }

  static inline velpeer::Aiosmtpd* smtp_ = nullptr;
  std::unique_ptr<Profilo> profilo_;
  std::shared_ptr<WOrologioFinto> orologio_;
  VelAccount account_;
  std::unique_ptr<MainWindow> w_;
  std::vector<VelBozza> riprese_;
};

TEST_F(GiriUscita, AnnullaInvioEntroIlRitardoRiapreENonConsegna) {
  const int prima = smtp_->Ricevuti();
  const auto r = Invia("anna@esempio.test", "Ripensamento");
  w_->InvioProgrammato(r);
  EXPECT_EQ(w_->TestoStato().toStdString(), r.Messaggio);
  EXPECT_FALSE(w_->PulsanteAnnullaInvio()->isHidden());
  EXPECT_EQ(w_->AnnullabileInvio(), r.Coda);
  ASSERT_TRUE(Conta(1));
  // Five seconds into the delay.
  orologio_->Avanza(std::chrono::seconds(5));
  w_->PulsanteAnnullaInvio()->click();
  ASSERT_TRUE(Attendi([&] { return !riprese_.empty(); }));
  EXPECT_EQ(riprese_[0].Oggetto, "Ripensamento");
  EXPECT_EQ(w_->TestoStato(), "Invio annullato: il messaggio è di nuovo nella finestra di scrittura.");
  EXPECT_TRUE(w_->PulsanteAnnullaInvio()->isHidden());
  ASSERT_TRUE(Conta(0));
  // Past the delay nothing leaves: the outbox is empty.
  orologio_->Avanza(std::chrono::seconds(20));
  w_->ControlloUscita();
  ASSERT_TRUE(Conta(0));
  EXPECT_EQ(smtp_->Ricevuti(), prima);
}

TEST_F(GiriUscita, SenzaAnnullareAllaFineDelRitardoParteEIlContoScende) {
  const int prima = smtp_->Ricevuti();
  w_->InvioProgrammato(Invia("anna@esempio.test", "Parte"));
  ASSERT_TRUE(Conta(1));
  orologio_->Avanza(std::chrono::seconds(10));
  // The undo window's end (its timer's tick) sends what is due at once.
  w_->FineAnnullaInvio();
  EXPECT_TRUE(w_->PulsanteAnnullaInvio()->isHidden());
  ASSERT_TRUE(Attendi([&] { return smtp_->Ricevuti() == prima + 1; })) << smtp_->Registro();
  ASSERT_TRUE(Conta(0));
  EXPECT_TRUE(Contiene(smtp_->Messaggio(prima + 1), "Subject: Parte"));
  // Nothing left to take back.
  w_->AnnullaInvio();
  QApplication::processEvents();
  EXPECT_TRUE(riprese_.empty());
}

TEST_F(GiriUscita, DueInviiATreSecondiSoloIlSecondoSiAnnulla) {
  const auto primo = Invia("anna@esempio.test", "Primo");
  w_->InvioProgrammato(primo);
  orologio_->Avanza(std::chrono::seconds(3));
  const auto secondo = Invia("bruno@esempio.test", "Secondo");
  w_->InvioProgrammato(secondo);
  EXPECT_EQ(w_->AnnullabileInvio(), secondo.Coda);
  ASSERT_TRUE(Conta(2));
  w_->AnnullaInvio();
  ASSERT_TRUE(Attendi([&] { return !riprese_.empty(); }));
  EXPECT_EQ(riprese_[0].Oggetto, "Secondo");
  ASSERT_TRUE(Conta(1));
  // The first leaves with the first check after its time, without an undo button.
  const int prima = smtp_->Ricevuti();
  orologio_->Avanza(std::chrono::seconds(8));
  w_->ControlloUscita();
  ASSERT_TRUE(Attendi([&] { return smtp_->Ricevuti() == prima + 1; })) << smtp_->Registro();
  ASSERT_TRUE(Conta(0));
}

TEST_F(GiriUscita, TroppoTardiQuandoIlMessaggioEGiaPartito) {
  const int prima = smtp_->Ricevuti();
  w_->InvioProgrammato(Invia("anna@esempio.test", "Veloce"));
  // A pass took it before the click reached the outbox.
  orologio_->Avanza(std::chrono::seconds(10));
  ASSERT_EQ(App::Posta->InviaInUscitaAsync({}, true), 1);
  ASSERT_EQ(smtp_->Ricevuti(), prima + 1);
  w_->AnnullaInvio();
  ASSERT_TRUE(Attendi([&] { return w_->TestoStato() == "Troppo tardi: il messaggio è già partito."; }));
  EXPECT_TRUE(riprese_.empty());
}

TEST_F(GiriUscita, ProgrammatoPerDomaniSoloIlContoEUnRifiutoNonSiRipeteAOgniGiro) {
  VelBozza b;
  b.AccountId = account_.Id;
  b.A = "rifiuta@esempio.test";
  b.Oggetto = "Domani";
  b.Testo = "Ciao";
  const auto r = App::Posta->InviaAsync(b, true, WDataOra::Utc(kAdesso + 20 * TicksPerOra), {});
  ASSERT_EQ(r.Esito, VelEsitoInvio::Programmato) << r.Messaggio;
  w_->InvioProgrammato(r);
  EXPECT_TRUE(w_->PulsanteAnnullaInvio()->isHidden());
  EXPECT_FALSE(w_->AnnullabileInvio());
  ASSERT_TRUE(Conta(1));
  // Due: the server refuses the recipient for good (one refusal counted); later checks do not try
  // again, so the count stays at one.
  orologio_->Avanza(std::chrono::hours(21));
  auto rifiuti = [] {
    const auto voci = App::Posta->VociInUscita();
    return voci.empty() ? -1 : voci[0].Tentativi;
  };
  w_->ControlloUscita();
  ASSERT_TRUE(Attendi([&] { return rifiuti() == 1; }));
  // The short passes of the next ticks (run here one after the other) leave it alone.
  for (int giro = 0; giro < 3; ++giro) {
    orologio_->Avanza(std::chrono::seconds(15));
    EXPECT_EQ(App::Posta->InviaInUscitaAsync({}, true), 0);
    EXPECT_EQ(rifiuti(), 1);
  }
  w_->ControlloUscita();
  ASSERT_TRUE(Conta(1));
  EXPECT_EQ(rifiuti(), 1);
}

// ---- new mail from Dovecot, notices and snoozed mail ----

// Mail of the last 24 hours is new mail: dated now.
std::string Messaggio(const std::string& oggetto) {
  const std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char data[64];
  std::strftime(data, sizeof data, "%a, %d %b %Y %H:%M:%S +0000", &g);
  return "Date: " + std::string(data) + "\r\nFrom: Anna <anna@esempio.test>\r\nTo: utente@esempio.test\r\nSubject: " + oggetto +
         "\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\n\r\nCorpo di " + oggetto + "\r\n";
}

// Each test starts from an empty server INBOX.
class GiriDovecot : public velpeer::ProvaConDovecot<> {
 protected:
  void SetUp() override {
    velpeer::ProvaConDovecot<>::SetUp();
    if (IsSkipped()) return;
    WImapClient c;
    c.ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    c.LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    c.SelezionaAsync("INBOX", false, {});
    auto uid = c.CercaUidAsync("ALL", {});
    if (!uid.empty()) c.CancellaDefinitivoAsync(uid, {});
    c.LogoutAsync({});
  }
};

TEST_F(GiriDovecot, UnaRafficaUnaNotificaIlClicApreLaCartellaLePosticipateTornanoInsieme) {
  Profilo profilo;
  NotifySendRegistrato notifiche;
  notifiche.Clicca();
  // Mail waiting on the server before the start is new to this run: the start only sets the marks.
  for (const char* o : {"uno", "due", "tre", "promo"}) ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio(o)), "");
  // A rule marks the advertising as read: the notice, made after the rules, leaves it out.
  VelRegola regola;
  regola.Nome = "pubblicità";
  regola.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::Contiene, "promo"}};
  regola.Azioni = {{VelAzioneRegola::SegnaLetta, ""}};
  App::Settings().ImpostaRegole({regola});
  velprincipaleprova::ScriviAccountImap(profilo, dovecot_->Porta(), velpeer::DovecotProva::kUtente,
                                        velpeer::DovecotProva::kPassword);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  w->MostraCalendario();
  // The fetch stores three messages in one or more changes; one notice follows the last by 5 s.
  ASSERT_TRUE(Attendi([&] { return notifiche.Chiamate().size() >= 1; }));
  auto chiamate = notifiche.Chiamate();
  ASSERT_EQ(chiamate.size(), 1u);
  EXPECT_TRUE(Contiene(chiamate[0], "3 messaggi nuovi")) << chiamate[0];
  // The click ("posta:" and the folder) brings the mail tab back with the inbox open.
  ASSERT_TRUE(Attendi([&] { return w->SchedaAttiva() == 0 && w->Mostrate().size() == 4; }));
  ASSERT_TRUE(w->CartellaAperta());
  const std::string inbox = *w->CartellaAperta();
  EXPECT_EQ(VelModelloCartelle::PrimaInbox(w->ModelloCartelle()->Righe()), inbox);

  // Notices off: new mail still moves the mark (the rules ran), and nothing is shown.
  App::Settings().ImpostaNotificaPostaNuova(false);
  ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio("quattro")), "");
  const int32_t soglia = [&] {
    std::lock_guard lk(App::Posta->BloccoNotifica);
    return App::Posta->SogliaNotifica;
  }();
  ASSERT_TRUE(Attendi([&] {
    if (w->Mostrate().size() < 5) QTest::keyClick(w.get(), Qt::Key_F5);
    std::lock_guard lk(App::Posta->BloccoNotifica);
    return w->Mostrate().size() == 5 && App::Posta->SogliaNotifica > soglia;
  }));
  EXPECT_EQ(notifiche.Chiamate().size(), 1u);

  // Three snoozed messages come back at once: one notice, with the number and the first subject.
  std::vector<int32_t> ids;
  for (const auto& r : w->Mostrate())
    if (r.Oggetto != "quattro" && r.Oggetto != "promo") ids.push_back(r.Id);
  ASSERT_EQ(ids.size(), 3u);
  App::Posta->Posticipa(ids, WDataOra::Utc(WDataOra::AdessoUtc().Ticks + TicksPerSecondo));
  ASSERT_EQ(App::Posta->QuantePosticipate(), 3);
  w->MostraCalendario();
  ASSERT_TRUE(Attendi([&] {
    if (App::Posta->QuantePosticipate() > 0) w->ControlloUscita();
    return notifiche.Chiamate().size() == 2;
  }));
  std::string tornate;
  for (const auto& c : notifiche.Chiamate())
    if (Contiene(c, "posticipate")) tornate = c;
  EXPECT_TRUE(Contiene(tornate, "3 mail posticipate sono tornate")) << tornate;
  // Its click opens the first one's folder.
  ASSERT_TRUE(Attendi([&] { return w->SchedaAttiva() == 0; }));
  EXPECT_EQ(w->CartellaAperta(), inbox);
}

// What a sender wrote reaches the notice as text: the subject in the body (which the notification
// service reads as markup) with its "<", ">" and "&" as entities and its direction overrides gone,
// the name in the plain-text summary as written; each text one argument of notify-send of its own.
TEST_F(GiriDovecot, UnaNotificaMostraComeTestoCioCheIlMittenteHaScritto) {
  Profilo profilo;
  NotifySendRegistrato notifiche;
  velprincipaleprova::ScriviAccountImap(profilo, dovecot_->Porta(), velpeer::DovecotProva::kUtente,
                                        velpeer::DovecotProva::kPassword);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  ASSERT_TRUE(Attendi([&] { return w->CartellaAperta().has_value(); }));
  const std::time_t t = std::time(nullptr);
  std::tm g{};
  gmtime_r(&t, &g);
  char data[64];
  std::strftime(data, sizeof data, "%a, %d %b %Y %H:%M:%S +0000", &g);
  ASSERT_EQ(dovecot_->Consegna("INBOX", "Date: " + std::string(data) +
                                            "\r\nFrom: \"<b>Banca</b>\" <banca@esempio.test>\r\nTo: " + kMio +
                                            "\r\nSubject: <a href=\"https://x.test/\">Conto</a> & "
                                            "\xE2\x80\xAE" "fdp.exe\r\nMessage-ID: <banca@esempio.test>\r\n\r\nCorpo\r\n"),
            "");
  ASSERT_TRUE(Attendi([&] {
    if (w->Mostrate().empty()) QTest::keyClick(w.get(), Qt::Key_F5);
    return !w->Mostrate().empty();
  }));
  ASSERT_TRUE(Attendi([&] { return !notifiche.Chiamate().empty(); }));
  const std::string c = notifiche.Chiamate().at(0);
  EXPECT_TRUE(Contiene(c, "|--|Nuova mail da <b>Banca</b>|&lt;a href=\"https://x.test/\"&gt;Conto&lt;/a&gt; &amp; fdp.exe|"))
      << c;
}

TEST_F(GiriDovecot, F5DuranteUnGiroMostraIlTestoDiOccupatoEPoiLaPostaArriva) {
  Profilo profilo;
  ASSERT_EQ(dovecot_->Consegna("INBOX", Messaggio("attesa")), "");
  // The start's first pass reaches the server through a relay that holds it.
  velpeer::ProxyGuasti relay("127.0.0.1", dovecot_->Porta());
  relay.Blocca();
  velprincipaleprova::ScriviAccountImap(profilo, relay.Porta(), velpeer::DovecotProva::kUtente,
                                        velpeer::DovecotProva::kPassword);
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito()) << w->TestoStato().toStdString();
  // The start's pass holds the gate (the relay's first connection may be the IDLE listener's, and
  // an F5 that took the gate first would be the pass the start-up's request waits behind).
  ASSERT_TRUE(Attendi([&] { return !App::Posta->SemaforoGiro.Libero(); }));
  ASSERT_TRUE(relay.AttendiAperte(1));
  // Every text the status line shows (a calendar pass may write over it right after).
  auto visti = std::make_shared<std::vector<std::string>>();
  const auto id = App::Posta->Stato.Iscrivi([visti](const std::string& t) {
    VelPosterUi::Posta([visti, t] { visti->push_back(t); }, 0);
  });
  QTest::keyClick(w.get(), Qt::Key_F5);
  const std::string occupato = "Sto già scaricando la posta: aspetta la fine del giro in corso";
  ASSERT_TRUE(Attendi([&] {
    return std::find(visti->begin(), visti->end(), occupato) != visti->end() ||
           w->TestoStato().toStdString() == occupato;
  })) << w->TestoStato().toStdString();
  App::Posta->Stato.Cancella(id);
  relay.Riprendi();
  ASSERT_TRUE(Attendi([&] { return w->Mostrate().size() == 1; }));
  EXPECT_EQ(w->Mostrate()[0].Oggetto, "attesa");
}

// ---- feeds from a web server on loopback ----

// The feed entries a folder row's menu shows.
std::vector<std::string> VociFeed(MainWindow& w, const std::string& percorso) {
  QMenu menu;
  VelCartellaVista n;
  n.Percorso = percorso;
  w.VociFeedNews(&menu, n);
  std::vector<std::string> v;
  for (auto* a : menu.actions())
    if (!a->isSeparator()) v.push_back(a->text().toStdString());
  return v;
}

TEST(Giri, FeedSeguitoDaUnServerLocaleIndirizzoNonValidoESmettereDiSeguireQuelloAperto) {
  VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3-brotli");
  Profilo profilo;
  velpeer::ServerHttp server;
  ASSERT_TRUE(server.Pronto());
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  auto segui = [&](const std::string& indirizzo) {
    w->AggiungiFeed();
    auto* d = Dialogo();
    ASSERT_TRUE(d);
    auto* campo = d->findChild<QLineEdit*>();
    ASSERT_TRUE(campo);
    campo->setText(QString::fromStdString(indirizzo));
    Premi(d, "Aggiungi");
  };
  // Not a feed (a page that declares none): the message box with the engine's reason, nothing added.
  segui(server.Url("/ok"));
  // The message box (the prompt, with its text field, has closed).
  ASSERT_TRUE(Attendi([] { return Dialogo() && !Dialogo()->findChild<QLineEdit*>(); })) << w->TestoStato().toStdString();
  EXPECT_EQ(Dialogo()->windowTitle().toStdString(), "Aggiungi un feed RSS…");
  EXPECT_TRUE(Contiene(TestoDi(Dialogo()), "La pagina non dichiara nessun feed RSS o Atom")) << TestoDi(Dialogo());
  ChiudiDialoghi();
  EXPECT_EQ(w->TestoStato(), "");
  EXPECT_TRUE(App::Posta->FeedSeguiti().empty());
  // A feed: its folder under "RSS" becomes the open folder.
  segui(server.Url("/feed-etag"));
  ASSERT_TRUE(Attendi([&] { return w->CartellaAperta() == std::optional<std::string>("RSS/Con ETag"); }));
  EXPECT_EQ(w->TestoStato(), "Feed «Con ETag» aggiunto: 1 articoli.");
  // The folder menu's entries: the root (any case), the feed's folder, another folder.
  EXPECT_EQ(VociFeed(*w, "rss"), (std::vector<std::string>{"Aggiungi un feed RSS…", "Aggiorna i feed adesso"}));
  EXPECT_EQ(VociFeed(*w, "RSS/Con ETag"), (std::vector<std::string>{"Aggiorna i feed adesso", "Smetti di seguire…"}));
  EXPECT_TRUE(VociFeed(*w, "Locale/INBOX").empty());
  // Stop following the open feed: confirmed, the folder is gone and no longer open.
  VelCartellaVista nodo;
  nodo.Percorso = "RSS/Con ETag";
  nodo.Totale = 1;
  w->TogliFeed(nodo);
  ASSERT_TRUE(Dialogo());
  EXPECT_TRUE(Contiene(TestoDi(Dialogo()), "Smettere di seguire «Con ETag»? La cartella sparisce con i suoi 1 articoli"))
      << TestoDi(Dialogo());
  Premi(Dialogo(), "Smetti di seguire…");
  ASSERT_TRUE(Attendi([&] { return App::Posta->FeedSeguiti().empty(); }));
  ASSERT_TRUE(Attendi([&] { return w->CartellaAperta() != std::optional<std::string>("RSS/Con ETag"); }));
}

// ---- mail and tasks ----

TEST(Giri, UnaMailDiventaAttivitaELaSchedaRiapreLaMail) {
  Profilo profilo;
  LettoreDiProva lettore;
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  ASSERT_TRUE(App::Calendario);
  const std::string testo = Messaggio("Bilancio");
  const std::vector<WMailDaSalvare> una{{testo, 1, WMailFlags::Nessuno, {}}};
  const auto salvate = App::Posta->Archivio().SalvaLotto("io@esempio.test", {"INBOX"}, una, false);
  ASSERT_EQ(salvate.size(), 1u);
  w->TrasformaInAttivita("Bilancio", "<Bilancio@esempio.test>");
  EXPECT_EQ(w->TestoStato(), "Attività aggiunta: «Bilancio» (scheda Attività).");
  const auto attivita = App::Calendario->Attivita();
  ASSERT_EQ(attivita.size(), 1u);
  EXPECT_EQ(attivita[0].Titolo, "Bilancio");
  EXPECT_EQ(attivita[0].Mail, std::optional<std::string>("<Bilancio@esempio.test>"));
  ASSERT_TRUE(attivita[0].Scadenza);
  // The task's card opens its mail in a message window (the reader's one way by Message-ID).
  AllegatiWindow::ApriMailDaMessageId(w.get(), *attivita[0].Mail);
  ASSERT_TRUE(Attendi([&] { return FinestraMail(w.get()) != nullptr; }));
  EXPECT_EQ(FinestraMail(w.get())->windowTitle(), "Bilancio · Velastro");
  EXPECT_EQ(Dialogo(), nullptr);
  delete FinestraMail(w.get());
}

// ---- import proposals ----

TEST(Giri, SenzaAccountProponeIlProfiloDiThunderbird) {
  Profilo profilo;
  // A Thunderbird profile with one address book holding one contact.
  const fs::path base = profilo.dir.Percorso() / "thunderbird";
  fs::create_directories(base / "p.default");
  veltest::ScriviFile(base / "profiles.ini", "[Profile0]\nName=p\nPath=p.default\nDefault=1\n");
  const fs::path script = base / "rubrica.py";
  veltest::ScriviFile(script, "import sqlite3, sys\n"
                              "c = sqlite3.connect(sys.argv[1])\n"
                              "c.execute('CREATE TABLE properties (card TEXT, name TEXT, value)')\n"
                              "c.execute('CREATE TABLE lists (uid TEXT, name TEXT)')\n"
                              "c.executemany('INSERT INTO properties VALUES (?, ?, ?)', [('x', 'DisplayName', 'Anna'), "
                              "('x', 'PrimaryEmail', 'anna@esempio.test')])\n"
                              "c.commit()\n");
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script.string() + "' '" + (base / "p.default" / "abook.sqlite").string() +
                         "'").c_str()),
            0);
  int importazioni = 0;
  MainWindow::Finestre.ImportaThunderbird = [&](QWidget*) { ++importazioni; };
  auto w = Avviata([&](MainWindow& m) {
    m.ProvaGiri.CartellaThunderbird = base.string();
    m.ProvaGiri.CartellaOutlook = (profilo.dir.Percorso() / "outlook").string();
  });
  ASSERT_TRUE(w->AvvioRiuscito());
  ASSERT_TRUE(Attendi([] { return Dialogo() != nullptr; }));
  EXPECT_EQ(Dialogo()->windowTitle(), "Importa da Thunderbird");
  EXPECT_TRUE(Contiene(TestoDi(Dialogo()), "Su questo computer c'è Thunderbird: 1 contatto.")) << TestoDi(Dialogo());
  Premi(Dialogo(), "Importa…");
  EXPECT_EQ(importazioni, 1);
  EXPECT_EQ(Dialogo(), nullptr);
}

// ---- reminders ----

TEST(Giri, PromemoriaUnaVoltaRimandatoCinqueMinutiEUnSuono) {
  Profilo profilo;
  NotifySendRegistrato notifiche;
  notifiche.Clicca();
  // Thursday 17 December 2026, 09:46 local: the meeting at 10:00 rings 15 minutes before.
  const int64_t inizio = WTempo::UtcDaLocale(WTempo::Ticks({2026, 12, 17, 10, 0, 0, 0}));
  auto orologio = std::make_shared<WOrologioFinto>(inizio - 14 * TicksPerMinuto);
  App::Calendario = std::make_shared<VelCalendario>(profilo.dir.Percorso() / "calendario", nullptr, *orologio);
  const std::string cal = App::Calendario->Calendari().at(0).Id;
  veltest::ScriviFile(App::Calendario->Store().FileEvento(cal, "riunione"),
                      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//IT\r\nBEGIN:VEVENT\r\nUID:riunione\r\n"
                      "DTSTAMP:20261201T000000Z\r\nSUMMARY:Riunione\r\nDTSTART:20261217T100000\r\n"
                      "DTEND:20261217T110000\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
                      "END:VEVENT\r\nEND:VCALENDAR\r\n");
  std::vector<std::string> finestre, chiavi;
  std::function<void(int)> rimanda;
  std::vector<std::string> eventi;
  MainWindow::Finestre.PromemoriaUno = [&](const VelPromemoria& p, std::function<void()>, std::function<void(int)> r) {
    finestre.push_back(p.Occorrenza.Titolo);
    chiavi.push_back(p.Chiave());
    rimanda = r;
  };
  MainWindow::Finestre.QuandoPromemoria = [](const VelOccorrenza&) { return std::string("alle 10:00"); };
  MainWindow::Finestre.ApriEvento = [&](QWidget*, const VelOccorrenza& o) { eventi.push_back(o.Uid); };
  MainWindow w;
  w.ProvaGiri.Orologio = orologio;
  int suoni = 0;
  w.ProvaGiri.Suona = [&](const std::optional<std::string>&) { ++suoni; };
  auto controlla = [&](std::chrono::seconds dopo) {
    return velprincipaleprova::ControllaPromemoria(w, *orologio, finestre, dopo);
  };
  EXPECT_EQ(controlla(std::chrono::seconds(0)), 1u);
  ASSERT_EQ(finestre, std::vector<std::string>{"Riunione"});
  EXPECT_EQ(suoni, 1);
  ASSERT_TRUE(Attendi([&] { return notifiche.Chiamate().size() == 1; }));
  EXPECT_TRUE(Contiene(notifiche.Chiamate()[0], "Riunione")) << notifiche.Chiamate()[0];
  EXPECT_TRUE(Contiene(notifiche.Chiamate()[0], "alle 10:00")) << notifiche.Chiamate()[0];
  // The catch-up finds it again at every check: it is not shown again.
  EXPECT_EQ(controlla(std::chrono::seconds(30)), 0u);
  // Snoozed for 5 minutes: back at the first check from then on, once.
  rimanda(5);
  EXPECT_EQ(controlla(std::chrono::seconds(270)), 0u);
  EXPECT_EQ(controlla(std::chrono::seconds(30)), 1u);
  EXPECT_EQ(controlla(std::chrono::seconds(30)), 0u);
  // A click on the notice opens the event in the calendar tab; a mail payload is not a reminder.
  // The notice's click (its payload, the reminder key) opened the event in the calendar tab.
  ASSERT_TRUE(Attendi([&] { return !eventi.empty(); }));
  EXPECT_EQ(eventi[0], "riunione");
  EXPECT_EQ(w.SchedaAttiva(), 1);
  EXPECT_FALSE(w.ApriEventoNotificato("posta:a/INBOX"));
  ASSERT_FALSE(chiavi.empty());
  EXPECT_TRUE(w.ApriEventoNotificato(chiavi[0]));
}

// ---- updates, installer, tools ----

TEST(Giri, RitmoDeiControlliAggiornamentiDallaFinestra) {
  Profilo profilo;
  // A list address nobody answers: a check that goes out ends with an error result.
  MainWindow::Aggiornamenti = std::make_shared<VelAggiornamenti>((profilo.dir.Percorso() / "cache").string(),
                                                                 "1.0.0", "http://127.0.0.1:1/elenco.json");
  auto orologio = std::make_shared<WOrologioFinto>(kAdesso);
  MainWindow w;
  w.ProvaGiri.Orologio = orologio;
  auto& s = App::Settings();
  const WDataOraOffset ieri = WDataOraOffset::LocaleDaUtc(kAdesso - 19 * TicksPerOra);
  struct Caso {
    const char* nome;
    bool automatici;
    std::optional<WDataOraOffset> ultimo;
    bool forza;
    bool esce;
  };
  const Caso casi[] = {
      {"19 ore dopo", true, ieri, false, false},
      {"20 ore dopo", true, WDataOraOffset::LocaleDaUtc(kAdesso - 20 * TicksPerOra), false, true},
      {"mai", true, std::nullopt, false, true},
      {"automatici spenti", false, std::nullopt, false, false},
      {"forzato dalle impostazioni", false, ieri, true, true},
  };
  for (const auto& c : casi) {
    s.ImpostaAggiornamentiAutomatici(c.automatici);
    s.ImpostaUltimoControlloAggiornamenti(c.ultimo);
    std::optional<std::optional<VelControlloAggiornamenti>> esito;
    w.ControllaAggiornamenti(c.forza, [&](std::optional<VelControlloAggiornamenti> r) { esito = r; });
    ASSERT_TRUE(Attendi([&] { return esito.has_value(); })) << c.nome;
    EXPECT_EQ(esito->has_value(), c.esce) << c.nome;
    if (c.esce) {
      EXPECT_EQ((*esito)->Esito, VelEsitoAggiornamento::Errore) << c.nome;
      EXPECT_EQ(s.UltimoControlloAggiornamenti(), WDataOraOffset::LocaleDaUtc(kAdesso)) << c.nome;
    } else {
      EXPECT_EQ(s.UltimoControlloAggiornamenti(), c.ultimo) << c.nome;
    }
  }
  EXPECT_TRUE(w.PulsanteAggiornamento()->isHidden());
  MainWindow::Aggiornamenti.reset();
}

TEST(Giri, LInstallazioneAspettaScrittureEditorELavoriInCorso) {
  Profilo profilo;
  MainWindow::Aggiornamenti = std::make_shared<VelAggiornamenti>((profilo.dir.Percorso() / "cache").string(),
                                                                 "1.0.0", "http://127.0.0.1:1/elenco.json");
  MainWindow w;
  w.show();
  int uscite = 0;
  w.ProvaGiri.Esci = [&] { ++uscite; };
  QWidget prima, seconda, editor;
  bool conEditor = false;
  MainWindow::Finestre.FermanoInstallazione = [&] {
    std::vector<std::pair<QWidget*, bool>> v{{&prima, true}, {&seconda, true}};
    if (conEditor) v = {{&editor, false}};
    return v;
  };
  // Two compose windows: one message, naming them; nothing installed.
  w.Aggiorna();
  ASSERT_TRUE(Dialogo());
  EXPECT_TRUE(Contiene(TestoDi(Dialogo()), "Prima di aggiornare chiudi i messaggi che stai scrivendo")) << TestoDi(Dialogo());
  ChiudiDialoghi();
  EXPECT_EQ(Dialogo(), nullptr);
  // An event editor.
  conEditor = true;
  w.Aggiorna();
  ASSERT_TRUE(Dialogo());
  EXPECT_TRUE(Contiene(TestoDi(Dialogo()), "chiudi le finestre in cui stai lavorando")) << TestoDi(Dialogo());
  ChiudiDialoghi();
  // A backup running without a window.
  MainWindow::Finestre.FermanoInstallazione = {};
  {
    VelLavoriInCorso::Biglietto backup("backup");
    w.Aggiorna();
    ASSERT_TRUE(Dialogo());
    EXPECT_TRUE(Contiene(TestoDi(Dialogo()), "aspetta la fine di questo lavoro: backup")) << TestoDi(Dialogo());
    ChiudiDialoghi();
  }
  // Nothing in the way, but no update is ready: the installer does not start and the program stays.
  w.Aggiorna();
  EXPECT_EQ(Dialogo(), nullptr);
  EXPECT_EQ(w.TestoStato(), "L'aggiornamento non è partito: i dettagli sono nel registro.");
  EXPECT_EQ(uscite, 0);
  MainWindow::Aggiornamenti.reset();
}

TEST(Giri, MenuStrumentiEMailDiUnAttivitaSparita) {
  Profilo profilo;
  std::vector<std::string> aperte;
  for (const char* k : {"allegati", "spazio", "news", "irc", "xmpp", "matrix", "teams"})
    MainWindow::Finestre.Strumenti[k] = [&aperte, k](QWidget*) { aperte.push_back(k); };
  MainWindow::Finestre.InUscita = [&](QWidget*) { aperte.push_back("uscita"); };
  auto w = Avviata();
  ASSERT_TRUE(w->AvvioRiuscito());
  std::vector<std::string> voci;
  for (auto* a : w->MenuStrumenti()->actions()) voci.push_back(a->isSeparator() ? "-" : a->text().toStdString());
  EXPECT_EQ(voci, (std::vector<std::string>{"Tutti gli allegati…", "Fare spazio…", "Posta in uscita", "-",
                                            "Aggiungi un feed RSS…", "Newsgroup…", "IRC…", "XMPP…", "Matrix…",
                                            "Microsoft Teams…"}));
  for (auto* a : w->MenuStrumenti()->actions())
    if (!a->isSeparator() && a->text() != "Aggiungi un feed RSS…") a->trigger();
  EXPECT_EQ(aperte, (std::vector<std::string>{"allegati", "spazio", "uscita", "news", "irc", "xmpp", "matrix",
                                              "teams"}));
  // The tools button opens the menu.
  auto* b = w->findChild<QPushButton*>("velStrumenti");
  ASSERT_TRUE(b);
  b->click();
  ASSERT_TRUE(Attendi([&] { return w->MenuStrumenti()->isVisible(); }));
  w->MenuStrumenti()->close();

  // A task whose mail is no longer in the archive.
  LettoreDiProva lettore;
  AllegatiWindow::ApriMailDaMessageId(w.get(), "<sparita@esempio.test>");
  ASSERT_TRUE(Attendi([] { return Dialogo() != nullptr; }));
  EXPECT_EQ(Dialogo()->windowTitle(), "Apri la mail");
  EXPECT_TRUE(Contiene(TestoDi(Dialogo()), "La mail non c'è più nell'archivio.")) << TestoDi(Dialogo());
  ChiudiDialoghi();
}

}  // namespace mainwindowgiri_peer_test
