// The account editor against the real engine and a real Dovecot: adding with a certificate nobody
// trusts (box, accept, retry, saved), the engine's own text for a wrong password, edit mode that
// keeps the stored password without ever showing or logging it, closing during a verification, the
// network lookup after a typing pause (also against a loopback autoconfig server), the sign-in kinds
// with and without a sign-in client, the browser sign-in through a fake provider into Dovecot's
// XOAUTH2, IMAP and POP3 accounts that then send through aiosmtpd, and the keyboard.

#include "ui/account/AccountWindow.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QWindow>
#include <QScrollBar>
#include <QToolButton>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelOAuthClienti.h"
#include "engine/posta/VelPosta.h"
#include "import/thunderbird/VelImportaThunderbird.h"
#include "tests/engine/posta/VelFornitoreProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ServerHttp.h"
#include "tests/support/VelTest.h"
#include "tests/ui/support/VelUiTestApp.h"

namespace AccountWindowUiTest {

constexpr int kAttesa = 120'000;  // generous: the wait ends on the event, not on the clock

template <class W>
W* Trova(QWidget* w, const char* nome) {
  auto* f = w->findChild<W*>(nome);
  EXPECT_TRUE(f) << nome;
  return f;
}

QLineEdit* Campo(QWidget* w, const char* nome) { return Trova<QLineEdit>(w, nome); }
QString Stato(QWidget* w) { return Trova<QLabel>(w, "velStato")->text(); }
bool Visibile(QWidget* finestra, const char* nome) { return Trova<QWidget>(finestra, nome)->isVisibleTo(finestra); }

// Clicks a button where the user sees it: scrolled into the window's view first.
void Premi(QWidget* w, const char* nome) {
  auto* b = Trova<QAbstractButton>(w, nome);
  QApplication::processEvents();  // pending layouts first: the button's place may change
  w->findChild<QScrollArea*>()->ensureWidgetVisible(b);
  QApplication::processEvents();
  ASSERT_TRUE(b->isEnabled() && b->isVisibleTo(w)) << nome;
  // Where the button lies within the window: the click must reach it, not what covers it.
  const QPoint centro = b->mapTo(w->window(), b->rect().center());
  ASSERT_EQ(w->window()->childAt(centro), b) << nome;
  QTest::mouseClick(b, Qt::LeftButton);
}

// Opens a folded section by its header.
void Espandi(QWidget* w, const char* nome) {
  auto* testa = Trova<QWidget>(w, nome)->findChild<QToolButton*>();
  if (!testa->isChecked()) QTest::mouseClick(testa, Qt::LeftButton);
  ASSERT_TRUE(testa->isChecked());
}

void Scrivi(QWidget* w, const char* nome, const QString& testo) {
  auto* c = Campo(w, nome);
  c->clear();
  bool ascii = true;
  for (QChar ch : testo) ascii = ascii && ch.unicode() < 128;
  if (ascii)
    QTest::keyClicks(c, testo);  // key by key, as typed
  else
    c->insert(testo);  // the test tool types ASCII only
}

// A lookup that counts its calls and, when asked, holds each call until released.
struct RicercaProva {
  std::mutex m;
  std::condition_variable cv;
  int chiamate = 0;
  bool trattieni = false;
  bool rilasciata = false;
  std::atomic<int> finite{0};
  std::vector<std::string> indirizzi;
  std::optional<VelParametriServer> risposta;

  std::function<std::optional<VelParametriServer>(const std::string&, std::stop_token)> Funzione() {
    return [this](const std::string& indirizzo, std::stop_token st) {
      std::unique_lock lk(m);
      ++chiamate;
      indirizzi.push_back(indirizzo);
      std::stop_callback sveglia(st, [this] { cv.notify_all(); });
      cv.wait(lk, [&] { return !trattieni || rilasciata || st.stop_requested(); });
      auto r = risposta;
      lk.unlock();
      ++finite;
      return r;
    };
  }
  void Rilascia() {
    {
      std::lock_guard lk(m);
      rilasciata = true;
    }
    cv.notify_all();
  }
  int Chiamate() {
    std::lock_guard lk(m);
    return chiamate;
  }
};

// A TCP listener on loopback that accepts and never answers (a server that hangs).
class ServerMuto {
 public:
  ServerMuto() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    porta_ = ntohs(a.sin_port);
  }
  ~ServerMuto() { ::close(fd_); }
  int Porta() const { return porta_; }

 private:
  int fd_ = -1;
  int porta_ = 0;
};

}  // namespace AccountWindowUiTest

// One Dovecot for the program: the shared test CA's certificate on 127.0.0.1, and one made by an
// authority nobody here trusts on 127.0.0.3.
class AccountWindowDovecot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!velpeer::DovecotProva::Programma()) return;
    ca_ = new veltest::VariabileAmbiente("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
    velpeer::DovecotProva::Opzioni o;
    o.Certificati = {{"127.0.0.3", velpeer::CaProva::NonAttendibile().Certificato,
                      velpeer::CaProva::NonAttendibile().Chiave}};
    o.Pop3 = velpeer::DovecotProva::ConPop3();
    dovecot_ = new velpeer::DovecotProva(o);
  }
  static void TearDownTestSuite() {
    delete dovecot_;
    dovecot_ = nullptr;
    delete ca_;
    ca_ = nullptr;
  }
  void SetUp() override {
    VEL_RICHIEDI_PEER(dovecot_ != nullptr, "dovecot (dovecot-imapd)");
    VelUiApp();
  }
  void TearDown() override { VelAutoConfig::ImpostaDomini(VelDominiPosta{}); }

  AccountWindow::Ambiente Ambiente() {
    AccountWindow::Ambiente a;
    a.Cerca = ricerca_.Funzione();
    a.ApriUrl = [](const std::string&) { return true; };
    a.ApriAnonimo = [](const std::string&) { return false; };
    return a;
  }
  // Fills the server part of the form for the test user at `host`.
  void Server(QWidget* w, const QString& host, int porta) {
    AccountWindowUiTest::Scrivi(w, "velServerImap", host);
    AccountWindowUiTest::Scrivi(w, "velPorta", QString::number(porta));
    AccountWindowUiTest::Scrivi(w, "velUtente", velpeer::DovecotProva::kUtente);
  }
  std::vector<VelAccount> Salvati() const { return VelAccounts::Carica(profilo_.FileAccount()); }
  // True once both loops of the runner are free: a job a closed window abandoned has then ended and
  // no longer uses the engine the test is about to let go. Each loop runs one job at a time, so two
  // jobs that wait for each other can only run once both loops are free.
  bool AttendiLavoriFiniti() {
    auto insieme = std::make_shared<std::latch>(2);
    auto a = worker_.Run(0, [insieme] { insieme->arrive_and_wait(); });
    auto b = worker_.Run(0, [insieme] { insieme->arrive_and_wait(); });
    const auto pronto = [](std::future<void>& f) {
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    return QTest::qWaitFor([&] { return pronto(a) && pronto(b); }, AccountWindowUiTest::kAttesa);
  }

  static inline velpeer::DovecotProva* dovecot_ = nullptr;
  static inline veltest::VariabileAmbiente* ca_ = nullptr;
  velpostaprova::Profilo profilo_;
  VelWorker worker_{2};
  AccountWindowUiTest::RicercaProva ricerca_;
};

