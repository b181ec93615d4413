// CardDAV address books on Radicale (TLS on loopback) linked by the engine: every book of the user,
// one secret shared by them, the 6-hour rule, unlinking, a refused login and a user without books,
// and a server that lists a card but answers it 404, also after the program was killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSegretiFile.h"
#include "foundation/base/WScritturaAtomica.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/Peer.h"
#include "tests/peers/Radicale.h"
#include "tests/peers/ServerHttps.h"

namespace velpostarubrichecollegatepeer_test {

struct ServerRubriche {
  WHttp http{[] {
    WHttp::Opzioni o;
    o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    return o;
  }()};
  velpeer::RadicaleProva& server = velpeer::RadicaleProva::Condivisa();
  std::string utente = server.NuovoUtente("parola segreta", "collegate");
  int Invia(const std::string& metodo, const std::string& percorso, std::string corpo, const std::string& tipo) {
    WHttpRichiesta r;
    r.Metodo = metodo;
    r.Url = server.Base() + "/" + utente + "/" + percorso;
    r.Corpo = std::move(corpo);
    r.Intestazioni = {{"Authorization", WRubricheRemote::Basic(utente, "parola segreta")}, {"Content-Type", tipo}};
    return http.Esegui(r).Stato;
  }
  void Rubrica(const std::string& percorso, const std::string& nome) {
    ASSERT_EQ(Invia("MKCOL", percorso,
                    R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype><d:displayname>)" +
                        nome + "</d:displayname></d:prop></d:set></d:mkcol>",
                    "application/xml"),
              201);
  }
  void Carta(const std::string& percorso, const std::string& nome, const std::string& email) {
    std::string v = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + percorso + "\r\nFN:" + nome + "\r\n";
    if (!email.empty()) v += "EMAIL:" + email + "\r\n";
    const int stato = Invia("PUT", percorso, v + "END:VCARD\r\n", "text/vcard; charset=utf-8");
    ASSERT_TRUE(stato == 201 || stato == 204) << stato;
  }
};

VelPosta::Opzioni OpzioniCa(std::shared_ptr<const WOrologio> orologio) {
  VelPosta::Opzioni o;
  WHttp::Opzioni h;
  h.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  o.HttpRubriche = std::make_shared<WHttp>(h);
  o.Orologio = std::move(orologio);
  return o;
}

