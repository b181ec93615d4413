/*
 * Checks which message ids a search gives back, in what order, and when its callbacks run. Each
 * test builds an index in its own temporary folder: a document becomes a vector and is added under
 * an id, then query text is parsed and handed to Cerca, which walks candidates from the highest id
 * down until the limit is reached. Optional arguments add an upper bound on ids, a filter
 * callback, a text callback for phrases and a stop token. The term dictionary's memory budget is
 * static, so the test that changes it must put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "foundation/base/WErrore.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "mail/index/WTermDict.h"
#include "tests/support/VelTest.h"

namespace {

WDocumentoIndice Doc(const std::string& oggetto, const std::string& testo = {}, const std::string& da = "x@example.com") {
  WDocumentoIndice d;
  d.Mittente = WIndirizzoIndice{"", da};
  d.Oggetto = oggetto;
  d.Testo = testo;
  return d;
}

void Indicizza(WMailIndex& i, int32_t id, const WDocumentoIndice& d) { i.Aggiungi(id, i.Vettore(d)); }

// Passes no callbacks, so the word order of a phrase is not tested here; tests that need
// callbacks, a bound or a stop token call the index directly.
WIds Cerca(const WMailIndex& i, std::string_view q, int limite = 1000) { return i.Cerca(WMailQuery::Analizza(q), limite); }

TEST(WMailIndexCerca, AbsentTermGivesNothingWithoutCallbacks) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  Indicizza(i, 1, Doc("fattura"));
  int chiamate = 0;
  // The word and "marzo" are both missing from the index, so the search must end before it asks
  // for a filter decision or a text; both lambdas count into the same variable.
  auto q = WMailQuery::Analizza("inesistente \"fattura marzo\"");
  EXPECT_TRUE(i.Cerca(q, 10, std::nullopt, [&](int32_t) { return ++chiamate, true; },
                      [&](int32_t) { return ++chiamate, std::optional<std::string>("x"); })
                  .empty());
  EXPECT_EQ(chiamate, 0);
  WMailIndex vuoto(tmp / "v");
  EXPECT_TRUE(Cerca(vuoto, "fattura").empty());
  EXPECT_TRUE(Cerca(vuoto, "-fattura").empty());
}

TEST(WMailIndexCerca, GroupsExclusionsFieldsAndOrder) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  Indicizza(i, 3, Doc("fattura marzo", "", "anna@example.com"));
  Indicizza(i, 7, Doc("preventivo marzo", "fattura allegata"));
  Indicizza(i, 9, Doc("fattura aprile spam"));
  Indicizza(i, 12, Doc("altro", "niente"));
  EXPECT_EQ(Cerca(i, "fattura"), (WIds{9, 7, 3}));
  EXPECT_EQ(Cerca(i, "oggetto:fattura"), (WIds{9, 3}));
  EXPECT_EQ(Cerca(i, "fattura marzo"), (WIds{7, 3}));
  // OR binds tighter than the space: this is (fattura or preventivo) and marzo. Read the other way
  // round, message 9, which has fattura but not marzo, would also be found.
  EXPECT_EQ(Cerca(i, "fattura OR preventivo marzo"), (WIds{7, 3}));
  EXPECT_EQ(Cerca(i, "fattura -spam"), (WIds{7, 3}));
  EXPECT_EQ(Cerca(i, "-spam"), (WIds{12, 7, 3}));
  EXPECT_EQ(Cerca(i, "da:anna@example.com"), (WIds{3}));
  EXPECT_EQ(Cerca(i, "fatt*"), (WIds{9, 7, 3}));
  EXPECT_EQ(Cerca(i, "oggetto:fatt* marzo"), (WIds{3}));
  EXPECT_EQ(Cerca(i, "fattura", 0), WIds{});
  EXPECT_EQ(Cerca(i, "fattura", 1), WIds{9});
  // The bound is exclusive, so 9 itself is left out.
  EXPECT_EQ(i.Cerca(WMailQuery::Analizza("fattura"), 10, 9), (WIds{7, 3}));
  // Ids of a single term come in ascending order, the reverse of what Cerca returns.
  EXPECT_EQ(i.IdDelTermine({"marzo", false, WMailField::Oggetto}), (WIds{3, 7}));
}

TEST(WMailIndexCerca, DeletedIdsAreNeverReturnedUntilIndexedAgain) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  for (int32_t id = 1; id <= 5; ++id) Indicizza(i, id, Doc("fattura"));
  i.Elimina(4);
  EXPECT_EQ(Cerca(i, "fattura"), (WIds{5, 3, 2, 1}));
  EXPECT_EQ(Cerca(i, "-nulla"), (WIds{5, 3, 2, 1}));
  // Deletion does not take the id out of the term's list: 4 is still there, and it is the search
  // that leaves it out. Code reading this list directly must expect deleted ids.
  EXPECT_EQ(i.IdDelTermine({"fattura", false, {}}), (WIds{1, 2, 3, 4, 5}));
  Indicizza(i, 4, Doc("fattura"));
  EXPECT_EQ(Cerca(i, "fattura"), (WIds{5, 4, 3, 2, 1}));
}

TEST(WMailIndexCerca, FilterOnlyQueryWithLimitAndBelow) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  for (int32_t id = 1; id <= 200; ++id) Indicizza(i, id, Doc("m" + std::to_string(id)));
  const auto q = WMailQuery::Analizza("cartella:Spam");
  std::vector<int32_t> visti;
  // The query has no word to look up, so the walk covers the ids below 100 and this callback
  // decides. Keeping multiples of 3, it reaches the limit of 5 at 87 and is not asked about 86.
  const auto r = i.Cerca(q, 5, 100, [&](int32_t id) {
    visti.push_back(id);
    return id % 3 == 0;
  });
  EXPECT_EQ(r, (WIds{99, 96, 93, 90, 87}));
  // The callback only runs on candidates the walk reaches, and not on ids at or above `below`.
  EXPECT_EQ(visti.front(), 99);
  EXPECT_EQ(visti.back(), 87);
}

TEST(WMailIndexCerca, CancellationIsCheckedEvery1024Positions) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  for (int32_t id = 1; id <= 3000; ++id) Indicizza(i, id, Doc("comune"));
  std::stop_source ss;
  ss.request_stop();
  int chiamate = 0;
  // The stop is requested before the search begins, yet it is noticed only at position 2048, after
  // 951 candidates. The limits are chosen around that number: 2000 cannot be reached first, while
  // the 900 used below can.
  EXPECT_THROW(i.Cerca(WMailQuery::Analizza("comune"), 2000, std::nullopt, [&](int32_t) { return ++chiamate, true; },
                       {}, ss.get_token()),
               WAnnullato);
  EXPECT_EQ(chiamate, 2999 - 2048);  // positions 2999 down to 2049 ran; 2048 is the first check
  // A limit reached before position 2048 ends the walk without noticing.
  EXPECT_EQ(i.Cerca(WMailQuery::Analizza("comune"), 900, std::nullopt, {}, {}, ss.get_token()).size(), 900u);
  // The lock is released: indexing still works.
  Indicizza(i, 3001, Doc("comune"));
}

TEST(WMailIndexCerca, PhrasesAndTheTextCallback) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  std::map<int32_t, std::string> testi = {{1, "la fattura di marzo è pronta"},
                                          {2, "fattura pronta, di marzo parleremo"},
                                          {3, "la fattura a marzo"},
                                          {4, "fattura marzo"}};
  for (const auto& [id, t] : testi) Indicizza(i, id, Doc("", t));
  auto testo = [&](int32_t id) -> std::optional<std::string> {
    if (id == 4) return std::nullopt;
    return testi[id];
  };
  auto cerca = [&](std::string_view q) { return i.Cerca(WMailQuery::Analizza(q), 100, std::nullopt, {}, testo); };
  // "di" does not narrow the candidates, as the same search without texts returns all four
  // messages. The text callback then decides: 2 has the words apart, 3 has no "di", and 4 gives no
  // text.
  EXPECT_EQ(cerca("\"fattura di marzo\""), (WIds{1}));
  EXPECT_EQ(cerca("\"fattura a marzo\""), (WIds{3}));  // the one-letter word is left out on both sides
  EXPECT_EQ(cerca("\"fattura marzo\""), (WIds{3}));  // 4 has no text: dropped only because of the phrase
  EXPECT_EQ(cerca("fattura marzo"), (WIds{4, 3, 2, 1}));
  // Without a text callback phrases are not tested.
  EXPECT_EQ(Cerca(i, "\"fattura di marzo\""), (WIds{4, 3, 2, 1}));
  // The first "fattura" is followed by "La", so the scan must go on to the second one; case is
  // ignored. The next call has the same words in another order and fails.
  EXPECT_TRUE(WMailIndex::ContieneFrase("Re: fattura\nLa fattura di Marzo", {"fattura", "di", "marzo"}));
  EXPECT_FALSE(WMailIndex::ContieneFrase("fattura, marzo di", {"fattura", "di", "marzo"}));
}

TEST(WMailIndexCerca, PrefixStandsForTheFirst5000Terms) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  char buf[16];
  for (int32_t n = 0; n < 6000; ++n) {
    std::snprintf(buf, sizeof buf, "pre%04d", 5999 - n);  // indexed in reverse: order is by term
    Indicizza(i, n + 1, Doc(buf));
  }
  // The limit is above 6000, so the cut to 5000 can only come from the prefix. Id n + 1 holds term
  // 5999 - n, which makes pre0000 id 6000 and pre4999 id 1001.
  const WIds r = Cerca(i, "pre*", 10000);
  ASSERT_EQ(r.size(), 5000u);
  // pre0000..pre4999 are the first 5000 in ordinal order: ids 6000 down to 1001.
  EXPECT_EQ(r.front(), 6000);
  EXPECT_EQ(r.back(), 1001);
}

// Random corpus against a brute-force evaluation of the same query.
TEST(WMailIndexCerca, AgreesWithBruteForce) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "i");
  // "eta" is also the ending of beta, zeta and theta, so matching parts of words would show up as
  // a difference.
  const std::vector<std::string> parole = {"alfa", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  std::mt19937 gen(12345);
  std::map<int32_t, std::set<std::string>> corpo;
  int32_t id = 0;
  for (int n = 0; n < 400; ++n) {
    // Steps of 1 to 3 leave gaps, so ids and positions in the index do not coincide.
    id += 1 + static_cast<int32_t>(gen() % 3);
    std::string t;
    for (const auto& p : parole)
      if (gen() % 3 == 0) {
        t += p + " ";
        corpo[id].insert(p);
      }
    // Creates an empty set for a message that drew no words; without it the expected results of
    // queries with only exclusions would miss that message.
    corpo[id];
    Indicizza(i, id, Doc("", t));
    if (gen() % 10 == 0) {
      i.Elimina(id);
      corpo.erase(id);
    }
  }
  for (int n = 0; n < 300; ++n) {
    std::vector<std::vector<std::string>> gruppi;
    std::vector<std::string> esclusi;
    std::string q;
    const int ng = static_cast<int>(gen() % 3);
    for (int g = 0; g < ng; ++g) {
      gruppi.emplace_back();
      const int na = 1 + static_cast<int>(gen() % 2);
      for (int a = 0; a < na; ++a) {
        const std::string& p = parole[gen() % parole.size()];
        gruppi.back().push_back(p);
        q += (a ? " OR " : " ") + p;
      }
    }
    if (gen() % 2) {
      esclusi.push_back(parole[gen() % parole.size()]);
      q += " -" + esclusi.back();
    }
    const int limite = 1 + static_cast<int>(gen() % 400);
    WIds atteso;
    // Walking the map backwards gives descending ids, as Cerca does. With no groups all_of is
    // true, so an empty query is expected to return every message not deleted, up to the limit.
    for (auto it = corpo.rbegin(); it != corpo.rend() && static_cast<int>(atteso.size()) < limite; ++it) {
      const auto& ws = it->second;
      bool ok = std::all_of(gruppi.begin(), gruppi.end(), [&](const auto& g) {
        return std::any_of(g.begin(), g.end(), [&](const auto& w) { return ws.contains(w); });
      });
      for (const auto& e : esclusi) ok = ok && !ws.contains(e);
      if (ok) atteso.push_back(it->first);
    }
    EXPECT_EQ(Cerca(i, q, limite), atteso) << q;
  }
}

// A dictionary whose table goes to its file past a small budget while messages are indexed answers
// every query as one that keeps it whole in memory, before and after reopening.
TEST(WMailIndexCerca, TermTablePastItsBudgetAnswersTheSame) {
  veltest::CartellaTemporanea tmp;
  // Kept so that the static budget can be restored after the loop; otherwise later tests would run
  // with the last value set here.
  const size_t memoria = WTermDict::MemoriaPosti;
  const std::vector<std::string> domande = {"fattura", "codice17", "codice2999", "cliente42 fattura", "codice*",
                                            "cliente4*", "-fattura", "oggetto:ordine", "fattura -codice5",
                                            "assente", "cliente7 OR cliente8"};
  std::vector<std::vector<WIds>> risposte(2);
  for (const size_t budget : {size_t{4096}, SIZE_MAX}) {
    WTermDict::MemoriaPosti = budget;
    const auto dir = tmp / (budget == SIZE_MAX ? "intero" : "piccolo");
    auto chiedi = [&](const WMailIndex& i) {
      std::vector<WIds> r;
      for (const auto& q : domande) r.push_back(Cerca(i, q, 5000));
      return r;
    };
    {
      WMailIndex i(dir);
      // Each message brings terms of its own, so the dictionary passes the budget several times.
      for (int id = 1; id <= 3000; ++id)
        Indicizza(i, id, Doc((id % 3 ? "fattura " : "ordine ") + std::string("codice") + std::to_string(id),
                             "cliente" + std::to_string(id % 97) + " riga" + std::to_string(id) + " voce" +
                                 std::to_string(id * 7)));
      EXPECT_GT(i.Termini().Conteggio(), 9000u);
      // Proves that the two runs really take different paths: only the small budget must have sent
      // the table to its file.
      EXPECT_EQ(i.Termini().PostiLetti(), budget != SIZE_MAX);
      risposte[budget == SIZE_MAX] = chiedi(i);
    }
    WMailIndex riaperto(dir);
    EXPECT_EQ(chiedi(riaperto), risposte[budget == SIZE_MAX]);
  }
  WTermDict::MemoriaPosti = memoria;
  EXPECT_EQ(risposte[0], risposte[1]);
  // Fixed answers, since two equal results could both be wrong. "codice17" must not match
  // codice170, and "fattura" is in the 3000 - 1000 messages whose id is not a multiple of 3. The
  // indexes follow the order of domande.
  EXPECT_EQ(risposte[0][1], (WIds{17}));
  EXPECT_EQ(risposte[0][0].size(), 2000u);
}

}  // namespace