TEST_F(AccountWindowDovecot, CertificatoNonAttendibileAccettatoESalvato) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  std::optional<bool> esito;
  QPointer<AccountWindow> w =
      AccountWindow::Apri(nullptr, *posta, worker_, std::nullopt, [&](bool s) { esito = s; }, Ambiente());
  EXPECT_EQ(w->windowTitle(), "Aggiungi account");
  EXPECT_EQ(w->width(), 520);
  EXPECT_TRUE(Campo(w, "velIndirizzo")->hasFocus() || QApplication::focusWidget() == nullptr);
  Scrivi(w, "velIndirizzo", "utente@esempio.test");
  Scrivi(w, "velNome", "Utente di prova");
  Server(w, "127.0.0.3", dovecot_->PortaTls());
  Scrivi(w, "velPassword", velpeer::DovecotProva::kPassword);
  EXPECT_EQ(Trova<QPushButton>(w, "velSalva")->text(), "Verifica e salva");
  Premi(w, "velSalva");
  EXPECT_EQ(Stato(w), "Verifica della connessione…");
  EXPECT_FALSE(Trova<QPushButton>(w, "velSalva")->isEnabled());
  EXPECT_FALSE(Campo(w, "velIndirizzo")->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return Visibile(w, "velBoxCertificato"); }, kAttesa)) << Stato(w).toStdString();
  auto rifiutato = posta->CertificatoRifiutato("127.0.0.3");
  ASSERT_TRUE(rifiutato);
  // The engine's text, unchanged, and the certificate's details.
  EXPECT_EQ(Stato(w).toStdString(), "Certificato del server 127.0.0.3 non valido: " + rifiutato->Problema + ".");
  const std::string dettagli = Trova<QLabel>(w, "velDettagliCertificato")->text().toStdString();
  EXPECT_EQ(dettagli.rfind("Server: 127.0.0.3\nProblema: " + rifiutato->Problema + "\nIntestato a: ", 0), 0u) << dettagli;
  EXPECT_NE(dettagli.find("Impronta SHA-256:\n" + rifiutato->ImprontaLeggibile() + "\n\nAccettalo solo se"),
            std::string::npos);
  EXPECT_TRUE(Trova<QPushButton>(w, "velSalva")->isEnabled());
  EXPECT_TRUE(Salvati().empty());
  EXPECT_FALSE(esito);

  Premi(w, "velAccettaCertificato");
  ASSERT_TRUE(QTest::qWaitFor([&] { return esito.has_value() || !w->Occupato(); }, kAttesa));
  ASSERT_TRUE(esito) << Stato(w).toStdString();
  EXPECT_TRUE(*esito);
  (void)QTest::qWaitFor([&] { return w.isNull(); }, kAttesa);
  EXPECT_TRUE(w.isNull());  // deleted on closing
  auto salvati = Salvati();
  ASSERT_EQ(salvati.size(), 1u);
  EXPECT_EQ(salvati[0].Indirizzo, "utente@esempio.test");
  EXPECT_EQ(salvati[0].Nome, "Utente di prova");
  EXPECT_EQ(salvati[0].ServerImap, "127.0.0.3");
  EXPECT_EQ(salvati[0].PortaImap, dovecot_->PortaTls());
  ASSERT_TRUE(salvati[0].CertificatiAccettati.Trova("127.0.0.3"));
  EXPECT_EQ(*salvati[0].CertificatiAccettati.Trova("127.0.0.3"), rifiutato->Impronta);
  EXPECT_EQ(profilo_.segreti.Leggi(salvati[0].ChiaveSegreto()), velpeer::DovecotProva::kPassword);
  // The separate outgoing password is absent: no outgoing user was given.
  EXPECT_FALSE(profilo_.segreti.Leggi(salvati[0].ChiaveSegretoSmtp()));
}

