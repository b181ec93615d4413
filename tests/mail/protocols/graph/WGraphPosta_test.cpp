// Graph mail against a fake Graph mailbox in the test program (HTTPS, test CA).

#include "mail/protocols/graph/WGraphPosta.h"

#include <gtest/gtest.h>

#include <map>

#include "foundation/base/WBase64.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

// The fake server looks answers up by exact string, so this suffix must match the query the client
// writes character for character, in the same parameter order.
const std::string kSel = "?$top=100&$select=id,displayName,parentFolderId,childFolderCount";

// Joins the text without escaping, so ids and names must hold no quotes or backslashes. A figli
// above 0 makes the client ask for the folder's children.
std::string Cartella(const std::string& id, const std::string& nome, const std::string& padre, int figli) {
  return R"({"id":")" + id + R"(","displayName":")" + nome + R"(","parentFolderId":")" + padre +
         R"(","childFolderCount":)" + std::to_string(figli) + "}";
}

// Member order matters here: risposte_ is built before server_, whose handler reads it, and
// server_ before the constructor body asks for its Url. Destruction runs the other way, so posta_
// goes before the http_ it was built on, and the server before the map. The map has no lock, so
// tests change it only between client calls.
class WGraphPostaProva : public ::testing::Test {
 protected:
  WGraphPostaProva() {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    http_ = std::make_unique<WHttp>(o);
    posta_ = std::make_unique<WGraphPosta>(*http_);
    // The five characters of /v1.0 are what substr(5) cuts off in the handler and in Bersagli, so
    // they must change together.
    posta_->Radice = server_.Url("/v1.0");
    posta_->Intestazione = [](std::stop_token) { return std::string("Bearer segreto"); };
    posta_->Dormi = [](std::chrono::seconds, std::stop_token) {};
  }

  // Answers by "METHOD target" (target below /v1.0); anything else is 404 with a Graph error.
  std::map<std::string, RispostaHttp> risposte_;
  // A GET of /v1.0/me/mailFolders is looked up as "GET /me/mailFolders". The query is part of the
  // key, so a request with an unexpected parameter gets the 404 too.
  velpeer::ServerHttps server_{[this](const RichiestaHttp& r) {
    std::string chiave = r.Metodo + " " + r.Bersaglio.substr(5);
    auto i = risposte_.find(chiave);
    if (i == risposte_.end())
      return RispostaHttp{404, {}, R"({"error":{"code":"ErrorItemNotFound","message":")" + chiave + "\"}}"};
    return i->second;
  }};
  std::unique_ptr<WHttp> http_;
  std::unique_ptr<WGraphPosta> posta_;

  std::vector<std::string> Bersagli() {
    std::vector<std::string> b;
    for (const auto& r : server_.Richieste()) b.push_back(r.Metodo + " " + r.Bersaglio.substr(5));
    return b;
  }
};

