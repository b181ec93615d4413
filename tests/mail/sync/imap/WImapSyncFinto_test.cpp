// What Dovecot will not do, on a scripted server: refusals the server may lift later, a connection
// dropped in the middle of a replay, and Gmail's labels (X-GM-EXT-1).

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "foundation/base/WTempo.h"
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

TEST_F(SyncFinto, RefusalThatMayPassLaterKeepsActionsAPermanentOneDropsOnlyItself) {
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
  WOrologioFinto orologio(WTempo::DaUnixSecondi(1'800'000'000));
  sync.Orologio = &orologio;
  std::vector<std::string> scarti;
  sync.AzioneScartata.Iscrivi([&](const std::string& t) { scarti.push_back(t); });
  // The refused run waits, counted; the folder's runs on other messages, and B, go on.
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 3);
  EXPECT_TRUE(scarti.empty());
  EXPECT_TRUE(sync.CartelleScartate.empty());
  auto coda = store_->Azioni().Tutte();
  EXPECT_EQ(coda, (std::vector<WMailAzione>{a2}));
  ASSERT_EQ(coda.size(), 1u);
  EXPECT_EQ(coda[0].Tentativi, 1);

  // Refused for good once its wait is over: that one is dropped and said.
  risposta = "NO [CANNOT] vietato";
  orologio.Avanza(std::chrono::seconds(WMailAzione::Attesa(1)));
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 1);
  EXPECT_EQ(scarti,
            (std::vector<std::string>{"TogliFlag uid 2 in " + a + ": il server ha risposto NO: [CANNOT] vietato"}));
  EXPECT_EQ(sync.CartelleScartate, std::vector<std::string>{a});
  EXPECT_TRUE(store_->Azioni().Tutte().empty());
  const auto ricevute = srv.Ricevute();
  EXPECT_EQ(std::count_if(ricevute.begin(), ricevute.end(),
                          [](const std::string& r) {
                            return r.find("UID STORE 3 +FLAGS.SILENT (\\Flagged)") != std::string::npos;
                          }),
            1);
}

// A command the server keeps refusing with a code it may get over waits longer at each failure,
// holding back the folder's later changes of the same message only, and is given up and said at
// its tenth failure; the changes held behind it then go.
TEST_F(SyncFinto, ACommandThatKeepsFailingWaitsAloneAndIsGivenUpAtItsTenthFailure) {
  int tentativi = 0;
  ServerFinto srv(Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r)
                                                   -> std::optional<std::string> {
    if (r.rfind("SELECT", 0) == 0) return Seleziona(tag);
    if (r.find("UID STORE 2 +FLAGS.SILENT (\\Flagged)") != std::string::npos) {
      ++tentativi;
      return tag + " NO [SERVERBUG] guasto\r\n";
    }
    return tag + " OK fatto\r\n";
  }));
  std::string a = Nota("A");
  using T = WMailTipoAzione;
  WMailAzione stella{T::AggiungiFlag, a, 2, WMailFlags::Contrassegnato, std::nullopt, 0};
  WMailAzione letto{T::AggiungiFlag, a, 2, WMailFlags::Letto, std::nullopt, 0};
  WMailAzione altro{T::AggiungiFlag, a, 3, WMailFlags::Letto, std::nullopt, 0};
  for (const auto& x : {altro, stella, letto}) store_->Azioni().Aggiungi(x);
  auto c = Client(srv.Porta());
  WImapSync sync(*c, *store_, kConto);
  WOrologioFinto orologio(WTempo::DaUnixSecondi(1'800'000'000));
  sync.Orologio = &orologio;
  std::vector<std::string> scarti;
  sync.AzioneScartata.Iscrivi([&](const std::string& t) { scarti.push_back(t); });
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 1);  // the other message's change
  EXPECT_EQ(tentativi, 1);
  // Within its wait nothing is sent.
  orologio.Avanza(std::chrono::seconds(59));
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 0);
  EXPECT_EQ(tentativi, 1);
  orologio.Avanza(std::chrono::seconds(1));
  int64_t atteso = 60;
  for (int n = 2; n < WMailAzione::TentativiMassimi; ++n) {
    EXPECT_EQ(sync.ApplicaAzioniAsync({}), 0) << n;
    EXPECT_EQ(tentativi, n);
    auto coda = store_->Azioni().Tutte();
    ASSERT_EQ(coda.size(), 2u);
    EXPECT_EQ(coda[0].Tentativi, n);
    EXPECT_EQ(coda[1].Tentativi, 0);  // held behind, never tried
    atteso += WMailAzione::Attesa(n);
    orologio.Avanza(std::chrono::seconds(WMailAzione::Attesa(n)));
  }
  EXPECT_TRUE(scarti.empty());
  EXPECT_EQ(sync.ApplicaAzioniAsync({}), 2);
  EXPECT_EQ(tentativi, WMailAzione::TentativiMassimi);
  EXPECT_EQ(scarti, (std::vector<std::string>{"AggiungiFlag uid 2 in " + a +
                                              ": il server ha risposto NO: [SERVERBUG] guasto (10 tentativi)"}));
  EXPECT_EQ(sync.CartelleScartate, std::vector<std::string>{a});
  EXPECT_TRUE(store_->Azioni().Tutte().empty());
  const auto ricevute = srv.Ricevute();
  EXPECT_TRUE(std::any_of(ricevute.begin(), ricevute.end(), [](const std::string& r) {
    return r.find("UID STORE 2 +FLAGS.SILENT (\\Seen)") != std::string::npos;
  }));
  EXPECT_GT(atteso, 3 * 3600);  // hours, not minutes, before giving up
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