TEST_F(AccountWindowDovecot, ErroriDelModuloEPasswordSbagliata) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  auto amb = Ambiente();
  amb.Pausa = std::chrono::hours(1);  // no lookup comes in between
  AccountWindow w(nullptr, *posta, worker_, std::nullopt, amb);
  w.show();
  auto salva = [&] { Premi(&w, "velSalva"); };
  // Missing fields and bad ports: the texts of the form, nothing started.
  struct Caso {
    QString indirizzo, host, porta, portaSmtp, password, atteso;
  };
  const QString porta = QString::number(dovecot_->PortaTls());
  const Caso casi[] = {
      {"utente", "localhost", porta, "465", "x", "Inserisci indirizzo e password."},
      {"utente@esempio.test", "", porta, "465", "x", "Inserisci indirizzo e password."},
      {"utente@esempio.test", "localhost", porta, "465", "", "Inserisci indirizzo e password."},
      {"utente@esempio.test", "localhost", "abc", "465", "x",
       "La porta del server di ricezione deve essere un numero da 1 a 65535."},
      {"utente@esempio.test", "localhost", "0", "465", "x",
       "La porta del server di ricezione deve essere un numero da 1 a 65535."},
      {"utente@esempio.test", "localhost", "65536", "465", "x",
       "La porta del server di ricezione deve essere un numero da 1 a 65535."},
      {"utente@esempio.test", "localhost", porta, "-1", "x",
       "La porta del server di invio deve essere un numero da 1 a 65535."},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.atteso.toStdString() + " / " + c.porta.toStdString());
    Scrivi(&w, "velIndirizzo", c.indirizzo);
    Scrivi(&w, "velServerImap", c.host);
    Scrivi(&w, "velPorta", c.porta);
    Scrivi(&w, "velPortaSmtp", c.portaSmtp);
    Scrivi(&w, "velPassword", c.password);
    salva();
    EXPECT_EQ(Stato(&w), c.atteso);
    EXPECT_TRUE(Visibile(&w, "velStato"));
    EXPECT_FALSE(w.Occupato());
  }
  // A wrong password: the engine's own text, no certificate box.
  Scrivi(&w, "velIndirizzo", "utente@esempio.test");
  Server(&w, "localhost", dovecot_->PortaTls());
  Scrivi(&w, "velPortaSmtp", "465");
  Scrivi(&w, "velPassword", "sbagliata");
  const auto atteso = posta->VerificaAsync(w.Account(), "sbagliata", {});
  ASSERT_TRUE(atteso);
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  auto* pulsante = Trova<QWidget>(&w, "velSalva");
  pulsante->setFocus(Qt::MouseFocusReason);
  salva();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Occupato(); }, kAttesa));
  EXPECT_EQ(Stato(&w).toStdString(), *atteso);
  // The focus is back on the button: the name field, next in line while the button was disabled,
  // is not left with its text selected under the user's next keystrokes.
  EXPECT_EQ(QApplication::focusWidget(), pulsante);
  EXPECT_FALSE(Visibile(&w, "velBoxCertificato"));
  EXPECT_TRUE(Campo(&w, "velIndirizzo")->isEnabled());
  EXPECT_TRUE(Salvati().empty());
  EXPECT_FALSE(w.Salvato());
  // SSL/TLS chosen for the plain port: the check names the security choice, not the TLS library's words.
  Server(&w, "localhost", dovecot_->Porta());
  Scrivi(&w, "velPassword", velpeer::DovecotProva::kPassword);
  salva();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Occupato(); }, kAttesa));
  EXPECT_EQ(Stato(&w).toStdString(),
            "Connessione sicura con localhost non riuscita: controlla la porta e la sicurezza (SSL/TLS o STARTTLS).");
  EXPECT_TRUE(Salvati().empty());
  // A Google app password typed in groups is verified without its spaces; another keeps them.
  EXPECT_EQ(VelAccountForm::PasswordDaUsare("abcd efgh", VelAutenticazione::Google), "abcdefgh");
}

// An address that is already configured (in another case) is refused with the engine's text and
// nothing is stored, even though the server would accept the sign-in.
TEST_F(AccountWindowDovecot, IndirizzoGiaConfiguratoRifiutato) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  VelAccount a = velpostaprova::NuovoAccount("utente@esempio.test", "localhost");
  a.PortaImap = dovecot_->PortaTls();
  a.Utente = velpeer::DovecotProva::kUtente;
  posta->Salva(a, velpeer::DovecotProva::kPassword);
  const auto prima = Salvati();
  AccountWindow w(nullptr, *posta, worker_, std::nullopt, Ambiente());
  w.show();
  Scrivi(&w, "velIndirizzo", "Utente@Esempio.TEST");
  Server(&w, "localhost", dovecot_->PortaTls());
  Scrivi(&w, "velPassword", velpeer::DovecotProva::kPassword);
  Premi(&w, "velSalva");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !w.Occupato(); }, kAttesa));
  EXPECT_EQ(Stato(&w).toStdString(),
            "Un account con l'indirizzo utente@esempio.test è già configurato: modificalo invece di aggiungerne un "
            "altro.");
  EXPECT_TRUE(Visibile(&w, "velStato"));
  EXPECT_FALSE(w.Salvato());
  EXPECT_EQ(Salvati(), prima);
  EXPECT_TRUE(Campo(&w, "velIndirizzo")->isEnabled());
}

TEST_F(AccountWindowDovecot, ModificaTieneLaPasswordSenzaMostrarlaNeScriverlaNelRegistro) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  VelAccount a = velpostaprova::NuovoAccount("utente@esempio.test", "localhost");
  a.PortaImap = dovecot_->PortaTls();
  a.Utente = velpeer::DovecotProva::kUtente;
  a.UtenteSmtp = "invio";
  posta->Salva(a, velpeer::DovecotProva::kPassword);
  posta->ImpostaPasswordSmtp(a.Id, std::string("segreto-invio"));
  velprova::RegistroCatturato log;

  auto copia = posta->CopiaAccount(a.Id);
  ASSERT_TRUE(copia);
  std::optional<bool> esito;
  QPointer<AccountWindow> w = AccountWindow::Apri(nullptr, *posta, worker_, copia, [&](bool s) { esito = s; }, Ambiente());
  EXPECT_EQ(w->windowTitle(), "Modifica account");
  EXPECT_EQ(Trova<QPushButton>(w, "velSalva")->text(), "Salva");
  EXPECT_FALSE(Campo(w, "velIndirizzo")->isEnabled());
  EXPECT_EQ(Campo(w, "velIndirizzo")->text(), "utente@esempio.test");
  EXPECT_EQ(Campo(w, "velPassword")->text(), "");
  EXPECT_EQ(Campo(w, "velPassword")->placeholderText(), "Lascia vuoto per tenere la password salvata.");
  EXPECT_EQ(Campo(w, "velPasswordSmtp")->text(), "");
  EXPECT_EQ(Campo(w, "velPasswordSmtp")->placeholderText(), "Lascia vuoto per tenere la password salvata.");
  EXPECT_EQ(Campo(w, "velUtenteSmtp")->text(), "invio");
  EXPECT_TRUE(Visibile(w, "velServerImap"));  // the server part is open in edit mode
  // Taller with the server part open, yet wholly on the screen.
  EXPECT_TRUE(w->screen()->availableGeometry().contains(w->frameGeometry()))
      << w->frameGeometry().y() << "+" << w->frameGeometry().height() << " on "
      << w->screen()->availableGeometry().height();
  EXPECT_FALSE(Visibile(w, "velNotaRiconoscimento"));
  for (auto* c : w->findChildren<QLineEdit*>()) {
    EXPECT_NE(c->text().toStdString(), velpeer::DovecotProva::kPassword) << c->objectName().toStdString();
    EXPECT_NE(c->text().toStdString(), "segreto-invio") << c->objectName().toStdString();
  }
  // Only the name and the signature change: saved without a connection, passwords kept.
  Scrivi(w, "velNome", "  Nuovo nome ");
  EXPECT_FALSE(Trova<QPlainTextEdit>(w, "velFirma")->isEnabled());
  Espandi(w, "velFirmaAccount");
  Premi(w, "velFirmaPropria");
  EXPECT_TRUE(Trova<QPlainTextEdit>(w, "velFirma")->isEnabled());
  Trova<QPlainTextEdit>(w, "velFirma")->setPlainText("Ciao\r\nMario");
  Premi(w, "velSalva");
  ASSERT_TRUE(QTest::qWaitFor([&] { return esito.has_value(); }, kAttesa));
  EXPECT_TRUE(*esito);
  auto salvati = Salvati();
  ASSERT_EQ(salvati.size(), 1u);
  EXPECT_EQ(salvati[0].Id, a.Id);
  EXPECT_EQ(salvati[0].Nome, "Nuovo nome");
  EXPECT_EQ(salvati[0].FirmaPropria, "Ciao\nMario");
  EXPECT_EQ(profilo_.segreti.Leggi(a.ChiaveSegreto()), velpeer::DovecotProva::kPassword);
  EXPECT_EQ(profilo_.segreti.Leggi(a.ChiaveSegretoSmtp()), "segreto-invio");
  for (const auto& r : log.Righe()) {
    EXPECT_EQ(r.find(velpeer::DovecotProva::kPassword), std::string::npos) << r;
    EXPECT_EQ(r.find("segreto-invio"), std::string::npos) << r;
  }

  // Clearing the outgoing user removes the separate outgoing password.
  esito.reset();
  w = AccountWindow::Apri(nullptr, *posta, worker_, posta->CopiaAccount(a.Id), [&](bool s) { esito = s; }, Ambiente());
  Campo(w, "velUtenteSmtp")->clear();
  Premi(w, "velSalva");
  ASSERT_TRUE(QTest::qWaitFor([&] { return esito.has_value(); }, kAttesa));
  EXPECT_FALSE(profilo_.segreti.Leggi(a.ChiaveSegretoSmtp()));
  EXPECT_EQ(profilo_.segreti.Leggi(a.ChiaveSegreto()), velpeer::DovecotProva::kPassword);
}

