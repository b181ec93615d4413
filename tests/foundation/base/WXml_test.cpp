#include "foundation/base/WXml.h"

#include <gtest/gtest.h>

namespace {

TEST(WXml, LimitiEDoctype) {
  std::string profondo;
  for (int i = 0; i < 1000; ++i) profondo += "<a>";
  for (int i = 0; i < 1000; ++i) profondo += "</a>";
  EXPECT_FALSE(WXml::Leggi(profondo));
  WXmlLimiti ampio;
  ampio.Profondita = 2000;
  EXPECT_TRUE(WXml::Leggi(profondo, ampio));
  EXPECT_FALSE(WXml::Leggi("<!DOCTYPE a [<!ENTITY x \"y\">]><a>&x;</a>"));
  auto r = WXml::Leggi("<r xmlns:p=\"urn:x\"><p:b k=\"v\">t<c/>u</p:b></r>");
  ASSERT_TRUE(r);
  const WXmlElemento* b = r->Figlio("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Namespace, "urn:x");
  EXPECT_EQ(b->Attributo("k"), "v");
  EXPECT_EQ(b->Testo, "tu");
}

TEST(WXml, TestoInOrdineEMotivi) {
  auto r = WXml::Leggi("<r>uno <b>due <i>tre</i></b> quattro<c/>cinque</r>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TestoCompleto(), "uno due tre quattrocinque");
  EXPECT_EQ(r->Figlio("b")->TestoCompleto(), "due tre");
  std::string profondo;
  for (int i = 0; i < 200; ++i) profondo += "<a>x";
  for (int i = 0; i < 200; ++i) profondo += "</a>";
  auto p = WXml::Leggi(profondo);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TestoCompleto(), std::string(200, 'x'));
  struct Caso {
    std::string doc;
    std::string motivo;
  };
  for (const Caso& k : std::vector<Caso>{{"<a><b></a>", "mismatched tag (riga 1, colonna 9)"},
                                          {"<!DOCTYPE a><a/>", "dichiarazione del tipo di documento non ammessa"},
                                          {"", "no element found (riga 1, colonna 1)"}}) {
    std::string motivo;
    EXPECT_FALSE(WXml::Leggi(k.doc, WXmlLimiti{}, motivo)) << k.doc;
    EXPECT_EQ(motivo, k.motivo) << k.doc;
  }
}

TEST(WXml, RicercaPerNamespace) {
  // The same local name in two namespaces: only the namespace tells them apart, never the prefix.
  auto doc = WXml::Leggi("<a:r xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><b:x>1</b:x><a:x>2</a:x>"
                         "<a:y><b:z>3</b:z><a:z>4</a:z></a:y></a:r>");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->FiglioNs("x", "urn:a"));
  EXPECT_EQ(doc->FiglioNs("x", "urn:a")->Testo, "2");
  EXPECT_EQ(doc->FiglioNs("x", "urn:b")->Testo, "1");
  EXPECT_EQ(doc->FiglioNs("z", "urn:a"), nullptr);
  ASSERT_TRUE(doc->CercaNs("z", "urn:a"));
  EXPECT_EQ(doc->CercaNs("z", "urn:a")->Testo, "4");
  EXPECT_EQ(doc->CercaNs("r", "urn:a"), doc.get());
  EXPECT_EQ(doc->CercaNs("z", "urn:c"), nullptr);
}

}  // namespace
