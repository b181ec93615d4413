// The synchronisation pass and the parallel download against Dovecot on loopback: folders and
// their special uses, per-account failures, connection limits, broken connections through the
// fault-injecting relay, messages the server refuses, and a pass killed at random points.

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/index/WMailIndex.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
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
// already on the server (a body of `corpo` bytes besides the marker); returns their file paths.
std::vector<std::filesystem::path> Semina(const velpeer::DovecotProva& d, const std::string& cartella, int da,
                                          int quanti, size_t corpo = 300) {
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
                          std::string(corpo, 'x') + "\r\n";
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

// The names `prefisso`0, `prefisso`1, … of `cartelle` folders.
std::vector<std::string> Cartelle(const std::string& prefisso, int cartelle) {
  std::vector<std::string> v;
  for (int f = 0; f < cartelle; ++f) v.push_back(prefisso + std::to_string(f));
  return v;
}

// Lays messages `da`..`da+quanti-1` down in each of those folders.
void SeminaCartelle(const velpeer::DovecotProva& d, const std::string& prefisso, int cartelle, int da, int quanti) {
  for (const auto& c : Cartelle(prefisso, cartelle)) Semina(d, c, da, quanti);
}

// Each of those folders holds its messages 0..`quanti`-1 locally, every one once.
void IntereLocali(WMailStore& store, const std::string& prefisso, int cartelle, int quanti) {
  auto locali = Locali(store);
  for (const auto& c : Cartelle(prefisso, cartelle)) EXPECT_EQ(locali[c], Attesi(c, quanti)) << c;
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
  SeminaCartelle(*dovecot_, "C", 20, 0, 60);
  // This Dovecot announces the Gmail extension; the relay takes the Gmail fetch items out of the
  // commands so that the real server answers them.
  proxy_->SostituisciDalClient(" X-GM-LABELS", "");
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id) << Diagnosi();
  EXPECT_EQ(proxy_->MassimoAperte(), 10);
  EXPECT_EQ(Locali(posta_->Archivio())["C7"], Attesi("C7", 60));

  // Same server with the account limit of a Gmail server lowered to the other servers' 4.
  posta_->ConnessioniGmail = 4;
  SeminaCartelle(*dovecot_, "C", 20, 60, 60);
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
  SeminaCartelle(*dovecot_, "C", 6, 0, 150);
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value());
  EXPECT_EQ(proxy_->MassimoAperte(), 4);
  IntereLocali(posta_->Archivio(), "C", 6, 150);
  // The pass ended with the index saved: its lists are read from the snapshot, none held until the
  // closing.
  EXPECT_EQ(posta_->Archivio().Indice().Conteggio(), 900);
  EXPECT_EQ(posta_->Archivio().Indice().ElenchiInMemoria(), 0u);
}

TEST_F(VelPostaGiroDovecot, LottoCadutoScaricatoDaUnAltraConnessione) {
  if (IsSkipped()) return;
  Avvia();
  SeminaCartelle(*dovecot_, "F", 4, 0, 120);
  proxy_->TagliaQuandoIlServerInvia(Marcatore("F2", 60), 1);
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_EQ(proxy_->Tagli(), 1);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id);
  IntereLocali(posta_->Archivio(), "F", 4, 120);
  EXPECT_TRUE(velprova::Contiene(log.Righe(), std::string(kIndirizzo) + ": connessione caduta ("));
}

TEST_F(VelPostaGiroDovecot, ElementoCheRompeTreConnessioniAbbandonato) {
  if (IsSkipped()) return;
  Avvia();
  SeminaCartelle(*dovecot_, "F", 4, 0, 120);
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
  SeminaCartelle(*dovecot_, "F", 4, 0, 120);
  // A session of the same user from the same address holds one of the two places for the whole
  // pass: the pass's own connection takes the other, so every connection more is refused, however
  // quickly the pass's connections come and go.
  auto tenuta = ClientProva(*dovecot_);
  tenuta->SelezionaAsync("INBOX", true, {});
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id);
  IntereLocali(posta_->Archivio(), "F", 4, 120);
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

