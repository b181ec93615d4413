// Microsoft Graph accounts against a fake Graph mailbox in the test program (HTTPS, test CA): the
// folder list, deltas per folder with pages, removals and moves, refused delta links, throttling,
// refused tokens, sending, drafts, offline actions and folder commands.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WFolderName.h"
#include "mail/archive/WMailAzioni.h"
#include "mail/archive/WMailTable.h"
#include "mail/protocols/graph/WGraphPosta.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"

namespace velpostagraphsync_test {

std::string J(const std::string& s) { return "\"" + s + "\""; }

// A Graph mailbox with a change log: every change gets a version; a delta link holds the version it
// was made at, and a delta reports what changed in the folder since then (removals included).
class GraphFinto {
 public:
  struct Cartella {
    std::string Id, Nome;
    std::optional<std::string> Padre, Noto;
  };
  struct Messaggio {
    std::string Cartella;
    bool Letto = false, Contrassegnato = false;
    int64_t Versione = 0;
    std::string Categorie;  // the last "categories" array a PATCH set, as sent
  };
  struct Guasto {
    int Stato;
    std::string RetryAfter;
  };

  std::mutex m;
  std::vector<Cartella> cartelle;
  std::map<std::string, Messaggio> messaggi;
  std::vector<std::tuple<std::string, std::string, int64_t>> rimossi;  // (id, folder, version)
  int64_t versione = 1;
  size_t perPagina = 2;
  int token = 0;
  int prossimoId = 100;
  bool paginaRipetuta = false;
  // Failures to answer with, in order, for requests whose "METHOD path" begins with the key.
  std::map<std::string, std::vector<Guasto>> guasti;
  std::map<std::string, std::vector<std::string>> pagine;  // page token -> lines of the listing
  std::vector<std::string> inviati;                       // MIME of sendMail
  std::map<std::string, std::string> bozze;               // id -> MIME
  // Runs when a move arrives, before it is made (the mailbox's lock held).
  std::function<void()> PrimaDelloSpostamento;
  // Runs when a request arrives, with its "METHOD target", before it is answered (the lock free).
  std::function<void(const std::string&)> AllaRichiesta;

  void Aggiungi(const std::string& id, const std::string& cartella, bool letto = false) {
    std::lock_guard l(m);
    messaggi[id] = {cartella, letto, false, ++versione, {}};
  }
  void Sposta(const std::string& id, const std::string& cartella) {
    std::lock_guard l(m);
    auto& x = messaggi.at(id);
    rimossi.emplace_back(id, x.Cartella, ++versione);
    x.Cartella = cartella;
    x.Versione = versione;
  }
  void Elimina(const std::string& id, bool traccia = true) {
    std::lock_guard l(m);
    if (traccia) rimossi.emplace_back(id, messaggi.at(id).Cartella, ++versione);
    messaggi.erase(id);
  }
  void Segna(const std::string& id, bool letto) {
    std::lock_guard l(m);
    messaggi.at(id).Letto = letto;
    messaggi.at(id).Versione = ++versione;
  }
  static std::string Mime(const std::string& id) {
    return "From: a@esempio.test\r\nSubject: " + id + "\r\nMessage-ID: <" + id + "@graph.test>\r\n\r\ncorpo " + id +
           "\r\n";
  }

