// Cards written by python3-vobject from random values (accents, emoji, escapes, long folded lines,
// preferred and repeated addresses, inline photos) read back as the values they were built from.
#include <gtest/gtest.h>

#include "foundation/schema/VelJson.h"
#include "groupware/rubriche/WVCard.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace wvcardvobject_test {

TEST(WVCardVobject, CarteCasuali) {
  std::string prova;
  // Importing the module and nothing else shows whether the peer is usable, before a failure could
  // be mistaken for one of the card reader.
  bool vobject = velpeer::Esegui({"/usr/bin/python3", "-c", "import vobject"}, &prova) == 0;
  VEL_RICHIEDI_PEER(vobject, "python3-vobject");
  const std::string script = veltest::Fixture("groupware/rubriche/data/vcard_vobject.py").string();
  // Fixed seeds, so that a failing card can be produced again; the trace names the seed.
  for (const char* seme : {"11", "12", "13"}) {
    SCOPED_TRACE(std::string("seme ") + seme);
    std::string uscita;
    ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", script, seme, "150"}, &uscita), 0) << uscita;
    auto doc = VelJsonValore::Leggi(uscita);
    auto carte = WVCard::Analizza(doc.Membro("vcf")->Testo);
    const auto& attesi = doc.Membro("attesi")->Elementi;
    // Has to stop the test, because the loop below uses one index for both lists.
    ASSERT_EQ(carte.size(), attesi.size());
    for (size_t i = 0; i < carte.size(); ++i) {
      const auto& a = attesi[i];
      const WVCard& c = carte[i];
      // Membro's result is used without a check, so the script must write every name asked for
      // here.
      auto testo = [&](const char* nome) { return a.Membro(nome)->Testo; };
      auto lista = [&](const char* nome) {
        std::vector<std::string> l;
        for (const auto& e : a.Membro(nome)->Elementi) l.push_back(e.Testo);
        return l;
      };
      WVCard atteso;
      atteso.NomeCompleto = testo("fn");
      atteso.Nome = testo("nome");
      atteso.Cognome = testo("cognome");
      atteso.Soprannome = testo("soprannome");
      atteso.Organizzazione = testo("org");
      atteso.Note = testo("note");
      atteso.Email = lista("email");
      atteso.Telefoni = lista("tel");
      // A JSON null means the card has no UID, and Uid stays unset. An empty string would be a UID
      // that is present but empty.
      if (a.Membro("uid")->Tipo != VelJsonLettore::Tipo::Null) atteso.Uid = testo("uid");
      SCOPED_TRACE("carta " + std::to_string(i));
      EXPECT_EQ(c.NomeCompleto, atteso.NomeCompleto);
      EXPECT_EQ(c.Nome, atteso.Nome);
      EXPECT_EQ(c.Cognome, atteso.Cognome);
      EXPECT_EQ(c.Soprannome, atteso.Soprannome);
      EXPECT_EQ(c.Organizzazione, atteso.Organizzazione);
      EXPECT_EQ(c.Note, atteso.Note);
      EXPECT_EQ(c.Email, atteso.Email);
      EXPECT_EQ(c.Telefoni, atteso.Telefoni);
      EXPECT_EQ(c.Uid, atteso.Uid);
      // The separate comparisons above name the field that differs; this one also exercises the
      // card's own equality.
      EXPECT_EQ(c, atteso);
    }
  }
}

}  // namespace wvcardvobject_test
