/*
 * Exercises the XML reader in its two forms: WXml::Leggi, which returns a whole tree or null, and
 * WXmlFlusso, which takes the text in pieces and hands elements to a callback. The tree tests
 * cover the depth limit, refused document types, text order, error texts and lookup by namespace.
 * The stream test takes the tree of the same document as its reference, so the two forms must
 * agree. A stream is fed with Aggiungi and closed with Fine, then asked for Errore and
 * TroppoGrande.
 */
#include "foundation/base/WXml.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

TEST(WXml, LimitiEDoctype) {
  std::string profondo;
  for (int i = 0; i < 1000; ++i) profondo += "<a>";
  for (int i = 0; i < 1000; ++i) profondo += "</a>";
  EXPECT_FALSE(WXml::Leggi(profondo));
  // The same 1000 levels read once Profondita is 2000, so it is the limit and not the markup that
  // refused them.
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
  // Testo joins the element's own pieces, "t" before the child and "u" after it.
  EXPECT_EQ(b->Testo, "tu");
}

TEST(WXml, TestoInOrdineEMotivi) {
  auto r = WXml::Leggi("<r>uno <b>due <i>tre</i></b> quattro<c/>cinque</r>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->TestoCompleto(), "uno due tre quattrocinque");
  EXPECT_EQ(r->Figlio("b")->TestoCompleto(), "due tre");
  std::string profondo;
  // 200 levels stay within the default depth limit, and each adds one "x" to the joined text.
  for (int i = 0; i < 200; ++i) profondo += "<a>x";
  for (int i = 0; i < 200; ++i) profondo += "</a>";
  auto p = WXml::Leggi(profondo);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->TestoCompleto(), std::string(200, 'x'));
  struct Caso {
    std::string doc;
    std::string motivo;
  };
  // Column 9 is the name inside the closing tag: "<a><b>" fills columns 1 to 6 and "</" columns 7
  // and 8.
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
  // FiglioNs looks at direct children only, and both "z" elements sit one level lower, under "y".
  // CercaNs goes down to them, and it also considers the element it is called on.
  EXPECT_EQ(doc->FiglioNs("z", "urn:a"), nullptr);
  ASSERT_TRUE(doc->CercaNs("z", "urn:a"));
  EXPECT_EQ(doc->CercaNs("z", "urn:a")->Testo, "4");
  EXPECT_EQ(doc->CercaNs("r", "urn:a"), doc.get());
  EXPECT_EQ(doc->CercaNs("z", "urn:c"), nullptr);
}

// The document fed in pieces of every size gives the same second-level elements as the whole tree,
// and the refusals keep their kind.
TEST(WXml, FlussoPerPezzi) {
  const std::string doc =
      "<?xml version='1.0'?><m xmlns='urn:a' xmlns:b='urn:b'> spazio <r n='1'>uno<b:x>due</b:x></r>\n"
      "<r n='2'><![CDATA[<tre>]]></r><b:altro/></m>";
  auto intero = WXml::Leggi(doc);
  ASSERT_TRUE(intero);
  // Pieces of 1, 2 and 7 bytes cut through tags, attributes and the CDATA markers; the last size
  // feeds everything at once.
  for (size_t pezzo : {size_t(1), size_t(2), size_t(7), doc.size()}) {
    std::vector<std::unique_ptr<WXmlElemento>> avuti;
    WXmlFlusso f(2, 1024, [&](std::unique_ptr<WXmlElemento> e) { avuti.push_back(std::move(e)); });
    for (size_t i = 0; i < doc.size(); i += pezzo) ASSERT_TRUE(f.Aggiungi(std::string_view(doc).substr(i, pezzo)));
    ASSERT_TRUE(f.Fine()) << f.Errore();
    ASSERT_EQ(avuti.size(), intero->Figli.size()) << pezzo;
    for (size_t i = 0; i < avuti.size(); ++i) {
      EXPECT_EQ(avuti[i]->Nome, intero->Figli[i]->Nome);
      EXPECT_EQ(avuti[i]->Namespace, intero->Figli[i]->Namespace);
      EXPECT_EQ(avuti[i]->Attributi, intero->Figli[i]->Attributi);
      EXPECT_EQ(avuti[i]->TestoCompleto(), intero->Figli[i]->TestoCompleto());
    }
  }
  struct Caso {
    std::string testo;
    bool troppo;
  };
  const Caso casi[] = {
      {"<m><r>" + std::string(2000, 'a') + "</r></m>", true},  // one element past its bytes
      {"<!DOCTYPE m [<!ENTITY e 'x'>]><m><r>&e;</r></m>", false},
      {"<m><r></m>", false},
  };
  for (const Caso& c : casi) {
    WXmlFlusso f(2, 1024, [](std::unique_ptr<WXmlElemento>) {});
    // Fine runs only if Aggiungi accepted the text, so a refusal at either step counts.
    bool ok = f.Aggiungi(c.testo) && f.Fine();
    EXPECT_FALSE(ok) << c.testo.substr(0, 40);
    EXPECT_FALSE(f.Errore().empty());
    EXPECT_EQ(f.TroppoGrande(), c.troppo) << c.testo.substr(0, 40);
  }
  // A start tag that never ends is refused by its length too (expat would buffer all of it).
  {
    WXmlFlusso g(2, 1024, [](std::unique_ptr<WXmlElemento>) {});
    bool ok = g.Aggiungi("<m><r a='");
    for (int i = 0; i < 1000 && ok; ++i) ok = g.Aggiungi(std::string(1000, 'a'));
    EXPECT_FALSE(ok);
    EXPECT_TRUE(g.TroppoGrande());
  }
  // Text between the handed-over elements is never held: an endless run of it stays small.
  WXmlFlusso f(2, 1024, [](std::unique_ptr<WXmlElemento>) {});
  ASSERT_TRUE(f.Aggiungi("<m>"));
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(f.Aggiungi(std::string(1000, ' ')));
  ASSERT_TRUE(f.Aggiungi("<r/></m>"));
  EXPECT_TRUE(f.Fine());
}

}  // namespace