  velpeer::RispostaHttp Rispondi(const velpeer::RichiestaHttp& r, const std::function<std::string(std::string)>& url) {
    const std::string chiave = r.Metodo + " " + r.Bersaglio;
    if (AllaRichiesta) AllaRichiesta(chiave);
    std::lock_guard l(m);
    for (auto& [prefisso, lista] : guasti)
      if (!lista.empty() && chiave.starts_with(prefisso)) {
        Guasto g = lista.front();
        lista.erase(lista.begin());
        velpeer::RispostaHttp h{g.Stato, {}, R"({"error":{"code":"Prova","message":"guasto )" + std::to_string(g.Stato) + "\"}}"};
        if (!g.RetryAfter.empty()) h.Intestazioni.emplace_back("Retry-After", g.RetryAfter);
        return h;
      }
    const std::string p = r.Percorso();
    if (r.Metodo == "POST" && p == "/token")
      return {200, {}, R"({"access_token":"accesso-)" + std::to_string(++token) + R"(","expires_in":3600})"};
    const std::string v = "/v1.0";
    if (!p.starts_with(v)) return Non();
    const std::string q = p.substr(v.size());
    auto parti = Parti(q);
    if (r.Metodo == "GET" && q == "/me") return {200, {}, R"({"mail":"casella@esempio.test"})"};
    if (r.Metodo == "GET" && q == "/me/mailFolders") return Elenco(std::nullopt);
    if (r.Metodo == "GET" && parti.size() == 4 && parti[1] == "mailFolders" && parti[3] == "childFolders")
      return Elenco(parti[2]);
    if (r.Metodo == "GET" && parti.size() == 3 && parti[1] == "mailFolders") {
      for (const auto& c : cartelle)
        if (c.Noto == parti[2]) return {200, {}, "{\"id\":" + J(c.Id) + "}"};
      return Non();
    }
    if (r.Metodo == "GET" && parti.size() == 5 && parti[3] == "messages" && parti[4] == "delta")
      return Delta(parti[2], 0, url);
    if (r.Metodo == "GET" && parti.size() == 3 && parti[0] == "delta") return Delta(parti[1], std::stoll(parti[2]), url);
    if (r.Metodo == "GET" && parti.size() == 3 && parti[0] == "pagina") return Pagina(parti[1], std::stoul(parti[2]), url);
    if (parti.size() >= 3 && parti[1] == "messages") {
      const std::string id = parti[2];
      if (r.Metodo == "GET" && parti.size() == 4 && parti[3] == "$value")
        return messaggi.contains(id) || bozze.contains(id) ? velpeer::RispostaHttp{200, {}, Mime(id)} : Non();
      if (!messaggi.contains(id)) return Non();
      auto& x = messaggi[id];
      if (r.Metodo == "PATCH") {
        if (r.Corpo.find("\"isRead\":true") != std::string::npos) x.Letto = true;
        if (r.Corpo.find("\"isRead\":false") != std::string::npos) x.Letto = false;
        if (r.Corpo.find("\"flagStatus\":\"flagged\"") != std::string::npos) x.Contrassegnato = true;
        if (r.Corpo.find("notFlagged") != std::string::npos) x.Contrassegnato = false;
        if (auto c = r.Corpo.find("\"categories\":"); c != std::string::npos)
          x.Categorie = r.Corpo.substr(c + 13, r.Corpo.find(']', c) + 1 - c - 13);
        x.Versione = ++versione;
        return {200, {}, "{}"};
      }
      if (r.Metodo == "POST" && parti.size() == 4 && parti[3] == "move") {
        if (PrimaDelloSpostamento) PrimaDelloSpostamento();
        const auto d = r.Corpo.find("\"destinationId\":\"");
        const std::string dest = r.Corpo.substr(d + 17, r.Corpo.find('"', d + 17) - d - 17);
        // Moving gives the message a new id, as Graph does without immutable ids.
        const std::string nuovo = id + "-spostato";
        Messaggio copia = x;
        rimossi.emplace_back(id, x.Cartella, ++versione);
        messaggi.erase(id);
        copia.Cartella = dest;
        copia.Versione = ++versione;
        messaggi[nuovo] = copia;
        return {201, {}, "{\"id\":" + J(nuovo) + "}"};
      }
      if (r.Metodo == "POST" && parti.size() == 4 && parti[3] == "permanentDelete") {
        rimossi.emplace_back(id, x.Cartella, ++versione);
        messaggi.erase(id);
        return {204, {}, ""};
      }
    }
    if (r.Metodo == "POST" && q == "/me/messages") {
      const std::string id = "bozza" + std::to_string(++prossimoId);
      bozze[id] = DecodificaBase64(r.Corpo).value_or("?");
      return {201, {}, "{\"id\":" + J(id) + "}"};
    }
    if (r.Metodo == "POST" && q == "/me/sendMail") {
      inviati.push_back(DecodificaBase64(r.Corpo).value_or("?"));
      return {202, {}, ""};
    }
    if (r.Metodo == "POST" && (q == "/me/mailFolders" || (parti.size() == 4 && parti[3] == "childFolders"))) {
      const auto d = r.Corpo.find("\"displayName\":\"");
      const std::string nome = r.Corpo.substr(d + 15, r.Corpo.find('"', d + 15) - d - 15);
      Cartella c{"c" + std::to_string(++prossimoId), nome, std::nullopt, std::nullopt};
      if (parti.size() == 4) c.Padre = parti[2];
      cartelle.push_back(c);
      return {201, {}, "{\"id\":" + J(c.Id) + "}"};
    }
    if (parti.size() == 3 && parti[1] == "mailFolders" && (r.Metodo == "PATCH" || r.Metodo == "DELETE")) {
      for (auto i = cartelle.begin(); i != cartelle.end(); ++i)
        if (i->Id == parti[2]) {
          if (r.Metodo == "DELETE")
            cartelle.erase(i);
          else
            i->Nome = r.Corpo.substr(r.Corpo.find(":\"") + 2, r.Corpo.rfind('"') - r.Corpo.find(":\"") - 2);
          return {r.Metodo == "DELETE" ? 204 : 200, {}, r.Metodo == "DELETE" ? "" : "{}"};
        }
      return Non();
    }
    return Non();
  }

 private:
  static velpeer::RispostaHttp Non() {
    return {404, {}, R"({"error":{"code":"ErrorItemNotFound","message":"non trovato"}})"};
  }
  static std::vector<std::string> Parti(const std::string& q) {
    std::vector<std::string> v;
    size_t i = 1;
    while (i <= q.size()) {
      size_t f = q.find('/', i);
      if (f == std::string::npos) f = q.size();
      v.push_back(q.substr(i, f - i));
      i = f + 1;
    }
    return v;
  }
  velpeer::RispostaHttp Elenco(const std::optional<std::string>& padre) {
    std::string t = "{\"value\":[";
    bool primo = true;
    for (const auto& c : cartelle) {
      if (c.Padre != padre) continue;
      int figli = 0;
      for (const auto& f : cartelle) figli += f.Padre == c.Id;
      t += std::string(primo ? "" : ",") + "{\"id\":" + J(c.Id) + ",\"displayName\":" + J(c.Nome) +
           ",\"parentFolderId\":" + J(c.Padre.value_or("radice")) + ",\"childFolderCount\":" + std::to_string(figli) +
           "}";
      primo = false;
    }
    return {200, {}, t + "]}"};
  }
  velpeer::RispostaHttp Delta(const std::string& cartella, int64_t da, const std::function<std::string(std::string)>& url) {
    std::vector<std::string> righe;
    for (const auto& [id, x] : messaggi)
      if (x.Cartella == cartella && x.Versione > da)
        righe.push_back("{\"id\":" + J(id) + ",\"isRead\":" + (x.Letto ? "true" : "false") +
                        ",\"flag\":{\"flagStatus\":" + J(x.Contrassegnato ? "flagged" : "notFlagged") + "}}");
    if (da > 0)
      for (const auto& [id, c, ver] : rimossi)
        if (c == cartella && ver > da) righe.push_back("{\"id\":" + J(id) + ",\"@removed\":{\"reason\":\"deleted\"}}");
    const std::string gettone = cartella + "-" + std::to_string(pagine.size());
    righe.push_back("FINE:" + url("/v1.0/delta/" + cartella + "/" + std::to_string(versione)));
    pagine[gettone] = std::move(righe);
    return Pagina(gettone, 0, url);
  }
  velpeer::RispostaHttp Pagina(const std::string& gettone, size_t da, const std::function<std::string(std::string)>& url) {
    auto& righe = pagine.at(gettone);
    const size_t dati = righe.size() - 1;
    std::string t = "{\"value\":[";
    size_t fine = std::min(dati, da + perPagina);
    for (size_t i = da; i < fine; ++i) t += (i > da ? "," : "") + righe[i];
    t += "]";
    if (fine < dati || paginaRipetuta)
      t += ",\"@odata.nextLink\":" + J(url("/v1.0/pagina/" + gettone + "/" + std::to_string(paginaRipetuta ? da : fine)));
    else
      t += ",\"@odata.deltaLink\":" + J(righe.back().substr(5));
    return {200, {}, t + "}"};
  }
};

