// Two accounts with one address, as a list from before an address could have only one still has
// them (the settings refuse a second one now): both read the same Dovecot mailbox into the one
// folder tree the archive keeps under the address, each sends through a submission server of its
// own (aiosmtpd) under a login of its own. Everything answered or passed on from a message goes
// from the account whose name the message shows beside the address. Further on, the two accounts
// read two servers of their own (a move to a new provider that keeps the address).

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine/posta/VelElencoAccount.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/app/support/VelProgrammaProva.h"
#include "tests/peers/ProxyGuasti.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/principale/VelModelloCartelle.h"
#include "ui/principale/VelModelloMessaggi.h"

namespace dueaccount_peer_test {

using velprogramma::Attendi;
using velprogramma::FuoriDallInterfaccia;
using velprogramma::Programma;
using velprogramma::Visibile;

bool Contiene(const std::string& t, const std::string& p) { return t.find(p) != std::string::npos; }

std::string Mail(const std::string& oggetto, const std::string& a, const std::string& altro = "",
                 const std::string& corpo = "Content-Type: text/plain; charset=utf-8\r\n\r\nCorpo\r\n") {
  return "From: Anna <anna@esempio.test>\r\nTo: " + a + "\r\nSubject: " + oggetto +
         "\r\nDate: Mon, 2 Mar 2026 10:00:00 +0000\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\n" + altro +
         "MIME-Version: 1.0\r\n" + corpo;
}

std::string Invito(const std::string& a) {
  return Mail("Invito", a, "",
              "Content-Type: multipart/mixed; boundary=\"CC\"\r\n\r\n--CC\r\nContent-Type: text/plain\r\n\r\n"
              "Sei invitato.\r\n--CC\r\nContent-Type: text/calendar; method=REQUEST; charset=utf-8\r\n\r\n"
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Ditta//Agenda//IT\r\nMETHOD:REQUEST\r\n"
              "BEGIN:VEVENT\r\nUID:riu-casa@esempio.test\r\nDTSTAMP:20261201T080000Z\r\n"
              "DTSTART:20261222T090000Z\r\nDTEND:20261222T100000Z\r\nSUMMARY:Cena\r\n"
              "ORGANIZER;CN=Anna:mailto:anna@esempio.test\r\n"
              "ATTENDEE;RSVP=TRUE;PARTSTAT=NEEDS-ACTION:mailto:" +
                  std::string(velprogramma::kIndirizzo) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n--CC--\r\n");
}

// What left after `prima` (the counts of the two servers): which server took one message, the login
// it saw, its envelope sender and the From of the message.
struct Uscita {
  bool casa = false;
  std::string busta, messaggio;
};

class DueAccount : public velprogramma::ProvaProgramma {
 protected:
  void SetUp() override {
    velprogramma::ProvaProgramma::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    casa_ = std::make_unique<velpeer::Aiosmtpd>(std::vector<std::string>{"--auth", "--mail-auth", "--utente", "casa"});
    ASSERT_TRUE(casa_->Pronto()) << casa_->Registro();
  }

  // The profile's account named "Utente Lavoro", and after it "Utente Casa" with the same address
  // and mailbox, sending through the second server as "casa"; the accounts file written as an older
  // program left it.
  // `imap`, when given: the IMAP ports of "Utente Lavoro" and of "Utente Casa" (servers of their own).
  void DueConUnIndirizzo(Programma& p, bool casaAttivo = true, std::optional<std::pair<int, int>> imap = {}) {
    const auto file = p.Config() / "accounts.json";
    auto elenco = VelAccounts::Carica(file);
    ASSERT_EQ(elenco.size(), 1u);
    VelAccount& lavoro = elenco[0];
    lavoro.Nome = "Utente Lavoro";
    VelAccount casa = lavoro;
    casa.Id = "casa";
    casa.Nome = "Utente Casa";
    casa.PortaSmtp = casa_->Porta();
    casa.UtenteSmtp = "casa";
    casa.Attivo = casaAttivo;
    if (imap) {
      lavoro.PortaImap = imap->first;
      casa.PortaImap = imap->second;
    }
    elenco.push_back(casa);
    VelAccounts::Salva(file, elenco);
    App::Segreti->Salva(casa.ChiaveSegreto(), velpeer::DovecotProva::kPassword);
    App::Segreti->Salva(casa.ChiaveSegretoSmtp(), "segreta");
  }

  // The message of the inbox with that subject, once the fetch has stored it with its body.
  static int32_t Id(const std::string& oggetto) {
    int32_t id = 0;
    EXPECT_TRUE(Attendi([&] {
      for (const auto& r : App::Posta->Archivio().Tabella().Dove(
               [&](const WMailRecord& r) { return r.Oggetto == oggetto && r.Cartella.ends_with("/INBOX"); }))
        try {
          (void)App::Posta->Archivio().Leggi(r.Id);
          id = r.Id;
        } catch (const WErrore&) {
        }
      return id != 0;
    })) << oggetto;
    return id;
  }

  // Waits for one of the two servers to take one more message than `prima` (their counts) says.
  Uscita Partito(std::pair<int, int> prima) {
    Uscita u;
    EXPECT_TRUE(Attendi([&] { return Smtp().Ricevuti() > prima.first || casa_->Ricevuti() > prima.second; }))
        << Smtp().Registro() << casa_->Registro();
    u.casa = casa_->Ricevuti() > prima.second;
    velpeer::Aiosmtpd& s = u.casa ? *casa_ : Smtp();
    const int n = u.casa ? prima.second + 1 : prima.first + 1;
    if (s.Ricevuti() >= n) {
      u.busta = s.Busta(n);
      u.messaggio = s.Messaggio(n);
    }
    return u;
  }
  // It left from the account "Utente Casa" (`casa`) or "Utente Lavoro": its server, login, envelope
  // sender and From.
  void Controlla(const Uscita& u, bool casa) {
    const std::string io = velprogramma::kIndirizzo;
    EXPECT_EQ(u.casa, casa) << u.busta << u.messaggio;
    EXPECT_TRUE(Contiene(u.busta, "FROM " + io)) << u.busta;
    EXPECT_TRUE(Contiene(u.busta, casa ? "AUTH casa\n" : "AUTH mario\n")) << u.busta;
    EXPECT_TRUE(
        Contiene(u.messaggio, std::string("From: ") + (casa ? "Utente Casa" : "Utente Lavoro") + " <" + io + ">"))
        << u.messaggio;
  }
  // Opens the compose window of `tipo` (1 reply, 2 reply to all, 3 forward) for the message with
  // that subject as the main window's buttons open it, sends it as the user does and checks the
  // account it left from.
  void Scrivi(MainWindow& w, int tipo, const std::string& oggetto, bool casa) {
    const int32_t id = Id(oggetto);
    ASSERT_NE(id, 0);
    MainWindow::Finestre.Scrivi(&w, tipo, id, "");
    ComposeWindow* finestra = nullptr;
    ASSERT_TRUE(Attendi([&] { return (finestra = Visibile<ComposeWindow>()) != nullptr; }));
    QPointer<ComposeWindow> scrittura(finestra);
    if (tipo == 3) qobject_cast<QLineEdit*>(finestra->findChild<QWidget*>("velA"))->setText("carla@esempio.test");
    auto* corpo = finestra->findChild<QPlainTextEdit*>("velCorpo");
    ASSERT_NE(corpo, nullptr);
    const std::pair prima{Smtp().Ricevuti(), casa_->Ricevuti()};
    QTest::keyClick(corpo, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(Attendi([&] { return scrittura.isNull(); })) << (scrittura ? scrittura->Stato().toStdString() : "");
    Controlla(Partito(prima), casa);
  }

  std::unique_ptr<velpeer::Aiosmtpd> casa_;
};

TEST_F(DueAccount, EveryAnswerAndForwardGoesFromTheAccountTheMessageNames) {
  const std::string io = velprogramma::kIndirizzo;
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Per casa", "Utente Casa <" + io + ">")), "");
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Per lavoro", "Utente Lavoro <" + io + ">, bruno@esempio.test")), "");
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Lista di casa", "Utente Casa <" + io + ">",
                                             "List-Unsubscribe: <mailto:esci@lista.test?subject=via>\r\n")),
            "");
  ASSERT_EQ(Dovecot().Consegna("INBOX", Invito("Utente Casa <" + io + ">")), "");
  Programma p(*this);
  DueConUnIndirizzo(p);
  ASSERT_TRUE(p.Avvia());
  MainWindow& w = p.Finestra();
  ASSERT_EQ(App::Posta->Account().size(), 2u);
  // Both accounts read the one mailbox into the one folder, each in its turn: every message once,
  // and readable, after the start's pass and one more.
  ASSERT_TRUE(Attendi([] { return App::Posta->SemaforoGiro.Libero(); }));
  FuoriDallInterfaccia([] { App::Posta->SincronizzaTuttoAsync({}, true); });
  ASSERT_TRUE(Attendi([] { return App::Posta->SemaforoGiro.Libero(); }));
  {
    std::map<std::string, int> volte;
    for (const auto& r :
         App::Posta->Archivio().Tabella().Dove([](const WMailRecord& r) { return r.Cartella.ends_with("/INBOX"); })) {
      ++volte[r.Oggetto];
      EXPECT_NO_THROW((void)App::Posta->Archivio().Leggi(r.Id)) << r.Oggetto;
    }
    EXPECT_EQ(volte,
              (std::map<std::string, int>{{"Invito", 1}, {"Lista di casa", 1}, {"Per casa", 1}, {"Per lavoro", 1}}));
  }