// The bytes the download held between network and store at most, from its log line; -1 without one.
int64_t PiccoTenuto(const std::vector<std::string>& righe) {
  const std::string inizio = std::string(kIndirizzo) + ": al massimo ";
  for (const auto& r : righe) {
    const auto p = r.find(inizio);
    if (p != std::string::npos) return std::stoll(r.substr(p + inizio.size()));
  }
  return -1;
}

// The batches the download held at once at most, and the count it allowed, from the same line;
// {-1, -1} without one.
std::pair<int, int> PiccoLotti(const std::vector<std::string>& righe) {
  const std::string inizio = std::string(kIndirizzo) + ": al massimo ";
  const std::string lotti = "; al massimo ";
  for (const auto& r : righe) {
    if (r.find(inizio) == std::string::npos) continue;
    const auto p = r.find(lotti);
    if (p == std::string::npos) return {-1, -1};
    const auto t = r.find("(tetto ", p);
    if (t == std::string::npos) return {-1, -1};
    return {std::stoi(r.substr(p + lotti.size())), std::stoi(r.substr(t + 7))};
  }
  return {-1, -1};
}

// Every local copy of `cartella` carries the UID of the server message it came from: messages
// n = 0, 1, ... were laid down in that order, so message n has UID n + 1.
void UidInOrdine(WMailStore& store, const std::string& cartella, int quanti) {
  const std::string percorso = store.Cartella(kIndirizzo) + "/" + cartella;
  int visti = 0;
  for (const auto& r : store.Tabella().Tutti()) {
    if (r.Cartella != percorso) continue;
    ++visti;
    EXPECT_EQ(r.MessageId, MessageId(cartella, static_cast<int>(r.Uid) - 1)) << cartella << " uid " << r.Uid;
  }
  EXPECT_EQ(visti, quanti) << cartella;
}

// A pass of `posta` on a thread of its own, for a test that holds one of its connections at the
// relay meanwhile. On the way out, after a failed assertion too, the relay lets go and the pass is
// waited for.
class GiroAParte {
 public:
  GiroAParte(VelPosta& posta, velpeer::ProxyGuasti& proxy)
      : proxy_(proxy), giro_([this, &posta] {
          try {
            posta.SincronizzaTuttoAsync({}, false);
          } catch (...) {
            esito_ = std::current_exception();
          }
        }) {}
  ~GiroAParte() { (void)Fine(); }
  GiroAParte(const GiroAParte&) = delete;
  GiroAParte& operator=(const GiroAParte&) = delete;

  // Lets the held connection go and waits for the pass to end; what it threw, if anything.
  std::exception_ptr Fine() {
    proxy_.Riprendi();
    if (giro_.joinable()) giro_.join();
    return esito_;
  }

 private:
  velpeer::ProxyGuasti& proxy_;
  std::exception_ptr esito_;
  std::thread giro_;  // last: it starts once the rest is in place
};

// Folders far larger than the account's download ceiling arrive whole, each message under its own
// UID, over all four connections, and what the connections held together never went above it.
// Four connections hold little more message bytes at once than one does (two batches of 50): five
// batches of 25 at most, where batches of 50 held up to twice that.
TEST_F(VelPostaGiroDovecot, QuattroConnessioniTengonoQuantoUna) {
  if (IsSkipped()) return;
  velpeer::DovecotProva::Opzioni o;
  o.Configurazione = "mail_max_userip_connections = 100\n";
  Avvia(o);
  constexpr size_t kCorpo = 2000;
  SeminaCartelle(*dovecot_, "Q", 4, 0, 150);
  for (int i = 0; i < 4; ++i) Semina(*dovecot_, "Q" + std::to_string(i), 150, 150, kCorpo);
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id) << Diagnosi();
  EXPECT_EQ(proxy_->MassimoAperte(), 4);
  IntereLocali(posta_->Archivio(), "Q", 4, 300);
  // Each message is its body, its marker and fewer than 300 bytes of header.
  const int64_t picco = PiccoTenuto(log.Righe());
  EXPECT_GT(picco, 0);
  EXPECT_LE(picco, static_cast<int64_t>(5 * WImapSync::LottoMassimoMessaggi / 2 * (kCorpo + 400)));
}

