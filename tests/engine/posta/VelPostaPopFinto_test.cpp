// The POP3 pass against a scripted server on loopback, for what Dovecot will not do: a listing that
// leaves out messages the server still holds.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/ServerFinto.h"

using namespace std::chrono_literals;

namespace velpostapopfinto_test {

// A mailbox of (unique id, message) the test changes between passes; with `muta` set, the listing
// leaves every message out while RETR still gives them.
struct Casella {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> messaggi;
  bool muta = false;
};

void Server(velpeer::Canale& c, Casella& casella) {
  c.Invia("+OK pronto\r\n");
  for (;;) {
    auto riga = c.LeggiRiga(120s);
    if (!riga) return;
    const std::string comando = riga->substr(0, riga->find(' '));
    std::lock_guard lk(casella.m);
    const auto& m = casella.messaggi;
    if (comando == "CAPA") {
      c.Invia("+OK elenco\r\nUSER\r\nUIDL\r\n.\r\n");
    } else if (comando == "USER" || comando == "PASS" || comando == "NOOP" || comando == "DELE" || comando == "RSET") {
      c.Invia("+OK\r\n");
    } else if (comando == "STAT") {
      c.Invia("+OK " + std::to_string(casella.muta ? 0 : m.size()) + " 0\r\n");
    } else if (comando == "UIDL" || comando == "LIST") {
      std::string r = "+OK\r\n";
      if (!casella.muta)
        for (size_t i = 0; i < m.size(); ++i)
          r += std::to_string(i + 1) + " " + (comando == "UIDL" ? m[i].first : std::to_string(m[i].second.size())) + "\r\n";
      c.Invia(r + ".\r\n");
    } else if (comando == "RETR") {
      const size_t n = std::stoul(riga->substr(5));
      if (n < 1 || n > m.size()) {
        c.Invia("-ERR nessun messaggio\r\n");
        continue;
      }
      c.Invia("+OK\r\n" + m[n - 1].second + ".\r\n");
    } else if (comando == "QUIT") {
      c.Invia("+OK ciao\r\n");
      return;
    } else {
      c.Invia("-ERR sconosciuto\r\n");
    }
  }
}

std::string Mail(int n) {
  return "From: Mittente <m@esempio.test>\r\nSubject: Messaggio " + std::to_string(n) + "\r\nMessage-ID: <" +
         std::to_string(n) + "@esempio.test>\r\n\r\nMARCATORE-" + std::to_string(n) + "\r\n";
}

// Mail left on the server, listed once with nothing in it and then listed again whole: each
// message is stored once, and the ids known stay known through the empty listing.
TEST(VelPostaPopFinto, AnEmptyListingOfMailLeftOnTheServerForgetsNothingAndTakesNothingTwice) {
  Casella casella;
  casella.messaggi = {{"uid-a", Mail(1)}, {"uid-b", Mail(2)}};
  velpeer::ServerFinto server([&](velpeer::Canale& c) { Server(c, casella); });

  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  VelAccount account = velpostaprova::NuovoAccount("pop@esempio.test", "127.0.0.1");
  account.Protocollo = VelProtocollo::Pop3;
  account.ServerImap = "127.0.0.1";
  account.PortaImap = server.Porta();
  account.Sicurezza = WImapSicurezza::Nessuna;
  account.CredenzialiSenzaTls = true;
  account.Utente = "pop";
  account.LasciaSulServer = true;
  posta->Salva(account, "segreto");
  auto oggetti = [&] {
    const std::string inbox = posta->Archivio().Cartella(account.Indirizzo, {"INBOX"});
    std::multiset<std::string> out;
    for (const auto& r : posta->Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == inbox; }))
      out.insert(r.Oggetto);
    return out;
  };
  const std::multiset<std::string> due{"Messaggio 1", "Messaggio 2"};

  posta->SincronizzaPopAsync(account, "segreto", {});
  ASSERT_EQ(posta->Problema(account.Id), std::nullopt);
  ASSERT_EQ(oggetti(), due);

  {
    std::lock_guard lk(casella.m);
    casella.muta = true;
  }
  posta->SincronizzaPopAsync(account, "segreto", {});
  EXPECT_EQ(posta->Problema(account.Id), std::nullopt);
  EXPECT_EQ(posta->LeggiUidPop(account).size(), 2u);

  {
    std::lock_guard lk(casella.m);
    casella.muta = false;
    casella.messaggi.push_back({"uid-c", Mail(3)});
  }
  posta->SincronizzaPopAsync(account, "segreto", {});
  EXPECT_EQ(oggetti(), (std::multiset<std::string>{"Messaggio 1", "Messaggio 2", "Messaggio 3"}));

  // A message the server no longer lists beside others is forgotten as before.
  {
    std::lock_guard lk(casella.m);
    casella.messaggi.erase(casella.messaggi.begin());
  }
  posta->SincronizzaPopAsync(account, "segreto", {});
  const auto noti = posta->LeggiUidPop(account);
  EXPECT_EQ(noti.size(), 2u);
  EXPECT_FALSE(noti.count("uid-a"));
}

}  // namespace velpostapopfinto_test
