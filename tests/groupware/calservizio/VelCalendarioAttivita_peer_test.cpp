// Task synchronisation against Radicale (HTTPS with the test CA, a user with a password), with
// python3-caldav as the second client changing the same task collections: connects, server edits,
// local edits made while a list downloads, new tasks, removals, refused writes.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>

#include "foundation/schema/VelJson.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "net/http/WHttp.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Radicale.h"
#include "tests/support/VelTest.h"

namespace velcalendario_attivita_peer_test {

// The pass's HTTP client: records every request and lets the test act just before one is sent, or
// answer in the server's place.
class HttpSpia : public WHttp {
 public:
  using Gancio = std::function<std::optional<WHttpRisposta>(const WHttpRichiesta&)>;
  // The mutex, the record and the hook are shared with the fixture rather than owned, so every
  // client the factory makes writes to one record and obeys one hook.
  HttpSpia(WHttp::Opzioni o, std::shared_ptr<std::mutex> m, std::shared_ptr<std::vector<WHttpRichiesta>> registro,
           std::shared_ptr<Gancio> gancio)
      : WHttp(std::move(o)), m_(std::move(m)), registro_(std::move(registro)), gancio_(std::move(gancio)) {}
  WHttpRisposta Esegui(const WHttpRichiesta& r, std::stop_token st = {}) override {
    // The hook is copied under the lock and called after it is released. The mutex is not
    // recursive, so a hook that called Richieste() or Gancio() with the lock still held would
    // deadlock.
    Gancio g;
    {
      std::lock_guard lk(*m_);
      registro_->push_back(r);
      g = *gancio_;
    }
    // A hook that returns a response replaces the exchange: nothing reaches the server, yet the
    // request is already in the record. An empty hook, or one that returns nullopt, lets the
    // request go out as usual.
    if (g)
      if (auto risposta = g(r)) return *risposta;
    return WHttp::Esegui(r, st);
  }

 private:
  std::shared_ptr<std::mutex> m_;
  std::shared_ptr<std::vector<WHttpRichiesta>> registro_;
  std::shared_ptr<Gancio> gancio_;
};

// Each test gets a fresh service, folder and user on one shared Radicale. The service's traffic
// passes through HttpSpia, while the Python client runs as a separate process and never shows up
// in the record.
class AttivitaRadicale : public ::testing::Test {
 protected:
  void SetUp() override {
    VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
    std::string verifica;
    VEL_RICHIEDI_PEER(velpeer::Esegui({"/usr/bin/python3", "-c", "import caldav"}, &verifica) == 0, "python3-caldav");
    auto& s = velpeer::RadicaleProva::Condivisa();
    password_ = "segreta-" + std::to_string(++contatore_);
    utente_ = s.NuovoUtente(password_, "attivita");
    base_ = s.Base() + "/";
    home_ = s.Base() + "/" + utente_ + "/";
    WCalRemoto::Opzioni o;
    o.Http.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    o.TempoRichiesta = std::chrono::seconds(120);
    // Local copies of the shared pointers let the factory capture them by value instead of
    // capturing the fixture, so each client keeps the shared state alive for as long as it exists.
    auto m = m_;
    auto registro = registro_;
    auto gancio = gancio_;
    o.Fabbrica = [m, registro, gancio](WHttp::Opzioni h) {
      return std::make_unique<HttpSpia>(std::move(h), m, registro, gancio);
    };
    cal_ = std::make_unique<VelCalendario>(dir_ / "calendario", &segreti_);
    cal_->ImpostaRemoto(std::make_shared<WCalRemoto>(&segreti_, std::nullopt, std::nullopt, std::move(o)));
  }

