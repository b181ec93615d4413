// Leaving a mailing list end to end: the one-click request to a loopback HTTPS server (test CA),
// refusals, errors and a server that never answers falling back to the unsubscribe mail (sent to
// aiosmtpd) or to the page; and the remote images of an opened message fetched from a loopback
// server (already held addresses never asked again, non-images left out, a cancelled fetch leaving
// the view as it was).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <condition_variable>
#include <mutex>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/Aiosmtpd.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/peers/ServerHttps.h"

namespace velpostadisiscrizione_peer_test {

bool Loopback(const sockaddr* a, socklen_t) {
  return a->sa_family == AF_INET && reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
}

// A server that answers by path; "/muto" never answers until the test ends.
struct Server {
  // `m` guards `fine`. The mutex, the condition variable and the flag are declared before `https`
  // because its handler uses them: members are destroyed in reverse order, so they outlive the
  // server.
  std::mutex m;
  std::condition_variable cv;
  bool fine = false;
  // Paths not named here, such as "/ok" and "/pagina", keep the default answer, which the accepted
  // case below relies on.
  velpeer::ServerHttps https{[this](const velpeer::RichiestaHttp& r) {
    velpeer::RispostaHttp risposta;
    const std::string p = r.Percorso();
    if (p == "/vietato") risposta.Stato = 403;
    if (p == "/errore") risposta.Stato = 500;
    if (p == "/muto") {
      std::unique_lock lk(m);
      // The wait gives up `m` while it sleeps, so the destructor can take it. The predicate also
      // covers a request that arrives after `fine` was set, which then does not wait.
      cv.wait(lk, [this] { return fine; });
    }
    return risposta;
  }};
  // Runs before the members are destroyed, so a handler still held on "/muto" is let go before
  // `https` goes away. Without it that request would wait for ever.
  ~Server() {
    {
      std::lock_guard lk(m);
      fine = true;
    }
    cv.notify_all();
  }
};

int32_t Salva(VelPosta& posta, const std::string& intestazioni) {
  return posta.Archivio()
      .Salva("io@esempio.test", {"INBOX"}, "From: lista@lista.test\r\nSubject: notizie\r\n" + intestazioni + "\r\nx\r\n", 0,
             WMailFlags::Nessuno, false)
      .Id;
}

}  // namespace velpostadisiscrizione_peer_test

