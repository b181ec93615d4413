// Application settings: the file's bytes, defaults, clamps, change events, resets, damaged files and
// concurrent saves.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "foundation/app/VelLog.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WLog.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace {

// Reads the reference file afresh on each call and returns its raw text. The tests compare it with
// the writer's output byte for byte, so a changed default, key order or indentation shows up here
// and the fixture has to change with it.
std::string GoldenImpostazioni() { return veltest::LeggiFile(veltest::Fixture("foundation/app/data/settings-predefinite.json")); }

// Collects the keys raised by Cambiata.
struct AscoltoImpostazioni {
  // The lambda keeps `this`, so a collector must stay at the address where it was built and live
  // as long as the settings can still raise events. A copy would not receive anything: the
  // subscription still points at the first object.
  explicit AscoltoImpostazioni(VelSettings& s) {
    s.Cambiata.Iscrivi([this](const std::string& k) { chiavi.push_back(k); });
  }
  // Repeated keys are kept, in the order raised. Comparing this list with an expected one
  // therefore checks how many events came and in which order, not just which keys changed.
  std::vector<std::string> chiavi;
};

// Parses text directly, without the file handling of Carica. A JSON null parses without error but
// yields no object, so it becomes an exception here instead of a dereference of nothing. Malformed
// text has already thrown VelJsonErrore inside Leggi.
VelSettings DaTesto(const std::string& json) {
  auto s = VelJson::Leggi<VelSettings>(json);
  if (!s) throw std::runtime_error("null");
  return *s;
}

}  // namespace

TEST(VelSettings, NuovoFileUgualeAlRiferimento) {
  // Compares the writer's text first and the saved file afterwards, so a failure tells whether the
  // JSON or the saving differs. The path below has two folders that do not exist yet, and Salva
  // has to create both.
  EXPECT_EQ(VelJson::Scrivi(VelSettings()), GoldenImpostazioni());
  veltest::CartellaTemporanea dir;
  auto p = dir / "sotto/cartella/settings.json";
  VelSettings::Predefinite().Salva(p.string());
  EXPECT_EQ(veltest::LeggiFile(p), GoldenImpostazioni());
  // No temporary file is left beside it.
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(p.parent_path())) ++n;
  EXPECT_EQ(n, 1u);
}

// A missing file and a file holding only null are normal starts, not damage: both give the
// defaults, and null leaves no ".bak" behind. Blanks and a newline around null do not matter.
TEST(VelSettings, FileMancanteONullDannoIPredefiniti) {
  veltest::CartellaTemporanea dir;
  EXPECT_EQ(VelJson::Scrivi(VelSettings::Carica((dir / "nessuno.json").string())), GoldenImpostazioni());
  veltest::ScriviFile(dir / "null.json", " null\n");
  EXPECT_EQ(VelJson::Scrivi(VelSettings::Carica((dir / "null.json").string())), GoldenImpostazioni());
  EXPECT_FALSE(fs::exists(dir / "null.json.bak"));
  // The three bytes before the brace are the UTF-8 byte order mark, which the loader must skip
  // before parsing. The theme is set to a non-default value, so falling back to the defaults would
  // fail the check.
  veltest::ScriviFile(dir / "bom.json", "\xEF\xBB\xBF{\"Tema\": \"Scuro\"}");
  EXPECT_EQ(VelSettings::Carica((dir / "bom.json").string()).Tema(), VelTema::Scuro);
}

