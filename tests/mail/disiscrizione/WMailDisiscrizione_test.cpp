// List-Unsubscribe reading, and the one-click POST against a fake endpoint in the test program.

#include "mail/disiscrizione/WMailDisiscrizione.h"

#include <gtest/gtest.h>

#include "mail/model/WMimeHeaders.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace {

std::optional<WMailDisiscrizione> Da(const std::string& testa) {
  return WMailDisiscrizione::Da(WMimeHeaders::Analizza(testa));
}

TEST(WMailDisiscrizione, TabellaDelleIntestazioni) {
  // When esiste is false the test stops at that, so the other values in such a row are not
  // compared.
  struct Caso {
    std::string testa;
    bool esiste;
    std::optional<std::string> collegamento, indirizzo;
    std::string oggetto, corpo;
    bool unClic;
  };
  // The rows fix these rules: the first https link and the first mailto win, plain http is
  // ignored, and unClic needs an https link as well as the Post header. A mailto without a usable
  // address still gives a result, with Indirizzo empty. In its parameters a plus becomes a space,
  // a repeated subject keeps the last value (a, then b, gives b), and a broken escape such as %ZZ
  // stays as written. Of two List-Unsubscribe headers the first is read.
  const std::vector<Caso> casi = {
      {"List-Unsubscribe: <mailto:via@liste.example?subject=unsubscribe%20me&body=please+remove>, "
       "<https://liste.example/u?x=1>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n",
       true, "https://liste.example/u?x=1", "via@liste.example", "unsubscribe me", "please remove", true},
      // Folded inside the angle brackets: the pieces join.
      {"List-Unsubscribe: <https://liste.example/u/\r\n lungo/collegamento>\r\nList-Unsubscribe-Post: "
       "List-Unsubscribe = One-Click\r\n",
       true, "https://liste.example/u/lungo/collegamento", std::nullopt, "", "", true},
      {"List-Unsubscribe: <http://liste.example/u>\r\n", false, std::nullopt, std::nullopt, "", "", false},
      {"List-Unsubscribe: <http://liste.example/u>, <MAILTO:a@b.example>\r\nList-Unsubscribe-Post: "
       "List-Unsubscribe=One-Click\r\n",
       true, std::nullopt, "a@b.example", "", "", false},
      {"List-Unsubscribe: <https://a.example/1>, <https://b.example/2>, <mailto:x@y.example>, <mailto:z@w.example>\r\n",
       true, "https://a.example/1", "x@y.example", "", "", false},
      {"List-Unsubscribe: <mailto:senza-chiocciola?subject=x>\r\n", true, std::nullopt, std::nullopt, "x", "", false},
      {"List-Unsubscribe: <mailto:>\r\n", true, std::nullopt, std::nullopt, "", "", false},
      {"List-Unsubscribe: <mailt:x@y>, <ftp://a.example/>, <https://>, <https:a.example>, <>\r\n", false, std::nullopt,
       std::nullopt, "", "", false},
      {"List-Unsubscribe: https://nude.example/u\r\n", false, std::nullopt, std::nullopt, "", "", false},
      {"List-Unsubscribe: <https://a.example/u\r\n", false, std::nullopt, std::nullopt, "", "", false},
      {"List-Unsubscribe:   \r\n", false, std::nullopt, std::nullopt, "", "", false},
      {"Subject: niente\r\n", false, std::nullopt, std::nullopt, "", "", false},
      {"List-Unsubscribe: <mailto:l%C3%A8@x.example?Subject=a&subject=b&body=%ZZ&=v&cc=c>\r\n", true, std::nullopt,
       "l\u00E8@x.example", "b", "%ZZ", false},
      {"List-Unsubscribe: <https://a.example/u>\r\nList-Unsubscribe-Post: List-Unsubscribe=Altro\r\n", true,
       "https://a.example/u", std::nullopt, "", "", false},
      {"list-unsubscribe: <https://a.example/u>\r\nLIST-UNSUBSCRIBE-POST: list-unsubscribe=one-click\r\n"
       "List-Unsubscribe: <https://b.example/u>\r\n",
       true, "https://a.example/u", std::nullopt, "", "", true},
  };
  for (const auto& c : casi) {
    auto d = Da(c.testa);
    ASSERT_EQ(d.has_value(), c.esiste) << c.testa;
    if (!d) continue;
    EXPECT_EQ(d->Collegamento, c.collegamento) << c.testa;
    EXPECT_EQ(d->Indirizzo, c.indirizzo) << c.testa;
    EXPECT_EQ(d->Oggetto, c.oggetto) << c.testa;
    EXPECT_EQ(d->Corpo, c.corpo) << c.testa;
    EXPECT_EQ(d->PostUnClic, c.unClic) << c.testa;
  }
}

