// A CalDAV server that keeps two tasks in one resource (a scripted server on loopback: Radicale
// refuses such resources): both are listed, the list says why they are read-only, and neither a
// local edit nor a removal ever rewrites or deletes the shared resource.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "tests/groupware/chat/SegretiProva.h"
#include "tests/peers/CaProva.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"

namespace velcalendario_attivita_condivise_test {

using velpeer::RichiestaHttp;
using velpeer::RispostaHttp;

const std::string DueCompiti =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//altro//IT\r\n"
    "BEGIN:VTODO\r\nUID:uno\r\nSUMMARY:Uno\r\nEND:VTODO\r\n"
    "BEGIN:VTODO\r\nUID:due\r\nSUMMARY:Due\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";

RispostaHttp Multistatus(const std::string& href, bool conDati) {
  std::string r = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)"
                  R"(<d:response><d:href>/l/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype>)"
                  R"(</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>)"
                  R"(<d:response><d:href>)" + href + R"(</d:href><d:propstat><d:prop><d:getetag>"e1"</d:getetag>)";
  if (conDati) r += "<c:calendar-data>" + DueCompiti + "</c:calendar-data>";
  r += R"(</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>)";
  return {207, {{"Content-Type", "application/xml; charset=utf-8"}}, r};
}

// A calendar service whose one task list is the CalDAV collection at `url` (account "caldav-k").
struct ConLista {
  velchatprova::SegretiProva Segreti;
  veltest::CartellaTemporanea Dir;
  VelCalendario Cal{Dir / "calendario", &Segreti};
  VelElencoAttivita Elenco;

  explicit ConLista(const std::string& url) {
    Segreti.Salva("caldav-k", "anna\nsegreta");
    WCalRemoto::Opzioni o;
    o.Http.FileCa = velpeer::CaProva::Condivisa().Ca.string();
    Cal.ImpostaRemoto(std::make_shared<WCalRemoto>(&Segreti, std::nullopt, std::nullopt, std::move(o)));
    Elenco.Nome = "Lista";
    Elenco.Tipo = VelTipoElencoAttivita::CalDav;
    Elenco.Url = url;
    Elenco.Account = "caldav-k";
    auto lk = Cal.BloccoAttivita();
    Cal.Dati().Elenchi.push_back(Elenco);
  }
};

TEST(AttivitaCondivise, RisorsaConDueAttivitaDiSolaLettura) {
  std::mutex m;
  std::vector<std::string> metodi;
  velpeer::ServerHttps server{[&](const RichiestaHttp& r) {
    {
      std::lock_guard lk(m);
      metodi.push_back(r.Metodo);
    }
    if (r.Metodo == "PROPFIND") return Multistatus("/l/due.ics", false);
    if (r.Metodo == "REPORT") return Multistatus("/l/due.ics", true);
    return RispostaHttp{500, {}, "inatteso"};
  }};
  ConLista lista(server.Url("/l/"));
  VelCalendario& cal = lista.Cal;
  const VelElencoAttivita& e = lista.Elenco;
  EXPECT_TRUE(cal.SincronizzaAttivitaAsync());
  auto tutte = cal.Attivita(e.Id);
  ASSERT_EQ(tutte.size(), 2u);
  EXPECT_EQ(tutte[0].Href, tutte[1].Href);
  EXPECT_EQ(cal.ElencoDi(e.Id)->Problema, VelCalendario::TestoAttivitaCondivise());

  // A local edit and a removal: the resource is neither rewritten with one task nor deleted.
  auto uno = tutte[1].Titolo == "Uno" ? tutte[1] : tutte[0];
  auto due = tutte[1].Titolo == "Uno" ? tutte[0] : tutte[1];
  uno.Titolo = "Uno cambiato";
  cal.SalvaAttivita(uno);
  cal.TogliAttivita(due.Uid);
  EXPECT_TRUE(cal.SincronizzaAttivitaAsync());
  {
    std::lock_guard lk(m);
    for (const auto& x : metodi) EXPECT_TRUE(x == "PROPFIND" || x == "REPORT") << x;
  }
  auto dopo = cal.Attivita(e.Id);
  ASSERT_EQ(dopo.size(), 2u);
  for (const auto& a : dopo) {
    EXPECT_FALSE(a.DaMandare);
    EXPECT_NE(a.Titolo, "Uno cambiato");
  }
  auto lk = cal.BloccoAttivita();
  EXPECT_TRUE(cal.Dati().DaTogliere.empty());
}

