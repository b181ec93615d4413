// The stored form of the mail rules in "settings.json": field order, defaults and the enumerations
// by name and by number.

#include "foundation/schema/VelRecordImpostazioni.h"

#include <gtest/gtest.h>

#include "tests/support/VelTest.h"

namespace velrecordimpostazioni_test {

// Pins how mail rules are stored: enumerations read by name or by number and are written by name,
// while numbers without a member survive unchanged. ProvaEnum does the checks for one enumeration
// from a table of names and numbers, and the first test calls it once for each of the three rule
// enumerations. The other tests work on whole rules, from single keys up to the golden file, and
// rely on the record's equality to compare what was read with what was built.
template <class E>
void ProvaEnum(const char* chiave, const std::vector<std::pair<const char*, int32_t>>& voci) {
  for (const auto& [nome, numero] : voci) {
    // The trace names the key and the member, since a failure inside the loop would otherwise
    // point at the same lines for each row.
    SCOPED_TRACE(std::string(chiave) + " " + nome);
    // By name and by number the same member; always written back by name.
    auto daNome = VelJson::Leggi<E>(std::string("\"") + nome + "\"");
    auto daNumero = VelJson::Leggi<E>(std::to_string(numero));
    // A failed ASSERT leaves this helper but not the calling test, so the remaining enumerations
    // are still checked.
    ASSERT_TRUE(daNome && daNumero);
    EXPECT_EQ(static_cast<int32_t>(*daNome), numero);
    EXPECT_EQ(*daNumero, *daNome);
    EXPECT_EQ(VelJson::Scrivi(*daNumero), std::string("\"") + nome + "\"");
  }
}

TEST(VelRecordImpostazioni, EnumerazioniDelleRegolePerNomeENumero) {
  // The numbers are part of the file format: if members were reordered, a stored 2 would silently
  // turn from Oggetto into another field.
  ProvaEnum<VelCampoRegola>("Campo", {{"Da", 0}, {"A", 1}, {"Oggetto", 2}, {"Testo", 3}, {"Account", 4}});
  ProvaEnum<VelConfrontoRegola>(
      "Confronto", {{"Contiene", 0}, {"NonContiene", 1}, {"Uguale", 2}, {"IniziaCon", 3}, {"FinisceCon", 4}});
  ProvaEnum<VelAzioneRegola>("Tipo",
                             {{"Sposta", 0}, {"Etichetta", 1}, {"SegnaLetta", 2}, {"Stella", 3}, {"Cestino", 4}});
}

TEST(VelRecordImpostazioni, CampoDueSiLeggeComeOggettoESiRiscriveColNome) {
  auto r = VelJson::Leggi<VelRegola>(R"({"Condizioni": [{"Campo": 2, "Valore": "x"}], "Azioni": [{"Tipo": 3}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Condizioni.at(0).Campo, VelCampoRegola::Oggetto);
  EXPECT_EQ(r->Azioni.at(0).Tipo, VelAzioneRegola::Stella);
  const std::string t = VelJson::Scrivi(*r);
  // The searched text includes the space after the colon, so these checks also depend on the
  // writer's spacing.
  EXPECT_NE(t.find("\"Campo\": \"Oggetto\""), std::string::npos) << t;
  EXPECT_NE(t.find("\"Tipo\": \"Stella\""), std::string::npos) << t;
  EXPECT_EQ(t.find("\"Campo\": 2"), std::string::npos) << t;
}

TEST(VelRecordImpostazioni, NumeriSconosciutiConservati) {
  // A newer program may know more members: the number survives a round trip instead of becoming
  // another member (the rule engine ignores such values).
  auto r = VelJson::Leggi<VelRegola>(
      R"({"Condizioni": [{"Campo": 7, "Confronto": 9}], "Azioni": [{"Tipo": 5}, {"Tipo": -1}]})");
  ASSERT_TRUE(r);
  // The tables above end at 4, so 7, 9, 5 and -1 have no name and must be held as bare numbers.
  EXPECT_EQ(static_cast<int32_t>(r->Condizioni[0].Campo), 7);
  EXPECT_EQ(static_cast<int32_t>(r->Condizioni[0].Confronto), 9);
  EXPECT_EQ(static_cast<int32_t>(r->Azioni[0].Tipo), 5);
  EXPECT_EQ(static_cast<int32_t>(r->Azioni[1].Tipo), -1);
  // Comparing whole rules after a second pass shows that the writer found a form for the nameless
  // values that reads back to the same numbers.
  auto di_nuovo = VelJson::Leggi<VelRegola>(VelJson::Scrivi(*r));
  ASSERT_TRUE(di_nuovo);
  EXPECT_EQ(*di_nuovo, *r);
  // A name that no member has is refused, not guessed.
  EXPECT_THROW((void)VelJson::Leggi<VelRegola>(R"({"Azioni": [{"Tipo": "Archivia"}]})"), VelJsonErrore);
}

TEST(VelRecordImpostazioni, RegolaNuovaEOrdineDeiCampi) {
  VelRegola nuova;
  EXPECT_TRUE(nuova.Attiva);
  EXPECT_TRUE(nuova.Tutte);
  EXPECT_FALSE(nuova.Ferma);
  EXPECT_TRUE(nuova.Condizioni.empty() && nuova.Azioni.empty() && nuova.Nome.empty());
  EXPECT_EQ(VelCondizioneRegola{}, (VelCondizioneRegola{VelCampoRegola::Da, VelConfrontoRegola::Contiene, ""}));
  EXPECT_EQ(VelAzioneDiRegola{}, (VelAzioneDiRegola{VelAzioneRegola::Sposta, ""}));
  // Missing keys keep the values of a newly built rule, so changing a default in the type also
  // changes what older short files mean.
  EXPECT_EQ(VelJson::Leggi<VelRegola>("{}"), nuova);

  VelRegola fatture;
  fatture.Nome = "Fatture";
  fatture.Tutte = false;
  fatture.Condizioni = {{VelCampoRegola::Oggetto, VelConfrontoRegola::IniziaCon, "Fattura"},
                        {VelCampoRegola::Account, VelConfrontoRegola::FinisceCon, "@lavoro.example"}};
  fatture.Azioni = {{VelAzioneRegola::Etichetta, "$label1"},
                    {VelAzioneRegola::Sposta, "io@lavoro.example/INBOX/Fatture"}};
  fatture.Ferma = true;
  // One rule with filled lists and one left at its defaults, so the golden file shows empty lists
  // and empty texts too.
  const std::vector<VelRegola> regole{fatture, nuova};
  const std::string golden =
      veltest::LeggiFile(veltest::Fixture("foundation/schema/data/contratti/regole.json"));
  // The writer ends without a line break while the fixture has one, hence the added "\n"; the read
  // below must accept that trailing break.
  EXPECT_EQ(VelJson::Scrivi(regole) + "\n", golden);
  EXPECT_EQ(VelJson::Leggi<std::vector<VelRegola>>(golden), regole);
}

}  // namespace velrecordimpostazioni_test
