// The compose window against real servers on loopback: Dovecot keeps the Drafts and Sent copies
// filed by APPEND, aiosmtpd takes the message. A draft saved with Ctrl+S lands on the server and
// replaces its earlier copy there once the queued removal is replayed; sending delivers, files the
// Sent copy and takes the draft away.
// A process killed right after a draft save leaves the draft whole, locally and on the server, and
// the next start opens it in a window and sends it.

#include <QApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Dovecot.h"
#include "ui/composizione/ComposeWindow.h"
#include "tests/ui/support/VelUiTestApp.h"

namespace composewindowdovecot_peer_test {

const char* const kMio = "io@esempio.test";
// The child process's profile folder; set only in the child this program starts.
const char* const kFiglio = "VEL_SCRITTURA_FIGLIO";

template <class F>
bool Attendi(F fatto) {
  for (int i = 0; i < 12000 && !fatto(); ++i) QTest::qWait(10);
  return fatto();
}

// The engine over a profile folder, bound to the Dovecot and aiosmtpd of the test. Every process
// that opens the profile makes one (the secrets live in memory).
struct Motore {
  velpostaprova::SegretiProva segreti;
  std::shared_ptr<VelPosta> posta;
  std::string inviata, bozze;

  Motore(const std::filesystem::path& dir, int portaImap, int portaSmtp) {
    VelPosta::Opzioni o;
    o.Sicurezza = VelFabbricaSicurezza::Provvisoria();
    posta = std::make_unique<VelPosta>(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
    VelAccount a = velpostaprova::NuovoAccount(kMio, "127.0.0.1");
    if (!posta->Account().empty()) a = *posta->Account()[0];
    a.PortaImap = portaImap;
    a.Sicurezza = WImapSicurezza::Nessuna;
    a.Utente = velpeer::DovecotProva::kUtente;
    a.ServerSmtp = "127.0.0.1";
    a.PortaSmtp = portaSmtp;
    a.SicurezzaSmtp = WImapSicurezza::Nessuna;
    a.UtenteSmtp = "mario";
    posta->Salva(a, velpeer::DovecotProva::kPassword);
    posta->ImpostaPasswordSmtp(a.Id, "segreta");
    posta->RitardoInvio = 0;
    // The local Sent and Drafts folders, bound to the server's as a synchronisation leaves them.
    inviata = Cartella("Sent", "\\Sent");
    bozze = Cartella("Drafts", "\\Drafts");
  }
  std::string Cartella(const std::string& nome, const std::string& uso) {
    const std::string c = posta->Archivio().Cartella(kMio, {nome});
    const auto stato = posta->Archivio().PercorsoAssoluto(c) / WImapSync::NomeFileStato;
    if (!std::filesystem::exists(stato)) WImapSync::ScriviStato(stato, nome, uso, "/", 0, 0);
    return c;
  }
  std::vector<WMailRecord> In(const std::string& cartella) {
    return posta->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; });
  }
  ComposeWindow::Ambiente Ambiente(VelWorker& worker) {
    ComposeWindow::Ambiente amb;
    amb.Posta = posta;
    amb.Worker = &worker;
    return amb;
  }
  VelBozza Nuova(const std::string& oggetto, const std::string& testo) {
    VelBozza b;
    b.AccountId = posta->Account()[0]->Id;
    b.A = "anna@esempio.test";
    b.Oggetto = oggetto;
    b.Testo = testo;
    return b;
  }
};

class ScritturaDovecot : public velpeer::ProvaConDovecot<false> {
 protected:
  void SetUp() override {
    velpeer::ProvaConDovecot<false>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    VelUiApp();
    VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
    smtp_ = std::make_unique<velpeer::Aiosmtpd>(std::vector<std::string>{"--auth", "--mail-auth"});
    ASSERT_TRUE(smtp_->Pronto()) << smtp_->Registro();
    Svuota("Sent");
    Svuota("Drafts");
  }
  void TearDown() override { worker_.Dispose(); }

