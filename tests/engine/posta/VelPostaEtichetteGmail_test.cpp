// Labels and replays against a scripted IMAP server where Dovecot will not do: Gmail's labels
// (X-GM-EXT-1) through the engine's translation, the one-time carry of labels to Gmail, refusals
// the server may lift later against refusals for good, and a server whose FETCH answers, tagged
// OK, leave a message out, or announce one larger than any the program takes.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WMailAzioni.h"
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
  static VelPosta::Opzioni ConOrologio(std::shared_ptr<const WOrologio> orologio) {
    VelPosta::Opzioni o;
    o.Orologio = std::move(orologio);
    return o;
  }
  velpostaprova::Profilo profilo;
  // The clock of the retry waits: it moves only when a test moves it.
  std::shared_ptr<WOrologioFinto> orologio = std::make_shared<WOrologioFinto>(WOrologio::Sistema().UtcTicks());
  std::unique_ptr<VelPosta> posta = profilo.Apri(ConOrologio(orologio));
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
  ASSERT_EQ(b.posta->Archivio().Azioni().Tutte().size(), 1u);
  EXPECT_EQ(b.posta->Archivio().Azioni().Tutte()[0].Tentativi, 1);
  risposta = "NO [CANNOT] mai";
  // Tried again once its wait is over.
  b.orologio->Avanza(std::chrono::seconds(WMailAzione::Attesa(1)));
  b.posta->InviaAzioniAsync({});
  EXPECT_TRUE(b.posta->Archivio().Azioni().Tutte().empty());
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": azione scartata dal server: ")) << ::testing::PrintToString(righe);
  EXPECT_TRUE(velprova::Contiene(righe, kIo + ": 1 modifiche portate sul server"));
}

}  // namespace velpostaetichettegmail_test