  // Reply, reply to all and forward, opened as the main window's buttons open them and sent from the
  // compose window as the user sends.
  const struct {
    const char* oggetto;
    int tipo;  // 1 reply, 2 reply to all, 3 forward
    bool casa;
  } casi[] = {
      {"Per casa", 1, true},    {"Per casa", 2, true},    {"Per casa", 3, true},
      {"Per lavoro", 1, false}, {"Per lavoro", 2, false}, {"Per lavoro", 3, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(std::string(c.oggetto) + " " + std::to_string(c.tipo));
    Scrivi(w, c.tipo, c.oggetto, c.casa);
  }

  // The answer to the invitation in the reader.
  {
    SCOPED_TRACE("invito");
    const int32_t id = Id("Invito");
    const std::pair prima{Smtp().Ricevuti(), casa_->Ricevuti()};
    const auto r = FuoriDallInterfaccia([id] { return App::Posta->RispondiInvitoAsync(id, "ACCEPTED", {}); });
    EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
    const Uscita u = Partito(prima);
    Controlla(u, true);
    EXPECT_TRUE(Contiene(u.messaggio, "CN=Utente Casa")) << u.messaggio;
  }
  // The unsubscription a list asks by mail.
  {
    SCOPED_TRACE("disiscrizione");
    const int32_t id = Id("Lista di casa");
    const std::pair prima{Smtp().Ricevuti(), casa_->Ricevuti()};
    const auto r = FuoriDallInterfaccia([id] { return App::Posta->DisiscriviAsync(id, {}); });
    EXPECT_TRUE(r.Riuscita) << r.Messaggio;
    const Uscita u = Partito(prima);
    Controlla(u, true);
    EXPECT_TRUE(Contiene(u.busta, "TO esci@lista.test")) << u.busta;
  }
  // A mailto link of a message starts a draft from the account that answers it.
  VelMailto link;
  link.A = "carla@esempio.test";
  EXPECT_EQ(App::Posta->DaMailto(link, Id("Per casa")).AccountId, "casa");
  EXPECT_EQ(App::Posta->DaMailto(link, Id("Per lavoro")).AccountId, "prova");
}

}  // namespace dueaccount_peer_test