class VelPostaGraphSync : public ::testing::Test {
 protected:
  VelPostaGraphSync() { Apri(nullptr); }
  // The engine over the profile (again), with `orologio` as its clock when given.
  void Apri(std::shared_ptr<const WOrologio> orologio) {
    posta_.reset();
    WHttp::Opzioni h;
    h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    VelPosta::Opzioni o;
    o.Orologio = std::move(orologio);
    o.Http = std::make_shared<WHttp>(h);
    WOAuth2Fornitore f;
    f.UrlToken = server_.Url("/token");
    f.IdClient = "cliente-prova";
    o.Microsoft = f;
    posta_ = profilo_.Apri(std::move(o));
    posta_->RadiceGraph = server_.Url("/v1.0");
    posta_->DormiGraph = [this](std::chrono::seconds s, std::stop_token) { attese_.push_back(s); };
    account_ = velpostaprova::NuovoAccount("casella@esempio.test", "graph.esempio.test");
    account_.Protocollo = VelProtocollo::Graph;
    account_.Autenticazione = VelAutenticazione::Microsoft;
    account_.Id = "g1";
    posta_->Salva(account_, "rinnovo");
    if (!finto_.cartelle.empty()) return;
    // Inbox with a sub-folder, Archive and a top-level folder of the user.
    finto_.cartelle = {{"in", "Posta in arrivo", std::nullopt, "inbox"},
                       {"cli", "Clienti", "in", std::nullopt},
                       {"arc", "Archivio", std::nullopt, "archive"},
                       {"pro", "Progetti", std::nullopt, std::nullopt},
                       {"bozze", "Bozze", std::nullopt, "drafts"}};
    for (int i = 1; i <= 5; ++i) finto_.Aggiungi("m" + std::to_string(i), "in", i == 1);
    finto_.Aggiungi("c1", "cli");
    finto_.Aggiungi("p1", "pro");
  }

  std::string Cartella(const std::string& nome) const { return WFolderName::ToFs(account_.Indirizzo) + "/" + nome; }
  std::map<std::string, WMailRecord> PerOggetto() {
    std::map<std::string, WMailRecord> v;
    for (auto& r : posta_->Archivio().Tabella().Tutti()) v[r.Oggetto] = r;
    return v;
  }
  size_t Richieste(const std::string& metodo, const std::string& contiene) {
    size_t n = 0;
    for (const auto& r : server_.Richieste()) n += r.Metodo == metodo && r.Bersaglio.find(contiene) != std::string::npos;
    return n;
  }
  void Sincronizza() { posta_->SincronizzaAsync(*posta_->AccountDaId("g1"), {}); }

  GraphFinto finto_;
  velpeer::ServerHttps server_{[this](const velpeer::RichiestaHttp& r) {
    return finto_.Rispondi(r, [this](std::string p) { return server_.Url(p); });
  }};
  velpostaprova::Profilo profilo_;
  std::unique_ptr<VelPosta> posta_;
  VelAccount account_;
  std::vector<std::chrono::seconds> attese_;
};

TEST_F(VelPostaGraphSync, PrimaESecondaSincronizzazione) {
  velprova::RegistroCatturato log;
  Sincronizza();
  EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  auto m = PerOggetto();
  ASSERT_EQ(m.size(), 7u);
  EXPECT_EQ(m["m3"].Cartella, Cartella("INBOX"));
  EXPECT_EQ(m["c1"].Cartella, Cartella("INBOX/Clienti"));
  EXPECT_EQ(m["p1"].Cartella, Cartella("Progetti"));
  EXPECT_EQ(m["m1"].Flag, WMailFlags::Letto);
  // The inbox tree is downloaded first.
  EXPECT_LT(m["c1"].Id, m["p1"].Id);
  EXPECT_EQ(posta_->Archivio().Leggi(m["m2"].Id), GraphFinto::Mime("m2"));
  // One delta link per folder; every uid mapped.
  VelCartelleRemote cartelle = posta_->Cartelle(account_);
  for (const char* id : {"in", "cli", "arc", "pro", "bozze"}) EXPECT_TRUE(cartelle.Link(id).has_value()) << id;
  auto mappa = posta_->Mappa(account_);
  EXPECT_EQ(mappa->Id(m["p1"].Uid), "p1");

  // Nothing changed: the folder listing and one delta request per folder, no download.
  server_.Dimentica();
  Sincronizza();
  EXPECT_EQ(Richieste("GET", "$value"), 0u);
  EXPECT_EQ(Richieste("GET", "/v1.0/delta/"), 5u);
  EXPECT_EQ(PerOggetto().size(), 7u);
  const auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "casella@esempio.test: 7 messaggi nuovi"));
  EXPECT_TRUE(velprova::Contiene(righe, "casella@esempio.test: nessun messaggio nuovo"));
}

TEST_F(VelPostaGraphSync, CambiSulServer) {
  Sincronizza();
  auto prima = PerOggetto();
  // Local state outside read and flagged: answered on m1.
  posta_->Archivio().ImpostaFlag(prima["m1"].Id, WMailFlags::Letto | WMailFlags::Risposto);
  finto_.Segna("m1", false);
  finto_.Sposta("m2", "pro");
  finto_.Elimina("m3");
  finto_.Aggiungi("m9", "in");
  // A message moved out of a folder after a local move elsewhere: the removal from the inbox does
  // not delete the local copy that sits in another folder.
  server_.Dimentica();
  Sincronizza();
  auto dopo = PerOggetto();
  EXPECT_EQ(dopo.count("m3"), 0u);
  ASSERT_EQ(dopo.count("m2"), 1u);
  EXPECT_EQ(dopo["m2"].Cartella, Cartella("Progetti"));
  EXPECT_EQ(dopo["m2"].Uid, prima["m2"].Uid);
  EXPECT_EQ(posta_->Archivio().Leggi(dopo["m2"].Id), GraphFinto::Mime("m2"));
  EXPECT_EQ(dopo["m1"].Flag, WMailFlags::Risposto);
  EXPECT_EQ(dopo.count("m9"), 1u);
  // Only the new message was downloaded.
  EXPECT_EQ(Richieste("GET", "$value"), 1u);
  EXPECT_EQ(posta_->Mappa(account_)->Uid("m3"), std::nullopt);
}

