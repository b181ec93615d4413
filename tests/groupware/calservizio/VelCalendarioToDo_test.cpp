// Task synchronisation with Microsoft To Do against a fake Graph and identity platform on loopback
// (HTTPS with the test CA), with a clock the test moves: new tasks get "todo:" identifiers, updates,
// removals (a 404 counting as done), an update of a task gone from the server, a refused list, the
// access token refreshed after 50 minutes with a rotated refresh token stored, the connect, and the
// gate that keeps two passes apart.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <set>
#include <mutex>

#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "net/http/WHttp.h"
#include "net/oauth2/WOAuth2.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"

namespace velcalendario_todo_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

// The fake: one To Do list "L1" holding tasks id → title, and a token endpoint that rotates the
// refresh token at every grant.
struct GraphToDo {
  std::mutex m;
  std::map<std::string, std::string> compiti;  // id → title
  std::map<std::string, int> versioni;         // id → changes made, as lastModifiedDateTime
  int prossimo = 1;
  int concessi = 0;
  std::vector<std::string> rinnovi;  // refresh tokens received
  bool rifiutaElenco = false;
  bool rinnovoAlConnect = true;
  std::function<void()> durante;  // runs inside the next task listing
  std::atomic<pid_t> uccidiAlPatch{0};  // a process killed when an update arrives
  velpeer::ServerHttps server{[this](const RichiestaHttp& r) { return Rispondi(r); }};

  static std::string Titolo(const std::string& corpo) {
    auto v = VelJsonValore::Leggi(corpo);
    auto t = v.Membro("title");
    return t ? t->Testo : "";
  }
  std::string Compito(const std::string& id, const std::string& titolo) {
    const int v = versioni[id];
    return R"({"id":")" + id + R"(","title":")" + titolo +
           R"(","status":"notStarted","importance":"normal","lastModifiedDateTime":"2026-03-02T09:)" +
           (v < 10 ? "0" : "") + std::to_string(v % 60) + R"(:00.0000000Z"})";
  }
  RispostaHttp Rispondi(const RichiestaHttp& r) {
    std::function<void()> f;
    {
      std::lock_guard lk(m);
      if (r.Percorso() == "/token") {
        auto campi = velpeer::ServerHttps::Modulo(r.Corpo);
        std::string rinnovo;
        for (const auto& [k, v] : campi)
          if (k == "refresh_token") rinnovo = v;
        rinnovi.push_back(rinnovo);
        ++concessi;
        std::string corpo = R"({"access_token":"A)" + std::to_string(concessi) + R"(","expires_in":3600)";
        if (rinnovo.size() || rinnovoAlConnect) corpo += R"(,"refresh_token":"R)" + std::to_string(concessi + 1) + R"(")";
        return {200, {{"Content-Type", "application/json"}}, corpo + "}"};
      }
      if (r.Percorso() == "/authorize") {
        std::string ritorno, stato;
        for (const auto& [k, v] : velpeer::ServerHttps::Modulo(r.Query())) {
          if (k == "redirect_uri") ritorno = v;
          if (k == "state") stato = v;
        }
        return {302, {{"Location", ritorno + "?code=c1&state=" + stato}}, ""};
      }
      if (!r.Intestazione("Authorization") || !r.Intestazione("Authorization")->starts_with("Bearer A"))
        return {401, {}, R"({"error":{"code":"InvalidAuthenticationToken"}})"};
      const std::string base = "/v1.0/me/todo/lists/L1/tasks";
      if (r.Bersaglio == "/v1.0/me/todo/lists") return {200, {}, R"({"value":[{"id":"L1","displayName":"Spesa"}]})"};
      if (r.Metodo == "GET" && r.Bersaglio == base + "?$top=100") {
        if (rifiutaElenco) return {403, {}, R"({"error":{"code":"Forbidden"}})"};
        f = std::exchange(durante, nullptr);
        if (!f) {
          std::string v = R"({"value":[)";
          for (const auto& [id, t] : compiti) v += Compito(id, t) + ",";
          if (v.back() == ',') v.pop_back();
          return {200, {}, v + "]}"};
        }
      }
      if (r.Metodo == "POST" && r.Bersaglio == base) {
        const std::string id = "n" + std::to_string(prossimo++);
        compiti[id] = Titolo(r.Corpo);
        return {201, {}, Compito(id, compiti[id])};
      }
      if (r.Bersaglio.starts_with(base + "/")) {
        const std::string id = r.Bersaglio.substr(base.size() + 1);
        auto it = compiti.find(id);
        if (it == compiti.end()) return {404, {}, R"({"error":{"code":"ErrorItemNotFound"}})"};
        if (r.Metodo == "GET") return {200, {}, Compito(id, it->second)};
        if (r.Metodo == "PATCH" && uccidiAlPatch.load() > 0) {
          ::kill(uccidiAlPatch.exchange(0), SIGKILL);
          return {500, {}, ""};
        }
        if (r.Metodo == "PATCH") {
          it->second = Titolo(r.Corpo);
          ++versioni[id];
          return {200, {}, Compito(id, it->second)};
        }
        if (r.Metodo == "DELETE") {
          compiti.erase(it);
          return {204, {}, ""};
        }
      }
      if (!f) return {400, {}, "richiesta inattesa"};
    }
    f();
    return Rispondi(r);
  }
};

