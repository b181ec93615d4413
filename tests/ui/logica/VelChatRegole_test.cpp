/*
 * Checks the text, address, date and count rules behind the chat and news screens. The tests call
 * static functions of one class with literal inputs and compare exact results, so they share no
 * state and can run in any order. Port and address rules take raw field text, blanks and bad input
 * included, and answer with a value, an empty optional or 0 instead of an error. The date tests
 * build their input and their expected values through the same two helpers, so both sides go
 * through one local-time conversion.
 */
#include "ui/logica/VelChatRegole.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace velchatregole_test {

using R = VelChatRegole;

// Hour and minute default to 0, so Lc(2026, 5, 3) is midnight of that day, the value RigheGiorno
// is expected to give for a day line.
int64_t Lc(int anno, int mese, int giorno, int ora = 0, int minuto = 0) {
  return WTempo::Ticks({anno, mese, giorno, ora, minuto, 0, 0});
}
// Returns an optional so that dated and undated messages can stand in the same list.
std::optional<WDataOra> Dt(int anno, int mese, int giorno, int ora = 0, int minuto = 0) {
  return WDataOra::Locale(Lc(anno, mese, giorno, ora, minuto));
}

TEST(VelChatRegole, PortaLettaComeNumeroIntero) {
  // 0 stands both for a port written as "0" and for text that is not a whole number, so the result
  // alone cannot tell them apart. Numbers outside int32_t also give 0 and never wrap: 2147483647
  // passes, 2147483648 does not. The minimum is written as -2147483647 - 1 because C++ applies the
  // minus after reading 2147483648, which does not fit an int32_t.
  const std::vector<std::pair<const char*, int32_t>> casi = {
      {"6697", 6697}, {" 7000 ", 7000}, {"+119", 119}, {"-5", -5}, {"abc", 0}, {"66a7", 0},
      {"", 0},        {"  ", 0},        {"0", 0},      {"+", 0},   {"1 2", 0}, {"99999999999", 0},
      {"2147483647", 2147483647},       {"-2147483648", -2147483647 - 1},    {"2147483648", 0},
  };
  for (const auto& [testo, atteso] : casi) EXPECT_EQ(R::Porta(testo), atteso) << '"' << testo << '"';
}

TEST(VelChatRegole, LaPortaSegueLaSicurezzaSoloSeEraUnaPredefinita) {
  struct Caso {
    const char* porta;
    bool tls;
    std::optional<std::string> atteso;
  };
  // An empty result means the field must be left as it is. An empty field counts as a default,
  // while " 6697" does not: the text is compared untrimmed here, unlike in Porta.
  for (const auto& c : std::vector<Caso>{{"6697", false, "6667"},
                                         {"6667", true, "6697"},
                                         {"6697", true, "6697"},
                                         {"", false, "6667"},
                                         {"", true, "6697"},
                                         {"7000", false, std::nullopt},
                                         {" 6697", false, std::nullopt}})
    EXPECT_EQ(R::PortaIrc(c.porta, c.tls), c.atteso) << c.porta << " tls=" << c.tls;
  struct CasoNews {
    const char* porta;
    int sicurezza;
    std::optional<std::string> atteso;
  };
  // 0 leads to 563, and both 1 and 2 lead to 119. A port typed by the user, such as 8119, is kept
  // whatever the setting.
  for (const auto& c : std::vector<CasoNews>{{"563", 1, "119"},
                                             {"119", 0, "563"},
                                             {"119", 2, "119"},
                                             {"563", 2, "119"},
                                             {"", 0, "563"},
                                             {"", 1, "119"},
                                             {"8119", 0, std::nullopt},
                                             {"8119", 1, std::nullopt}})
    EXPECT_EQ(R::PortaNews(c.porta, c.sicurezza), c.atteso) << c.porta << " sicurezza=" << c.sicurezza;
}

TEST(VelChatRegole, ServerNewsRichiedeHostEPortaValida) {
  struct Caso {
    const char* host;
    const char* porta;
    std::optional<int32_t> atteso;
  };
  // The parsed port is itself the proof of validity, so a caller needs no second parse. Host and
  // port are both trimmed first, and the accepted range is 1 to 65535 with both ends included.
  for (const auto& c : std::vector<Caso>{{"news.esempio.test", "563", 563},
                                         {" news.esempio.test ", " 119 ", 119},
                                         {"news.esempio.test", "65535", 65535},
                                         {"news.esempio.test", "1", 1},
                                         {"news.esempio.test", "0", std::nullopt},
                                         {"news.esempio.test", "65536", std::nullopt},
                                         {"news.esempio.test", "abc", std::nullopt},
                                         {"news.esempio.test", "-119", std::nullopt},
                                         {"news.esempio.test", "", std::nullopt},
                                         {"   ", "563", std::nullopt},
                                         {"", "563", std::nullopt}})
    EXPECT_EQ(R::ServerNewsValido(c.host, c.porta), c.atteso) << '"' << c.host << "\" \"" << c.porta << '"';
}

