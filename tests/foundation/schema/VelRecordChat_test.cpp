// The chat account files: stored keys, computed keys written last and skipped on reading, new
// identifiers, and the log line for a damaged file.

#include "foundation/schema/VelRecordChat.h"

#include <gtest/gtest.h>

#include "tests/foundation/schema/VelFileJsonProva.h"

namespace fs = std::filesystem;

namespace {

// Checks the four chat account lists against their golden files, with the same steps for each
// kind. Irc(), Xmpp(), Matrix() and Teams() build the expected records, and ProvaGolden writes
// them as text and as a file, then reads them back. Computed keys are part of the stored text but
// are worked out again from other members after reading. Damaged files go through one table of
// readers.
std::string Fixture(const std::string& nome) {
  return veltest::LeggiFile(veltest::Fixture("foundation/schema/data/contratti/" + nome));
}

std::vector<VelServerIrc> Irc() {
  VelServerIrc a;
  a.Id = "1a2b3c4d5e";
  a.Host = "irc.esempio.it";
  a.Nick = "mario";
  a.NomeReale = "Mario Rossi";
  a.UtenteSasl = "mario";
  a.ConPassword = true;
  a.Canali = {"#velastro", "&locale"};
  VelServerIrc b;
  b.Id = "ffeeddccbb";
  b.Nome = "Rete di prova";
  b.Host = "irc.prova.example";
  b.Porta = 6667;
  b.Tls = false;
  b.Nick = "m";
  b.Attivo = false;
  return {a, b};
}

// Three shapes of Jid: with a part after the slash, without an at sign, and plain beside a Nick of
// its own. NickStanze is computed and written out, so the golden text fixes its result for each.
std::vector<VelAccountXmpp> Xmpp() {
  VelAccountXmpp a;
  a.Id = "0a0b0c0d0e";
  a.Jid = "mario@esempio.it/casa";
  a.Stanze = {"progetto@conference.esempio.it"};
  VelAccountXmpp b;
  b.Id = "9f8e7d6c5b";
  b.Jid = "senzachiocciola";
  b.Server = "xmpp.esempio.it";
  b.Porta = 5223;
  b.TlsDiretto = true;
  VelAccountXmpp c;
  c.Id = "1234512345";
  c.Jid = "anna@esempio.it";
  c.Nick = "Annina";
  c.Attivo = false;
  return {a, b, c};
}

std::vector<VelAccountMatrix> Matrix() {
  VelAccountMatrix m;
  m.Id = "abcdeabcde";
  m.Utente = "@mario:esempio.it";
  m.Server = "https://matrix.esempio.it";
  m.Stanze.Imposta("!AbC:esempio.it", "Progetto");
  m.Stanze.Imposta("!abc:esempio.it", "");
  m.Stanze.Imposta("!dir:esempio.it", "");
  m.Dirette = {"!dir:esempio.it"};
  return {m};
}

std::vector<VelAccountTeams> Teams() {
  VelAccountTeams t;
  t.Id = "5555566666";
  t.Indirizzo = "mario@contoso.example";
  t.IdUtente = "6f1c2e34-8a9b-4c5d-9e0f-112233445566";
  return {t};
}

// Takes the matching VelFileChat reader as leggi, so one body serves four record types. nome picks
// the golden file, the subfolder and the file name; the subfolder does not exist, so Scrivi has to
// create it.
template <class T, class F>
void ProvaGolden(const std::string& nome, const std::vector<T>& lista, F leggi) {
  SCOPED_TRACE(nome);
  EXPECT_EQ(VelJson::Scrivi(lista), Fixture(nome + ".json"));
  veltest::CartellaTemporanea dir;
  const fs::path p = dir / nome / (nome + ".json");
  VelFileChat::Scrivi(p, lista);
  EXPECT_EQ(veltest::LeggiFile(p), Fixture(nome + ".json"));
  EXPECT_EQ(leggi(p), lista);
}

}  // namespace

TEST(VelRecordChat, GoldenDeiQuattroFile) {
  ProvaGolden("irc", Irc(), VelFileChat::LeggiIrc);
  ProvaGolden("xmpp", Xmpp(), VelFileChat::LeggiXmpp);
  ProvaGolden("matrix", Matrix(), VelFileChat::LeggiMatrix);
  ProvaGolden("teams", Teams(), VelFileChat::LeggiTeams);
  // Room identifiers that differ only in case are two rooms.
  EXPECT_EQ(VelJson::Leggi<std::vector<VelAccountMatrix>>(Fixture("matrix.json"))->at(0).Stanze.size(), 3u);
}

