// Following a feed: names of new feeds, the seen list across refreshes, the feed-or-page test.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "groupware/feed/WFeedScarico.h"
#include "tests/support/VelTest.h"

namespace velfeedscarico_test {

TEST(WFeedScaricoNomi, FreeNames) {
  std::vector<std::string> esistenti{"Notizie", "notizie 2", "Feed"};
  struct Caso {
    std::string titolo;
    std::string atteso;
  };
  for (const Caso& k : std::vector<Caso>{{"NOTIZIE", "NOTIZIE 3"},
                                          {"  Altro  ", "Altro"},
                                          {"a/b\\c", "a-b-c"},
                                          {"..", "Feed 2"},
                                          {".", "Feed 2"},
                                          {"", "Feed 2"},
                                          {"../../etc", "..-..-etc"},
                                          {std::string(70, 'x'), std::string(60, 'x')},
                                          {"riga\r\nnuova", "riga  nuova"}})
    EXPECT_EQ(WFeedScarico::NomeLibero(k.titolo, esistenti), k.atteso) << k.titolo;
}

WFeed Voci(int da, int a) {
  WFeed f;
  for (int i = da; i <= a; ++i) {
    WFeedVoce v;
    v.Id = "id" + std::to_string(i);
    f.Voci.push_back(v);
  }
  f.Voci.push_back({});  // no identity: never stored
  return f;
}

TEST(WFeedScaricoVisti, TrimmedWithoutDuplicates) {
  std::vector<std::string> visti;
  WFeed primo = Voci(1, 2500);
  WFeedVoce doppia = primo.Voci[0];
  primo.Voci.push_back(doppia);  // the same item twice in one document
  EXPECT_EQ(WFeedScarico::Nuove(primo, visti).size(), 2500u);
  ASSERT_EQ(visti.size(), 2000u);
  EXPECT_EQ(visti.front(), "id501");
  EXPECT_EQ(visti.back(), "id2500");
  // A refresh with the newest 100 again and 10 new ones stores only the new ones.
  WFeed secondo = Voci(2401, 2510);
  auto nuove = WFeedScarico::Nuove(secondo, visti);
  ASSERT_EQ(nuove.size(), 10u);
  EXPECT_EQ(nuove.front()->Id, "id2501");
  EXPECT_EQ(visti.size(), 2000u);
  EXPECT_EQ(visti.back(), "id2510");
  EXPECT_TRUE(WFeedScarico::Nuove(Voci(2401, 2510), visti).empty());
}

// Items known by their link and title when their identity changes; an identity that is the link,
// or an item without link, has no second identity.
TEST(WFeedScaricoVisti, NewIdentitiesOfKnownItems) {
  auto voce = [](std::string id, std::string link, std::string titolo) {
    WFeedVoce v;
    v.Id = std::move(id);
    v.Link = std::move(link);
    v.Titolo = std::move(titolo);
    return v;
  };
  std::vector<std::string> visti{"vecchia"};  // a list kept before second identities
  WFeed primo;
  primo.Voci = {voce("a1", "https://x.test/1", "Uno"), voce("b1", "https://x.test/", "Casa"),
                voce("c1", "https://x.test/", "Altra casa"), voce("https://x.test/4", "https://x.test/4", "Quattro"),
                voce("e1", "", "Senza link"), voce("vecchia", "https://x.test/v", "Vecchia")};
  EXPECT_EQ(WFeedScarico::Nuove(primo, visti).size(), 5u);
  EXPECT_EQ(visti.size(), 10u);
  EXPECT_EQ(visti.back(), WFeedScarico::Impronta(primo.Voci.back()));
  EXPECT_EQ(WFeedScarico::Impronta(primo.Voci[0]), "\x1Fhttps://x.test/1\nUno");
  EXPECT_EQ(WFeedScarico::Impronta(primo.Voci[3]), "");
  EXPECT_EQ(WFeedScarico::Impronta(primo.Voci[4]), "");
  // The same items under new identities: only those without a second identity come again.
  WFeed secondo = primo;
  for (auto& v : secondo.Voci)
    if (v.Id != v.Link) v.Id += "-bis";
  const auto nuove = WFeedScarico::Nuove(secondo, visti);
  ASSERT_EQ(nuove.size(), 1u);
  EXPECT_EQ(nuove[0]->Titolo, "Senza link");
  // A changed title is a new item.
  WFeed terzo;
  terzo.Voci = {voce("a1-ter", "https://x.test/1", "Uno, corretto")};
  EXPECT_EQ(WFeedScarico::Nuove(terzo, visti).size(), 1u);
}

TEST(WFeedScaricoXml, LooksLikeAFeed) {
  for (auto [dati, atteso] : std::vector<std::pair<std::string, bool>>{{"\xEF\xBB\xBF \r\n\t<rss>", true},
                                                                       {"<?xml version='1.0'?>", true},
                                                                       {"<?XML version='1.0'?>", true},
                                                                       {"<FEED xmlns=''>", true},
                                                                       {"<rdf:RDF>", true},
                                                                       {"<!doctype html><html>", false},
                                                                       {fmt::format("{}<rss>", std::string(600, ' ')), false}})
    EXPECT_EQ(WFeedScarico::SembraXml(dati), atteso) << dati.substr(0, 30);
}

}  // namespace velfeedscarico_test