// A half-broken server: its multiget leaves members out, answers one nobody asked for, and keeps
// a task's UID in two resources. No task comes twice or from nowhere, and a task the server leaves
// out of one answer stays in the list.
TEST(AttivitaCondivise, ServerCheRispondeAMetaNonTogliENonRaddoppia) {
  auto compito = [](const std::string& uid, const std::string& titolo) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//altro//IT\r\nBEGIN:VTODO\r\nUID:" + uid + "\r\nSUMMARY:" +
           titolo + "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
  };
  auto voce = [](const std::string& href, const std::string& etag, const std::optional<std::string>& dati) {
    return "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop><d:getetag>" + etag + "</d:getetag>" +
           (dati ? "<c:calendar-data>" + *dati + "</c:calendar-data>" : "") +
           "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
  };
  std::mutex m;
  std::set<std::string> risponde;  // the members the multiget answers
  const std::map<std::string, std::string> membri{
      {"/l/a.ics", compito("a", "Alfa")}, {"/l/b.ics", compito("b", "Beta")}, {"/l/c.ics", compito("a", "Doppione")}};
  velpeer::ServerHttps server{[&](const RichiestaHttp& r) {
    std::lock_guard lk(m);
    std::string v = R"(<?xml version="1.0"?><d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">)";
    if (r.Metodo == "PROPFIND") {
      for (const auto& [href, testo] : membri) v += voce(href, "\"1\"", std::nullopt);
    } else if (r.Metodo == "REPORT") {
      for (const auto& [href, testo] : membri)
        if (risponde.count(href)) v += voce(href, "\"1\"", testo);
      v += voce("/l/estranea.ics", "\"1\"", compito("x", "Intrusa"));
    } else {
      return RispostaHttp{500, {}, "inatteso"};
    }
    return RispostaHttp{207, {{"Content-Type", "application/xml; charset=utf-8"}}, v + "</d:multistatus>"};
  }};
  ConLista lista(server.Url("/l/"));
  VelCalendario& cal = lista.Cal;
  const VelElencoAttivita& e = lista.Elenco;
  auto titoli = [&] {
    std::multiset<std::string> t;
    for (const auto& a : cal.Attivita(e.Id)) t.insert(a.Titolo);
    return t;
  };
  using Titoli = std::multiset<std::string>;
  {
    std::lock_guard lk(m);
    risponde = {"/l/a.ics", "/l/b.ics", "/l/c.ics"};
  }
  EXPECT_TRUE(cal.SincronizzaAttivitaAsync());
  EXPECT_EQ(titoli(), (Titoli{"Alfa", "Beta"}));
  // Beta left out of the answer: it stays.
  {
    std::lock_guard lk(m);
    risponde = {"/l/a.ics", "/l/c.ics"};
  }
  EXPECT_TRUE(cal.SincronizzaAttivitaAsync());
  EXPECT_EQ(titoli(), (Titoli{"Alfa", "Beta"}));
  for (const auto& a : cal.Attivita(e.Id)) {
    EXPECT_FALSE(a.DaMandare) << a.Titolo;
    EXPECT_EQ(a.Href, server.Url(a.Titolo == "Alfa" ? "/l/a.ics" : "/l/b.ics")) << a.Titolo;
  }
}

}  // namespace velcalendario_attivita_condivise_test
