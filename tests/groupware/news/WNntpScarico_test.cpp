// The article window of a group download, the download loop against a scripted server, and the
// groups a reply goes to.
#include <gtest/gtest.h>

#include "groupware/news/WNntpScarico.h"
#include "tests/peers/ServerFinto.h"

namespace velnntpscarico_test {

using velpeer::Canale;
using velpeer::ServerFinto;

// The start is the highest of 1, the server's first number and a limit that depends on the mark.
// With no mark (0 or less) the limit is last - 199; otherwise it is the higher of mark + 1 and
// last - 999. For 1..3000 with mark 100 that is max(101, 2001) = 2001. The end is the server's
// last number unchanged, so an end below the start means there is nothing to fetch.
TEST(WNntpScaricoFinestra, Arithmetic) {
  struct Caso {
    int64_t primo, ultimo, visto;
    int64_t inizio, fine;
    const char* nome;
  };
  // The last two cases guard the arithmetic: subtracting 199 from INT64_MIN would overflow, and
  // the mark just below INT64_MAX still has to give a start of INT64_MAX.
  for (const Caso& k : std::vector<Caso>{
           {1, 5000, 0, 4801, 5000, "first download: the newest 200"},
           {1, 150, 0, 1, 150, "first download of a small group"},
           {1, 5000, -3, 4801, 5000, "a negative mark counts as none"},
           {1, 3000, 100, 2001, 3000, "far behind: the newest 1000"},
           {2000, 2600, 100, 2000, 2600, "the server's first wins"},
           {2000, 3500, 100, 2501, 3500, "server's first, then the 1000 cap"},
           {1, 50, 100, 101, 50, "renumbered below the mark: nothing"},
           {10, 9, 0, 10, 9, "empty group: nothing"},
           {0, 0, 0, 1, 0, "empty group reported as 0 0"},
           {-50, 20, 0, 1, 20, "never below 1"},
           {1, 1200, 1199, 1200, 1200, "one new article"},
           {1, INT64_MAX, INT64_MAX - 1, INT64_MAX, INT64_MAX, "at the top of the range"},
           {INT64_MIN, INT64_MIN, 0, 1, INT64_MIN, "hostile numbers"},
       }) {
    WNntpFinestra f = WNntpScarico::Finestra(k.primo, k.ultimo, k.visto);
    EXPECT_EQ(f, (WNntpFinestra{k.inizio, k.fine})) << k.nome;
  }
}

TEST(WNntpScaricoGruppo, MissingArticlesAdvanceTheMark) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 5 1 5 g\r\n");
    while (auto r = c.LeggiRiga()) {
      // Two of the five numbers do not exist, one of them between existing articles and one just
      // before the last.
      if (*r == "ARTICLE 4" || *r == "ARTICLE 2")
        c.Invia("423 sparito\r\n");
      else if (r->rfind("ARTICLE ", 0) == 0)
        c.Invia("220 ok\r\nSubject: " + r->substr(8) + "\r\n\r\ncorpo\r\n.\r\n");
      else
        return;
    }
  });
  WNntpClient c;
  c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna, {});
  int64_t visto = 0;
  std::vector<int64_t> salvati;
  int n = WNntpScarico::ScaricaGruppo(
      c, "g", visto, [&](int64_t numero, std::vector<uint8_t>&&) { salvati.push_back(numero); }, {});
  // The count covers saved articles, not numbers asked for, while the mark passes over the gaps to
  // 5. Otherwise missing articles would be asked for again at every download.
  EXPECT_EQ(n, 3);
  EXPECT_EQ(salvati, (std::vector<int64_t>{1, 3, 5}));
  EXPECT_EQ(visto, 5);
  c.Dispose();
}

// With mark 100 and last 5000 the window starts at 5000 - 999 = 4001. Articles 101 to 4000 are
// given up for good, since the mark ends at 5000.
TEST(WNntpScaricoGruppo, AtMostTheNewestThousand) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 5000 1 5000 g\r\n");
    while (auto r = c.LeggiRiga()) {
      if (r->rfind("ARTICLE ", 0) != 0) return;
      c.Invia("220 ok\r\nSubject: " + r->substr(8) + "\r\n\r\n.\r\n");
    }
  });
  WNntpClient c;
  c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna, {});
  int64_t visto = 100;
  std::vector<int64_t> salvati;
  EXPECT_EQ(WNntpScarico::ScaricaGruppo(
                c, "g", visto, [&](int64_t numero, std::vector<uint8_t>&&) { salvati.push_back(numero); }, {}),
            1000);
  ASSERT_EQ(salvati.size(), 1000u);
  EXPECT_EQ(salvati.front(), 4001);
  EXPECT_EQ(salvati.back(), 5000);
  EXPECT_EQ(visto, 5000);
  c.Dispose();
  auto r = s.Ricevute();
  // One GROUP and 1000 ARTICLE commands: the skipped numbers are not even requested.
  ASSERT_EQ(r.size(), 1001u);
  EXPECT_EQ(r[1], "ARTICLE 4001");
}

