// JMAP accounts synchronised from Cyrus IMAP's JMAP server on loopback: first and incremental
// synchronisations, moves, emails in two mailboxes, a state the server cannot work from, a failure
// in the middle, drafts, sending refusals and the replay of offline actions.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/jmap/WJmapClient.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Cyrus.h"

namespace velpostajmapsync_test {

std::string Mail(const std::string& oggetto) {
  return "From: Mittente <mittente@example.org>\r\nTo: utente@example.org\r\nSubject: " + oggetto +
         "\r\nDate: Tue, 02 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + oggetto +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTesto di " + oggetto +
         ".\r\n";
}

// The engine's HTTP client, which counts the blobs it fetches (alone from the download address,
// or several through Blob/get) and can be told to fail any request that would take the count past
// a limit.
class HttpConGuasto : public WHttp {
 public:
  std::atomic<int> scaricati{0};
  std::atomic<int> limite{-1};
  std::atomic<int> richiesteBlob{0};  // Blob/get requests
  // Runs before a request whose body moves an email (sets its mailboxIds) is sent.
  std::function<void()> PrimaDelloSpostamento;
  WHttpRisposta Esegui(const WHttpRichiesta& r, std::stop_token st) override {
    if (PrimaDelloSpostamento && r.Corpo && r.Corpo->find("\"Email/set\"") != std::string::npos &&
        r.Corpo->find("mailboxIds") != std::string::npos)
      PrimaDelloSpostamento();
    int blob = 0;
    if (r.Url.find("/download/") != std::string::npos) {
      blob = 1;
    } else if (r.Corpo && r.Corpo->find("\"Blob/get\"") != std::string::npos) {
      const VelJsonValore v = VelJsonValore::Leggi(*r.Corpo);
      for (const VelJsonValore& c : v.Membro("methodCalls")->Elementi)
        if (c.Elementi.at(0).Testo == "Blob/get") blob += static_cast<int>(c.Elementi.at(1).Membro("ids")->Elementi.size());
      ++richiesteBlob;
    }
    if (blob > 0) {
      if (limite >= 0 && scaricati + blob > limite) throw WHttpException("linea caduta");
      scaricati += blob;
    }
    WHttpRisposta risposta = WHttp::Esegui(r, st);
    std::set<std::string> omessi;
    {
      std::lock_guard g(m_);
      omessi = Omessi;
    }
    if (!omessi.empty() && risposta.Successo() && r.Corpo && r.Corpo->find("\"Email/get\"") != std::string::npos) {
      // A server that leaves listed emails out of Email/get, without naming them in "notFound".
      VelJsonValore v = VelJsonValore::Leggi(risposta.Corpo);
      for (auto& [nome, valore] : v.Membri) {
        if (nome != "methodResponses") continue;
        for (VelJsonValore& c : valore.Elementi) {
          if (c.Elementi.size() < 2 || c.Elementi[0].Testo != "Email/get") continue;
          for (auto& [k, lista] : c.Elementi[1].Membri)
            if (k == "list")
              std::erase_if(lista.Elementi, [&](const VelJsonValore& e) {
                const VelJsonValore* id = e.Membro("id");
                return id && omessi.contains(id->Testo);
              });
        }
      }
      risposta.Corpo = WJmapClient::Serializza(v);
    }
    return risposta;
  }
  void Ometti(std::set<std::string> ids) {
    std::lock_guard g(m_);
    Omessi = std::move(ids);
  }

 private:
  std::mutex m_;
  std::set<std::string> Omessi;
};

class VelPostaJmapSync : public velpeer::ProvaConCyrus {
 protected:
  void SetUp() override {
    velpeer::ProvaConCyrus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    server_ = std::make_unique<WJmapClient>(httpServer_);
    server_->ConnettiAsync(cyrus_->UrlSessione(), velpeer::CyrusProva::kUtente, velpeer::CyrusProva::kPassword);
    // Each test starts from an empty mailbox with only the mailboxes that have roles.
    for (const auto& e : server_->TuttiAsync().first) server_->EliminaAsync(e.Id);
    for (bool ancora = true; ancora;) {
      ancora = false;
      const auto caselle = server_->CaselleAsync();
      for (const auto& c : caselle) {
        bool figli = false;
        for (const auto& f : caselle) figli = figli || f.PadreId == c.Id;
        if (c.Ruolo || figli) continue;
        server_->EliminaCasellaAsync(c.Id);
        ancora = true;
      }
    }
    VelPosta::Opzioni o;
    o.Http = http_;
    posta_ = profilo_.Apri(std::move(o));
    account_ = velpostaprova::NuovoAccount("utente@esempio.test", cyrus_->UrlSessione());
    account_.Protocollo = VelProtocollo::Jmap;
    account_.Utente = velpeer::CyrusProva::kUtente;
    account_.Id = "j1";
    posta_->Salva(account_, velpeer::CyrusProva::kPassword);
  }