// Clamps and normalisations apply to values read from the file; the next save writes them.
TEST(VelSettings, TabellaDiLettura) {
  // One row is a JSON text and a predicate on the settings read from it. Keys left out of the text
  // keep their defaults, so a row names only what it is about.
  struct Caso {
    const char* json;
    std::function<bool(const VelSettings&)> controllo;
  };
  const std::vector<Caso> casi = {
      {R"({"Versione": 1})", [](const VelSettings& s) { return VelJson::Scrivi(s) == GoldenImpostazioni(); }},
      {R"({"RitardoInvioSecondi": 90})", [](const VelSettings& s) { return s.RitardoInvioSecondi() == 60; }},
      {R"({"RitardoInvioSecondi": 999})", [](const VelSettings& s) { return s.RitardoInvioSecondi() == 60; }},
      {R"({"RitardoInvioSecondi": -3})", [](const VelSettings& s) { return s.RitardoInvioSecondi() == 0; }},
      {R"({"IntervalloControlloMinuti": 0})", [](const VelSettings& s) { return s.IntervalloControlloMinuti() == 1; }},
      {R"({"IntervalloControlloMinuti": 500})", [](const VelSettings& s) { return s.IntervalloControlloMinuti() == 120; }},
      {R"({"SuonoPromemoria": "Tromba"})", [](const VelSettings& s) { return s.SuonoPromemoria() == "Campanello"; }},
      {R"({"SuonoPromemoria": "trillo"})", [](const VelSettings& s) { return s.SuonoPromemoria() == "Campanello"; }},
      {R"({"SuonoPromemoria": null})", [](const VelSettings& s) { return s.SuonoPromemoria() == "Campanello"; }},
      {R"({"SuonoPromemoria": "Nessuno"})", [](const VelSettings& s) { return s.SuonoPromemoria() == "Nessuno"; }},
      {R"({"Firma": null, "FirmaHtml": null, "Lingua": null})",
       [](const VelSettings& s) { return s.Firma().empty() && s.FirmaHtml().empty() && s.Lingua().empty(); }},
      {R"({"PromemoriaPredefinitoMinuti": null})", [](const VelSettings& s) { return !s.PromemoriaPredefinitoMinuti(); }},
      {R"({"Tema": 2})", [](const VelSettings& s) { return s.Tema() == VelTema::Scuro; }},
      {R"({"Disposizione": "finestraseparata"})",
       [](const VelSettings& s) { return s.Disposizione() == VelDisposizione::FinestraSeparata; }},
      {R"({"Etichette": []})", [](const VelSettings& s) { return s.Etichette().empty(); }},
      {R"({"Etichette": [{"Chiave": "x", "Colore": "#000000", "Extra": [1]}]})",
       [](const VelSettings& s) { return s.Etichette() == std::vector<VelEtichetta>{{"x", std::nullopt, "#000000"}}; }},
      {R"({"Regole": [{}]})",
       [](const VelSettings& s) { return s.Regole() == std::vector<VelRegola>{VelRegola{}} && s.Regole()[0].Attiva; }},
      {R"({"Regole": [{"Condizioni": [{}], "Azioni": [{}]}]})",
       [](const VelSettings& s) {
         // The rule is copied out, so the checks below do not depend on how long the list returned
         // by Regole() lives. Empty objects in the lists are kept as entries with default fields,
         // not dropped.
         const auto r = s.Regole()[0];
         return r.Condizioni == std::vector<VelCondizioneRegola>{{}} && r.Azioni == std::vector<VelAzioneDiRegola>{{}} &&
                r.Condizioni[0].Campo == VelCampoRegola::Da && r.Azioni[0].Tipo == VelAzioneRegola::Sposta;
       }},
      {R"({"CartellaArchivio": "/x/y", "UltimoControlloAggiornamenti": "2024-05-01T10:00:00+02:00"})",
       [](const VelSettings& s) {
         // The offset survives the read instead of being turned into UTC: "+02:00" becomes 2 × 60
         // = 120 minutes.
         return s.CartellaArchivio() == "/x/y" && s.UltimoControlloAggiornamenti()->OffsetMinuti == 120;
       }},
      {R"({"MittentiFidati": ["A@B.it"]})", [](const VelSettings& s) { return !s.Fidato("a@b.it"); }},
      // Null where a text or list is expected counts as a missing key: the default stays.
      {R"({"Etichette": null, "Modelli": null, "Regole": null, "RicercheSalvate": null, "MittentiFidati": null,
          "ParoleEscluse": null, "ParoleIncluse": null, "VistaCalendario": null})",
       [](const VelSettings& s) { return VelJson::Scrivi(s) == GoldenImpostazioni(); }},
      {R"({"Etichette": [{"Chiave": null, "Colore": null}, null], "Regole": [{"Nome": null, "Condizioni": null}],
          "Modelli": [{"Nome": null, "Testo": "t"}], "RicercheSalvate": [null]})",
       [](const VelSettings& s) {
         // Null means different things by place. Inside an entry it leaves the field at its
         // default, so the label has an empty key and colour and no name. As a list element it is
         // dropped, so two labels in the text give one and the single null search gives none.
         const auto e = s.Etichette();
         const auto m = s.Modelli();
         return e.size() == 1 && e[0].Chiave.empty() && !e[0].Nome && e[0].Colore.empty() &&
                s.Regole() == std::vector<VelRegola>(1) && m.size() == 1 && m[0].Nome.empty() && m[0].Testo == "t" &&
                s.RicercheSalvate().empty();
       }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.json);
    VelSettings s = DaTesto(c.json);
    EXPECT_TRUE(c.controllo(s)) << VelJson::Scrivi(s);
    // The next save writes what was read, and reads back the same.
    EXPECT_EQ(VelJson::Scrivi(DaTesto(VelJson::Scrivi(s))), VelJson::Scrivi(s));
  }
  // Keys in another order read the same and are written in table order.
  VelSettings s = DaTesto(R"({"Tema": "Chiaro", "Versione": 3, "RitardoInvioSecondi": 90})");
  // The input puts "Tema" before "Versione", and the output must have them the other way round.
  // The delay of 90 comes out as 60, so the saved file holds the limited value and not the one
  // that was read.
  std::string t = VelJson::Scrivi(s);
  EXPECT_LT(t.find("\"Versione\": 3"), t.find("\"Tema\": \"Chiaro\""));
  EXPECT_NE(t.find("\"RitardoInvioSecondi\": 60"), std::string::npos);
}