TEST_F(VelPostaGraphSync, LinkRifiutatoDaElencoCompleto) {
  for (int stato : {400, 404, 410}) {
    SCOPED_TRACE(stato);
    Sincronizza();
    // A message gone from the server without a trace in the delta: only a full listing finds out.
    const std::string sparito = "sparito" + std::to_string(stato);
    finto_.Aggiungi(sparito, "in");
    Sincronizza();
    ASSERT_EQ(PerOggetto().count(sparito), 1u);
    finto_.Elimina(sparito, false);
    finto_.guasti["GET /v1.0/delta/in/"] = {{stato, ""}};
    Sincronizza();
    EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
    EXPECT_EQ(PerOggetto().count(sparito), 0u);
    EXPECT_EQ(PerOggetto().count("m4"), 1u);
  }
}

TEST_F(VelPostaGraphSync, StrozzatureRiprovateTokenRifiutatoDimenticato) {
  finto_.guasti["GET /v1.0/me/mailFolders?"] = {{429, "7"}, {503, ""}};
  Sincronizza();
  EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  EXPECT_EQ(attese_, (std::vector<std::chrono::seconds>{std::chrono::seconds(7), std::chrono::seconds(5)}));
  EXPECT_EQ(PerOggetto().size(), 7u);
  EXPECT_EQ(finto_.token, 1);
  // 401: the account's problem, and the cached token is forgotten (the next pass asks for a new one).
  finto_.guasti["GET /v1.0/me/mailFolders/inbox"] = {{401, ""}};
  Sincronizza();
  EXPECT_EQ(posta_->Problema("g1"),
            "Microsoft ha rifiutato l'accesso alla casella: ripeti \"Accedi con Microsoft\". Per un account di lavoro "
            "può darsi che l'amministratore non abbia ancora approvato Velastro.");
  Sincronizza();
  EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  EXPECT_EQ(finto_.token, 2);
}

TEST_F(VelPostaGraphSync, GuastoAMetaTieneIlFatto) {
  finto_.guasti["GET /v1.0/me/mailFolders/pro/messages/delta"] = {{500, ""}};
  Sincronizza();
  EXPECT_EQ(posta_->Problema("g1"), "Il server ha risposto: GET 500: Prova guasto 500");
  // The inbox tree and Archive (before Progetti) are kept with their links; Progetti has none.
  EXPECT_EQ(PerOggetto().size(), 6u);
  VelCartelleRemote cartelle = posta_->Cartelle(account_);
  EXPECT_TRUE(cartelle.Link("in").has_value());
  EXPECT_FALSE(cartelle.Link("pro").has_value());
  server_.Dimentica();
  Sincronizza();
  EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  EXPECT_EQ(PerOggetto().size(), 7u);
  EXPECT_EQ(Richieste("GET", "$value"), 1u);
}

// A server that hands the same page again: the pass ends, and the account's problem (the status
// line and the account's row show it) says why in the interface's language.
TEST_F(VelPostaGraphSync, PaginaRipetutaNonGiraPerSempre) {
  finto_.paginaRipetuta = true;
  const struct {
    const char* lingua;
    std::string atteso;
  } casi[] = {
      {"it", "Il server ha risposto: il server ripete una pagina già letta"},
      {"en", "The server replied: the server repeats a page already read"},
      {"ar", "ردّ الخادم: يكرر الخادم صفحة سبقت قراءتها"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.lingua);
    WTranslate::Imposta(c.lingua, [](std::string_view l) { return VelLingua::File(l); });
    Sincronizza();
    EXPECT_EQ(posta_->Problema("g1"), c.atteso);
  }
  WTranslate::Imposta("it", nullptr);
}

TEST_F(VelPostaGraphSync, InvioLimitiEPermanenza) {
  struct Caso {
    const char* nome;
    std::optional<int> stato;
    size_t byte;
    std::optional<int> codice;  // nothing: an I/O failure
    std::string testo;
  };
  const std::vector<Caso> casi = {
      {"oltre il limite", std::nullopt, 3'200'000, 554,
       "Il messaggio è troppo grande per l'invio con Microsoft Graph (al massimo circa 3 MB con gli allegati)."},
      {"400", 400, 100, 554, "POST 400: Prova guasto 400"},
      {"403", 403, 100, 554, "POST 403: Prova guasto 403"},
      {"503 sempre", 503, 100, std::nullopt, "POST 503: Prova guasto 503"},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    if (c.stato) finto_.guasti["POST /v1.0/me/sendMail"] = std::vector<GraphFinto::Guasto>(4, {*c.stato, ""});
    server_.Dimentica();
    const std::string dati = "Subject: x\r\n\r\n" + std::string(c.byte, 'a');
    try {
      posta_->SpedisciGraphAsync(account_, "rinnovo", dati, {});
      ADD_FAILURE() << "inviato";
    } catch (const WSmtpException& e) {
      ASSERT_TRUE(c.codice);
      EXPECT_EQ(e.Codice(), *c.codice);
      EXPECT_EQ(e.Messaggio(), c.testo);
    } catch (const WErrore& e) {
      EXPECT_FALSE(c.codice);
      EXPECT_EQ(e.Tipo(), WTipoErrore::IO);
      EXPECT_EQ(e.Messaggio(), c.testo);
    }
    if (!c.stato) {
      EXPECT_EQ(Richieste("POST", "sendMail"), 0u);
    }
    finto_.guasti.clear();
  }
  posta_->SpedisciGraphAsync(account_, "rinnovo", "Subject: va\r\n\r\nok\r\n", {});
  ASSERT_EQ(finto_.inviati.size(), 1u);
  EXPECT_EQ(finto_.inviati[0], "Subject: va\r\n\r\nok\r\n");
}