// The flags listing at a folder's end, out of UID order and giving a UID twice: each message takes
// the flags and keywords of its last answer (those of an earlier answer count for nothing).
TEST_F(SyncFinto, AFlagListingOutOfOrderWithARepeatedUidTakesEachLastAnswer) {
  ServerFinto srv(Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r)
                                                   -> std::optional<std::string> {
    if (r.rfind("EXAMINE", 0) == 0 || r.rfind("SELECT", 0) == 0) return Seleziona(tag, 3);
    if (r.rfind("UID SEARCH", 0) == 0) return "* SEARCH\r\n" + tag + " OK fatto\r\n";
    if (r == "UID FETCH 1:3 (UID FLAGS)")
      return "* 2 FETCH (UID 2 FLAGS (\\Seen $Rosso))\r\n* 1 FETCH (UID 1 FLAGS (\\Flagged))\r\n"
             "* 3 FETCH (UID 3 FLAGS ($Blu))\r\n* 2 FETCH (UID 2 FLAGS (\\Answered))\r\n" +
             tag + " OK fatto\r\n";
    return tag + " OK fatto\r\n";
  }));
  const std::string p = Nota("INBOX");
  std::map<uint32_t, int32_t> id;
  for (uint32_t u = 1; u <= 3; ++u)
    id[u] = store_->Salva(kConto, {"INBOX"}, Mail("m" + std::to_string(u)), u, WMailFlags::Nessuno, true).Id;
  auto c = Client(srv.Porta());
  WImapSync sync(*c, *store_, kConto);
  auto piano = sync.PreparaCartellaAsync(WImapCartella{"INBOX", "/", {}}, {});
  EXPECT_TRUE(piano.Lotti.empty());
  const auto esito = sync.ConcludiCartellaAsync(piano, {});
  EXPECT_EQ(esito.Tolti, 0);
  struct Atteso {
    uint32_t uid;
    WMailFlags flag;
    std::vector<std::string> etichette;
  };
  for (const auto& a : {Atteso{1, WMailFlags::Contrassegnato, {}}, Atteso{2, WMailFlags::Risposto, {}},
                        Atteso{3, WMailFlags::Nessuno, {"$Blu"}}}) {
    SCOPED_TRACE(a.uid);
    const auto r = store_->Tabella().Trova(id[a.uid]);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Flag, a.flag);
    EXPECT_EQ(r->Etichette, a.etichette);
  }
}