  std::string Ruolo(const std::string& ruolo) {
    for (const auto& c : server_->CaselleAsync())
      if (c.Ruolo == ruolo) return c.Id;
    return {};
  }
  std::string Importa(const std::string& oggetto, const std::string& casella, std::vector<std::string> parole = {}) {
    return server_->ImportaAsync(Mail(oggetto), casella, parole);
  }
  std::string Cartella(const std::string& nome) const { return WFolderName::ToFs(account_.Indirizzo) + "/" + nome; }
  std::map<std::string, WMailRecord> PerOggetto() {
    std::map<std::string, WMailRecord> v;
    for (auto& r : posta_->Archivio().Tabella().Tutti()) {
      EXPECT_EQ(v.count(r.Oggetto), 0u) << "stored twice: " << r.Oggetto;
      v[r.Oggetto] = r;
    }
    return v;
  }
  void Sincronizza() { posta_->SincronizzaAsync(*posta_->AccountDaId("j1"), {}); }
  std::string Stato() { return veltest::LeggiFile(posta_->FileStatoJmap(account_)); }

  WHttp httpServer_;
  std::unique_ptr<WJmapClient> server_;
  std::shared_ptr<HttpConGuasto> http_ = std::make_shared<HttpConGuasto>();
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
};

TEST_F(VelPostaJmapSync, PrimaEIncrementale) {
  const std::string inbox = Ruolo("inbox");
  const std::string progetti = server_->CreaCasellaAsync(std::nullopt, "Progetti");
  const std::string q1 = server_->CreaCasellaAsync(progetti, "Q1");
  const std::string uno = Importa("uno", inbox, {"$seen", "$flagged", "Lavoro"});
  const std::string due = Importa("due", inbox);
  const std::string tre = Importa("tre", q1, {"$answered"});
  const std::string doppio = Importa("doppio", progetti);
  server_->AggiornaAsync(doppio, WJmapNodo::Oggetto({{"mailboxIds/" + inbox, WJmapNodo::Bool(true)}}), {});

  velprova::RegistroCatturato log;
  Sincronizza();
  ASSERT_EQ(posta_->Problema("j1"), std::nullopt);
  auto m = PerOggetto();
  ASSERT_EQ(m.size(), 4u);
  EXPECT_EQ(m["uno"].Cartella, Cartella("INBOX"));
  EXPECT_EQ(m["uno"].Flag & ~WMailFlags::Allegati, WMailFlags::Letto | WMailFlags::Contrassegnato);
  // Cyrus keeps keywords in lower case: labels are spelled as the server gives them.
  EXPECT_EQ(m["uno"].Etichette, std::vector<std::string>{"lavoro"});
  EXPECT_EQ(m["tre"].Cartella, Cartella("Progetti/Q1"));
  EXPECT_EQ(m["tre"].Flag & ~WMailFlags::Allegati, WMailFlags::Risposto);
  // In two mailboxes: stored once, in the inbox tree.
  EXPECT_EQ(m["doppio"].Cartella, Cartella("INBOX"));
  EXPECT_EQ(posta_->Archivio().Leggi(m["due"].Id), Mail("due"));
  const std::string stato1 = Stato();
  EXPECT_FALSE(stato1.empty());
  EXPECT_EQ(posta_->Mappa(account_)->Id(m["tre"].Uid), tre);

  // Changes on the server: a new email, "$seen" lost, a move, a destruction.
  const std::string quattro = Importa("quattro", q1);
  server_->ParolaChiaveAsync(uno, "$seen", false);
  server_->ParolaChiaveAsync(uno, "Lavoro", false);
  server_->ParolaChiaveAsync(uno, "Casa", true);
  server_->SpostaAsync(due, progetti);
  server_->EliminaAsync(tre);
  // Local flags outside the keywords stay.
  posta_->Archivio().ImpostaFlag(m["uno"].Id, m["uno"].Flag | WMailFlags::Eliminato);
  const int prima = http_->scaricati;
  Sincronizza();
  ASSERT_EQ(posta_->Problema("j1"), std::nullopt);
  EXPECT_EQ(http_->scaricati - prima, 1);
  auto d = PerOggetto();
  EXPECT_EQ(d.size(), 4u);
  EXPECT_EQ(d.count("tre"), 0u);
  EXPECT_EQ(d["quattro"].Cartella, Cartella("Progetti/Q1"));
  EXPECT_EQ(d["due"].Cartella, Cartella("Progetti"));
  EXPECT_EQ(d["due"].Uid, m["due"].Uid);
  EXPECT_EQ(posta_->Archivio().Leggi(d["due"].Id), Mail("due"));
  EXPECT_EQ(d["uno"].Flag & ~WMailFlags::Allegati, WMailFlags::Contrassegnato | WMailFlags::Eliminato);
  EXPECT_EQ(d["uno"].Etichette, std::vector<std::string>{"casa"});
  EXPECT_NE(Stato(), stato1);
  EXPECT_EQ(posta_->Mappa(account_)->Uid(tre), std::nullopt);
  EXPECT_EQ(posta_->Mappa(account_)->Uid(quattro), d["quattro"].Uid);

  // Nothing new.
  const int ancora = http_->scaricati;
  Sincronizza();
  EXPECT_EQ(http_->scaricati, ancora);
  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "utente@esempio.test: 4 messaggi nuovi"));
  EXPECT_TRUE(velprova::Contiene(righe, "utente@esempio.test: nessun messaggio nuovo"));
}