TEST_F(VelPostaGraphSync, BozzeSulServer) {
  Sincronizza();
  VelBozza b;
  b.AccountId = "g1";
  b.A = "anna@esempio.test";
  b.Oggetto = "Bozza di prova";
  b.Testo = "testo";
  EXPECT_EQ(posta_->SalvaBozzaAsync(b, {}), std::nullopt);
  ASSERT_TRUE(b.BozzaId);
  auto r = posta_->Archivio().Tabella().Trova(*b.BozzaId);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Cartella, Cartella("Bozze"));
  ASSERT_EQ(finto_.bozze.size(), 1u);
  EXPECT_EQ(posta_->Mappa(account_)->Id(r->Uid), finto_.bozze.begin()->first);
  // A server that fails keeps the draft local (uid 0).
  velprova::RegistroCatturato log;
  finto_.guasti["POST /v1.0/me/messages"] = std::vector<GraphFinto::Guasto>(4, {503, ""});
  EXPECT_EQ(posta_->BozzaGraphAsync(account_, "rinnovo", "Subject: b\r\n\r\nb\r\n", {}), 0u);
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "casella@esempio.test: bozza salvata solo in locale (WGraphException)"));
}

TEST_F(VelPostaGraphSync, AzioniPortateSuGraph) {
  Sincronizza();
  auto m = PerOggetto();
  auto& azioni = posta_->Archivio().Azioni();
  auto azione = [&](WMailTipoAzione t, const std::string& ogg, WMailFlags f, std::optional<std::string> d) {
    WMailAzione a;
    a.Tipo = t;
    a.Cartella = m[ogg].Cartella;
    a.Uid = m[ogg].Uid;
    a.Flag = f;
    a.Destinazione = std::move(d);
    a.Id = m[ogg].Id;
    azioni.Aggiungi(a);
  };
  azione(WMailTipoAzione::AggiungiFlag, "m2", WMailFlags::Risposto, std::nullopt);  // nothing to say to Graph
  azione(WMailTipoAzione::AggiungiFlag, "m4", WMailFlags::Letto, std::nullopt);
  // Moved locally: the moved copy has lost its uid until the server move succeeds.
  const WMailRecord spostato = posta_->Archivio().Sposta(m["m5"].Id, Cartella("Progetti"), 0);
  azione(WMailTipoAzione::Sposta, "m5", WMailFlags::Nessuno, Cartella("Progetti"));
  server_.Dimentica();
  posta_->MandaAzioniAsync({});
  EXPECT_TRUE(azioni.Tutte().empty());
  EXPECT_EQ(Richieste("PATCH", "/messages/m2"), 0u);
  EXPECT_EQ(Richieste("PATCH", "/messages/m4"), 1u);
  EXPECT_TRUE(finto_.messaggi.at("m4").Letto);
  // The move gave a new id: the uid follows it, the local copy has its uid back, and the next
  // synchronisation recognises it instead of downloading it again.
  EXPECT_EQ(posta_->Mappa(account_)->Uid("m5-spostato"), m["m5"].Uid);
  EXPECT_EQ(posta_->Archivio().Tabella().Trova(spostato.Id)->Uid, m["m5"].Uid);
  server_.Dimentica();
  Sincronizza();
  EXPECT_EQ(Richieste("GET", "$value"), 0u);
  EXPECT_EQ(PerOggetto().size(), 7u);
  EXPECT_EQ(PerOggetto()["m5"].Cartella, Cartella("Progetti"));
}

// Mail moved gets its Graph id only when the move is replayed; the read, flag and category
// changes made meanwhile follow it to the moved message, and the pass after keeps them here.
TEST_F(VelPostaGraphSync, CambiMentreLoSpostamentoAttendeArrivanoAlServer) {
  Sincronizza();
  const WMailRecord prima = PerOggetto()["m3"];
  ASSERT_EQ(posta_->Sposta({prima.Id}, Cartella("Progetti")), 1);
  posta_->CambiaFlag({prima.Id}, WMailFlags::Letto, true, std::nullopt);
  posta_->CambiaFlag({prima.Id}, WMailFlags::Contrassegnato, true, std::nullopt);
  posta_->Etichetta({prima.Id}, "lavoro", true, "Lavoro");
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  }
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  ASSERT_TRUE(finto_.messaggi.contains("m3-spostato"));
  const auto& server = finto_.messaggi.at("m3-spostato");
  EXPECT_EQ(server.Cartella, "pro");
  EXPECT_TRUE(server.Letto);
  EXPECT_TRUE(server.Contrassegnato);
  EXPECT_EQ(server.Categorie, "[\"lavoro\"]");
  const WMailRecord dopo = PerOggetto()["m3"];
  EXPECT_EQ(dopo.Cartella, Cartella("Progetti"));
  EXPECT_EQ(dopo.Uid, prima.Uid);
  EXPECT_EQ(dopo.Flag & (WMailFlags::Letto | WMailFlags::Contrassegnato), WMailFlags::Letto | WMailFlags::Contrassegnato);
  EXPECT_EQ(dopo.Etichette, std::vector<std::string>{"lavoro"});
  EXPECT_EQ(PerOggetto().size(), 7u);
}

// The user stars a message while a pass is reading the server's changes, which do not know the star
// yet: the pass applies the server's read mark and keeps the star, and the next pass takes it to the
// server.
TEST_F(VelPostaGraphSync, StellaMessaDuranteIlGiroResta) {
  Sincronizza();
  const WMailRecord prima = PerOggetto()["m2"];
  ASSERT_EQ(prima.Flag, WMailFlags::Nessuno);
  finto_.Segna("m2", true);  // read in another client
  std::atomic<bool> fatto{false};
  finto_.AllaRichiesta = [&](const std::string& chiave) {
    if (chiave.find("/delta/in/") == std::string::npos || fatto.exchange(true)) return;
    posta_->CambiaFlag({prima.Id}, WMailFlags::Contrassegnato, true, std::nullopt);
  };
  Sincronizza();
  finto_.AllaRichiesta = nullptr;
  ASSERT_TRUE(fatto.load());
  EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  EXPECT_EQ(PerOggetto()["m2"].Flag, WMailFlags::Letto | WMailFlags::Contrassegnato);
  const WMailAzione stella{WMailTipoAzione::AggiungiFlag, prima.Cartella, prima.Uid, WMailFlags::Contrassegnato,
                          std::nullopt, prima.Id};
  EXPECT_EQ(posta_->Archivio().Azioni().Tutte(), std::vector<WMailAzione>{stella});
  Sincronizza();
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_TRUE(finto_.messaggi.at("m2").Contrassegnato);
  EXPECT_TRUE(finto_.messaggi.at("m2").Letto);
  EXPECT_EQ(PerOggetto()["m2"].Flag, WMailFlags::Letto | WMailFlags::Contrassegnato);
}