  // Runs a JSON array of actions as the second client and returns the array it prints. The exit
  // code is checked with EXPECT, because ASSERT cannot be used in a function that returns a value.
  VelJsonValore Python(const std::string& azioni) {
    std::string uscita;
    auto script = veltest::Sorgenti() / "tests/groupware/calservizio/attivita_peer.py";
    int rc = velpeer::Esegui({"/usr/bin/python3", script.string(), base_, utente_, password_,
                              velpeer::CaProva::Condivisa().Ca.string(), azioni},
                             &uscita);
    EXPECT_EQ(rc, 0) << uscita;
    // The result is taken from the last line that starts with "[", so text printed before it does
    // no harm: in "avviso\n[{}]" the match is at 6 and parsing starts at 7. With no such line the
    // whole output is parsed.
    auto riga = uscita.rfind("\n[");
    return VelJsonValore::Leggi(riga == std::string::npos ? uscita : uscita.substr(riga + 1));
  }
  // Maps UID to title as the server holds them now. Indexing the result with a UID the server
  // lacks gives an empty title, so a comparison with the expected title fails rather than crashes.
  std::map<std::string, std::string> SulServer(const std::string& id) {
    std::map<std::string, std::string> r;
    // The value needs a name: the loop walks a reference inside it, and before C++23 a temporary
    // in the range expression would be destroyed before the first step.
    const VelJsonValore v = Python(R"([{"leggi":")" + id + R"("}])");
    for (const auto& [uid, titolo] : v.Elementi.at(0).Membri) r[uid] = titolo.Testo;
    return r;
  }
  // Connects the account and gives the Id of the list over collection `id`.
  std::string Collega(const std::string& id) {
    // nullopt means the account connected; otherwise the call gives the message for the user. The
    // list is then found by its exact Url, closing slash included.
    EXPECT_EQ(cal_->CollegaAttivitaCalDavAsync(base_, utente_, password_), std::nullopt);
    for (const auto& e : cal_->ElenchiAttivita())
      if (e.Url == home_ + id + "/") return e.Id;
    ADD_FAILURE() << "list not connected: " << id;
    return "";
  }
  // Searches the tasks of all lists and returns a copy, so an edit counts only once it is handed
  // to SalvaAttivita.
  std::optional<VelAttivita> Locale(const std::string& uid) {
    for (const auto& a : cal_->Attivita())
      if (a.Uid == uid) return a;
    return std::nullopt;
  }
  // Returns the requests recorded so far and empties the record, so a call whose result is dropped
  // marks the point from which the next call counts.
  std::vector<WHttpRichiesta> Richieste() {
    std::lock_guard lk(*m_);
    return std::exchange(*registro_, {});
  }
  // Takes effect from the next request, even on clients already made, since they read the hook
  // through the shared pointer. Passing nullptr removes it.
  void Gancio(HttpSpia::Gancio g) {
    std::lock_guard lk(*m_);
    *gancio_ = std::move(g);
  }

  // Static because gtest builds a new fixture for each test: the number keeps growing, giving
  // passwords segreta-1, segreta-2 and so on.
  static inline int contatore_ = 0;
  veltest::CartellaTemporanea dir_;
  velchatprova::SegretiProva segreti_;
  std::shared_ptr<std::mutex> m_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<WHttpRichiesta>> registro_ = std::make_shared<std::vector<WHttpRichiesta>>();
  std::shared_ptr<HttpSpia::Gancio> gancio_ = std::make_shared<HttpSpia::Gancio>();
  std::string utente_, password_, base_, home_;
  // Declared last so that it is destroyed first, while the folder and the secret store it points
  // to still exist.
  std::unique_ptr<VelCalendario> cal_;
};

TEST_F(AttivitaRadicale, CollegaDueElenchiEPasswordSbagliata) {
  Python(R"([{"crea":"compiti","nome":"Compiti"},{"crea":"casa","nome":"Casa"},{"todo":"compiti","uid":"s1","titolo":"Dal server"}])");
  EXPECT_EQ(cal_->CollegaAttivitaCalDavAsync(base_, utente_, "sbagliata"), "Utente o password non corretti.");
  // The refused login adds nothing: only the list that was there before remains. The good login
  // then brings the count to 3, and repeating it to 5.
  EXPECT_EQ(cal_->ElenchiAttivita().size(), 1u);
  const std::string compiti = Collega("compiti");
  auto elenchi = cal_->ElenchiAttivita();
  ASSERT_EQ(elenchi.size(), 3u);
  EXPECT_EQ(elenchi[1].Account, elenchi[2].Account);
  EXPECT_TRUE(elenchi[1].Account.starts_with("caldav-"));
  EXPECT_EQ(segreti_.Leggi(elenchi[1].Account), utente_ + "\n" + password_);
  auto s1 = Locale("s1");
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Titolo, "Dal server");
  EXPECT_EQ(s1->Elenco, compiti);
  // The resource name is read back from the Href itself, so this checks only that the task lies
  // directly inside the collection.
  EXPECT_EQ(s1->Href, home_ + "compiti/" + s1->Href->substr(s1->Href->rfind('/') + 1));
  EXPECT_TRUE(s1->Etag && !s1->Etag->empty());
  // Connecting the same account again adds the two lists once more.
  EXPECT_EQ(cal_->CollegaAttivitaCalDavAsync(base_, utente_, password_), std::nullopt);
  EXPECT_EQ(cal_->ElenchiAttivita().size(), 5u);
}

