// Linked address books: Google contacts through a browser sign-in on the fake provider, the access
// token cache and its renewal, a refused renewal, and the texts of failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine/posta/VelPosta.h"
#include "foundation/base/WTempo.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "net/http/WHttp.h"
#include "tests/engine/posta/VelFornitoreProva.h"
#include "tests/engine/posta/VelPostaProva.h"

namespace velpostarubrichecollegate_test {

// The People API: two connections, one of them without an address.
velpeer::RispostaHttp Persone(const velpeer::RichiestaHttp& r) {
  if (r.Percorso() != "/v1/people/me/connections") return {404, {}, ""};
  return {200,
          {{"Content-Type", "application/json"}},
          R"({"connections":[{"resourceName":"people/1","names":[{"displayName":"Anna Verdi"}],)"
          R"("emailAddresses":[{"value":"anna@esempio.test"}],"phoneNumbers":[{"value":"+39 02 555"}]},)"
          R"({"resourceName":"people/2","names":[{"displayName":"Senza Posta"}]}]})"};
}

struct AmbienteRubriche {
  velfornitoreprova::Fornitore fornitore;
  velpeer::ServerHttps persone{[](const velpeer::RichiestaHttp& r) { return Persone(r); }};
  std::shared_ptr<WOrologioFinto> orologio = std::make_shared<WOrologioFinto>(WTempo::DaUnixSecondi(1'700'000'000));
  velpostaprova::Profilo profilo;
  std::unique_ptr<VelPosta> posta;
  AmbienteRubriche() {
    auto o = fornitore.Opzioni(orologio);
    o.HttpRubriche = o.Http;
    posta = profilo.Apri(std::move(o));
    posta->RadicePeople = persone.Url("/v1");
  }
  std::vector<std::string> Autorizzazioni() const {
    std::vector<std::string> v;
    for (const auto& r : persone.Richieste()) v.push_back(r.Intestazione("Authorization").value_or(""));
    return v;
  }
};

TEST(VelPostaRubricheCollegate, GoogleContactsLinkedReadAgainWithARenewedToken) {
  AmbienteRubriche a;
  a.fornitore.ImpostaCodice(velfornitoreprova::Token("accesso-1", "rinnovo-1"));
  EXPECT_EQ(a.posta->CollegaRubricaOAuthAsync(true, "  anna@esempio.test ", {}), std::nullopt);
  a.fornitore.AttendiBrowser();
  auto rubriche = a.posta->RubricheCollegate();
  ASSERT_EQ(rubriche.size(), 1u);
  const VelRubricaCollegata r = rubriche[0];
  EXPECT_EQ(r.Tipo, VelTipoRubrica::Google);
  EXPECT_EQ(r.Nome, "Google · anna@esempio.test");
  EXPECT_EQ(r.Url, "anna@esempio.test");
  EXPECT_EQ(r.ChiaveSegreto, "rubrica-" + r.Id);
  EXPECT_EQ(r.Contatti, 1);
  EXPECT_FALSE(r.Problema);
  EXPECT_EQ(a.profilo.segreti.Leggi(r.ChiaveSegreto), std::optional<std::string>("google\nrinnovo-1"));
  // The contacts scope was asked for, and the token of the sign-in served the first read.
  EXPECT_NE(a.fornitore.ParametriAutorizzazione()["scope"].find("contacts.readonly"), std::string::npos);
  EXPECT_EQ(a.Autorizzazioni(), std::vector<std::string>{"Bearer accesso-1"});
  auto contatti = a.posta->Contatti();
  ASSERT_EQ(contatti.size(), 1u);
  EXPECT_EQ(contatti[0].Nome, "Anna Verdi");
  EXPECT_EQ(contatti[0].Telefoni, std::vector<std::string>{"+39 02 555"});
  EXPECT_EQ(contatti[0].Origine, r.Nome);
  EXPECT_EQ(contatti[0].Rubrica, std::optional<std::string>(r.Id));
  // Within 6 hours a pass reads nothing but still counts the stored contacts.
  a.persone.Dimentica();
  a.orologio->Avanza(std::chrono::hours(5));
  EXPECT_EQ(a.posta->SincronizzaRubricheAsync(false, {}), 1);
  EXPECT_TRUE(a.Autorizzazioni().empty());
  // The cached token is past its 50 minutes: renewed, and the new refresh token stored.
  a.fornitore.ImpostaRinnovi({velfornitoreprova::Token("accesso-2", "rinnovo-2")});
  a.orologio->Avanza(std::chrono::hours(2));
  EXPECT_EQ(a.posta->SincronizzaRubricheAsync(false, {}), 1);
  EXPECT_EQ(a.fornitore.Rinnovi(), std::vector<std::string>{"rinnovo-1"});
  EXPECT_EQ(a.Autorizzazioni(), std::vector<std::string>{"Bearer accesso-2"});
  EXPECT_EQ(a.profilo.segreti.Leggi(r.ChiaveSegreto), std::optional<std::string>("google\nrinnovo-2"));
  // A refused renewal: the problem says to link again, the contacts stay.
  a.fornitore.ImpostaRinnovi({{400, {{"Content-Type", "application/json"}}, R"({"error":"invalid_grant"})"}});
  a.orologio->Avanza(std::chrono::hours(1));
  VelRubricaCollegata copia = a.posta->RubricheCollegate()[0];
  const auto problema = a.posta->SincronizzaRubricaAsync(copia, {});
  ASSERT_TRUE(problema);
  EXPECT_NE(problema->find("scollegala e collegala di nuovo"), std::string::npos);
  EXPECT_EQ(a.posta->RubricheCollegate()[0].Problema, problema);
  EXPECT_EQ(a.posta->Contatti().size(), 1u);
  // Unlinking removes the book, its secret and its contacts.
  a.posta->ScollegaRubrica(r.Id);
  EXPECT_TRUE(a.posta->RubricheCollegate().empty());
  EXPECT_FALSE(a.profilo.segreti.Leggi(r.ChiaveSegreto));
  EXPECT_TRUE(a.posta->Contatti().empty());
  // The list survives a restart only as saved: nothing left.
  a.posta.reset();
  auto riaperta = a.profilo.Apri();
  EXPECT_TRUE(riaperta->RubricheCollegate().empty());
}

// A token that expires before 50 minutes is renewed before it expires.
TEST(VelPostaRubricheCollegate, AShortLivedTokenIsRenewedBeforeItsExpiry) {
  AmbienteRubriche a;
  a.fornitore.ImpostaCodice(velfornitoreprova::Token("accesso-1", "rinnovo-1", 600));
  ASSERT_EQ(a.posta->CollegaRubricaOAuthAsync(true, "", {}), std::nullopt);
  a.fornitore.AttendiBrowser();
  a.fornitore.ImpostaRinnovi({velfornitoreprova::Token("accesso-2", std::nullopt, 600)});
  a.persone.Dimentica();
  a.orologio->Avanza(std::chrono::minutes(6));
  EXPECT_EQ(a.posta->SincronizzaRubricheAsync(true, {}), 1);
  EXPECT_EQ(a.Autorizzazioni(), std::vector<std::string>{"Bearer accesso-2"});
  EXPECT_EQ(a.profilo.segreti.Leggi(a.posta->RubricheCollegate()[0].ChiaveSegreto),
            std::optional<std::string>("google\nrinnovo-1"));
}

TEST(VelPostaRubricheCollegate, ASignInWithoutRefreshTokenOrAFailedFirstReadLinksNothing) {
  AmbienteRubriche a;
  a.fornitore.ImpostaCodice(velfornitoreprova::Token("accesso-1", std::nullopt));
  EXPECT_EQ(a.posta->CollegaRubricaOAuthAsync(false, "", {}),
            std::optional<std::string>("Microsoft non ha concesso l'accesso permanente: riprova."));
  a.fornitore.AttendiBrowser();
  EXPECT_TRUE(a.posta->RubricheCollegate().empty());
  EXPECT_TRUE(a.profilo.segreti.Tutti().empty());
  // Graph answers 403 for the contacts: nothing recorded, no contacts, the text names Microsoft.
  a.fornitore.ImpostaCodice(velfornitoreprova::Token("accesso-1", "rinnovo-1"));
  a.posta->RadiceGraph = a.persone.Url("/graph");
  const auto testo = a.posta->CollegaRubricaOAuthAsync(false, "", {});
  a.fornitore.AttendiBrowser();
  ASSERT_TRUE(testo);
  EXPECT_EQ(*testo, "Microsoft: rubrica non trovata a questo indirizzo.");
  EXPECT_TRUE(a.posta->RubricheCollegate().empty());
  EXPECT_TRUE(a.posta->Contatti().empty());
  EXPECT_FALSE(std::filesystem::exists(a.posta->FileRubriche()));
}

TEST(VelPostaRubricheCollegate, FailureTexts) {
  const WRubricaException s401("no", 401), s403("no", 403), s404("no", 404), s500("no", 500), senza("no");
  const WErroreIO io("disco");
  const WRubricaException limite = WRubricaException::Limite("rubrica oltre il limite di 200000 contatti");
  const std::pair<const WErrore*, std::string> casi[] = {
      {&limite, "dav.esempio.test: la rubrica supera quanto Velastro legge (al massimo 200.000 contatti, 512 MB di "
                "risposta, 4 MB per contatto)."},
      {&s401, "dav.esempio.test ha rifiutato l'accesso: controlla utente e password."},
      {&s403, "dav.esempio.test ha negato il permesso di leggere i contatti (per Google: la People API deve essere attiva)."},
      {&s404, "dav.esempio.test: rubrica non trovata a questo indirizzo."},
      {&s500, "Non riesco a raggiungere dav.esempio.test: controlla la connessione e l'indirizzo."},
      {&senza, "Non riesco a raggiungere dav.esempio.test: controlla la connessione e l'indirizzo."},
      {&io, "Non riesco a raggiungere dav.esempio.test: controlla la connessione e l'indirizzo."},
      {nullptr, "Non riesco a raggiungere dav.esempio.test: controlla la connessione e l'indirizzo."},
  };
  for (const auto& [e, testo] : casi) EXPECT_EQ(VelPosta::SpiegaRubrica(e, "dav.esempio.test"), testo);
}

// A secret in the CardDAV form gives the Basic header; a missing one is a refused login.
TEST(VelPostaRubricheCollegate, HeadersFromTheSecret) {
  velpostaprova::Profilo profilo;
  auto posta = profilo.Apri();
  profilo.segreti.Salva("rubrica-aaaaaaaaaaaa", "user\nmario\nparola\nsegreta");
  EXPECT_EQ(posta->IntestazioneRubrica("rubrica-aaaaaaaaaaaa", {}), WRubricheRemote::Basic("mario", "parola\nsegreta"));
  profilo.segreti.Salva("rubrica-bbbbbbbbbbbb", "soloutente");
  EXPECT_EQ(posta->IntestazioneRubrica("rubrica-bbbbbbbbbbbb", {}), std::nullopt);
  // The stored form: a JSON array, so that a line feed in the user name survives.
  profilo.segreti.Salva("rubrica-dddddddddddd", R"(["user","mario\nrossi","parola"])");
  EXPECT_EQ(posta->IntestazioneRubrica("rubrica-dddddddddddd", {}), WRubricheRemote::Basic("mario\nrossi", "parola"));
  for (const char* guasto : {"[", R"(["user","solo"])", R"(["chiave","a","b"])", R"(["user",1,"b"])"}) {
    profilo.segreti.Salva("rubrica-eeeeeeeeeeee", guasto);
    EXPECT_EQ(posta->IntestazioneRubrica("rubrica-eeeeeeeeeeee", {}), std::nullopt) << guasto;
  }
  // Credentials never go to a plain http server that is not on this computer.
  EXPECT_EQ(posta->CollegaCardDavAsync("http://dav.esempio.test/", "mario", "parola", {}),
            std::optional<std::string>("Non riesco a raggiungere dav.esempio.test: controlla la connessione e l'indirizzo."));
  EXPECT_EQ(profilo.segreti.Tutti().size(), 4u);  // the secrets put in above, none left by the link
  try {
    (void)posta->IntestazioneRubrica("rubrica-cccccccccccc", {});
    ADD_FAILURE();
  } catch (const WRubricaException& e) {
    EXPECT_EQ(e.Stato(), std::optional<int32_t>(401));
  }
}

}  // namespace velpostarubrichecollegate_test

namespace velpostarubrichecollegate_test {

// Contacts of a book the list does not hold (left by a program killed between a book's first
// reading and its recording, or between its unlinking and the removal of its contacts) go at the
// first reading of the books; a list the disk damaged tells nothing, and then nothing goes. The
// user's own contacts and those of the books listed always stay.
TEST(VelPostaRubricheCollegate, ContactsOfBooksNoLongerLinkedGoUnlessTheListIsDamaged) {
  struct Caso {
    const char* nome;
    std::function<void(const std::filesystem::path&)> lista;  // writes (or damages) "rubriche.json"
    std::vector<std::string> restano;
  } casi[] = {
      {"nessun elenco", [](const std::filesystem::path&) {}, {"Mio", "Sola"}},
      {"elenco con la rubrica y",
       [](const std::filesystem::path& p) {
         VelRubricaCollegata y;
         y.Id = "y";
         y.Tipo = VelTipoRubrica::CardDav;
         y.Nome = "Y";
         y.Url = "https://127.0.0.1:9/";
         y.UltimaSincronizzazione = WDataOraOffset::LocaleDaUtc(WTempo::DaUnixSecondi(1'700'000'000));
         VelListeMotore::Salva(p, std::vector<VelRubricaCollegata>{y});
       },
       {"Della Y", "Mio", "Sola"}},
      {"elenco troncato", [](const std::filesystem::path& p) { veltest::ScriviFile(p, "[{\"Id\":\"y\",\"Ti"); },
       {"Della X", "Della Y", "Mio", "Sola"}},
      {"elenco azzerato", [](const std::filesystem::path& p) { veltest::ScriviFile(p, std::string(300, '\0')); },
       {"Della X", "Della Y", "Mio", "Sola"}},
  };
  for (const auto& k : casi) {
    SCOPED_TRACE(k.nome);
    velpostaprova::Profilo profilo;
    const auto wmail = profilo.Archivio() / ".wmail";
    std::filesystem::create_directories(wmail);
    auto contatto = [](const char* nome, const char* email, std::optional<std::string> rubrica) {
      VelContattoRubrica c;
      c.Nome = nome;
      c.Email = {email};
      c.Rubrica = std::move(rubrica);
      return c;
    };
    VelListeMotore::Salva(wmail / "contatti.json",
                          std::vector<VelContattoRubrica>{contatto("Mio", "mio@casa.test", std::nullopt),
                                                          contatto("Della X", "x@x.test", "x"),
                                                          contatto("Della Y", "y@y.test", "y"),
                                                          contatto("Sola", "sola@casa.test", std::nullopt)});
    k.lista(wmail / "rubriche.json");
    VelPosta::Opzioni o;
    o.Orologio = std::make_shared<WOrologioFinto>(WTempo::DaUnixSecondi(1'700'000'000 + 60));
    auto posta = profilo.Apri(std::move(o));
    auto nomi = [&] {
      std::vector<std::string> v;
      for (const auto& c : posta->Contatti()) v.push_back(c.Nome);
      std::sort(v.begin(), v.end());
      return v;
    };
    (void)posta->SincronizzaRubricheAsync(false, {});
    EXPECT_EQ(nomi(), k.restano);
    posta->Dispose();
  }
}

}  // namespace velpostarubrichecollegate_test