TEST_F(VelPostaJmapSync, StatoNonUtilizzabileDaElencoCompleto) {
  const std::string inbox = Ruolo("inbox");
  Importa("resta", inbox);
  const std::string va = Importa("va", inbox);
  Sincronizza();
  ASSERT_EQ(PerOggetto().size(), 2u);
  server_->EliminaAsync(va);
  // A state the server cannot compute changes from (written over by hand, or from a reset server).
  // Cyrus answers this one with "invalidArguments"; a state it no longer keeps changes from gets
  // "cannotCalculateChanges". Either way the listing starts over.
  veltest::ScriviFile(posta_->FileStatoJmap(account_), "   manomesso-99  \n");
  velprova::RegistroCatturato log;
  const int prima = http_->scaricati;
  Sincronizza();
  ASSERT_EQ(posta_->Problema("j1"), std::nullopt);
  auto d = PerOggetto();
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.count("resta"), 1u);
  EXPECT_EQ(http_->scaricati, prima);
  EXPECT_NE(Stato(), "manomesso-99");
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "elenco completo"));
}

TEST_F(VelPostaJmapSync, EmailElencateMaNonDescritteNonSiPerdono) {
  const std::string inbox = Ruolo("inbox");
  const std::string tiene = Importa("tiene", inbox);
  Importa("altra", inbox);
  Sincronizza();
  ASSERT_EQ(PerOggetto().size(), 2u);
  // Each way of asking the server: from the saved state (two new emails, one left out), and a
  // full listing after a state the server cannot work from (a stored email left out).
  struct Caso {
    const char* nome;
    bool completo;
  };
  for (const Caso& caso : {Caso{"modifiche", false}, Caso{"elenco completo", true}}) {
    SCOPED_TRACE(caso.nome);
    const std::string stato = Stato();
    const std::string nuova = Importa(std::string("nuova ") + caso.nome, inbox);
    const std::string saltata = Importa(std::string("saltata ") + caso.nome, inbox);
    if (caso.completo) veltest::ScriviFile(posta_->FileStatoJmap(account_), "manomesso-99");
    http_->Ometti(caso.completo ? std::set<std::string>{saltata, tiene} : std::set<std::string>{saltata});
    velprova::RegistroCatturato log;
    Sincronizza();
    ASSERT_EQ(posta_->Problema("j1"), std::nullopt);
    auto m = PerOggetto();
    EXPECT_EQ(m.count(std::string("nuova ") + caso.nome), 1u);
    EXPECT_EQ(m.count(std::string("saltata ") + caso.nome), 0u);
    // What the server still lists stays, and the state does not move past what was not read.
    EXPECT_EQ(m.count("tiene"), 1u);
    EXPECT_EQ(Stato(), caso.completo ? "manomesso-99" : stato);
    EXPECT_TRUE(velprova::Contiene(log.Righe(), "senza descrizione, stato non aggiornato"));
    // Once the server describes it, the next pass brings it in, and nothing twice.
    http_->Ometti({});
    Sincronizza();
    ASSERT_EQ(posta_->Problema("j1"), std::nullopt);
    m = PerOggetto();
    EXPECT_EQ(m.count(std::string("saltata ") + caso.nome), 1u);
    EXPECT_EQ(m.count("tiene"), 1u);
    EXPECT_NE(Stato(), caso.completo ? "manomesso-99" : stato);
  }
  EXPECT_EQ(PerOggetto().size(), 6u);
}