TEST_F(VelPostaGiroDovecot, CartellePiuGrandiDelTettoArrivanoIntere) {
  if (IsSkipped()) return;
  velpeer::DovecotProva::Opzioni o;
  o.Configurazione = "mail_max_userip_connections = 100\n";
  Avvia(o);
  SeminaCartelle(*dovecot_, "F", 4, 0, 90);
  posta_->ByteInScarico = 4096;  // about ten messages
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id) << Diagnosi();
  EXPECT_EQ(proxy_->MassimoAperte(), 4);
  auto locali = Locali(posta_->Archivio());
  for (int f = 0; f < 4; ++f) {
    const std::string c = "F" + std::to_string(f);
    EXPECT_EQ(locali[c], Attesi(c, 90));
    UidInOrdine(posta_->Archivio(), c, 90);
  }
  const int64_t picco = PiccoTenuto(log.Righe());
  EXPECT_GT(picco, 0);
  EXPECT_LE(picco, 4096);
  // Four connections, but never more batches held at once than the download allows for them.
  const auto [lotti, tettoLotti] = PiccoLotti(log.Righe());
  EXPECT_EQ(tettoLotti, 5);
  EXPECT_GE(lotti, 1);
  EXPECT_LE(lotti, 5);
  // Every folder concluded at its highest UID: nothing is asked for again.
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_TRUE(InStati(std::string(kIndirizzo) + ": nessun messaggio nuovo"));
}

// A message larger than the whole ceiling still arrives, byte for byte, held alone while it does.
TEST_F(VelPostaGiroDovecot, MessaggioPiuGrandeDelTettoArrivaDaSolo) {
  if (IsSkipped()) return;
  Avvia();
  Semina(*dovecot_, "INBOX", 0, 40);
  const auto grande = Semina(*dovecot_, "INBOX", 40, 1, 200'000);
  Semina(*dovecot_, "INBOX", 41, 40);
  Semina(*dovecot_, "Altra", 0, 60);
  posta_->ByteInScarico = 8192;
  velprova::RegistroCatturato log;
  posta_->SincronizzaTuttoAsync({}, false);
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id) << Diagnosi();
  EXPECT_EQ(Locali(posta_->Archivio())["INBOX"], Attesi("INBOX", 81));
  EXPECT_EQ(Locali(posta_->Archivio())["Altra"], Attesi("Altra", 60));
  const auto dimensione = static_cast<int64_t>(std::filesystem::file_size(grande[0]));
  bool trovato = false;
  for (const auto& r : posta_->Archivio().Tabella().Tutti())
    if (r.MessageId == MessageId("INBOX", 40)) {
      trovato = true;
      EXPECT_EQ(r.Dimensione, dimensione);
      EXPECT_EQ(veltest::LeggiFile(posta_->Archivio().PercorsoAssoluto(r.PercorsoRelativo())),
                veltest::LeggiFile(grande[0]));
    }
  EXPECT_TRUE(trovato);
  // While it was held nothing else was: the most held is exactly its size.
  EXPECT_EQ(PiccoTenuto(log.Righe()), dimensione);
}