namespace dueaccount_peer_test {

// With the account "Utente Casa" disabled, its messages are answered from the other account of the
// address; the disabled one stays editable in the settings.
TEST_F(DueAccount, WithOneOfTheTwoDisabledTheOtherAnswersAndBothStayEditable) {
  const std::string io = velprogramma::kIndirizzo;
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Per casa", "Utente Casa <" + io + ">")), "");
  Programma p(*this);
  DueConUnIndirizzo(p, false);
  ASSERT_TRUE(p.Avvia());
  Scrivi(p.Finestra(), 1, "Per casa", false);
  for (const char* id : {"casa", "prova"}) {
    SCOPED_TRACE(id);
    auto copia = *App::Posta->CopiaAccount(id);
    copia.FirmaPropria = std::string("Firma di ") + id;
    EXPECT_EQ(FuoriDallInterfaccia([copia] { return App::Posta->ModificaAsync(copia, std::nullopt, {}); }),
              std::nullopt);
    EXPECT_EQ(App::Posta->AccountDaId(id)->FirmaPropria, copia.FirmaPropria);
  }
}

}  // namespace dueaccount_peer_test

namespace dueaccount_peer_test {

// The subjects of the messages of a mailbox of the test user on `server`, as its files on disk hold
// them ("" the inbox, ".Sent" the Sent mailbox), with how many times each; a message marked deleted
// is not counted.
std::map<std::string, int> SulServer(const velpeer::DovecotProva& server, const std::string& casella = "") {
  std::map<std::string, int> r;
  const auto base = server.Cartella() / "mail" / velpeer::DovecotProva::kUtente / casella;
  for (const char* sotto : {"cur", "new"}) {
    std::error_code ec;
    for (const auto& f : std::filesystem::directory_iterator(base / sotto, ec)) {
      const std::string nome = f.path().filename().string();
      if (const auto info = nome.find(":2,"); info != std::string::npos && nome.find('T', info) != std::string::npos)
        continue;
      std::ifstream in(f.path(), std::ios::binary);
      std::string riga;
      while (std::getline(in, riga))
        if (riga.starts_with("Subject: ")) {
          if (!riga.empty() && riga.back() == '\r') riga.pop_back();
          ++r[riga.substr(9)];
          break;
        }
    }
  }
  return r;
}

// The messages of a folder of the archive (its path after the address): subject -> record ids.
std::map<std::string, std::vector<int32_t>> InArchivio(const std::string& cartella) {
  std::map<std::string, std::vector<int32_t>> r;
  for (const auto& rec : App::Posta->Archivio().Tabella().Dove(
           [&](const WMailRecord& x) { return x.Cartella.ends_with("/" + cartella); }))
    r[rec.Oggetto].push_back(rec.Id);
  return r;
}

void UnGiro() {
  ASSERT_TRUE(Attendi([] { return App::Posta->SemaforoGiro.Libero(); }));
  FuoriDallInterfaccia([] { App::Posta->SincronizzaTuttoAsync({}, true); });
  ASSERT_TRUE(Attendi([] { return App::Posta->SemaforoGiro.Libero(); }));
}

// The same address on two servers (a move to a new provider that keeps the address): the first
// account of the list reads its server into the address's folders; the later one stays out of the
// pass and the replay of changes, and says why, so that neither replaces the other's messages and
// folder state. Nothing is lost, here or on either server, and a pass downloads nothing twice.
TEST_F(DueAccount, OnTwoServersTheLaterOneStaysOutAndNothingIsLostOrFetchedAgain) {
  const std::string io = velprogramma::kIndirizzo;
  velpeer::DovecotProva vecchio, nuovo;
  velpeer::ProxyGuasti via("127.0.0.1", vecchio.Porta());  // the way to the first server, to cut
  // The message thrown away below has the first UID: on the other server that one names another.
  ASSERT_EQ(vecchio.Consegna("INBOX", Mail("Da buttare", "Utente Lavoro <" + io + ">")), "");
  ASSERT_EQ(vecchio.Consegna("INBOX", Mail("Dal vecchio", "Utente Lavoro <" + io + ">")), "");
  ASSERT_EQ(vecchio.Consegna("INBOX", Mail("Per casa", "Utente Casa <" + io + ">")), "");
  ASSERT_EQ(vecchio.Consegna("Sent", Mail("Inviata prima", "bruno@esempio.test")), "");
  ASSERT_EQ(nuovo.Consegna("INBOX", Mail("Dal nuovo", "Utente Casa <" + io + ">")), "");
  ASSERT_EQ(nuovo.Consegna("INBOX", Mail("Ancora dal nuovo", "Utente Casa <" + io + ">")), "");
  Programma p(*this);
  DueConUnIndirizzo(p, true, std::pair{via.Porta(), nuovo.Porta()});
  ASSERT_TRUE(p.Avvia());
  UnGiro();
  const auto primo = InArchivio("INBOX");
  using Ids = std::map<std::string, std::vector<int32_t>>;
  ASSERT_EQ(primo.size(), 3u) << ::testing::PrintToString(primo);
  for (const char* o : {"Dal vecchio", "Per casa", "Da buttare"}) ASSERT_EQ(primo.count(o), 1u) << o;
  for (const auto& [o, ids] : primo) EXPECT_EQ(ids.size(), 1u) << o;
  // The later account says why it is not read, in the window's fault line as well.
  const auto lavoro = App::Posta->AccountDaId("prova");
  const auto casa = App::Posta->AccountDaId("casa");
  ASSERT_TRUE(lavoro && casa);
  const std::string perche = VelElencoAccount::TestoGemello(*casa, *lavoro);
  EXPECT_EQ(App::Posta->Problema("casa"), perche);
  EXPECT_EQ(App::Posta->Problema("prova"), std::nullopt);
  EXPECT_TRUE(Attendi([&] { return p.Finestra().TestoStato().toStdString() == io + ": " + perche; }))
      << p.Finestra().TestoStato().toStdString();

  // A message thrown away while the first server cannot be reached: its change waits for that
  // server, and is never sent to the other one; it reaches the first server's Trash once that can be
  // reached again. The other server keeps all it had.
  const int32_t buttare = primo.at("Da buttare").front();
  via.RifiutaNuove(true);
  FuoriDallInterfaccia([buttare] { return App::Posta->Elimina(std::vector<int32_t>{buttare}); });
  FuoriDallInterfaccia([] { App::Posta->InviaAzioniAsync({}); });  // as the window sends changes
  EXPECT_EQ(SulServer(nuovo), (std::map<std::string, int>{{"Ancora dal nuovo", 1}, {"Dal nuovo", 1}}));
  EXPECT_FALSE(App::Posta->Archivio().Azioni().Tutte().empty());
  via.RifiutaNuove(false);
  UnGiro();
  EXPECT_TRUE(Attendi([&] { return SulServer(vecchio).count("Da buttare") == 0; })) << vecchio.Registro();
  EXPECT_EQ(SulServer(vecchio, ".Trash"), (std::map<std::string, int>{{"Da buttare", 1}}));
  EXPECT_EQ(SulServer(vecchio), (std::map<std::string, int>{{"Dal vecchio", 1}, {"Per casa", 1}}));
  EXPECT_EQ(SulServer(nuovo), (std::map<std::string, int>{{"Ancora dal nuovo", 1}, {"Dal nuovo", 1}}));

  // An answer from the later account leaves through its own server, which keeps its copy; the copy
  // in the Sent folder here is one the first server does not know, and throwing it away touches
  // nothing there.
  Scrivi(p.Finestra(), 1, "Per casa", true);
  UnGiro();
  const auto inviate = InArchivio("Sent");
  ASSERT_EQ(inviate.count("Re: Per casa"), 1u) << ::testing::PrintToString(inviate);
  EXPECT_EQ(inviate.at("Re: Per casa").size(), 1u);
  EXPECT_EQ(inviate.count("Inviata prima"), 1u) << ::testing::PrintToString(inviate);
  EXPECT_TRUE(Attendi([&] { return SulServer(nuovo, ".Sent").count("Re: Per casa") == 1; }));
  const int32_t risposta = inviate.at("Re: Per casa").front();
  FuoriDallInterfaccia([risposta] { return App::Posta->Elimina(std::vector<int32_t>{risposta}); });
  UnGiro();
  EXPECT_EQ(SulServer(vecchio, ".Sent"), (std::map<std::string, int>{{"Inviata prima", 1}}));
  EXPECT_EQ(SulServer(vecchio, ".Trash"), (std::map<std::string, int>{{"Da buttare", 1}}));
  EXPECT_EQ(InArchivio("Sent").count("Inviata prima"), 1u);

  // Nothing was downloaded again: the messages kept their records.
  auto ora = InArchivio("INBOX");
  Ids atteso = primo;
  atteso.erase("Da buttare");
  EXPECT_EQ(ora, atteso);
  EXPECT_EQ(SulServer(nuovo), (std::map<std::string, int>{{"Ancora dal nuovo", 1}, {"Dal nuovo", 1}}));
}

}  // namespace dueaccount_peer_test