// The user stars a message after the pass's replay and before the pass reads the messages (while it
// asks for the folders), and another client marks it read: the pass leaves the message as the user
// has it, with its action queued, and the next pass takes the star to the server and brings the read
// mark.
TEST_F(VelPostaGraphSync, StellaMessaDopoLaReplicaNonVieneTolta) {
  Sincronizza();
  const WMailRecord prima = PerOggetto()["m2"];
  ASSERT_EQ(prima.Flag, WMailFlags::Nessuno);
  finto_.Segna("m2", true);
  std::atomic<bool> fatto{false};
  finto_.AllaRichiesta = [&](const std::string& chiave) {
    if (!chiave.starts_with("GET /v1.0/me/mailFolders?") || fatto.exchange(true)) return;
    posta_->CambiaFlag({prima.Id}, WMailFlags::Contrassegnato, true, std::nullopt);
  };
  Sincronizza();
  finto_.AllaRichiesta = nullptr;
  ASSERT_TRUE(fatto.load());
  EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  EXPECT_TRUE(HaFlag(PerOggetto()["m2"].Flag, WMailFlags::Contrassegnato));
  EXPECT_EQ(posta_->Archivio().Azioni().Tutte().size(), 1u);
  Sincronizza();
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_TRUE(finto_.messaggi.at("m2").Contrassegnato);
  EXPECT_EQ(PerOggetto()["m2"].Flag, WMailFlags::Letto | WMailFlags::Contrassegnato);
}

// A change the server refuses for good (400) is given up with a line that says so, and the same pass
// lists the folder in full, so that the local copy is as the server has it (the server's changes
// since the last pass do not name the message); the other changes reach the server.
TEST_F(VelPostaGraphSync, UnCambioRifiutatoTornaComeSulServerNelloStessoGiro) {
  Sincronizza();
  const auto prima = PerOggetto();
  posta_->CambiaFlag({prima.at("m2").Id}, WMailFlags::Contrassegnato, true, std::nullopt);
  posta_->CambiaFlag({prima.at("m3").Id}, WMailFlags::Letto, true, std::nullopt);
  finto_.guasti["PATCH /v1.0/me/messages/m2"] = {{400, ""}};
  velprova::RegistroCatturato log;
  server_.Dimentica();
  Sincronizza();
  EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "casella@esempio.test: azione scartata da Graph: AggiungiFlag ("))
      << ::testing::PrintToString(log.Righe());
  EXPECT_FALSE(finto_.messaggi.at("m2").Contrassegnato);
  EXPECT_TRUE(finto_.messaggi.at("m3").Letto);
  const auto dopo = PerOggetto();
  EXPECT_EQ(dopo.at("m2").Flag, WMailFlags::Nessuno);
  EXPECT_EQ(dopo.at("m3").Flag, WMailFlags::Letto);
  EXPECT_EQ(dopo.size(), 7u);
  EXPECT_EQ(Richieste("GET", "$value"), 0u);
  // The folder's delta link was dropped and made again by the full listing.
  EXPECT_GE(Richieste("GET", "/v1.0/me/mailFolders/in/messages/delta"), 1u);
  EXPECT_TRUE(posta_->Cartelle(account_).Link("in").has_value());
  // Said once for the pass, naming the folder; a pass that gives up nothing lets it go.
  EXPECT_EQ(posta_->Scartate("g1"),
            "Il server non ha accettato le tue modifiche nella cartella «\u2068INBOX\u2069»: la posta è tornata com'è "
            "sul server.");
  Sincronizza();
  EXPECT_EQ(posta_->Scartate("g1"), std::nullopt);
}