TEST(VelPostaRubricheCollegatePeer, EveryBookOfTheUserLinkedReadAndUnlinked) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  ServerRubriche s;
  s.Rubrica("lavoro/", "Colleghi");
  s.Rubrica("amici/", "Amici");
  s.Rubrica("vuota/", "Vuota");
  s.Carta("lavoro/anna.vcf", "Anna Verdi", "anna@lavoro.test");
  s.Carta("lavoro/bruno.vcf", "Bruno Senza", "");
  s.Carta("amici/carla.vcf", "Carla Neri", "carla@amici.test");
  auto orologio = std::make_shared<WOrologioFinto>(WTempo::DaUnixSecondi(1'700'000'000));
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri(OpzioniCa(orologio));
  // Without a scheme the address is tried with https.
  const std::string indirizzo = s.server.Base().substr(std::string("https://").size()) + "/";
  EXPECT_EQ(posta->CollegaCardDavAsync(indirizzo, s.utente, "parola segreta", {}), std::nullopt);
  auto rubriche = posta->RubricheCollegate();
  ASSERT_EQ(rubriche.size(), 3u);
  std::sort(rubriche.begin(), rubriche.end(), [](const auto& a, const auto& b) { return a.Nome < b.Nome; });
  EXPECT_EQ(rubriche[0].Nome, "Amici · localhost");
  EXPECT_EQ(rubriche[1].Nome, "Colleghi · localhost");
  EXPECT_EQ(rubriche[1].Contatti, 1);
  EXPECT_EQ(rubriche[2].Contatti, 0);
  for (const auto& r : rubriche) EXPECT_EQ(r.ChiaveSegreto, rubriche[0].ChiaveSegreto);
  EXPECT_EQ(profilo.segreti.Leggi(rubriche[0].ChiaveSegreto),
            std::optional<std::string>("[\"user\",\"" + s.utente + "\",\"parola segreta\"]"));
  EXPECT_EQ(posta->Contatti().size(), 2u);
  EXPECT_EQ(posta->SincronizzaRubricheAsync(false, {}), 2);

  // A new card waits for the next pass after 6 hours, or for a forced one.
  s.Carta("lavoro/dario.vcf", "Dario Blu", "dario@lavoro.test");
  EXPECT_EQ(posta->SincronizzaRubricheAsync(false, {}), 2);
  orologio->Avanza(std::chrono::hours(7));
  EXPECT_EQ(posta->SincronizzaRubricheAsync(false, {}), 3);
  EXPECT_EQ(posta->Contatti().size(), 3u);

  // The books survive a restart; unlinking keeps the shared secret until the last one goes.
  posta.reset();
  posta = profilo.Apri(OpzioniCa(orologio));
  ASSERT_EQ(posta->RubricheCollegate().size(), 3u);
  posta->ScollegaRubrica(rubriche[1].Id);
  EXPECT_EQ(posta->Contatti().size(), 1u);
  EXPECT_TRUE(profilo.segreti.Leggi(rubriche[0].ChiaveSegreto));
  posta->ScollegaRubrica(rubriche[0].Id);
  posta->ScollegaRubrica(rubriche[2].Id);
  EXPECT_FALSE(profilo.segreti.Leggi(rubriche[0].ChiaveSegreto));
  EXPECT_TRUE(posta->Contatti().empty());
}

TEST(VelPostaRubricheCollegatePeer, RefusedLoginAndNoBooksLeaveNoSecret) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  ServerRubriche s;
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri(OpzioniCa(nullptr));
  EXPECT_EQ(posta->CollegaCardDavAsync(s.server.Base(), s.utente, "sbagliata", {}),
            std::optional<std::string>("localhost ha rifiutato l'accesso: controlla utente e password."));
  EXPECT_TRUE(profilo.segreti.Tutti().empty());
  EXPECT_EQ(posta->CollegaCardDavAsync(s.server.Base(), s.utente, "parola segreta", {}),
            std::optional<std::string>("Sul server non c'è nessuna rubrica per questo utente."));
  EXPECT_TRUE(profilo.segreti.Tutti().empty());
  EXPECT_TRUE(posta->RubricheCollegate().empty());
  // A damaged list file is read as empty, and the next link writes it again.
  const auto file = posta->FileRubriche();
  posta.reset();
  veltest::ScriviFile(file, "[{non json");
  posta = profilo.Apri(OpzioniCa(nullptr));
  EXPECT_TRUE(posta->RubricheCollegate().empty());
  s.Rubrica("unica/", "Unica");
  EXPECT_EQ(posta->CollegaCardDavAsync(s.server.Base(), s.utente, "parola segreta", {}), std::nullopt);
  posta.reset();
  posta = profilo.Apri(OpzioniCa(nullptr));
  EXPECT_EQ(posta->RubricheCollegate().size(), 1u);
}

// Radicale behind a relay that answers the member named by `Nega` with a 404 in the book's listing.
struct RelayCheNega {
  explicit RelayCheNega(ServerRubriche& rubriche) : s(rubriche) {}
  void Nega(const std::string& carta) {
    std::lock_guard lk(m);
    nega = carta;
  }
  int Negate() {
    std::lock_guard lk(m);
    return negate;
  }
  ServerRubriche& s;
  std::mutex m;
  std::string nega;
  int negate = 0;
  velpeer::ServerHttps relay{[this](const velpeer::RichiestaHttp& r) {
    WHttpRichiesta a;
    a.Metodo = r.Metodo;
    a.Url = s.server.Base() + r.Bersaglio;
    if (!r.Corpo.empty()) a.Corpo = r.Corpo;
    for (const char* nome : {"Authorization", "Content-Type", "Depth"})
      if (auto v = r.Intestazione(nome)) a.Intestazioni.emplace_back(nome, *v);
    a.MaxRedirect = 0;
    WHttpRisposta h = s.http.Esegui(a);
    std::lock_guard lk(m);
    if (r.Metodo == "REPORT" && !nega.empty()) {
      const std::string percorso = "/" + s.utente + "/lavoro/" + nega;
      if (const size_t p = h.Corpo.find(percorso + "<"); p != std::string::npos) {
        const size_t nomeFine = h.Corpo.rfind("response", p) + 8;
        const size_t inizio = h.Corpo.rfind('<', nomeFine);
        const std::string tag = h.Corpo.substr(inizio + 1, nomeFine - inizio - 1);
        const std::string prefisso = tag.substr(0, tag.size() - 8);
        const std::string chiusura = "</" + tag + ">";
        const size_t fine = h.Corpo.find(chiusura, p) + chiusura.size();
        h.Corpo.replace(inizio, fine - inizio,
                        "<" + tag + "><" + prefisso + "href>" + percorso + "</" + prefisso + "href><" + prefisso +
                            "status>HTTP/1.1 404 Not Found</" + prefisso + "status>" + chiusura);
        ++negate;
      }
    }
    velpeer::RispostaHttp out{h.Stato, {}, std::move(h.Corpo)};
    for (const char* nome : {"Content-Type", "ETag", "Location"})
      if (auto v = h.Intestazione(nome)) out.Intestazioni.emplace_back(nome, *v);
    return out;
  }};
};

