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

}  // namespace