class ToDo : public ::testing::Test {
 protected:
  void SetUp() override {
    WOAuth2Fornitore ms = WOAuth2Fornitore::Microsoft("cliente", "common");
    ms.UrlToken = g_.server.Url("/token");
    ms.UrlAutorizzazione = g_.server.Url("/authorize");
    WCalRemoto::Opzioni o;
    o.BaseGraph = g_.server.Url("/v1.0");
    o.Http.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    o.Orologio = &orologio_;
    remoto_ = std::make_shared<WCalRemoto>(&segreti_, std::nullopt, ms, std::move(o));
    cal_.ImpostaRemoto(remoto_);
    cal_.Cambiato.Iscrivi([this] { ++cambiamenti_; });
  }
  // A connected list as the connect leaves it, with the secret "todo\nR1".
  std::string Elenco() {
    segreti_.Salva("todo-k", "todo\nR1");
    auto lk = cal_.BloccoAttivita();
    VelElencoAttivita e;
    e.Nome = "Spesa";
    e.Tipo = VelTipoElencoAttivita::ToDo;
    e.Url = "L1";
    e.Account = "todo-k";
    cal_.Dati().Elenchi.push_back(e);
    return e.Id;
  }
  std::optional<VelAttivita> Locale(const std::string& titolo) {
    for (const auto& a : cal_.Attivita())
      if (a.Titolo == titolo) return a;
    return std::nullopt;
  }

  WOrologioFinto orologio_{WTempo::Ticks({2026, 3, 2, 10, 0, 0, 0})};
  GraphToDo g_;
  velchatprova::SegretiProva segreti_;
  veltest::CartellaTemporanea dir_;
  VelCalendario cal_{dir_ / "calendario", &segreti_, orologio_};
  std::shared_ptr<WCalRemoto> remoto_;
  int cambiamenti_ = 0;
  std::future<void> browser_;
};

TEST_F(ToDo, NuoveModificheRimozioniEToken) {
  const std::string elenco = Elenco();
  VelAttivita a;
  a.Elenco = elenco;
  a.Titolo = "Pane";
  cal_.SalvaAttivita(a);
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  auto pane = Locale("Pane");
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->Uid, "todo:n1");
  EXPECT_FALSE(pane->DaMandare);
  EXPECT_EQ(g_.compiti.size(), 1u);
  // The refresh token given at the first grant was rotated and stored.
  EXPECT_EQ(g_.rinnovi, std::vector<std::string>{"R1"});
  EXPECT_EQ(segreti_.Leggi("todo-k"), "todo\nR2");

  // A second save updates the same task; 49 minutes later the token is still the cached one.
  orologio_.Avanza(std::chrono::minutes(49));
  pane->Titolo = "Pane nero";
  cal_.SalvaAttivita(*pane);
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_EQ(g_.compiti["n1"], "Pane nero");
  EXPECT_EQ(g_.compiti.size(), 1u);
  EXPECT_EQ(g_.concessi, 1);
  // At 50 minutes it is refreshed with the stored, rotated refresh token.
  orologio_.Avanza(std::chrono::minutes(1));
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_EQ(g_.rinnovi, (std::vector<std::string>{"R1", "R2"}));
  EXPECT_EQ(segreti_.Leggi("todo-k"), "todo\nR3");

  // Deleted on the server, changed here: made again (the local change wins), the list not stuck.
  {
    std::lock_guard lk(g_.m);
    g_.compiti.clear();
  }
  pane = Locale("Pane nero");
  pane->Titolo = "Pane di nuovo";
  cal_.SalvaAttivita(*pane);
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_FALSE(cal_.ElencoDi(elenco)->Problema);
  EXPECT_EQ(Locale("Pane di nuovo")->Uid, "todo:n2");
  EXPECT_EQ(g_.compiti["n2"], "Pane di nuovo");

  // Removed here: deleted there; one the server no longer has counts as deleted.
  cal_.TogliAttivita("todo:n2");
  {
    std::lock_guard lk(g_.m);
    g_.compiti["n9"] = "Sale";
  }
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  cal_.TogliAttivita("todo:n9");
  {
    std::lock_guard lk(g_.m);
    g_.compiti.erase("n9");
  }
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_TRUE(g_.compiti.empty());
  auto lk = cal_.BloccoAttivita();
  EXPECT_TRUE(cal_.Dati().DaTogliere.empty());
  EXPECT_TRUE(cal_.Dati().Attivita.empty());
}

