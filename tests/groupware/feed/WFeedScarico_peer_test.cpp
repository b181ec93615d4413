// The conditional download of a feed with its size cap, against Python's static file server (Last-Modified)
// and the scripted HTTP server (entity tags) on loopback.
#include <gtest/gtest.h>

#include "groupware/feed/WFeedScarico.h"
#include "tests/peers/ServerCartella.h"
#include "tests/peers/ServerHttp.h"
#include "tests/support/VelTest.h"

namespace velfeedscarico_peer_test {

// Two tests drive WFeedScarico::Scarica over real HTTP, each asking for its peer before it starts
// a server. The first keeps the modification date of a full answer and passes it back as the last
// argument, so the next request reports no change. The second does the same with an entity tag in
// the third argument.
TEST(WFeedScaricoHttp, ConditionalDownloadAndSizeCap) {
  VEL_RICHIEDI_PEER(velpeer::ServerCartella::Disponibile(), "python3 http.server");
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "feed.xml", "<rss><channel><title>t</title></channel></rss>");
  // One byte over the cap, against giusto.xml exactly at it: the limit is inclusive, so
  // kCorpoMassimo bytes arrive whole and one more throws.
  veltest::ScriviFile(dir / "grande.xml", std::string(WFeedScarico::kCorpoMassimo + 1, ' '));
  veltest::ScriviFile(dir / "giusto.xml", std::string(WFeedScarico::kCorpoMassimo, ' '));
  velpeer::ServerCartella server(dir.Percorso());
  ASSERT_TRUE(server.Pronto());
  WHttp http;
  auto r = WFeedScarico::Scarica(http, server.Url("/feed.xml"), std::nullopt, std::nullopt);
  EXPECT_FALSE(r.NonCambiato);
  EXPECT_EQ(WFeed::Analizza(r.Corpo).Titolo, "t");
  ASSERT_TRUE(r.UltimaModifica);
  // HTTP dates end in GMT, so the suffix shows that the header text was kept as sent.
  EXPECT_EQ(r.UltimaModifica->substr(r.UltimaModifica->size() - 4), " GMT");
  auto r2 = WFeedScarico::Scarica(http, server.Url("/feed.xml"), std::nullopt, r.UltimaModifica);
  EXPECT_TRUE(r2.NonCambiato);
  EXPECT_TRUE(r2.Corpo.empty());
  EXPECT_EQ(WFeedScarico::Scarica(http, server.Url("/giusto.xml"), std::nullopt, std::nullopt).Corpo.size(),
            WFeedScarico::kCorpoMassimo);
  EXPECT_THROW(WFeedScarico::Scarica(http, server.Url("/grande.xml"), std::nullopt, std::nullopt), WHttpException);
  EXPECT_THROW(WFeedScarico::Scarica(http, server.Url("/manca.xml"), std::nullopt, std::nullopt), WHttpException);
}

TEST(WFeedScaricoHttp, EntityTagComesBackAsIfNoneMatch) {
  VEL_RICHIEDI_PEER(velpeer::ServerHttp::Disponibile(), "python3 with python3-brotli");
  velpeer::ServerHttp server;
  ASSERT_TRUE(server.Pronto());
  WHttp http;
  auto r = WFeedScarico::Scarica(http, server.Url("/feed-etag"), std::nullopt, std::nullopt);
  EXPECT_FALSE(r.NonCambiato);
  // The W/ prefix and the quotes belong to the tag and must survive, or the value sent back would
  // no longer match.
  EXPECT_EQ(r.ETag, std::optional<std::string>("W/\"rev-7\""));
  EXPECT_FALSE(r.UltimaModifica);
  EXPECT_EQ(WFeed::Analizza(r.Corpo).Voci.at(0).Id, "e1");
  EXPECT_TRUE(WFeedScarico::Scarica(http, server.Url("/feed-etag"), r.ETag, std::nullopt).NonCambiato);
  // A tag that differs brings the full document again.
  EXPECT_FALSE(WFeedScarico::Scarica(http, server.Url("/feed-etag"), std::string("\"altro\""), std::nullopt).NonCambiato);
}

}  // namespace velfeedscarico_peer_test
