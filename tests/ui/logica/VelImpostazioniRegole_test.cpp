/*
 * Checks the rules behind the settings window: which page opens, when a section can be reset, how
 * large the window may be, which list entry is selected, and how typed or stored values become
 * numbers and texts. Nearly all of them are static functions of R that get their input as
 * arguments, so the tests need no window. Tests that involve stored settings change a local
 * VelSettings through its setters and then ask the rule again. Expected texts are the Italian
 * ones, with a dot between thousands.
 */
#include "ui/logica/VelImpostazioniRegole.h"

#include <gtest/gtest.h>

#include "foundation/app/VelInfo.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"

namespace velimpostazioniregole_test {

using R = VelImpostazioniRegole;

TEST(VelImpostazioniRegole, SectionNamesOpenTheirPageAndUnknownOnesTheFirst) {
  // Names must match exactly: lower case or a trailing space counts as unknown. Unknown names,
  // like no name at all, give 0, the same index as "Generale".
  const std::vector<std::pair<std::optional<std::string>, int>> casi = {
      {"Generale", 0},   {"Etichette", 6},       {"Ricerca e indice", 8}, {"Avanzate", 13},
      {"etichette", 0},  {"Ricerca e indice ", 0}, {"", 0},                 {std::nullopt, 0},
      {"Nessuna", 0}};
  for (const auto& [nome, atteso] : casi) EXPECT_EQ(R::IndiceSezione(nome), atteso) << nome.value_or("<none>");
}

// Two questions are kept apart: whether a section has a reset at all, and whether one of its
// values now differs from the default.
TEST(VelImpostazioniRegole, ResetFollowsTheValuesOfItsSectionOnly) {
  VelSettings s;
  for (auto sezione : {"Aspetto", "Lettura", "Ricerca e indice", "Sincronizzazione", "Calendario"}) {
    EXPECT_TRUE(R::RipristinoVisibile(sezione)) << sezione;
    EXPECT_FALSE(R::RipristinoAbilitato(s, sezione)) << sezione;
  }
  for (auto sezione : {"Generale", "Account", "Rubrica", "Regole", "Assistenti AI", "Avanzate"})
    EXPECT_FALSE(R::RipristinoVisibile(sezione)) << sezione;
  s.ImpostaTema(VelTema::Scuro);
  EXPECT_TRUE(R::RipristinoAbilitato(s, "Aspetto"));
  EXPECT_FALSE(R::RipristinoAbilitato(s, "Lettura"));
  // Setting the default value again disables the reset, so the answer follows the present value
  // and not the fact that a setter ran.
  s.ImpostaTema(VelTema::Automatico);
  EXPECT_FALSE(R::RipristinoAbilitato(s, "Aspetto"));
  // Trusted senders are not among the reading defaults.
  s.ImpostaFidato("a@b.test", true);
  EXPECT_FALSE(R::RipristinoAbilitato(s, "Lettura"));
  s.ImpostaIntervalloControlloMinuti(7);
  EXPECT_TRUE(R::RipristinoAbilitato(s, "Sincronizzazione"));
  // A key of a section without a reset never enables one.
  s.ImpostaAssistentiAi(true);
  EXPECT_FALSE(R::RipristinoAbilitato(s, "Assistenti AI"));
}

TEST(VelImpostazioniRegole, WindowFitsTheWorkingAreaNeverGrowing) {
  struct Caso {
    R::Misura area;
    double scala;
    R::Misura attesa;
  };
  const std::vector<Caso> casi = {
      {{1920, 1080}, 1, {980, 760}},  // large screen: unchanged
      {{1920, 700}, 1, {980, 660}},   // 700 high: 660
      {{1400, 1400}, 2, {660, 660}},  // scaled: 1400 / 2 − 40
      {{1000, 780}, 1, {960, 740}},
      {{1920, 1080}, 0, {980, 760}},  // no scaling factor counts as 1
  };
  // The area is divided by the scale, 40 is taken off each side length, and the smaller of that
  // and the wanted size wins. For 1000x780 at scale 1 this gives 960x740, both below 980x760.
  for (const auto& c : casi)
    EXPECT_EQ(R::DentroLoSchermo({980, 760}, c.area, c.scala), c.attesa) << c.area.Larghezza << "x" << c.area.Altezza;
}

TEST(VelImpostazioniRegole, ProgressIsAThousandthsFractionAndZeroWithoutTotal) {
  // Done, total and expected thousandths. A total of zero or less gives 0, and the result is held
  // between 0 and 1000, as 11 of 10 and -3 of 10 show. In the last case the fraction is two
  // thirds, cut to 666; multiplying the done count by 1000 first would not fit in 64 bits.
  const std::vector<std::tuple<int64_t, int64_t, int>> casi = {
      {0, 0, 0},     {5, 0, 0},       {5, -1, 0},     {0, 10, 0},    {1, 2, 500},
      {10, 10, 1000}, {11, 10, 1000}, {-3, 10, 0},
      {int64_t{1} << 62, (int64_t{1} << 62) + (int64_t{1} << 61), 666}};  // no overflow
  for (const auto& [fatti, totali, atteso] : casi) EXPECT_EQ(R::Avanzamento(fatti, totali), atteso) << fatti << "/" << totali;
}

TEST(VelImpostazioniRegole, LanguageChoiceAndRestart) {
  const auto codici = R::CodiciLingua();
  // The order matters, since IndiceLingua returns the position in this list. Codes match by exact
  // case, and an unknown one falls back to the first entry.
  EXPECT_EQ(codici, (std::vector<std::string>{"", "it", "en", "fr", "de", "es", "ja", "zh-Hans", "ru", "ar"}));
  EXPECT_EQ(R::IndiceLingua(""), 0);
  EXPECT_EQ(R::IndiceLingua("en"), 2);
  EXPECT_EQ(R::IndiceLingua("zh-Hans"), 7);
  EXPECT_EQ(R::IndiceLingua("xx"), 0);
  EXPECT_EQ(R::IndiceLingua("EN"), 0);
  // (setting, system's language, language in use, restart offered)
  const std::vector<std::tuple<std::string, std::string, std::string, bool>> casi = {
      {"", "it", "it", false}, {"en", "it", "it", true}, {"", "en", "it", true},
      {"it", "en", "it", false}, {"ar", "it", "ar", false}};
  for (const auto& [impostazione, sistema, inUso, atteso] : casi)
    EXPECT_EQ(R::RiavvioNecessario(impostazione, sistema, inUso), atteso) << impostazione << "/" << sistema;
}

TEST(VelImpostazioniRegole, BackupTextsGroupTheCountByTheInterfaceCulture) {
  VelInfoBackup info;
  info.Mail = 12345;
  info.Account = 2;
  info.Computer = "portatile";
  info.Versione = "1.0.0";
  info.Creato = WDataOra::Locale(WTempo::Ticks(WDataCivile{2026, 3, 4, 9, 5, 0, 0}));
  // 1536 bytes are one and a half KB and show as 1 KB: the size is cut, not rounded up.
  EXPECT_EQ(R::TestoBackupFatto(info, 1536, "/tmp/b.zip"), "Backup completato: 12.345 mail, 1 KB.\n/tmp/b.zip");
  const std::string domanda = R::TestoDomandaRipristino(info);
  // rfind with position 0 tests only the beginning, so the rest of the question can change without
  // breaking this check.
  EXPECT_EQ(domanda.rfind("Backup del 4 marzo 2026, 09:05 dal computer «portatile»: 12.345 mail, 2 account "
                          "(Velastro 1.0.0).\n\nPosta, rubrica",
                          0),
            0u)
      << domanda;
  EXPECT_EQ(R::NomeBackup("2026-12-18"), "velastro-backup-2026-12-18.zip");
}

TEST(VelImpostazioniRegole, AccountDetailLine) {
  VelAccount a;
  a.ServerImap = "imap.esempio.test";
  a.PortaImap = 993;
  // Server and port are isolated together as one piece. An account whose authentication was not
  // set reads as "Password".
  EXPECT_EQ(R::DettaglioAccount(a), velisola::Isola("imap.esempio.test:993") + " · Password");
  // The casts tie the numeric values to their texts: 1 must read as Google and 2 as Microsoft.
  a.Autenticazione = static_cast<VelAutenticazione>(1);
  EXPECT_EQ(R::DettaglioAccount(a), velisola::Isola("imap.esempio.test:993") + " · Accesso con Google");
  a.Autenticazione = static_cast<VelAutenticazione>(2);
  a.Attivo = false;
  EXPECT_EQ(R::DettaglioAccount(a),
            velisola::Isola("imap.esempio.test:993") + " · Accesso con Microsoft · disattivato");
  VelAccount jmap;
  jmap.Protocollo = VelProtocollo::Jmap;
  // A JMAP server is a full address, so the port set here must not be added to the line. The
  // second address shows that an upper-case scheme is accepted too.
  jmap.PortaImap = 37535;
  for (const char* server : {"http://127.0.0.1:37535/.well-known/jmap", "HTTPS://jmap.esempio.test/sessione"}) {
    jmap.ServerImap = server;
    EXPECT_EQ(R::DettaglioAccount(jmap), velisola::Isola(server) + " · Password");
  }
}

TEST(VelImpostazioniRegole, AddressBookLineShowsTheTimeOnlyOnceRead) {
  VelRubricaCollegata r;
  EXPECT_EQ(R::RigaRubrica(r), "0 contatti");
  r.Contatti = 1500;
  r.UltimaSincronizzazione = WDataOraOffset::DaUtc(WTempo::Ticks(WDataCivile{2026, 3, 4, 9, 5, 0, 0}), 0);
  const std::string riga = R::RigaRubrica(r);
  // Only the count and the year are compared, which leaves the exact form of date and time open.
  EXPECT_EQ(riga.rfind("1.500 contatti · ", 0), 0u) << riga;
  EXPECT_NE(riga.find("/2026"), std::string::npos) << riga;  // short date of the culture, the year in full
}

TEST(VelImpostazioniRegole, IntervalBoxTexts) {
  // Blanks around the number are ignored, and a decimal part after a comma or a point is dropped.
  // Exponents, units and a lone comma give no value. A number too large for 32 bits becomes the
  // largest one instead of failing, and values outside the allowed range pass unchanged.
  const std::vector<std::pair<std::string, std::optional<int32_t>>> casi = {
      {"5", 5},        {" 12 ", 12},      {"0", 0},          {"500", 500},       {"7,9", 7},
      {"7.9", 7},      {"-3", -3},        {"", std::nullopt}, {"  ", std::nullopt}, {"abc", std::nullopt},
      {"1e3", std::nullopt}, {"5 min", std::nullopt}, {",", std::nullopt}, {"99999999999999999999", 2147483647}};
  for (const auto& [testo, atteso] : casi) EXPECT_EQ(R::ValoreIntervallo(testo), atteso) << "'" << testo << "'";
  // The setter keeps the stored value within 1 to 120 whatever the box sends.
  VelSettings s;
  for (const auto& [testo, atteso] : std::vector<std::pair<std::string, int32_t>>{{"0", 1}, {"500", 120}, {"-3", 1}, {"99999999999999999999", 120}}) {
    // Dereferencing needs a value, so this list holds only texts that parse.
    s.ImpostaIntervalloControlloMinuti(*R::ValoreIntervallo(testo));
    EXPECT_EQ(s.IntervalloControlloMinuti(), atteso) << testo;
  }
}

TEST(VelImpostazioniRegole, ListChoicesSelectTheStoredValueOrTheFirst) {
  EXPECT_EQ(R::IndiceVista("Mese"), 2);
  EXPECT_EQ(R::IndiceVista("mese"), 0);
  // No reminder and a reminder at 0 minutes are different entries, 0 and 1. A stored value that is
  // not in the list, such as 45, selects the first entry as well.
  EXPECT_EQ(R::IndicePromemoria(std::nullopt), 0);
  EXPECT_EQ(R::IndicePromemoria(0), 1);
  EXPECT_EQ(R::IndicePromemoria(15), 4);
  EXPECT_EQ(R::IndicePromemoria(10080), 9);
  EXPECT_EQ(R::IndicePromemoria(45), 0);
  EXPECT_EQ(R::IndiceSuono("Allarme"), 2);
  EXPECT_EQ(R::IndiceSuono("Gong"), 0);
  EXPECT_EQ(R::TestoRicostruito(1234567), "Indice ricostruito: 1.234.567 messaggi.");
  // The last argument is in bytes: 2048 shows as 2 KB.
  EXPECT_EQ(R::TestoStatistiche(12345, 12000, 2048), "12.345 messaggi in archivio, 12.000 nell'indice, 2 KB su disco.");
}

TEST(VelImpostazioniRegole, SnippetsKeepAnyProgramPathIntact) {
  struct Caso {
    std::string percorso, json, shell;
  };
  // JSON escapes quotes, backslashes and control characters but leaves an apostrophe or a dollar
  // sign alone. The shell form quotes only when needed: inside single quotes $HOME and backticks
  // stay literal, and an apostrophe closes the quotes, adds an escaped one and opens them again,
  // so it's becomes 'it'\''s'.
  const std::vector<Caso> casi = {
      {"/usr/bin/velastro", "\"/usr/bin/velastro\"", "/usr/bin/velastro"},
      {"/opt/My Apps/velastro", "\"/opt/My Apps/velastro\"", "'/opt/My Apps/velastro'"},
      {"/o/a\"b\\c", "\"/o/a\\\"b\\\\c\"", "'/o/a\"b\\c'"},
      {"/o/it's/v", "\"/o/it's/v\"", "'/o/it'\\''s/v'"},
      {"/o/$HOME/`id`", "\"/o/$HOME/`id`\"", "'/o/$HOME/`id`'"},
      {"/o/a\nb\tc\x01", "\"/o/a\\nb\\tc\\u0001\"", "'/o/a\nb\tc\x01'"},
      {"Velastro", "\"Velastro\"", "Velastro"},
  };
  for (const auto& c : casi) {
    const std::string j = R::ConfigurazioneDesktop(c.percorso);
    // The whole text is compared, including indentation and line ends.
    EXPECT_EQ(j, "{\n  \"mcpServers\": {\n    \"velastro\": {\n      \"command\": " + c.json +
                     ",\n      \"args\": [\"--mcp\"]\n    }\n  }\n}")
        << c.percorso;
    // The double dash ends the options of the outer command, so --mcp goes to the program being
    // registered.
    EXPECT_EQ(R::ComandoCode(c.percorso), "claude mcp add --scope user velastro -- " + c.shell + " --mcp");
    EXPECT_EQ(R::ComandoAltri(c.percorso), c.shell + " --mcp");
  }
  // Without the quotes an empty word would vanish from the command line and shift the arguments
  // after it.
  EXPECT_EQ(R::ParolaShell(""), "''");
}

TEST(VelImpostazioniRegole, UpdateStatusTexts) {
  VelControlloAggiornamenti c;
  c.Esito = VelEsitoAggiornamento::Aggiornato;
  EXPECT_EQ(R::TestoControllo(c, "1.0.0"), "Stai già usando l'ultima versione (" + velisola::Isola(VelInfo::Leggibile("1.0.0")) + ").");
  c.Esito = VelEsitoAggiornamento::Pronto;
  // Stays set for the next outcome too, so both texts must name the new version and not the
  // current one passed as the second argument.
  c.Versione = "1.2.0";
  EXPECT_EQ(R::TestoControllo(c, "1.0.0"), "Aggiornamento pronto: " + velisola::Isola(VelInfo::Leggibile("1.2.0")) + " · Riavvia");
  c.Esito = VelEsitoAggiornamento::SoloAvviso;
  EXPECT_EQ(R::TestoControllo(c, "1.0.0"),
            "Disponibile la versione " + velisola::Isola(VelInfo::Leggibile("1.2.0")) + ": scaricala dal sito");
  c.Esito = VelEsitoAggiornamento::Errore;
  c.Messaggio = "rete assente";
  EXPECT_EQ(R::TestoControllo(c, "1.0.0"), "Controllo non riuscito: rete assente");
  // No result at all reads as a failure with an empty reason.
  EXPECT_EQ(R::TestoControllo(std::nullopt, "1.0.0"), "Controllo non riuscito: ");
  EXPECT_EQ(R::TestoVersione("Qt 6").rfind("Velastro " + VelInfo::Leggibile(VelInfo::Versione()) + " · Qt 6 · ", 0), 0u);
}

}  // namespace velimpostazioniregole_test