namespace dueaccount_peer_test {

// Chat over mail in the inbox the two accounts of one address share: each message belongs to the
// chat of the account it names, and writing in that chat leaves from that account.
TEST_F(DueAccount, EachChatMessageBelongsToTheAccountItNames) {
  const std::string io = velprogramma::kIndirizzo;
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Chat casa", "Utente Casa <" + io + ">", "Chat-Version: 1.0\r\n")), "");
  ASSERT_EQ(Dovecot().Consegna("INBOX", Mail("Chat lavoro", "Utente Lavoro <" + io + ">", "Chat-Version: 1.0\r\n")),
            "");
  Programma p(*this);
  DueConUnIndirizzo(p);
  ASSERT_TRUE(p.Avvia());
  (void)Id("Chat casa");
  (void)Id("Chat lavoro");
  std::map<std::string, std::string> perAccount;  // account -> chat key
  ASSERT_TRUE(Attendi([&] {
    perAccount.clear();
    for (const auto& c : FuoriDallInterfaccia([] { return App::Posta->Chat({}); })) perAccount[c.AccountId] = c.Chiave;
    return perAccount.size() == 2;
  })) << ::testing::PrintToString(perAccount);
  const struct {
    const char* account;
    bool casa;
  } casi[] = {{"casa", true}, {"prova", false}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.account);
    const std::string chiave = perAccount[c.account];
    const std::pair prima{Smtp().Ricevuti(), casa_->Ricevuti()};
    const auto r = FuoriDallInterfaccia(
        [chiave] { return App::Posta->ScriviInChatAsync(chiave, "Ciao dalla chat", {}); });
    EXPECT_EQ(r.Esito, VelEsitoInvio::Inviato) << r.Messaggio;
    Controlla(Partito(prima), c.casa);
  }
}

}  // namespace dueaccount_peer_test

