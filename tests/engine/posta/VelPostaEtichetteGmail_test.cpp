// Labels and replays against a scripted IMAP server where Dovecot will not do: Gmail's labels
// (X-GM-EXT-1) through the engine's translation, the one-time carry of labels to Gmail, and refusals
// the server may lift later against refusals for good.

#include <gtest/gtest.h>

#include <functional>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/imap/WImapClient.h"
#include "mail/store/WMailStore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/ImapFinto.h"
#include "tests/peers/ServerFinto.h"

namespace velpostaetichettegmail_test {

const std::string kIo = "io@gmail.esempio";

using Risponditore = std::function<std::string(const std::string& tag, const std::string& resto)>;

// The scripted server, which also opens every folder (UIDVALIDITY 7) and hands the rest to `r`.
std::function<void(velpeer::Canale&)> Copione(const std::string& capacita, Risponditore r) {
  return velpeer::CopioneImap(capacita, [r](const std::string& tag, const std::string& resto) -> std::optional<std::string> {
    if (resto.rfind("SELECT", 0) == 0 || resto.rfind("EXAMINE", 0) == 0)
      return "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] uid\r\n" + tag + " OK [READ-WRITE] fatto\r\n";
    return r(tag, resto);
  });
}

struct Banco {
  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta = profilo.Apri();
  VelAccount account;
  std::string inbox;

  explicit Banco(int porta) {
    account = velpostaprova::NuovoAccount(kIo, "127.0.0.1");
    account.PortaImap = porta;
    account.Sicurezza = WImapSicurezza::Nessuna;
    posta->Salva(account, "segreta");
    inbox = posta->Archivio().Cartella(kIo, {"INBOX"});
    WImapSync::ScriviStato(posta->Archivio().PercorsoAssoluto(inbox) / WImapSync::NomeFileStato, "INBOX",
                           std::nullopt, "/", 7, 5);
  }
  int32_t Salva(uint32_t uid, std::vector<std::string> etichette) {
    return posta->Archivio().Salva(kIo, {"INBOX"}, "Subject: x\r\n\r\ny\r\n", uid, WMailFlags::Nessuno, false, etichette).Id;
  }
};

std::vector<std::string> Store(const velpeer::ServerFinto& srv) {
  std::vector<std::string> out;
  for (const auto& r : srv.Ricevute()) {
    auto i = r.find("UID STORE");
    if (i != std::string::npos) out.push_back(r.substr(i));
  }
  return out;
}

TEST(VelPostaEtichetteGmail, TraduzioneEPortataUnaVolta) {
  velpeer::ServerFinto srv(Copione("IMAP4rev1 UIDPLUS X-GM-EXT-1", [](const std::string& tag, const std::string&) {
    return tag + " OK fatto\r\n";
  }));
  Banco b(srv.Porta());
  auto def = VelEtichette::Predefinite();
  def.push_back({"viaggi", "Vacanze", "#123456"});
  b.posta->ImpostaEtichette(def);

  // The translation both ways, read from the definitions when it runs.
  WImapClient nudo;
  WImapSync sync(nudo, b.posta->Archivio(), kIo);
  b.posta->EtichetteGmail(sync);
  EXPECT_EQ(sync.EtichettaDaGmail("importante"), "$label1");
  EXPECT_EQ(sync.EtichettaDaGmail("VACANZE"), "viaggi");
  EXPECT_EQ(sync.EtichettaDaGmail("Sconosciuta"), "Sconosciuta");
  EXPECT_EQ(sync.EtichettaPerGmail("$LABEL4"), "Da fare");
  EXPECT_EQ(sync.EtichettaPerGmail("viaggi"), "Vacanze");
  EXPECT_EQ(sync.EtichettaPerGmail("altro"), "altro");

  // Labels put on before the translation reach Gmail once.
  const int32_t id = b.Salva(5, {"$label1", "viaggi"});
  (void)b.Salva(0, {"$label2"});  // no server copy
  WImapClient client;
  client.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, {});
  client.LoginAsync("io", "p", {});
  ASSERT_TRUE(client.Gmail());
  VelAccount copia = *b.posta->AccountDaId(b.account.Id);
  b.posta->PortaEtichetteSuGmail(copia, client);
  EXPECT_TRUE(copia.EtichetteSuGmail);
  EXPECT_TRUE(b.posta->AccountDaId(b.account.Id)->EtichetteSuGmail);
  EXPECT_TRUE(VelAccounts::Carica(b.profilo.FileAccount())[0].EtichetteSuGmail);
  b.posta->PortaEtichetteSuGmail(copia, client);  // once only
  EXPECT_EQ(b.posta->Archivio().Azioni().Tutte().size(), 2u);
  client.LogoutAsync({});

  // A label put on by the user goes up as a Gmail label under its shown name.
  b.posta->Etichetta({id}, "$label4", true, "Da fare");
  b.posta->InviaAzioniAsync({});
  EXPECT_TRUE(b.posta->Archivio().Azioni().Tutte().empty());
  EXPECT_EQ(Store(srv), (std::vector<std::string>{"UID STORE 5 +X-GM-LABELS (\"Importante\")",
                                                  "UID STORE 5 +X-GM-LABELS (\"Vacanze\")",
                                                  "UID STORE 5 +X-GM-LABELS (\"Da fare\")"}))
      << ::testing::PrintToString(srv.Ricevute());
}

TEST(VelPostaEtichetteGmail, NonGmailNonPortaNulla) {
  velpeer::ServerFinto srv(Copione("IMAP4rev1", [](const std::string& tag, const std::string&) {
    return tag + " OK fatto\r\n";
  }));
  Banco b(srv.Porta());
  (void)b.Salva(5, {"$label1"});
  WImapClient client;
  client.ConnettiAsync("127.0.0.1", srv.Porta(), WImapSicurezza::Nessuna, {});
  client.LoginAsync("io", "p", {});
  VelAccount copia = *b.posta->AccountDaId(b.account.Id);
  b.posta->PortaEtichetteSuGmail(copia, client);
  EXPECT_FALSE(copia.EtichetteSuGmail);
  EXPECT_TRUE(b.posta->Archivio().Azioni().Tutte().empty());
}

TEST(VelPostaEtichetteGmail, RifiutoPassaggeroTieneRifiutoDefinitivoScarta) {
  std::string risposta = "NO [INUSE] occupato";
  velpeer::ServerFinto srv(Copione("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r) {
    if (r.rfind("UID STORE", 0) == 0) return tag + " " + risposta + "\r\n";
    return tag + " OK fatto\r\n";
  }));
  Banco b(srv.Porta());
  const int32_t id = b.Salva(5, {});
  b.posta->CambiaFlag({id}, WMailFlags::Letto, true, std::nullopt);
  velprova::RegistroCatturato log;
  b.posta->InviaAzioniAsync({});
  EXPECT_EQ(b.posta->Archivio().Azioni().Tutte().size(), 1u);
  risposta = "NO [CANNOT] mai";
  b.posta->InviaAzioniAsync({});
  EXPECT_TRUE(b.posta->Archivio().Azioni().Tutte().empty());
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": azione scartata dal server: ")) << ::testing::PrintToString(righe);
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": 1 modifiche portate sul server"));
}

}  // namespace velpostaetichettegmail_test