// Runs every case on one engine and one mail server, so `inviate` and the mails at aiosmtpd pile
// up in case order and are checked after the loop.
TEST(VelPostaDisiscrizionePeer, UnClicPostaEPagina) {
  VEL_RICHIEDI_PEER(velpeer::Aiosmtpd::Presente(), "python3-aiosmtpd");
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("openssl").has_value(), "openssl");
  velpostadisiscrizione_peer_test::Server server;
  velpeer::Aiosmtpd smtp;
  ASSERT_TRUE(smtp.Pronto());
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  // The address is the one `Salva` files messages under, which lets the engine find the account
  // that the unsubscribe mail leaves from.
  posta->ImportaAccount({velpostaprova::NuovoAccount("io@esempio.test")});
  WHttp::Opzioni o;
  // The loopback server's certificate comes from the test CA, so the client has to be given that
  // CA to accept it.
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  o.UserAgent = "Velastro/prova";
  // Bounds the "/muto" case: the request is given up after half a second and logged as
  // WTempoScaduto.
  o.TempoRichiesta = std::chrono::milliseconds(500);
  posta->HttpDisiscrizione = std::make_shared<WHttp>(o);
  posta->ConsentiDisiscrizione = &velpostadisiscrizione_peer_test::Loopback;
  // The stand-in of the send path: the unsubscribe mail goes to aiosmtpd.
  std::vector<VelBozza> inviate;
  // Gives nothing when the mail went out, or the text of the refusal, which the "mail rifiutata"
  // case expects back as the outcome's message. The draft is recorded before the refusal, so
  // `inviate` ends with three entries while aiosmtpd receives two.
  posta->InviaDisiscrizione = [&](const VelBozza& b, std::stop_token st) -> std::optional<std::string> {
    inviate.push_back(b);
    if (b.A.starts_with("rifiuta")) return std::string("Il server ha rifiutato il messaggio.");
    WSmtpClient c;
    c.ConnettiAsync("127.0.0.1", smtp.Porta(), WImapSicurezza::Nessuna, st);
    const std::string m = "From: io@esempio.test\r\nTo: " + b.A + "\r\nSubject: " + b.Oggetto + "\r\n\r\n" + b.Testo + "\r\n";
    c.InviaAsync("io@esempio.test", {b.A}, std::span(reinterpret_cast<const uint8_t*>(m.data()), m.size()), st);
    c.QuitAsync(st);
    return std::nullopt;
  };
  // Without this header a link is only a page to open: "solo pagina" leaves it out and expects no
  // request at all.
  const std::string unClic = "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
  auto link = [&](const std::string& percorso) { return server.https.Url(percorso); };
  struct Caso {
    std::string nome;
    std::string intestazioni;
    VelEsitoDisiscrizione atteso;
    size_t richieste;  // one-click requests the server saw
    std::string riga;  // expected log line ("" none)
  };
  // After a failed one-click request a mailto is used if there is one (403 ends in a mail, true);
  // otherwise the link comes back as the page with false (500, or no answer). A link that was
  // never one-click gives the page with true.
  const std::vector<Caso> casi{
      {"accettata", "List-Unsubscribe: <" + link("/ok") + ">\r\n" + unClic,
       {true, "Fatto: 127.0.0.1 ha ricevuto la richiesta di disiscrizione.", std::nullopt}, 1,
       "disiscrizione One-Click da 127.0.0.1: accettata"},
      {"rifiutata con mail", "List-Unsubscribe: <" + link("/vietato") + ">, <mailto:esci@lista.test>\r\n" + unClic,
       {true, "Richiesta di disiscrizione mandata a esci@lista.test.", std::nullopt}, 1,
       "disiscrizione One-Click da 127.0.0.1: rifiutata"},
      {"errore senza mail", "List-Unsubscribe: <" + link("/errore") + ">\r\n" + unClic,
       {false, "Il mittente non ha accettato la richiesta automatica: puoi farlo dalla sua pagina.", link("/errore")}, 1,
       "disiscrizione One-Click da 127.0.0.1: rifiutata"},
      {"server muto", "List-Unsubscribe: <" + link("/muto") + ">\r\n" + unClic,
       {false, "Il mittente non ha accettato la richiesta automatica: puoi farlo dalla sua pagina.", link("/muto")}, 1,
       "disiscrizione One-Click non riuscita: WTempoScaduto"},
      {"solo pagina", "List-Unsubscribe: <" + link("/pagina") + ">\r\n",
       {true, "Il mittente chiede di togliersi dalla sua pagina.", link("/pagina")}, 0, ""},
      {"mail con oggetto", "List-Unsubscribe: <mailto:esci@lista.test?subject=via%20lista+ora>\r\n",
       {true, "Richiesta di disiscrizione mandata a esci@lista.test.", std::nullopt}, 0, ""},
      {"mail rifiutata", "List-Unsubscribe: <mailto:rifiuta@lista.test>\r\n",
       {false, "Il server ha rifiutato il messaggio.", std::nullopt}, 0, ""},
      {"niente", "", {false, "Questa mail non dice come togliersi dalla lista.", std::nullopt}, 0, ""},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    // Drops the requests of the case before, so that `richieste` counts this case alone.
    server.https.Dimentica();
    velprova::RegistroCatturato log;
    const int32_t id = velpostadisiscrizione_peer_test::Salva(*posta, c.intestazioni);
    EXPECT_EQ(posta->DisiscriviAsync(id, {}), c.atteso);
    const auto richieste = server.https.Richieste();
    EXPECT_EQ(richieste.size(), c.richieste);
    for (const auto& r : richieste) {
      EXPECT_EQ(r.Metodo, "POST");
      EXPECT_EQ(r.Corpo, "List-Unsubscribe=One-Click");
      EXPECT_EQ(r.Intestazione("User-Agent"), std::optional<std::string>("Velastro/prova"));
    }
    const auto righe = log.Righe();
    if (!c.riga.empty()) {
      EXPECT_TRUE(std::any_of(righe.begin(), righe.end(), [&](const std::string& r) { return r.find(c.riga) != std::string::npos; }))
          << c.riga;
    }
  }
  // The mails: from the account of the message's folder, subject and text "unsubscribe" by default,
  // the mailto subject decoded.
  ASSERT_EQ(inviate.size(), 3u);
  // Entry 0 comes from "rifiutata con mail", 1 from "mail con oggetto" and 2 from "mail
  // rifiutata".
  EXPECT_EQ(inviate[0].A, "esci@lista.test");
  EXPECT_EQ(inviate[0].Oggetto, "unsubscribe");
  EXPECT_EQ(inviate[0].Testo, "unsubscribe");
  EXPECT_FALSE(inviate[0].AccountId.empty());
  // Both escapes become spaces: "via%20lista+ora" is read as "via lista ora".
  EXPECT_EQ(inviate[1].Oggetto, "via lista ora");
  // Messages at aiosmtpd are counted from 1 here, so 1 and 2 match entries 0 and 1 of `inviate`.
  EXPECT_NE(smtp.Messaggio(1).find("Subject: unsubscribe"), std::string::npos);
  EXPECT_NE(smtp.Messaggio(2).find("Subject: via lista ora"), std::string::npos);
  // A message that is not in the archive.
  try {
    (void)posta->DisiscriviAsync(99999, {});
    ADD_FAILURE();
  } catch (const WNonTrovato& e) {
    EXPECT_EQ(e.Messaggio(), "mail 99999");
  }
}