// Changed here and on the server since the last read: the server's version is kept, the user's
// becomes a task of its own, and the list says so. A task only changed here is written as before.
TEST_F(ToDo, ConflittoTieneLaVersioneLocaleAccanto) {
  const std::string elenco = Elenco();
  {
    std::lock_guard lk(g_.m);
    g_.compiti["a"] = "Latte";
    g_.compiti["b"] = "Uova";
  }
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  auto latte = Locale("Latte");
  ASSERT_TRUE(latte);
  latte->Titolo = "Latte intero";
  cal_.SalvaAttivita(*latte);
  auto uova = Locale("Uova");
  uova->Titolo = "Uova bio";
  cal_.SalvaAttivita(*uova);
  {
    std::lock_guard lk(g_.m);
    g_.compiti["a"] = "Latte di soia";
    ++g_.versioni["a"];
  }
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_EQ(g_.compiti["a"], "Latte di soia");
  EXPECT_EQ(g_.compiti["b"], "Uova bio");
  EXPECT_TRUE(Locale("Latte di soia"));
  auto copia = Locale("Latte intero (la tua versione)");
  ASSERT_TRUE(copia);
  EXPECT_TRUE(copia->DaMandare);
  EXPECT_EQ(cal_.ElencoDi(elenco)->Problema,
            std::optional<std::string>("«Latte intero» è stata cambiata anche sul server: vale la versione del server, la "
                                       "tua è salvata accanto come «Latte intero (la tua versione)»."));
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  std::set<std::string> titoli;
  for (const auto& [id, t] : g_.compiti) titoli.insert(t);
  EXPECT_EQ(titoli, (std::set<std::string>{"Latte di soia", "Uova bio", "Latte intero (la tua versione)"}));
}

TEST_F(ToDo, ElencoRifiutatoTieneLeAttivita) {
  const std::string elenco = Elenco();
  {
    std::lock_guard lk(g_.m);
    g_.compiti["a"] = "Latte";
  }
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_TRUE(Locale("Latte"));
  g_.rifiutaElenco = true;
  velprova::RegistroCatturato log;
  const int prima = cambiamenti_;
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_EQ(cal_.ElencoDi(elenco)->Problema, R"(To Do: 403 {"error":{"code":"Forbidden"}})");
  EXPECT_TRUE(velprova::Contiene(log.Righe(), "attivita' Spesa: WGraphException"));
  EXPECT_TRUE(Locale("Latte"));
  EXPECT_EQ(cambiamenti_, prima);
  g_.rifiutaElenco = false;
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_FALSE(cal_.ElencoDi(elenco)->Problema);
  // Reloaded from the file, the problem text is gone there too.
  VelCalendario riaperto(dir_ / "calendario", &segreti_, orologio_);
  EXPECT_FALSE(riaperto.ElencoDi(elenco)->Problema);
}

TEST_F(ToDo, UnSoloGiroAllaVolta) {
  Elenco();
  std::optional<bool> secondo;
  g_.durante = [&] { secondo = cal_.SincronizzaAttivitaAsync(); };
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_EQ(secondo, false);
}

TEST_F(ToDo, SoloLElencoLocaleScriveUnaVoltaSenzaEventi) {
  EXPECT_FALSE(std::filesystem::exists(cal_.FileAttivita()));
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  EXPECT_TRUE(std::filesystem::exists(cal_.FileAttivita()));
  EXPECT_EQ(cambiamenti_, 0);
  EXPECT_TRUE(g_.server.Richieste().empty());
}