// A role comes from comparing ids: the answer to /me/mailFolders/inbox says id-inbox, and the
// listed folder with that id gets the role inbox whatever its display name is.
TEST_F(WGraphPostaProva, CartelleConRuoliPagineEFigli) {
  for (const char* n : {"inbox", "sentitems", "drafts", "deleteditems", "junkemail"})
    risposte_["GET /me/mailFolders/" + std::string(n) + "?$select=id"] = {
        200, {}, R"({"id":"id-)" + std::string(n) + "\"}"};
  risposte_["GET /me/mailFolders/archive?$select=id"] = {400, {}, ""};  // no archive: not a failure
  const std::string seconda = server_.Url("/v1.0/me/mailFolders?pagina=2");
  // The third entry has no id and must be left out. The count of 3 for the inbox only says that
  // children exist: the answer below gives two, and both are taken.
  risposte_["GET /me/mailFolders" + kSel] = {200,
                                             {},
                                             "{\"value\":[" + Cartella("id-inbox", "Posta in arrivo", "radice", 3) +
                                                 "," + Cartella("id-sentitems", "Inviata", "radice", 0) +
                                                 R"(,{"displayName":"senza id"}],"@odata.nextLink":")" + seconda +
                                                 "\"}"};
  // This entry lacks a name and a parent, so its id stands in for the name and the parent stays
  // empty.
  risposte_["GET /me/mailFolders?pagina=2"] = {200, {}, R"({"value":[{"id":"id-x/=","childFolderCount":1}]})"};
  risposte_["GET /me/mailFolders/id-inbox/childFolders" + kSel] = {
      200,
      {},
      "{\"value\":[" + Cartella("f1", "Uno", "id-inbox", 0) + "," + Cartella("f2", "Due", "id-inbox", 2) + "]}"};
  // The id goes into the path as one segment, so its / and = are escaped as %2F and %3D; a raw
  // slash would point at another resource.
  risposte_["GET /me/mailFolders/id-x%2F%3D/childFolders" + kSel] = {200, {}, R"({"value":[]})"};
  risposte_["GET /me/mailFolders/f2/childFolders" + kSel] = {
      200, {}, "{\"value\":[" + Cartella("f3", "Tre", "f2", 0) + "]}"};

  auto c = posta_->CartelleAsync();
  using C = WGraphCartella;
  // The order is level by level: top-level folders from both pages, then the children of id-inbox,
  // then f3 below f2.
  EXPECT_EQ(c, (std::vector<C>{{"id-inbox", "Posta in arrivo", "radice", "inbox"},
                               {"id-sentitems", "Inviata", "radice", "sentitems"},
                               {"id-x/=", "id-x/=", std::nullopt, std::nullopt},
                               {"f1", "Uno", "id-inbox", std::nullopt},
                               {"f2", "Due", "id-inbox", std::nullopt},
                               {"f3", "Tre", "f2", std::nullopt}}));
  auto b = Bersagli();
  // A folder whose childFolderCount is 0 costs no request for children.
  EXPECT_EQ(
      std::count_if(b.begin(), b.end(), [](auto& s) { return s.find("sentitems/childFolders") != std::string::npos; }),
      0);
  for (const auto& r : server_.Richieste()) {
    EXPECT_EQ(r.Intestazione("Prefer"), "IdType=\"ImmutableId\"");
    EXPECT_EQ(r.Intestazione("Authorization"), "Bearer segreto");
  }

  // Any failure other than 404 or 400 on a well-known folder ends the listing.
  risposte_["GET /me/mailFolders/drafts?$select=id"] = {403, {}, ""};
  EXPECT_THROW(posta_->CartelleAsync(), WGraphException);
}

TEST_F(WGraphPostaProva, DeltaConRimossiPagineEDeltaLink) {
  const std::string seconda = server_.Url("/v1.0/me/mailFolders/A%2Fb/messages/delta?$skiptoken=2");
  // m1 shows that flagStatus is compared without regard to case. For m2 the text "true" is not the
  // boolean true and "complete" is not flagged, so both values are false. m3 goes to the removed
  // list, and the entry without an id is dropped.
  risposte_["GET /me/mailFolders/A%2Fb/messages/delta?$select=isRead,flag"] = {
      200,
      {},
      R"({"value":[{"id":"m1","isRead":true,"flag":{"flagStatus":"Flagged"}},)"
      R"({"id":"m2","isRead":"true","flag":{"flagStatus":"complete"}},)"
      R"({"id":"m3","@removed":{"reason":"deleted"}},{"isRead":true}],"@odata.nextLink":")" +
          seconda + "\"}"};
  // A flag that is not an object reads as not flagged. The mere presence of @removed marks a
  // removal, even with the value null, so m5 is not among the changes.
  risposte_["GET /me/mailFolders/A%2Fb/messages/delta?$skiptoken=2"] = {
      200, {}, R"({"value":[{"id":"m4","flag":"flagged"},{"id":"m5","@removed":null}],"@odata.deltaLink":"DL"})"};
  WGraphDeltaPosta d = posta_->DeltaAsync("A/b", std::nullopt);
  EXPECT_EQ(d.Cambiati, (std::vector<WGraphMessaggio>{{"m1", true, true}, {"m2", false, false}, {"m4", false, false}}));
  EXPECT_EQ(d.Rimossi, (std::vector<std::string>{"m3", "m5"}));
  EXPECT_EQ(d.DeltaLink, "DL");
  for (const auto& r : server_.Richieste())
    EXPECT_EQ(r.Intestazione("Prefer"), "IdType=\"ImmutableId\", odata.maxpagesize=200");

  // The stored delta link is used as it is; a page without either link ends with no delta link.
  risposte_["GET /me/mailFolders/A%2Fb/messages/delta?$deltatoken=9"] = {200, {}, R"({"value":[]})"};
  d = posta_->DeltaAsync("A/b", server_.Url("/v1.0/me/mailFolders/A%2Fb/messages/delta?$deltatoken=9"));
  EXPECT_TRUE(d.Cambiati.empty());
  EXPECT_EQ(d.DeltaLink, std::nullopt);

  // A next link to another server is refused before the token leaves.
  risposte_["GET /me/mailFolders/A%2Fb/messages/delta?$deltatoken=9"] = {
      200, {}, R"({"value":[],"@odata.nextLink":"https://ladro.example.test/v1.0/x"})"};
  EXPECT_THROW(posta_->DeltaAsync("A/b", server_.Url("/v1.0/me/mailFolders/A%2Fb/messages/delta?$deltatoken=9")),
               WGraphException);
}