TEST_F(AccountWindowDovecot, ChiusuraDuranteLaVerificaNonLasciaNulla) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  ServerMuto muto;
  std::optional<bool> esito;
  QPointer<AccountWindow> w =
      AccountWindow::Apri(nullptr, *posta, worker_, std::nullopt, [&](bool s) { esito = s; }, Ambiente());
  Scrivi(w, "velIndirizzo", "utente@esempio.test");
  Server(w, "127.0.0.1", muto.Porta());
  Scrivi(w, "velPassword", "segreta");
  Premi(w, "velSalva");
  ASSERT_TRUE(w->Occupato());
  // Escape closes the window as "Annulla" does.
  QTest::keyClick(w, Qt::Key_Escape);
  ASSERT_TRUE(esito.has_value());
  EXPECT_FALSE(*esito);
  (void)QTest::qWaitFor([&] { return w.isNull(); }, kAttesa);
  EXPECT_TRUE(w.isNull());
  // The abandoned job ends on its own; nothing is stored, nothing comes back.
  ASSERT_TRUE(QTest::qWaitFor([&] { return worker_.InCoda() == 0; }, kAttesa));
  ASSERT_TRUE(AttendiLavoriFiniti());
  worker_.Dispose();
  QTest::qWait(0);
  EXPECT_TRUE(Salvati().empty());
  EXPECT_TRUE(profilo_.segreti.Tutti().empty());
}

TEST_F(AccountWindowDovecot, RicercaInReteDopoUnaPausa) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  VelParametriServer trovato;
  trovato.Fornitore = "Esempio";
  trovato.ServerImap = "imap.trovato.test";
  trovato.Porta = 143;
  trovato.Sicurezza = WImapSicurezza::StartTls;
  trovato.ServerSmtp = "smtp.trovato.test";
  trovato.PortaSmtp = 587;
  trovato.SicurezzaSmtp = WImapSicurezza::StartTls;
  trovato.Utente = "mario.rossi";
  trovato.Nota = "Parametri trovati in rete (autoconfig).";
  ricerca_.risposta = trovato;
  auto amb = Ambiente();
  amb.Pausa = std::chrono::milliseconds(1);
  AccountWindow w(nullptr, *posta, worker_, std::nullopt, amb);
  w.show();
  // Typed letter by letter without a pause: one search, for the whole address.
  QTest::keyClicks(Campo(&w, "velIndirizzo"), "mario@ditta.test");
  ASSERT_TRUE(QTest::qWaitFor([&] { return ricerca_.finite == 1 && !w.Cercando(); }, kAttesa));
  EXPECT_EQ(ricerca_.indirizzi, std::vector<std::string>{"mario@ditta.test"});
  EXPECT_EQ(Campo(&w, "velServerImap")->text(), "imap.trovato.test");
  EXPECT_EQ(Campo(&w, "velPorta")->text(), "143");
  EXPECT_EQ(Trova<QComboBox>(&w, "velSicurezza")->currentIndex(), 1);
  EXPECT_EQ(Campo(&w, "velServerSmtp")->text(), "smtp.trovato.test");
  EXPECT_EQ(Campo(&w, "velPortaSmtp")->text(), "587");
  EXPECT_EQ(Campo(&w, "velUtente")->text(), "mario.rossi");
  EXPECT_EQ(Trova<QLabel>(&w, "velNotaRiconoscimento")->text(),
            "Fornitore riconosciuto: Esempio. Parametri trovati in rete (autoconfig).");

  // Built-in providers and domains without a dot are never looked up.
  for (const char* a : {"mario@gmail.com", "mario@localhost"}) {
    Scrivi(&w, "velIndirizzo", a);
    QTest::qWait(20);
    EXPECT_FALSE(w.Cercando()) << a;
  }
  EXPECT_EQ(ricerca_.Chiamate(), 1);

  // A host the user edits during the search is kept; a user name typed by the user too.
  {
    std::lock_guard lk(ricerca_.m);
    ricerca_.trattieni = true;
  }
  Scrivi(&w, "velIndirizzo", "anna@ditta.test");
  ASSERT_TRUE(QTest::qWaitFor([&] { return ricerca_.Chiamate() == 2; }, kAttesa));
  EXPECT_EQ(Trova<QLabel>(&w, "velNotaRiconoscimento")->text(), "Cerco i parametri del server in rete…");
  Scrivi(&w, "velServerImap", "mio.server.test");
  Campo(&w, "velUtente")->setFocus();
  Scrivi(&w, "velUtente", "anna");
  ricerca_.Rilascia();
  ASSERT_TRUE(QTest::qWaitFor([&] { return ricerca_.finite == 2 && !w.Cercando(); }, kAttesa));
  EXPECT_EQ(Campo(&w, "velServerImap")->text(), "mio.server.test");
  EXPECT_EQ(Campo(&w, "velUtente")->text(), "anna");
  // Once typed, the user name no longer follows the address.
  Scrivi(&w, "velIndirizzo", "bruno@altra.test");
  EXPECT_EQ(Campo(&w, "velUtente")->text(), "anna");
  w.reject();
}