// The engine's own passes over a server that leaves message 2 out of every body fetch of its
// first passes, answers tagged OK, while message 3 is flagged on the server after the first: 1 and
// 3 are stored, each pass says what is missing, and the pass after the server begins to deliver
// brings message 2, once, however late. While 2 is waited for, the flags of 3 above it stay as
// they were; once it is no longer waited for (after GiriMancanti passes, with a log line) they
// follow the server, and 2 is still asked for on every pass. Each pass runs in an engine opened
// afresh on the profile, as after a process killed between passes.
TEST(VelPostaFetchOk, MessaggioTaciutoArrivaAlGiroDopo) {
  struct Caso {
    const char* nome;
    int giriTaciuti;  // passes, from the first, whose body fetches leave message 2 out
    int giri;         // passes run
  };
  const Caso casi[] = {{"arrives on the second pass", 1, 3},
                       {"arrives on the sixth pass", 5, 7},
                       {"never delivered", 1000, WImapSync::GiriMancanti + 3}};
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    const std::string mail[] = {"", "Subject: uno\r\nMessage-ID: <1@x>\r\n\r\na\r\n",
                                "Subject: due\r\nMessage-ID: <2@x>\r\n\r\nb\r\n",
                                "Subject: tre\r\nMessage-ID: <3@x>\r\n\r\nc\r\n"};
    std::atomic<int> giro{1};
    velpeer::ServerFinto srv(velpeer::CopioneImap("IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r)
                                                                            -> std::optional<std::string> {
      if (r.rfind("LIST", 0) == 0) return "* LIST (\\HasNoChildren) \"/\" INBOX\r\n" + tag + " OK fatto\r\n";
      if (r.rfind("SELECT", 0) == 0 || r.rfind("EXAMINE", 0) == 0)
        return "* 3 EXISTS\r\n* OK [UIDVALIDITY 7] uid\r\n* OK [UIDNEXT 4] prossimo\r\n" + tag + " OK fatto\r\n";
      if (r.rfind("UID SEARCH UID ", 0) == 0) {
        const std::string insieme = r.substr(15);
        std::string s = "* SEARCH";
        if (insieme.find('*') != std::string::npos) {
          for (uint32_t u = std::min<uint32_t>(static_cast<uint32_t>(std::stoul(insieme)), 3); u <= 3; ++u)
            s += " " + std::to_string(u);
        } else {
          for (uint32_t u : WImapClient::EspandiInsieme(insieme))
            if (u >= 1 && u <= 3) s += " " + std::to_string(u);
        }
        return s + "\r\n" + tag + " OK fatto\r\n";
      }
      if (r.rfind("UID FETCH ", 0) == 0) {
        const std::string insieme = r.substr(10, r.find(' ', 10) - 10);
        const bool corpo = r.find("BODY.PEEK[]") != std::string::npos;
        std::string s;
        for (uint32_t u = 1; u <= 3; ++u) {
          const bool chiesto = insieme == "1:3" || insieme == "1:*" || insieme == std::to_string(u) ||
                               insieme.find(std::to_string(u)) != std::string::npos;
          if (!chiesto || (u == 2 && corpo && giro <= caso.giriTaciuti)) continue;
          s += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS (" +
               (u == 3 && giro > 1 ? "\\Flagged" : "") + ") RFC822.SIZE " + std::to_string(mail[u].size());
          if (corpo) s += " BODY[] {" + std::to_string(mail[u].size()) + "}\r\n" + mail[u];
          s += ")\r\n";
        }
        return s + tag + " OK fatto\r\n";
      }
      return tag + " OK fatto\r\n";
    }));
    velpostaprova::Profilo profilo;
    VelAccount account = velpostaprova::NuovoAccount("io@esempio.test", "127.0.0.1");
    account.PortaImap = srv.Porta();
    account.Sicurezza = WImapSicurezza::Nessuna;
    profilo.Apri()->Salva(account, "segreta");
    velprova::RegistroCatturato log;
    const std::string corpo2 = "UID FETCH 2 (UID FLAGS RFC822.SIZE BODY.PEEK[])";
    size_t letti = 0;
    for (giro = 1; giro <= caso.giri; ++giro) {
      const int g = giro;
      SCOPED_TRACE(g);
      auto posta = profilo.Apri();
      posta->SincronizzaTuttoAsync({}, false);
      ASSERT_FALSE(posta->Problema(account.Id).has_value()) << *posta->Problema(account.Id);
      std::multiset<std::string> oggetti;
      bool tre = false;
      for (const auto& r : posta->Archivio().Tabella().Tutti()) {
        oggetti.insert(r.Oggetto);
        if (r.Oggetto == "tre") tre = HaFlag(r.Flag, WMailFlags::Contrassegnato);
      }
      const bool taciuto = g <= caso.giriTaciuti;
      EXPECT_EQ(oggetti, taciuto ? (std::multiset<std::string>{"uno", "tre"})
                                 : (std::multiset<std::string>{"uno", "due", "tre"}));
      // Held back by 2 while it is waited for; aligned with the server once it is not (or is here).
      EXPECT_EQ(tre, g > 1 && (!taciuto || g >= WImapSync::GiriMancanti));
      const std::string inbox = posta->Archivio().Cartella("io@esempio.test", {"INBOX"});
      const auto cartella = posta->Archivio().PercorsoAssoluto(inbox);
      EXPECT_EQ(WImapSync::LeggiStato(cartella / WImapSync::NomeFileStato).Ultimo,
                taciuto && g < WImapSync::GiriMancanti ? 1u : 3u);
      EXPECT_EQ(std::filesystem::exists(cartella / WImapSync::NomeFileMancanti), taciuto);
      // What this pass asked of message 2's body: twice while waited for, once when no longer
      // waited for or when it arrives late, never after it is here.
      const auto ricevute = srv.Ricevute();
      const auto chieste = std::count_if(ricevute.begin() + static_cast<std::ptrdiff_t>(letti), ricevute.end(),
                                         [&](const std::string& r) { return r.ends_with(" " + corpo2); });
      letti = ricevute.size();
      const bool arriva = g == caso.giriTaciuti + 1;
      EXPECT_EQ(chieste, (g == 1 || arriva) ? 1 : taciuto ? (g > WImapSync::GiriMancanti ? 1 : 2) : 0);
    }
    const auto righe = log.Righe();
    EXPECT_TRUE(velprova::Contiene(righe, "io@esempio.test: INBOX: 2 nuovi, 0 flag, 0 tolti, 1 non consegnati dal server"))
        << ::testing::PrintToString(righe);
    const auto quante = [&](const std::string& t) {
      return std::count_if(righe.begin(), righe.end(), [&](const std::string& r) { return r.find(t) != std::string::npos; });
    };
    const bool oltre = caso.giriTaciuti >= WImapSync::GiriMancanti;
    EXPECT_EQ(quante(": INBOX: messaggio uid 2 non consegnato dal server per " +
                     std::to_string(WImapSync::GiriMancanti) +
                     " giri: la cartella non lo attende piu', lo si richiede a ogni giro"),
              oltre ? 1 : 0)
        << ::testing::PrintToString(righe);
    EXPECT_EQ(quante("non consegnati dal server"), std::min(caso.giriTaciuti, caso.giri));
    EXPECT_EQ(quante(", 1 non piu' attesi"), oltre ? std::min(caso.giriTaciuti, caso.giri) - WImapSync::GiriMancanti + 1 : 0);
  }
}

