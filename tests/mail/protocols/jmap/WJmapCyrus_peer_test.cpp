// The JMAP client against Cyrus IMAP's JMAP server on loopback (plain HTTP, allowed for loopback
// only), with EmailSubmission relayed to aiosmtpd.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mail/protocols/jmap/WJmapClient.h"
#include "net/http/WHttp.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/Cyrus.h"
#include "tests/support/VelTest.h"

namespace wjmapcyrus_test {

std::string Messaggio(const std::string& oggetto, const std::string& id) {
  return "From: Mittente <mittente@example.org>\r\nTo: utente@example.org\r\nSubject: " + oggetto +
         "\r\nDate: Tue, 02 Jan 2024 10:00:00 +0000\r\nMessage-ID: <" + id +
         "@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTesto di " + oggetto +
         ".\r\n";
}

class WJmapCyrusProva : public velpeer::ProvaConCyrus {
 protected:
  void SetUp() override {
    velpeer::ProvaConCyrus::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    http_ = std::make_unique<WHttp>();
    client_ = std::make_unique<WJmapClient>(*http_);
    client_->ConnettiAsync(cyrus_->UrlSessione(), velpeer::CyrusProva::kUtente, velpeer::CyrusProva::kPassword);
  }

  std::string Ruolo(const std::string& ruolo) {
    for (const auto& c : client_->CaselleAsync())
      if (c.Ruolo == ruolo) return c.Id;
    ADD_FAILURE() << "no mailbox with role " << ruolo;
    return {};
  }

  // The message with this id as the server lists it now, or nothing.
  std::optional<WJmapEmail> Leggi(const std::string& id) {
    std::vector<WJmapEmail> v;
    client_->LeggiAsync({id}, v, {});
    if (v.empty()) return std::nullopt;
    return v.front();
  }