// One connection's server stops sending in the middle of a batch (the newest of F1, a message of
// its own): the others bring in meanwhile every message but that one and the batch the held
// connection took to fetch next, under the ceiling its held batch shares; once it sends again
// the held folder completes too, nothing lost.
TEST_F(VelPostaGiroDovecot, ConnessioneFermaNonTrattieneLeAltre) {
  if (IsSkipped()) return;
  velpeer::DovecotProva::Opzioni o;
  o.Configurazione = "mail_max_userip_connections = 100\n";
  Avvia(o);
  SeminaCartelle(*dovecot_, "F", 4, 0, 60);
  posta_->ByteInScarico = 4096;
  proxy_->TrattieniQuandoIlServerInvia(Marcatore("F1", 59));
  velprova::RegistroCatturato log;
  GiroAParte giro(*posta_, *proxy_);
  ASSERT_TRUE(proxy_->AttendiTrattenute(1)) << Diagnosi();
  // The table is read only from here, while the held connection cannot finish the pass.
  const bool altreIntere = veltest::AttendiCondizione(
      [&] {
        auto locali = Locali(posta_->Archivio());
        return locali["F0"].size() == 60 && locali["F2"].size() == 60 && locali["F3"].size() == 60 &&
               locali["F1"].size() >= 58 && locali["F1"].count(MessageId("F1", 59)) == 0;
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(altreIntere);
  EXPECT_FALSE(giro.Fine());
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id);
  IntereLocali(posta_->Archivio(), "F", 4, 60);
  UidInOrdine(posta_->Archivio(), "F1", 60);
  // The held connection was waited for, not given up on a time limit while the others worked.
  for (const auto& r : log.Righe()) EXPECT_EQ(r.find("connessione caduta"), std::string::npos) << r;
  // The held batch kept its place among those the download may hold at once, the whole time the
  // other three connections worked: they never held more than the rest.
  const auto [lotti, tettoLotti] = PiccoLotti(log.Righe());
  EXPECT_EQ(tettoLotti, 5);
  EXPECT_GE(lotti, 2);
  EXPECT_LE(lotti, 5);
}

// Dovecot lists message 2 of the inbox, but the relay turns every fetch of its body into one of a
// UID that does not exist, so the answers, tagged OK, leave it out, for five passes; message 3,
// above it, is flagged on the server meanwhile. Each pass runs in an engine opened afresh on the
// profile, as after a process killed between passes. The flag follows once message 2 is no longer
// waited for; message 2 lands on the pass after the relay lets its fetch through, exactly once,
// byte for byte, and the pass after asks for nothing more.
TEST_F(VelPostaGiroDovecot, MessaggioTaciutoPerCinqueGiriArrivaUnaVolta) {
  if (IsSkipped()) return;
  Avvia();
  Semina(*dovecot_, "INBOX", 0, 1);
  // A batch of its own (batches are cut by the reported sizes), so its fetch is a line of its own.
  const auto taciuto = Semina(*dovecot_, "INBOX", 1, 1, 20'000);
  Semina(*dovecot_, "INBOX", 2, 1);
  const std::string fetch2 = "UID FETCH 2 (UID FLAGS RFC822.SIZE BODY.PEEK[])";
  proxy_->SostituisciDalClient(fetch2, "UID FETCH 99 (UID FLAGS RFC822.SIZE BODY.PEEK[])");
  velprova::RegistroCatturato log;
  const std::string inbox = posta_->Archivio().Cartella(kIndirizzo, {"INBOX"});
  const auto fileMancanti = posta_->Archivio().PercorsoAssoluto(inbox) / WImapSync::NomeFileMancanti;
  const auto contrassegnato3 = [&](WMailStore& store) {
    for (const auto& r : store.Tabella().Tutti())
      if (r.MessageId == MessageId("INBOX", 2)) return HaFlag(r.Flag, WMailFlags::Contrassegnato);
    ADD_FAILURE() << "message 3 missing";
    return false;
  };
  constexpr int kTaciuti = 5;
  for (int g = 1; g <= kTaciuti + 2; ++g) {
    SCOPED_TRACE(g);
    if (g == kTaciuti + 1) proxy_->SostituisciDalClient("", "");
    posta_.reset();
    posta_ = profilo_.Apri();
    posta_->ByteInScarico = 8192;
    posta_->SincronizzaTuttoAsync({}, false);
    ASSERT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id) << Diagnosi();
    auto& store = posta_->Archivio();
    const bool atteso = g <= kTaciuti;
    EXPECT_EQ(Locali(store)["INBOX"], atteso ? Attesi("INBOX", 3, 1) : Attesi("INBOX", 3)) << Diagnosi();
    EXPECT_EQ(std::filesystem::exists(fileMancanti), atteso);
    // Held back below message 2 while it is waited for, then aligned with the server.
    EXPECT_EQ(contrassegnato3(store), g >= WImapSync::GiriMancanti);
    if (g == 1) {
      auto c = ClientProva(*dovecot_);
      c->SelezionaAsync("INBOX", false, {});
      c->ImpostaFlagAsync({3}, WMailFlags::Contrassegnato, true, {});
      c->LogoutAsync({});
    }
  }
  UidInOrdine(posta_->Archivio(), "INBOX", 3);
  for (const auto& r : posta_->Archivio().Tabella().Tutti())
    if (r.MessageId == MessageId("INBOX", 1)) {
      EXPECT_EQ(veltest::LeggiFile(posta_->Archivio().PercorsoAssoluto(r.PercorsoRelativo())),
                veltest::LeggiFile(taciuto[0]));
    }
  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, ": INBOX: messaggio uid 2 non consegnato dal server per " +
                                            std::to_string(WImapSync::GiriMancanti) +
                                            " giri: la cartella non lo attende piu', lo si richiede a ogni giro"))
      << ::testing::PrintToString(righe);
  EXPECT_EQ(std::count_if(righe.begin(), righe.end(),
                          [](const std::string& r) { return r.find("non consegnati dal server") != std::string::npos; }),
            kTaciuti);
}