namespace dueaccount_peer_test {

// The same address on two servers with the first account disabled: the second reads its server
// into the address's folders, and they stay its own when the disabled one is removed.
TEST_F(DueAccount, WithTheFirstOfTwoServersDisabledTheSecondReadsAndKeepsItsFolders) {
  const std::string io = velprogramma::kIndirizzo;
  velpeer::DovecotProva vecchio, nuovo;
  ASSERT_EQ(vecchio.Consegna("INBOX", Mail("Dal vecchio", "Utente Lavoro <" + io + ">")), "");
  ASSERT_EQ(nuovo.Consegna("INBOX", Mail("Dal nuovo", "Utente Casa <" + io + ">")), "");
  Programma p(*this);
  DueConUnIndirizzo(p, true, std::pair{vecchio.Porta(), nuovo.Porta()});
  {
    const auto file = p.Config() / "accounts.json";
    auto elenco = VelAccounts::Carica(file);
    ASSERT_EQ(elenco.size(), 2u);
    elenco[0].Attivo = false;
    VelAccounts::Salva(file, elenco);
  }
  ASSERT_TRUE(p.Avvia());
  UnGiro();
  const auto letti = InArchivio("INBOX");
  EXPECT_EQ(letti.size(), 1u) << ::testing::PrintToString(letti);
  ASSERT_EQ(letti.count("Dal nuovo"), 1u) << ::testing::PrintToString(letti);
  EXPECT_EQ(App::Posta->Problema("casa"), std::nullopt);

  // A folder made at the address's top is made on the server of the account that reads it.
  EXPECT_EQ(FuoriDallInterfaccia([&] { return App::Posta->CreaCartellaAsync(WFolderName::ToFs(io), "Nuova", {}); }),
            std::nullopt);
  EXPECT_TRUE(std::filesystem::is_directory(nuovo.Cartella() / "mail" / velpeer::DovecotProva::kUtente / ".Nuova"));
  EXPECT_FALSE(std::filesystem::exists(vecchio.Cartella() / "mail" / velpeer::DovecotProva::kUtente / ".Nuova"));

  FuoriDallInterfaccia([] { App::Posta->Elimina("prova", false); });
  UnGiro();
  std::set<std::string> radici;
  for (const auto& r : App::Posta->Archivio().Tabella().Tutti()) radici.insert(r.Cartella.substr(0, r.Cartella.find('/')));
  EXPECT_EQ(radici, (std::set<std::string>{WFolderName::ToFs(io)}));
  EXPECT_EQ(InArchivio("INBOX"), letti);
  EXPECT_EQ(SulServer(vecchio), (std::map<std::string, int>{{"Dal vecchio", 1}}));
  EXPECT_EQ(SulServer(nuovo), (std::map<std::string, int>{{"Dal nuovo", 1}}));
}

}  // namespace dueaccount_peer_test