TEST(VelRecordChat, ChiaviCalcolateScritteMaNonLette) {
  auto irc = VelJson::Leggi<std::vector<VelServerIrc>>(
      R"([{"Id": "aa", "Nome": "", "Host": "h", "ChiaveSegreto": "irc-zz", "Mostra": "altro"}])");
  ASSERT_TRUE(irc);
  EXPECT_EQ(irc->at(0).ChiaveSegreto(), "irc-aa");
  // Nome is empty, so the host "h" is shown instead, and the stored "altro" is ignored.
  EXPECT_EQ(irc->at(0).Mostra(), "h");
  const std::string s = VelJson::Scrivi(*irc);
  // The closing brace is part of the searched text, so the two computed keys must be the last of
  // the object. The value "irc-aa" comes from the Id "aa", not from the "irc-zz" in the input.
  EXPECT_NE(s.find("\"ChiaveSegreto\": \"irc-aa\",\n    \"Mostra\": \"h\"\n  }"), std::string::npos) << s;
  auto x = VelJson::Leggi<std::vector<VelAccountXmpp>>(R"([{"Id": "b", "Jid": "a@b", "NickStanze": "zz"}])");
  // The part before the at sign: "a@b" gives "a".
  EXPECT_EQ(x->at(0).NickStanze(), "a");
  EXPECT_NE(VelJson::Scrivi(*x).find("\"NickStanze\": \"a\""), std::string::npos);
  auto t = VelJson::Leggi<std::vector<VelAccountTeams>>(R"([{"Id": "c", "ChiaveSegreto": "x"}])");
  EXPECT_EQ(t->at(0).ChiaveSegreto(), "teams-c");
}

TEST(VelRecordChat, ChiaviMancanti) {
  auto irc = VelJson::Leggi<std::vector<VelServerIrc>>("[{}, {}]");
  const VelServerIrc& s = irc->at(0);
  EXPECT_TRUE(velprova::Esadecimale(s.Id, 10)) << s.Id;
  EXPECT_NE(s.Id, irc->at(1).Id);
  EXPECT_EQ(s.Porta, 6697);
  EXPECT_TRUE(s.Tls);
  EXPECT_TRUE(s.Attivo);
  EXPECT_FALSE(s.ConPassword);
  auto x = VelJson::Leggi<std::vector<VelAccountXmpp>>("[{}]");
  EXPECT_TRUE(velprova::Esadecimale(x->at(0).Id, 10));
  // Unlike the 6697 of an IRC server, no port is filled in here: a missing key leaves 0.
  EXPECT_EQ(x->at(0).Porta, 0);
  EXPECT_TRUE(x->at(0).Attivo);
  auto m = VelJson::Leggi<std::vector<VelAccountMatrix>>("[{}]");
  EXPECT_TRUE(m->at(0).Stanze.empty());
  EXPECT_TRUE(m->at(0).Dirette.empty());
  EXPECT_TRUE(m->at(0).Attivo);
  auto t = VelJson::Leggi<std::vector<VelAccountTeams>>("[{}]");
  EXPECT_TRUE(velprova::Esadecimale(t->at(0).Id, 10));
  // A new identifier is kept once the list is written again.
  veltest::CartellaTemporanea dir;
  VelFileChat::Scrivi(dir / "irc.json", *irc);
  EXPECT_EQ(VelFileChat::LeggiIrc(dir / "irc.json"), *irc);
}

TEST(VelRecordChat, FileDanneggiatiRegistrati) {
  struct File {
    std::string nome;
    // Reduces readers with different list types to a count, so that one loop can run them all.
    std::function<size_t(const fs::path&)> leggi;
  };
  const std::vector<File> files = {
      {"irc.json", [](const fs::path& p) { return VelFileChat::LeggiIrc(p).size(); }},
      {"xmpp.json", [](const fs::path& p) { return VelFileChat::LeggiXmpp(p).size(); }},
      {"matrix.json", [](const fs::path& p) { return VelFileChat::LeggiMatrix(p).size(); }},
      {"teams.json", [](const fs::path& p) { return VelFileChat::LeggiTeams(p).size(); }},
  };
  for (const auto& f : files) {
    // Both keys have the wrong type, so the text is damaged for a record that has either of them.
    // The valid text "[{}]" is one record made of defaults.
    for (const auto& c : velprova::CasiDanneggiati(R"([{"Porta": "6697", "Attivo": "si"}])", "[{}]")) {
      SCOPED_TRACE(f.nome + ": " + c.nome);
      veltest::CartellaTemporanea dir;
      const fs::path p = dir / f.nome;
      veltest::ScriviFile(p, c.byte);
      velprova::RegistroCatturato log;
      const size_t n = f.leggi(p);
      auto righe = log.Righe();
      EXPECT_EQ(veltest::LeggiFile(p), c.byte);
      if (c.danneggiato) {
        EXPECT_EQ(n, 0u);
        ASSERT_EQ(righe.size(), 1u);
        EXPECT_NE(righe[0].find(f.nome + " illeggibile: si riparte vuoti (VelJsonErrore)"), std::string::npos)
            << righe[0];
      } else {
        EXPECT_TRUE(righe.empty());
        // Undamaged bytes with null count as no records, the rest as the one default record.
        EXPECT_EQ(n, c.byte.find("null") == std::string::npos ? 1u : 0u);
      }
    }
  }
}