// A folder whose opening answer leaves its message count out, or gives 0, while the server still
// lists its messages: the local copies stay and are compared as usual (the highest UID stays, so a
// copy removed here would never be fetched again), and without a count its new mail is still looked
// for. A folder that is empty indeed loses its copies.
TEST_F(SyncFinto, AFolderCalledEmptyWhileItsMessagesAreListedKeepsItsCopies) {
  struct Caso {
    const char* nome;
    std::string apertura;  // the untagged lines of the EXAMINE answer
    bool elencati;         // the server lists messages 1 to 3
    bool nuovo;            // and a new message 4, found when the folder is searched
    int tolti;
  };
  const Caso casi[] = {
      {"count left out", "* OK [UIDVALIDITY 7] uid\r\n", true, true, 0},
      {"count 0", "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] uid\r\n", true, false, 0},
      {"empty indeed", "* 0 EXISTS\r\n* OK [UIDVALIDITY 7] uid\r\n", false, false, 3},
  };
  const std::string quarto = Mail("v4");
  const std::string letterale = "{" + std::to_string(quarto.size()) + "}\r\n" + quarto;
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    veltest::CartellaTemporanea archivio;
    store_ = std::make_unique<WMailStore>(archivio.Percorso());
    ServerFinto srv(
        Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r) -> std::optional<std::string> {
          if (r.rfind("EXAMINE", 0) == 0 || r.rfind("SELECT", 0) == 0) return caso.apertura + tag + " OK fatto\r\n";
          if (r == "UID SEARCH UID 1:3")
            return std::string(caso.elencati ? "* SEARCH 1 2 3\r\n" : "* SEARCH\r\n") + tag + " OK fatto\r\n";
          if (r == "UID SEARCH UID 4:*")
            return std::string(caso.nuovo ? "* SEARCH 4\r\n" : "* SEARCH\r\n") + tag + " OK fatto\r\n";
          if (r == "UID FETCH 4 (UID RFC822.SIZE)")
            return "* 4 FETCH (UID 4 RFC822.SIZE " + std::to_string(quarto.size()) + ")\r\n" + tag + " OK fatto\r\n";
          if (r.rfind("UID FETCH 4 (UID FLAGS", 0) == 0)
            return "* 4 FETCH (UID 4 FLAGS () RFC822.SIZE " + std::to_string(quarto.size()) + " BODY[] " + letterale +
                   ")\r\n" + tag + " OK fatto\r\n";
          if (r == std::string("UID FETCH 1:") + (caso.nuovo ? "4" : "3") + " (UID FLAGS)" && caso.elencati)
            return "* 1 FETCH (UID 1 FLAGS ())\r\n* 2 FETCH (UID 2 FLAGS (\\Seen))\r\n* 3 FETCH (UID 3 FLAGS ())\r\n" +
                   std::string(caso.nuovo ? "* 4 FETCH (UID 4 FLAGS ())\r\n" : "") + tag + " OK fatto\r\n";
          return tag + " OK fatto\r\n";
        }));
    Nota("INBOX");
    std::map<uint32_t, int32_t> id;
    for (uint32_t u = 1; u <= 3; ++u)
      id[u] = store_->Salva(kConto, {"INBOX"}, Mail("v" + std::to_string(u)), u, WMailFlags::Nessuno, true).Id;
    auto c = Client(srv.Porta());
    WImapSync sync(*c, *store_, kConto);
    auto piano = sync.PreparaCartellaAsync(WImapCartella{"INBOX", "/", {}}, {});
    for (const auto& lotto : piano.Lotti) sync.ScaricaLottoAsync(piano, lotto, {});
    const auto esito = sync.ConcludiCartellaAsync(piano, {});
    EXPECT_EQ(esito.Tolti, caso.tolti);
    EXPECT_EQ(esito.Nuovi, caso.nuovo ? 1 : 0);
    EXPECT_EQ(esito.Ultimo, caso.nuovo ? 4u : 3u);
    EXPECT_EQ(store_->Tabella().Dove([](const WMailRecord& r) { return r.Uid == 4; }).size(), caso.nuovo ? 1u : 0u);
    for (uint32_t u = 1; u <= 3; ++u) {
      const auto r = store_->Tabella().Trova(id[u]);
      EXPECT_EQ(r.has_value(), caso.tolti == 0) << u;
      if (r) {
        EXPECT_EQ(r->Flag, u == 2 ? WMailFlags::Letto : WMailFlags::Nessuno) << u;
      }
    }
    c.reset();
    store_.reset();
  }
}