// Typed into key by key through the window, as the desktop delivers the keys: the notes that come
// after the address (the guess, the network lookup's) appear in places kept for them, so no field
// moves and a click aimed at Password lands in Password. At its default size the form shows whole,
// buttons included, within the 760 pixels a 1280x800 screen leaves.
TEST_F(AccountWindowDovecot, ICampiNonSiSpostanoQuandoArrivaLaNota) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  VelParametriServer trovato;
  trovato.Fornitore = "Esempio";
  trovato.ServerImap = "imap.trovato.test";
  trovato.Porta = 993;
  trovato.Sicurezza = WImapSicurezza::Tls;
  trovato.Nota = "Parametri trovati in rete (autoconfig del dominio): controllali con il tuo fornitore.";
  ricerca_.risposta = trovato;
  auto amb = Ambiente();
  amb.Pausa = std::chrono::milliseconds(1);
  AccountWindow w(nullptr, *posta, worker_, std::nullopt, amb);
  w.show();
  w.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
  QWindow* finestra = w.windowHandle();
  auto posto = [&](const char* nome) {
    auto* c = Campo(&w, nome);
    return QRect(c->mapTo(&w, QPoint(0, 0)), c->size());
  };
  auto clic = [&](QPoint dove) { QTest::mouseClick(finestra, Qt::LeftButton, {}, dove); };
  auto scrivi = [&](const char* testo) {
    for (const char* p = testo; *p; ++p) QTest::keyClick(finestra, *p);
  };
  const QRect nome = posto("velNome"), password = posto("velPassword"), server = posto("velIndirizzo");
  clic(server.center());
  ASSERT_TRUE(Campo(&w, "velIndirizzo")->hasFocus());
  scrivi("mario@ditta.test");
  QTest::keyClick(finestra, Qt::Key_Tab);  // the address field loses the focus
  // On a slow machine the short pause lets a search start on a partial address ("mario@ditta.t")
  // before the next key stops it: what counts is the search of the whole address.
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        std::lock_guard lk(ricerca_.m);
        return !ricerca_.indirizzi.empty() && ricerca_.indirizzi.back() == "mario@ditta.test" &&
               ricerca_.finite == ricerca_.chiamate && !w.Cercando();
      },
      kAttesa));
  QApplication::processEvents();
  ASSERT_TRUE(Visibile(&w, "velNotaRiconoscimento"));
  EXPECT_EQ(Trova<QLabel>(&w, "velNotaRiconoscimento")->text().toStdString(),
            "Fornitore riconosciuto: Esempio. " + trovato.Nota);
  EXPECT_EQ(posto("velNome"), nome);
  EXPECT_EQ(posto("velPassword"), password);
  clic(password.center());
  scrivi("segreta");
  EXPECT_EQ(Campo(&w, "velPassword")->text(), "segreta");
  EXPECT_EQ(Campo(&w, "velNome")->text(), "");

  // The default size holds the whole form: nothing to scroll, the buttons inside the window.
  auto* scorri = w.findChild<QScrollArea*>("velScorri");
  auto* contenuto = scorri->widget();
  const int alto = contenuto->hasHeightForWidth() ? contenuto->heightForWidth(w.width()) : contenuto->sizeHint().height();
  EXPECT_LE(alto, 760);
  w.setMaximumHeight(760);
  w.resize(w.width(), alto);
  QApplication::processEvents();
  EXPECT_EQ(scorri->verticalScrollBar()->maximum(), 0);
  for (const char* pulsante : {"velSalva", "velAnnulla"}) {
    auto* b = Trova<QPushButton>(&w, pulsante);
    const QRect r(b->mapTo(&w, QPoint(0, 0)), b->size());
    EXPECT_TRUE(w.rect().contains(r)) << pulsante;
  }
  w.reject();
}

