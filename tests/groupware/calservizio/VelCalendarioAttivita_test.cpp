// The task file "attivita.json" and the task operations of the calendar service: loading (missing,
// null, damaged), display order, the FattaIl and DaMandare rules, removals remembered for the
// server, a task made from a mail, failed writes, and the conversions to the iCalendar task.

#include <gtest/gtest.h>

#include "groupware/calservizio/VelCalendario.h"
#include "tests/foundation/schema/VelFileJsonProva.h"
#include "tests/groupware/calservizio/ProvaCalendario.h"

namespace velcalendario_attivita_test {

namespace fs = std::filesystem;
using velcalprova::L;

// Holds the shortcuts the task tests share. Tests that need tasks in states a normal save would
// alter put them straight into Dati() while holding BloccoAttivita(); the others go through
// SalvaAttivita. What reached the disk is checked with Riapri(), because C() could answer from
// memory alone.
class Attivita : public velcalprova::ProvaServizio {
 protected:
  fs::path File() { return C().FileAttivita(); }
  // A second service over the same folder, as after a restart.
  std::unique_ptr<VelCalendario> Riapri() { return std::make_unique<VelCalendario>(dir_ / "calendario", nullptr, orologio_); }
  VelElencoAttivita Elenco(const std::string& id, VelTipoElencoAttivita tipo) {
    VelElencoAttivita e;
    e.Id = id;
    e.Nome = id;
    e.Tipo = tipo;
    return e;
  }
  // Appends to the lists already in Dati() and writes the file, so that a later save can look up
  // the type of the list a task names and a reopened service finds the same lists. The lock stays
  // held from the first change to the end of the write.
  void Elenchi(std::vector<VelElencoAttivita> elenchi) {
    auto lk = C().BloccoAttivita();
    for (auto& e : elenchi) C().Dati().Elenchi.push_back(std::move(e));
    C().ScriviAttivita();
  }
};

TEST_F(Attivita, SenzaFileUnElencoLocaleENessunFile) {
  // With no file the service answers with one local list of its own making. Asking for it must
  // neither create the file nor announce a change, hence the last two checks.
  auto elenchi = C().ElenchiAttivita();
  ASSERT_EQ(elenchi.size(), 1u);
  EXPECT_EQ(elenchi[0].Id, "locale");
  EXPECT_EQ(elenchi[0].Nome, "Attività");
  EXPECT_EQ(elenchi[0].Tipo, VelTipoElencoAttivita::Locale);
  EXPECT_TRUE(C().Attivita().empty());
  EXPECT_FALSE(fs::exists(File()));
  EXPECT_EQ(cambiamenti_, 0);
}

TEST_F(Attivita, FileNullOConUnAltroElencoLocale) {
  // A document that is just "null" is valid JSON but holds no object, and it is read like an
  // absent file.
  veltest::ScriviFile(File(), "null");
  EXPECT_EQ(C().ElenchiAttivita().size(), 1u);
  // One list gives its Tipo as a name, the other as a number, and both are accepted. The key
  // "Sconosciuta" and its nested values are skipped without losing the task around it.
  veltest::ScriviFile(File(),
                      R"({"Elenchi":[{"Id":"x1","Tipo":"CalDav","Url":"https://d.test/t/"},{"Id":"casa","Nome":"Casa","Tipo":0}],"Attivita":[{"Titolo":"senza uid","Elenco":"casa","Sconosciuta":[1,{"a":2}]}]})");
  auto c = Riapri();
  auto elenchi = c->ElenchiAttivita();
  // Two lists and not three: "casa" already serves as the local one, so no "locale" is added
  // beside it.
  ASSERT_EQ(elenchi.size(), 2u);
  EXPECT_EQ(elenchi[0].Id, "x1");
  EXPECT_EQ(elenchi[1].Id, "casa");
  auto tutte = c->Attivita();
  ASSERT_EQ(tutte.size(), 1u);
  // The task had no Uid in the file and gets one on loading: 32 characters followed by
  // "@velastro", which is 9 characters long, 41 in all.
  EXPECT_EQ(tutte[0].Uid.size(), 32u + 9u);
  EXPECT_TRUE(tutte[0].Uid.ends_with("@velastro"));
}

TEST_F(Attivita, FileDanneggiatoCopiatoDaParteERiscritto) {
  // The text breaks off inside the first task, so neither the array nor the document is ever
  // closed and the parser has to give up.
  const std::string rotto = R"({"Elenchi":[{"Id":"locale","Tipo":"Locale"}],"Attivita":[{"Titolo":"importante",)";
  veltest::ScriviFile(File(), rotto);
  // The capture has to start before the call below, because that first request is what reads the
  // file and writes the log line.
  velprova::RegistroCatturato log;
  EXPECT_EQ(C().ElenchiAttivita().size(), 1u);
  auto righe = log.Righe();
  EXPECT_TRUE(velprova::Contiene(righe, "attivita.json illeggibile: si riparte vuoti (VelJsonErrore)"));
  // Nothing is lost: the damaged bytes are kept beside the file before a save replaces it.
  EXPECT_EQ(veltest::LeggiFile(File().string() + ".bak"), rotto);
  VelAttivita a;
  a.Elenco = "locale";
  a.Titolo = "nuova";
  C().SalvaAttivita(a);
  EXPECT_EQ(Riapri()->Attivita().at(0).Titolo, "nuova");
  // Neither the save nor the second start may touch the copy: it still holds the damaged text,
  // although the file itself is valid again.
  EXPECT_EQ(veltest::LeggiFile(File().string() + ".bak"), rotto);
}

TEST_F(Attivita, ScritturaEReletturaUguali) {
  Elenchi({Elenco("dav", VelTipoElencoAttivita::CalDav)});
  VelAttivita a;
  a.Elenco = "dav";
  // The accent, quotes and line break here, and the CRLF in the notes, have to survive JSON
  // escaping unchanged.
  a.Titolo = "Tè, pane; \"latte\"\n";
  a.Note = "righe\r\ndue";
  a.Scadenza = WDataOra::Locale(L(2026, 5, 3));
  a.Fatta = true;
  a.Priorita = 5;
  a.Mail = "<m@x>";
  a.MailOggetto = "Oggetto";
  C().SalvaAttivita(a);
  auto letta = Riapri()->Attivita().at(0);
  // The two can be equal because SalvaAttivita also updates the object passed to it, so `a`
  // already carries what the save filled in, such as FattaIl and DaMandare.
  EXPECT_EQ(letta, a);
  EXPECT_EQ(letta.Scadenza->Ticks, L(2026, 5, 3));
  const std::string testo = veltest::LeggiFile(File());
  // Empty fields are written as null instead of being left out, and the list type is written by
  // name. DaMandare is true because the list is a CalDAV one.
  for (const char* chiave : {"\"Elenchi\"", "\"Attivita\"", "\"DaTogliere\"", "\"Problema\": null", "\"Href\": null",
                             "\"DaMandare\": true", "\"Tipo\": \"CalDav\""})
    EXPECT_NE(testo.find(chiave), std::string::npos) << chiave << "\n" << testo;
}

// Open tasks come first: those with a due date by date, then those without one by title. Done
// tasks follow, the latest completed first, and one with no completion date goes last. The rows
// are listed out of order so that insertion order cannot pass for sorting.
TEST_F(Attivita, OrdineDiVisualizzazione) {
  struct Riga {
    std::string titolo;
    std::optional<int64_t> scadenza;
    bool fatta = false;
    std::optional<int64_t> fattaIl;
  };
  const std::vector<Riga> righe = {
      {"fatta la settimana scorsa", std::nullopt, true, L(2026, 2, 23)},
      {"3 maggio", L(2026, 5, 3), false, std::nullopt},
      {"beta", std::nullopt, false, std::nullopt},
      {"fatta ieri", std::nullopt, true, L(2026, 3, 1)},
      {"1 maggio", L(2026, 5, 1), false, std::nullopt},
      {"Alfa", std::nullopt, false, std::nullopt},
      {"fatta senza data", std::nullopt, true, std::nullopt},
  };
  {
    // The rows bypass SalvaAttivita, which would stamp a completion time on "fatta senza data" and
    // remove the case it stands for.
    auto lk = C().BloccoAttivita();
    for (const auto& r : righe) {
      VelAttivita a;
      a.Elenco = "locale";
      a.Titolo = r.titolo;
      if (r.scadenza) a.Scadenza = WDataOra::Locale(*r.scadenza);
      a.Fatta = r.fatta;
      if (r.fattaIl) a.FattaIl = WDataOraOffset{*r.fattaIl, 60};
      C().Dati().Attivita.push_back(a);
    }
  }
  std::vector<std::string> titoli;
  for (const auto& a : C().Attivita("locale")) titoli.push_back(a.Titolo);
  EXPECT_EQ(titoli, (std::vector<std::string>{"1 maggio", "3 maggio", "Alfa", "beta", "fatta ieri",
                                              "fatta la settimana scorsa", "fatta senza data"}));
  EXPECT_TRUE(C().Attivita("altro").empty());
}

TEST_F(Attivita, SalvataggiFattaIlDaMandareECopie) {
  Elenchi({Elenco("todo", VelTipoElencoAttivita::ToDo)});
  VelAttivita a;
  a.Elenco = "locale";
  a.Fatta = true;
  C().SalvaAttivita(a);
  const auto prima = a.FattaIl;
  // Saving a done task that has no FattaIl stamps it with the service clock.
  ASSERT_TRUE(prima);
  EXPECT_EQ(prima->UtcTicks(), orologio_.UtcTicks());
  EXPECT_FALSE(a.DaMandare);
  // An hour passes before the second save, so a stamp taken again would differ from the first one.
  orologio_.Avanza(std::chrono::hours(1));
  C().SalvaAttivita(a);
  EXPECT_EQ(a.FattaIl, prima);
  a.Fatta = false;
  C().SalvaAttivita(a);
  // Reopening the task clears the stamp, and a later completion would get a new time.
  EXPECT_FALSE(a.FattaIl);
  a.Elenco = "todo";
  C().SalvaAttivita(a);
  EXPECT_TRUE(a.DaMandare);
  // No list has this id, so its type cannot be known. The save still goes through and leaves
  // DaMandare as it was.
  a.Elenco = "nessuno";
  C().SalvaAttivita(a);
  EXPECT_TRUE(a.DaMandare);
  // The same `a` was saved five times and is still one task, with one announcement for each save.
  // Setting up the lists through Elenchi announced nothing.
  EXPECT_EQ(C().Attivita().size(), 1u);
  EXPECT_EQ(cambiamenti_, 5);
  // What the service hands out is a copy: changing it changes nothing until it is saved.
  auto copia = C().Attivita().at(0);
  copia.Titolo = "cambiata fuori";
  EXPECT_EQ(C().Attivita().at(0).Titolo, "");
}

TEST_F(Attivita, RimozioniRicordatePerIlServer) {
  Elenchi({Elenco("dav", VelTipoElencoAttivita::CalDav), Elenco("todo", VelTipoElencoAttivita::ToDo)});
  struct Caso {
    std::string elenco, uid;
    std::optional<std::string> href;
    std::optional<std::string> voce;
  };
  const std::vector<Caso> casi = {
      {"dav", "a@velastro", "https://d.test/t/a-velastro.ics", "dav\nhttps://d.test/t/a-velastro.ics"},
      {"dav", "b@velastro", std::nullopt, std::nullopt},
      {"todo", "todo:AAQk=", std::nullopt, "todo\ntodo:AAQk="},
      {"todo", "c@velastro", std::nullopt, std::nullopt},
      {"locale", "d@velastro", "https://d.test/t/x.ics", std::nullopt},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.uid);
    {
      auto lk = C().BloccoAttivita();
      VelAttivita a;
      a.Uid = c.uid;
      a.Elenco = c.elenco;
      a.Href = c.href;
      C().Dati().Attivita.push_back(a);
      // Emptied for each case, so that the comparison below sees just the line added by this
      // removal.
      C().Dati().DaTogliere.clear();
    }
    const int prima = cambiamenti_;
    C().TogliAttivita(c.uid);
    EXPECT_EQ(cambiamenti_, prima + 1);
    auto lk = C().BloccoAttivita();
    EXPECT_EQ(C().Dati().DaTogliere, c.voce ? std::vector<std::string>{*c.voce} : std::vector<std::string>{});
    EXPECT_TRUE(C().Dati().Attivita.empty());
  }
  const int prima = cambiamenti_;
  C().TogliAttivita("sconosciuta");
  // Removing a Uid that no task has is not an error and announces nothing.
  EXPECT_EQ(cambiamenti_, prima);
}

TEST_F(Attivita, AttivitaDaUnaMailScadeDomani) {
  // Half an hour before the year ends, "tomorrow" has to carry over day, month and year: the due
  // date is 1 January 2027 at midnight, without the 23:30 of the clock.
  orologio_.Imposta(WTempo::UtcDaLocale(L(2026, 12, 31, 23, 30)));
  auto a = C().AttivitaDaMail("Fattura", "<f@x.test>", std::nullopt);
  EXPECT_EQ(a.Elenco, "locale");
  EXPECT_EQ(a.Titolo, "Fattura");
  EXPECT_EQ(a.MailOggetto, "Fattura");
  EXPECT_EQ(a.Mail, "<f@x.test>");
  ASSERT_TRUE(a.Scadenza);
  EXPECT_EQ(a.Scadenza->Ticks, L(2027, 1, 1));
  EXPECT_EQ(a.Scadenza->Tipo, WTipoData::Locale);
  // AttivitaDaMail only builds the task. It enters the list when the caller saves it.
  EXPECT_TRUE(C().Attivita().empty());
  EXPECT_EQ(C().AttivitaDaMail("x", "<y>", std::string("altro")).Elenco, "altro");
  // A mail without a Message-ID gives a task without a link to follow.
  EXPECT_FALSE(C().AttivitaDaMail("Senza id", "", std::nullopt).Mail);
  EXPECT_FALSE(C().AttivitaDaMail("Senza id", "  ", std::nullopt).Mail);
}

TEST_F(Attivita, ScritturaFallitaTieneLaModifica) {
  // Loads the data while the path is still free. After the next line a folder stands there, and a
  // first load would meet that instead of an absent file.
  C().ElenchiAttivita();
  fs::create_directories(File());  // a folder where the file goes: the atomic replace fails
  VelAttivita a;
  a.Elenco = "locale";
  a.Titolo = "da non perdere";
  EXPECT_ANY_THROW(C().SalvaAttivita(a));
  // The failed save throws and announces nothing, yet the task stays in memory.
  EXPECT_EQ(cambiamenti_, 0);
  EXPECT_EQ(C().Attivita().at(0).Titolo, "da non perdere");
  fs::remove(File());
  VelAttivita b;
  b.Elenco = "locale";
  b.Titolo = "seconda";
  C().SalvaAttivita(b);
  // A save writes the whole set, so the second one also brings to disk the task whose own save had
  // failed.
  EXPECT_EQ(Riapri()->Attivita().size(), 2u);
}

TEST_F(Attivita, ConversioniConLAttivitaICalendar) {
  {
    // This stored task is there for its MailOggetto, which DaWLib looks up by Uid because the
    // incoming task does not bring it.
    auto lk = C().BloccoAttivita();
    VelAttivita s;
    s.Uid = "u1@velastro";
    s.MailOggetto = "Oggetto locale";
    C().Dati().Attivita.push_back(s);
  }
  WCalAttivita t;
  t.Uid = "u1@velastro";
  t.Titolo = "T";
  t.Note = "N";
  t.Priorita = 7;
  t.Fatta = true;
  t.FattaIl = WDataOraOffset{L(2026, 3, 1, 8), 0};
  t.Scadenza = L(2026, 4, 2, 13, 30);
  t.SoloData = false;
  t.Mail = "<m@x>";
  auto a = C().DaWLib(t, "dav");
  EXPECT_EQ(a.Elenco, "dav");
  EXPECT_EQ(a.MailOggetto, "Oggetto locale");
  EXPECT_EQ(a.Scadenza->Ticks, L(2026, 4, 2, 13, 30));
  EXPECT_FALSE(a.Href);
  // A task converted from the iCalendar form is not marked for sending, otherwise each download
  // would be followed by an upload of the same data.
  EXPECT_FALSE(a.DaMandare);
  auto indietro = VelCalendario::InWLib(a);
  // The way back declares the due date as date only, although the source said SoloData false. The
  // 13:30 is still in Scadenza, as the comparison below shows.
  EXPECT_TRUE(indietro.SoloData);
  EXPECT_EQ(indietro.Uid, t.Uid);
  EXPECT_EQ(indietro.Scadenza, t.Scadenza);
  EXPECT_EQ(indietro.FattaIl, t.FattaIl);
  EXPECT_EQ(indietro.Mail, t.Mail);
  EXPECT_EQ(indietro.Priorita, 7);
  // An empty Uid matches no stored task, so there is no subject to take over.
  EXPECT_FALSE(C().DaWLib(WCalAttivita{}, "x").MailOggetto);
}

}  // namespace velcalendario_attivita_test
