// The XMPP client against scripted servers: refusals and stream shapes the real server here does
// not produce.
#include <gtest/gtest.h>

#include "groupware/chat/WXmppClient.h"
#include "tests/peers/ServerFinto.h"
#include "tests/support/VelTest.h"

namespace velxmppcopione_test {

using velpeer::Canale;
using velpeer::ServerFinto;

// Reads what the client sends until `fine` has arrived.
bool LeggiFino(Canale& c, const std::string& fine) {
  // Text gathers across reads, so an ending that is split between two of them is still found.
  // Returns false if the bytes stop first.
  std::string visto;
  while (visto.find(fine) == std::string::npos) {
    auto b = c.LeggiByte(1);
    if (!b) return false;
    visto += *b;
  }
  return true;
}

// The server's stream header. The element stays open on purpose, as a stream does until its end,
// and it declares the prefix used by the features and errors that follow it.
const char* kTesta =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' from='example.test' id='x' version='1.0'>";

// Connects a client to a server that plays `copione` and returns the message of the failure, or an
// empty string if the connection succeeds. The client is disposed on both paths, before the server
// goes out of scope.
std::string Errore(const std::function<void(Canale&)>& copione) {
  ServerFinto s(copione);
  WXmppClient c;
  try {
    c.ConnettiAsync("anna@example.test", "pw", "127.0.0.1", s.Porta(), false, "r", {});
  } catch (const WErrore& e) {
    c.Dispose();
    return e.Messaggio();
  }
  c.Dispose();
  return "";
}

TEST(WXmppCopione, PasswordNeverLeavesWithoutTls) {
  // Filled by the script and read only after Errore has returned, when its local server is already
  // gone.
  std::string dopo;
  auto messaggio = Errore([&](Canale& c) {
    LeggiFino(c, "version='1.0'>");
    c.Invia(std::string(kTesta) +
            "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism>"
            "</mechanisms></stream:features>");
    // Gives the client 300 ms to send something after seeing PLAIN offered without STARTTLS.
    // Silence or a closed connection both leave an empty string.
    dopo = c.LeggiByte(1, std::chrono::milliseconds(300)).value_or("");
  });
  EXPECT_EQ(messaggio, "il server non offre STARTTLS: senza TLS la password non parte");
  EXPECT_EQ(dopo, "");
}

TEST(WXmppCopione, StartTlsRefusedAndStreamError) {
  // STARTTLS is offered but then refused: the login must stop there and not go on in clear.
  EXPECT_EQ(Errore([&](Canale& c) {
              LeggiFino(c, "version='1.0'>");
              c.Invia(std::string(kTesta) +
                      "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'/></stream:features>");
              // The client's starttls request is an empty element, so "/>" marks its end.
              LeggiFino(c, "/>");
              c.Invia("<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>");
              c.AttendiChiusura();
            }),
            "STARTTLS rifiutato");
  // A stream error names its condition, which is added to the message; the plain stream end in the
  // next case has only the general text.
  EXPECT_EQ(Errore([&](Canale& c) {
              LeggiFino(c, "version='1.0'>");
              c.Invia(std::string(kTesta) +
                      "<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"
                      "</stream:stream>");
              c.AttendiChiusura();
            }),
            "il server ha chiuso il flusso: host-unknown");
  EXPECT_EQ(Errore([&](Canale& c) {
              LeggiFino(c, "version='1.0'>");
              c.Invia(std::string(kTesta) + "</stream:stream>");
              c.AttendiChiusura();
            }),
            "il server ha chiuso il flusso XMPP");
  // The framer's refusal of a document type must come out of the connection as an error with its
  // own text.
  EXPECT_EQ(Errore([&](Canale& c) {
              LeggiFino(c, "version='1.0'>");
              c.Invia(std::string(kTesta) + "<!DOCTYPE a [<!ENTITY b 'c'>]>");
              c.AttendiChiusura();
            }),
            "dichiarazione XML non ammessa nel flusso XMPP");
}

// A stream split into odd pieces, two stanzas in one write, a large element, iq requests and the
// stream end, read through the client's own reader.
TEST(WXmppCopione, ReaderAcrossSplitsSizesAndRequests) {
  // Far longer than the log limit, yet below the one mebibyte allowed for an element.
  std::string grande(200000, 'x');
  std::string risposte;
  ServerFinto s([&](Canale& c) {
    // Twenty characters end between the ? and the > of the XML declaration, so the first read may
    // hold no complete piece.
    c.Invia(std::string(kTesta).substr(0, 20));
    // The cut falls inside the <body> tag, and the white space before the message must be skipped.
    c.Invia(std::string(kTesta).substr(20) + "  <message from='a@b'><bo");
    c.Invia("dy>uno</body></message><message from='a@b'><body>d&amp;ue</body></message>");
    c.Invia("<message from='a@b'><body>" + grande + "</body></message>");
    c.Invia("<iq type='get' id='p' from='example.test'><ping xmlns='urn:xmpp:ping'/></iq>");
    c.Invia("<iq type='set' id='r' from='example.test'><query xmlns='jabber:iq:roster'/></iq>");
    c.Invia("<iq type='result' id='ignorata'/>");
    // The last message and the stream end share one write: the message must be delivered first,
    // and the end reported only by the next read.
    c.Invia("<message from='a@b'><body><![CDATA[<tre>]]></body></message></stream:stream>");
    // The ping reply is a self-closing element, so "</iq>" first appears in the error reply, which
    // is the second. Waiting for it lets both answers arrive.
    LeggiFino(c, "</iq>");
    c.AttendiChiusura();
  });
  WXmppClient c;
  veltest::RegistroProva log;
  c.Registro = log.Funzione();
  // Opens the connection without a login, so the log holds no login exchange.
  c.CollegaAsync("127.0.0.1", s.Porta(), {});
  EXPECT_EQ(c.LeggiAsync({}).Testo, "uno");
  EXPECT_EQ(c.LeggiAsync({}).Testo, "d&ue");
  EXPECT_EQ(c.LeggiAsync({}).Testo, grande);
  // Text in CDATA is taken literally, so the angle brackets stay in it.
  EXPECT_EQ(c.LeggiAsync({}).Testo, "<tre>");
  try {
    (void)c.LeggiAsync({});
    FAIL();
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "il server ha chiuso il flusso XMPP");
  }
  std::lock_guard g(log.m);
  std::vector<std::string> mandate;
  for (const auto& r : log.righe)
    if (r.rfind("C: ", 0) == 0) mandate.push_back(r);
  // Two answers for three iq stanzas: the ping and the roster request get one each, while a result
  // must never be answered.
  ASSERT_EQ(mandate.size(), 2u);
  // The reply keeps the id of the request and goes back to the address in its `from`.
  EXPECT_EQ(mandate[0], "C: <iq type='result' id='p' to='example.test'/>");
  EXPECT_EQ(mandate[1],
            "C: <iq type='error' id='r' to='example.test'><error type='cancel'><service-unavailable "
            "xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>");
  // The large stanza is logged cut to 400 characters.
  auto lunga = std::find_if(log.righe.begin(), log.righe.end(),
                            [](const std::string& r) { return r.find("xxxx") != std::string::npos; });
  ASSERT_NE(lunga, log.righe.end());
  // The opening tags take 26 of the 400 characters, so 374 x's remain before the ellipsis. The "S:
  // " prefix is not counted.
  EXPECT_EQ(*lunga, "S: <message from='a@b'><body>" + std::string(400 - 26, 'x') + "\u2026");
  // White space and the stream header are not logged.
  for (const auto& r : log.righe) EXPECT_EQ(r.find("stream:stream"), std::string::npos) << r;
}