// A first pass makes every folder the server lists in the archive before it checks any: while the
// pass's one connection waits for the first folder's opening (held by the relay), the folder tree's
// rows (what the window shows) already hold every folder of the account, INBOX first, whatever
// order the server lists them in.
TEST_F(VelPostaGiroDovecot, CartelleTutteNellAlberoPrimaDelPrimoControllo) {
  if (IsSkipped()) return;
  Avvia();
  for (const char* c : {"INBOX", "Zeta", "Alfa", "Posta vecchia"}) Semina(*dovecot_, c, 0, 3);
  std::set<std::string> elencate;
  {
    auto c = ClientProva(*dovecot_);
    for (const auto& cartella : c->ElencaAsync({}))
      if (cartella.Selezionabile()) elencate.insert(cartella.Nome);
  }
  ASSERT_TRUE(elencate.count("INBOX") && elencate.count("Zeta") && elencate.count("Posta vecchia"));
  posta_->ConnessioniAltri = 1;
  proxy_->TrattieniQuandoIlServerInvia("[UIDVALIDITY ");
  GiroAParte giro(*posta_, *proxy_);
  ASSERT_TRUE(proxy_->AttendiTrattenute(1)) << Diagnosi();
  const std::string radice = posta_->Archivio().Cartella(kIndirizzo);
  std::vector<std::string> nomi;
  for (const auto& riga : posta_->Cartelle())
    if (riga.Percorso == radice)
      for (const auto& f : riga.Figli) nomi.push_back(f.NomeCompleto);
  ASSERT_FALSE(nomi.empty()) << "the account shows no folder while its first check waits";
  EXPECT_EQ(nomi.front(), "INBOX");
  EXPECT_EQ(std::set<std::string>(nomi.begin(), nomi.end()), elencate);
  EXPECT_FALSE(giro.Fine());
  EXPECT_FALSE(posta_->Problema(account_.Id).has_value()) << *posta_->Problema(account_.Id);
  for (const char* c : {"INBOX", "Zeta", "Alfa", "Posta vecchia"}) EXPECT_EQ(Locali(posta_->Archivio())[c], Attesi(c, 3));
}

}  // namespace velpostagiropeer_test
