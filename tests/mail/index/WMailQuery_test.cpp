/*
 * Checks how a mail search string is parsed into word groups, exclusions, phrases and filters, and
 * how those filters then accept or reject a folder, an account or a date. A table of rows goes
 * through WMailQuery::Analizza and compares the text from ToString and the error list. The later
 * tests read the parsed fields directly and call the Passa functions, and the last one runs the
 * splitting and quote-stripping steps alone. The tests share no mutable state, so their order does
 * not matter, but the date test depends on the time zone of the process.
 */
#include "mail/index/WMailQuery.h"

#include <gtest/gtest.h>

namespace {

struct CasoQuery {
  const char* testo;
  const char* forma;  // the expected text form
  // Compared whole, so wording, count and order all matter; {} demands that the parse reports
  // nothing.
  std::vector<std::string> errori;
};

// Expected forms written from the grammar: groups, "-" exclusions, phrases, then the filters.
const CasoQuery kCasi[] = {
    {"fattura OR preventivo marzo", "(fattura OR preventivo) marzo", {}},
    {"OR fattura", "fattura", {}},
    {"fattura or preventivo", "fattura preventivo", {}},
    {"fattura OR \"preventivo marzo\"", "fattura preventivo marzo \"preventivo marzo\"", {}},
    {"fattura OR preventivo OR bozza", "(fattura OR preventivo OR bozza)", {}},
    {"fattura OR -preventivo", "fattura -preventivo", {}},
    {"-spam", "-spam", {}},
    {"-", "", {}},
    {"-spam -\"offerta lampo\"", "-spam -offerta -lampo", {}},
    {"da:Fornitore", "Mittente:fornitore", {}},
    {"DA:Fornitore", "Mittente:fornitore", {}},
    {"da:", "", {"da: senza valore"}},
    {"Oggetto:", "", {"oggetto: senza valore"}},
    {"a:anna testo:Città corpo:x1", "Destinatari:anna Corpo:citta Corpo:x1", {}},
    {"oggetto:\"stato lavori\"", "Oggetto:stato Oggetto:lavori", {}},
    {"fatt*", "fatt*", {}},
    {"oggetto:fatt** marzo", "Oggetto:fatt* marzo", {}},
    {"a*", "", {}},
    {"da:<Mario.Rossi@Example.COM>", "Mittente:mario.rossi@example.com", {}},
    {" <x@y> ", "x@y", {}},
    {"<x@y>*", "x@y>*", {}},
    {"dopo:1/3/2024 prima:31.3.2024", "dopo:2024-03-01 prima:2024-03-31", {}},
    {"dopo:01/03/2024 prima:2024-03-31", "dopo:2024-03-01 prima:2024-03-31", {}},
    {"dopo:1-3-2024", "dopo:2024-03-01", {}},
    {"dopo:2024/03/01", "", {"data non valida: 2024/03/01 (usa gg/mm/aaaa)"}},
    {"prima:2024-3-1 dopo:31/2/2024 dopo:1.3.24 dopo:+1/3/2024",
     "",
     {"data non valida: 2024-3-1 (usa gg/mm/aaaa)", "data non valida: 31/2/2024 (usa gg/mm/aaaa)",
      "data non valida: 1.3.24 (usa gg/mm/aaaa)", "data non valida: +1/3/2024 (usa gg/mm/aaaa)"}},
    {"non:letti", "non:letto", {}},
    {"NON:Letto", "non:letto", {}},
    {"non:visto", "visto", {}},
    {"ha:Allegati", "Corpo:\x01" "allegato", {}},
    {"-ha:allegato", "-Corpo:\x01" "allegato", {}},
    {"\"stato lavori", "stato lavori \"stato lavori\"", {"virgolette non chiuse"}},
    {"cartella:", "cartella:", {}},
    {"cartella:\"Posta in arrivo\" account:Lavoro", "cartella:Posta in arrivo account:Lavoro", {}},
    {"-cartella:Spam", "-cartella:Spam", {}},
    {"-account:Casa", "-account:Casa", {}},
    {"-dopo:1/3/2024 -non:letto", "", {"filtro negato non supportato: -dopo:1/3/2024",
                                      "filtro negato non supportato: -non:letto"}},
    {"il di che", "", {}},
    {"   ", "", {}},
    {"url:esempio", "url esempio", {}},
    {"\"fattura:x\"", "fattura", {}},
    // Stop words stay in the phrase but make no group: the index does not hold them.
    {"\"fattura di marzo\"", "fattura marzo \"fattura di marzo\"", {}},
    {"\"fattura a marzo\"", "fattura marzo \"fattura marzo\"", {}},
    // Chinese and Japanese words are pairs of units; a longer run is also the phrase of its pairs.
    {"会議", "会議", {}},
    {"会議の予定", "会議 議の の予 予定 \"会議 議の の予 予定\"", {}},
    {"\"会議の予定\"", "会議 議の の予 予定 \"会議 議の の予 予定\"", {}},
    {"\"会議\"", "会議", {}},  // a phrase of one pair is that word
    {"Velastro会議室", "velastro 会議 議室 \"会議 議室\"", {}},
    {"会議。予定表", "会議 予定 定表 \"予定 定表\"", {}},
    {"会議 OR 予定", "(会議 OR 予定)", {}},
    {"会議*", "会議*", {}},
    {"会議室*", "会議 議室* \"会議 議室\"", {}},
    {"会", "", {}},
    {"oggetto:会議の", "Oggetto:会議 Oggetto:議の", {}},
    {"-会議室", "-会議 -議室", {}},
    {"邮件测试", "邮件 件测 测试 \"邮件 件测 测试\"", {}},
    {"한국어", "한국어", {}},
};

// Bad input is expected to leave a usable query, not to stop the parse: an unclosed quote still
// yields its words and phrase plus one message, and a bad date is dropped with its message while
// the other pieces are still read. The EXPECT checks let the remaining rows run after a mismatch,
// and the streamed text names the row that failed.
TEST(WMailQuery, Table) {
  for (const CasoQuery& c : kCasi) {
    const WMailQuery q = WMailQuery::Analizza(c.testo);
    EXPECT_EQ(q.ToString(), c.forma) << c.testo;
    EXPECT_EQ(q.Errori, c.errori) << c.testo;
    // Problemi must grow in step with Errori, one entry for each message.
    EXPECT_EQ(q.Problemi.size(), q.Errori.size()) << c.testo;
  }
}

TEST(WMailQuery, StructureOfGroupsAndTerms) {
  const WMailQuery q = WMailQuery::Analizza("fattura OR preventivo marzo");
  // Stops here on a wrong count, because the next lines index both groups.
  ASSERT_EQ(q.Gruppi.size(), 2u);
  // Words joined by OR share one group, while a plain space starts a new one, so marzo sits alone
  // in the second. The empty third member means the term is not tied to a field.
  EXPECT_EQ(q.Gruppi[0], (std::vector<WTermineQuery>{{"fattura", false, {}}, {"preventivo", false, {}}}));
  EXPECT_EQ(q.Gruppi[1], (std::vector<WTermineQuery>{{"marzo", false, {}}}));
  // The star is taken off the word and kept as the true flag. Inside quotes OR is no operator: it
  // is lowercased and stays as a word of the phrase.
  const WMailQuery p = WMailQuery::Analizza("oggetto:stato* \"fattura OR\"");
  EXPECT_EQ(p.Gruppi[0], (std::vector<WTermineQuery>{{"stato", true, WMailField::Oggetto}}));
  EXPECT_EQ(p.Frasi, (std::vector<std::vector<std::string>>{{"fattura", "or"}}));
}

TEST(WMailQuery, EmptinessAndFilters) {
  EXPECT_TRUE(WMailQuery::Analizza("il di che").Vuota());
  EXPECT_TRUE(WMailQuery::Analizza("").Vuota());
  // ha:allegati turns into a search term on Corpo, as the table row shows, so the query is not
  // empty and yet has no filter.
  const auto h = WMailQuery::Analizza("ha:allegati");
  EXPECT_FALSE(h.Vuota());
  EXPECT_FALSE(h.HaFiltri());
  // An empty folder value is still a filter: Cartella holds "", which differs from holding no
  // value.
  const auto c = WMailQuery::Analizza("cartella:");
  EXPECT_EQ(c.Cartella, "");
  EXPECT_TRUE(c.HaFiltri());
  EXPECT_FALSE(c.Vuota());
  EXPECT_TRUE(WMailQuery::Analizza("non:letto").NonLetti);
  EXPECT_TRUE(WMailQuery::Analizza("-cartella:Spam").HaFiltri());
}

TEST(WMailQuery, NegatedFolderMeansNotInThatFolder) {
  const auto q = WMailQuery::Analizza("fattura -cartella:Spam");
  EXPECT_FALSE(q.Cartella);
  EXPECT_EQ(q.CartellaEsclusa, "Spam");
  EXPECT_FALSE(q.PassaCartella("Spam"));
  // The exclusion ignores case and also reaches a folder nested under another one.
  EXPECT_FALSE(q.PassaCartella("Lavoro/SPAM"));
  EXPECT_TRUE(q.PassaCartella("Posta in arrivo"));
  const auto p = WMailQuery::Analizza("cartella:spam");
  EXPECT_TRUE(p.PassaCartella("Lavoro/Spam"));
  EXPECT_FALSE(p.PassaCartella("Posta in arrivo"));
  // The wanted and the excluded account apply together. Casa does not match the exclusion and
  // still fails, because it is not Lavoro.
  const auto a = WMailQuery::Analizza("account:Lavoro -account:Vecchio");
  EXPECT_TRUE(a.PassaAccount("Lavoro"));
  EXPECT_FALSE(a.PassaAccount("Lavoro vecchio"));
  EXPECT_FALSE(a.PassaAccount("Casa"));
}

TEST(WMailQuery, DatesAreLocalDaysInclusive) {
  // CTest pins TZ=Europe/Rome: 1 March is CET (+01:00); 31 March switches to CEST at 02:00.
  const auto q = WMailQuery::Analizza("dopo:1/3/2024 prima:31.3.2024");
  // Both bounds are dereferenced below, so the test must stop if either is absent.
  ASSERT_TRUE(q.Dopo && q.Prima);
  EXPECT_EQ(q.Dopo->Ticks, WTempo::Ticks({2024, 3, 1}));
  EXPECT_EQ(q.Dopo->OffsetMinuti, 60);
  // The upper bound is the last tick of 31 March, computed as the start of the next day minus one,
  // which keeps the whole day inside.
  EXPECT_EQ(q.Prima->Ticks, WTempo::Ticks({2024, 4, 1}) - 1);
  // 31 March 2024 ends in summer time: the bound carries +02:00, so 1 April 00:30 is outside.
  EXPECT_EQ(q.Prima->OffsetMinuti, 120);
  const auto giorno = [](int g, int ora, int offset) {
    return WDataOraOffset{WTempo::Ticks({2024, 3, g, ora}), offset};
  };
  EXPECT_TRUE(q.PassaData(giorno(1, 0, 60)));
  // Bounds are compared as instants, not as clock readings: 29 February 23:00 at offset 0 is 1
  // March 00:00 at +01:00, exactly the lower bound. One minute earlier falls outside.
  EXPECT_TRUE(q.PassaData(WDataOraOffset{WTempo::Ticks({2024, 2, 29, 23}), 0}));
  EXPECT_FALSE(q.PassaData(WDataOraOffset{WTempo::Ticks({2024, 2, 29, 22, 59}), 0}));
  EXPECT_TRUE(q.PassaData(giorno(31, 23, 120)));
  // This is 22:30 UTC on 31 March. The bound at +02:00 ends just before 22:00 UTC and rejects it;
  // with +01:00 it would end just before 23:00 UTC and let it in.
  EXPECT_FALSE(q.PassaData(WDataOraOffset{WTempo::Ticks({2024, 4, 1, 0, 30}), 120}));
  // A message without a date fails once a date bound is set, but passes when the query has none.
  EXPECT_FALSE(q.PassaData(std::nullopt));
  EXPECT_TRUE(WMailQuery::Analizza("fattura").PassaData(std::nullopt));
  const auto estate = WMailQuery::Data("15-07-2024");
  ASSERT_TRUE(estate);
  EXPECT_EQ(estate->OffsetMinuti, 120);
}

TEST(WMailQuery, Steps) {
  std::vector<std::string> errori;
  // Spaces and tabs split pieces except inside quotes, and the quotes stay in the piece. Text
  // touching a closing quote belongs to the same piece, so "b c"d is one.
  EXPECT_EQ(WMailQuery::Pezzi(u"  a  \"b c\"d  e\t", errori), (std::vector<std::u16string>{u"a", u"\"b c\"d", u"e"}));
  EXPECT_TRUE(errori.empty());
  EXPECT_EQ(WMailQuery::TogliVirgolette(u"\"ab\""), u"ab");
  EXPECT_EQ(WMailQuery::TogliVirgolette(u"\"\""), u"");
  // A lone quote is both the first and the last character, so stripping must not run past the
  // empty string.
  EXPECT_EQ(WMailQuery::TogliVirgolette(u"\""), u"");
  // Repeated quotes at either end all go, even without a partner at the other end, while a quote
  // between letters stays.
  EXPECT_EQ(WMailQuery::TogliVirgolette(u"\"\"ab"), u"ab");
  EXPECT_EQ(WMailQuery::TogliVirgolette(u"ab\"\""), u"ab");
  EXPECT_EQ(WMailQuery::TogliVirgolette(u"a\"b"), u"a\"b");
}

}  // namespace