// Wrong types make the whole read fail; no partly filled settings come back. Null is accepted for
// texts and lists but not for a bool or an enum. A number outside the limits is clamped, yet
// 2147483648 is refused because it is one more than a 32-bit int can hold.
TEST(VelSettings, RifiutiDelLettore) {
  for (const char* json : {R"({"Tema": true})", R"({"RitardoInvioSecondi": "5"})", R"({"RitardoInvioSecondi": 5.5})",
                           R"({"Etichette": {}})", R"({"UsaIdle": null})", R"({"Tema": null})",
                           R"({"UltimoControlloAggiornamenti": "ieri"})", R"({"Firma": 3})", R"({"Versione": 2147483648})",
                           R"({"Regole": [{"Condizioni": [{"Campo": "Mittente"}]}]})"}) {
    SCOPED_TRACE(json);
    // Leggi is called directly because Carica answers the same texts with the defaults. The cast
    // to void discards the result on purpose; only the exception matters.
    EXPECT_THROW((void)VelJson::Leggi<VelSettings>(json), VelJsonErrore);
  }
}

// Sets values that strain the writer: non-ASCII text, a line break, quotes, markup characters, an
// absent number and nested lists. The text must be identical after a read and a second write, so a
// field lost on either side is noticed.
TEST(VelSettings, AndataERitornoConTuttiIValori) {
  VelSettings s;
  s.ImpostaTema(VelTema::Scuro);
  s.ImpostaCartellaArchivio("/archivio/ù");
  s.ImpostaFidato(" Mario@Esempio.IT ", true);
  s.ImpostaFirma("Ciao\n<b>&'\"");
  // No reminder must be written out as null. If the key were left out, reading would bring back
  // the default of 15 and the second text would differ from the first.
  s.ImpostaPromemoriaPredefinitoMinuti(std::nullopt);
  s.ImpostaEtichette({{"a", "Nome", "#111111"}});
  s.ImpostaModelli({{"m", "t"}});
  VelRegola r;
  r.Nome = "r";
  r.Condizioni = {{VelCampoRegola::Account, VelConfrontoRegola::FinisceCon, "x"}};
  r.Azioni = {{VelAzioneRegola::Etichetta, "a"}, {VelAzioneRegola::Cestino, ""}};
  s.ImpostaRegole({r});
  s.ImpostaRicerche({{"n", "from:x"}});
  // The ticks given here are the local clock time, not UTC: 10:00 with an offset of 120 is written
  // as "10:00:00+02:00". DaUtc, used in the event table below, takes UTC ticks instead.
  s.ImpostaUltimoControlloAggiornamenti(WDataOraOffset{WTempo::Ticks({2024, 5, 1, 10}), 120});
  std::string t = VelJson::Scrivi(s);
  VelSettings l = DaTesto(t);
  EXPECT_EQ(VelJson::Scrivi(l), t);
  EXPECT_EQ(l.Regole(), std::vector<VelRegola>{r});
  EXPECT_TRUE(l.Fidato("MARIO@esempio.it"));
  EXPECT_NE(t.find("\"Firma\": \"Ciao\\n\\u003Cb\\u003E\\u0026\\u0027\\u0022\""), std::string::npos);
  EXPECT_NE(t.find("\"UltimoControlloAggiornamenti\": \"2024-05-01T10:00:00+02:00\""), std::string::npos);
}