  std::unique_ptr<WHttp> http_;
  std::unique_ptr<WJmapClient> client_;
};

TEST_F(WJmapCyrusProva, SessioneConUrlRelativiECaselleConRuoli) {
  // Cyrus gives relative addresses ("/jmap/", "/jmap/upload/{accountId}/"); the UTF-8 password
  // went through Basic.
  const std::string base = "http://127.0.0.1:" + std::to_string(cyrus_->PortaHttp());
  EXPECT_EQ(client_->UrlApi.rfind(base + "/", 0), 0u) << client_->UrlApi;
  EXPECT_NE(client_->UrlUpload.find("{accountId}"), std::string::npos);
  EXPECT_NE(client_->UrlDownload.find("{blobId}"), std::string::npos);
  EXPECT_EQ(client_->Autorizzazione.value_or("").rfind("Basic ", 0), 0u);
  EXPECT_EQ(client_->AccountId, velpeer::CyrusProva::kUtente);
  EXPECT_TRUE(client_->PuoInviare);
  EXPECT_FALSE(client_->Identita.empty());
  std::set<std::string> ruoli;
  for (const auto& c : client_->CaselleAsync())
    if (c.Ruolo) ruoli.insert(*c.Ruolo);
  for (const char* r : {"inbox", "drafts", "sent", "trash"}) EXPECT_TRUE(ruoli.count(r)) << r;
  // A wrong password is refused with 401 on both schemes.
  WJmapClient altro(*http_);
  try {
    altro.ConnettiAsync(cyrus_->UrlSessione(), velpeer::CyrusProva::kUtente, "sbagliata");
    ADD_FAILURE() << "connected with a wrong password";
  } catch (const WJmapException& e) {
    EXPECT_EQ(e.Stato(), 401) << e.Messaggio();
  }
}

TEST_F(WJmapCyrusProva, ListaAPagineEModificheDopoArrivoContrassegnoEliminazione) {
  ASSERT_EQ(cyrus_->Riempi("INBOX", 1001), "");
  auto [lista, stato] = client_->TuttiAsync();
  EXPECT_FALSE(stato.empty());
  ASSERT_GE(lista.size(), 1001u);
  std::set<std::string> ids;
  for (const auto& e : lista) ids.insert(e.Id);
  EXPECT_EQ(ids.size(), lista.size());  // nothing arrived meanwhile: no repeats

  // Mail arrives.
  ASSERT_EQ(cyrus_->Aggiungi("INBOX", Messaggio("Arrivato", "arrivato")), "");
  WJmapModifiche m = client_->ModificheAsync(stato);
  ASSERT_EQ(m.Messaggi.size(), 1u);
  EXPECT_TRUE(m.Eliminati.empty());
  EXPECT_NE(m.Stato, stato);
  const WJmapEmail nuovo = m.Messaggi.front();
  EXPECT_FALSE(ids.count(nuovo.Id));
  EXPECT_EQ(nuovo.Caselle, std::vector<std::string>{Ruolo("inbox")});
  const std::string byte = client_->ScaricaAsync(nuovo.BlobId);
  EXPECT_NE(byte.find("Subject: Arrivato\r\n"), std::string::npos) << byte;

  // Flagged, and a keyword that needs JSON Pointer escapes.
  client_->ParolaChiaveAsync(nuovo.Id, "$flagged", true);
  client_->ParolaChiaveAsync(nuovo.Id, "progetto/a~b", true);
  WJmapModifiche m2 = client_->ModificheAsync(m.Stato);
  ASSERT_EQ(m2.Messaggi.size(), 1u);
  std::vector<std::string> parole = m2.Messaggi.front().ParoleChiave;
  std::sort(parole.begin(), parole.end());
  // Cyrus 3.6 takes what follows "keywords/" in a patch path as the keyword itself, without undoing
  // the JSON Pointer escapes the path must carry (the fake server's test checks the path sent).
  // What counts here: the escaped keyword is set as one keyword, and clearing it removes it.
  ASSERT_EQ(parole.size(), 2u);
  EXPECT_EQ(parole[0], "$flagged");
  EXPECT_TRUE(parole[1] == "progetto/a~b" || parole[1] == "progetto~1a~0b") << parole[1];
  client_->ParolaChiaveAsync(nuovo.Id, "progetto/a~b", false);
  EXPECT_EQ(Leggi(nuovo.Id)->ParoleChiave, std::vector<std::string>{"$flagged"});

  // Deleted: only among the destroyed.
  client_->EliminaAsync(nuovo.Id);
  WJmapModifiche m3 = client_->ModificheAsync(m2.Stato);
  EXPECT_EQ(m3.Eliminati, std::vector<std::string>{nuovo.Id});
  EXPECT_TRUE(m3.Messaggi.empty());
  client_->EliminaAsync(nuovo.Id);  // already gone: not a failure
  EXPECT_FALSE(Leggi(nuovo.Id).has_value());
}

TEST_F(WJmapCyrusProva, ScaricamentoALottiUgualeAlloScaricamentoSingolo) {
  // Cyrus reads blobs through Blob/get: the batch path is the one taken.
  ASSERT_TRUE(client_->CapacitaBlob.has_value());
  EXPECT_GT(client_->MaxOggettiGet, 1u);
  const std::string inbox = Ruolo("inbox");
  // Bytes base64 must carry unchanged: 8-bit text, control bytes, and one message larger than a
  // small answer holds.
  std::vector<std::string> corpi = {Messaggio("uno", "l1"), Messaggio("due \xC3\xA8", "l2") + "\x01\x7f\xff\r\n",
                                    Messaggio("tre", "l3") + std::string(300'000, 'x') + "\r\n"};
  for (int i = 0; i < 7; ++i) corpi.push_back(Messaggio("n" + std::to_string(i), "ln" + std::to_string(i)));
  std::vector<std::string> ids;
  for (const auto& c : corpi) ids.push_back(client_->ImportaAsync(c, inbox, {}));
  std::vector<WJmapEmail> lista;
  client_->LeggiAsync(ids, lista, {});
  ASSERT_EQ(lista.size(), corpi.size());
  std::vector<std::pair<std::string, int64_t>> blob;
  std::vector<std::string> attesi;
  for (const auto& e : lista) {
    blob.emplace_back(e.BlobId, e.Dimensione);
    attesi.push_back(client_->ScaricaAsync(e.BlobId));
    EXPECT_EQ(e.Dimensione, static_cast<int64_t>(attesi.back().size()));
  }
  struct Caso {
    const char* nome;
    size_t maxJson;
    size_t maxOggetti;
    bool senzaDimensioni;
    bool soloLotti;  // single downloads made impossible: every blob must come through Blob/get
  };
  for (const Caso& c :
       {Caso{"one request", 32u << 20, 500, false, true}, Caso{"three ids a request", 32u << 20, 3, false, true},
        Caso{"the large one alone", 200'000, 500, false, false}, Caso{"sizes unknown", 32u << 20, 500, true, false}}) {
    SCOPED_TRACE(c.nome);
    WJmapClient k(*http_);
    k.ConnettiAsync(cyrus_->UrlSessione(), velpeer::CyrusProva::kUtente, velpeer::CyrusProva::kPassword);
    k.MaxJson = c.maxJson;
    k.MaxOggettiGet = c.maxOggetti;
    if (c.soloLotti) k.UrlDownload = "http://127.0.0.1:1/{blobId}";
    auto richiesta = blob;
    if (c.senzaDimensioni)
      for (auto& b : richiesta) b.second = 0;
    EXPECT_EQ(k.ScaricaLottoAsync(richiesta), attesi);
  }
  // A blob the server does not have fails as a single download does.
  blob.emplace_back("Gnonesiste0000000000000000000000000000000", 100);
  EXPECT_THROW((void)client_->ScaricaLottoAsync(blob), WJmapException);
}

TEST_F(WJmapCyrusProva, CaselleCreateRinominateSpostamentoEdEliminazione) {
  const std::string padre = client_->CreaCasellaAsync(std::nullopt, "Progetti");
  const std::string figlia = client_->CreaCasellaAsync(padre, "Velastro");
  client_->RinominaCasellaAsync(figlia, "Velastro 2026");
  bool trovata = false;
  for (const auto& c : client_->CaselleAsync()) {
    if (c.Id != figlia) continue;
    trovata = true;
    EXPECT_EQ(c.Nome, "Velastro 2026");
    EXPECT_EQ(c.PadreId, padre);
  }
  EXPECT_TRUE(trovata);
  // The same name twice under one parent is refused.
  try {
    (void)client_->CreaCasellaAsync(padre, "Velastro 2026");
    ADD_FAILURE() << "duplicate mailbox created";
  } catch (const WJmapException& e) {
    EXPECT_EQ(e.Tipo(), "notCreated");
    EXPECT_EQ(e.Messaggio().rfind("casella non creata: ", 0), 0u) << e.Messaggio();
  }

  // Moved: the message ends up in that mailbox only.
  ASSERT_EQ(cyrus_->Aggiungi("INBOX", Messaggio("Da spostare", "spostare")), "");
  auto [lista, stato] = client_->TuttiAsync();
  (void)stato;
  ASSERT_FALSE(lista.empty());
  const std::string id = lista.front().Id;  // newest received
  client_->SpostaAsync(id, figlia);
  EXPECT_EQ(Leggi(id)->Caselle, std::vector<std::string>{figlia});

  // The mailbox goes with the messages only it held.
  client_->EliminaCasellaAsync(figlia);
  EXPECT_FALSE(Leggi(id).has_value());
  // (Destroying it a second time is left to the fake server: Cyrus 3.6 answers 500 there, from a
  // failed internal assertion.)
  client_->EliminaCasellaAsync(padre);
  for (const auto& c : client_->CaselleAsync()) EXPECT_NE(c.Id, padre);
}

TEST_F(WJmapCyrusProva, ImportazioneInBozzeDueVolte) {
  const std::string bozze = Ruolo("drafts");
  const std::string testo = Messaggio("Bozza", "bozza");
  const std::string id = client_->ImportaAsync(testo, bozze, {"$draft", "$seen"});
  auto e = Leggi(id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Caselle, std::vector<std::string>{bozze});
  std::vector<std::string> parole = e->ParoleChiave;
  std::sort(parole.begin(), parole.end());
  EXPECT_EQ(parole, (std::vector<std::string>{"$draft", "$seen"}));
  EXPECT_EQ(client_->ScaricaAsync(e->BlobId), testo);
  // Cyrus derives ids from the content: the same bytes are the same message.
  EXPECT_EQ(client_->ImportaAsync(testo, bozze, {"$draft", "$seen"}), id);
}

TEST_F(WJmapCyrusProva, InvioConIdentitaECopiaInviata) {
  const std::string inviata = Ruolo("sent");
  const std::string testo = Messaggio("Inviato", "inviato");
  const std::string id = client_->InviaAsync(testo, "utente@example.org", {"a@example.org", "b@example.org"}, inviata);
  auto e = Leggi(id);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Caselle, std::vector<std::string>{inviata});
  EXPECT_EQ(e->ParoleChiave, std::vector<std::string>{"$seen"});
  ASSERT_TRUE(veltest::AttendiCondizione([&] { return !smtp_->Busta(1).empty(); }, std::chrono::seconds(30)))
      << smtp_->Registro();
  EXPECT_EQ(smtp_->Busta(1).substr(0, 24), "FROM utente@example.org ");
  EXPECT_NE(smtp_->Busta(1).find("TO a@example.org\nTO b@example.org\n"), std::string::npos) << smtp_->Busta(1);
  EXPECT_NE(smtp_->Messaggio(1).find("Subject: Inviato"), std::string::npos);
}

}  // namespace wjmapcyrus_test
