// CardDAV address books on Radicale (TLS on loopback): discovery of a user's books, reading every
// vCard of a book, and a refused login.
#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/WErrore.h"
#include "groupware/rubriche/WRubricheRemote.h"
#include "net/http/WHttp.h"
#include "tests/peers/CaProva.h"
#include "tests/groupware/rubriche/StampaRubriche.h"
#include "tests/peers/Radicale.h"

namespace wrubricheremotepeer_test {

// The server's certificate comes from the test CA, which the system does not know, so the client
// has to be given that CA file for the TLS connection to be accepted.
WHttp::Opzioni OpzioniCa() {
  WHttp::Opzioni o;
  o.FileCa = velpeer::CaProva::Condivisa().Ca.string();
  return o;
}

// Creates collections and cards the way a CardDAV client does.
struct Scrittore {
  // Held by reference: the WHttp must live longer than this object.
  WHttp& http;
  std::string base, autorizzazione;
  // Returns the bare HTTP status and leaves the judgement to the caller. The path is appended to
  // the base as it stands, so it must already be percent-encoded.
  int Invia(const std::string& metodo, const std::string& percorso, std::string corpo, const std::string& tipo) {
    WHttpRichiesta r;
    r.Metodo = metodo;
    r.Url = base + percorso;
    r.Corpo = std::move(corpo);
    r.Intestazioni = {{"Authorization", autorizzazione}, {"Content-Type", tipo}};
    return http.Esegui(r).Stato;
  }
  // The name goes into the XML unescaped, so callers pass it escaped, as with "Famiglia &amp;
  // parenti". A failed ASSERT leaves just this helper; the test that called it runs on.
  void Rubrica(const std::string& percorso, const std::string& nome) {
    std::string dn = "<d:displayname>" + nome + "</d:displayname>";
    ASSERT_EQ(Invia("MKCOL", percorso,
                    R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:carddav"><d:set><d:prop><d:resourcetype><d:collection/><c:addressbook/></d:resourcetype>)" +
                        dn + "</d:prop></d:set></d:mkcol>",
                    "application/xml"),
              201)
        << percorso;
  }
  void Carta(const std::string& percorso, const std::string& vcard) {
    int stato = Invia("PUT", percorso, vcard, "text/vcard; charset=utf-8");
    // A PUT answers 201 for a new card and 204 when it replaces one.
    ASSERT_TRUE(stato == 201 || stato == 204) << percorso << ": " << stato;
  }
};

TEST(WRubricheRemotePeer, TreRubricheEIlLoroContenuto) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  auto& server = velpeer::RadicaleProva::Condivisa();
  const std::string utente = server.NuovoUtente("parola segreta", "rubriche");
  WHttp http(OpzioniCa());
  Scrittore s{http, server.Base(), WRubricheRemote::Basic(utente, "parola segreta")};
  s.Rubrica("/" + utente + "/lavoro/", "Colleghi");
  s.Rubrica("/" + utente + "/amici%20cari/", "Amici cari");
  s.Rubrica("/" + utente + "/famiglia/", "Famiglia &amp; parenti");
  // A calendar beside the address books. It must be missing from the books found below, which
  // shows that discovery goes by resource type and not by folder.
  ASSERT_EQ(s.Invia("MKCOL", "/" + utente + "/agenda/",
                    R"(<?xml version="1.0" encoding="utf-8"?><d:mkcol xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:set><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype></d:prop></d:set></d:mkcol>)",
                    "application/xml"),
            201);
  // Version 4.0: PREF=1 moves the second address to the front, the "tel:" prefix is removed from
  // the number, and the parts of ORG are joined with a space.
  s.Carta("/" + utente + "/lavoro/anna.vcf",
          "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:anna-1\r\nFN:Anna Verdi\r\nN:Verdi;Anna;;;\r\n"
          "EMAIL;TYPE=work:anna@lavoro.example\r\nEMAIL;PREF=1:anna@casa.example\r\n"
          "TEL;VALUE=uri:tel:+39-02-555\r\nORG:Orvesi;Ricerca\r\nNICKNAME:Annie\r\nEND:VCARD\r\n");
  // FN is present but empty, so the name has to be built from N: "Bianchi;Bruno" becomes "Bruno
  // Bianchi". A contact without an e-mail address is kept.
  s.Carta("/" + utente + "/lavoro/bruno.vcf",
          "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:bruno-2\r\nN:Bianchi;Bruno;;;\r\nFN:\r\nTEL;TYPE=CELL:+39 333\r\n"
          "NOTE:nessun indirizzo di posta\r\nEND:VCARD\r\n");
  // Version 2.1 writes the name in quoted-printable, where =C3=AB is the UTF-8 form of ë, and
  // gives parameters without a name, such as INTERNET and PREF.
  s.Carta("/" + utente + "/lavoro/zoe.vcf",
          "BEGIN:VCARD\r\nVERSION:2.1\r\nUID:zoe-3\r\nFN;CHARSET=UTF-8;ENCODING=QUOTED-PRINTABLE:Zo=C3=AB\r\n"
          "EMAIL;INTERNET;PREF:zoe@x.example\r\nEND:VCARD\r\n");