TEST_F(WGraphPostaProva, PagineSenzaFineORipetute) {
  // Each page links to the next (p1 -> p2 -> ...), or back to one already read.
  auto pagina = [&](int n, const std::string& prossima) {
    // Page n holds one message and links to page prossima. Setting a page again replaces its
    // answer, so each case can redefine the pages of the one before.
    risposte_["GET /me/mailFolders/F/messages/delta?p=" + std::to_string(n)] = {
        200, {}, R"({"value":[{"id":"m)" + std::to_string(n) + R"("}],"@odata.nextLink":")" +
                     server_.Url("/v1.0/me/mailFolders/F/messages/delta?p=" + prossima) + "\"}"};
  };
  risposte_["GET /me/mailFolders/F/messages/delta?$select=isRead,flag"] = {
      200, {}, R"({"value":[],"@odata.nextLink":")" + server_.Url("/v1.0/me/mailFolders/F/messages/delta?p=1") + "\"}"};
  struct Caso {
    const char* nome;
    std::vector<std::pair<int, std::string>> pagine;
    size_t massimo;
    std::string testo;
  };
  // In the first case the client reads the start page, 1, 2 and 3, then meets the link to 1 again.
  // In the last, no page repeats and page 5 has no answer, so the limit of 3 has to stop the
  // reading before a 404 does.
  const std::vector<Caso> casi = {
      {"la terza rimanda alla prima", {{1, "2"}, {2, "3"}, {3, "1"}}, 100, "il server ripete una pagina già letta"},
      {"una rimanda a sé", {{1, "1"}}, 100, "il server ripete una pagina già letta"},
      {"oltre il massimo", {{1, "2"}, {2, "3"}, {3, "4"}, {4, "5"}}, 3, "il server non finisce di elencare le pagine"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    for (const auto& [n, p] : c.pagine) pagina(n, p);
    posta_->MaxPagine = c.massimo;
    server_.Dimentica();
    try {
      (void)posta_->DeltaAsync("F", std::nullopt);
      ADD_FAILURE() << "no failure";
    } catch (const WGraphException& e) {
      // Both failures have the same exception type; only the text tells a repeated page from too
      // many pages.
      EXPECT_EQ(e.Messaggio(), c.testo);
    }
    EXPECT_LE(server_.Richieste().size(), c.massimo + 1);
  }
  // Folder lists follow the same rule.
  posta_->MaxPagine = 100;
  risposte_["GET /me/mailFolders?$top=100&$select=id,displayName,parentFolderId,childFolderCount"] = {
      200, {}, R"({"value":[],"@odata.nextLink":")" + server_.Url("/v1.0/me/mailFolders?giro") + "\"}"};
  risposte_["GET /me/mailFolders?giro"] = {
      200, {}, R"({"value":[],"@odata.nextLink":")" + server_.Url("/v1.0/me/mailFolders?giro") + "\"}"};
  // The well-known folder lookups have no answer here and get 404, which does not end the listing,
  // so the exception comes from the page that links to itself.
  EXPECT_THROW((void)posta_->CartelleAsync(), WGraphException);
}