// Each action, the events it raises, and the value it leaves.
TEST(VelSettings, CambiataUnaVoltaPerCambio) {
  // `prima` prepares the settings before anyone listens, so its events are not counted. `azione`
  // runs with the collector attached, and `eventi` lists exactly what it must raise. `dopo` may be
  // null when the events alone settle the case.
  struct Caso {
    const char* nome;
    std::function<void(VelSettings&)> prima;
    std::function<void(VelSettings&)> azione;
    std::vector<std::string> eventi;
    std::function<bool(const VelSettings&)> dopo;
  };
  // `prima` is called without a check for an empty function, and calling an empty std::function
  // throws. Rows with nothing to prepare therefore need this no-op instead of nullptr.
  auto niente = [](VelSettings&) {};
  // A setter limits the value first and then compares it with the current one: 75 becomes 60,
  // which on top of 60 raises nothing. Two times at the same instant count as equal even if their
  // offsets differ. ImpostaRegole is the exception and raises its key even for an unchanged list.
  // Removing a trusted sender drops only the first match, so {"a@b", "c@d", "a@b"} keeps "c@d" and
  // the last "a@b".
  const std::vector<Caso> casi = {
      {"tema", niente, [](VelSettings& s) { s.ImpostaTema(VelTema::Scuro); }, {"Tema"}, nullptr},
      {"tema uguale", niente, [](VelSettings& s) { s.ImpostaTema(VelTema::Automatico); }, {}, nullptr},
      {"ritardo -5", niente, [](VelSettings& s) { s.ImpostaRitardoInvioSecondi(-5); }, {"RitardoInvioSecondi"},
       [](const VelSettings& s) { return s.RitardoInvioSecondi() == 0; }},
      {"ritardo 75 su 60", [](VelSettings& s) { s.ImpostaRitardoInvioSecondi(60); },
       [](VelSettings& s) { s.ImpostaRitardoInvioSecondi(75); }, {}, nullptr},
      {"intervallo 0", niente, [](VelSettings& s) { s.ImpostaIntervalloControlloMinuti(0); },
       {"IntervalloControlloMinuti"}, [](const VelSettings& s) { return s.IntervalloControlloMinuti() == 1; }},
      {"suono sconosciuto", niente, [](VelSettings& s) { s.ImpostaSuonoPromemoria("Tromba"); }, {},
       [](const VelSettings& s) { return s.SuonoPromemoria() == "Campanello"; }},
      {"suono", niente, [](VelSettings& s) { s.ImpostaSuonoPromemoria("Trillo"); }, {"SuonoPromemoria"}, nullptr},
      {"firma none su vuota", niente, [](VelSettings& s) { s.ImpostaFirma(std::nullopt); }, {},
       [](const VelSettings& s) { return s.Firma().empty(); }},
      {"firma", niente, [](VelSettings& s) { s.ImpostaFirma("x"); s.ImpostaFirma("x"); }, {"Firma"}, nullptr},
      {"promemoria none", niente, [](VelSettings& s) { s.ImpostaPromemoriaPredefinitoMinuti(std::nullopt); },
       {"PromemoriaPredefinitoMinuti"}, nullptr},
      {"promemoria 15", niente, [](VelSettings& s) { s.ImpostaPromemoriaPredefinitoMinuti(15); }, {}, nullptr},
      {"controllo stesso istante", [](VelSettings& s) { s.ImpostaUltimoControlloAggiornamenti(WDataOraOffset::DaUtc(TicksEpocaUnix, 0)); },
       [](VelSettings& s) { s.ImpostaUltimoControlloAggiornamenti(WDataOraOffset::DaUtc(TicksEpocaUnix, 120)); }, {}, nullptr},
      {"controllo", niente, [](VelSettings& s) { s.ImpostaUltimoControlloAggiornamenti(WDataOraOffset::DaUtc(TicksEpocaUnix, 0)); },
       {"UltimoControlloAggiornamenti"}, nullptr},
      {"senza evento", niente,
       [](VelSettings& s) {
         // These four setters change the value without raising Cambiata. Code that has to react to
         // them cannot rely on the event.
         s.ImpostaVersione(4);
         s.ImpostaCartellaArchivio("/a");
         s.ImpostaConfigurazioneAutomatica(false);
         s.ImpostaMittentiFidati({"x@y"});
       },
       {}, [](const VelSettings& s) { return s.Versione() == 4 && s.Fidato("x@y"); }},
      {"liste senza evento", niente,
       [](VelSettings& s) {
         // The Sostituisci functions store a list silently, whereas the Imposta ones for the same
         // lists raise an event. Swapping one for the other changes what listeners see, although
         // the stored data is the same.
         s.SostituisciEtichette({});
         s.SostituisciModelli({{"m", "t"}});
         s.SostituisciRegole({VelRegola{}});
         s.SostituisciRicerche({{"n", "q"}});
       },
       {},
       [](const VelSettings& s) {
         return s.Etichette().empty() && s.Modelli().size() == 1 && s.Regole().size() == 1 &&
                s.RicercheSalvate().size() == 1;
       }},
      {"etichette uguali", niente, [](VelSettings& s) { s.ImpostaEtichette(VelEtichette::Predefinite()); }, {}, nullptr},
      {"etichette diverse", niente, [](VelSettings& s) { s.ImpostaEtichette({}); }, {"Etichette"}, nullptr},
      {"regole sempre", niente, [](VelSettings& s) { s.ImpostaRegole({}); s.ImpostaRegole({}); }, {"Regole", "Regole"}, nullptr},
      {"modelli e ricerche", niente, [](VelSettings& s) { s.ImpostaModelli({}); s.ImpostaRicerche({}); },
       {"Modelli", "RicercheSalvate"}, nullptr},
      {"fidato", niente,
       [](VelSettings& s) {
         // Three calls, one event. The first is trimmed, tab included, and lowercased before it is
         // stored; the second finds that address already there; the third is blank after trimming
         // and is ignored.
         s.ImpostaFidato("  Mario@Esempio.IT\t", true);
         s.ImpostaFidato("mario@esempio.it", true);
         s.ImpostaFidato("   ", true);
       },
       {"MittentiFidati"},
       [](const VelSettings& s) {
         return s.MittentiFidati() == std::vector<std::string>{"mario@esempio.it"} && s.Fidato("MARIO@ESEMPIO.IT") &&
                !s.Fidato("");
       }},
      {"non fidato", [](VelSettings& s) { s.ImpostaMittentiFidati({"a@b", "c@d", "a@b"}); },
       [](VelSettings& s) { s.ImpostaFidato("A@B", false); s.ImpostaFidato("x@y", false); }, {"MittentiFidati"},
       [](const VelSettings& s) { return s.MittentiFidati() == std::vector<std::string>{"c@d", "a@b"}; }},
      {"ripristina aspetto", [](VelSettings& s) { s.ImpostaTema(VelTema::Scuro); },
       [](VelSettings& s) { s.Ripristina("Aspetto"); }, {"Tema"},
       [](const VelSettings& s) { return s.Predefinita("Aspetto"); }},
      {"ripristina scrittura",
       [](VelSettings& s) {
         // The first two settings belong to the section that is reset and the third does not, so
         // it must stay true. The events come out as "Firma" and then "RitardoInvioSecondi", the
         // reverse of the order set here: the reset follows its own order.
         s.ImpostaRitardoInvioSecondi(0);
         s.ImpostaFirma("f");
         s.ImpostaPerConversazione(true);
       },
       [](VelSettings& s) { s.Ripristina("Scrittura"); }, {"Firma", "RitardoInvioSecondi"},
       [](const VelSettings& s) { return s.PerConversazione(); }},
      {"ripristina etichette", [](VelSettings& s) { s.ImpostaEtichette({}); },
       [](VelSettings& s) {
         // The first reset restores the labels and raises one event. The second finds them already
         // at their defaults and raises none.
         s.Ripristina("Etichette");
         s.Ripristina("Etichette");
       },
       {"Etichette"}, nullptr},
      {"ripristina calendario e sincronizzazione",
       [](VelSettings& s) {
         s.ImpostaSuonoPromemoria("Allarme");
         s.ImpostaPromemoriaPredefinitoMinuti(std::nullopt);
         s.ImpostaUsaIdle(false);
       },
       [](VelSettings& s) {
         // Each reset touches only its own section: the first raises the two reminder keys and the
         // second "UsaIdle". All three values were moved off their defaults beforehand, since a
         // reset to the same value is silent.
         s.Ripristina("Calendario");
         s.Ripristina("Sincronizzazione");
       },
       {"PromemoriaPredefinitoMinuti", "SuonoPromemoria", "UsaIdle"}, nullptr},
      {"ripristina sezioni senza ripristino", [](VelSettings& s) { s.ImpostaAssistentiAi(true); },
       [](VelSettings& s) {
         // Sections without defaults, an absent title and a title in the wrong case are all
         // ignored without an error. Titles match exactly, so "aspetto" does not reset "Aspetto".
         s.Ripristina("Generale");
         s.Ripristina("Assistenti AI");
         s.Ripristina(std::nullopt);
         s.Ripristina("aspetto");
       },
       {}, [](const VelSettings& s) { return s.AssistentiAi(); }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    VelSettings s;
    c.prima(s);
    // Subscribed only after `prima` has run, which keeps the preparation out of the list. It is
    // declared after the settings and so destroyed before them, and nothing changes the settings
    // in between.
    AscoltoImpostazioni a(s);
    c.azione(s);
    EXPECT_EQ(a.chiavi, c.eventi);
    if (c.dopo) {
      EXPECT_TRUE(c.dopo(s));
    }
  }
}

TEST(VelSettings, SezioniConRipristino) {
  for (const char* t : {"Aspetto", "Lettura", "Etichette", "Scrittura", "Calendario", "Ricerca e indice", "Sincronizzazione"})
    EXPECT_TRUE(VelSettings::HaPredefiniti(t)) << t;
  for (const char* t : {"Generale", "Account", "Rubrica", "Regole", "Sicurezza e riservatezza", "Assistenti AI",
                        "Avanzate", "aspetto", ""})
    EXPECT_FALSE(VelSettings::HaPredefiniti(t)) << t;
  EXPECT_FALSE(VelSettings::HaPredefiniti(std::nullopt));
  VelSettings s;
  // A section without defaults, or no section at all, counts as being at its defaults because it
  // has nothing to reset. For the others a single changed setting is enough to turn the answer to
  // false, and only for the section that owns it.
  EXPECT_TRUE(s.Predefinita("Generale"));
  EXPECT_TRUE(s.Predefinita(std::nullopt));
  s.ImpostaParoleIncluse("a");
  EXPECT_FALSE(s.Predefinita("Ricerca e indice"));
  EXPECT_TRUE(s.Predefinita("Lettura"));
  s.ImpostaMostraHtml(false);
  EXPECT_FALSE(s.Predefinita("Lettura"));
}

TEST(VelSettings, FileDanneggiatoDaIPredefinitiETieneLaCopia) {
  veltest::CartellaTemporanea dir;
  const std::string p = (dir / "settings.json").string();
  std::string buono = VelJson::Scrivi(VelSettings());
  // Half of the text ends before the closing brace of the outer object, so it can never be valid
  // JSON, whatever the defaults are.
  const std::string troncato = buono.substr(0, buono.size() / 2);
  veltest::ScriviFile(p, troncato);
  EXPECT_EQ(VelJson::Scrivi(VelSettings::Carica(p)), GoldenImpostazioni());
  EXPECT_EQ(veltest::LeggiFile(p + ".bak"), troncato);
  EXPECT_EQ(veltest::LeggiFile(p), troncato);  // left in place until the next save
  // The same damaged file again: no second copy.
  VelSettings::Carica(p);
  // The loader recognises that the existing copy holds the same bytes. Without that, each start
  // with the same damaged file would add another copy.
  EXPECT_FALSE(fs::exists(p + ".bak.1"));
  // Another damaged file keeps the first copy and takes the next name.
  const std::string sbagliato = R"({"Tema": true})";
  // This text is well-formed JSON with a value of the wrong type. It is handled as damage just
  // like the truncated one, and because its bytes differ from the first copy it gets a new name.
  veltest::ScriviFile(p, sbagliato);
  EXPECT_EQ(VelJson::Scrivi(VelSettings::Carica(p)), GoldenImpostazioni());
  EXPECT_EQ(veltest::LeggiFile(p + ".bak"), troncato);
  EXPECT_EQ(veltest::LeggiFile(p + ".bak.1"), sbagliato);
  // The next save replaces the damaged file.
  VelSettings().Salva(p);
  EXPECT_EQ(veltest::LeggiFile(p), GoldenImpostazioni());
}

TEST(VelSettings, FileDanneggiatoLasciaUnaRigaNelRegistro) {
  veltest::CartellaTemporanea dir;
  const std::string p = (dir / "settings.json").string();
  const auto registro = dir / "log" / "velastro.log";
  veltest::ScriviFile(p, "{\"Tema\": ");
  // The log must be running before the load, or the line about the damaged file would have nowhere
  // to go.
  VelLog::Avvia(registro.string(), false);
  VelSettings::Carica(p);
  // The log is closed before its file is read, so that the line is already on disk when it is
  // searched for.
  WLog::Quit();
  std::string righe = veltest::LeggiFile(registro);
  // The position counts from 1. The text `{"Tema": ` has nine characters, so the missing value is
  // reported at position 10, and the path names "Tema" because its key had already been read.
  EXPECT_NE(righe.find("ERRORE: settings.json illeggibile: si riparte dalle impostazioni predefinite (copia in " + p +
                       ".bak) · VelJsonErrore: JSON non valido in $.Tema (riga 1, posizione 10)"),
            std::string::npos)
      << righe;
}

TEST(VelSettings, DueSalvataggiInsiemeNonSiMescolano) {
  veltest::CartellaTemporanea dir;
  const std::string p = (dir / "settings.json").string();
  VelSettings a, b;
  // The two texts differ in both letter and length. A file that mixes them, or that is cut short,
  // equals neither of the expected strings.
  a.ImpostaFirma(std::string(20000, 'a'));
  b.ImpostaFirma(std::string(30000, 'b'));
  // The file has to exist before the reader starts, because the reader accepts only one of the two
  // full texts and would fail on a missing file.
  a.Salva(p);
  const std::string ta = VelJson::Scrivi(a), tb = VelJson::Scrivi(b);
  std::atomic<bool> fine{false};
  std::atomic<int> letture{0};
  std::thread lettore([&] {
    while (!fine) {
      // Each read must find one complete version, even in the middle of a save. Writing into the
      // file in place would let the reader see it empty or half written.
      std::string t = veltest::LeggiFile(p);
      EXPECT_TRUE(t == ta || t == tb);
      ++letture;
    }
  });
  std::vector<std::thread> scrittori;
  for (int i = 0; i < 4; ++i)
    scrittori.emplace_back([&, i] {
      // Odd threads save `a` and even ones `b`, 4 × 30 = 120 saves in all. Two threads share each
      // object, so Salva is also run on the same settings from two threads at once.
      for (int k = 0; k < 30; ++k) (i % 2 ? a : b).Salva(p);
    });
  for (auto& t : scrittori) t.join();
  // Set only after all writers have joined, so the reader keeps checking during every save. The
  // count below makes sure it read at least once; otherwise the test could pass without having
  // looked.
  fine = true;
  lettore.join();
  EXPECT_GT(letture.load(), 0);
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.Percorso())) ++n;
  EXPECT_EQ(n, 1u);
}