TEST_F(AttivitaRadicale, ModificheDalServerEDaQui) {
  Python(R"([{"crea":"compiti","nome":"Compiti"},{"todo":"compiti","uid":"s1","titolo":"Uno"},{"todo":"compiti","uid":"s2","titolo":"Due"}])");
  const std::string compiti = Collega("compiti");
  Python(R"([{"modifica":"compiti","uid":"s1","titolo":"Uno cambiato sul server"}])");
  // While the pass downloads the list, the task view changes s2.
  std::atomic<bool> fatto{false};
  Gancio([&](const WHttpRichiesta& r) -> std::optional<WHttpRisposta> {
    // The method is tested first so that an earlier PROPFIND does not use up the flag; exchange
    // then lets only the first REPORT make the edit, which falls inside the pass.
    if (r.Metodo == "REPORT" && !fatto.exchange(true)) {
      auto s2 = Locale("s2");
      s2->Titolo = "Due cambiato qui";
      cal_->SalvaAttivita(*s2);
    }
    return std::nullopt;
  });
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  EXPECT_TRUE(fatto);
  Gancio(nullptr);
  EXPECT_EQ(Locale("s1")->Titolo, "Uno cambiato sul server");
  EXPECT_EQ(Locale("s2")->Titolo, "Due cambiato qui");
  EXPECT_TRUE(Locale("s2")->DaMandare);
  // The edit came too late for this pass: the server still has the old title, and the downloaded
  // copy must not overwrite the local one, which stays marked for sending.
  EXPECT_EQ(SulServer("compiti")["s2"], "Due");
  // The next pass sends it.
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  EXPECT_EQ(SulServer("compiti")["s2"], "Due cambiato qui");
  EXPECT_EQ(Locale("s2")->Titolo, "Due cambiato qui");
  EXPECT_FALSE(Locale("s2")->DaMandare);
  EXPECT_FALSE(cal_->ElencoDi(compiti)->Problema);
}

TEST_F(AttivitaRadicale, NuovaAttivitaConUnaSolaBarra) {
  Python(R"([{"crea":"compiti","nome":"Compiti"}])");
  const std::string compiti = Collega("compiti");
  VelAttivita a;
  a.Uid = "nuova@velastro";
  a.Elenco = compiti;
  a.Titolo = "Nata qui";
  a.Scadenza = WDataOra::Locale(WTempo::Ticks({2026, 5, 3, 0, 0, 0, 0}));
  cal_->SalvaAttivita(a);
  // Drops the requests made while connecting, so the loop below sees only those of the pass.
  Richieste();
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  // The "@" of the UID becomes "-" in the resource name, and the collection's closing slash is not
  // doubled.
  const std::string atteso = home_ + "compiti/nuova-velastro.ics";
  bool messa = false;
  for (const auto& r : Richieste())
    if (r.Metodo == "PUT") {
      EXPECT_EQ(r.Url, atteso);
      // If-None-Match with "*" makes the server refuse the PUT if the resource already exists, so
      // a new task cannot overwrite another.
      bool nessunaVersione = false;
      for (const auto& [n, v] : r.Intestazioni)
        if (n == "If-None-Match" && v == "*") nessunaVersione = true;
      EXPECT_TRUE(nessunaVersione);
      messa = true;
    }
  // Without this check the test would pass even if no PUT had been sent, since the loop would
  // check nothing.
  EXPECT_TRUE(messa);
  EXPECT_EQ(Locale("nuova@velastro")->Href, atteso);
  EXPECT_EQ(SulServer("compiti")["nuova@velastro"], "Nata qui");
}