TEST_F(VelPostaJmapSync, GuastoAMetaTieneIlFattoEIlVecchioStato) {
  ASSERT_EQ(cyrus_->Riempi("INBOX", 45), "");
  Sincronizza();
  ASSERT_EQ(PerOggetto().size(), 45u);
  // The first pass fetched its 45 blobs together, not one request each.
  EXPECT_EQ(http_->scaricati, 45);
  EXPECT_EQ(http_->richiesteBlob, 1);
  const std::string stato = Stato();
  // 250 new messages come in two batches (200, then 50); the line drops during the second.
  ASSERT_EQ(cyrus_->Riempi("INBOX", 250, 45), "");
  http_->scaricati = 0;
  http_->limite = 230;
  Sincronizza();
  EXPECT_EQ(posta_->Problema("j1"), "Server " + cyrus_->UrlSessione() + " non raggiungibile.");
  EXPECT_EQ(PerOggetto().size(), 245u);
  EXPECT_EQ(Stato(), stato);
  // The next pass asks again for the same changes and downloads only the other fifty.
  http_->scaricati = 0;
  http_->limite = -1;
  Sincronizza();
  EXPECT_EQ(posta_->Problema("j1"), std::nullopt);
  EXPECT_EQ(http_->scaricati, 50);
  EXPECT_EQ(PerOggetto().size(), 295u);
  // Every local message maps to one server id, and no id twice.
  std::set<std::string> ids;
  for (const auto& r : posta_->Archivio().Tabella().Tutti()) {
    auto id = posta_->Mappa(account_)->Id(r.Uid);
    ASSERT_TRUE(id);
    EXPECT_TRUE(ids.insert(*id).second) << *id;
  }
}

TEST_F(VelPostaJmapSync, BozzeEInvio) {
  Sincronizza();
  VelBozza b;
  b.AccountId = "j1";
  b.A = "anna@esempio.test";
  b.Oggetto = "Bozza JMAP";
  b.Testo = "testo";
  EXPECT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
  auto r = posta_->Archivio().Tabella().Trova(*b.BozzaId);
  ASSERT_TRUE(r);
  ASSERT_NE(r->Uid, 0u);
  const auto id = posta_->Mappa(account_)->Id(r->Uid);
  ASSERT_TRUE(id);
  std::vector<WJmapEmail> v;
  server_->LeggiAsync({*id}, v, {});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Caselle, std::vector<std::string>{Ruolo("drafts")});
  std::set<std::string> parole(v[0].ParoleChiave.begin(), v[0].ParoleChiave.end());
  EXPECT_EQ(parole, (std::set<std::string>{"$draft", "$seen"}));
  // The next synchronisation knows the draft: nothing downloaded, nothing doubled.
  const int prima = http_->scaricati;
  Sincronizza();
  EXPECT_EQ(http_->scaricati, prima);
  EXPECT_EQ(PerOggetto().size(), 1u);

  // Sending refusals as the outbox needs them.
  const std::string dati = Mail("invio");
  try {
    posta_->SpedisciJmapAsync(account_, "sbagliata", "utente@example.org", {"anna@esempio.test"}, dati, {});
    ADD_FAILURE() << "sent";
  } catch (const WSmtpException& e) {
    EXPECT_EQ(e.Codice(), 535);
    EXPECT_EQ(e.Messaggio(), "Utente o password non corretti.");
  }
  try {
    posta_->SpedisciJmapAsync(account_, velpeer::CyrusProva::kPassword, "utente@example.org", {},
                              dati, {});
    ADD_FAILURE() << "sent";
  } catch (const WSmtpException& e) {
    EXPECT_EQ(e.Codice(), 554) << e.Messaggio();
  }
  const int ricevuti = smtp_->Ricevuti();
  posta_->SpedisciJmapAsync(account_, velpeer::CyrusProva::kPassword, "utente@example.org", {"anna@esempio.test"},
                            dati, {});
  EXPECT_TRUE(veltest::AttendiCondizione([&] { return smtp_->Ricevuti() > ricevuti; }, std::chrono::seconds(60)));
}