// Pairs an HTTP client with an HTTPS endpoint that checks the one-click request. Member order
// matters: the handler reads stato_ through this, so stato_ is declared before server_ and
// destroyed after it.
class WMailDisiscrizioneUnClic : public ::testing::Test {
 protected:
  WMailDisiscrizioneUnClic() {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    http_ = std::make_unique<WHttp>(o);
  }
  // Address guard that lets any address through, needed to reach the test endpoint, which the
  // default guard refuses.
  static bool Tutti(const sockaddr*, socklen_t) { return true; }
  int stato_ = 202;
  velpeer::ServerHttps server_{[this](const velpeer::RichiestaHttp& r) {
    // A request with the wrong method, body or content type gets 400 instead of stato_, so the
    // success expected with 202 also proves the form of the request.
    bool giusto = r.Metodo == "POST" && r.Corpo == "List-Unsubscribe=One-Click" &&
                  r.Intestazione("Content-Type") == "application/x-www-form-urlencoded; charset=us-ascii";
    return velpeer::RispostaHttp{giusto ? stato_ : 400, {}, "fatto"};
  }};
  std::unique_ptr<WHttp> http_;
};

TEST_F(WMailDisiscrizioneUnClic, PostUnClicEGuardiaDegliIndirizzi) {
  auto d = Da("List-Unsubscribe: <" + server_.Url("/u?lista=7") +
              ">\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
  ASSERT_TRUE(d && d->PostUnClic);
  EXPECT_TRUE(d->UnClicAsync(*http_, {}, &Tutti));
  ASSERT_EQ(server_.Richieste().size(), 1u);
  EXPECT_EQ(server_.Richieste()[0].Bersaglio, "/u?lista=7");
  // The request is still well formed, so the handler answers 404; an HTTP refusal comes back as
  // false, not as an exception.
  stato_ = 404;
  EXPECT_FALSE(d->UnClicAsync(*http_, {}, &Tutti));

  // The link comes from a message: by default loopback and private addresses are refused.
  server_.Dimentica();
  // Leaving out the guard argument selects the default one. A refused address throws, and the list
  // emptied just above shows that nothing reached the endpoint.
  EXPECT_THROW(d->UnClicAsync(*http_), WHttpException);
  EXPECT_TRUE(server_.Richieste().empty());

  // Without one-click nothing is sent.
  d->PostUnClic = false;
  EXPECT_FALSE(d->UnClicAsync(*http_, {}, &Tutti));
  // The Post header is there but no https link, so there is nothing to post to. The empty list
  // afterwards covers this call and the previous one.
  auto senza = Da("List-Unsubscribe: <mailto:a@b.example>\r\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n");
  ASSERT_TRUE(senza);
  EXPECT_FALSE(senza->UnClicAsync(*http_, {}, &Tutti));
  EXPECT_TRUE(server_.Richieste().empty());

  std::stop_source fermo;
  fermo.request_stop();
  // Set again so that the call would send if it were not cancelled; a stop requested beforehand
  // throws WAnnullato instead of returning false.
  d->PostUnClic = true;
  EXPECT_THROW(d->UnClicAsync(*http_, fermo.get_token(), &Tutti), WAnnullato);
}

}  // namespace