TEST_F(AccountWindowDovecot, ModiDiAccessoSenzaClient) {
  using namespace AccountWindowUiTest;
  VelOAuthClienti::ImpostaRisorsa([] { return std::optional<std::string>("{}"); });
  veltest::VariabileAmbiente g("VELASTRO_GOOGLE_CLIENT_ID", "");
  veltest::VariabileAmbiente m("VELASTRO_MICROSOFT_CLIENT_ID", "");
  auto posta = profilo_.Apri();
  VelOAuthClienti::ImpostaRisorsa(nullptr);
  ASSERT_FALSE(posta->FornitoreOAuth(VelAutenticazione::Google, false));
  AccountWindow w(nullptr, *posta, worker_, std::nullopt, Ambiente());
  w.show();
  Scrivi(&w, "velIndirizzo", "mario@gmail.com");
  EXPECT_TRUE(Trova<QLabel>(&w, "velNotaRiconoscimento")->text().startsWith("Fornitore riconosciuto: Gmail"));
  EXPECT_FALSE(Visibile(&w, "velAccedi"));
  EXPECT_TRUE(Visibile(&w, "velNonAttivo"));
  EXPECT_EQ(Trova<QLabel>(&w, "velNonAttivo")->text(),
            "\"Accedi con Google\" non è ancora attivo in questa versione di Velastro. Puoi usare una password per le "
            "app di Google.");
  EXPECT_FALSE(Visibile(&w, "velPassword"));
  EXPECT_FALSE(Visibile(&w, "velSalva"));
  EXPECT_TRUE(Visibile(&w, "velUsaPassword"));
  Premi(&w, "velUsaPassword");
  EXPECT_TRUE(Visibile(&w, "velPassword"));
  EXPECT_TRUE(Visibile(&w, "velGuida"));
  EXPECT_TRUE(Visibile(&w, "velSalva"));
  EXPECT_FALSE(Visibile(&w, "velNonAttivo"));
  EXPECT_EQ(Trova<QPushButton>(&w, "velUsaPassword")->text(), "✓ Usa una password per le app");
  EXPECT_TRUE(w.findChild<QLabel*>()->parentWidget());  // built
  // Protocol changes: Graph is Microsoft sign-in whatever the address, JMAP is password.
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(2);
  EXPECT_EQ(w.Autenticazione(), VelAutenticazione::Microsoft);
  EXPECT_TRUE(Visibile(&w, "velNonAttivo"));
  EXPECT_NE(Trova<QLabel>(&w, "velNonAttivo")->text().indexOf("«Accedi con Microsoft»"), -1);
  EXPECT_FALSE(Visibile(&w, "velPassword"));
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(3);
  EXPECT_EQ(w.Autenticazione(), VelAutenticazione::Password);
  EXPECT_TRUE(Visibile(&w, "velPassword"));
  EXPECT_FALSE(Visibile(&w, "velGuida"));
  EXPECT_EQ(Trova<QLabel>(&w, "velNonAttivo")->isVisibleTo(&w), false);
  // Port swap through the window: 993 → 995 → 993; a typed 2993 stays.
  Espandi(&w, "velImpostazioniServer");
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(0);
  Scrivi(&w, "velPorta", "993");
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(1);
  EXPECT_EQ(Campo(&w, "velPorta")->text(), "995");
  EXPECT_TRUE(Visibile(&w, "velLasciaSulServer"));
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(0);
  EXPECT_EQ(Campo(&w, "velPorta")->text(), "993");
  EXPECT_FALSE(Visibile(&w, "velLasciaSulServer"));
  Scrivi(&w, "velPorta", "2993");
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(1);
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(0);
  EXPECT_EQ(Campo(&w, "velPorta")->text(), "2993");
  // The JMAP provider's IMAP host becomes its API host.
  Scrivi(&w, "velServerImap", "IMAP.fastmail.com ");
  Trova<QComboBox>(&w, "velProtocollo")->setCurrentIndex(3);
  EXPECT_EQ(Campo(&w, "velServerImap")->text(), "api.fastmail.com");
  // Recognition note: nothing for two characters after the at sign, the guess's note for three.
  Scrivi(&w, "velIndirizzo", "mario@ab");
  EXPECT_FALSE(Visibile(&w, "velNotaRiconoscimento"));
  Scrivi(&w, "velIndirizzo", "mario@abc");
  EXPECT_EQ(Trova<QLabel>(&w, "velNotaRiconoscimento")->text(),
            "Parametri ipotizzati: se la verifica non riesce, controllali con il tuo fornitore.");
  w.reject();
}

TEST_F(AccountWindowDovecot, AccessoNelBrowserConFornitoreFinto) {
  using namespace AccountWindowUiTest;
  velfornitoreprova::Fornitore fornitore;
  fornitore.ImpostaCodice(velfornitoreprova::Token(velpeer::DovecotProva::kTokenValido, "rinnovo-1", 3600,
                                                   "utente@posta-google.test"));
  // A provider of the table that signs in with Google and lives at Dovecot.
  VelDominiPosta domini;
  VelFornitorePosta f;
  f.Fornitore = "Posta Google di prova";
  f.Domini = {"posta-google.test"};
  f.ServerImap = "localhost";
  f.Porta = dovecot_->PortaTls();
  f.Autenticazione = VelAutenticazione::Google;
  f.ServerSmtp = "localhost";
  domini.Fornitori = {f};
  VelAutoConfig::ImpostaDomini(domini);
  auto posta = profilo_.Apri(fornitore.Opzioni());
  std::vector<std::string> pagine;
  posta->PaginaAccesso.Iscrivi([&](const std::string& p) { pagine.push_back(p); });

  std::optional<bool> esito;
  QPointer<AccountWindow> w =
      AccountWindow::Apri(nullptr, *posta, worker_, std::nullopt, [&](bool s) { esito = s; }, Ambiente());
  Scrivi(w, "velIndirizzo", "utente@posta-google.test");
  EXPECT_TRUE(w->ModoGoogle());
  EXPECT_TRUE(Visibile(w, "velAccedi"));
  EXPECT_EQ(Trova<QPushButton>(w, "velAccedi")->text(), "Accedi con Google");
  EXPECT_FALSE(Visibile(w, "velNonAttivo"));
  EXPECT_FALSE(Visibile(w, "velPassword"));
  Scrivi(w, "velUtente", velpeer::DovecotProva::kUtente);
  Premi(w, "velAccedi");
  EXPECT_EQ(Stato(w), "Completa l'accesso nella finestra del browser che si è aperta…");
  EXPECT_FALSE(Trova<QPushButton>(w, "velAccedi")->isEnabled());
  ASSERT_TRUE(QTest::qWaitFor([&] { return esito.has_value(); }, kAttesa)) << (w ? Stato(w).toStdString() : "");
  fornitore.AttendiBrowser();
  EXPECT_TRUE(*esito);
  ASSERT_EQ(pagine.size(), 1u);
  auto salvati = Salvati();
  ASSERT_EQ(salvati.size(), 1u);
  EXPECT_EQ(salvati[0].Autenticazione, VelAutenticazione::Google);
  EXPECT_EQ(profilo_.segreti.Leggi(salvati[0].ChiaveSegreto()), "rinnovo-1");
}