// The UIDs of a FETCH set ("2", "1:3", "1,3", "2:*"), `alto` standing for "*".
std::vector<uint32_t> UidDelInsieme(const std::string& insieme, uint32_t alto) {
  std::vector<uint32_t> r;
  size_t i = 0;
  while (i <= insieme.size()) {
    size_t fine = insieme.find(',', i);
    if (fine == std::string::npos) fine = insieme.size();
    const std::string pezzo = insieme.substr(i, fine - i);
    const size_t due = pezzo.find(':');
    auto numero = [&](const std::string& t) { return t == "*" ? alto : static_cast<uint32_t>(std::stoul(t)); };
    uint32_t da = numero(pezzo.substr(0, due)), a = due == std::string::npos ? da : numero(pezzo.substr(due + 1));
    if (da > a) std::swap(da, a);
    for (uint32_t u = da; u <= a; ++u) r.push_back(u);
    i = fine + 1;
  }
  return r;
}

// A folder of three messages on a CONDSTORE server whose answers to the body fetch leave out
// message 2, or give it without its UID, while still ending in OK: nothing is lost. What the
// server keeps back is asked for again in the same pass, and, while it stays missing, the folder's
// highest UID and the CONDSTORE shortcut stay below it, so a later pass fetches it once it comes.
// After GiriMancanti passes it no longer holds the folder back (the highest UID and the shortcut
// move on) but is still asked for, once a pass, so that a late delivery lands, once; a pass killed
// between storing it and its conclusion leaves nothing to fetch twice.
TEST_F(SyncFinto, MessaggiTaciutiDaUnFetchOkNonSiPerdono) {
  struct Caso {
    const char* nome;
    int omissioni;    // body fetches that keep message 2 back
    bool senzaUid;    // it comes without its UID item instead of not at all
    int giriTaciuti;  // or: passes (from the first) whose every body fetch keeps it back
    bool consegnato;  // then delivered, on the pass after those
    bool uccisoDopoIlSalvataggio;  // that pass ends, killed, once it is stored
  };
  const Caso casi[] = {{"left out once", 1, false, 0, false, false},
                       {"left out for a whole pass", 2, false, 0, false, false},
                       {"without its UID for a whole pass", 2, true, 0, false, false},
                       {"never delivered", 0, false, 8, false, false},
                       {"withheld for 5 passes, then delivered", 0, false, 5, true, false},
                       {"withheld for 5 passes, delivered to a pass killed after storing it", 0, false, 5, true, true}};
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    veltest::CartellaTemporanea dir;
    std::optional<WMailStore> store(std::in_place, dir.Percorso());
    const std::vector<std::string> mail{Mail("t1"), Mail("t2"), Mail("t3")};
    const std::map<uint32_t, const std::string*> perUid{{1, &mail[0]}, {2, &mail[1]}, {3, &mail[2]}};
    int omissioni = caso.omissioni;
    int giroCorrente = 1;
    std::vector<std::string> ricevute;
    ServerFinto srv(Copione("IMAP4rev1 UIDPLUS CONDSTORE", [&](const std::string& tag, const std::string& r)
                                                               -> std::optional<std::string> {
      ricevute.push_back(r);
      if (r.rfind("EXAMINE", 0) == 0 || r.rfind("SELECT", 0) == 0)
        return "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] uid\r\n* OK [UIDNEXT 4] prossimo\r\n"
               "* OK [HIGHESTMODSEQ 50] modifiche\r\n" +
               tag + " OK [READ-ONLY] fatto\r\n";
      if (r.rfind("UID SEARCH UID ", 0) == 0) {
        // From the set's first UID up, whatever the set: more than was asked for.
        const uint32_t da = static_cast<uint32_t>(std::stoul(r.substr(15)));
        std::string s = "* SEARCH";
        for (uint32_t u = std::min<uint32_t>(da, 3); u <= 3; ++u) s += " " + std::to_string(u);
        return s + "\r\n" + tag + " OK fatto\r\n";
      }
      if (r.rfind("UID FETCH ", 0) == 0) {
        const std::string insieme = r.substr(10, r.find(' ', 10) - 10);
        const bool corpo = r.find("BODY.PEEK[]") != std::string::npos;
        bool taci = corpo && omissioni > 0;
        if (taci) --omissioni;
        if (corpo && giroCorrente <= caso.giriTaciuti) taci = true;
        std::string s;
        for (uint32_t u : UidDelInsieme(insieme, 3)) {
          if (!perUid.count(u)) continue;
          if (u == 2 && taci && !caso.senzaUid) continue;
          const std::string& m = *perUid.at(u);
          s += "* " + std::to_string(u) + " FETCH (";
          if (!(u == 2 && taci)) s += "UID " + std::to_string(u) + " ";
          s += "FLAGS (\\Seen) MODSEQ (50)";
          if (r.find("RFC822.SIZE") != std::string::npos) s += " RFC822.SIZE " + std::to_string(m.size());
          if (corpo) s += " BODY[] {" + std::to_string(m.size()) + "}\r\n" + m;
          s += ")\r\n";
        }
        return s + tag + " OK fatto\r\n";
      }
      return tag + " OK fatto\r\n";
    }));
    auto c = Client(srv.Porta());
    std::optional<WImapSync> sync(std::in_place, *c, *store, kConto);
    const WImapCartella inbox{"INBOX", "/", {}};
    auto giro = [&] {
      auto piano = sync->PreparaCartellaAsync(inbox, {});
      for (const auto& l : piano.Lotti) sync->ScaricaLottoAsync(piano, l, {});
      return std::make_pair(sync->ConcludiCartellaAsync(piano, {}), piano.Invariata);
    };
    auto uids = [&] {
      std::multiset<uint32_t> u;
      for (const auto& r : store->Tabella().Tutti()) u.insert(r.Uid);
      return u;
    };
    const auto corpiDi2 = [&] {
      return std::count(ricevute.begin(), ricevute.end(), "UID FETCH 2 (UID FLAGS RFC822.SIZE BODY.PEEK[])");
    };
    const std::string cartella = store->Cartella(kConto, {"INBOX"});
    const auto fileStato = store->PercorsoAssoluto(cartella) / WImapSync::NomeFileStato;
    const auto fileModifiche = store->PercorsoAssoluto(cartella) / WImapSync::NomeFileModifiche;
    const auto fileMancanti = store->PercorsoAssoluto(cartella) / WImapSync::NomeFileMancanti;

    auto [primo, invariata1] = giro();
    EXPECT_FALSE(invariata1);
    // The missing one was asked for again in the same pass, on its own.
    EXPECT_EQ(corpiDi2(), 1);
    if (caso.omissioni == 1) {
      EXPECT_EQ(uids(), (std::multiset<uint32_t>{1, 2, 3}));
      EXPECT_EQ(primo.Mancanti, 0);
      EXPECT_EQ(WImapSync::LeggiStato(fileStato).Ultimo, 3u);
      EXPECT_TRUE(std::filesystem::exists(fileModifiche));
      continue;
    }
    EXPECT_EQ(uids(), (std::multiset<uint32_t>{1, 3}));
    EXPECT_EQ(primo.Nuovi, 2);
    EXPECT_EQ(primo.Mancanti, 1);
    EXPECT_EQ(primo.ToString(), "INBOX: 2 nuovi, 0 flag, 0 tolti, 1 non consegnati dal server");
    EXPECT_EQ(WImapSync::LeggiStato(fileStato).Ultimo, 1u);  // never past the missing one
    EXPECT_FALSE(std::filesystem::exists(fileModifiche));
    EXPECT_EQ(WImapSync::LeggiMancanti(fileMancanti, 7), (std::map<uint32_t, int>{{2, 1}}));
    if (caso.giriTaciuti > 0) {
      const int ultimoGiro = caso.giriTaciuti + (caso.consegnato ? 2 : 0);
      for (giroCorrente = 2; giroCorrente <= ultimoGiro; ++giroCorrente) {
        const int g = giroCorrente;
        SCOPED_TRACE(g);
        ricevute.clear();
        const bool taciuto = g <= caso.giriTaciuti;
        const bool consegna = g == caso.giriTaciuti + 1;
        const bool oltre = g >= WImapSync::GiriMancanti;  // no longer held for
        if (consegna && caso.uccisoDopoIlSalvataggio) {
          // Stored, then the process dies before the conclusion: everything is opened again.
          auto piano = sync->PreparaCartellaAsync(inbox, {});
          for (const auto& l : piano.Lotti) sync->ScaricaLottoAsync(piano, l, {});
          EXPECT_EQ(uids(), (std::multiset<uint32_t>{1, 2, 3}));
          sync.reset();
          c.reset();
          store.reset();
          store.emplace(dir.Percorso());
          c = Client(srv.Porta());
          sync.emplace(*c, *store, kConto);
          continue;
        }
        auto [esito, invariata] = giro();
        // Twice a pass while it is waited for, then once; none once it is here.
        EXPECT_EQ(corpiDi2(), taciuto ? (g > WImapSync::GiriMancanti ? 1 : 2) : (consegna ? 1 : 0));
        EXPECT_EQ(esito.Nuovi, consegna ? 1 : 0);
        EXPECT_EQ(esito.Mancanti, taciuto ? 1 : 0);
        EXPECT_EQ(esito.NonPiuAttesi, taciuto && oltre ? 1 : 0);
        if (g == WImapSync::GiriMancanti) {
          EXPECT_EQ(esito.ToString(), "INBOX: 0 nuovi, 0 flag, 0 tolti, 1 non consegnati dal server, 1 non piu' attesi");
        }
        // The highest UID and the shortcut move on once it is no longer waited for: later passes
        // skip the comparison and only ask for it, by itself.
        EXPECT_EQ(WImapSync::LeggiStato(fileStato).Ultimo, oltre ? 3u : 1u);
        EXPECT_EQ(std::filesystem::exists(fileModifiche), oltre);
        EXPECT_EQ(invariata, g > WImapSync::GiriMancanti);
        if (g > WImapSync::GiriMancanti && (taciuto || consegna)) {
          EXPECT_NE(std::find(ricevute.begin(), ricevute.end(), "UID SEARCH UID 2"), ricevute.end());
        }
        EXPECT_EQ(std::count_if(ricevute.begin(), ricevute.end(),
                                [](const std::string& r) { return r.rfind("UID SEARCH UID 2:*", 0) == 0; }),
                  g <= WImapSync::GiriMancanti ? 1 : 0);
        EXPECT_EQ(uids(), taciuto ? (std::multiset<uint32_t>{1, 3}) : (std::multiset<uint32_t>{1, 2, 3}));
        EXPECT_EQ(std::filesystem::exists(fileMancanti), taciuto);
        if (taciuto) {
          EXPECT_EQ(WImapSync::LeggiMancanti(fileMancanti, 7),
                    (std::map<uint32_t, int>{{2, std::min(g, WImapSync::GiriMancanti)}}));
        }
      }
      if (caso.consegnato) {
        // Nothing is left to ask for.
        ricevute.clear();
        EXPECT_TRUE(giro().second);
        EXPECT_EQ(std::count_if(ricevute.begin(), ricevute.end(),
                                [](const std::string& r) { return r.find("BODY.PEEK[]") != std::string::npos; }),
                  0);
        EXPECT_EQ(uids(), (std::multiset<uint32_t>{1, 2, 3}));
      }
      continue;
    }
    // Same EXAMINE values next time: the folder is not skipped, the search starts at the missing
    // one, and only it is fetched.
    ricevute.clear();
    auto [secondo, invariata2] = giro();
    EXPECT_FALSE(invariata2);
    EXPECT_NE(std::find(ricevute.begin(), ricevute.end(), "UID SEARCH UID 2:*"), ricevute.end());
    EXPECT_NE(std::find(ricevute.begin(), ricevute.end(), "UID FETCH 2 (UID FLAGS RFC822.SIZE BODY.PEEK[])"),
              ricevute.end());
    EXPECT_EQ(secondo.Nuovi, 1);
    EXPECT_EQ(secondo.Mancanti, 0);
    EXPECT_EQ(uids(), (std::multiset<uint32_t>{1, 2, 3}));
    EXPECT_EQ(WImapSync::LeggiStato(fileStato).Ultimo, 3u);
    EXPECT_FALSE(std::filesystem::exists(fileMancanti));
    // Whole now: the shortcut is written and the next pass skips the folder.
    EXPECT_TRUE(std::filesystem::exists(fileModifiche));
    EXPECT_TRUE(giro().second);
  }
}

