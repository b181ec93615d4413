// What Dovecot will not do, on a scripted server: refusals the server may lift later, a connection
// dropped in the middle of a replay, and Gmail's labels (X-GM-EXT-1).

#include <gtest/gtest.h>

#include <functional>

#include "mail/store/WMailStore.h"
#include "mail/archive/WMailTable.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/peers/ImapFinto.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

using namespace std::chrono_literals;
using velpeer::Canale;
using velpeer::ServerFinto;

namespace {

const std::string kConto = "io@example.org";

using Risponditore = velpeer::RisponditoreImap;

std::function<void(Canale&)> Copione(const std::string& capacita, Risponditore r) {
  return velpeer::CopioneImap(capacita, std::move(r));
}

std::string Seleziona(const std::string& tag, int esistenti = 3, int validita = 7) {
  return "* " + std::to_string(esistenti) + " EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(validita) +
         "] uid\r\n" + tag + " OK [READ-WRITE] fatto\r\n";
}

class SyncFinto : public ::testing::Test {
 protected:
  void SetUp() override { store_ = std::make_unique<WMailStore>(archivio_.Percorso()); }

  std::unique_ptr<WImapClient> Client(int porta) {
    auto c = std::make_unique<WImapClient>();
    c->TempoLimite = 5s;
    c->ConnettiAsync("127.0.0.1", porta, WImapSicurezza::Nessuna, {});
    c->LoginAsync("io", "p", {});
    return c;
  }
  // A local folder known on the server as `nome` with UIDVALIDITY 7.
  std::string Nota(const std::string& nome) {
    std::string p = store_->Cartella(kConto, {nome});
    WImapSync::ScriviStato(store_->PercorsoAssoluto(p) / ".wmailimap", nome, std::nullopt, "/", 7, 3);
    return p;
  }

  veltest::CartellaTemporanea archivio_;
  std::unique_ptr<WMailStore> store_;
};

TEST_F(SyncFinto, RefusalThatMayPassLaterKeepsActionsAPermanentOneDropsThem) {
  std::string risposta = "NO [UNAVAILABLE] riprova piu' tardi";
  ServerFinto srv(Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r)
                                                   -> std::optional<std::string> {
    if (r.rfind("SELECT", 0) == 0) return Seleziona(tag);
    if (r.find("-FLAGS") != std::string::npos) return tag + " " + risposta + "\r\n";
    return tag + " OK fatto\r\n";
  }));
  std::string a = Nota("A"), b = Nota("B");
  using T = WMailTipoAzione;
  WMailAzione a1{T::AggiungiFlag, a, 1, WMailFlags::Letto, std::nullopt, 0};
  WMailAzione a2{T::TogliFlag, a, 2, WMailFlags::Letto, std::nullopt, 0};
  WMailAzione a3{T::AggiungiFlag, a, 3, WMailFlags::Contrassegnato, std::nullopt, 0};
  WMailAzione b1{T::AggiungiFlag, b, 3, WMailFlags::Letto, std::nullopt, 0};
  for (const auto& x : {a1, a2, a3, b1}) store_->Azioni().Aggiungi(x);

  auto c = Client(srv.Porta());
  WImapSync sync(*c, *store_, kConto);
  std::vector<std::string> scarti;
  sync.AzioneScartata.Iscrivi([&](const std::string& t) { scarti.push_back(t); });
  // The run before the refusal is done; the refused one and the rest wait; B goes on.
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 2);
  EXPECT_TRUE(scarti.empty());
  EXPECT_EQ(store_->Azioni().Tutte(), (std::vector<WMailAzione>{a2, a3}));

  risposta = "NO [CANNOT] vietato";
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 2);
  EXPECT_EQ(scarti, (std::vector<std::string>{"TogliFlag uid 2 in " + a + ": il server ha risposto NO: [CANNOT] vietato",
                                              "AggiungiFlag uid 3 in " + a +
                                                  ": il server ha risposto NO: [CANNOT] vietato"}));
  EXPECT_TRUE(store_->Azioni().Tutte().empty());
}

TEST_F(SyncFinto, DroppedConnectionInTheSecondFolderKeepsItsActions) {
  ServerFinto srv(Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r)
                                                   -> std::optional<std::string> {
    if (r.rfind("SELECT \"B\"", 0) == 0) return std::nullopt;
    if (r.rfind("SELECT", 0) == 0) return Seleziona(tag);
    return tag + " OK fatto\r\n";
  }));
  std::string a = Nota("A"), b = Nota("B");
  using T = WMailTipoAzione;
  WMailAzione a1{T::AggiungiFlag, a, 1, WMailFlags::Letto, std::nullopt, 0};
  WMailAzione b1{T::Elimina, b, 2, WMailFlags::Nessuno, std::nullopt, 0};
  WMailAzione b2{T::AggiungiFlag, b, 3, WMailFlags::Letto, std::nullopt, 0};
  for (const auto& x : {a1, b1, b2}) store_->Azioni().Aggiungi(x);
  auto c = Client(srv.Porta());
  WImapSync sync(*c, *store_, kConto);
  int scarti = 0;
  sync.AzioneScartata.Iscrivi([&](const std::string&) { ++scarti; });
  EXPECT_ANY_THROW(sync.ApplicaAzioniAsync({}));
  EXPECT_EQ(scarti, 0);
  EXPECT_EQ(store_->Azioni().Tutte(), (std::vector<WMailAzione>{b1, b2}));
}

std::string Mail(const std::string& id) {
  return "From: a@example.org\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@example.org>\r\n\r\nciao\r\n";
}