  std::unique_ptr<WImapClient> Imap() {
    auto c = std::make_unique<WImapClient>();
    c->ConnettiAsync("127.0.0.1", dovecot_->Porta(), WImapSicurezza::Nessuna, {});
    c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
    return c;
  }
  void Svuota(const std::string& cartella) {
    auto c = Imap();
    c->SelezionaAsync(cartella, false, {});
    auto uid = c->CercaUidAsync("ALL", {});
    if (!uid.empty()) c->CancellaDefinitivoAsync(uid, {});
    c->LogoutAsync({});
  }
  // The messages of a server folder, whole.
  std::vector<std::string> SulServer(const std::string& cartella) {
    auto c = Imap();
    c->SelezionaAsync(cartella, true, {});
    std::vector<std::string> r;
    const auto uid = c->CercaUidAsync("ALL", {});
    if (!uid.empty())
      for (const auto& m : c->ScaricaAsync(uid, true, {}))
        if (m.Byte) r.emplace_back(m.Byte->begin(), m.Byte->end());
    c->LogoutAsync({});
    return r;
  }

  std::unique_ptr<velpeer::Aiosmtpd> smtp_;
  veltest::CartellaTemporanea profilo_;
  VelWorker worker_{2};
};

bool Contiene(const std::string& testo, const std::string& parte) { return testo.find(parte) != std::string::npos; }

}  // namespace composewindowdovecot_peer_test

using composewindowdovecot_peer_test::Attendi;
using composewindowdovecot_peer_test::Contiene;
using composewindowdovecot_peer_test::ScritturaDovecot;

TEST_F(ScritturaDovecot, BozzeEInviataSulServer) {
  composewindowdovecot_peer_test::Motore m(profilo_.Percorso(), dovecot_->Porta(), smtp_->Porta());
  auto amb = m.Ambiente(worker_);
  QPointer<ComposeWindow> w = new ComposeWindow(amb, m.Nuova("Sul server", "Prima stesura"));
  w->show();
  auto* corpo = w->findChild<QPlainTextEdit*>("velCorpo");
  ASSERT_NE(corpo, nullptr);

  // Ctrl+S: the draft is filed on the server's Drafts and locally with the server's UID.
  int salvate = 0;
  w->DopoLavoro = [&] { ++salvate; };
  QTest::keyClick(corpo, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return salvate == 1; }));
  ASSERT_TRUE(w->Stato().startsWith("Bozza salvata alle ")) << w->Stato().toStdString();
  auto server = SulServer("Drafts");
  ASSERT_EQ(server.size(), 1u) << dovecot_->Registro();
  EXPECT_TRUE(Contiene(server[0], "Prima stesura"));
  auto locali = m.In(m.bozze);
  ASSERT_EQ(locali.size(), 1u);
  EXPECT_NE(locali[0].Uid, 0u);

  // Saved again after an edit: the server's earlier copy goes with the queued removal (replayed
  // as the main window does after a change), so there is one, the new one.
  corpo->setPlainText("Seconda stesura");
  QTest::keyClick(corpo, Qt::Key_S, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return salvate == 2; }));
  m.posta->InviaAzioniAsync({});
  server = SulServer("Drafts");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_TRUE(Contiene(server[0], "Seconda stesura"));
  EXPECT_FALSE(Contiene(server[0], "Prima stesura"));
  EXPECT_EQ(m.In(m.bozze).size(), 1u);

  // Ctrl+Enter: delivered, the Sent copy on the server and locally, the draft gone from both.
  QTest::keyClick(corpo, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_TRUE(Contiene(smtp_->Messaggio(1), "Seconda stesura"));
  server = SulServer("Sent");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_TRUE(Contiene(server[0], "Subject: Sul server"));
  const auto inviate = m.In(m.inviata);
  ASSERT_EQ(inviate.size(), 1u);
  EXPECT_NE(inviate[0].Uid, 0u);
  m.posta->InviaAzioniAsync({});
  EXPECT_TRUE(SulServer("Drafts").empty());
  EXPECT_TRUE(m.In(m.bozze).empty());
  m.posta->Dispose();
}