// A batch's save that failed half-way (a full disk) and could not take its pending records back
// leaves a server copy's record pending: without its file it holds no message, and the next pass
// fetches that UID again instead of counting it as stored (which would move the folder's highest
// UID past a message never stored); with its file it is stored, and nothing is fetched twice.
TEST_F(SyncFinto, UnRecordInSospesoSenzaFileNonContaComeScaricato) {
  for (const bool conFile : {false, true}) {
    SCOPED_TRACE(conFile ? "pending, its file there" : "pending, no file");
    veltest::CartellaTemporanea dir;
    WMailStore store(dir.Percorso());
    const std::vector<std::string> mail{Mail("s1"), Mail("s2"), Mail("s3")};
    std::vector<std::string> ricevute;
    ServerFinto srv(Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r)
                                                     -> std::optional<std::string> {
      ricevute.push_back(r);
      if (r.rfind("EXAMINE", 0) == 0 || r.rfind("SELECT", 0) == 0) return Seleziona(tag, 3);
      if (r.rfind("UID SEARCH", 0) == 0) return "* SEARCH 1 2 3\r\n" + tag + " OK fatto\r\n";
      if (r.rfind("UID FETCH ", 0) == 0) {
        const std::string insieme = r.substr(10, r.find(' ', 10) - 10);
        const bool corpo = r.find("BODY.PEEK[]") != std::string::npos;
        std::string s;
        for (uint32_t u : UidDelInsieme(insieme, 3)) {
          if (u < 1 || u > 3) continue;
          const std::string& m = mail[u - 1];
          s += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS (\\Seen)";
          if (r.find("RFC822.SIZE") != std::string::npos) s += " RFC822.SIZE " + std::to_string(m.size());
          if (corpo) s += " BODY[] {" + std::to_string(m.size()) + "}\r\n" + m;
          s += ")\r\n";
        }
        return s + tag + " OK fatto\r\n";
      }
      return tag + " OK fatto\r\n";
    }));
    for (uint32_t u : {1u, 2u}) store.Salva(kConto, {"INBOX"}, mail[u - 1], u, WMailFlags::Letto, true);
    for (auto r : store.Tabella().Tutti())
      if (r.Uid == 2) {
        if (!conFile) std::filesystem::remove(store.PercorsoAssoluto(r.PercorsoRelativo()));
        r.Dimensione = WMailStore::DimensioneInSospeso;
        store.Tabella().Scrivi(r);
      }
    auto c = Client(srv.Porta());
    WImapSync sync(*c, store, kConto);
    auto piano = sync.PreparaCartellaAsync(WImapCartella{"INBOX", "/", {}}, {});
    for (const auto& l : piano.Lotti) sync.ScaricaLottoAsync(piano, l, {});
    const auto esito = sync.ConcludiCartellaAsync(piano, {});
    EXPECT_EQ(esito.Ultimo, 3u);
    EXPECT_EQ(esito.Nuovi, conFile ? 1 : 2);
    EXPECT_EQ(std::count_if(ricevute.begin(), ricevute.end(),
                            [](const std::string& r) {
                              return r.find("BODY.PEEK[]") != std::string::npos &&
                                     UidDelInsieme(r.substr(10, r.find(' ', 10) - 10), 3) ==
                                         std::vector<uint32_t>{2, 3};
                            }),
              conFile ? 0 : 1);
    std::multiset<uint32_t> uid;
    for (const auto& r : store.Tabella().Tutti()) {
      uid.insert(r.Uid);
      EXPECT_EQ(veltest::LeggiFile(store.PercorsoAssoluto(r.PercorsoRelativo())), mail[r.Uid - 1]) << r.Uid;
    }
    EXPECT_EQ(uid, (std::multiset<uint32_t>{1, 2, 3}));
  }
}

}  // namespace