TEST_F(AccountWindowDovecot, CandidatoThunderbird) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  VelAccountTb c;
  c.Indirizzo = "vecchio@ditta.test";
  c.Nome = "Vecchio";
  c.Tipo = "pop3";
  c.Server = "pop.ditta.test";
  c.Porta = 110;
  c.IndiceSicurezza = 1;
  c.ServerSmtp = "smtp.ditta.test";
  c.PortaSmtp = 587;
  c.IndiceSicurezzaSmtp = 1;
  AccountWindow w(nullptr, *posta, worker_, c, Ambiente());
  w.show();
  EXPECT_EQ(w.windowTitle(), "Aggiungi account");
  EXPECT_EQ(Campo(&w, "velIndirizzo")->text(), "vecchio@ditta.test");
  EXPECT_EQ(Campo(&w, "velNome")->text(), "Vecchio");
  EXPECT_EQ(Trova<QComboBox>(&w, "velProtocollo")->currentIndex(), 1);
  EXPECT_EQ(Campo(&w, "velServerImap")->text(), "pop.ditta.test");
  EXPECT_EQ(Campo(&w, "velPorta")->text(), "110");
  EXPECT_EQ(Trova<QComboBox>(&w, "velSicurezza")->currentIndex(), 1);
  EXPECT_EQ(Campo(&w, "velServerSmtp")->text(), "smtp.ditta.test");
  EXPECT_EQ(Campo(&w, "velPortaSmtp")->text(), "587");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Campo(&w, "velPassword")->hasFocus(); }, 2000) ||
              QApplication::focusWidget() == nullptr);
  w.reject();
}

TEST_F(AccountWindowDovecot, ImapEPop3VerificatiEPoiInvianoConAiosmtpd) {
  using namespace AccountWindowUiTest;
  VEL_RICHIEDI_PEER(dovecot_->PortaPop3Tls() != 0, "dovecot pop3d (dovecot-pop3d)");
  VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
  velpeer::Aiosmtpd smtp({"--auth"});
  ASSERT_TRUE(smtp.Pronto()) << smtp.Registro();
  auto posta = profilo_.Apri();
  posta->RitardoInvio = 0;
  struct Caso {
    const char* indirizzo;
    VelProtocollo protocollo;
    int porta;
  };
  const Caso casi[] = {{"imap@esempio.test", VelProtocollo::Imap, dovecot_->PortaTls()},
                       {"pop@esempio.test", VelProtocollo::Pop3, dovecot_->PortaPop3Tls()}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.indirizzo);
    std::optional<bool> esito;
    QPointer<AccountWindow> w =
        AccountWindow::Apri(nullptr, *posta, worker_, std::nullopt, [&](bool s) { esito = s; }, Ambiente());
    Scrivi(w, "velIndirizzo", c.indirizzo);
    Espandi(w, "velImpostazioniServer");
    Trova<QComboBox>(w, "velProtocollo")->setCurrentIndex(static_cast<int>(c.protocollo));
    Server(w, "localhost", c.porta);
    Trova<QComboBox>(w, "velSicurezza")->setCurrentIndex(0);
    Scrivi(w, "velServerSmtp", "127.0.0.1");
    Scrivi(w, "velPortaSmtp", QString::number(smtp.Porta()));
    Trova<QComboBox>(w, "velSicurezzaSmtp")->setCurrentIndex(2);
    Scrivi(w, "velUtenteSmtp", "mario");
    Scrivi(w, "velPasswordSmtp", "segreta");
    // A wrong password first: the engine's own text for this protocol, nothing stored.
    Scrivi(w, "velPassword", "sbagliata");
    const auto atteso = posta->VerificaAsync(w->Account(), "sbagliata", {});
    ASSERT_TRUE(atteso);
    Premi(w, "velSalva");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w->Occupato(); }, kAttesa));
    EXPECT_EQ(Stato(w).toStdString(), *atteso);
    EXPECT_FALSE(esito);
    Scrivi(w, "velPassword", velpeer::DovecotProva::kPassword);
    Premi(w, "velSalva");
    ASSERT_TRUE(QTest::qWaitFor([&] { return esito.has_value(); }, kAttesa)) << (w ? Stato(w).toStdString() : "");
    ASSERT_TRUE(*esito);

    std::optional<VelAccount> salvato;
    for (const auto& a : Salvati())
      if (a.Indirizzo == c.indirizzo) salvato = a;
    ASSERT_TRUE(salvato);
    EXPECT_EQ(salvato->Protocollo, c.protocollo);
    EXPECT_EQ(salvato->PortaImap, c.porta);
    EXPECT_EQ(salvato->ServerSmtp, "127.0.0.1");
    EXPECT_EQ(salvato->PortaSmtp, smtp.Porta());
    EXPECT_EQ(salvato->SicurezzaSmtp, WImapSicurezza::Nessuna);
    EXPECT_EQ(salvato->UtenteSmtp, "mario");
    EXPECT_EQ(profilo_.segreti.Leggi(salvato->ChiaveSegretoSmtp()), "segreta");
    // What the form stored sends: aiosmtpd takes the message from the outgoing user's sign-in.
    VelBozza b;
    b.AccountId = salvato->Id;
    b.A = "anna@esempio.test";
    b.Oggetto = std::string("Da ") + c.indirizzo;
    b.Testo = "Ciao";
    const int prima = smtp.Ricevuti();
    const auto r = posta->InviaAsync(b, {});
    EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio << "\n" << smtp.Registro();
    ASSERT_EQ(smtp.Ricevuti(), prima + 1);
    EXPECT_NE(smtp.Messaggio(prima + 1).find("Subject: Da " + std::string(c.indirizzo)), std::string::npos);
    EXPECT_EQ(smtp.Busta(prima + 1).rfind("FROM " + std::string(c.indirizzo), 0), 0u) << smtp.Busta(prima + 1);
  }
}