TEST_F(VelPostaJmapSync, AzioniPortateSulServer) {
  const std::string inbox = Ruolo("inbox");
  const std::string a = Importa("a", inbox);
  const std::string b = Importa("b", inbox);
  const std::string c = Importa("c", inbox);
  const std::string via = Importa("via", inbox);
  Sincronizza();
  auto m = PerOggetto();
  ASSERT_EQ(m.size(), 4u);
  server_->EliminaAsync(via);  // gone on the server before its action is replayed
  auto& azioni = posta_->Archivio().Azioni();
  auto azione = [&](WMailTipoAzione t, const std::string& ogg, WMailFlags f, std::optional<std::string> d) {
    WMailAzione x;
    x.Tipo = t;
    x.Cartella = Cartella("INBOX");
    x.Uid = m[ogg].Uid;
    x.Flag = f;
    x.Destinazione = std::move(d);
    x.Id = m[ogg].Id;
    azioni.Aggiungi(x);
  };
  const std::string sotto = posta_->Archivio().Cartella(account_.Indirizzo, {"Nuova", "Sotto"});
  azione(WMailTipoAzione::AggiungiFlag, "a", WMailFlags::Letto | WMailFlags::Contrassegnato, std::nullopt);
  azione(WMailTipoAzione::AggiungiFlag, "via", WMailFlags::Letto, std::nullopt);  // refused for good: dropped
  azione(WMailTipoAzione::Sposta, "b", WMailFlags::Nessuno, sotto);
  azione(WMailTipoAzione::Elimina, "c", WMailFlags::Nessuno, std::nullopt);
  azione(WMailTipoAzione::AggiungiEtichetta, "a", WMailFlags::Nessuno, "Lavoro");
  WMailAzione ignota;
  ignota.Tipo = WMailTipoAzione::TogliFlag;
  ignota.Cartella = Cartella("INBOX");
  ignota.Uid = 999;
  ignota.Flag = WMailFlags::Letto;
  azioni.Aggiungi(ignota);

  // Server out of reach: everything stays queued.
  VelAccount irraggiungibile = account_;
  irraggiungibile.ServerImap = "http://127.0.0.1:9/.well-known/jmap";
  velprova::RegistroCatturato log;
  posta_->MandaAzioniRemoteAsync(irraggiungibile, velpeer::CyrusProva::kPassword, {});
  EXPECT_EQ(azioni.Tutte().size(), 6u);
  posta_->MandaAzioniAsync({});
  EXPECT_TRUE(azioni.Tutte().empty());
  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "utente@esempio.test: modifiche in attesa, server non raggiungibile ora ("));
  EXPECT_TRUE(velprova::Contiene(righe, "utente@esempio.test: azione scartata da JMAP: AggiungiFlag ("));
  EXPECT_TRUE(velprova::Contiene(righe, "utente@esempio.test: 6 modifiche portate su JMAP"));

  std::vector<WJmapEmail> v;
  server_->LeggiAsync({a, b, c}, v, {});
  ASSERT_EQ(v.size(), 2u);
  std::set<std::string> parole(v[0].ParoleChiave.begin(), v[0].ParoleChiave.end());
  EXPECT_EQ(parole, (std::set<std::string>{"$flagged", "$seen", "lavoro"}));
  // The move created "Nuova" and then "Sotto" inside it.
  std::string nuova, idSotto;
  for (const auto& x : server_->CaselleAsync()) {
    if (x.Nome == "Nuova" && !x.PadreId) nuova = x.Id;
  }
  for (const auto& x : server_->CaselleAsync())
    if (x.Nome == "Sotto" && x.PadreId == nuova) idSotto = x.Id;
  ASSERT_FALSE(idSotto.empty());
  EXPECT_EQ(v[1].Caselle, std::vector<std::string>{idSotto});
  EXPECT_EQ(posta_->Cartelle(account_).IdDi(sotto), idSotto);
}