TEST_F(WGraphPostaProva, ModificheSpostamentiEliminazioni) {
  risposte_["PATCH /me/messages/m%201"] = {200, {}, "{}"};
  // An absent optional leaves its field out of the PATCH, so that property is not touched; false
  // is sent as an explicit change, here notFlagged.
  posta_->SegnaAsync("m 1", true, false);
  posta_->SegnaAsync("m 1", std::nullopt, true);
  posta_->SegnaAsync("m 1", false, std::nullopt);
  posta_->SegnaAsync("m 1", std::nullopt, std::nullopt);  // nothing to send
  posta_->CategorieAsync("m 1", {"Rosso", "Ü \"x\""});
  auto r = server_.Richieste();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Corpo, R"({"isRead":true,"flag":{"flagStatus":"notFlagged"}})");
  EXPECT_EQ(r[1].Corpo, R"({"flag":{"flagStatus":"flagged"}})");
  EXPECT_EQ(r[2].Corpo, R"({"isRead":false})");
  EXPECT_EQ(r[3].Corpo, R"({"categories":["Rosso","\u00DC \u0022x\u0022"]})");
  EXPECT_EQ(r[3].Intestazione("Content-Type"), "application/json");

  risposte_["POST /me/messages/m1/move"] = {201, {}, R"({"id":"m1-nuovo"})"};
  EXPECT_EQ(posta_->SpostaAsync("m1", "dest"), "m1-nuovo");
  EXPECT_EQ(server_.Richieste().back().Corpo, R"({"destinationId":"dest"})");
  // When the answer to a move holds no new id, the old one is returned.
  risposte_["POST /me/messages/m1/move"] = {201, {}, R"({"parentFolderId":"dest"})"};
  EXPECT_EQ(posta_->SpostaAsync("m1", "dest"), "m1");

  // permanentDelete refused with 405: the message goes with DELETE; 404 on either means gone.
  server_.Dimentica();
  risposte_["POST /me/messages/m1/permanentDelete"] = {405, {}, ""};
  risposte_["DELETE /me/messages/m1"] = {204, {}, ""};
  posta_->EliminaAsync("m1");
  EXPECT_EQ(Bersagli(), (std::vector<std::string>{"POST /me/messages/m1/permanentDelete", "DELETE /me/messages/m1"}));
  EXPECT_EQ(server_.Richieste()[0].Corpo, "{}");
  EXPECT_FALSE(server_.Richieste()[1].Intestazione("Prefer"));
  server_.Dimentica();
  posta_->EliminaAsync("gia-via");  // 404 on permanentDelete
  EXPECT_EQ(server_.Richieste().size(), 1u);
  risposte_["POST /me/messages/m2/permanentDelete"] = {400, {}, ""};
  posta_->EliminaAsync("m2");  // 400, then DELETE answered 404
  // Had the client fallen back to DELETE, the 404 for m3 would have counted as success, so the
  // exception also shows that a 500 brings no fallback.
  risposte_["POST /me/messages/m3/permanentDelete"] = {500, {}, ""};
  EXPECT_THROW(posta_->EliminaAsync("m3"), WGraphException);
}