// A change the server fails for that one message (a 5xx, a 403 on it) waits and is tried again,
// waiting longer each time; the pass still brings new mail and the other changes meanwhile. After
// its tenth failure it is given up: the message goes back as the server has it, and the window is
// told once, naming the folder, until a later pass gives up nothing.
class VelPostaGraphRinvii : public VelPostaGraphSync {
 protected:
  VelPostaGraphRinvii() { Apri(orologio_); }
  std::shared_ptr<WOrologioFinto> orologio_ = std::make_shared<WOrologioFinto>(WTempo::DaUnixSecondi(1'800'000'000));
};

TEST_F(VelPostaGraphRinvii, UnCambioCheIlServerNonPrendeAttendeERiprovaSenzaFermareLaPostaPoiSiLasciaEDetto) {
  for (const auto& [stato, altro] : {std::pair{500, "m3"}, std::pair{403, "m4"}}) {
    SCOPED_TRACE(stato);
    Sincronizza();
    auto prima = PerOggetto();
    finto_.messaggi.at("m2").Contrassegnato = false;
    finto_.messaggi.at("m2").Versione = ++finto_.versione;
    Sincronizza();
    prima = PerOggetto();
    posta_->CambiaFlag({prima.at("m2").Id}, WMailFlags::Contrassegnato, true, std::nullopt);
    finto_.guasti["PATCH /v1.0/me/messages/m2"] = std::vector<GraphFinto::Guasto>(30, {stato, ""});
    const std::string nuovo = "n" + std::to_string(stato);
    finto_.Aggiungi(nuovo, "in");
    server_.Dimentica();
    Sincronizza();
    // The pass went on: no problem, the new mail is here, the change waits with its count.
    EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
    EXPECT_TRUE(PerOggetto().contains(nuovo));
    auto coda = posta_->Archivio().Azioni().Tutte();
    ASSERT_EQ(coda.size(), 1u);
    EXPECT_EQ(coda[0].Tentativi, 1);
    EXPECT_EQ(posta_->Scartate("g1"), std::nullopt);
    // Left alone here while it waits.
    EXPECT_TRUE(HaFlag(PerOggetto().at("m2").Flag, WMailFlags::Contrassegnato));
    // Within its wait it is not sent again; a change of another message still goes.
    posta_->CambiaFlag({prima.at(altro).Id}, WMailFlags::Letto, true, std::nullopt);
    server_.Dimentica();
    Sincronizza();
    EXPECT_EQ(Richieste("PATCH", "/messages/m2"), 0u);
    EXPECT_TRUE(finto_.messaggi.at(altro).Letto);
    size_t richieste = 1;
    for (int giro = 0; giro < 20 && !posta_->Archivio().Azioni().Tutte().empty(); ++giro) {
      orologio_->Avanza(std::chrono::seconds(WMailAzione::Attesa(posta_->Archivio().Azioni().Tutte()[0].Tentativi)));
      server_.Dimentica();
      Sincronizza();
      richieste += Richieste("PATCH", "/messages/m2");
      EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
    }
    EXPECT_EQ(richieste, static_cast<size_t>(WMailAzione::TentativiMassimi));
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    EXPECT_FALSE(HaFlag(PerOggetto().at("m2").Flag, WMailFlags::Contrassegnato));
    EXPECT_EQ(posta_->Scartate("g1"),
              "Il server non ha accettato le tue modifiche nella cartella «\u2068INBOX\u2069»: la posta è tornata "
              "com'è sul server.");
    Sincronizza();
    EXPECT_EQ(posta_->Scartate("g1"), std::nullopt);
    finto_.guasti.clear();
  }
}

// A move the server refuses for good (here a 400) puts the moved copy back where the server keeps
// the mail, with its id, so that the pass after neither loses it nor fetches it twice; the window is
// told, naming the folder the mail was moved from.
TEST_F(VelPostaGraphSync, UnoSpostamentoRifiutatoRimetteLaCopiaDoveLaTieneIlServer) {
  Sincronizza();
  const auto prima = PerOggetto();
  ASSERT_EQ(posta_->Sposta({prima.at("m5").Id}, Cartella("Progetti")), 1);
  finto_.guasti["POST /v1.0/me/messages/m5/move"] = {{400, ""}};
  server_.Dimentica();
  Sincronizza();
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  EXPECT_EQ(finto_.messaggi.at("m5").Cartella, "in");
  int quante = 0;
  for (const auto& r : posta_->Archivio().Tabella().Tutti())
    if (r.Oggetto == "m5") {
      ++quante;
      EXPECT_EQ(r.Cartella, Cartella("INBOX"));
      EXPECT_EQ(r.Uid, prima.at("m5").Uid);
    }
  EXPECT_EQ(quante, 1);
  EXPECT_EQ(Richieste("GET", "$value"), 0u);
  EXPECT_EQ(posta_->Scartate("g1"),
            "Il server non ha accettato le tue modifiche nella cartella «\u2068INBOX\u2069»: la posta è tornata com'è "
            "sul server.");
}

// A server that fails every request keeps every change queued and uncounted, as an unreachable one
// does: the account's pass stops with its problem, and nothing is given up however long it lasts.
TEST_F(VelPostaGraphRinvii, UnServerCheFallisceTuttoNonFaPerdereLeModifiche) {
  Sincronizza();
  const auto prima = PerOggetto();
  posta_->CambiaFlag({prima.at("m2").Id}, WMailFlags::Contrassegnato, true, std::nullopt);
  finto_.guasti["PATCH "] = std::vector<GraphFinto::Guasto>(100, {500, ""});
  finto_.guasti["GET "] = std::vector<GraphFinto::Guasto>(100, {500, ""});
  for (int giro = 0; giro < 12; ++giro) {
    orologio_->Avanza(std::chrono::hours(1));
    Sincronizza();
    EXPECT_TRUE(posta_->Problema("g1").has_value());
  }
  const auto coda = posta_->Archivio().Azioni().Tutte();
  ASSERT_EQ(coda.size(), 1u);
  EXPECT_EQ(coda[0].Tentativi, 0);
  EXPECT_EQ(posta_->Scartate("g1"), std::nullopt);
  finto_.guasti.clear();
  Sincronizza();
  EXPECT_TRUE(finto_.messaggi.at("m2").Contrassegnato);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
}

// A read mark and a category queued while a replay was moving the mail stay under its old folder;
// the mail is moved on before they are replayed. They reach the message the server has then, and
// the passes after keep them.
TEST_F(VelPostaGraphSync, CambiRimastiSottoLaVecchiaCartellaArrivanoAlServer) {
  Sincronizza();
  const WMailRecord prima = PerOggetto()["m3"];
  ASSERT_EQ(posta_->Sposta({prima.Id}, Cartella("Progetti")), 1);
  posta_->MandaAzioniAsync({});
  ASSERT_EQ(posta_->Archivio().Tabella().Trova(prima.Id)->Uid, prima.Uid);
  posta_->Archivio().ImpostaFlag(prima.Id, prima.Flag | WMailFlags::Letto);
  posta_->Archivio().ImpostaEtichette(prima.Id, {"lavoro"});
  posta_->Archivio().Azioni().AggiungiTutte(
      {WMailAzione{WMailTipoAzione::AggiungiFlag, prima.Cartella, prima.Uid, WMailFlags::Letto, std::nullopt, prima.Id},
       WMailAzione{WMailTipoAzione::AggiungiEtichetta, prima.Cartella, prima.Uid, WMailFlags::Nessuno, "lavoro",
                   prima.Id}});
  ASSERT_EQ(posta_->Sposta({prima.Id}, Cartella("Archivio")), 1);
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    ASSERT_TRUE(finto_.messaggi.contains("m3-spostato-spostato")) << giro;
    const auto& server = finto_.messaggi.at("m3-spostato-spostato");
    EXPECT_EQ(server.Cartella, "arc");
    EXPECT_TRUE(server.Letto);
    EXPECT_EQ(server.Categorie, "[\"lavoro\"]");
    const WMailRecord dopo = PerOggetto()["m3"];
    EXPECT_EQ(dopo.Cartella, Cartella("Archivio"));
    EXPECT_TRUE(HaFlag(dopo.Flag, WMailFlags::Letto));
    EXPECT_EQ(dopo.Etichette, std::vector<std::string>{"lavoro"});
    EXPECT_EQ(PerOggetto().size(), 7u);
  }
}

// The user moves mail on and marks it read while the replay is moving it (the replay had read the
// log before): the pass after that replay neither stores the server's message a second time nor
// puts the mail back, and the next replay takes the message where the user left it.
TEST_F(VelPostaGraphSync, SpostataDiNuovoMentreLaReplicaLaSpostaNonSiSdoppia) {
  Sincronizza();
  const WMailRecord prima = PerOggetto()["m3"];
  ASSERT_EQ(posta_->Sposta({prima.Id}, Cartella("Progetti")), 1);
  bool primo = true;
  finto_.PrimaDelloSpostamento = [&] {
    if (!std::exchange(primo, false)) return;
    EXPECT_EQ(posta_->Sposta({prima.Id}, Cartella("Archivio")), 1);
    posta_->CambiaFlag({prima.Id}, WMailFlags::Letto, true, std::nullopt);
  };
  auto copie = [&] {
    std::vector<WMailRecord> v;
    for (auto& r : posta_->Archivio().Tabella().Tutti())
      if (r.Oggetto == "m3") v.push_back(r);
    return v;
  };
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
    // (The fake gives a moved message a subject of its new id.)
    EXPECT_EQ(posta_->Archivio().Tabella().Conteggio(), 7) << giro;
    for (const auto& r : posta_->Archivio().Tabella().Tutti())
      EXPECT_FALSE(r.Oggetto.starts_with("m3-")) << giro << " " << r.Oggetto << " " << r.Cartella;
    const auto v = copie();
    ASSERT_EQ(v.size(), 1u) << giro;
    EXPECT_EQ(v[0].Cartella, Cartella("Archivio")) << giro;
    EXPECT_TRUE(HaFlag(v[0].Flag, WMailFlags::Letto)) << giro;
  }
  EXPECT_FALSE(primo);
  EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
  ASSERT_TRUE(finto_.messaggi.contains("m3-spostato-spostato"));
  EXPECT_EQ(finto_.messaggi.at("m3-spostato-spostato").Cartella, "arc");
  EXPECT_TRUE(finto_.messaggi.at("m3-spostato-spostato").Letto);
  EXPECT_EQ(copie().at(0).Uid, prima.Uid);
}

