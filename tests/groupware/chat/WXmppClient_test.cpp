/*
 * Checks the parts of the XMPP client that need no connection: cutting the byte stream into
 * pieces, the SCRAM login sums, the small text helpers and the reading of messages. Pezzi feeds
 * the framer a growing window, as a socket would, while Stanza builds parsed elements for the
 * message reader. A SCRAM object keeps state between steps, so PrimoMessaggio must come before
 * Finale, and Finale before VerificaServer. The other helpers are tried with plain input and with
 * input that must be refused or cleaned.
 */
#include "groupware/chat/WXmppClient.h"

#include <gtest/gtest.h>

#include "foundation/base/WBase64.h"
#include "foundation/base/WTempo.h"

namespace velxmppclient_test {

// Feeds the framer the bytes it has seen so far, as a reader whose buffer fills up bit by bit.
std::vector<std::pair<std::string, WXmppPezzo>> Pezzi(const std::string& flusso, size_t passo) {
  std::vector<std::pair<std::string, WXmppPezzo>> r;
  WXmppCornice c;
  // The window runs from the first byte not yet consumed to the last one that has arrived. It
  // starts empty, so the framer is also called with no bytes.
  size_t inizio = 0, fine = 0;
  while (inizio < flusso.size()) {
    // Bytes not consumed are shown again with more behind them, and the same framer object is kept
    // through the whole stream.
    WXmppPezzo p = c.Trova(std::string_view(flusso).substr(inizio, fine - inizio));
    // `Fine` is the length of the piece from the start of the window; zero means that more bytes
    // are needed.
    if (p.Fine > 0) {
      std::string testo = flusso.substr(inizio, p.Fine);
      // White space arriving in several reads comes as several runs: count it as one.
      bool bianco = testo.find_first_not_of(" \t\r\n") == std::string::npos;
      if (bianco && !r.empty() && r.back().first.find_first_not_of(" \t\r\n") == std::string::npos)
        r.back().first += testo;
      else
        r.emplace_back(testo, p);
      inizio += p.Fine;
      // Looks again before more bytes arrive, since one window can hold several complete pieces.
      continue;
    }
    // Everything has arrived and no piece can be completed, so stop; without this an unfinished
    // tail would loop for ever.
    if (fine == flusso.size()) break;
    fine = std::min(flusso.size(), fine + passo);
  }
  return r;
}

TEST(WXmppCornice, SplitsTheStreamWholeAndByteByByte) {
  // The text is full of traps: > inside attribute values, a closing tag inside CDATA, nested and
  // self-closing elements, a comment and stray text. None of them may move a cut.
  const std::string flusso =
      "<?xml version='1.0'?><stream:stream xmlns='jabber:client' id='a>b' version='1.0'>"
      "  <message to='x' title=\"1 > 0\"><body><![CDATA[</message> <x>]]></body></message>"
      "<presence/><!-- commento --><iq type='get'><a><b/></a></iq>x</stream:stream>";
  // The flag is the expected `Salta`: true for the declaration, stream tags, white space and
  // comments, false for whole elements and for stray text.
  const std::vector<std::pair<std::string, bool>> attesi = {
      {"<?xml version='1.0'?>", true},
      {"<stream:stream xmlns='jabber:client' id='a>b' version='1.0'>", true},
      {"  ", true},
      {"<message to='x' title=\"1 > 0\"><body><![CDATA[</message> <x>]]></body></message>", false},
      {"<presence/>", false},
      {"<!-- commento -->", true},
      {"<iq type='get'><a><b/></a></iq>", false},
      {"x", false},
      {"</stream:stream>", true},
  };
  // Everything at once, one byte at a time, and seven at a time, which makes the reads end in the
  // middle of tags.
  for (size_t passo : {flusso.size(), size_t(1), size_t(7)}) {
    auto pezzi = Pezzi(flusso, passo);
    ASSERT_EQ(pezzi.size(), attesi.size()) << passo;
    for (size_t i = 0; i < attesi.size(); ++i) {
      EXPECT_EQ(pezzi[i].first, attesi[i].first) << passo;
      EXPECT_EQ(pezzi[i].second.Salta, attesi[i].second) << pezzi[i].first;
      EXPECT_EQ(pezzi[i].second.FineFlusso, i + 1 == attesi.size()) << pezzi[i].first;
    }
  }
}

TEST(WXmppCornice, OpenElementWaitsAndDtdIsRefused) {
  WXmppCornice c;
  EXPECT_EQ(c.Trova("<message><body>ciao</body>").Fine, 0u);
  // The first element is 9 + 6 + 4 + 7 + 10 = 36 characters long; the <p/> behind it must wait for
  // the next call.
  EXPECT_EQ(c.Trova("<message><body>ciao</body></message><p/>").Fine, 36u);
  EXPECT_EQ(c.Trova("<p/>").Fine, 4u);
  WXmppCornice d;
  // A document type can declare entities, so it is refused as soon as it is seen.
  EXPECT_THROW(d.Trova("<!DOCTYPE x [<!ENTITY a 'b'>]><x/>"), WDatiNonValidi);
  WXmppCornice e;
  // These beginnings may still grow into a comment or a CDATA section, so the framer must wait and
  // not reject them.
  EXPECT_EQ(e.Trova("<!-").Fine, 0u);
  EXPECT_EQ(e.Trova("<![CDA").Fine, 0u);
}

// The published examples of both standards, with user "user" and password "pencil". The nonce is
// passed in because a random one would give a different proof on each run.
TEST(WXmppScram, Rfc5802AndRfc7677Vectors) {
  struct {
    const char* hash;
    const char* nonce;
    const char* serverFirst;
    const char* finale;
    const char* serverFinal;
  } casi[] = {
      {"SHA1", "fyko+d2lbbFgONRv9qkxdawL", "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
       "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
       "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
      {"SHA256", "rOprNGfwEbeRWgbNEkqO",
       "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
       "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
       "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
  };
  for (const auto& k : casi) {
    WXmppScram s;
    s.Hash = k.hash;
    // Returns the message without the "n,," header; that header comes back in the final message as
    // c=biws, its Base64 form.
    EXPECT_EQ(s.PrimoMessaggio("user", k.nonce), std::string("n=user,r=") + k.nonce);
    EXPECT_EQ(s.Finale(k.serverFirst, "pencil"), k.finale) << k.hash;
    EXPECT_TRUE(s.VerificaServer(k.serverFinal)) << k.hash;
    // Checked on the same object after a success, so an earlier good answer does not make a wrong
    // or empty one pass.
    EXPECT_FALSE(s.VerificaServer("v=AAAA"));
    EXPECT_FALSE(s.VerificaServer(""));
  }
}

TEST(WXmppScram, BadServerFirstMessages) {
  // Each message has one fault: a nonce that does not begin with the client's "abc", no salt, a
  // count that is negative, zero, over the limit, not a number or too big for 32 bits, and a salt
  // that is not Base64.
  const char* cattivi[] = {
      "r=altro,s=QSXCR+Q6sek8bf92,i=4096",       "r=abc123,i=4096",
      "r=abc123,s=QSXCR+Q6sek8bf92,i=-1",        "r=abc123,s=QSXCR+Q6sek8bf92,i=0",
      "r=abc123,s=QSXCR+Q6sek8bf92,i=1000001",   "r=abc123,s=QSXCR+Q6sek8bf92,i=quattro",
      "r=abc123,s=QSXCR+Q6sek8bf92,i=99999999999", "r=abc123,s=###,i=4096",
  };
  for (const char* c : cattivi) {
    WXmppScram s;
    s.Hash = "SHA1";
    s.PrimoMessaggio("a=b,c", "abc");
    // In a user name = becomes =3D and the comma becomes =2C, because commas separate the fields.
    EXPECT_EQ(s.PrimoNudo, "n=a=3Db=2Cc,r=abc");
    try {
      s.Finale(c, "x");
      ADD_FAILURE() << c;
    } catch (const WXmppException& e) {
      EXPECT_EQ(e.Messaggio(), "risposta SCRAM del server non valida") << c;
    }
  }
}

TEST(WXmppClient, SmallFunctions) {
  // The bare address is cut at the slash and lowercased, so two spellings of one address compare
  // equal.
  EXPECT_EQ(WXmppClient::Nudo("Anna@Example.TEST/Telefono"), "anna@example.test");
  EXPECT_EQ(WXmppClient::Risorsa("anna@example.test"), "");
  // Only the first slash separates; later ones belong to the resource.
  EXPECT_EQ(WXmppClient::Risorsa("stanza@muc/Anna/x"), "Anna/x");
  auto campi = WXmppClient::Campi("r=abc,s=xyz,i=4096,x,,yy=z");
  // A field needs a single letter followed by =, so "x", the empty one and "yy=z" are dropped.
  EXPECT_EQ(campi.size(), 3u);
  EXPECT_EQ(campi['i'], "4096");
  EXPECT_EQ(WXmppClient::B64("abc"), "YWJj");
  WXmppClient c;
  // The counter belongs to the client and starts at 1, so ids do not repeat within a connection.
  EXPECT_EQ(c.NuovoId(), "vel1");
  EXPECT_EQ(c.NuovoId(), "vel2");
  EXPECT_EQ(c.NuovoId(), "vel3");
  auto f = WXml::Leggi("<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>");
  EXPECT_EQ(WXmppClient::Motivo(*f), "not-authorized");
  // With no condition inside, the reason falls back to "failure".
  EXPECT_EQ(WXmppClient::Motivo(*WXml::Leggi("<failure/>")), "failure");
  // The control character \x01 is not allowed in XML 1.0 even when escaped, so it is removed.
  EXPECT_EQ(WXmppClient::Escape("a<b>&'\"\x01z"), "a&lt;b&gt;&amp;&apos;&quot;z");
  EXPECT_TRUE(WXmppClient::DominioValido("example.test"));
  // Besides the empty one, each domain has a character that could break out of an attribute or
  // change how the address is split.
  for (const char* d : {"", "a'b", "a b", "x/y", "a\"><x", "a@b"}) EXPECT_FALSE(WXmppClient::DominioValido(d)) << d;
}

TEST(WXmppClient, MechanismChoice) {
  using V = std::vector<std::string>;
  // The client's own preference decides, not the order in which the server lists its mechanisms.
  EXPECT_EQ(WXmppClient::ScegliMeccanismo(V{"PLAIN", "SCRAM-SHA-1", "SCRAM-SHA-256"}), "SCRAM-SHA-256");
  EXPECT_EQ(WXmppClient::ScegliMeccanismo(V{"SCRAM-SHA-1", "PLAIN"}), "SCRAM-SHA-1");
  // Names are compared with case, so the lowercase SCRAM entry does not count and PLAIN is taken.
  EXPECT_EQ(WXmppClient::ScegliMeccanismo(V{"scram-sha-256", "PLAIN"}), "PLAIN");
  for (const auto& [offerti, testo] : std::vector<std::pair<V, std::string>>{
           {V{"X-OAUTH2", "DIGEST-MD5"}, "nessun metodo di accesso comune con il server (X-OAUTH2, DIGEST-MD5)"},
           {V{}, "nessun metodo di accesso comune con il server ()"}}) {
    try {
      (void)WXmppClient::ScegliMeccanismo(offerti);
      ADD_FAILURE() << testo;
    } catch (const WXmppException& e) {
      EXPECT_EQ(e.Messaggio(), testo);
    }
  }
}

std::unique_ptr<WXmlElemento> Stanza(const std::string& xml) {
  // The wrapper gives the stanza its default namespace, as the open stream would. `xml` must hold
  // an element, since the last child is taken.
  auto r = WXml::Leggi("<r xmlns='jabber:client'>" + xml + "</r>");
  // Moves the child out of its parent, so it outlives the wrapper that is destroyed here.
  return std::move(r->Figli.back());
}

TEST(WXmppClient, MessagesCarbonsAndDelay) {
  const std::string io = "io@example.test";
  auto m = WXmppClient::Messaggio(*Stanza("<message from='anna@example.test/x' to='io@example.test'><body>ciao</body></message>"), io);
  ASSERT_TRUE(m);
  // A message without a type counts as "normal".
  EXPECT_EQ(m->Tipo, "normal");
  EXPECT_FALSE(m->Ora);
  // An empty body gives no message, and neither does a presence.
  EXPECT_FALSE(WXmppClient::Messaggio(*Stanza("<message from='a@b'><body/></message>"), io));
  EXPECT_FALSE(WXmppClient::Messaggio(*Stanza("<presence from='a@b'/>"), io));
  // The outer message has a body of its own, so the text that is read shows whether the carbon was
  // opened or ignored.
  const std::string carbon =
      "<message from='%s' to='io@example.test/Velastro'><sent xmlns='urn:xmpp:carbons:2'>"
      "<forwarded xmlns='urn:xmpp:forward:0'><message xmlns='jabber:client' from='io@example.test/altro' "
      "to='bruno@example.test' type='chat'><body>da un altro posto</body></message></forwarded></sent>"
      "<body>esterno</body></message>";
  auto sostituisci = [&](const std::string& da) {
    std::string s = carbon;
    s.replace(s.find("%s"), 2, da);
    return s;
  };
  // The sender is the user's own address in other letter case: the comparison must ignore case, or
  // a real carbon would be refused.
  m = WXmppClient::Messaggio(*Stanza(sostituisci("IO@example.test")), io);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->MandatoDaMe);
  EXPECT_EQ(m->A, "bruno@example.test");
  EXPECT_EQ(m->Testo, "da un altro posto");
  // A forged carbon from someone else is read as the plain message it wraps.
  m = WXmppClient::Messaggio(*Stanza(sostituisci("mallory@example.test")), io);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->MandatoDaMe);
  EXPECT_EQ(m->Testo, "esterno");
  m = WXmppClient::Messaggio(
      *Stanza("<message from='s@muc/anna' type='groupchat'><body>vecchio</body>"
              "<delay xmlns='urn:xmpp:delay' stamp='2025-03-02T14:05:09'/></message>"),
      io);
  ASSERT_TRUE(m && m->Ora);
  // The stamp has no time zone and its fields are taken as they are, without a shift to local
  // time.
  EXPECT_EQ(*m->Ora, WTempo::Ticks({2025, 3, 2, 14, 5, 9, 0}));
}

}  // namespace velxmppclient_test
