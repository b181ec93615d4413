// A feed's refresh killed (SIGKILL) at random points, the feed served over https on loopback: each
// restart finds every item it stored once, and the next refresh brings the rest, nothing twice and
// nothing lost. VELASTRO_PROVE_UCCISIONI sets the number of kills (12 by default).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>

#include "engine/posta/VelPosta.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaCrashProva.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace velpostafeedcrash_test {

// The .test domain is reserved and has no public DNS entry, so this address answers only through
// the ConnettiA mapping that Apri receives.
constexpr const char* kUrl = "https://notizie.example.test/feed.rss";

// Opens the engine on the profile under dir. The parent test and the child process both come
// through here with the same certificate file and the same mapping, so they work on the same files
// and reach the same server.
std::unique_ptr<VelPosta> Apri(const std::filesystem::path& dir, velpostaprova::SegretiProva& segreti,
                               const std::string& ca, const std::string& connetti) {
  WHttp::Opzioni h;
  h.FileCa = ca;
  h.ConnettiA = {connetti};
  VelPosta::Opzioni o;
  o.HttpFeed = std::make_shared<WHttp>(h);
  return std::make_unique<VelPosta>(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
}

// Subject → how many times the feed's folder holds it.
std::map<std::string, int> Oggetti(VelPosta& posta) {
  // Subjects tell the items apart because the server gives each one its own title. An item stored
  // twice shows as a count of 2 under one key, not as a second key.
  std::map<std::string, int> r;
  const auto feed = posta.FeedSeguiti();
  if (feed.empty()) return r;
  const std::string cartella = posta.CartellaFeed(feed.front().Nome);
  for (const auto& x : posta.Archivio().Tabella().Dove([&](const WMailRecord& m) { return m.Cartella == cartella; }))
    ++r[x.Oggetto];
  return r;
}

}  // namespace velpostafeedcrash_test

// Run by the test below in a process of its own: one forced refresh of the profile's feeds.
TEST(DISABLED_FeedFiglio, Aggiorna) {
  using namespace velpostafeedcrash_test;
  velpostaprova::SegretiProva segreti;
  // The parent must set all three variables: a missing one gives a null pointer, from which
  // neither a path nor a string may be built.
  auto posta = Apri(std::getenv("VELFEED_PROFILO"), segreti, std::getenv("VELFEED_CA"), std::getenv("VELFEED_CONNETTI"));
  (void)posta->AggiornaNotizieAsync(true, {});
  posta->Dispose();
}

TEST(VelPostaFeedCrash, UnAggiornamentoUccisoNonPerdeNeRaddoppiaLeVoci) {
  using namespace velpostafeedcrash_test;
  // Atomic because the server's handler reads it while the test thread raises it.
  std::atomic<int> voci{0};
  velpeer::ServerHttps server{[&](const velpeer::RichiestaHttp& r) -> velpeer::RispostaHttp {
    if (r.Percorso() != "/feed.rss") return {404, {}, ""};
    std::string s = "<rss version=\"2.0\"><channel><title>Uccisioni</title><link>https://notizie.example.test/</link>";
    // Guids and titles depend only on the number, so the document grows at its end and older items
    // keep their identity from one answer to the next.
    for (int i = 1; i <= voci; ++i)
      s += "<item><guid>voce-" + std::to_string(i) + "</guid><title>Voce " + std::to_string(i) +
           "</title><description>&lt;p&gt;testo " + std::to_string(i) + "&lt;/p&gt;</description></item>";
    return {200, {{"Content-Type", "application/rss+xml"}}, s + "</channel></rss>"};
  }};
  const std::string ca = velpeer::CaProva::Condivisa().Ca.string();
  const std::string connetti = "notizie.example.test:443:127.0.0.1:" + std::to_string(server.Porta());
  veltest::CartellaTemporanea tmp;
  const std::filesystem::path dir = tmp.Percorso();
  {
    velpostaprova::SegretiProva segreti;
    auto posta = Apri(dir, segreti, ca, connetti);
    // Added while voci is still 0, so the feed is followed with no items and all of them arrive
    // through refreshes.
    const auto esito = posta->AggiungiFeedAsync(kUrl, {});
    ASSERT_TRUE(esito.Nome) << esito.ToString();
    posta->Dispose();
  }
  int prove = 12;
  // A value of 0, or text that is no number, still gives one round.
  if (const char* v = std::getenv("VELASTRO_PROVE_UCCISIONI")) prove = std::max(1, std::atoi(v));
  std::mt19937 caso(std::random_device{}());
  const auto registro = dir / "figlio.log";
  int uccisi = 0;
  velpostacrashprova::UccisioniACaso(
      prove, caso, 300, 80, [&](int quanti) { voci += quanti; },
      [&](std::optional<std::chrono::milliseconds> uccidiDopo) {
        return velpostacrashprova::FiglioCrash(
            "DISABLED_FeedFiglio.Aggiorna",
            {{"VELFEED_PROFILO", dir.string()}, {"VELFEED_CA", ca}, {"VELFEED_CONNETTI", connetti}}, registro,
            uccidiDopo);
      },
      registro,
      [&](int giro) {
        SCOPED_TRACE("uccisione " + std::to_string(giro));
        velpostaprova::SegretiProva segreti;
        auto posta = Apri(dir, segreti, ca, connetti);
        // What the killed refresh stored is there once.
        for (const auto& [oggetto, n] : Oggetti(*posta)) EXPECT_EQ(n, 1) << oggetto;
        // The next refresh brings the rest.
        (void)posta->AggiornaNotizieAsync(true, {});
        const auto dopo = Oggetti(*posta);
        // With voci at 5 the map must have five keys, so nothing is missing or extra. The loop
        // below then finds "Voce 1" to "Voce 5" with a count of 1 each, which rules out duplicates
        // that the size alone would hide.
        ASSERT_EQ(static_cast<int>(dopo.size()), voci.load());
        for (int k = 1; k <= voci; ++k) {
          const auto it = dopo.find("Voce " + std::to_string(k));
          ASSERT_NE(it, dopo.end()) << k;
          EXPECT_EQ(it->second, 1) << k;
        }
        // The feed list must survive the kill too: still one feed, with no problem left by the
        // refresh just made.
        ASSERT_EQ(posta->FeedSeguiti().size(), 1u);
        EXPECT_EQ(posta->FeedSeguiti().front().Problema, std::nullopt);
        posta->Dispose();
      },
      uccisi);
  // Without at least one child really killed, the rounds above would prove nothing.
  EXPECT_GT(uccisi, 0);
}
