// The feed reader and python3-feedparser reading the same fixtures of every dialect: titles and
// links must agree.
#include <gtest/gtest.h>

#include <sstream>

#include "groupware/feed/WFeed.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velfeed_peer_test {

// Each fixture is read twice, by oracolo.py in a python3 process and by WFeed::Analizza, and the
// two readings are compared. The script prints tab-separated lines: FEED with the title and link
// of the feed, VOCE with those of one item. Items are paired by position, so the counter moves on
// VOCE lines alone.
TEST(WFeedFixture, AgreesWithFeedparser) {
  std::string prova;
  bool pronto = velpeer::Esegui({"/usr/bin/python3", "-c", "import feedparser"}, &prova) == 0;
  VEL_RICHIEDI_PEER(pronto, "python3-feedparser");
  for (std::string nome : {"rss091.xml", "rss-1252.xml", "rss20.xml", "rdf.xml", "atom.xml", "bom.xml"}) {
    std::string uscita;
    ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", veltest::Fixture("groupware/feed/data/oracolo.py").string(),
                               veltest::Fixture("groupware/feed/data/" + nome).string()},
                              &uscita),
              0)
        << uscita;
    WFeed f = WFeed::Analizza(veltest::LeggiFile(veltest::Fixture("groupware/feed/data/" + nome)));
    std::istringstream righe(uscita);
    std::string riga;
    size_t voce = 0;
    while (std::getline(righe, riga)) {
      std::vector<std::string> campi;
      std::stringstream s(riga);
      for (std::string c; std::getline(s, c, '\t');) campi.push_back(c);
      // getline gives no field after a final tab, so an empty link leaves two fields; padding to
      // three keeps the indexes below valid.
      campi.resize(3);
      if (campi[0] == "FEED") {
        EXPECT_EQ(f.Titolo, campi[1]) << nome;
        EXPECT_EQ(f.Link, campi[2]) << nome;
      } else if (campi[0] == "VOCE") {
        ASSERT_LT(voce, f.Voci.size()) << nome;
        EXPECT_EQ(WFeed::DecodificaHtml(f.Voci[voce].Titolo), campi[1]) << nome << " item " << voce;
        if (!campi[2].empty()) {
          EXPECT_EQ(f.Voci[voce].Link, campi[2]) << nome << " item " << voce;
        }
        ++voce;
      }
    }
    // Catches items that WFeed found and the script did not.
    EXPECT_EQ(voce, f.Voci.size()) << nome;
  }
}

}  // namespace velfeed_peer_test