// The mark moves after an article is saved, not before. Saving 11 fails, so the mark stays at 10
// and the next download starts again with 11; the error from the callback reaches the caller with
// its type.
TEST(WNntpScaricoGruppo, FailingSaveKeepsTheMarkBeforeIt) {
  ServerFinto s([](Canale& c) {
    c.Invia("200 ok\r\n");
    (void)c.LeggiRiga();
    c.Invia("211 3 10 12 g\r\n");
    while (auto r = c.LeggiRiga()) c.Invia("220 ok\r\nSubject: x\r\n\r\n.\r\n");
  });
  WNntpClient c;
  c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna, {});
  int64_t visto = 9;
  EXPECT_THROW(WNntpScarico::ScaricaGruppo(
                   c, "g", visto,
                   [&](int64_t numero, std::vector<uint8_t>&&) {
                     if (numero == 11) throw WErroreIO("disco pieno");
                   },
                   {}),
               WErroreIO);
  EXPECT_EQ(visto, 10);
  c.Dispose();
}

// A group numbered anew (last number below the mark): read as on a first download, and the mark
// comes down with the new numbers, to the last one asked for when saving fails on the way.
TEST(WNntpScaricoGruppo, AGroupNumberedAnewBringsTheMarkDown) {
  // 0 stands for no failure, as the group starts at 2 and article 0 is not requested. The second
  // pass fails while saving 3.
  for (const int64_t fallisce : {int64_t{0}, int64_t{3}}) {
    ServerFinto s([](Canale& c) {
      c.Invia("200 ok\r\n");
      (void)c.LeggiRiga();
      c.Invia("211 4 2 5 g\r\n");
      while (auto r = c.LeggiRiga()) {
        if (r->rfind("ARTICLE ", 0) != 0) return;
        c.Invia("220 ok\r\nSubject: " + r->substr(8) + "\r\n\r\n.\r\n");
      }
    });
    WNntpClient c;
    c.ConnettiAsync("127.0.0.1", s.Porta(), WImapSicurezza::Nessuna, {});
    // Far above the group's last number, 5. Finestra alone would give an empty window for this
    // mark, so ScaricaGruppo has to notice the new numbering itself.
    int64_t visto = 900;
    std::vector<int64_t> salvati;
    auto salva = [&](int64_t numero, std::vector<uint8_t>&&) {
      if (numero == fallisce) throw WErroreIO("disco pieno");
      salvati.push_back(numero);
    };
    if (fallisce) {
      EXPECT_THROW(WNntpScarico::ScaricaGruppo(c, "g", visto, salva, {}), WErroreIO);
      EXPECT_EQ(salvati, (std::vector<int64_t>{2}));
      // The mark comes down even though the download failed. It holds 2, the last article saved,
      // so the next run goes on from 3 and does not start over from the old 900.
      EXPECT_EQ(visto, 2);
    } else {
      EXPECT_EQ(WNntpScarico::ScaricaGruppo(c, "g", visto, salva, {}), 4);
      EXPECT_EQ(salvati, (std::vector<int64_t>{2, 3, 4, 5}));
      EXPECT_EQ(visto, 5);
    }
    c.Dispose();
  }
}

// Followup-To decides when it names groups. When it is missing, empty or the word "poster", in any
// case and with spaces around it, Newsgroups is used instead. Spaces around the names are removed,
// so "it.a, it.b" becomes "it.a,it.b", and with no group left the result is nullopt, not an empty
// string.
TEST(WNntpScaricoRisposta, FollowupToAndNewsgroups) {
  using O = std::optional<std::string_view>;
  struct Caso {
    O followup, newsgroups;
    std::optional<std::string> atteso;
  };
  for (const Caso& k : std::vector<Caso>{
           {O("it.test"), O("it.altro"), "it.test"},
           {O(" poster "), O("it.a, it.b"), "it.a,it.b"},
           {O("POSTER"), O("it.a"), "it.a"},
           {O(" it.x , it.y "), std::nullopt, "it.x,it.y"},
           {O(""), O("it.a"), "it.a"},
           {std::nullopt, O("   "), std::nullopt},
           {O("poster"), std::nullopt, std::nullopt},
       }) {
    EXPECT_EQ(WNntpScarico::GruppiRisposta(k.followup, k.newsgroups), k.atteso)
        << (k.followup ? *k.followup : "-") << " / " << (k.newsgroups ? *k.newsgroups : "-");
  }
}

}  // namespace velnntpscarico_test