TEST_F(SyncFinto, GmailLabelsComeDownMappedAndGoUpAsLabelsAndKeywords) {
  const std::string m1 = Mail("g1"), m2 = Mail("g2");
  std::string etichette1 = "(\"Viaggi\" \"Lavoro/Progetti\")";
  std::vector<std::string> store;
  ServerFinto srv(Copione("IMAP4rev1 UIDPLUS X-GM-EXT-1", [&](const std::string& tag, const std::string& r)
                                                              -> std::optional<std::string> {
    if (r.rfind("EXAMINE", 0) == 0 || r.rfind("SELECT", 0) == 0) return Seleziona(tag, 2);
    if (r.rfind("UID SEARCH", 0) == 0) return "* SEARCH 1 2\r\n" + tag + " OK fatto\r\n";
    if (r.rfind("UID FETCH", 0) == 0) {
      bool corpo = r.find("BODY.PEEK[]") != std::string::npos;
      std::string s;
      int n = 1;
      for (const auto* m : {&m1, &m2}) {
        std::string et = n == 1 ? etichette1 : "()";
        s += "* " + std::to_string(n) + " FETCH (UID " + std::to_string(n) + " FLAGS (\\Seen $Casa) X-GM-LABELS " +
             et + " RFC822.SIZE " + std::to_string(m->size());
        if (corpo) s += " BODY[] {" + std::to_string(m->size()) + "}\r\n" + *m;
        s += ")\r\n";
        ++n;
      }
      return s + tag + " OK fatto\r\n";
    }
    if (r.rfind("UID STORE", 0) == 0) store.push_back(r);
    return tag + " OK fatto\r\n";
  }));
  auto c = Client(srv.Porta());
  WImapSync sync(*c, *store_, kConto);
  sync.EtichettaDaGmail = [](const std::string& g) { return g == "Lavoro/Progetti" ? std::string("Progetti") : g; };
  sync.EtichettaPerGmail = [](const std::string& l) { return l == "Progetti" ? std::string("Lavoro/Progetti") : l; };
  ASSERT_TRUE(sync.ConGmail());

  WImapCartella cartella{"INBOX", "/", {}};
  auto piano = sync.PreparaCartellaAsync(cartella, {});
  for (const auto& l : piano.Lotti) sync.ScaricaLottoAsync(piano, l, {});
  auto esito = sync.ConcludiCartellaAsync(piano, {});
  EXPECT_EQ(esito.Nuovi, 2);
  std::map<uint32_t, WMailRecord> perUid;
  for (const auto& r : store_->Tabella().Tutti()) perUid[r.Uid] = r;
  EXPECT_EQ(perUid[1].Etichette, (std::vector<std::string>{"$Casa", "Viaggi", "Progetti"}));
  EXPECT_EQ(perUid[2].Etichette, std::vector<std::string>{"$Casa"});

  // A label taken off on the server is taken off here at the next conclusion.
  etichette1 = "(\"Viaggi\")";
  auto p2 = sync.PreparaCartellaAsync(cartella, {});
  EXPECT_EQ(sync.ConcludiCartellaAsync(p2, {}).Flag, 1);
  EXPECT_EQ(store_->Tabella().Trova(perUid[1].Id)->Etichette, (std::vector<std::string>{"$Casa", "Viaggi"}));

  std::string inbox = store_->Cartella(kConto, {"INBOX"});
  using T = WMailTipoAzione;
  store_->Azioni().Aggiungi({T::AggiungiEtichetta, inbox, 1, WMailFlags::Nessuno, "Progetti", 0});
  store_->Azioni().Aggiungi({T::TogliEtichetta, inbox, 2, WMailFlags::Nessuno, "Lavoro", 0});
  store_->Azioni().Aggiungi({T::TogliEtichetta, inbox, 2, WMailFlags::Nessuno, "Due parole", 0});
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 3);
  EXPECT_EQ(store, (std::vector<std::string>{
                       "UID STORE 1 +X-GM-LABELS (\"Lavoro/Progetti\")",
                       "UID STORE 2 -X-GM-LABELS (\"Lavoro\")",
                       "UID STORE 2 -FLAGS.SILENT (Lavoro)",
                       "UID STORE 2 -X-GM-LABELS (\"Due parole\")",
                   }));
}

TEST_F(SyncFinto, TopOfTheUidSpaceAndAnEmptyFlagAnswerChangeNothing) {
  std::vector<std::string> ricevute;
  ServerFinto srv(Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r)
                                                   -> std::optional<std::string> {
    ricevute.push_back(r);
    if (r.rfind("EXAMINE", 0) == 0) return Seleziona(tag, 3);
    // A server that answers the flag fetch of a non-empty folder with nothing.
    return tag + " OK fatto\r\n";
  }));
  std::string p = store_->Cartella(kConto, {"INBOX"});
  auto file = store_->PercorsoAssoluto(p) / ".wmailimap";
  WImapSync::ScriviStato(file, "INBOX", std::nullopt, "/", 7, 4294967295u);
  auto r = store_->Salva(kConto, {"INBOX"}, Mail("alto"), 4294967295u, WMailFlags::Letto, true);
  auto c = Client(srv.Porta());
  WImapSync sync(*c, *store_, kConto);
  auto piano = sync.PreparaCartellaAsync(WImapCartella{"INBOX", "/", {}}, {});
  EXPECT_TRUE(piano.Lotti.empty());
  auto esito = sync.ConcludiCartellaAsync(piano, {});
  EXPECT_EQ(esito.Ultimo, 4294967295u);
  EXPECT_EQ(esito.Tolti, 0);
  EXPECT_TRUE(store_->Tabella().Trova(r.Id));
  for (const auto& x : ricevute) EXPECT_EQ(x.find("SEARCH"), std::string::npos) << x;
  ASSERT_FALSE(ricevute.empty());
  EXPECT_EQ(ricevute.back(), "UID FETCH 1:4294967295 (UID FLAGS)");
}

}  // namespace