// A label the server refuses for good (Cyrus takes no keyword with a parenthesis) is given up with a
// line that says so, and the same pass lists the account in full: the local copy loses the label,
// as the server has it, while the read mark queued beside it reaches the server and stays.
TEST_F(VelPostaJmapSync, UnaParolaChiaveRifiutataTornaComeSulServerNelloStessoGiro) {
  const std::string inbox = Ruolo("inbox");
  const std::string a = Importa("a", inbox);
  Importa("b", inbox);
  Sincronizza();
  auto m = PerOggetto();
  ASSERT_EQ(m.size(), 2u);
  posta_->Etichetta({m["a"].Id}, "non(valida)", true, "Non valida");
  posta_->CambiaFlag({m["b"].Id}, WMailFlags::Letto, true, std::nullopt);
  ASSERT_EQ(PerOggetto()["a"].Etichette, std::vector<std::string>{"non(valida)"});
  velprova::RegistroCatturato log;
  Sincronizza();
  EXPECT_EQ(posta_->Problema("j1"), std::nullopt);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "utente@esempio.test: azione scartata da JMAP: AggiungiEtichetta ("))
      << ::testing::PrintToString(log.Righe());
  m = PerOggetto();
  EXPECT_TRUE(m["a"].Etichette.empty());
  EXPECT_TRUE(HaFlag(m["b"].Flag, WMailFlags::Letto));
  std::vector<WJmapEmail> v;
  server_->LeggiAsync({a}, v, {});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_TRUE(v[0].ParoleChiave.empty());
  // The full listing left a state to go on from.
  EXPECT_FALSE(Stato().empty());
  // Said once for the pass, naming the folder; the next pass, giving up nothing, lets it go.
  EXPECT_EQ(posta_->Scartate("j1"),
            "Il server non ha accettato le tue modifiche nella cartella «\u2068INBOX\u2069»: la posta è tornata com'è "
            "sul server.");
  Sincronizza();
  EXPECT_EQ(posta_->Scartate("j1"), std::nullopt);
}

// Mail moved keeps no place of its own on the server until the move is replayed; the read,
// flag and label changes made meanwhile follow it there, and the pass after keeps them on both sides.
TEST_F(VelPostaJmapSync, CambiMentreLoSpostamentoAttendeArrivanoAlServer) {
  const std::string inbox = Ruolo("inbox");
  const std::string lavoro = server_->CreaCasellaAsync(std::nullopt, "Lavoro");
  const std::string a = Importa("a", inbox, {"vecchia"});
  Sincronizza();
  const int32_t id = PerOggetto()["a"].Id;
  ASSERT_EQ(posta_->Sposta({id}, Cartella("Lavoro")), 1);
  posta_->CambiaFlag({id}, WMailFlags::Letto, true, std::nullopt);
  posta_->CambiaFlag({id}, WMailFlags::Contrassegnato, true, std::nullopt);
  posta_->Etichetta({id}, "nuova", true, "Nuova");
  posta_->Etichetta({id}, "vecchia", false, "Vecchia");
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("j1"), std::nullopt);
  }
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  auto m = PerOggetto();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m["a"].Cartella, Cartella("Lavoro"));
  EXPECT_EQ(m["a"].Flag & (WMailFlags::Letto | WMailFlags::Contrassegnato), WMailFlags::Letto | WMailFlags::Contrassegnato);
  EXPECT_EQ(m["a"].Etichette, std::vector<std::string>{"nuova"});
  std::vector<WJmapEmail> v;
  server_->LeggiAsync({a}, v, {});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Caselle, std::vector<std::string>{lavoro});
  std::set<std::string> parole(v[0].ParoleChiave.begin(), v[0].ParoleChiave.end());
  EXPECT_EQ(parole, (std::set<std::string>{"$flagged", "$seen", "nuova"}));
}