// The child's side: saves a draft through a window, says so in a file, then waits to be killed.
TEST(DISABLED_ScritturaFiglio, SalvaEAspetta) {
  const char* dir = std::getenv(composewindowdovecot_peer_test::kFiglio);
  if (!dir) GTEST_SKIP() << "run by ScritturaDovecot.ProcessoUccisoDopoLaBozza";
  VelUiApp();
  composewindowdovecot_peer_test::Motore m(dir, std::atoi(std::getenv("VEL_SCRITTURA_IMAP")),
                                           std::atoi(std::getenv("VEL_SCRITTURA_SMTP")));
  VelWorker worker{2};
  auto* w = new ComposeWindow(m.Ambiente(worker), m.Nuova("Sopravvive", "Righe da non perdere\nseconda riga"));
  w->show();
  bool salvata = false;
  w->SalvaBozza([&](bool ok) { salvata = ok; });
  ASSERT_TRUE(Attendi([&] { return salvata; })) << w->Stato().toStdString();
  // Typed on after the save: never saved, so lost with the process; the saved text stays.
  w->findChild<QPlainTextEdit*>("velCorpo")->setPlainText("non salvato");
  std::ofstream(std::filesystem::path(dir) / "salvata") << "1";
  for (;;) QTest::qWait(1000);
}

TEST_F(ScritturaDovecot, ProcessoUccisoDopoLaBozza) {
  const auto dir = profilo_.Percorso();
  velpeer::Processo figlio({std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=DISABLED_ScritturaFiglio.SalvaEAspetta"},
                           {{composewindowdovecot_peer_test::kFiglio, dir.string()},
                            {"VEL_SCRITTURA_IMAP", std::to_string(dovecot_->Porta())},
                            {"VEL_SCRITTURA_SMTP", std::to_string(smtp_->Porta())},
                            {"ASAN_OPTIONS", "detect_leaks=0"}},
                           dir / "figlio.log");
  bool pronto = false;
  for (int i = 0; i < 12000 && !pronto && figlio.Vivo(); ++i) {
    pronto = std::filesystem::exists(dir / "salvata");
    if (!pronto) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pronto) << veltest::LeggiFile(dir / "figlio.log");
  ASSERT_EQ(::kill(figlio.Pid(), SIGKILL), 0);
  const int stato = figlio.Termina();
  EXPECT_TRUE(WIFSIGNALED(stato) && WTERMSIG(stato) == SIGKILL) << stato;

  // The next start: the draft is whole in the archive and on the server, and opens in a window.
  composewindowdovecot_peer_test::Motore m(dir, dovecot_->Porta(), smtp_->Porta());
  const auto bozze = m.In(m.bozze);
  ASSERT_EQ(bozze.size(), 1u);
  const auto server = SulServer("Drafts");
  ASSERT_EQ(server.size(), 1u);
  EXPECT_TRUE(Contiene(server[0], "Righe da non perdere"));
  ComposeWindow* aperta = nullptr;
  const int32_t id = bozze[0].Id;
  ComposeWindow::ApriAsync(
      m.Ambiente(worker_), nullptr, [id](VelPosta& p) { return p.ApriBozza(id); },
      [&](ComposeWindow* w) { aperta = w; });
  ASSERT_TRUE(Attendi([&] { return aperta != nullptr; }));
  QPointer<ComposeWindow> w = aperta;
  EXPECT_EQ(w->findChild<QPlainTextEdit*>("velCorpo")->toPlainText(), "Righe da non perdere\nseconda riga");
  EXPECT_EQ(w->Raccogli().Oggetto, "Sopravvive");
  // Sent from there: one delivery, and the draft leaves the server.
  w->Invia(false, std::nullopt);
  ASSERT_TRUE(Attendi([&] { return w.isNull(); }));
  EXPECT_EQ(smtp_->Ricevuti(), 1);
  EXPECT_TRUE(Contiene(smtp_->Messaggio(1), "Righe da non perdere"));
  m.posta->InviaAzioniAsync({});
  EXPECT_TRUE(SulServer("Drafts").empty());
  EXPECT_TRUE(m.In(m.bozze).empty());
  m.posta->Dispose();
}