TEST_F(ToDo, Collega) {
  cal_.ApriBrowserToDo = [this](const std::string& pagina) {
    browser_ = std::async(std::launch::async, [pagina] {
      WHttp::Opzioni o;
      o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
      WHttp http(o);
      WHttpRichiesta r;
      r.Url = pagina;
      r.MaxRedirect = 0;
      auto a = http.Esegui(r);
      auto dove = a.Intestazione("Location");
      if (dove) http.Get(*dove);
    });
    return true;
  };
  g_.rinnovoAlConnect = false;
  EXPECT_EQ(cal_.CollegaToDoAsync("  "), "Microsoft non ha concesso l'accesso permanente: riprova.");
  browser_.get();
  EXPECT_EQ(cal_.ElenchiAttivita().size(), 1u);
  g_.rinnovoAlConnect = true;
  {
    std::lock_guard lk(g_.m);
    g_.compiti["a"] = "Latte";
  }
  EXPECT_EQ(cal_.CollegaToDoAsync("anna@example.test"), std::nullopt);
  browser_.get();
  auto elenchi = cal_.ElenchiAttivita();
  ASSERT_EQ(elenchi.size(), 2u);
  EXPECT_EQ(elenchi[1].Nome, "Spesa");
  EXPECT_EQ(elenchi[1].Url, "L1");
  EXPECT_TRUE(elenchi[1].Account.starts_with("todo-"));
  EXPECT_EQ(segreti_.Leggi(elenchi[1].Account), "todo\nR3");
  // The access token of the sign-in served the first pass: no refresh.
  EXPECT_EQ(g_.concessi, 2);
  EXPECT_TRUE(Locale("Latte"));
}

// A pass killed in the middle (the process ends while an update is on the wire) loses nothing: what
// was done is in the file, what was not is still marked, and the next pass finishes the work
// without making anything twice.
TEST_F(ToDo, GiroUccisoAMetaNonPerdeNiente) {
  const std::string elenco = Elenco();
  {
    std::lock_guard lk(g_.m);
    g_.compiti["b"] = "B";
    g_.compiti["c"] = "C";
  }
  EXPECT_TRUE(cal_.SincronizzaAttivitaAsync());
  cal_.TogliAttivita("todo:c");
  VelAttivita a;
  a.Elenco = elenco;
  a.Titolo = "A nuova";
  cal_.SalvaAttivita(a);
  auto b = Locale("B");
  b->Titolo = "B locale";
  cal_.SalvaAttivita(*b);
  const pid_t figlio = fork();
  if (figlio == 0) {
    try {
      cal_.SincronizzaAttivitaAsync();
    } catch (...) {
    }
    _exit(0);
  }
  ASSERT_GT(figlio, 0);
  g_.uccidiAlPatch = figlio;
  int stato = 0;
  ASSERT_EQ(waitpid(figlio, &stato, 0), figlio);
  ASSERT_TRUE(WIFSIGNALED(stato)) << "the pass ended before its update";
  velprova::RegistroCatturato log;
  VelCalendario riaperto(dir_ / "calendario", &segreti_, orologio_);
  riaperto.ImpostaRemoto(remoto_);
  auto attivita = riaperto.Attivita(elenco);
  ASSERT_EQ(attivita.size(), 2u);
  // B goes first (stored order) and is on the wire when the process dies: A was never sent.
  EXPECT_EQ(attivita[0].Titolo, "A nuova");
  EXPECT_TRUE(attivita[0].Uid.ends_with("@velastro"));
  EXPECT_TRUE(attivita[0].DaMandare);
  EXPECT_EQ(attivita[1].Titolo, "B locale");
  EXPECT_TRUE(attivita[1].DaMandare);
  {
    auto lk = riaperto.BloccoAttivita();
    EXPECT_TRUE(riaperto.Dati().DaTogliere.empty());
  }
  EXPECT_TRUE(riaperto.SincronizzaAttivitaAsync());
  EXPECT_TRUE(log.Righe().empty());
  std::lock_guard lk(g_.m);
  EXPECT_EQ(g_.compiti, (std::map<std::string, std::string>{{"b", "B locale"}, {"n1", "A nuova"}}));
}

TEST_F(ToDo, FileCheNonSiLeggeNonVieneSostituito) {
  std::filesystem::create_directories(cal_.FileAttivita());
  EXPECT_EQ(cal_.ElenchiAttivita().size(), 1u);
  VelAttivita a;
  a.Elenco = "locale";
  try {
    cal_.SalvaAttivita(a);
    FAIL() << "an unread file was replaced";
  } catch (const WErrore& e) {
    EXPECT_EQ(e.Messaggio(), "attivita.json non è stato letto all'avvio: non viene sostituito per non perderne il contenuto");
  }
  EXPECT_EQ(cambiamenti_, 0);
}

}  // namespace velcalendario_todo_test