TEST(VelPostaDisiscrizionePeer, UnClicVersoLaReteLocaleRifiutato) {
  VEL_RICHIEDI_PEER(velpeer::TrovaProgramma("openssl").has_value(), "openssl");
  velpostadisiscrizione_peer_test::Server server;
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  // The CA is set here too, so an untrusted certificate cannot be what stops the request.
  posta->HttpDisiscrizione = std::make_shared<WHttp>(o);
  // No allowance: a link from a mail may not reach this computer.
  const int32_t id = velpostadisiscrizione_peer_test::Salva(
      *posta, "List-Unsubscribe: <" + server.https.Url("/ok") + ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
  const auto e = posta->DisiscriviAsync(id, {});
  EXPECT_FALSE(e.Riuscita);
  EXPECT_EQ(e.Pagina, server.https.Url("/ok"));
  // The refusal comes before any request reaches the server; with no mailto in the message, the
  // link is handed back as the page.
  EXPECT_TRUE(server.https.Richieste().empty());
}

TEST(VelPostaDisiscrizionePeer, ImmaginiRemoteDellaVista) {
  std::atomic<int> richieste{0};
  velpeer::ServerHttps server(
      [&](const velpeer::RichiestaHttp& r) {
        ++richieste;
        velpeer::RispostaHttp risposta;
        if (r.Percorso() == "/pagina") {
          risposta.Intestazioni = {{"Content-Type", "text/html"}};
          risposta.Corpo = "<html></html>";
        } else {
          risposta.Intestazioni = {{"Content-Type", "image/png"}};
          // The path is part of the body, so "/a.png" and "/A.png" get different bytes and a
          // mix-up of the two addresses would show.
          risposta.Corpo = "PNG" + r.Percorso();
        }
        return risposta;
      },
      false);
  velpostaprova::Profilo p;
  auto posta = p.Apri();
  posta->OpzioniImmagini.Consenti = &velpostadisiscrizione_peer_test::Loopback;
  velprova::RegistroCatturato log;
  VelMessaggioVista v;
  const std::vector<std::string> fonti{server.Url("/a.png"), server.Url("/A.png"), server.Url("/pagina")};
  // Keeps hold of the map as it is before the fetch. The comparisons of `prima` and `dopo` tell
  // whether the view has been given another map.
  const auto prima = v.ImmaginiRemote();
  // Three addresses are asked for and two are kept: the text/html answer is not counted.
  EXPECT_EQ(posta->ScaricaImmaginiAsync(v, fonti, {}), 2);
  const auto dopo = v.ImmaginiRemote();
  EXPECT_NE(dopo, prima);
  EXPECT_TRUE(prima->empty());  // the old map was never changed
  ASSERT_EQ(dopo->size(), 2u);
  EXPECT_EQ(dopo->at(server.Url("/A.png")), "PNG/A.png");
  // Asked again: two are held; only the text page is asked for, and yields nothing.
  const int dopoPrima = richieste.load();
  // Both addresses are already in the map, so the call returns 0 and the server's count does not
  // move.
  EXPECT_EQ(posta->ScaricaImmaginiAsync(v, {server.Url("/a.png"), server.Url("/A.png")}, {}), 0);
  EXPECT_EQ(richieste.load(), dopoPrima);
  const auto righe = log.Righe();
  auto contiene = [](const std::string& r, const char* t) { return r.find(t) != std::string::npos; };
  // The log was read after both calls, so a single summary line means the call with nothing to
  // fetch wrote none.
  EXPECT_EQ(std::count_if(righe.begin(), righe.end(), [&](const std::string& r) { return contiene(r, "immagini remote: "); }), 1);
  EXPECT_TRUE(std::any_of(righe.begin(), righe.end(),
                          [&](const std::string& r) { return contiene(r, "immagini remote: 2/3 scaricate"); }));
  // A cancelled fetch leaves the map as it was.
  std::stop_source s;
  // The stop is requested before the call, so the fetch starts out cancelled and the outcome does
  // not depend on timing.
  s.request_stop();
  EXPECT_THROW((void)posta->ScaricaImmaginiAsync(v, {server.Url("/nuova.png")}, s.get_token()), WAnnullato);
  EXPECT_EQ(v.ImmaginiRemote(), dopo);
}