// A read mark and a keyword queued while a replay was moving the mail stay under its old mailbox;
// the mail is moved on before they are replayed. They reach the server's email, and the passes
// after keep them.
TEST_F(VelPostaJmapSync, CambiRimastiSottoLaVecchiaCasellaArrivanoAlServer) {
  const std::string inbox = Ruolo("inbox");
  const std::string lavoro = server_->CreaCasellaAsync(std::nullopt, "Lavoro");
  const std::string altro = server_->CreaCasellaAsync(std::nullopt, "Altro");
  const std::string a = Importa("a", inbox);
  Sincronizza();
  const WMailRecord prima = PerOggetto()["a"];
  ASSERT_EQ(posta_->Sposta({prima.Id}, Cartella("Lavoro")), 1);
  posta_->MandaAzioniAsync({});
  ASSERT_EQ(posta_->Archivio().Tabella().Trova(prima.Id)->Uid, prima.Uid);
  posta_->Archivio().ImpostaFlag(prima.Id, prima.Flag | WMailFlags::Letto);
  posta_->Archivio().ImpostaEtichette(prima.Id, {"nuova"});
  posta_->Archivio().Azioni().AggiungiTutte(
      {WMailAzione{WMailTipoAzione::AggiungiFlag, prima.Cartella, prima.Uid, WMailFlags::Letto, std::nullopt, prima.Id},
       WMailAzione{WMailTipoAzione::AggiungiEtichetta, prima.Cartella, prima.Uid, WMailFlags::Nessuno, "nuova",
                   prima.Id}});
  ASSERT_EQ(posta_->Sposta({prima.Id}, Cartella("Altro")), 1);
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("j1"), std::nullopt);
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    std::vector<WJmapEmail> v;
    server_->LeggiAsync({a}, v, {});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].Caselle, std::vector<std::string>{altro}) << giro;
    std::set<std::string> parole(v[0].ParoleChiave.begin(), v[0].ParoleChiave.end());
    EXPECT_EQ(parole, (std::set<std::string>{"$seen", "nuova"})) << giro;
    auto m = PerOggetto();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m["a"].Cartella, Cartella("Altro"));
    EXPECT_TRUE(HaFlag(m["a"].Flag, WMailFlags::Letto));
    EXPECT_EQ(m["a"].Etichette, std::vector<std::string>{"nuova"});
  }
  (void)lavoro;
}

// Mail moved, then deleted for good from the folder it went to just as the replay sends that move
// (the copies here have no server number back yet, so their deletions are queued under the move's):
// the deletions reach the server's emails, and nothing comes back here.
TEST_F(VelPostaJmapSync, SvuotataMentreLaReplicaLaSpostaNonTorna) {
  const std::string inbox = Ruolo("inbox");
  (void)server_->CreaCasellaAsync(std::nullopt, "Lavoro");
  (void)Importa("a", inbox);
  (void)Importa("b", inbox);
  (void)Importa("resta", inbox);
  Sincronizza();
  auto m = PerOggetto();
  ASSERT_EQ(posta_->Sposta({m["a"].Id, m["b"].Id}, Cartella("Lavoro")), 2);
  bool primo = true;
  http_->PrimaDelloSpostamento = [&] {
    if (!std::exchange(primo, false)) return;
    EXPECT_EQ(posta_->SvuotaCartella(Cartella("Lavoro")), 2);
  };
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("j1"), std::nullopt);
    const auto qui = PerOggetto();
    EXPECT_EQ(qui.size(), 1u) << giro;
    EXPECT_TRUE(qui.contains("resta")) << giro;
  }
  http_->PrimaDelloSpostamento = nullptr;
  EXPECT_FALSE(primo);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_EQ(server_->TuttiAsync().first.size(), 1u);
}

// The user moves mail on and marks it read while the replay is moving it (the replay had read the
// log before): the pass after that replay neither stores the email a second time nor puts the mail
// back, and the next replay takes the email where the user left it.
TEST_F(VelPostaJmapSync, SpostataDiNuovoMentreLaReplicaLaSpostaNonSiSdoppia) {
  const std::string inbox = Ruolo("inbox");
  (void)server_->CreaCasellaAsync(std::nullopt, "Lavoro");
  const std::string altro = server_->CreaCasellaAsync(std::nullopt, "Altro");
  const std::string a = Importa("a", inbox);
  (void)Importa("b", inbox);
  Sincronizza();
  const WMailRecord prima = PerOggetto()["a"];
  ASSERT_EQ(posta_->Sposta({prima.Id}, Cartella("Lavoro")), 1);
  bool primo = true;
  http_->PrimaDelloSpostamento = [&] {
    if (!std::exchange(primo, false)) return;
    EXPECT_EQ(posta_->Sposta({prima.Id}, Cartella("Altro")), 1);
    posta_->CambiaFlag({prima.Id}, WMailFlags::Letto, true, std::nullopt);
  };
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("j1"), std::nullopt);
    EXPECT_EQ(posta_->Archivio().Tabella().Conteggio(), 2) << giro;
    auto m = PerOggetto();
    EXPECT_EQ(m["a"].Cartella, Cartella("Altro")) << giro;
    EXPECT_TRUE(HaFlag(m["a"].Flag, WMailFlags::Letto)) << giro;
  }
  http_->PrimaDelloSpostamento = nullptr;
  EXPECT_FALSE(primo);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_EQ(PerOggetto()["a"].Uid, prima.Uid);
  std::vector<WJmapEmail> v;
  server_->LeggiAsync({a}, v, {});
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].Caselle, std::vector<std::string>{altro});
  EXPECT_NE(std::find(v[0].ParoleChiave.begin(), v[0].ParoleChiave.end(), "$seen"), v[0].ParoleChiave.end());
}

