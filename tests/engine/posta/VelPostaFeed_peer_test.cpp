// Feeds in the engine against HTTP servers on loopback: Python's static file server (discovery in a
// page, Last-Modified and 304, the size cap, names) and the test's own server (a bare host name
// over https, Mastodon handles, entity tags, the 30-minute rhythm and the refresh gate).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelInfo.h"
#include "groupware/feed/WFeedScarico.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerCartella.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"

namespace velpostafeed_peer_test {

using velpostaprova::Profilo;

std::string Rss(const std::string& titolo, int da, int a) {
  std::string s = "<rss version=\"2.0\"><channel><title>" + titolo + "</title><link>https://example.test/</link>";
  for (int i = da; i <= a; ++i)
    s += "<item><guid>voce-" + std::to_string(i) + "</guid><title>Voce " + std::to_string(i) +
         "</title><description>&lt;p&gt;testo&lt;/p&gt;</description></item>";
  return s + "</channel></rss>";
}

int InCartella(VelPosta& posta, const std::string& cartella) {
  return static_cast<int>(
      posta.Archivio().Tabella().Dove([&](const WMailRecord& r) { return r.Cartella == cartella; }).size());
}

// A file's new content with a modification time `secondi` later than before, so the server's
// Last-Modified changes even within one second.
void Riscrivi(const std::filesystem::path& f, const std::string& testo, int secondi) {
  const auto prima = std::filesystem::last_write_time(f);
  veltest::ScriviFile(f, testo);
  std::filesystem::last_write_time(f, prima + std::chrono::seconds(secondi));
}

TEST(VelPostaFeedCartella, DiscoveryNamesAndFailures) {
  VEL_RICHIEDI_PEER(velpeer::ServerCartella::Disponibile(), "python3 http.server");
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "index.html",
                      "<html><head><link rel=\"stylesheet\" href=\"s.css\">"
                      "<link rel='alternate' type='application/rss+xml' href='/feed.xml'>"
                      "<link rel=\"alternate\" type=\"application/atom+xml\" href=\"atom.xml\"></head></html>");
  // A byte-order mark and blank lines before "<rss".
  veltest::ScriviFile(dir / "feed.xml", "\xEF\xBB\xBF\r\n\n  " + Rss("Notizie &amp;amp; Co", 1, 3));
  veltest::ScriviFile(dir / "copia.xml", Rss("NOTIZIE &amp; CO", 1, 2));
  veltest::ScriviFile(dir / "punti.xml", Rss("..", 1, 1));
  // Atom entries without id and link have no identity and are never stored.
  veltest::ScriviFile(dir / "senzaid.xml",
                      "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Senza</title><entry><title>x</title></entry>"
                      "</feed>");
  veltest::ScriviFile(dir / "nessuno.html", "<html><head><title>niente</title></head></html>");
  veltest::ScriviFile(dir / "rotto.xml", "<?xml version=\"1.0\"?><html><body/></html>");
  veltest::ScriviFile(dir / "grande.xml", "<rss>" + std::string(WFeedScarico::kCorpoMassimo, ' ') + "</rss>");
  velpeer::ServerCartella server(dir.Percorso());
  ASSERT_TRUE(server.Pronto());
  Profilo p;
  auto posta = p.Apri();
  const VelEsitoFeed primo = posta->AggiungiFeedAsync(server.Url("/index.html"), {});
  EXPECT_EQ(primo, (VelEsitoFeed{"Notizie & Co", std::nullopt, 3}));
  ASSERT_EQ(posta->FeedSeguiti().size(), 1u);
  EXPECT_EQ(posta->FeedSeguiti()[0].Url, server.Url("/feed.xml"));
  EXPECT_EQ(InCartella(*posta, posta->CartellaFeed("Notizie & Co")), 3);
  // The same feed in other letter case is already followed.
  std::string maiuscolo = server.Url("/feed.xml");
  for (size_t i = 0; i < 4; ++i)
    maiuscolo[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(maiuscolo[i])));
  EXPECT_EQ(posta->AggiungiFeedAsync(maiuscolo, {}),
            (VelEsitoFeed{std::nullopt, "Questo feed è già seguito, nella cartella «Notizie & Co».", 0}));
  const std::string irraggiungibile = Testi::F(Testi::FeedIrraggiungibile(), "127.0.0.1");
  const std::vector<std::pair<std::string, VelEsitoFeed>> casi{
      {server.Url("/copia.xml"), {"NOTIZIE & CO 2", std::nullopt, 2}},
      {server.Url("/punti.xml"), {"Feed", std::nullopt, 1}},
      {server.Url("/senzaid.xml"), {"Senza", std::nullopt, 0}},
      {server.Url("/nessuno.html"),
       {std::nullopt,
        "La pagina non dichiara nessun feed RSS o Atom: cerca sul sito l'indirizzo del feed e incollalo qui.", 0}},
      {server.Url("/rotto.xml"), {std::nullopt, Testi::FeedNonValido(), 0}},
      {server.Url("/grande.xml"), {std::nullopt, irraggiungibile, 0}},
      {server.Url("/manca.xml"), {std::nullopt, irraggiungibile, 0}},
      {"http://127.0.0.1:" + std::to_string(velpeer::PortaLibera()) + "/feed.xml", {std::nullopt, irraggiungibile, 0}},
  };
  for (const auto& [url, atteso] : casi) EXPECT_EQ(posta->AggiungiFeedAsync(url, {}), atteso) << url;
  EXPECT_EQ(posta->CartellaFeed("Feed"), "RSS/Feed");
  EXPECT_FALSE(std::filesystem::exists(p.Archivio().parent_path() / "Feed"));
  EXPECT_EQ(posta->FeedSeguiti().size(), 4u);
}