using Elenco = std::vector<std::string>;

// The book "Colleghi" with the cards of Anna, Carla and Dario.
void TreColleghi(ServerRubriche& s) {
  s.Rubrica("lavoro/", "Colleghi");
  s.Carta("lavoro/anna.vcf", "Anna Verdi", "anna@lavoro.test");
  s.Carta("lavoro/carla.vcf", "Carla Neri", "carla@lavoro.test");
  s.Carta("lavoro/dario.vcf", "Dario Blu", "dario@lavoro.test");
}

// The names of the address book's contacts, in order.
Elenco Nomi(VelPosta& posta) {
  Elenco v;
  for (const auto& c : posta.Contatti()) v.push_back(c.Nome);
  std::sort(v.begin(), v.end());
  return v;
}

// Radicale behind a relay on loopback that, while `nega` names a card, answers that member of the
// address book's listing with a 404 instead of its card (a server that lost or locked it between
// listing and reading). The contact the user had stays; a card deleted on the server still goes,
// a new one still comes.
TEST(VelPostaRubricheCollegatePeer, ACardListedButNotGivenKeepsItsContact) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  ServerRubriche s;
  TreColleghi(s);
  RelayCheNega r(s);
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri(OpzioniCa(nullptr));
  ASSERT_EQ(posta->CollegaCardDavAsync(r.relay.Url("/"), s.utente, "parola segreta", {}), std::nullopt);
  ASSERT_EQ(Nomi(*posta), (Elenco{"Anna Verdi", "Carla Neri", "Dario Blu"}));
  // Anna answered 404, Dario deleted, Elena new.
  r.Nega("anna.vcf");
  ASSERT_EQ(s.Invia("DELETE", "lavoro/dario.vcf", "", "text/plain"), 200);
  s.Carta("lavoro/elena.vcf", "Elena Rossi", "elena@lavoro.test");
  EXPECT_EQ(posta->SincronizzaRubricheAsync(true, {}), 3);
  EXPECT_EQ(Nomi(*posta), (Elenco{"Anna Verdi", "Carla Neri", "Elena Rossi"}));
  // Still not given at the next reading: still kept, with all it had.
  EXPECT_EQ(posta->SincronizzaRubricheAsync(true, {}), 3);
  EXPECT_EQ(Nomi(*posta), (Elenco{"Anna Verdi", "Carla Neri", "Elena Rossi"}));
  for (const auto& c : posta->Contatti()) {
    if (c.Nome == "Anna Verdi") {
      EXPECT_EQ(c.Email, (std::vector<std::string>{"anna@lavoro.test"}));
    }
  }
  EXPECT_EQ(r.Negate(), 2);
  r.Nega("");
  // Given again, and then deleted on the server: it goes.
  EXPECT_EQ(posta->SincronizzaRubricheAsync(true, {}), 3);
  ASSERT_EQ(s.Invia("DELETE", "lavoro/anna.vcf", "", "text/plain"), 200);
  EXPECT_EQ(posta->SincronizzaRubricheAsync(true, {}), 2);
  EXPECT_EQ(Nomi(*posta), (Elenco{"Carla Neri", "Elena Rossi"}));
}

}  // namespace velpostarubrichecollegatepeer_test

