// The feed reader on fixtures of every dialect, its edge rules, link discovery in pages, Mastodon
// addresses and item messages.
#include <gtest/gtest.h>

#include "groupware/feed/WFeed.h"
#include "groupware/feed/WFeedScarico.h"
#include "tests/support/VelTest.h"

namespace velfeed_test {

// Checks WFeed from document to message: Analizza turns feeds of several dialects into items or
// throws WFeedException, and the static helpers find feed links in pages, turn Mastodon handles
// into addresses, read dates and write HTML and mail. Fixtures pass through Dati for their bytes
// and Leggi for the parsed feed, while Errore reduces a refusal to its text. The tests share no
// state and can run in any order.
std::string Dati(const std::string& nome) { return veltest::LeggiFile(veltest::Fixture("groupware/feed/data/" + nome)); }

WFeed Leggi(const std::string& nome) { return WFeed::Analizza(Dati(nome)); }

// An empty result means the document was read. Only WFeedException is caught, so an error of
// another type escaping the reader fails the test.
std::string Errore(std::string_view doc) {
  try {
    (void)WFeed::Analizza(doc);
  } catch (const WFeedException& e) {
    return e.Messaggio();
  }
  return "";
}

TEST(WFeedFixture, Rss20Fields) {
  WFeed f = Leggi("rss20.xml");
  ASSERT_EQ(f.Voci.size(), 4u);
  const auto& a = f.Voci[0];
  EXPECT_EQ(a.Id, "id-uno");
  EXPECT_EQ(a.Titolo, "Uno & due");
  EXPECT_EQ(a.Html, "<p>Lungo <b>testo</b></p>");  // content:encoded wins over description
  EXPECT_EQ(a.Autore, "Anna");
  ASSERT_TRUE(a.Data);
  // Compared as UTC instants, so the offset written in the fixture does not matter.
  EXPECT_EQ(a.Data->UtcTicks(), WFeed::Iso("2025-06-10T04:00:00Z")->UtcTicks());
  EXPECT_EQ(a.Media, (std::vector<WFeedMedia>{{"https://example.org/a.mp3", "audio/mpeg", 12345},
                                              {"https://example.org/b.jpg", "image", 2621440}}));
  const auto& b = f.Voci[1];
  EXPECT_EQ(b.Id, "https://example.org/due");
  EXPECT_EQ(b.Html, "<i>corsivo</i>");
  EXPECT_EQ(b.Autore, "bruno@example.org (Bruno)");
  ASSERT_TRUE(b.Data);  // pubDate unreadable: dc:date
  EXPECT_EQ(b.Data->OffsetMinuti, 120);
  EXPECT_EQ(b.Media, (std::vector<WFeedMedia>{{"https://example.org/x.pdf", "application/pdf", 0},
                                              {"https://example.org/y.pdf", "", 0}}));
  // Neither guid nor link: title, "|" and the date in one fixed form.
  EXPECT_EQ(f.Voci[2].Id, "Solo titolo|06/11/2025 10:00:00 +02:00");
  // With title and date both missing only the separator is left, so all such RSS items share one
  // identity.
  EXPECT_EQ(f.Voci[3].Id, "|");
}

TEST(WFeedFixture, RdfAtomAndCharsets) {
  WFeed r = Leggi("rdf.xml");
  ASSERT_EQ(r.Voci.size(), 2u);
  EXPECT_EQ(r.Voci[0].Autore, "Carla");
  EXPECT_EQ(r.Voci[0].Id, "http://example.net/a");
  ASSERT_TRUE(r.Voci[0].Data);
  WFeed a = Leggi("atom.xml");
  ASSERT_EQ(a.Voci.size(), 3u);
  EXPECT_EQ(a.Voci[0].Link, "https://example.com/1");
  EXPECT_EQ(a.Voci[0].Html, "Ciao mondo di nuovo");  // xhtml flattened in document order
  EXPECT_EQ(a.Voci[0].Autore, "Dario");
  EXPECT_EQ(a.Voci[0].Media, (std::vector<WFeedMedia>{{"https://example.com/v.mp4", "video/mp4", 500}}));
  EXPECT_EQ(a.Voci[1].Link, "https://example.com/2.xml");  // only a self link
  // Html holds markup, so a less-than sign that is part of the text stays escaped.
  EXPECT_EQ(a.Voci[1].Html, "a&lt;b");
  EXPECT_EQ(a.Voci[2].Html, "riassunto");
  // Unlike the RSS items above, an Atom entry can end with an empty Id, which WFeedScarico::Nuove
  // never stores.
  EXPECT_EQ(a.Voci[2].Id, "");
  EXPECT_EQ(Leggi("rss091.xml").Voci[0].Titolo, "Caff\xC3\xA8 e t\xC3\xA9");
  // Windows-1252 has the euro sign and ISO 8859-1 does not, so this title tells the two decodings
  // apart.
  EXPECT_EQ(Leggi("rss-1252.xml").Titolo, "Citt\xC3\xA0 \xE2\x82\xAC");
  EXPECT_EQ(Leggi("bom.xml").Titolo, "Con BOM");
  EXPECT_TRUE(WFeedScarico::SembraXml(Dati("bom.xml")));
}

TEST(WFeedErrori, RefusedDocuments) {
  struct Caso {
    std::string doc;
    std::string inizio;
  };
  // An empty inizio marks a document that must be read: RSS in capitals passes, so the case of the
  // root name does not count. Declaring entities is enough for refusal, whether the entity is a
  // single character or nested, as b, which would expand to three times "aaaa", 12 characters.
  for (const Caso& k : std::vector<Caso>{
           {"<html><body/></html>", "non e' un feed RSS o Atom (radice <html>)"},
           {"<RSS><channel/></RSS>", ""},
           {"", "feed vuoto"},
           {"  \n ", "feed vuoto"},
           {"<rss><channel>", "non e' un feed XML valido: "},
           {"<!DOCTYPE rss [<!ENTITY nbsp \"&#160;\">]><rss><channel><title>a&nbsp;b</title></channel></rss>",
            "non e' un feed XML valido: "},
           {"<?xml version=\"1.0\" encoding=\"x-nessuna\"?><rss/>", "non e' un feed XML valido: codifica"},
           {"<!DOCTYPE lol [<!ENTITY a \"aaaa\"><!ENTITY b \"&a;&a;&a;\">]><rss><channel><title>&b;</title></channel></rss>",
            "non e' un feed XML valido: "},
       }) {
    std::string e = Errore(k.doc);
    EXPECT_EQ(e.substr(0, k.inizio.size()), k.inizio) << k.doc << " -> " << e;
    // An empty prefix matches whatever message came back, so the comparison above proves nothing
    // for these rows and the message itself must be empty.
    if (k.inizio.empty()) {
      EXPECT_EQ(e, "") << k.doc;
    }
  }
  // A declaration without entities is skipped and the document read.
  EXPECT_EQ(WFeed::Analizza("<!DOCTYPE rss SYSTEM \"x.dtd\"><rss><channel><title>t</title></channel></rss>").Titolo, "t");
}

TEST(WFeedPagina, LinkDiscovery) {
  std::string pagina =
      "<html><head>"
      "<link rel='alternate' type='application/rss+xml' href='/feed.xml'>"
      "<LINK REL=\"alternate\" TYPE=\"application/atom+xml\" HREF=\"atom.xml\">"
      "<link rel=alternate type=application/rss+xml href=https://altro.example/f?a=1&amp;b=2>"
      "<link rel=\"stylesheet alternate\" type=\"text/css\" href=\"s.css\">"
      "<link rel=\"icon\" type=\"application/rss+xml\" href=\"no.xml\">"
      "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"/feed.xml#doppio\">"
      "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"javascript:alert(1)\">"
      "<link rel=\"alternate\" type=\"application/rss+xml\" href=\"ftp://example.org/f.xml\">"
      "<linkx rel=\"alternate\" type=\"application/rss+xml\" href=\"/x.xml\">"
      "</head></html>";
  // Three addresses come out, in page order. Relative ones resolve against the page: atom.xml
  // lands beside index.html under /blog/, /feed.xml at the root. The #doppio link loses its
  // fragment and is then a duplicate. The others fall for a type that is no feed, a rel without
  // alternate, a scheme other than http or https, or a tag name that merely starts with link.
  EXPECT_EQ(WFeed::NellaPagina(pagina, "https://example.org/blog/index.html"),
            (std::vector<std::string>{"https://example.org/feed.xml", "https://example.org/blog/atom.xml",
                                      "https://altro.example/f?a=1&b=2"}));
  EXPECT_TRUE(WFeed::NellaPagina("<p>niente</p>", "https://example.org/").empty());
}

TEST(WFeedMastodon, Addresses) {
  using O = std::optional<std::string>;
  // In a handle the host is lowered but the user keeps its case, and a host without a dot or
  // ending in x1 is refused. A web address must be https with the user as its whole path: a final
  // slash is dropped and a port kept, while a query or a further segment gives no value.
  for (auto [in, atteso] : std::vector<std::pair<std::string, O>>{
           {"  @anna@Social.Example.ORG ", O("https://social.example.org/@anna.rss")},
           {"@Anna_1@host.it", O("https://host.it/@Anna_1.rss")},
           {"@anna@localhost", std::nullopt},
           {"@anna@host.x1", std::nullopt},
           {"https://social.example.org/@anna/", O("https://social.example.org/@anna.rss")},
           {"https://social.example.org:8443/@anna", O("https://social.example.org:8443/@anna.rss")},
           {"https://social.example.org/@anna?x=1", std::nullopt},
           {"http://social.example.org/@anna", std::nullopt},
           {"https://social.example.org/@anna/123", std::nullopt},
       })
    EXPECT_EQ(WFeed::IndirizzoMastodon(in), atteso) << in;
}

TEST(WFeedMessaggio, SubjectIdBodyAndMedia) {
  WFeed f;
  f.Titolo = "Il feed";
  WFeedVoce v;
  v.Id = "id-uno";
  v.Titolo = "Tom &amp; Jerry";
  v.Html = "<p>ciao</p>";
  v.Link = "https://example.org/1?a=1&b=2";
  v.Autore = "Anna <a@b>";
  v.Media = {{"https://example.org/m/Un%20brano.mp3", "audio/mpeg", 500}};
  std::string m = WFeed::Eml(f, v, "");
  EXPECT_NE(m.find("Subject: Tom & Jerry\r\n"), std::string::npos) << m;
  EXPECT_NE(m.find("From: Il feed <notizie@feed.velastro.invalid>\r\n"), std::string::npos) << m;
  // SHA-256 of "id-uno", first 32 hex digits.
  EXPECT_NE(m.find("Message-ID: <f0e95981ac906a8e84d89a4452d52f4d@feed.velastro.invalid>"), std::string::npos) << m;
  // The name is the last path segment with its percent codes decoded, while href keeps them. 500
  // bytes are less than half of 1024, hence 0 KB.
  EXPECT_EQ(WFeed::Media(v.Media[0]),
            "<p>\xF0\x9F\x8E\xA7 <a href=\"https://example.org/m/Un%20brano.mp3\">Un brano.mp3</a> (0 KB)</p>");
  // 2621440 / 1048576 = 2.5, so this size is written in MB.
  EXPECT_EQ(WFeed::Media({"https://x.org/v", "video/mp4", 2621440}),
            "<p>\xF0\x9F\x8E\xAC <a href=\"https://x.org/v\">v</a> (2.5 MB)</p>");
  // A length of 0 means unknown and writes no size. After the final slash there is no segment to
  // use as name, so the whole address is shown.
  EXPECT_EQ(WFeed::Media({"https://x.org/", "application/pdf", 0}),
            "<p>\xF0\x9F\x93\x8E <a href=\"https://x.org/\">https://x.org/</a></p>");
  EXPECT_EQ(WFeed::Media({"nome", "image", 0}), "<p>\xF0\x9F\x96\xBC <a href=\"nome\">nome</a></p>");
  std::string parole;
  for (int i = 0; i < 40; ++i) parole += "parola ";
  auto s = WFeed::Inizio(parole);
  ASSERT_TRUE(s);
  // Each "parola " is 7 characters, so 76 is eleven words without the last space (11 * 7 - 1): the
  // cut falls at the end of a word, never inside one.
  EXPECT_EQ(*s, parole.substr(0, 76) + "\xE2\x80\xA6");
  EXPECT_EQ(WFeed::Inizio(" <p> </p> "), std::nullopt);
  // The accented letter (U+00E8, 232) and the emoji (U+1F600, 128512) become numeric references,
  // while the euro sign between them stays as UTF-8.
  EXPECT_EQ(WFeed::CodificaHtml("<a href='x'>&\xC3\xA8\xE2\x82\xAC\xF0\x9F\x98\x80"),
            "&lt;a href=&#39;x&#39;&gt;&amp;&#232;\xE2\x82\xAC&#128512;");
  // An unknown name and a reference without its semicolon are left as they stand.
  EXPECT_EQ(WFeed::DecodificaHtml("&amp;&eacute;&#233;&#xE9;&nope;&amp"), "&\xC3\xA9\xC3\xA9\xC3\xA9&nope;&amp");
}

TEST(WFeedIso, Dates) {
  struct Caso {
    std::string testo;
    bool valida;
    int offset;
  };
  // Without an offset the time counts as UTC. In -0530 the sign covers the minutes too: -(5 * 60 +
  // 30) = -330. 30 February is refused, not carried into March.
  for (const Caso& k : std::vector<Caso>{{"2025-01-02T10:00:00+01:00", true, 60},
                                          {"2025-01-02T10:00:00.123Z", true, 0},
                                          {"2025-01-02 10:00", true, 0},
                                          {"2025-01-02", true, 0},
                                          {"2025-01-02T10:00:00-0530", true, -330},
                                          {"2025-02-30", false, 0},
                                          {"ieri", false, 0},
                                          {"", false, 0}}) {
    auto d = WFeed::Iso(k.testo);
    EXPECT_EQ(d.has_value(), k.valida) << k.testo;
    if (d) {
      EXPECT_EQ(d->OffsetMinuti, k.offset) << k.testo;
    }
  }
}

}  // namespace velfeed_test