TEST(VelPostaFeedCartella, NotModifiedAnswersAndProblems) {
  VEL_RICHIEDI_PEER(velpeer::ServerCartella::Disponibile(), "python3 http.server");
  veltest::CartellaTemporanea dir;
  const auto file = dir / "feed.xml";
  veltest::ScriviFile(file, Rss("Prova", 1, 2));
  velpeer::ServerCartella server(dir.Percorso());
  ASSERT_TRUE(server.Pronto());
  Profilo p;
  auto posta = p.Apri();
  ASSERT_EQ(posta->AggiungiFeedAsync(server.Url("/feed.xml"), {}).Articoli, 2);
  // The first check fetches the whole document and keeps its Last-Modified.
  EXPECT_EQ(posta->AggiornaNotizieAsync(true, {}), 0);
  const VelFeed dopoPrimo = posta->FeedSeguiti().at(0);
  ASSERT_TRUE(dopoPrimo.UltimaModifica);
  EXPECT_TRUE(dopoPrimo.UltimaModifica->ends_with(" GMT"));
  // A document that is no feed: the problem is kept, and so is its Last-Modified.
  Riscrivi(file, "<?xml version=\"1.0\"?><html/>", 2);
  EXPECT_EQ(posta->AggiornaNotizieAsync(true, {}), 0);
  const VelFeed rotto = posta->FeedSeguiti().at(0);
  EXPECT_EQ(rotto.Problema, std::optional<std::string>(Testi::FeedNonValido()));
  EXPECT_NE(rotto.UltimaModifica, dopoPrimo.UltimaModifica);
  // The unchanged document answers 304: nothing stored, the problem cleared.
  EXPECT_EQ(posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(posta->FeedSeguiti().at(0).Problema, std::nullopt);
  EXPECT_EQ(posta->FeedSeguiti().at(0).UltimaModifica, rotto.UltimaModifica);
  Riscrivi(file, Rss("Prova", 1, 4), 4);
  EXPECT_EQ(posta->AggiornaNotizieAsync(true, {}), 2);
  EXPECT_EQ(InCartella(*posta, posta->CartellaFeed("Prova")), 4);
  EXPECT_EQ(posta->FeedSeguiti().at(0).Visti, (std::vector<std::string>{"voce-1", "voce-2", "voce-3", "voce-4"}));
  // Gone: the problem names the host.
  std::filesystem::remove(file);
  EXPECT_EQ(posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(posta->FeedSeguiti().at(0).Problema,
            std::optional<std::string>(Testi::F(Testi::FeedIrraggiungibile(), "127.0.0.1")));
}

// The test's own server over https for "notizie.example.test".
struct Sito {
  std::mutex m;
  std::condition_variable cv;
  bool blocca = false;
  bool fermo = false;  // a request is waiting in the handler
  std::string etag = "W/\"v1\"";
  int voci = 3;
  int giri = 0;
  velpeer::ServerHttps server{[this](const velpeer::RichiestaHttp& r) { return Rispondi(r); }};
  Profilo profilo;
  std::shared_ptr<WOrologioFinto> orologio = std::make_shared<WOrologioFinto>(WTempo::DaUnixSecondi(1'800'000'000));
  std::unique_ptr<VelPosta> posta;

  Sito() { Riapri(); }
  // The engine made again over the same profile, as at the next program start.
  void Riapri() {
    posta.reset();
    WHttp::Opzioni h;
    h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    h.ConnettiA = {"notizie.example.test:443:127.0.0.1:" + std::to_string(server.Porta())};
    VelPosta::Opzioni o;
    o.HttpFeed = std::make_shared<WHttp>(h);
    o.Orologio = orologio;
    posta = profilo.Apri(std::move(o));
  }
  velpeer::RispostaHttp Rispondi(const velpeer::RichiestaHttp& r) {
    std::unique_lock lk(m);
    if (r.Percorso() == "/") {
      return {200, {{"Content-Type", "text/html"}}, "<link rel=alternate type=application/atom+xml href=/atom>"};
    }
    if (r.Percorso() == "/@anna.rss") return {200, {}, Rss("Anna", 1, 1)};
    if (r.Percorso() == "/mutevole.rss") {
      // New guids at every answer; links and titles stay. Two items share the home page as link.
      ++giri;
      std::string t = "<rss version=\"2.0\"><channel><title>Mutevole</title><link>https://notizie.example.test/</link>";
      for (int i = 1; i <= voci; ++i)
        t += "<item><guid isPermaLink=\"false\">" + std::to_string(giri) + "-" + std::to_string(i) +
             "</guid><title>Articolo " + std::to_string(i) + "</title><link>https://notizie.example.test/" +
             (i <= 2 ? std::string() : "a/" + std::to_string(i)) + "</link></item>";
      return {200, {}, t + "</channel></rss>"};
    }
    if (r.Percorso() != "/atom") return {404, {}, ""};
    if (blocca) {
      fermo = true;
      cv.notify_all();
      cv.wait(lk, [&] { return !blocca; });
    }
    if (r.Intestazione("If-None-Match") == etag) return {304, {{"ETag", etag}}, ""};
    std::string s = "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Sito</title>";
    for (int i = 1; i <= voci; ++i)
      s += "<entry><id>urn:" + std::to_string(i) + "</id><title>E" + std::to_string(i) + "</title></entry>";
    return {200, {{"ETag", etag}, {"Content-Type", "application/atom+xml"}}, s + "</feed>"};
  }
  velpeer::RichiestaHttp Ultima(const std::string& percorso) {
    velpeer::RichiestaHttp u;
    for (const auto& r : server.Richieste())
      if (r.Percorso() == percorso) u = r;
    return u;
  }
  size_t Richieste(const std::string& percorso) {
    size_t n = 0;
    for (const auto& r : server.Richieste()) n += r.Percorso() == percorso;
    return n;
  }
};

TEST(VelPostaFeedSito, BareHostMastodonEntityTagsAndRhythm) {
  Sito s;
  EXPECT_EQ(s.posta->AggiungiFeedAsync("  notizie.example.test ", {}), (VelEsitoFeed{"Sito", std::nullopt, 3}));
  EXPECT_EQ(s.posta->FeedSeguiti().at(0).Url, "https://notizie.example.test/atom");
  EXPECT_EQ(s.posta->AggiungiFeedAsync("@anna@notizie.example.test", {}), (VelEsitoFeed{"Anna", std::nullopt, 1}));
  EXPECT_EQ(s.posta->FeedSeguiti().at(1).Url, "https://notizie.example.test/@anna.rss");
  // Added just now: an unforced refresh skips both feeds.
  s.server.Dimentica();
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(false, {}), 0);
  EXPECT_TRUE(s.server.Richieste().empty());
  // Half an hour later both are fetched; the answer's entity tag is kept and sent back next time,
  // when the server answers 304.
  s.orologio->Avanza(std::chrono::minutes(31));
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(false, {}), 0);
  EXPECT_EQ(s.Richieste("/atom"), 1u);
  EXPECT_EQ(s.Richieste("/@anna.rss"), 1u);
  EXPECT_FALSE(s.Ultima("/atom").Intestazione("If-None-Match"));
  EXPECT_EQ(s.posta->FeedSeguiti().at(0).ETag, std::optional<std::string>("W/\"v1\""));
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(s.Richieste("/atom"), 2u);
  EXPECT_EQ(s.Ultima("/atom").Intestazione("If-None-Match"), std::optional<std::string>("W/\"v1\""));
  // A changed document with a new tag: the new entries only, and the tag kept as written.
  {
    std::lock_guard lk(s.m);
    s.etag = "\"v2\"";
    s.voci = 5;
  }
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 2);
  EXPECT_EQ(s.posta->FeedSeguiti().at(0).ETag, std::optional<std::string>("\"v2\""));
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(s.Ultima("/atom").Intestazione("If-None-Match"), std::optional<std::string>("\"v2\""));
}

// A server that gives every item a new guid at each fetch: the items it gave before are known by
// their link and title, so each refresh stores only what is really new; two items that share a
// link but not a title are two items.
TEST(VelPostaFeedSito, NewGuidsAtEveryFetchStoreNothingTwice) {
  Sito s;
  ASSERT_EQ(s.posta->AggiungiFeedAsync("https://notizie.example.test/mutevole.rss", {}),
            (VelEsitoFeed{"Mutevole", std::nullopt, 3}));
  const std::string cartella = s.posta->CartellaFeed("Mutevole");
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(velpostafeed_peer_test::InCartella(*s.posta, cartella), 3);
  {
    std::lock_guard lk(s.m);
    s.voci = 4;
  }
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 1);
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(velpostafeed_peer_test::InCartella(*s.posta, cartella), 4);
  // The next program start reads the same list back.
  s.Riapri();
  const int giri = s.giri;
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(s.giri, giri + 1);
  EXPECT_EQ(velpostafeed_peer_test::InCartella(*s.posta, cartella), 4);
}