namespace velpostaetichettegmail_test {

// Messages whose bodies the server announces larger than any the program takes (a hostile server,
// or a literal it never ends), three in a row: each connection that meets one is given up, as it
// must be, but only those messages are held back; the others of their batch arrive, and they are
// asked for again on the next pass.
TEST(VelPostaFetchOk, UnMessaggioOltreIlLimiteTrattieneSoloSeStesso) {
  const std::vector<std::string> mail = {"",
                                         "Subject: uno\r\nMessage-ID: <1@x>\r\n\r\na\r\n",
                                         "Subject: due\r\nMessage-ID: <2@x>\r\n\r\nb\r\n",
                                         "Subject: tre\r\nMessage-ID: <3@x>\r\n\r\nc\r\n",
                                         "Subject: quattro\r\nMessage-ID: <4@x>\r\n\r\nd\r\n",
                                         "Subject: cinque\r\nMessage-ID: <5@x>\r\n\r\ne\r\n"};
  const std::set<uint32_t> enormi{2, 3, 4};
  const int64_t enorme = WImapLimiti{}.LetteraleMassimo + 1;
  velpeer::ServerFinto srv(velpeer::CopioneImap(
      "IMAP4rev1 UIDPLUS", [&](const std::string& tag, const std::string& r) -> std::optional<std::string> {
        if (r.rfind("LIST", 0) == 0) return "* LIST (\\HasNoChildren) \"/\" INBOX\r\n" + tag + " OK fatto\r\n";
        if (r.rfind("SELECT", 0) == 0 || r.rfind("EXAMINE", 0) == 0)
          return "* 5 EXISTS\r\n* OK [UIDVALIDITY 7] uid\r\n* OK [UIDNEXT 6] prossimo\r\n" + tag + " OK fatto\r\n";
        if (r.rfind("UID SEARCH UID ", 0) == 0) {
          std::string s = "* SEARCH";
          for (uint32_t u = static_cast<uint32_t>(std::stoul(r.substr(15))); u <= 5; ++u) s += " " + std::to_string(u);
          return s + "\r\n" + tag + " OK fatto\r\n";
        }
        if (r.rfind("UID FETCH ", 0) == 0) {
          const std::string insieme = r.substr(10, r.find(' ', 10) - 10);
          const bool corpo = r.find("BODY.PEEK[]") != std::string::npos;
          std::string s;
          for (uint32_t u : WImapClient::EspandiInsieme(insieme)) {
            if (u < 1 || u > 5) continue;
            s += "* " + std::to_string(u) + " FETCH (UID " + std::to_string(u) + " FLAGS () RFC822.SIZE " +
                 std::to_string(mail[u].size());
            if (corpo && enormi.count(u)) return s + " BODY[] {" + std::to_string(enorme) + "}\r\n";
            if (corpo) s += " BODY[] {" + std::to_string(mail[u].size()) + "}\r\n" + mail[u];
            s += ")\r\n";
          }
          return s + tag + " OK fatto\r\n";
        }
        return tag + " OK fatto\r\n";
      }));
  velpostaprova::Profilo profilo;
  VelAccount account = velpostaprova::NuovoAccount("io@esempio.test", "127.0.0.1");
  account.PortaImap = srv.Porta();
  account.Sicurezza = WImapSicurezza::Nessuna;
  profilo.Apri()->Salva(account, "segreta");
  for (int giro = 1; giro <= 2; ++giro) {
    SCOPED_TRACE(giro);
    auto posta = profilo.Apri();
    try {
      posta->SincronizzaTuttoAsync({}, false);
    } catch (const WErrore& e) {
      ADD_FAILURE() << e.what();
    }
    std::multiset<std::string> oggetti;
    for (const auto& r : posta->Archivio().Tabella().Tutti()) oggetti.insert(r.Oggetto);
    EXPECT_EQ(oggetti, (std::multiset<std::string>{"uno", "cinque"}));
    EXPECT_EQ(posta->Problema(account.Id), std::nullopt);
    const auto cartella = posta->Archivio().PercorsoAssoluto(posta->Archivio().Cartella("io@esempio.test", {"INBOX"}));
    EXPECT_EQ(WImapSync::LeggiStato(cartella / WImapSync::NomeFileStato).Ultimo, 1u);
  }
  // Each asked for alone once on each pass.
  const auto ricevute = srv.Ricevute();
  for (uint32_t u : enormi)
    EXPECT_EQ(
        std::count_if(ricevute.begin(), ricevute.end(),
                      [&](const std::string& r) {
                        return r.ends_with(" UID FETCH " + std::to_string(u) + " (UID FLAGS RFC822.SIZE BODY.PEEK[])");
                      }),
        2)
        << u;
}

}  // namespace velpostaetichettegmail_test
