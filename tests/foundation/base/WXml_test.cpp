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

}  // namespace