TEST_F(AttivitaRadicale, RimozioneEErrore500) {
  Python(R"([{"crea":"compiti","nome":"Compiti"},{"todo":"compiti","uid":"s1","titolo":"Uno"},{"todo":"compiti","uid":"s2","titolo":"Due"}])");
  const std::string compiti = Collega("compiti");
  cal_->TogliAttivita("s1");
  // Only DELETE gets the made-up 500; it never reaches Radicale, so s1 is still there for the
  // retry.
  Gancio([](const WHttpRichiesta& r) -> std::optional<WHttpRisposta> {
    if (r.Metodo != "DELETE") return std::nullopt;
    WHttpRisposta x;
    x.Stato = 500;
    x.Corpo = "guasto";
    return x;
  });
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  ASSERT_TRUE(cal_->ElencoDi(compiti)->Problema);
  {
    auto lk = cal_->BloccoAttivita();
    // A failed removal stays queued. The next pass, with the hook gone, sends it again and empties
    // the queue.
    EXPECT_EQ(cal_->Dati().DaTogliere.size(), 1u);
  }
  EXPECT_FALSE(Locale("s1"));  // the list was not read again: the stored copy stays as it was
  EXPECT_TRUE(Locale("s2"));
  Gancio(nullptr);
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  EXPECT_FALSE(cal_->ElencoDi(compiti)->Problema);
  {
    auto lk = cal_->BloccoAttivita();
    EXPECT_TRUE(cal_->Dati().DaTogliere.empty());
  }
  auto server = SulServer("compiti");
  EXPECT_FALSE(server.count("s1"));
  EXPECT_TRUE(server.count("s2"));
}

// Both sides changed the task: the write meets 412, the server's version comes back, and the
// user's is kept beside it as a task of its own, which the list names and the next pass sends.
TEST_F(AttivitaRadicale, ConflittoVinceIlServerELaVersioneLocaleResta) {
  Python(R"([{"crea":"compiti","nome":"Compiti"},{"todo":"compiti","uid":"s1","titolo":"Uno"}])");
  const std::string compiti = Collega("compiti");
  // No pass runs between this change and the local edit, so the local copy still carries the old
  // Etag and its write is bound to conflict.
  Python(R"([{"modifica":"compiti","uid":"s1","titolo":"Vince il server"}])");
  auto s1 = Locale("s1");
  s1->Titolo = "Perde";
  cal_->SalvaAttivita(*s1);
  Richieste();
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  bool rifiutata = false;
  for (const auto& r : Richieste())
    if (r.Metodo == "PUT")
      for (const auto& [n, v] : r.Intestazioni)
        if (n == "If-Match") rifiutata = true;
  EXPECT_TRUE(rifiutata);
  EXPECT_EQ(Locale("s1")->Titolo, "Vince il server");
  EXPECT_FALSE(Locale("s1")->DaMandare);
  EXPECT_EQ(cal_->ElencoDi(compiti)->Problema,
            std::optional<std::string>("«Perde» è stata cambiata anche sul server: vale la versione del server, la tua "
                                       "è salvata accanto come «Perde (la tua versione)»."));
  EXPECT_EQ(SulServer("compiti")["s1"], "Vince il server");
  // The first pass only stored the user's version locally; this one uploads it, so the server ends
  // up with both titles.
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  std::set<std::string> titoli;
  for (const auto& [uid, titolo] : SulServer("compiti")) titoli.insert(titolo);
  EXPECT_EQ(titoli, (std::set<std::string>{"Vince il server", "Perde (la tua versione)"}));
  for (const auto& a : cal_->Attivita()) EXPECT_FALSE(a.DaMandare) << a.Titolo;
  // A change made only here is written over the server's copy as before.
  auto soloQui = Locale("s1");
  soloQui->Titolo = "Solo qui";
  cal_->SalvaAttivita(*soloQui);
  EXPECT_TRUE(cal_->SincronizzaAttivitaAsync());
  EXPECT_EQ(SulServer("compiti")["s1"], "Solo qui");
}

}  // namespace velcalendario_attivita_peer_test