  WRubricheRemote r(http);
  // The callback reads s through a reference, so s must outlive the requests made by r.
  r.Autorizzazione = [&](std::stop_token) { return std::optional<std::string>(s.autorizzazione); };
  auto rubriche = r.RubricheAsync(server.Base() + "/", {});
  // The server promises no order, so books and contacts are sorted before they are compared.
  std::sort(rubriche.begin(), rubriche.end(), [](const auto& a, const auto& b) { return a.Href < b.Href; });
  const std::string casa = server.Base() + "/" + utente + "/";
  // The addresses come back absolute and still percent-encoded, ready for the next request, while
  // the names are decoded from XML.
  EXPECT_EQ(rubriche, (std::vector<WCardDavRubrica>{{casa + "amici%20cari/", "Amici cari"},
                                                    {casa + "famiglia/", "Famiglia & parenti"},
                                                    {casa + "lavoro/", "Colleghi"}}))
      << server.Registro();

  auto contatti = r.ContattiCardDavAsync(casa + "lavoro/", {});
  std::sort(contatti.begin(), contatti.end(), [](const auto& a, const auto& b) { return a.Id < b.Id; });
  EXPECT_EQ(contatti, (std::vector<WContattoRemoto>{
                          {"anna-1", "Anna Verdi", {"anna@casa.example", "anna@lavoro.example"}, {"+39-02-555"}, "Orvesi Ricerca", "Annie"},
                          {"bruno-2", "Bruno Bianchi", {}, {"+39 333"}, "", ""},
                          {"zoe-3", "Zoë", {"zoe@x.example"}, {}, "", ""}}));
  // A book without cards is an empty list and not an error.
  EXPECT_TRUE(r.ContattiCardDavAsync(casa + "famiglia/", {}).empty());
}

TEST(WRubricheRemotePeer, PasswordSbagliata) {
  VEL_RICHIEDI_PEER(velpeer::RadicaleProva::Programma().has_value(), "radicale");
  auto& server = velpeer::RadicaleProva::Condivisa();
  const std::string utente = server.NuovoUtente("giusta", "rifiutato");
  WHttp http(OpzioniCa());
  WRubricheRemote r(http);
  r.Autorizzazione = [&](std::stop_token) { return std::optional<std::string>(WRubricheRemote::Basic(utente, "sbagliata")); };
  try {
    (void)r.RubricheAsync(server.Base() + "/", {});
    FAIL() << "accesso riuscito con la password sbagliata";
  } catch (const WRubricaException& e) {
    // The message gives the method, the path and the status, without the host.
    EXPECT_STREQ(e.what(), "PROPFIND /: 401");
    EXPECT_EQ(e.Stato(), 401);
  }
  // This user has no book called lavoro, yet the answer is 401 and not 404: the login is refused
  // before the path matters. The error must be thrown, since an empty list would look like an
  // empty book.
  try {
    (void)r.ContattiCardDavAsync(server.Base() + "/" + utente + "/lavoro/", {});
    FAIL() << "accesso riuscito con la password sbagliata";
  } catch (const WRubricaException& e) {
    EXPECT_EQ(std::string(e.what()), "REPORT /" + utente + "/lavoro/: 401");
    EXPECT_EQ(e.Stato(), 401);
  }
}

}  // namespace wrubricheremotepeer_test