namespace dueaccount_peer_test {

// The first account of the two servers stops reading the address's folders while its inbox is open
// in the window: disabled, moved below the other, or removed with its mail kept. Its folders become a
// local archive of their own, with its mail, and the other account reads its server into new
// folders of the address; neither server loses a message.
TEST_F(DueAccount, WhenTheOtherServerTakesOverTheFirstOnesFoldersAreKeptApart) {
  const std::string io = velprogramma::kIndirizzo;
  const struct {
    const char* come;
    void (*fa)();
  } casi[] = {
      {"disattivato", [] { App::Posta->ImpostaAttivo("prova", false); }},
      {"spostato", [] { App::Posta->SpostaAccount("casa", -1); }},
      {"rimosso", [] { App::Posta->Elimina("prova", false); }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.come);
    velpeer::DovecotProva vecchio, nuovo;
    ASSERT_EQ(vecchio.Consegna("INBOX", Mail("Dal vecchio", "Utente Lavoro <" + io + ">")), "");
    ASSERT_EQ(vecchio.Consegna("INBOX", Mail("Per casa", "Utente Casa <" + io + ">")), "");
    ASSERT_EQ(nuovo.Consegna("INBOX", Mail("Dal nuovo", "Utente Casa <" + io + ">")), "");
    ASSERT_EQ(nuovo.Consegna("INBOX", Mail("Ancora dal nuovo", "Utente Casa <" + io + ">")), "");
    Programma p(*this);
    DueConUnIndirizzo(p, true, std::pair{vecchio.Porta(), nuovo.Porta()});
    ASSERT_TRUE(p.Avvia());
    UnGiro();
    MainWindow& w = p.Finestra();
    {
      const VelCartellaVista* n = nullptr;
      ASSERT_TRUE(Attendi([&] {
        return (n = velprogramma::Nodo(w.ModelloCartelle()->Righe(), [&](const VelCartellaVista& v) {
                  return v.Percorso == WFolderName::ToFs(io) + "/INBOX";
                })) != nullptr;
      }));
      bool aperta = false;
      const VelCartellaVista copia = *n;
      w.ApriCartella(copia, [&] { aperta = true; });
      ASSERT_TRUE(Attendi([&] { return aperta && w.ModelloMessaggi()->rowCount() == 2; }));
    }
    FuoriDallInterfaccia(c.fa);
    UnGiro();
    UnGiro();
    std::map<std::string, std::map<std::string, int>> cartelle;  // top folder -> subject -> copies
    for (const auto& r : App::Posta->Archivio().Tabella().Dove([](const WMailRecord& x) {
           return x.Cartella.ends_with("/INBOX");
         }))
      ++cartelle[r.Cartella.substr(0, r.Cartella.find('/'))][r.Oggetto];
    const std::string aParte = WFolderName::ToFs(io + " (Utente Lavoro)");
    EXPECT_EQ(cartelle, (std::map<std::string, std::map<std::string, int>>{
                            {WFolderName::ToFs(io), {{"Ancora dal nuovo", 1}, {"Dal nuovo", 1}}},
                            {aParte, {{"Dal vecchio", 1}, {"Per casa", 1}}}}));
    EXPECT_EQ(App::Posta->Problema("casa"), std::nullopt);
    EXPECT_TRUE(Attendi([&] {
      return velprogramma::Nodo(w.ModelloCartelle()->Righe(),
                                [&](const VelCartellaVista& v) { return v.Percorso == aParte; }) != nullptr;
    }));
    EXPECT_EQ(SulServer(vecchio), (std::map<std::string, int>{{"Dal vecchio", 1}, {"Per casa", 1}}));
    EXPECT_EQ(SulServer(nuovo), (std::map<std::string, int>{{"Ancora dal nuovo", 1}, {"Dal nuovo", 1}}));
  }
}

// The reader switched back and forth (one account of the address switched off and on): each mailbox
// takes up again the tree it left, as it left it, instead of fetching everything anew into a new
// tree and leaving one more copy aside at every switch. A tree set aside that the user changed in
// the meantime stays where it is, untouched.
TEST_F(DueAccount, SwitchingTheReaderBackAndForthKeepsOneTreeForEachServer) {
  const std::string io = velprogramma::kIndirizzo;
  velpeer::DovecotProva vecchio, nuovo;
  ASSERT_EQ(vecchio.Consegna("INBOX", Mail("Dal vecchio", "Utente Lavoro <" + io + ">")), "");
  ASSERT_EQ(nuovo.Consegna("INBOX", Mail("Dal nuovo", "Utente Casa <" + io + ">")), "");
  Programma p(*this);
  DueConUnIndirizzo(p, true, std::pair{vecchio.Porta(), nuovo.Porta()});
  ASSERT_TRUE(p.Avvia());
  UnGiro();
  // Top folder -> subject -> archive ids of its copies in an INBOX.
  auto cartelle = [] {
    std::map<std::string, std::map<std::string, std::set<int32_t>>> r;
    for (const auto& x : App::Posta->Archivio().Tabella().Dove(
             [](const WMailRecord& x) { return x.Cartella.ends_with("/INBOX"); }))
      r[x.Cartella.substr(0, x.Cartella.find('/'))][x.Oggetto].insert(x.Id);
    return r;
  };
  const std::string radice = WFolderName::ToFs(io);
  const std::string lavoro = WFolderName::ToFs(io + " (Utente Lavoro)");
  const std::string casa = WFolderName::ToFs(io + " (Utente Casa)");
  const auto primo = cartelle();
  ASSERT_EQ(primo.size(), 1u);
  ASSERT_EQ(primo.at(radice).size(), 1u);
  const std::set<int32_t> idVecchio = primo.at(radice).at("Dal vecchio");

  FuoriDallInterfaccia([] { App::Posta->ImpostaAttivo("prova", false); });
  UnGiro();
  UnGiro();
  const auto secondo = cartelle();
  ASSERT_TRUE(secondo.contains(radice) && secondo.at(radice).contains("Dal nuovo"));
  const std::set<int32_t> idNuovo = secondo.at(radice).at("Dal nuovo");
  using Albero = std::map<std::string, std::map<std::string, std::set<int32_t>>>;
  EXPECT_EQ(secondo, (Albero{{radice, {{"Dal nuovo", idNuovo}}}, {lavoro, {{"Dal vecchio", idVecchio}}}}));

  // Back and forth twice: every time the same two trees, with the very same copies.
  for (int giro = 0; giro < 2; ++giro) {
    SCOPED_TRACE(giro);
    FuoriDallInterfaccia([] { App::Posta->ImpostaAttivo("prova", true); });
    UnGiro();
    UnGiro();
    EXPECT_EQ(cartelle(), (Albero{{radice, {{"Dal vecchio", idVecchio}}}, {casa, {{"Dal nuovo", idNuovo}}}}));
    FuoriDallInterfaccia([] { App::Posta->ImpostaAttivo("prova", false); });
    UnGiro();
    UnGiro();
    EXPECT_EQ(cartelle(), (Albero{{radice, {{"Dal nuovo", idNuovo}}}, {lavoro, {{"Dal vecchio", idVecchio}}}}));
  }
  // Mail arrived meanwhile comes in as on any pass.
  ASSERT_EQ(nuovo.Consegna("INBOX", Mail("Ancora dal nuovo", "Utente Casa <" + io + ">")), "");
  UnGiro();
  EXPECT_EQ(cartelle().at(radice).size(), 2u);

  // The tree set aside, changed by the user (a copy thrown away there): kept as it is, and the
  // first server's account fetches into a tree of its own.
  const std::vector<int32_t> via(idVecchio.begin(), idVecchio.end());
  FuoriDallInterfaccia([&] { return App::Posta->Elimina(via); });
  FuoriDallInterfaccia([] { App::Posta->ImpostaAttivo("prova", true); });
  UnGiro();
  UnGiro();
  const auto ultimo = cartelle();
  EXPECT_FALSE(ultimo.contains(lavoro)) << "the emptied tree is not the one that comes back";
  ASSERT_TRUE(ultimo.contains(radice));
  ASSERT_TRUE(ultimo.at(radice).contains("Dal vecchio"));
  EXPECT_TRUE(ultimo.at(casa).contains("Ancora dal nuovo"));
  EXPECT_EQ(SulServer(vecchio), (std::map<std::string, int>{{"Dal vecchio", 1}}));
  EXPECT_EQ(SulServer(nuovo), (std::map<std::string, int>{{"Ancora dal nuovo", 1}, {"Dal nuovo", 1}}));
}

}  // namespace dueaccount_peer_test