TEST(VelSettings, SalvaRiportaGliErrori) {
  veltest::CartellaTemporanea dir;
  veltest::ScriviFile(dir / "file", "x");
  // A regular file stands where the folder should be, so the save cannot succeed. Salva lets the
  // exception reach the caller, who has to handle it.
  EXPECT_THROW(VelSettings().Salva((dir / "file/settings.json").string()), std::exception);
}

TEST(VelSettings, JqEPythonLeggonoEModificanoIlFile) {
  auto jq = velpeer::TrovaProgramma("jq");
  // Must come before the command below, which dereferences the path found for jq.
  VEL_RICHIEDI_PEER(jq.has_value(), "jq");
  VEL_RICHIEDI_PEER(fs::exists("/usr/bin/python3"), "python3");
  veltest::CartellaTemporanea dir;
  const std::string p = (dir / "settings.json").string();
  VelSettings s;
  s.ImpostaFirma("Città <x>");
  s.Salva(p);
  std::string uscita;
  // With -e, jq exits with 0 only if the last result is neither false nor null, so the exit code
  // carries the answer. The signature is stored with escapes for < and >, and jq must see the
  // plain characters. The 6 is the number of default labels.
  ASSERT_EQ(velpeer::Esegui({jq->string(), "-e", ".Firma == \"Citt\\u00e0 <x>\" and (.Etichette | length) == 6", p}, &uscita), 0)
      << uscita;
  // Python rewrites the file with other indentation and unescaped text, as a user's script might.
  // The delay of 999 and a rule with only a name then check that Carica still applies its limits
  // and fills in the fields left out.
  ASSERT_EQ(velpeer::Esegui({"/usr/bin/python3", "-c",
                             "import json,sys\n"
                             "p=sys.argv[1]; d=json.load(open(p))\n"
                             "d['Tema']='Scuro'; d['RitardoInvioSecondi']=999; d['Regole']=[{'Nome':'n'}]\n"
                             "json.dump(d, open(p,'w'), indent=4, ensure_ascii=False)\n",
                             p},
                            &uscita),
            0)
      << uscita;
  VelSettings l = VelSettings::Carica(p);
  EXPECT_EQ(l.Tema(), VelTema::Scuro);
  EXPECT_EQ(l.RitardoInvioSecondi(), 60);
  EXPECT_EQ(l.Firma(), "Città <x>");
  ASSERT_EQ(l.Regole().size(), 1u);
  EXPECT_EQ(l.Regole()[0].Nome, "n");
  EXPECT_TRUE(l.Regole()[0].Attiva);
}
