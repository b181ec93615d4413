// The synchronisation pass and the parallel download against Dovecot on loopback: folders and
// their special uses, per-account failures, connection limits, broken connections through the
// fault-injecting relay, messages the server refuses, and a pass killed at random points.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Dovecot.h"
#include "tests/peers/ProxyGuasti.h"

namespace velpostagiropeer_test {

const char* kIndirizzo = "utente@esempio.test";

// The text that identifies message `n` of a folder in its body.
std::string Marcatore(const std::string& cartella, int n) {
  std::string c = cartella;
  for (auto& ch : c)
    if (ch == '/') ch = '-';
  return "MARCATORE-" + c + "-" + std::to_string(n) + "-FINE";
}

std::string MessageId(const std::string& cartella, int n) {
  std::string c = cartella;
  for (auto& ch : c)
    if (ch == '/') ch = '-';
  return c + "-" + std::to_string(n) + "@prova.test";
}

// Lays messages `da`..`da+quanti-1` of a folder down as Maildir files of the test user, as mail
// already on the server; returns their file paths.
std::vector<std::filesystem::path> Semina(const velpeer::DovecotProva& d, const std::string& cartella, int da,
                                          int quanti) {
  passwd* nobody = getpwnam("nobody");
  std::string disco = cartella == "INBOX" ? "" : "." + cartella;
  for (auto& ch : disco)
    if (ch == '/') ch = '.';
  const auto utente = d.Cartella() / "mail" / velpeer::DovecotProva::kUtente;
  std::filesystem::create_directories(utente);
  (void)!chown(utente.c_str(), nobody->pw_uid, nobody->pw_gid);
  auto base = utente / disco;
  for (const char* sub : {"", "cur", "new", "tmp"}) {
    std::filesystem::create_directories(base / sub);
    (void)!chown((base / sub).c_str(), nobody->pw_uid, nobody->pw_gid);
  }
  std::vector<std::filesystem::path> file;
  for (int i = da; i < da + quanti; ++i) {
    const std::string t = "From: Mittente <m@prova.test>\r\nTo: " + std::string(kIndirizzo) + "\r\nSubject: " +
                          cartella + " " + std::to_string(i) + "\r\nDate: Thu, 17 Dec 2026 10:00:00 +0100\r\n" +
                          "Message-ID: <" + MessageId(cartella, i) + ">\r\n\r\n" + Marcatore(cartella, i) + "\r\n" +
                          std::string(300, 'x') + "\r\n";
    auto p = base / "cur" /
             ("1797500000.M" + std::to_string(i) + "P" + std::to_string(getpid()) + ".velgiro,S=" +
              std::to_string(t.size()) + ",W=" + std::to_string(t.size()) + ":2,");
    std::ofstream f(p, std::ios::binary);
    f << t;
    f.close();
    (void)!chown(p.c_str(), nobody->pw_uid, nobody->pw_gid);
    file.push_back(p);
  }
  return file;
}

// A client of the test's own on the server (not through the relay).
std::unique_ptr<WImapClient> ClientProva(const velpeer::DovecotProva& d) {
  auto c = std::make_unique<WImapClient>();
  c->ConnettiAsync("127.0.0.1", d.Porta(), WImapSicurezza::Nessuna, {});
  c->LoginAsync(velpeer::DovecotProva::kUtente, velpeer::DovecotProva::kPassword, {});
  return c;
}

// Message-IDs of the messages stored in each local folder of the account (server name → ids).
std::map<std::string, std::multiset<std::string>> Locali(WMailStore& store) {
  std::map<std::string, std::multiset<std::string>> r;
  const std::string radice = store.Cartella(kIndirizzo);
  for (const auto& rec : store.Tabella().Tutti()) {
    if (!rec.Cartella.starts_with(radice + "/")) continue;
    r[rec.Cartella.substr(radice.size() + 1)].insert(rec.MessageId);
  }
  return r;
}

std::multiset<std::string> Attesi(const std::string& cartella, int quanti, int salta = -1) {
  std::multiset<std::string> r;
  for (int i = 0; i < quanti; ++i)
    if (i != salta) r.insert(MessageId(cartella, i));
  return r;
}

// One Dovecot per test (each wants its own settings), the relay in front of its plain port, and an
// engine with the test user's account pointing at the relay.
class VelPostaGiroDovecot : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::DovecotProva::Programma().has_value(), "dovecot (dovecot-imapd)");
    ca_ = std::make_unique<veltest::VariabileAmbiente>("SSL_CERT_FILE", velpeer::CaProva::Condivisa().Ca.string());
  }

  void Avvia(velpeer::DovecotProva::Opzioni opzioni = {}) {
    dovecot_ = std::make_unique<velpeer::DovecotProva>(opzioni);
    NuovoRelay();
    posta_ = profilo_.Apri();
    posta_->Stato.Iscrivi([this](const std::string& s) {
      std::lock_guard lk(m_);
      stati_.push_back(s);
    });
    account_ = velpostaprova::NuovoAccount(kIndirizzo, "127.0.0.1");
    account_.Utente = velpeer::DovecotProva::kUtente;
    account_.Sicurezza = WImapSicurezza::Nessuna;  // plain on loopback, so the relay can read it
    account_.PortaImap = proxy_->Porta();
    posta_->Salva(account_, velpeer::DovecotProva::kPassword);
  }

  // A fresh relay (fresh counters) in front of the server, and the account moved to it.
  void NuovoRelay() {
    proxy_ = std::make_unique<velpeer::ProxyGuasti>("127.0.0.1", dovecot_->Porta());
    if (posta_) {
      account_.PortaImap = proxy_->Porta();
      posta_->Salva(account_, velpeer::DovecotProva::kPassword);
    }
  }

  bool InStati(const std::string& s) {
    std::lock_guard lk(m_);
    for (const auto& x : stati_)
      if (x == s) return true;
    return false;
  }
  std::string Diagnosi() { return "dovecot log:\n" + dovecot_->Registro(); }

  std::unique_ptr<veltest::VariabileAmbiente> ca_;
  std::unique_ptr<velpeer::DovecotProva> dovecot_;
  std::unique_ptr<velpeer::ProxyGuasti> proxy_;
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
  std::mutex m_;
  std::vector<std::string> stati_;
};