TEST(WXmppCopione, ElementOverOneMebibyteFails) {
  ServerFinto s([&](Canale& c) {
    c.Invia(std::string(kTesta) + "<message><body>");
    std::string blocco(64 * 1024, 'y');
    // Seventeen blocks of 64 KiB make 1088 KiB; sixteen would be exactly one mebibyte. The element
    // is never closed, so the limit must act while the client is still waiting for its end.
    for (int i = 0; i < 17; ++i)
      if (!c.Invia(blocco)) break;
    c.AttendiChiusura();
  });
  WXmppClient c;
  c.CollegaAsync("127.0.0.1", s.Porta(), {});
  try {
    (void)c.StanzaAsync({});
    FAIL();
  } catch (const WErroreIO& e) {
    EXPECT_EQ(e.Messaggio(), "stanza XMPP troppo grande");
  }
  c.Dispose();
}

TEST(WXmppCopione, MalformedElementFailsTheRead) {
  ServerFinto s([&](Canale& c) {
    // The number of tags balances but the names do not, so the element has to be rejected and not
    // returned half read.
    c.Invia(std::string(kTesta) + "<message><body>a</bodi></message>");
    c.AttendiChiusura();
  });
  WXmppClient c;
  c.CollegaAsync("127.0.0.1", s.Porta(), {});
  EXPECT_THROW((void)c.StanzaAsync({}), WDatiNonValidi);
  c.Dispose();
  // After Dispose a write must fail with a clear error of its own type.
  EXPECT_THROW(c.ScriviTestoAsync("<presence/>", {}), WOperazioneNonValida);
}

}  // namespace velxmppcopione_test