TEST(VelChatRegole, IndirizziDiPersoneEStanze) {
  struct Caso {
    const char* testo;
    bool jid, matrix, teams;
  };
  for (const auto& c : std::vector<Caso>{
           {"anna@esempio.test", true, false, true},
           {"stanza@conference.esempio.test", true, false, true},
           {"@anna", false, false, true},
           {"@anna@esempio.test", false, false, true},
           {"anna", false, false, false},
           {"", false, false, false},
           {"#velastro:matrix.esempio.test", false, true, false},
           {"!abcdef:matrix.esempio.test", false, true, false},
           {"#velastro", false, false, false},
           {"velastro:matrix.esempio.test", false, false, false},
           {"@utente:matrix.esempio.test", false, false, true},
       }) {
    EXPECT_EQ(R::JidValido(c.testo), c.jid) << c.testo;
    EXPECT_EQ(R::StanzaMatrixValida(c.testo), c.matrix) << c.testo;
    EXPECT_EQ(R::IndirizzoTeamsValido(c.testo), c.teams) << c.testo;
  }
}

TEST(VelChatRegole, IndirizziDiUnaNuovaChat) {
  using V = std::vector<std::string>;
  EXPECT_EQ(R::IndirizziNuovaChat("a@x.it; b@y.it, parola"), (V{"a@x.it", "b@y.it"}));
  EXPECT_EQ(R::IndirizziNuovaChat("  carla@esempio.test  "), (V{"carla@esempio.test"}));
  // Runs of mixed separators yield no empty entries, and a piece without an @, like "parola"
  // above, is dropped without a sign to the caller.
  EXPECT_EQ(R::IndirizziNuovaChat("a@x.it\tb@y.it\n,,;c@z.it"), (V{"a@x.it", "b@y.it", "c@z.it"}));
  EXPECT_EQ(R::IndirizziNuovaChat("solo parole, niente indirizzi"), V{});
  EXPECT_EQ(R::IndirizziNuovaChat(""), V{});
}

TEST(VelChatRegole, PartecipantiSenzaIMieiIndirizzi) {
  // My own addresses are matched whatever their letter case. Those left keep their order and are
  // joined with a comma and a blank.
  EXPECT_EQ(R::AltriPartecipanti({"Io@Esempio.test", "anna@esempio.test", "Ugo@ESEMPIO.test"},
                                 {"io@esempio.test", "ugo@esempio.test"}),
            "anna@esempio.test");
  EXPECT_EQ(R::AltriPartecipanti({"anna@esempio.test", "bruno@esempio.test"}, {}),
            "anna@esempio.test, bruno@esempio.test");
  EXPECT_EQ(R::AltriPartecipanti({"io@esempio.test"}, {"io@esempio.test"}), "");
}

TEST(VelChatRegole, RigheDelGiornoPrimaDiOgniGiornoNuovo) {
  // Two messages on 3 May and one on 4 May, with undated messages between them.
  const std::vector<std::optional<WDataOra>> date = {
      std::nullopt, Dt(2026, 5, 3, 9, 0), Dt(2026, 5, 3, 23, 59), std::nullopt, Dt(2026, 5, 4, 0, 0),
      Dt(2026, 5, 4, 8, 0), Dt(2026, 5, 3, 10, 0)};
  // The result has one entry per message. Each dated message is compared with the last dated one
  // before it, so the undated fourth message neither gets a line nor resets the day. The final
  // message goes back to 3 May after 4 May and gets a line again, because days already shown are
  // not remembered.
  const auto righe = R::RigheGiorno(date);
  const std::vector<std::optional<int64_t>> attese = {
      std::nullopt, Lc(2026, 5, 3), std::nullopt, std::nullopt, Lc(2026, 5, 4), std::nullopt, Lc(2026, 5, 3)};
  EXPECT_EQ(righe, attese);
  EXPECT_TRUE(R::RigheGiorno({}).empty());
  EXPECT_EQ(R::RigheGiorno({std::nullopt, std::nullopt}), (std::vector<std::optional<int64_t>>(2)));
}

TEST(VelChatRegole, ArticoliDiUnGruppo) {
  // Both ends count, so 1 to 100 is 100 - 1 + 1 = 100. A last number below the first means an
  // empty group, not a negative count.
  EXPECT_EQ(R::ArticoliGruppo(1, 100), 100);
  EXPECT_EQ(R::ArticoliGruppo(5, 5), 1);
  EXPECT_EQ(R::ArticoliGruppo(10, 3), 0);
  EXPECT_EQ(R::ArticoliGruppo(0, 0), 1);
  // The real span is close to 2^64 and does not fit an int64_t. The result must stop at the
  // maximum, since plain signed subtraction would overflow, which is undefined behaviour.
  EXPECT_EQ(R::ArticoliGruppo(std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()),
            std::numeric_limits<int64_t>::max());
}

TEST(VelChatRegole, ElencoDalPiuRecenteConLeChatSenzaDataInTesta) {
  std::vector<std::optional<WDataOra>> v = {Dt(2026, 5, 3), std::nullopt, Dt(2026, 5, 4), Dt(2026, 1, 1)};
  // An empty optional compares as less than any date, so a plain descending order would put
  // undated chats last; the predicate has to treat them separately. It must also stay a strict
  // ordering, false for two equal items, or std::sort has undefined behaviour.
  std::sort(v.begin(), v.end(), R::PiuRecentePrima);
  EXPECT_EQ(v, (std::vector<std::optional<WDataOra>>{std::nullopt, Dt(2026, 5, 4), Dt(2026, 5, 3), Dt(2026, 1, 1)}));
}

}  // namespace velchatregole_test