// Run by the test below in a process of its own: links the books of the relay given in the
// environment into the profile given there, reads them, writes the profile's secrets beside it and
// "letta" into "figlio.pronto", then waits to be killed.
TEST(DISABLED_RubricaFiglio, CollegaELeggi) {
  const std::filesystem::path dir = std::getenv("VELRUBRICA_PROFILO");
  velpostaprova::SegretiProva segreti;
  VelPosta::Opzioni o;
  WHttp::Opzioni h;
  h.FileCa = std::getenv("VELRUBRICA_CA");
  o.HttpRubriche = std::make_shared<WHttp>(h);
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
  ASSERT_EQ(
      posta.CollegaCardDavAsync(std::getenv("VELRUBRICA_URL"), std::getenv("VELRUBRICA_UTENTE"), "parola segreta", {}),
      std::nullopt);
  {
    std::ofstream f(dir / "segreti.figlio");
    for (const auto& [k, v] : segreti.Tutti()) f << k << '\n' << v << '\n';
  }
  veltest::ScriviFile(dir / "figlio.pronto", "letta");
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// The program killed after it read a book: started again, a card the server then lists but
// answers 404 keeps the contact it gave before the kill, while a card deleted still goes.
TEST(VelPostaRubricheCollegatePeer, ACardNotGivenAfterAKillKeepsItsContact) {
  using namespace velpostarubrichecollegatepeer_test;
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  ServerRubriche s;
  TreColleghi(s);
  RelayCheNega r(s);
  velpostaprova::Profilo profilo;
  const auto dir = profilo.dir.Percorso();
  {
    velpeer::Processo figlio(
        {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_RubricaFiglio.CollegaELeggi"},
        {{"VELRUBRICA_PROFILO", dir.string()},
         {"VELRUBRICA_CA", velpeer::CaProva::Condivisa().Ca.string()},
         {"VELRUBRICA_URL", r.relay.Url("/")},
         {"VELRUBRICA_UTENTE", s.utente}},
        dir / "figlio.log");
    ASSERT_TRUE(veltest::AttendiCondizione(
        [&] { return std::filesystem::exists(dir / "figlio.pronto") || !figlio.Vivo(); }, std::chrono::minutes(5)));
    ASSERT_TRUE(std::filesystem::exists(dir / "figlio.pronto")) << veltest::LeggiFile(dir / "figlio.log");
    ::kill(-figlio.Pid(), SIGKILL);
    (void)figlio.Attendi(std::chrono::seconds(30));
  }
  {
    std::ifstream f(dir / "segreti.figlio");
    for (std::string k, v; std::getline(f, k) && std::getline(f, v);) profilo.segreti.Salva(k, v);
  }
  auto posta = profilo.Apri(OpzioniCa(nullptr));
  ASSERT_EQ(Nomi(*posta), (Elenco{"Anna Verdi", "Carla Neri", "Dario Blu"}));
  r.Nega("anna.vcf");
  ASSERT_EQ(s.Invia("DELETE", "lavoro/dario.vcf", "", "text/plain"), 200);
  EXPECT_EQ(posta->SincronizzaRubricheAsync(true, {}), 2);
  EXPECT_EQ(r.Negate(), 1);
  EXPECT_EQ(Nomi(*posta), (Elenco{"Anna Verdi", "Carla Neri"}));
  // And once more after a clean restart.
  posta.reset();
  posta = profilo.Apri(OpzioniCa(nullptr));
  EXPECT_EQ(posta->SincronizzaRubricheAsync(true, {}), 2);
  EXPECT_EQ(r.Negate(), 2);
  EXPECT_EQ(Nomi(*posta), (Elenco{"Anna Verdi", "Carla Neri"}));
}

// Run by the test below in a process of its own, on the profile, server and user given in the
// environment: links the user's books ("collega") or unlinks every linked one ("scollega"), the
// process killed (SIGKILL) at the VELRUBRICA_PASSO-th step of any file write. Ends by itself, with
// "finito" in "figlio.finito", when the work is done before that step.
TEST(DISABLED_RubricaFiglio, UccisoAlPasso) {
  const std::filesystem::path dir = std::getenv("VELRUBRICA_PROFILO");
  const int passo = std::atoi(std::getenv("VELRUBRICA_PASSO"));
  const std::string azione = std::getenv("VELRUBRICA_AZIONE");
  VelSegretiFile segreti(dir / "segreti");
  VelPosta::Opzioni o;
  WHttp::Opzioni h;
  h.FileCa = std::getenv("VELRUBRICA_CA");
  o.HttpRubriche = std::make_shared<WHttp>(h);
  VelPosta posta(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
  std::atomic<int> n{0};  // the engine's own threads write too
  auto forse = [&] {
    if (n++ == passo) ::raise(SIGKILL);
  };
  WOperazioniFile op;
  op.Scrivi = [&](int fd, const void* d, size_t quanti) -> ssize_t {
    forse();
    return ::write(fd, d, quanti);
  };
  op.Sincronizza = [&](int fd) -> int {
    forse();
    return ::fsync(fd);
  };
  op.Rinomina = [&](const char* da, const char* a) -> int {
    forse();
    return ::rename(da, a);
  };
  {
    WOperazioniFileDiProva prova(op);
    if (azione == "collega") {
      ASSERT_EQ(posta.CollegaCardDavAsync(std::getenv("VELRUBRICA_URL"), std::getenv("VELRUBRICA_UTENTE"),
                                          "parola segreta", {}),
                std::nullopt);
    } else {
      for (const auto& r : posta.RubricheCollegate()) posta.ScollegaRubrica(r.Id);
    }
  }
  posta.Dispose();
  veltest::ScriviFile(dir / "figlio.finito", "finito");
}

// A book linked, or unlinked, by a program killed at each step of its file writes: started again
// (and, where the kill left the work undone, the user doing it again), the address book holds each
// contact of the server once, or none of them once unlinked, and the user's own contacts stay.
TEST(VelPostaRubricheCollegatePeer, LinkingOrUnlinkingKilledAtEveryStepLeavesEachContactOnce) {
  using namespace velpostarubrichecollegatepeer_test;
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  ServerRubriche s;
  TreColleghi(s);
  const std::string url = s.server.Base() + "/";
  const std::string ca = velpeer::CaProva::Condivisa().Ca.string();
  const Elenco delServer{"Anna Verdi", "Carla Neri", "Dario Blu"};
  for (const std::string azione : {"collega", "scollega"}) {
    bool finito = false;
    for (int passo = 0; !finito; ++passo) {
      SCOPED_TRACE(azione + ", passo " + std::to_string(passo));
      ASSERT_LT(passo, 300) << "the work never ends";
      veltest::CartellaTemporanea tmp;
      const std::filesystem::path dir = tmp.Percorso();
      auto apri = [&](VelSegretiFile& segreti) {
        VelPosta::Opzioni o = OpzioniCa(nullptr);
        return std::make_unique<VelPosta>(dir / "config" / "accounts.json", dir / "posta", segreti, std::move(o));
      };
      {
        // The user's own contact, and for "scollega" the book linked before.
        VelSegretiFile segreti(dir / "segreti");
        auto posta = apri(segreti);
        VelContattoRubrica mio;
        mio.Nome = "Zeno Mio";
        mio.Email = {"zeno@casa.test"};
        posta->AggiungiContatti({mio});
        if (azione == "scollega") {
          ASSERT_EQ(posta->CollegaCardDavAsync(url, s.utente, "parola segreta", {}), std::nullopt);
        }
        posta->Dispose();
      }
      velpeer::Processo figlio(
          {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_RubricaFiglio.UccisoAlPasso"},
          {{"VELRUBRICA_PROFILO", dir.string()},
           {"VELRUBRICA_CA", ca},
           {"VELRUBRICA_URL", url},
           {"VELRUBRICA_UTENTE", s.utente},
           {"VELRUBRICA_PASSO", std::to_string(passo)},
           {"VELRUBRICA_AZIONE", azione}},
          dir / "figlio.log");
      const auto stato = figlio.Attendi(std::chrono::minutes(5));
      ASSERT_TRUE(stato.has_value()) << "the child never ended";
      finito = std::filesystem::exists(dir / "figlio.finito");
      ASSERT_TRUE(finito || (WIFSIGNALED(*stato) && WTERMSIG(*stato) == SIGKILL))
          << *stato << "\n" << veltest::LeggiFile(dir / "figlio.log");
      // Started again: the first reading of the books, then the user finishes what was cut short.
      VelSegretiFile segreti(dir / "segreti");
      auto posta = apri(segreti);
      (void)posta->SincronizzaRubricheAsync(false, {});
      if (azione == "collega" && posta->RubricheCollegate().empty()) {
        ASSERT_EQ(posta->CollegaCardDavAsync(url, s.utente, "parola segreta", {}), std::nullopt);
      }
      if (azione == "scollega") {
        for (const auto& r : posta->RubricheCollegate()) posta->ScollegaRubrica(r.Id);
      }
      Elenco atteso = azione == "collega" ? delServer : Elenco{};
      atteso.push_back("Zeno Mio");
      EXPECT_EQ(Nomi(*posta), atteso);
      EXPECT_EQ(posta->RubricheCollegate().size(), azione == "collega" ? 1u : 0u);
      // Once more after a clean restart and a reading of every book.
      posta->Dispose();
      posta = apri(segreti);
      (void)posta->SincronizzaRubricheAsync(true, {});
      EXPECT_EQ(Nomi(*posta), atteso);
      posta->Dispose();
    }
  }
}