// Mail whose move waits is moved on, deleted for good (no Trash here), or moved twice with the
// second move undone: the replay follows the moved message, and the pass after agrees.
TEST_F(VelPostaGraphSync, SpostataDiNuovoOEliminataMentreLoSpostamentoAttendeFinisceDoveLaLascia) {
  Sincronizza();
  auto m = PerOggetto();
  const int32_t m2 = m["m2"].Id, m4 = m["m4"].Id, m5 = m["m5"].Id;
  ASSERT_EQ(posta_->Sposta({m2}, Cartella("Progetti")), 1);
  ASSERT_EQ(posta_->Sposta({m2}, Cartella("Archivio")), 1);
  ASSERT_EQ(posta_->Sposta({m4}, Cartella("Progetti")), 1);
  ASSERT_EQ(posta_->Elimina(std::vector<int32_t>{m4}), 1);
  ASSERT_EQ(posta_->Sposta({m5}, Cartella("Progetti")), 1);
  ASSERT_EQ(posta_->Sposta({m5}, Cartella("Archivio")), 1);
  ASSERT_EQ(posta_->AnnullaAsync({}), "Mail spostata");
  for (int giro = 0; giro < 2; ++giro) {
    Sincronizza();
    EXPECT_EQ(posta_->Problema("g1"), std::nullopt);
    EXPECT_TRUE(posta_->Archivio().Azioni().Tutte().empty());
    std::map<std::string, std::string> server;
    for (const auto& [id, x] : finto_.messaggi) server[id] = x.Cartella;
    EXPECT_EQ(server, (std::map<std::string, std::string>{{"c1", "cli"},
                                                          {"m1", "in"},
                                                          {"m2-spostato-spostato", "arc"},
                                                          {"m3", "in"},
                                                          {"m5-spostato", "pro"},
                                                          {"p1", "pro"}}));
    m = PerOggetto();
    EXPECT_EQ(m.size(), 6u);
    EXPECT_FALSE(m.contains("m4"));
    EXPECT_EQ(m["m2"].Cartella, Cartella("Archivio"));
    EXPECT_EQ(m["m5"].Cartella, Cartella("Progetti"));
    EXPECT_NE(m["m5"].Uid, 0u);
  }
}

TEST_F(VelPostaGraphSync, ComandiSulleCartelle) {
  Sincronizza();
  server_.Dimentica();
  // At the root: no parent.
  EXPECT_EQ(posta_->CartellaRemotaAsync(account_, WFolderName::ToFs(account_.Indirizzo), std::nullopt, "Nuova", {}),
            std::nullopt);
  EXPECT_EQ(Richieste("POST", "/v1.0/me/mailFolders"), 1u);
  EXPECT_EQ(finto_.cartelle.back().Padre, std::nullopt);
  // Under a parent that the server does not know yet: refused, nothing sent.
  const std::string locale = posta_->Archivio().Cartella(account_.Indirizzo, {"Solo qui"});
  server_.Dimentica();
  EXPECT_EQ(posta_->CartellaRemotaAsync(account_, locale, std::nullopt, "Figlia", {}),
            "La cartella superiore non è ancora stata sincronizzata.");
  // Renaming or deleting a folder without a remote id changes nothing on the server.
  EXPECT_EQ(posta_->CartellaRemotaAsync(account_, std::nullopt, locale, "Altro", {}), std::nullopt);
  EXPECT_EQ(posta_->CartellaRemotaAsync(account_, std::nullopt, locale, std::nullopt, {}), std::nullopt);
  EXPECT_TRUE(server_.Richieste().empty());
  // Rename and delete of a synchronised folder.
  EXPECT_EQ(posta_->CartellaRemotaAsync(account_, std::nullopt, Cartella("Progetti"), "Lavori", {}), std::nullopt);
  EXPECT_EQ(Richieste("PATCH", "/mailFolders/pro"), 1u);
  EXPECT_EQ(posta_->CartellaRemotaAsync(account_, std::nullopt, Cartella("Progetti"), std::nullopt, {}), std::nullopt);
  EXPECT_EQ(Richieste("DELETE", "/mailFolders/pro"), 1u);
  EXPECT_EQ(posta_->Cartelle(account_).Trova("pro"), nullptr);
  // A server failure is the user's text.
  finto_.guasti["PATCH /v1.0/me/mailFolders/arc"] = {{500, ""}};
  EXPECT_EQ(posta_->CartellaRemotaAsync(account_, std::nullopt, Cartella("Archivio"), "X", {}),
            "Il server ha risposto: PATCH 500: Prova guasto 500");
}

}  // namespace velpostagraphsync_test