TEST_F(VelPostaGiroDovecot, CartelleVirtualiNonSelezionabiliEProblemaPerAccount) {
  velpeer::DovecotProva::Opzioni o;
  o.CartelleSpeciali = {{"Tutti", "\\All"}, {"Importanti", "\\Important"}, {"Speciali", "\\Flagged"}};
  if (IsSkipped()) return;
  Avvia(o);
  Semina(*dovecot_, "INBOX", 0, 120);
  Semina(*dovecot_, "Lavoro", 0, 30);
  Semina(*dovecot_, "Padre/Figlio", 0, 5);  // "Padre" exists only as a name on the way: \Noselect
  {
    auto c = ClientProva(*dovecot_);
    for (const auto& cartella : c->ElencaAsync({})) (void)cartella;  // the special folders come to be
  }
  Semina(*dovecot_, "Tutti", 0, 4);
  // Local copies made earlier: one of the \All view, one in the folder that cannot be selected.
  auto& store = posta_->Archivio();
  store.Salva(kIndirizzo, {"Tutti"}, "Subject: vecchio\r\nMessage-ID: <vecchio@prova.test>\r\n\r\nx\r\n", 9,
              WMailFlags::Nessuno, true);
  store.Salva(kIndirizzo, {"Padre"}, "Subject: mio\r\nMessage-ID: <mio@prova.test>\r\n\r\nx\r\n", 0,
              WMailFlags::Nessuno, true);
  // A second account whose server does not answer.
  VelAccount rotto = velpostaprova::NuovoAccount("rotto@esempio.test", "127.0.0.1");
  rotto.Sicurezza = WImapSicurezza::Nessuna;
  rotto.PortaImap = velpeer::PortaLibera();
  posta_->Salva(rotto, "password");

  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  auto locali = Locali(store);
  EXPECT_EQ(locali["INBOX"], Attesi("INBOX", 120)) << Diagnosi();
  EXPECT_EQ(locali["Lavoro"], Attesi("Lavoro", 30));
  EXPECT_EQ(locali["Padre/Figlio"], Attesi("Padre/Figlio", 5));
  EXPECT_EQ(locali["Padre"], (std::multiset<std::string>{"mio@prova.test"}));  // skipped, kept
  EXPECT_EQ(locali.count("Tutti"), 0u);
  EXPECT_EQ(locali.count("Importanti"), 0u);
  EXPECT_EQ(locali.count("Speciali"), 0u);
  EXPECT_FALSE(std::filesystem::exists(store.PercorsoAssoluto(store.Cartella(kIndirizzo)) / "Tutti"));
  EXPECT_TRUE(InStati(std::string(kIndirizzo) + ": 155 messaggi nuovi"));
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value());
  EXPECT_EQ(posta_->Problema(rotto.Id), "Server 127.0.0.1 non raggiungibile.");
  EXPECT_FALSE(velprova::Contiene(log.Righe(), "modifiche portate sul server"));

  // The broken account mended: its next good pass clears its problem text.
  rotto.PortaImap = proxy_->Porta();
  rotto.Utente = velpeer::DovecotProva::kUtente;
  posta_->Salva(rotto, velpeer::DovecotProva::kPassword);
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(rotto.Id).has_value());
  EXPECT_TRUE(InStati(std::string(kIndirizzo) + ": nessun messaggio nuovo"));
  EXPECT_EQ(Locali(store)["INBOX"], Attesi("INBOX", 120));
}