// Mail whose move waits is moved on, put in the Trash and deleted for good from there, or moved
// twice with the second move undone: the server ends where the user left it, and the pass after agrees.
TEST_F(VelPostaJmapSync, SpostataDiNuovoOEliminataMentreLoSpostamentoAttendeFinisceDoveLaLascia) {
  const std::string inbox = Ruolo("inbox");
  const std::string lavoro = server_->CreaCasellaAsync(std::nullopt, "Lavoro");
  const std::string altro = server_->CreaCasellaAsync(std::nullopt, "Altro");
  const std::string a = Importa("a", inbox);
  (void)Importa("b", inbox);
  const std::string c = Importa("c", inbox);
  Sincronizza();
  auto m = PerOggetto();
  const int32_t ia = m["a"].Id, ib = m["b"].Id, ic = m["c"].Id;
  ASSERT_EQ(posta_->Sposta({ia}, Cartella("Lavoro")), 1);
  ASSERT_EQ(posta_->Sposta({ia}, Cartella("Altro")), 1);
  ASSERT_EQ(posta_->Sposta({ib}, Cartella("Lavoro")), 1);
  ASSERT_EQ(posta_->Elimina(std::vector<int32_t>{ib}), 0);
  ASSERT_EQ(posta_->Elimina(std::vector<int32_t>{ib}), 1);
  ASSERT_EQ(posta_->Sposta({ic}, Cartella("Lavoro")), 1);
  ASSERT_EQ(posta_->Sposta({ic}, Cartella("Altro")), 1);
  ASSERT_EQ(posta_->AnnullaAsync({}), "Mail spostata");
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("j1"), std::nullopt);
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    std::map<std::string, std::vector<std::string>> server;
    for (const auto& e : server_->TuttiAsync().first) server[e.Id] = e.Caselle;
    EXPECT_EQ(server, (std::map<std::string, std::vector<std::string>>{{a, {altro}}, {c, {lavoro}}})) << giro;
    m = PerOggetto();
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m["a"].Cartella, Cartella("Altro"));
    EXPECT_EQ(m["c"].Cartella, Cartella("Lavoro"));
    EXPECT_NE(m["c"].Uid, 0u);
  }
}

TEST_F(VelPostaJmapSync, CartelleSulServer) {
  posta_->GiroDopoCartella = nullptr;  // the passes are run here, one at a time
  Sincronizza();
  const std::string radice = WFolderName::ToFs(account_.Indirizzo);
  ASSERT_EQ(posta_->CreaCartellaAsync(radice, "Viaggi", {}), std::nullopt);
  Sincronizza();
  std::string id;
  for (const auto& x : server_->CaselleAsync())
    if (x.Nome == "Viaggi") id = x.Id;
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(posta_->Cartelle(account_).IdDi(Cartella("Viaggi")), id);
  ASSERT_EQ(posta_->RinominaCartellaAsync(Cartella("Viaggi"), "Vacanze", {}), std::nullopt);
  EXPECT_EQ(posta_->Cartelle(account_).IdDi(Cartella("Vacanze")), id);
  bool rinominata = false;
  for (const auto& x : server_->CaselleAsync()) rinominata = rinominata || (x.Id == id && x.Nome == "Vacanze");
  EXPECT_TRUE(rinominata);
  ASSERT_EQ(posta_->EliminaCartellaAsync(Cartella("Vacanze"), {}), std::nullopt);
  for (const auto& x : server_->CaselleAsync()) EXPECT_NE(x.Id, id);
  EXPECT_FALSE(posta_->Cartelle(account_).IdDi(Cartella("Vacanze")));
}

TEST(VelPostaJmapChiaro, SessioneHttpRemotaRifiutata) {
  // Credentials never travel over plain http to another machine: refused before any request.
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  VelAccount a = velpostaprova::NuovoAccount("utente@esempio.test", "http://jmap.esempio.test/.well-known/jmap");
  a.Protocollo = VelProtocollo::Jmap;
  const auto testo = posta->VerificaAsync(a, "segreta", {});
  ASSERT_TRUE(testo.has_value());
  EXPECT_NE(testo->find("https"), std::string::npos) << *testo;
}

}  // namespace velpostajmapsync_test