TEST(VelPostaFeedSito, OwnClientNamesTheProgram) {
  velpeer::ServerHttps chiaro(
      [](const velpeer::RichiestaHttp&) {
        return velpeer::RispostaHttp{200, {}, "<rss/>"};
      },
      false);
  Profilo p;
  auto posta = p.Apri();
  auto http = posta->HttpFeed();
  EXPECT_EQ(WFeedScarico::Scarica(*http, chiaro.Url("/f"), std::nullopt, std::nullopt).Corpo, "<rss/>");
  ASSERT_EQ(chiaro.Richieste().size(), 1u);
  EXPECT_EQ(chiaro.Richieste()[0].Intestazione("User-Agent"),
            std::optional<std::string>("Velastro/" + VelInfo::Versione()));
}

TEST(VelPostaFeedSito, ARefreshNeverWaitsForAnotherOne) {
  Sito s;
  ASSERT_EQ(s.posta->AggiungiFeedAsync("https://notizie.example.test/atom", {}).Articoli, 3);
  {
    std::lock_guard lk(s.m);
    s.blocca = true;
  }
  auto primo = std::async(std::launch::async, [&] { return s.posta->AggiornaNotizieAsync(true, {}); });
  {
    std::unique_lock lk(s.m);
    s.cv.wait(lk, [&] { return s.fermo; });
  }
  // Forced or not, a refresh that finds another one running returns at once.
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(true, {}), 0);
  EXPECT_EQ(s.posta->AggiornaNotizieAsync(false, {}), 0);
  {
    std::lock_guard lk(s.m);
    s.blocca = false;
    s.voci = 4;
    s.etag = "\"v3\"";
  }
  s.cv.notify_all();
  EXPECT_EQ(primo.get(), 1);
  EXPECT_EQ(s.Richieste("/atom"), 2u);
}

}  // namespace velpostafeed_peer_test