// Peak connections of one account's pass: checks only, batches queued, and a Gmail server.
TEST_F(VelPostaGiroDovecot, LimitiDiConnessioni) {
  velpeer::DovecotProva::Opzioni o;
  o.Configurazione = "mail_max_userip_connections = 100\n";
  o.CapacitaImap = "+X-GM-EXT-1";
  if (IsSkipped()) return;
  Avvia(o);
  for (int f = 0; f < 20; ++f) Semina(*dovecot_, "C" + std::to_string(f), 0, 60);
  // This Dovecot announces the Gmail extension; the relay takes the Gmail fetch items out of the
  // commands so that the real server answers them.
  proxy_->SostituisciDalClient(" X-GM-LABELS", "");
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id) << Diagnosi();
  EXPECT_EQ(proxy_->MassimoAperte(), 10);
  EXPECT_EQ(Locali(posta_->Archivio())["C7"], Attesi("C7", 60));

  // Same server with the account limit of a Gmail server lowered to the other servers' 4.
  posta_->ConnessioniGmail = 4;
  for (int f = 0; f < 20; ++f) Semina(*dovecot_, "C" + std::to_string(f), 60, 60);
  NuovoRelay();
  proxy_->SostituisciDalClient(" X-GM-LABELS", "");
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value());
  EXPECT_EQ(proxy_->MassimoAperte(), 4);
  EXPECT_EQ(Locali(posta_->Archivio())["C19"], Attesi("C19", 120));

  // Nothing new: only folder checks and conclusions, never more than 3 connections.
  posta_->ConnessioniGmail = 10;
  NuovoRelay();
  proxy_->SostituisciDalClient(" X-GM-LABELS", "");
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_GE(proxy_->MassimoAperte(), 2);
  EXPECT_LE(proxy_->MassimoAperte(), 3);
  EXPECT_TRUE(InStati(std::string(kIndirizzo) + ": nessun messaggio nuovo"));
}

TEST_F(VelPostaGiroDovecot, ServerSenzaGmailUsaQuattroConnessioni) {
  if (IsSkipped()) return;
  velpeer::DovecotProva::Opzioni o;
  o.Configurazione = "mail_max_userip_connections = 100\n";
  Avvia(o);
  for (int f = 0; f < 6; ++f) Semina(*dovecot_, "C" + std::to_string(f), 0, 150);
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value());
  EXPECT_EQ(proxy_->MassimoAperte(), 4);
  for (int f = 0; f < 6; ++f)
    EXPECT_EQ(Locali(posta_->Archivio())["C" + std::to_string(f)], Attesi("C" + std::to_string(f), 150));
  // The pass ended with the index saved: its lists are read from the snapshot, none held until the
  // closing.
  EXPECT_EQ(posta_->Archivio().Indice().Conteggio(), 900);
  EXPECT_EQ(posta_->Archivio().Indice().ElenchiInMemoria(), 0u);
}

TEST_F(VelPostaGiroDovecot, LottoCadutoScaricatoDaUnAltraConnessione) {
  if (IsSkipped()) return;
  Avvia();
  for (int f = 0; f < 4; ++f) Semina(*dovecot_, "F" + std::to_string(f), 0, 120);
  proxy_->TagliaQuandoIlServerInvia(Marcatore("F2", 60), 1);
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(proxy_->Tagli(), 1);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id);
  auto locali = Locali(posta_->Archivio());
  for (int f = 0; f < 4; ++f) EXPECT_EQ(locali["F" + std::to_string(f)], Attesi("F" + std::to_string(f), 120));
  EXPECT_TRUE(velprova::Contiene(log.Righe(), std::string(kIndirizzo) + ": connessione caduta ("));
}