TEST_F(AccountWindowDovecot, RicercaPressoUnServerAutoconfigSuLoopback) {
  using namespace AccountWindowUiTest;
  VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3 with python3-brotli");
  velpeer::ServerHttp server(true);
  ASSERT_TRUE(server.Pronto());
  // The domain's names lead to the loopback server; the program's own guard is opened for loopback
  // only, as only a test may.
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  const std::string porta = std::to_string(server.Porta());
  o.ConnettiA = {"autoconfig.example.test:443:127.0.0.1:" + porta, "example.test:443:127.0.0.1:" + porta};
  WHttp http(o);
  WMailAutoconfigEndpoint locale;
  locale.BaseIspdb = server.Url("");
  locale.ConsentiIndirizzo = [](const sockaddr* a, socklen_t len) {
    return a->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in)) &&
           ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == INADDR_LOOPBACK;
  };
  std::atomic<int> ricerche{0};
  auto amb = Ambiente();
  amb.Pausa = std::chrono::milliseconds(1);
  amb.Cerca = [&](const std::string& indirizzo, std::stop_token st) {
    ++ricerche;
    return VelAutoConfig::CercaAsync(
        indirizzo, &http, [](const std::string&) { return std::vector<WDnsMx>{}; },
        [](const std::string&) { return std::vector<WDnsSrv>{}; }, st,
        [](const std::string&) { return std::optional<std::string>{}; },
        [](const std::string&) { return std::vector<std::string>{}; }, locale);
  };
  auto posta = profilo_.Apri();
  AccountWindow w(nullptr, *posta, worker_, std::nullopt, amb);
  w.show();
  QTest::keyClicks(Campo(&w, "velIndirizzo"), "mario@example.test");
  const QString nota = "Fornitore riconosciuto: Prova. Parametri trovati in rete (autoconfig del dominio).";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !w.Cercando() && Trova<QLabel>(&w, "velNotaRiconoscimento")->text() == nota; }, kAttesa))
      << Trova<QLabel>(&w, "velNotaRiconoscimento")->text().toStdString();
  EXPECT_EQ(ricerche, 1);
  EXPECT_EQ(Campo(&w, "velServerImap")->text(), "imap.autoconfig.example.test");
  EXPECT_EQ(Campo(&w, "velPorta")->text(), "993");
  EXPECT_EQ(Trova<QComboBox>(&w, "velSicurezza")->currentIndex(), 0);
  EXPECT_EQ(Campo(&w, "velServerSmtp")->text(), "smtp.autoconfig.example.test");
  EXPECT_EQ(Campo(&w, "velPortaSmtp")->text(), "587");
  EXPECT_EQ(Trova<QComboBox>(&w, "velSicurezzaSmtp")->currentIndex(), 1);
  EXPECT_EQ(Campo(&w, "velUtente")->text(), "mario");
  EXPECT_EQ(w.Account().ServerImap, "imap.autoconfig.example.test");
  w.reject();
}

TEST_F(AccountWindowDovecot, TastieraOrdineDelTabEInvio) {
  using namespace AccountWindowUiTest;
  auto posta = profilo_.Apri();
  auto amb = Ambiente();
  amb.Pausa = std::chrono::hours(1);
  AccountWindow w(nullptr, *posta, worker_, std::nullopt, amb);
  w.show();
  Espandi(&w, "velImpostazioniServer");
  Espandi(&w, "velFirmaAccount");
  QApplication::processEvents();
  // The order Tab walks, from the address field: every control the user can reach, top to bottom.
  auto nome = [](QWidget* c) {
    if (!c->objectName().isEmpty()) return c->objectName().toStdString();
    if (auto* b = qobject_cast<QAbstractButton*>(c)) return "[" + b->text().toStdString() + "]";
    return std::string(c->metaObject()->className());
  };
  std::vector<std::string> ordine;
  QWidget* inizio = Campo(&w, "velIndirizzo");
  for (QWidget* c = inizio; ordine.size() < 60; c = c->nextInFocusChain()) {
    if (c != inizio || ordine.empty())
      if (c->isVisibleTo(&w) && c->isEnabled() && (c->focusPolicy() & Qt::TabFocus) == Qt::TabFocus &&
          c->window() == &w)
        ordine.push_back(nome(c));
    if (c->nextInFocusChain() == inizio) break;
  }
  const std::vector<std::string> atteso{
      "velIndirizzo", "velNome", "velPassword", "[Impostazioni del server]", "velProtocollo", "velServerImap",
      "velPorta", "velSicurezza", "velUtente", "velServerSmtp", "velPortaSmtp", "velSicurezzaSmtp",
      "velUtenteSmtp", "velPasswordSmtp", "[Firma di questo account]", "velFirmaPropria", "velAnnulla", "velSalva"};
  EXPECT_EQ(ordine, atteso);

  // Enter in any one-line field saves as the primary button does; in the signature it breaks the line.
  for (const char* campo : {"velIndirizzo", "velNome", "velPassword", "velServerImap", "velPorta", "velUtente",
                            "velServerSmtp", "velPortaSmtp", "velUtenteSmtp", "velPasswordSmtp"}) {
    SCOPED_TRACE(campo);
    Trova<QLabel>(&w, "velStato")->clear();
    QTest::keyClick(Campo(&w, campo), Qt::Key_Return);
    EXPECT_EQ(Stato(&w), "Inserisci indirizzo e password.");
  }
  Premi(&w, "velFirmaPropria");
  auto* firma = Trova<QPlainTextEdit>(&w, "velFirma");
  EXPECT_EQ(Trova<QWidget>(&w, "velFirmaPropria")->nextInFocusChain(), firma);
  Trova<QLabel>(&w, "velStato")->clear();
  firma->setPlainText("Ciao");
  firma->moveCursor(QTextCursor::End);
  QTest::keyClick(firma, Qt::Key_Return);
  QTest::keyClick(firma, Qt::Key_Tab);  // moves on, never typed into the signature
  EXPECT_EQ(firma->toPlainText(), "Ciao\n");
  EXPECT_EQ(Stato(&w), "");
  // A complete form: Enter starts the verification.
  ServerMuto muto;
  Scrivi(&w, "velIndirizzo", "utente@esempio.test");
  Server(&w, "127.0.0.1", muto.Porta());
  Scrivi(&w, "velPassword", "segreta");
  QTest::keyClick(Campo(&w, "velServerImap"), Qt::Key_Enter);
  EXPECT_TRUE(w.Occupato());
  EXPECT_EQ(Stato(&w), "Verifica della connessione…");
  EXPECT_FALSE(Trova<QPushButton>(&w, "velSalva")->isEnabled());
  // Escape closes as "Annulla" does, without a late message.
  QTest::keyClick(&w, Qt::Key_Escape);
  EXPECT_FALSE(w.isVisible());
  ASSERT_TRUE(QTest::qWaitFor([&] { return worker_.InCoda() == 0; }, kAttesa));
  ASSERT_TRUE(AttendiLavoriFiniti());
  QTest::qWait(0);
  EXPECT_EQ(Stato(&w), "Verifica della connessione…");
  EXPECT_TRUE(Salvati().empty());
}