TEST_F(WGraphPostaProva, MimeBozzeInvioECartelle) {
  const std::string mime = "From: a@example.test\r\nSubject: x\r\n\r\ncorpo\r\n";
  risposte_["GET /me/messages/m1/$value"] = {200, {}, mime};
  EXPECT_EQ(posta_->MimeAsync("m1"), mime);

  risposte_["POST /me/messages"] = {201, {}, R"({"id":"bozza-1"})"};
  EXPECT_EQ(posta_->CreaBozzaAsync(mime), "bozza-1");
  EXPECT_EQ(server_.Richieste().back().Corpo, CodificaBase64(mime));
  EXPECT_EQ(server_.Richieste().back().Intestazione("Content-Type"), "text/plain");
  // An id that is a number counts as missing, since only text is accepted.
  risposte_["POST /me/messages"] = {201, {}, R"({"id":5})"};
  try {
    posta_->CreaBozzaAsync(mime);
    ADD_FAILURE();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Messaggio(), "risposta di Graph senza messaggio");
    // No status, because the request itself succeeded with 201 and only its content is unusable.
    EXPECT_EQ(e.Stato(), std::nullopt);
  }

  // The largest message that fits is sent; one byte more fails before anything is sent.
  risposte_["POST /me/sendMail"] = {202, {}, ""};
  // Base64 turns 3 bytes into 4, so 3072 KB (3145728 bytes) becomes exactly 4194304, or 4 MiB. One
  // more byte would make 4194308.
  std::string grande(WGraphPosta::kMaxMimeInvio, 'x');
  posta_->InviaAsync(grande);
  EXPECT_EQ(server_.Richieste().back().Corpo.size(), 4194304u);
  server_.Dimentica();
  grande.push_back('x');
  try {
    posta_->InviaAsync(grande);
    ADD_FAILURE();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Messaggio(), "messaggio troppo grande per Graph (3072 KB)");
    // The client sets 413 itself; the empty request list below shows that the server never saw the
    // message.
    EXPECT_EQ(e.Stato(), 413);
  }
  EXPECT_TRUE(server_.Richieste().empty());

  // The + in the parent id becomes %2B. The folder returned carries the name that was asked for,
  // not the one in the answer, and takes the given parent because the answer names none.
  risposte_["POST /me/mailFolders/p%2B1/childFolders"] = {201, {}, R"({"id":"nuova","displayName":"ignorato"})"};
  EXPECT_EQ(posta_->CreaCartellaAsync(std::string("p+1"), "Fatture"),
            (WGraphCartella{"nuova", "Fatture", std::string("p+1"), std::nullopt}));
  EXPECT_EQ(server_.Richieste().back().Corpo, R"({"displayName":"Fatture"})");
  risposte_["POST /me/mailFolders"] = {201, {}, R"({"id":"top","parentFolderId":"radice"})"};
  EXPECT_EQ(posta_->CreaCartellaAsync(std::nullopt, "A"),
            (WGraphCartella{"top", "A", std::string("radice"), std::nullopt}));
  risposte_["POST /me/mailFolders"] = {201, {}, "{}"};
  try {
    posta_->CreaCartellaAsync(std::nullopt, "A");
    ADD_FAILURE();
  } catch (const WGraphException& e) {
    EXPECT_EQ(e.Messaggio(), "risposta di Graph senza cartella");
  }
  risposte_["PATCH /me/mailFolders/top"] = {200, {}, "{}"};
  posta_->RinominaCartellaAsync("top", "B");
  EXPECT_EQ(server_.Richieste().back().Corpo, R"({"displayName":"B"})");
  posta_->EliminaCartellaAsync("assente");  // 404: already gone
  EXPECT_EQ(server_.Richieste().back().Metodo, "DELETE");

  // A null mail falls back to userPrincipalName, a filled one wins over it, and with neither the
  // result is an empty string rather than an error.
  risposte_["GET /me?$select=mail,userPrincipalName"] = {
      200, {}, R"({"mail":null,"userPrincipalName":"u@example.test"})"};
  EXPECT_EQ(posta_->IndirizzoAsync(), "u@example.test");
  EXPECT_FALSE(server_.Richieste().back().Intestazione("Prefer"));
  risposte_["GET /me?$select=mail,userPrincipalName"] = {
      200, {}, R"({"mail":"m@example.test","userPrincipalName":"u"})"};
  EXPECT_EQ(posta_->IndirizzoAsync(), "m@example.test");
  risposte_["GET /me?$select=mail,userPrincipalName"] = {200, {}, R"({})"};
  EXPECT_EQ(posta_->IndirizzoAsync(), "");
}

}  // namespace