TEST_F(VelPostaGiroDovecot, ElementoCheRompeTreConnessioniAbbandonato) {
  if (IsSkipped()) return;
  Avvia();
  for (int f = 0; f < 4; ++f) Semina(*dovecot_, "F" + std::to_string(f), 0, 120);
  proxy_->TagliaQuandoIlServerInvia(Marcatore("F1", 100), 3);
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(proxy_->Tagli(), 3);
  // The account fails, once the rest of its work is done.
  EXPECT_TRUE(posta_->Problema(account_.Id).has_value());
  auto locali = Locali(posta_->Archivio());
  for (int f : {0, 2, 3}) EXPECT_EQ(locali["F" + std::to_string(f)], Attesi("F" + std::to_string(f), 120));
  // F1 lacks at most the batch that held message 100 (the newest batch holds 70..119).
  EXPECT_EQ(locali["F1"].count(MessageId("F1", 100)), 0u);
  EXPECT_EQ(locali["F1"].count(MessageId("F1", 0)), 1u);
  // The next pass takes what was left, nothing twice, and clears the problem.
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value());
  EXPECT_EQ(Locali(posta_->Archivio())["F1"], Attesi("F1", 120));
}

TEST_F(VelPostaGiroDovecot, ConnessioneInPiuRifiutataAbbassaIlConto) {
  if (IsSkipped()) return;
  velpeer::DovecotProva::Opzioni o;
  o.Configurazione = "mail_max_userip_connections = 2\n";
  Avvia(o);
  for (int f = 0; f < 4; ++f) Semina(*dovecot_, "F" + std::to_string(f), 0, 120);
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id);
  auto locali = Locali(posta_->Archivio());
  for (int f = 0; f < 4; ++f) EXPECT_EQ(locali["F" + std::to_string(f)], Attesi("F" + std::to_string(f), 120));
  EXPECT_TRUE(velprova::Contiene(log.Righe(), std::string(kIndirizzo) +
                                                  ": connessione in piu' non riuscita (WImapException), si continua "
                                                  "con meno"));
}

// One unreadable message file on the server: Dovecot answers NO for the batch and closes the
// connection when the message is asked for again ("no-after"), or closes the connection at once
// (its default).
class VelPostaGiroRifiuto : public VelPostaGiroDovecot, public ::testing::WithParamInterface<const char*> {};

TEST_P(VelPostaGiroRifiuto, MessaggioRifiutatoSaltatoERiprovatoAlProssimoGiro) {
  if (IsSkipped()) return;
  velpeer::DovecotProva::Opzioni o;
  o.Configurazione = std::string("protocol imap {\n  imap_fetch_failure = ") + GetParam() + "\n}\n";
  Avvia(o);
  auto file = Semina(*dovecot_, "INBOX", 0, 80);
  {
    // The server learns every size while it can still read every file.
    auto c = ClientProva(*dovecot_);
    c->SelezionaAsync("INBOX", true, {});
    c->ComandoAsync({}, {std::string("FETCH"), std::string("1:*"), std::string("(RFC822.SIZE)")});
  }
  ASSERT_EQ(chmod(file[37].c_str(), 0), 0);
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  // The one message is missing and the account did not fail; the rest of its batch came in.
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id);
  EXPECT_EQ(Locali(posta_->Archivio())["INBOX"], Attesi("INBOX", 80, 37)) << Diagnosi();
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, std::string(kIndirizzo) + ": INBOX: messaggio uid 38 rifiutato dal server ("))
      << Diagnosi();
  // Readable again: the next pass takes it, and only it.
  ASSERT_EQ(chmod(file[37].c_str(), 0600), 0);
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(Locali(posta_->Archivio())["INBOX"], Attesi("INBOX", 80));
  EXPECT_TRUE(InStati(std::string(kIndirizzo) + ": 1 messaggio nuovo"));
}

INSTANTIATE_TEST_SUITE_P(Dovecot, VelPostaGiroRifiuto, ::testing::Values("no-after", "disconnect-immediately"));

}  // namespace velpostagiropeer_test
