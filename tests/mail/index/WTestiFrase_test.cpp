// The phrase cache: its answers agree with the phrase test on the text, searches use it instead of
// the text callback, and a damaged or stale cache is never trusted.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <set>

#include "foundation/base/WScritturaAtomica.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "mail/archive/WFileArchivio.h"
#include "mail/index/WMailIndex.h"
#include "mail/index/WMailQuery.h"
#include "mail/index/WTestiFrase.h"
#include "mail/index/WTokenizer.h"
#include "tests/support/VelTest.h"

namespace fs = std::filesystem;

namespace testi_frase_test {

std::vector<std::string> ParoleDi(std::string_view testo) {
  std::vector<std::u16string> w;
  WTokenizer::Parole(WUtf16::DaUtf8(testo), w, false, 2);
  std::vector<std::string> out;
  for (const auto& p : w) out.push_back(WUtf16::AUtf8(p));
  return out;
}

// The directory and the pairs written at every closing, however little the log grew; with
// `chunk`, a segment of pairs is appended whenever the log grows by that much.
struct SogliaMinima {
  uint64_t prima = WTestiFrase::CrescitaDirectory;
  uint64_t primoChunk = WTestiFrase::ChunkCoppie;
  explicit SogliaMinima(uint64_t chunk = WTestiFrase::ChunkCoppie) {
    WTestiFrase::CrescitaDirectory = 1;
    WTestiFrase::ChunkCoppie = chunk;
  }
  ~SogliaMinima() {
    WTestiFrase::CrescitaDirectory = prima;
    WTestiFrase::ChunkCoppie = primoChunk;
  }
  SogliaMinima(const SogliaMinima&) = delete;
  SogliaMinima& operator=(const SogliaMinima&) = delete;
};

// The segments of "frasi.coppie" in order: where each starts in the file and its covered stretch.
struct SegmentoProva {
  size_t inizio;
  uint64_t da, a;
};
std::vector<SegmentoProva> SegmentiDi(const std::string& coppie) {
  std::vector<SegmentoProva> out;
  for (size_t p = 8; p + 20 <= coppie.size();) {
    const uint32_t n = WBinario::LeggiU32(coppie.data() + p);
    if (n == 0 || n > coppie.size() - p) break;
    out.push_back({p, WBinario::LeggiU64(coppie.data() + p + 4), WBinario::LeggiU64(coppie.data() + p + 12)});
    p += n;
  }
  return out;
}

// As a search asks: the phrase coded, planned with the pairs of frequent words when they are there.
std::optional<bool> ContieneInCache(WTestiFrase& f, int32_t id, const std::vector<std::string>& frase) {
  const std::vector<std::optional<std::string>> aghi = {f.Ago(frase)};
  const auto piano = f.Piano(aghi);
  return f.Contiene(id, aghi, piano.get());
}

TEST(WTestiFrase, AgreesWithThePhraseTestOfTheText) {
  veltest::CartellaTemporanea tmp;
  // 300 words, so that ids take one and two varint bytes; stop words, one-letter words, case and
  // accents fold as the phrase test folds them.
  std::vector<std::string> vocabolario = {"di", "la", "a", "Città", "citta", "E", "FATTURA"};
  for (int i = 0; i < 300; ++i) vocabolario.push_back("p" + std::to_string(i));
  std::mt19937 gen(4242);
  std::map<int32_t, std::string> testi;
  {
    WTestiFrase f(tmp / "i");
    // The first coding gives p0.. p299 their ids in order: "p129 p5" is coded 0x81 0x01 0x05 (after
    // the seven words above), which holds the bytes of "p1 p5" one byte in: not a word boundary.
    std::string tutte;
    for (const auto& w : vocabolario) tutte += w + " ";
    f.Scrivi(1, f.Codifica(tutte));
    testi[1] = tutte;
    f.Scrivi(2, f.Codifica("x p122 p5 y"));
    testi[2] = "x p122 p5 y";
    for (int32_t id = 3; id < 120; ++id) {
      std::string t;
      const int n = static_cast<int>(gen() % 40);
      for (int k = 0; k < n; ++k) t += vocabolario[gen() % 30 == 0 ? gen() % 7 : gen() % vocabolario.size()] + (k % 5 ? " " : ", ");
      testi[id] = t;
      f.Scrivi(id, f.Codifica(t));
    }
  }
  // Checked after reopening: the answers come from the file.
  WTestiFrase f(tmp / "i");
  EXPECT_EQ(f.Conteggio(), testi.size());
  std::vector<std::vector<std::string>> frasi = {{"p1", "p5"}, {"p122", "p5"}, {"citta", "citta"}, {"di", "la"}};
  for (int k = 0; k < 300; ++k) {
    const auto& t = testi[static_cast<int32_t>(1 + gen() % testi.size())];
    const auto w = ParoleDi(t);
    if (w.size() < 3) continue;
    const size_t i = gen() % (w.size() - 2);
    frasi.push_back({w[i], w[i + 1 + gen() % 2]});
  }
  int veri = 0;
  for (const auto& frase : frasi)
    for (const auto& [id, t] : testi) {
      const bool atteso = WMailIndex::ContieneFrase(t, frase);
      veri += atteso;
      EXPECT_EQ(ContieneInCache(f, id, frase), std::optional<bool>(atteso)) << id << " " << frase[0] << " " << frase[1];
    }
  EXPECT_GT(veri, 100);
  EXPECT_EQ(ContieneInCache(f, 2, {"p1", "p5"}), std::optional<bool>(false));
  EXPECT_EQ(ContieneInCache(f, 2, {"p122", "p5"}), std::optional<bool>(true));
  // A word the cache never saw: no message holds the phrase; a message it does not hold: no answer.
  EXPECT_EQ(ContieneInCache(f, 1, {"p1", "mai"}), std::optional<bool>(false));
  EXPECT_EQ(ContieneInCache(f, 500, {"p1", "p2"}), std::nullopt);
}

WDocumentoIndice DocFrase(const std::string& oggetto, const std::string& testo) {
  WDocumentoIndice d;
  d.Oggetto = oggetto;
  d.Testo = testo;
  return d;
}

// Indexes like the store: keys and the phrase words of the subject and the text.
void IndicizzaConFrase(WMailIndex& i, int32_t id, const std::string& oggetto, const std::string& testo) {
  i.Aggiungi(id, i.Vettore(DocFrase(oggetto, testo)), i.ParoleFrase(oggetto, testo));
}

struct Archivio {
  std::map<int32_t, std::pair<std::string, std::string>> doc;  // id -> subject, text
  int chiamate = 0;
  WMailIndex::TestoId Testo() {
    return [this](int32_t id) -> std::optional<std::string> {
      ++chiamate;
      auto it = doc.find(id);
      if (it == doc.end()) return std::nullopt;
      return it->second.first + "\n" + it->second.second;
    };
  }
  // What the phrase test over the texts gives, newest first.
  WIds Atteso(const WMailIndex& i, std::string_view q) {
    WIds r;
    const auto query = WMailQuery::Analizza(q);
    for (int32_t id : i.Cerca(query, 100000))
      if (std::all_of(query.Frasi.begin(), query.Frasi.end(), [&](const auto& f) {
            return WMailIndex::ContieneFrase(doc[id].first + "\n" + doc[id].second, f);
          }))
        r.push_back(id);
    return r;
  }
};

TEST(WTestiFrase, SearchesReadTheCacheNotTheCallback) {
  veltest::CartellaTemporanea tmp;
  Archivio a;
  a.doc = {{1, {"fattura di marzo", "nulla"}},
           {2, {"Re: ordine", "la fattura di marzo è pronta"}},
           {3, {"fattura", "di marzo parleremo"}},  // across the subject and the text
           {4, {"fattura", "marzo di fattura"}}};
  auto cerca = [&](WMailIndex& i, std::string_view q) {
    return i.Cerca(WMailQuery::Analizza(q), 100, std::nullopt, {}, a.Testo());
  };
  {
    WMailIndex i(tmp / "i");
    for (const auto& [id, d] : a.doc) IndicizzaConFrase(i, id, d.first, d.second);
    EXPECT_EQ(cerca(i, "\"fattura di marzo\""), (WIds{3, 2, 1}));
    EXPECT_EQ(cerca(i, "\"marzo di fattura\""), (WIds{4}));
    EXPECT_EQ(a.chiamate, 0);
    // Re-indexed with another text: the new words answer.
    a.doc[4] = {"fattura", "fattura di marzo"};
    IndicizzaConFrase(i, 4, a.doc[4].first, a.doc[4].second);
    EXPECT_EQ(cerca(i, "\"fattura di marzo\""), (WIds{4, 3, 2, 1}));
    EXPECT_EQ(cerca(i, "\"marzo di fattura\""), WIds{});
    // Indexed without words: the callback answers for that message once, and the cache keeps it.
    a.doc[5] = {"", "fattura di marzo"};
    i.Aggiungi(5, i.Vettore(DocFrase("", "fattura di marzo")));
    EXPECT_EQ(cerca(i, "\"fattura di marzo\""), (WIds{5, 4, 3, 2, 1}));
    EXPECT_EQ(a.chiamate, 1);
    EXPECT_EQ(cerca(i, "\"fattura di marzo\""), (WIds{5, 4, 3, 2, 1}));
    EXPECT_EQ(a.chiamate, 1);
    // Re-indexed without words, the old words are forgotten.
    a.doc[3] = {"nota", "fattura e marzo"};
    i.Aggiungi(3, i.Vettore(DocFrase(a.doc[3].first, a.doc[3].second)));
    EXPECT_EQ(cerca(i, "\"fattura di marzo\""), (WIds{5, 4, 2, 1}));
    EXPECT_EQ(a.chiamate, 2);
  }
  // After reopening the file answers.
  WMailIndex i(tmp / "i");
  a.chiamate = 0;
  EXPECT_EQ(cerca(i, "\"fattura di marzo\""), (WIds{5, 4, 2, 1}));
  EXPECT_EQ(a.chiamate, 0);
  // Emptying the index empties the cache.
  i.Svuota();
  EXPECT_FALSE(fs::exists(tmp / "i/frasi.log"));
  IndicizzaConFrase(i, 7, "fattura", "di marzo");
  EXPECT_EQ(cerca(i, "\"fattura di marzo\""), (WIds{7}));
  EXPECT_EQ(a.chiamate, 0);
}

// Every damage of the file: the search gives what the phrase test over the texts gives, and a message
// whose words were lost is answered by the callback (and cached again).
TEST(WTestiFrase, DamagedCacheIsNeverTrusted) {
  veltest::CartellaTemporanea tmp;
  Archivio a;
  const fs::path modello = tmp / "modello";
  std::mt19937 gen(77);
  const char* parole[] = {"fattura", "di", "marzo", "ordine", "aprile", "nota", "pronta", "la"};
  {
    WMailIndex i(modello);
    for (int32_t id = 1; id <= 60; ++id) {
      std::string t;
      for (int k = 0; k < 12; ++k) t += std::string(parole[gen() % 8]) + " ";
      a.doc[id] = {"oggetto" + std::to_string(id), t};
      IndicizzaConFrase(i, id, a.doc[id].first, t);
    }
  }
  const std::string originale = veltest::LeggiFile(modello / "frasi.log");
  const char* query[] = {"\"fattura di marzo\"", "\"marzo fattura\"", "\"la nota\" ordine"};
  enum Danno { Tagliato, Azzerato, Invertito };
  for (Danno d : {Tagliato, Azzerato, Invertito})
    for (size_t dove : {size_t{0}, size_t{5}, size_t{40}, originale.size() / 3, originale.size() / 2, originale.size() - 3}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(d)) + " @" + std::to_string(dove));
      const fs::path dir = tmp / "prova";
      fs::remove_all(dir);
      fs::copy(modello, dir, fs::copy_options::recursive);
      std::string byte = originale;
      if (d == Tagliato) byte.resize(dove);
      for (size_t k = dove; d != Tagliato && k < std::min(byte.size(), dove + 4); ++k)
        byte[k] = d == Azzerato ? '\0' : static_cast<char>(byte[k] ^ 0x21);
      veltest::ScriviFile(dir / "frasi.log", byte);
      WMailIndex i(dir);
      a.chiamate = 0;
      for (const char* q : query)
        EXPECT_EQ(i.Cerca(WMailQuery::Analizza(q), 100, std::nullopt, {}, a.Testo()), a.Atteso(i, q)) << q;
      // The damage lost words (the callback answered), and the cache holds them again.
      if (dove <= originale.size() / 2) {
        EXPECT_GT(a.chiamate, 0);
      }
      a.chiamate = 0;
      for (const char* q : query) EXPECT_EQ(i.Cerca(WMailQuery::Analizza(q), 100, std::nullopt, {}, a.Testo()), a.Atteso(i, q));
      EXPECT_EQ(a.chiamate, 0);
    }
}

// The directory written at closing spares the next opening the scan of the log; it answers as the log
// does, words added after it included, and no damage or stale copy of it, or of the log under it, is
// ever trusted.
TEST(WTestiFrase, DirectoryAnswersAsTheLogAndIsNeverTrustedBlindly) {
  const SogliaMinima soglia;
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  std::mt19937 gen(91);
  std::map<int32_t, std::string> testi;
  auto testo = [&] {
    std::string t;
    for (int k = 0; k < 15; ++k) t += "w" + std::to_string(gen() % 200) + (k % 4 ? " " : ", ");
    return t;
  };
  {
    WTestiFrase f(modello);
    for (int32_t id = 1; id <= 80; ++id) f.Scrivi(id, f.Codifica(testi[id] = testo()));
    f.Dimentica(7);
    testi.erase(7);
  }
  ASSERT_TRUE(fs::exists(modello / "frasi.dir"));
  std::vector<std::vector<std::string>> frasi;
  for (int k = 0; k < 60; ++k) {
    const auto w = ParoleDi(testi[static_cast<int32_t>(1 + gen() % 6)]);
    const size_t i = gen() % (w.size() - 1);
    frasi.push_back({w[i], w[i + 1]});
  }
  frasi.push_back({"w3", "nessuna"});
  // Every answer is the text's, or no answer (the caller's text then decides). All the messages are
  // asked at once first, as a search asks (so that frames read for the first time are checked
  // together there), then one by one: the answers are the same.
  std::vector<int32_t> tuttiGliId;
  for (int32_t id = 1; id <= 81; ++id) tuttiGliId.push_back(id);
  auto controlla = [&](WTestiFrase& f, bool tutte) {
    int risposte = 0;
    for (const auto& frase : frasi) {
      const std::vector<std::optional<std::string>> aghi = {f.Ago(frase)};
      const auto piano = f.Piano(aghi);
      std::vector<std::optional<bool>> insieme(tuttiGliId.size(), true);
      f.Contiene(tuttiGliId, aghi, piano.get(), insieme.data());
      for (int32_t id = 1; id <= 81; ++id) {
        const auto r = ContieneInCache(f, id, frase);
        EXPECT_EQ(insieme[static_cast<size_t>(id - 1)], r) << id;
        if (!r) continue;
        ++risposte;
        ASSERT_TRUE(testi.contains(id)) << id;
        EXPECT_EQ(*r, WMailIndex::ContieneFrase(testi[id], frase)) << id << " " << frase[0] << " " << frase[1];
      }
    }
    if (tutte) {
      EXPECT_EQ(risposte, static_cast<int>(frasi.size() * testi.size()));
    }
  };
  {
    // Opened from the directory; then new words are added, and the words of a message replaced.
    WTestiFrase f(modello);
    controlla(f, true);
    f.Scrivi(81, f.Codifica(testi[81] = "parola nuova w3 w4"));
    f.Scrivi(2, f.Codifica(testi[2] = "w5 w6 altra nuova"));
    frasi.push_back({"parola", "nuova"});
    frasi.push_back({"altra", "nuova"});
    controlla(f, true);
  }
  {
    WTestiFrase f(modello);
    controlla(f, true);
  }
  const std::string log = veltest::LeggiFile(modello / "frasi.log");
  const std::string dir = veltest::LeggiFile(modello / "frasi.dir");
  // Damage to the directory, or to the log under it (a covered message frame, a covered vocabulary
  // frame, the header, the tail), and a log that is no longer the one the directory describes.
  struct Caso {
    std::string nome;
    std::string log, dir;
  };
  std::vector<Caso> casi;
  for (size_t dove : {size_t{0}, size_t{12}, size_t{30}, dir.size() / 2, dir.size() - 9, dir.size() - 2}) {
    std::string d = dir;
    d[dove] = static_cast<char>(d[dove] ^ 0x10);
    casi.push_back({"directory @" + std::to_string(dove), log, d});
  }
  casi.push_back({"directory tagliata", log, dir.substr(0, dir.size() / 2)});
  {
    // The messages' entries (16 bytes each, after the header, the vocabulary frames' offsets and the
    // slots), edited and hashed again: two swapped, as an older program's order left them, still
    // answer; a repeated id is never trusted.
    const uint64_t voci = 40 + 8 * uint64_t{WBinario::LeggiU32(dir.data() + 28)} + 4 * uint64_t{WBinario::LeggiU32(dir.data() + 36)};
    auto rifirma = [](std::string d) {
      const std::string h = [&] {
        std::string x;
        WBinario::U64(x, WBinario::Hash64(std::string_view(d).substr(0, d.size() - 8)));
        return x;
      }();
      return d.replace(d.size() - 8, 8, h);
    };
    std::string scambiate = dir;
    std::swap_ranges(scambiate.begin() + static_cast<std::ptrdiff_t>(voci), scambiate.begin() + static_cast<std::ptrdiff_t>(voci + 16),
                     scambiate.begin() + static_cast<std::ptrdiff_t>(voci + 16));
    casi.push_back({"directory in altro ordine", log, rifirma(scambiate)});
    std::string ripetuta = dir;
    ripetuta.replace(voci + 16, 4, dir.substr(voci, 4));
    casi.push_back({"directory con un id ripetuto", log, rifirma(ripetuta)});
  }
  for (size_t dove : {size_t{2}, size_t{20}, log.size() / 4, log.size() / 2, log.size() - 20, log.size() - 3}) {
    std::string l = log;
    l[dove] = static_cast<char>(l[dove] ^ 0x21);
    casi.push_back({"log @" + std::to_string(dove), l, dir});
    casi.push_back({"log senza directory @" + std::to_string(dove), l, ""});
  }
  casi.push_back({"log tagliato", log.substr(0, log.size() - 10), dir});
  casi.push_back({"log di un'altra cache", veltest::LeggiFile(modello / "frasi.log").substr(0, 8), dir});
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path cartella = tmp / "prova";
    fs::remove_all(cartella);
    fs::create_directories(cartella);
    veltest::ScriviFile(cartella / "frasi.log", c.log);
    if (!c.dir.empty()) veltest::ScriviFile(cartella / "frasi.dir", c.dir);
    {
      WTestiFrase f(cartella);
      controlla(f, false);
      // What the damage lost is written again, and then answers.
      for (const auto& [id, t] : testi)
        if (!f.Contiene(id, {f.Ago({"w0"})})) f.Scrivi(id, f.Codifica(t));
      controlla(f, true);
    }
    WTestiFrase f(cartella);
    controlla(f, true);
  }
  // Emptied, the cache takes the directory away with the log.
  {
    WTestiFrase f(modello);
    f.Svuota();
  }
  EXPECT_FALSE(fs::exists(modello / "frasi.dir"));
  EXPECT_FALSE(fs::exists(modello / "frasi.log"));
}

// A segment's frequent words count each word once per message however often the message repeats
// it (and words past the vocabulary not at all); a message whose words do not decode is excluded.
// With 600 messages a word is frequent from two messages on.
TEST(WCoppieFrase, FrequentWordsCountMessagesNotRepetitions) {
  constexpr uint32_t kParole = 1000;
  std::vector<std::string> parole(600);
  auto metti = [&](size_t k, std::initializer_list<uint32_t> w) {
    for (uint32_t x : w) WBinario::Varint(parole[k], x);
  };
  metti(0, {5, 5, 5, 5, 5, 6, 5, 9, 9});  // 5 repeated here only; 9 twice here only
  metti(1, {6, 1500, 1500});                // 1500 lies past the vocabulary
  metti(2, {7, 7, 7});
  metti(3, {8, 7});
  metti(4, {8, 8});
  metti(5, {4});
  parole[5] += '\x80';  // a varint cut short: message 6 is excluded
  for (size_t k = 6; k < parole.size(); ++k) metti(k, {3});
  std::string log(8, 'x');
  std::vector<WCoppieFrase::Messaggio> messaggi;
  for (size_t k = 0; k < parole.size(); ++k) {
    messaggi.push_back({static_cast<int32_t>(k + 1), log.size(), static_cast<uint32_t>(parole[k].size())});
    log += parole[k];
  }
  const std::string b = WCoppieFrase::Segmento(8, log.size(), 0, kParole, {}, messaggi, {},
                                               [&](uint64_t da, uint32_t n) { return std::string_view(log).substr(da, n); });
  ASSERT_GE(b.size(), 44u);
  const uint32_t frequenti = WBinario::LeggiU32(b.data() + 32), esclusi = WBinario::LeggiU32(b.data() + 36);
  std::vector<uint32_t> scelte;
  for (uint32_t i = 0; i < frequenti; ++i) scelte.push_back(WBinario::LeggiU32(b.data() + 44 + 4 * i));
  EXPECT_EQ(scelte, (std::vector<uint32_t>{3, 6, 7, 8}));
  ASSERT_EQ(esclusi, 1u);
  EXPECT_EQ(WBinario::LeggiI32(b.data() + 44 + 4 * frequenti), 6);
}

// Words met in more messages than a word's two-byte count holds are counted exactly still: of 300
// words each in more than 32,767 messages of one segment, the 256 most frequent are chosen by
// their whole counts (the word in the most messages last), not the lowest ids among equal counts.
TEST(WCoppieFrase, FrequentWordsPastTheShortCountAreChosenByTheirWholeCount) {
  constexpr uint32_t kParole = 300, kBase = 32800;
  constexpr int32_t kMessaggi = static_cast<int32_t>(kBase + kParole);
  std::string log(8, 'x');
  std::vector<WCoppieFrase::Messaggio> messaggi;
  // Word w is in the first kBase + w messages, in ascending order within each.
  for (int32_t id = 1; id <= kMessaggi; ++id) {
    const size_t inizio = log.size();
    for (uint32_t w = 0; w < kParole; ++w)
      if (static_cast<uint32_t>(id) <= kBase + w) WBinario::Varint(log, w);
    messaggi.push_back({id, inizio, static_cast<uint32_t>(log.size() - inizio)});
  }
  const std::string b = WCoppieFrase::Segmento(8, log.size(), 0, kParole, {}, messaggi, {},
                                               [&](uint64_t da, uint32_t n) { return std::string_view(log).substr(da, n); });
  ASSERT_GE(b.size(), 44u);
  const uint32_t frequenti = WBinario::LeggiU32(b.data() + 32);
  ASSERT_EQ(frequenti, WCoppieFrase::FrequentiMassime);
  std::vector<uint32_t> scelte, attese;
  for (uint32_t i = 0; i < frequenti; ++i) scelte.push_back(WBinario::LeggiU32(b.data() + 44 + 4 * i));
  for (uint32_t w = kParole - WCoppieFrase::FrequentiMassime; w < kParole; ++w) attese.push_back(w);
  EXPECT_EQ(scelte, attese);
  // The pairs of neighbouring chosen words: 255 lists.
  EXPECT_EQ(WBinario::LeggiU32(b.data() + 40), WCoppieFrase::FrequentiMassime - 1);
}

// A pair's list is written in the shorter of its two forms whatever way it was held while the
// segment was made (a pair of most messages switches to a bitmap on the way): lists dense from the
// start, dense after a sparse start, dense in a middle run only, and sparse throughout, against a
// coder of the two forms from the ids.
TEST(WCoppieFrase, PairListsComeOutInTheShorterFormOfTheirIds) {
  constexpr int kMessaggi = 3000;
  std::vector<std::string> parole(kMessaggi);
  std::map<uint64_t, std::vector<int32_t>> attese;  // pair -> ids
  std::string log(8, 'x');
  std::vector<WCoppieFrase::Messaggio> messaggi;
  for (int k = 0; k < kMessaggi; ++k) {
    const int32_t id = 7 + 3 * k + (k % 7 == 0 ? 1 : 0);  // gaps of two to four
    std::vector<uint32_t> w = {1, 2};  // dense from the start
    if (k % 40 == 0 || k > 1400) w.insert(w.end(), {3, 4});  // sparse, then dense
    if (k >= 400 && k < 1800) w.insert(w.end(), {5, 6});     // a middle run
    if (k % 97 == 0) w.insert(w.end(), {7, 8});              // sparse throughout
    for (size_t i = 0; i + 1 < w.size(); i += 2) attese[uint64_t{w[i]} << 32 | w[i + 1]].push_back(id);
    for (size_t i = 1; i + 1 < w.size(); i += 2) attese[uint64_t{w[i]} << 32 | w[i + 1]].push_back(id);
    std::string b;
    for (uint32_t x : w) WBinario::Varint(b, x);
    messaggi.push_back({id, log.size(), static_cast<uint32_t>(b.size())});
    log += b;
  }
  auto leggi = [&](uint64_t da, uint32_t n) { return std::string_view(log).substr(da, n); };
  const std::string seg = WCoppieFrase::Segmento(8, log.size(), 0, 100, {}, messaggi, {}, leggi);
  ASSERT_GE(seg.size(), 44u);
  // Handed one at a time at each pass, the messages give the same bytes.
  int passate = 0;
  EXPECT_EQ(WCoppieFrase::Segmento(
                8, log.size(), 0, 100, {},
                [&](const std::function<void(const WCoppieFrase::Messaggio&)>& ogni) {
                  ++passate;
                  for (const auto& m : messaggi) ogni(m);
                },
                {}, leggi),
            seg);
  EXPECT_EQ(passate, 2);
  const uint32_t nF = WBinario::LeggiU32(seg.data() + 32), nE = WBinario::LeggiU32(seg.data() + 36),
                 nP = WBinario::LeggiU32(seg.data() + 40);
  auto lunghezza = [](uint32_t v) {
    std::string t;
    WBinario::Varint(t, v);
    return t.size();
  };
  size_t bitmap = 0, delta = 0;
  std::map<uint64_t, std::vector<int32_t>> trovate;
  for (uint32_t p = 0; p < nP; ++p) {
    const char* e = seg.data() + 44 + 4 * (nF + nE) + 32 * p;
    const uint64_t coppia = WBinario::LeggiU64(e);
    const std::string_view byte(seg.data() + WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 16));
    const auto it = attese.find(coppia);
    ASSERT_NE(it, attese.end()) << std::hex << coppia;
    const std::vector<int32_t>& ids = it->second;
    trovate[coppia] = ids;
    std::string d(1, '\0');
    for (size_t i = 0; i < ids.size(); ++i) WBinario::Varint(d, static_cast<uint32_t>(ids[i] - (i ? ids[i - 1] : 0)));
    const auto campata = static_cast<uint32_t>(ids.back() - ids.front());
    std::string m(1, '\1');
    WBinario::Varint(m, static_cast<uint32_t>(ids.front()));
    WBinario::Varint(m, campata);
    const size_t inizio = m.size();
    m.resize(inizio + campata / 8 + 1, '\0');
    for (int32_t id : ids) {
      const auto bit = static_cast<uint32_t>(id - ids.front());
      m[inizio + bit / 8] = static_cast<char>(static_cast<unsigned char>(m[inizio + bit / 8]) | (1u << (bit % 8)));
    }
    EXPECT_EQ(m.size(), 1 + lunghezza(ids.front()) + lunghezza(campata) + campata / 8 + 1);
    const std::string& corta = d.size() <= m.size() ? d : m;
    (corta[0] == 0 ? delta : bitmap) += 1;
    EXPECT_EQ(byte, corta) << std::hex << coppia;
    EXPECT_EQ(WBinario::LeggiU32(e + 20), ids.size());
  }
  EXPECT_EQ(trovate, attese);
  EXPECT_GE(bitmap, 3u);
  EXPECT_GE(delta, 1u);
}

// The pairs of frequent words ("frasi.coppie") answer exactly as the words do: for phrases of two,
// three and four words, frequent or not, across the subject and the text, for messages written,
// replaced or forgotten after them; a phrase of two frequent words reads no words (a covered frame
// damaged under them still answers right); and no damage or stale copy of the file is ever trusted.
// Two ways of writing the file: one segment at closing, or segments appended while the messages
// are written (then a closing finds little to do, and a segment cut short or damaged leaves the
// ones before it answering).
class WTestiFrasePairs : public testing::TestWithParam<uint64_t> {};

TEST_P(WTestiFrasePairs, PairsAnswerAsTheWordsAndAreNeverTrustedBlindly) {
  const uint64_t chunk = GetParam();
  const bool aSegmenti = chunk < (uint64_t{1} << 20);
  const SogliaMinima soglia(chunk);
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  std::mt19937 gen(2718);
  // Skewed: a few words (stop words among them) in most messages, rare ones in few.
  const char* comuni[] = {"the", "meeting", "di", "la", "budget", "review", "please", "fattura"};
  auto testo = [&] {
    std::string t;
    const int n = 4 + static_cast<int>(gen() % 30);
    for (int k = 0; k < n; ++k)
      t += (gen() % 5 == 0 ? "raro" + std::to_string(gen() % 300) : std::string(comuni[std::min(gen() % 8, gen() % 8)])) +
           (k % 6 == 5 ? "\n" : " ");
    return t;
  };
  std::map<int32_t, std::string> testi;
  {
    WTestiFrase f(modello);
    for (int32_t id = 1; id <= 150; ++id) f.Scrivi(id, f.Codifica(testi[id] = "oggetto " + testo()));
    f.Dimentica(9);
    testi.erase(9);
    if (aSegmenti) {
      // Appended while writing, before any closing; the segments follow one another from the log's
      // first frame.
      const auto segmenti = SegmentiDi(veltest::LeggiFile(modello / "frasi.coppie"));
      ASSERT_GE(segmenti.size(), 3u);
      EXPECT_EQ(segmenti.front().da, 8u);
      for (size_t k = 1; k < segmenti.size(); ++k) EXPECT_EQ(segmenti[k].da, segmenti[k - 1].a);
      EXPECT_LT(fs::file_size(modello / "frasi.log") - segmenti.back().a, chunk + 400);
    }
  }
  ASSERT_TRUE(fs::exists(modello / "frasi.coppie"));
  std::vector<std::vector<std::string>> frasi = {{"the", "meeting"},          {"budget", "review", "please"},
                                                 {"di", "la", "di"},          {"meeting", "the"},
                                                 {"the", "the"},              {"please", "raro3"},
                                                 {"oggetto", "the"},          {"la", "fattura", "di", "la"},
                                                 {"meeting", "nessuna"},      {"review", "please"}};
  for (int k = 0; k < 40; ++k) {
    const auto w = ParoleDi(testi[static_cast<int32_t>(1 + gen() % 8)]);
    const size_t n = 2 + gen() % 2;
    if (w.size() <= n) continue;
    const size_t i = gen() % (w.size() - n);
    frasi.emplace_back(w.begin() + static_cast<std::ptrdiff_t>(i), w.begin() + static_cast<std::ptrdiff_t>(i + n));
  }
  auto controlla = [&](WTestiFrase& f, bool tutte) {
    int veri = 0;
    for (const auto& frase : frasi) {
      // One plan per phrase, as one search makes it.
      const std::vector<std::optional<std::string>> aghi = {f.Ago(frase)};
      const auto piano = f.Piano(aghi);
      for (int32_t id = 1; id <= 152; ++id) {
        const auto r = f.Contiene(id, aghi, piano.get());
        if (!r) {
          EXPECT_FALSE(tutte && testi.contains(id)) << id;
          continue;
        }
        ASSERT_TRUE(testi.contains(id)) << id;
        const bool atteso = WMailIndex::ContieneFrase(testi[id], frase);
        veri += atteso;
        EXPECT_EQ(*r, atteso) << id << " " << testing::PrintToString(frase);
      }
    }
    if (tutte) {
      EXPECT_GT(veri, 200);
    }
  };
  {
    // Planned from the file; then messages written, replaced and forgotten after it.
    WTestiFrase f(modello);
    ASSERT_NE(f.Piano({f.Ago({"the", "meeting"})}), nullptr);
    controlla(f, true);
    f.Scrivi(151, f.Codifica(testi[151] = "the meeting please"));
    f.Scrivi(4, f.Codifica(testi[4] = "review the meeting budget"));
    f.Dimentica(5);
    testi.erase(5);
    controlla(f, true);
  }
  {
    WTestiFrase f(modello);
    controlla(f, true);
  }
  // A phrase of two frequent words is answered from its pair: the words of a covered message,
  // damaged in the log, are not read (and the answer is still the text's).
  const std::string log = veltest::LeggiFile(modello / "frasi.log");
  const std::string coppie = veltest::LeggiFile(modello / "frasi.coppie");
  {
    const fs::path cartella = tmp / "danno-sotto";
    fs::create_directories(cartella);
    // A byte in the middle of every message frame (kind 1) that the directory covers; the
    // vocabulary frames, and the frames after the directory, which a loading reads, stay whole.
    const std::string dir = veltest::LeggiFile(modello / "frasi.dir");
    const uint64_t copertoDir = WBinario::LeggiU64(dir.data() + 8);
    std::string l = log;
    int danneggiati = 0;
    for (size_t p = 8; p + 17 <= l.size();) {
      const uint32_t n = WBinario::LeggiU32(l.data() + p);
      if (l[p + 8] == 1 && n > 6 && p + n + 12 <= copertoDir) {
        l[p + 9 + (n - 5) / 2] = static_cast<char>(l[p + 9 + (n - 5) / 2] ^ 0x44);
        ++danneggiati;
      }
      p += n + 12;
    }
    EXPECT_GT(danneggiati, 100);
    veltest::ScriviFile(cartella / "frasi.log", l);
    veltest::ScriviFile(cartella / "frasi.dir", dir);
    veltest::ScriviFile(cartella / "frasi.coppie", coppie);
    WTestiFrase f(cartella);
    int risposte = 0;
    for (const auto& [id, t] : testi) {
      const auto r = ContieneInCache(f, id, {"the", "meeting"});
      if (r) {
        EXPECT_EQ(*r, WMailIndex::ContieneFrase(t, {"the", "meeting"})) << id;
      }
      risposte += r.has_value();
    }
    EXPECT_EQ(risposte, static_cast<int>(testi.size()));
  }
  // Damage to the file (its header, words, table, lists and hash), a cut file, and a file left by
  // another log: every answer is still the text's, and the file is written again at closing.
  struct Caso {
    std::string nome;
    std::string log, coppie;
    bool restaPiano = false;  // segments before the damage still plan before any closing
  };
  std::vector<Caso> casi;
  for (size_t dove : {size_t{0}, size_t{9}, size_t{20}, size_t{26}, size_t{37}, size_t{45}, coppie.size() / 4,
                      coppie.size() / 2, coppie.size() * 3 / 4, coppie.size() - 2})
    for (uint8_t maschera : {uint8_t{0x01}, uint8_t{0x80}}) {
      std::string c = coppie;
      c[dove] = static_cast<char>(c[dove] ^ maschera);
      casi.push_back({"coppie @" + std::to_string(dove) + "^" + std::to_string(maschera), log, c});
    }
  if (!aSegmenti) casi.push_back({"coppie tagliato", log, coppie.substr(0, coppie.size() / 2)});
  if (aSegmenti) {
    // Cut inside the segments after the first (merged, it is the largest), an append cut short,
    // and a bad last segment: the ones before still answer.
    const auto segmenti = SegmentiDi(coppie);
    casi.push_back({"coppie tagliato", log, coppie.substr(0, (segmenti[1].inizio + coppie.size()) / 2), true});
    casi.push_back({"ultimo segmento interrotto", log, coppie.substr(0, coppie.size() - 3), true});
    std::string c = coppie;
    c[segmenti.back().inizio + 30] = static_cast<char>(c[segmenti.back().inizio + 30] ^ 0x10);
    casi.push_back({"ultimo segmento danneggiato", log, c, true});
    // A segment that does not follow the one before it (its header hashed again, so that the
    // stretch is what does not check).
    c = coppie;
    const size_t i = segmenti[1].inizio;
    c[i + 4] = static_cast<char>(c[i + 4] ^ 0x01);
    const uint64_t fine = 44 + 4 * uint64_t{WBinario::LeggiU32(c.data() + i + 32)} +
                          4 * uint64_t{WBinario::LeggiU32(c.data() + i + 36)} +
                          32 * uint64_t{WBinario::LeggiU32(c.data() + i + 40)};
    const uint64_t h = WBinario::Hash64(std::string_view(c).substr(i, fine));
    for (int k = 0; k < 8; ++k) c[i + fine + static_cast<size_t>(k)] = static_cast<char>((h >> (8 * k)) & 0xFF);
    casi.push_back({"segmento fuori posto", log, c, true});
  }
  casi.push_back({"coppie vuoto", log, ""});
  {
    // A log written again with the same messages in another order: the old pairs name other frames.
    const fs::path altro = tmp / "altro";
    {
      WTestiFrase f(altro);
      for (auto it = testi.rbegin(); it != testi.rend(); ++it) f.Scrivi(it->first, f.Codifica(it->second));
    }
    casi.push_back({"log di un'altra cache", veltest::LeggiFile(altro / "frasi.log"), coppie});
  }
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path cartella = tmp / "prova";
    fs::remove_all(cartella);
    fs::create_directories(cartella);
    veltest::ScriviFile(cartella / "frasi.log", c.log);
    veltest::ScriviFile(cartella / "frasi.coppie", c.coppie);
    {
      WTestiFrase f(cartella);
      if (c.restaPiano) {
        EXPECT_NE(f.Piano({f.Ago({"the", "meeting"})}), nullptr);
      }
      controlla(f, true);
    }
    ASSERT_TRUE(fs::exists(cartella / "frasi.coppie"));
    WTestiFrase f(cartella);
    EXPECT_NE(f.Piano({f.Ago({"the", "meeting"})}), nullptr);
    controlla(f, true);
  }
}

// Searches narrowed by the pairs before their walk give what the phrase test over the texts gives:
// for messages in the segments, past them, indexed again after them, indexed without words and
// deleted, before and after reopening; and the narrowing keeps every message that may match.
TEST(WTestiFrase, NarrowedSearchesAgreeWithTheTexts) {
  const SogliaMinima soglia(1500);
  veltest::CartellaTemporanea tmp;
  Archivio a;
  std::mt19937 gen(515);
  const char* comuni[] = {"the", "meeting", "budget", "review", "please", "fattura", "di", "la"};
  auto testo = [&] {
    std::string t;
    const int n = 3 + static_cast<int>(gen() % 25);
    for (int k = 0; k < n; ++k)
      t += (gen() % 6 == 0 ? "raro" + std::to_string(gen() % 200) : std::string(comuni[std::min(gen() % 8, gen() % 8)])) +
           " ";
    return t;
  };
  const std::vector<std::string> query = {"\"budget review please\"",  "\"the meeting\"",
                                          "\"review please the\"",     "\"the meeting\" \"budget review\"",
                                          "\"di la di\"",              "\"please raro3\"",
                                          "fattura \"meeting budget the\"", "\"meeting nessuna\"",
                                          "\"the the the\" -fattura"};
  auto prova = [&](WMailIndex& i) {
    for (const auto& q : query) {
      const WIds atteso = a.Atteso(i, q);
      EXPECT_EQ(i.Cerca(WMailQuery::Analizza(q), 100000, std::nullopt, {}, a.Testo()), atteso) << q;
      // A limit, an upper id and a filter: the newest of the same answers, however the walk reads.
      for (const size_t limite : {size_t{1}, size_t{37}, size_t{150}}) {
        WIds primi;
        for (const int32_t id : atteso)
          if (id % 2 == 1 && id < 380 && primi.size() < limite) primi.push_back(id);
        EXPECT_EQ(i.Cerca(WMailQuery::Analizza(q), static_cast<int>(limite), 380,
                          [](int32_t id) { return id % 2 == 1; }, a.Testo()),
                  primi)
            << q << " limit " << limite;
      }
    }
  };
  {
    WMailIndex i(tmp / "i");
    for (int32_t id = 1; id <= 400; ++id) {
      a.doc[id] = {"oggetto " + testo(), testo()};
      IndicizzaConFrase(i, id, a.doc[id].first, a.doc[id].second);
    }
    for (int32_t id : {3, 50, 120}) {
      a.doc[id] = {"nuovo", "budget review please the meeting"};
      IndicizzaConFrase(i, id, a.doc[id].first, a.doc[id].second);
    }
    for (int32_t id : {7, 60}) {
      a.doc[id] = {"", "budget review please"};
      i.Aggiungi(id, i.Vettore(DocFrase(a.doc[id].first, a.doc[id].second)));
    }
    i.Elimina(11);
    prova(i);
    prova(i);
  }
  WMailIndex i(tmp / "i");
  prova(i);
  WTestiFrase& f = i.Frasi();
  for (const std::vector<std::string>& frase :
       {std::vector<std::string>{"budget", "review", "please"}, {"the", "meeting"}, {"di", "la", "di", "la"}}) {
    const std::vector<std::optional<std::string>> aghi = {f.Ago(frase)};
    const auto piano = f.Piano(aghi);
    ASSERT_NE(piano, nullptr);
    WIds ids;
    for (int32_t id = 1; id <= 420; ++id) ids.push_back(id);
    WTestiFrase::Restringi(ids, *piano);
    EXPECT_LT(ids.size(), 400u) << frase[0];
    for (int32_t id = 1; id <= 420; ++id) {
      const bool tenuto = std::binary_search(ids.begin(), ids.end(), id);
      if (!a.doc.contains(id) || WMailIndex::ContieneFrase(a.doc[id].first + "\n" + a.doc[id].second, frase)) {
        EXPECT_TRUE(tenuto) << id;
      }
    }
  }
}

// Messages with a skewed vocabulary (a few words in most of them, rare ones in few), and phrases of
// two to four words, frequent or not, for the merging and vocabulary tests below.
struct CorpusFrasi {
  std::mt19937 gen{4711};
  std::map<int32_t, std::string> testi;
  std::vector<std::vector<std::string>> frasi = {
      {"the", "meeting"}, {"budget", "review", "please"}, {"di", "la", "di"}, {"meeting", "the"},
      {"please", "raro3"}, {"oggetto", "the"}, {"la", "fattura", "di", "la"}, {"meeting", "nessuna"},
      {"review", "please"}, {"the", "meeting", "budget"}};
  std::string Testo() {
    const char* comuni[] = {"the", "meeting", "di", "la", "budget", "review", "please", "fattura"};
    std::string t = "oggetto ";
    const int n = 4 + static_cast<int>(gen() % 30);
    for (int k = 0; k < n; ++k)
      t += (gen() % 5 == 0 ? "raro" + std::to_string(gen() % 300) : std::string(comuni[std::min(gen() % 8, gen() % 8)])) +
           (k % 6 == 5 ? "\n" : " ");
    return t;
  }
  // Every answer of the cache, planned as a search plans it, is the text's; with `tutte`, every
  // message has one. The number of messages holding a phrase.
  int Controlla(WTestiFrase& f, bool tutte, int32_t fino) {
    int veri = 0;
    for (const auto& frase : frasi) {
      const std::vector<std::optional<std::string>> aghi = {f.Ago(frase)};
      const auto piano = f.Piano(aghi);
      for (int32_t id = 1; id <= fino; ++id) {
        const auto r = f.Contiene(id, aghi, piano.get());
        if (!r) {
          EXPECT_FALSE(tutte && testi.contains(id)) << id;
          continue;
        }
        EXPECT_TRUE(testi.contains(id)) << id;
        const bool atteso = testi.contains(id) && WMailIndex::ContieneFrase(testi[id], frase);
        veri += atteso;
        EXPECT_EQ(*r, atteso) << id << " " << testing::PrintToString(frase);
      }
    }
    return veri;
  }
};

// A covered message frame that does not check, never read before the pairs are written, is left
// out of the segments that cover it, a merge of many segments as much as the appended ones: it is
// among the excluded and in no pair's list.
TEST(WTestiFrase, PairsLeaveOutADamagedCoveredFrameThroughMerges) {
  const SogliaMinima soglia(500);
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello", cartella = tmp / "danno";
  CorpusFrasi c;
  {
    WTestiFrase f(modello);
    for (int32_t id = 1; id <= 300; ++id) f.Scrivi(id, f.Codifica(c.testi[id] = "the meeting " + c.Testo()));
  }
  // The hash of message 5's frame changed: its words still decode, so only the check tells.
  std::string log = veltest::LeggiFile(modello / "frasi.log");
  uint64_t frame = 0;
  for (size_t p = 8; p + 17 <= log.size();) {
    const uint32_t n = WBinario::LeggiU32(log.data() + p);
    if (log[p + 8] == 1 && WBinario::LeggiI32(log.data() + p + 4) == 5) frame = p;
    p += n + 12;
  }
  ASSERT_GT(frame, 0u);
  const uint32_t n = WBinario::LeggiU32(log.data() + frame);
  log[frame + 4 + n] = static_cast<char>(log[frame + 4 + n] ^ 0x01);
  fs::create_directories(cartella);
  veltest::ScriviFile(cartella / "frasi.log", log);
  fs::copy_file(modello / "frasi.dir", cartella / "frasi.dir");
  {
    // No pairs yet: they are appended from the log's first frame and merged as the messages go on.
    WTestiFrase f(cartella);
    CorpusFrasi dopo;
    dopo.gen.seed(7);
    for (int32_t id = 301; id <= 420; ++id) f.Scrivi(id, f.Codifica("the meeting " + dopo.Testo()));
  }
  const std::string coppie = veltest::LeggiFile(cartella / "frasi.coppie");
  const auto segmenti = SegmentiDi(coppie);
  ASSERT_FALSE(segmenti.empty());
  const SegmentoProva& s = segmenti.front();
  ASSERT_LE(s.da, frame);
  ASSERT_GT(s.a, frame);
  EXPECT_GT(s.a - s.da, uint64_t{8} * 500);  // many chunks merged
  const char* d = coppie.data() + s.inizio;
  const uint32_t nF = WBinario::LeggiU32(d + 32), nE = WBinario::LeggiU32(d + 36), nP = WBinario::LeggiU32(d + 40);
  std::vector<int32_t> esclusi;
  for (uint32_t i = 0; i < nE; ++i) esclusi.push_back(WBinario::LeggiI32(d + 44 + 4 * (nF + i)));
  EXPECT_EQ(esclusi, std::vector<int32_t>{5});
  ASSERT_GT(nP, 0u);
  std::vector<int32_t> piuLunga;
  for (uint32_t k = 0; k < nP; ++k) {
    const char* e = d + 44 + 4 * (nF + nE) + 32 * k;
    WLettoreBinario l(std::string_view(d + WBinario::LeggiU64(e + 8), WBinario::LeggiU32(e + 16)));
    std::vector<int32_t> ids;
    if (l.U8() == 0) {
      for (int32_t id = 0; l.Restanti() > 0;) ids.push_back(id += static_cast<int32_t>(l.Varint()));
    } else {
      const auto primo = static_cast<int32_t>(l.Varint());
      const uint32_t campata = l.Varint();
      const std::string_view bit = l.Byte(campata / 8 + 1);
      for (uint32_t b = 0; b <= campata; ++b)
        if ((static_cast<unsigned char>(bit[b / 8]) >> (b % 8)) & 1u) ids.push_back(primo + static_cast<int32_t>(b));
    }
    ASSERT_TRUE(l.Ok());
    EXPECT_EQ(ids.size(), WBinario::LeggiU32(e + 20));
    EXPECT_FALSE(std::binary_search(ids.begin(), ids.end(), 5)) << k;
    if (ids.size() > piuLunga.size()) piuLunga = ids;
  }
  // "the meeting", in every message the segment takes.
  EXPECT_GT(piuLunga.size(), 100u);
  EXPECT_TRUE(std::binary_search(piuLunga.begin(), piuLunga.end(), 4));
  EXPECT_TRUE(std::binary_search(piuLunga.begin(), piuLunga.end(), 6));
}

// The segments of the pairs are merged as they multiply: a long run of appends leaves few of them,
// one after another from the log's first frame, and the answers stay the words' before and after
// reopening. A process stopped at any step of a merge leaves a file that loads (cut back to the
// segments before the merge when need be) and answers as the words do.
int passiDopoUnione = -1;  // counted from the first merge on; -1 before it
int passoFataleUnione = 0;
void FermaNellUnione(const char* passo) {
  if (passiDopoUnione < 0 && std::string_view(passo) != "unione di frasi.coppie") return;
  if (++passiDopoUnione == passoFataleUnione) ::_exit(0);
}

TEST(WTestiFrase, MergedPairsAnswerAsTheWordsAndSurviveAStopMidMerge) {
  const SogliaMinima soglia(500);
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  CorpusFrasi c;
  {
    WTestiFrase f(modello);
    for (int32_t id = 1; id <= 300; ++id) f.Scrivi(id, f.Codifica(c.testi[id] = c.Testo()));
    f.Dimentica(9);
    c.testi.erase(9);
  }
  const auto segmenti = SegmentiDi(veltest::LeggiFile(modello / "frasi.coppie"));
  const uint64_t log = fs::file_size(modello / "frasi.log");
  // Appended once every 500 bytes of the log, they would be log / 500; merged, about log2 of that.
  ASSERT_GE(segmenti.size(), 2u);
  EXPECT_LE(segmenti.size(), 10u) << log;
  EXPECT_EQ(segmenti.front().da, 8u);
  for (size_t k = 1; k < segmenti.size(); ++k) EXPECT_EQ(segmenti[k].da, segmenti[k - 1].a);
  EXPECT_GT(segmenti.front().a - segmenti.front().da, log / 4);
  for (int giro = 0; giro < 2; ++giro) {
    WTestiFrase f(modello);
    ASSERT_NE(f.Piano({f.Ago({"the", "meeting"})}), nullptr);
    EXPECT_GT(c.Controlla(f, true, 302), 200);
  }

  // The messages written after the model, in every run below; the first merge falls among them.
  CorpusFrasi dopo;
  dopo.gen.seed(99);
  std::map<int32_t, std::string> nuovi;
  for (int32_t id = 301; id <= 420; ++id) nuovi[id] = dopo.Testo();
  bool finito = false;
  for (int n = 1; !finito && n < 40; ++n) {
    SCOPED_TRACE("passo " + std::to_string(n));
    const fs::path cartella = tmp / ("stop" + std::to_string(n));
    fs::copy(modello, cartella, fs::copy_options::recursive);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        WTestiFrase f(cartella);
        passiDopoUnione = -1;
        passoFataleUnione = n;
        PassoArchivioGancio = &FermaNellUnione;
        // Written until the one whose writing merged (and maybe merged again).
        for (const auto& [id, t] : nuovi) {
          f.Scrivi(id, f.Codifica(t));
          if (passiDopoUnione >= 0) break;
        }
        PassoArchivioGancio = nullptr;
        ::_exit(passiDopoUnione < 0 ? 3 : 1);  // 1: fewer steps than n; 3: no merge at all
      } catch (...) {
        ::_exit(2);
      }
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    ASSERT_TRUE(WIFEXITED(stato)) << stato;
    ASSERT_NE(WEXITSTATUS(stato), 2);
    ASSERT_NE(WEXITSTATUS(stato), 3);
    finito = WEXITSTATUS(stato) == 1;
    CorpusFrasi prova;
    prova.testi = c.testi;
    for (const auto& [id, t] : nuovi) prova.testi[id] = t;
    {
      // The messages the stop kept from the cache are answered by their texts (and those of the
      // segments being merged by their words).
      WTestiFrase f(cartella);
      prova.Controlla(f, false, 421);
      for (const auto& [id, t] : nuovi)
        if (!f.Contiene(id, {f.Ago({"the"})})) f.Scrivi(id, f.Codifica(t));
    }
    const auto dopoStop = SegmentiDi(veltest::LeggiFile(cartella / "frasi.coppie"));
    ASSERT_FALSE(dopoStop.empty());
    EXPECT_EQ(dopoStop.front().da, 8u);
    for (size_t k = 1; k < dopoStop.size(); ++k) EXPECT_EQ(dopoStop[k].da, dopoStop[k - 1].a);
    WTestiFrase f(cartella);
    ASSERT_NE(f.Piano({f.Ago({"the", "meeting"})}), nullptr);
    prova.Controlla(f, true, 421);
    fs::remove_all(cartella);
  }
  EXPECT_TRUE(finito);
}

// The pairs read the log's words through a window, whatever its size gives the same bytes as one
// read of the whole log: frames out of id order, one longer than the window, a covered frame
// damaged under the directory (checked through the window when the pairs are built again, and
// left out), and a stop word of one message only, found among the covered words and kept frequent;
// the answers are the texts' in the writing session and after it.
TEST(WTestiFrase, PairsReadThroughAnyWindowAreTheSameBytes) {
  const SogliaMinima soglia(500);
  struct Ripristina {
    size_t prima = WTestiFrase::FinestraCoppie;
    ~Ripristina() { WTestiFrase::FinestraCoppie = prima; }
  } ripristina;
  veltest::CartellaTemporanea tmp;
  // The live frame of each message, walking the log.
  auto frameDi = [](const std::string& log) {
    std::map<int32_t, size_t> dove;
    for (size_t p = 8; p + 17 <= log.size();) {
      const uint32_t n = WBinario::LeggiU32(log.data() + p);
      const int32_t id = WBinario::LeggiI32(log.data() + p + 4);
      if (log[p + 8] == 1) dove[id] = p;
      if (log[p + 8] == 2) dove.erase(id);
      p += 4 + n + 8;
    }
    return dove;
  };
  const std::vector<size_t> finestre = {16, 700, size_t{1} << 30};
  std::vector<fs::path> cartelle;
  std::map<int32_t, std::string> testi;
  for (const size_t finestra : finestre) {
    SCOPED_TRACE("finestra " + std::to_string(finestra));
    WTestiFrase::FinestraCoppie = finestra;
    const fs::path cartella = tmp / ("f" + std::to_string(finestra));
    cartelle.push_back(cartella);
    CorpusFrasi c;
    std::string lungo;
    for (int k = 0; k < 60; ++k) lungo += c.Testo() + "\n";
    auto sessione = [&](int32_t da, int32_t a) {
      WTestiFrase f(cartella);
      for (int32_t id = da; id <= a; ++id) {
        c.testi[id] = id == 5 ? "sulle " + c.Testo() : id == 7 ? lungo : c.Testo();
        f.Scrivi(id, f.Codifica(c.testi[id]));
        if (id % 10 == 0) {
          // An older message written again: its live frame now follows younger ones.
          c.testi[id - 7] = c.Testo();
          f.Scrivi(id - 7, f.Codifica(c.testi[id - 7]));
        }
        if (id % 37 == 0) {
          f.Dimentica(id - 20);
          c.testi.erase(id - 20);
        }
      }
      // In the same session, after the passes let the pages of the log and the directory go.
      EXPECT_GT(c.Controlla(f, false, a + 1), 50);
    };
    sessione(1, 240);
    // A covered frame damaged in its words, and the pairs lost: they are built again from the
    // log's first frame, reading the frames the directory gives and checking them.
    std::string log = veltest::LeggiFile(cartella / "frasi.log");
    const size_t guasto = frameDi(log).at(100);
    log[guasto + 9] = static_cast<char>(log[guasto + 9] ^ 0x01);
    veltest::ScriviFile(cartella / "frasi.log", log);
    fs::remove(cartella / "frasi.coppie");
    sessione(241, 400);
    c.testi.erase(100);
    testi = c.testi;
    WTestiFrase f(cartella);
    ASSERT_NE(f.Piano({f.Ago({"the", "meeting"})}), nullptr);
    EXPECT_GT(c.Controlla(f, false, 401), 100);
    EXPECT_EQ(f.Contiene(100, {f.Ago({"the"})}), std::nullopt);
  }
  EXPECT_GT(testi.at(7).size(), 1400u);
  for (const char* file : {"frasi.log", "frasi.dir", "frasi.coppie"})
    for (size_t k = 1; k < cartelle.size(); ++k)
      EXPECT_TRUE(veltest::LeggiFile(cartelle[0] / file) == veltest::LeggiFile(cartelle[k] / file))
          << file << " " << finestre[k];

  const std::string coppie = veltest::LeggiFile(cartelle[0] / "frasi.coppie");
  WTestiFrase f(cartelle[0]);
  const std::optional<std::string> sulle = f.Ago({"sulle"});
  ASSERT_TRUE(sulle.has_value());
  WLettoreBinario l(*sulle);
  const uint32_t idSulle = l.Varint();
  bool frequente = false, escluso = false;
  for (const SegmentoProva& s : SegmentiDi(coppie)) {
    const char* d = coppie.data() + s.inizio;
    const uint32_t nFrequenti = WBinario::LeggiU32(d + 32), nEsclusi = WBinario::LeggiU32(d + 36);
    for (uint32_t k = 0; k < nFrequenti; ++k) frequente |= WBinario::LeggiU32(d + 44 + 4 * k) == idSulle;
    for (uint32_t k = 0; k < nEsclusi; ++k) escluso |= WBinario::LeggiI32(d + 44 + 4 * nFrequenti + 4 * k) == 100;
  }
  EXPECT_TRUE(frequente);
  EXPECT_TRUE(escluso);
}

// The vocabulary is read where it lies in the log: a search-only session answers from it without
// moving it into memory; a damaged vocabulary frame under the directory is found when one of its
// words is first read, and then nothing of the cache answers until it is written again; a directory
// of the older layout (without the words' places) is still read.
// A search that reads the words of thousands of messages (read in blocks, the larger ones shared
// among threads) answers as the texts do; covered frames damaged among them, checked there on their
// first reading, are answered by their texts, on that search and the next.
TEST(WTestiFrase, LongWalksAnswerAsTheTextsAndCheckEveryFrame) {
  const SogliaMinima soglia;
  veltest::CartellaTemporanea tmp;
  Archivio a;
  std::mt19937 gen(4242);
  // Few common words, so that the pairs leave most messages to have their words read.
  const char* comuni[] = {"alfa", "beta", "gamma"};
  for (int32_t id = 1; id <= 8000; ++id) {
    std::string t;
    const int n = 6 + static_cast<int>(gen() % 14);
    for (int k = 0; k < n; ++k)
      t += (gen() % 8 == 0 ? "raro" + std::to_string(gen() % 40) : std::string(comuni[gen() % 3])) + " ";
    a.doc[id] = {"", t};
  }
  {
    WMailIndex i(tmp / "i");
    for (const auto& [id, d] : a.doc) IndicizzaConFrase(i, id, d.first, d.second);
  }
  ASSERT_TRUE(fs::exists(tmp / "i" / "frasi.dir"));
  // A byte of the words of a few messages changed, spread over the walk's blocks.
  const std::set<int32_t> guasti = {7990, 6000, 5001, 4500, 3200, 1777, 13};
  {
    std::string log = veltest::LeggiFile(tmp / "i" / "frasi.log");
    for (size_t p = 8; p + 17 <= log.size();) {
      const uint32_t n = WBinario::LeggiU32(log.data() + p);
      if (log[p + 8] == 1 && guasti.contains(WBinario::LeggiI32(log.data() + p + 4))) log[p + 9] ^= 0x01;
      p += n + 12;
    }
    veltest::ScriviFile(tmp / "i" / "frasi.log", log);
  }
  WMailIndex i(tmp / "i");
  for (const char* q : {"\"alfa beta alfa\"", "\"raro3 alfa\"", "\"beta gamma\" \"gamma alfa beta\""}) {
    const WIds atteso = a.Atteso(i, q);
    ASSERT_GT(atteso.size(), 10u) << q;
    for (int volta = 0; volta < 2; ++volta) {
      a.chiamate = 0;
      EXPECT_EQ(i.Cerca(WMailQuery::Analizza(q), 100000, std::nullopt, {}, a.Testo()), atteso) << q << " " << volta;
      // Only damaged frames leave their messages to the texts (then written again, and answering).
      EXPECT_LE(a.chiamate, static_cast<int>(guasti.size())) << q;
    }
  }
}

TEST(WTestiFrase, VocabularyReadInPlaceIsCheckedWhenRead) {
  const SogliaMinima soglia;
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  CorpusFrasi c;
  {
    WTestiFrase f(modello);
    for (int32_t id = 1; id <= 120; ++id) f.Scrivi(id, f.Codifica(c.testi[id] = c.Testo()));
  }
  const std::string log = veltest::LeggiFile(modello / "frasi.log");
  const std::string dir = veltest::LeggiFile(modello / "frasi.dir");
  ASSERT_EQ(WBinario::LeggiI32(dir.data() + 4), 2);
  // The vocabulary frames (kind 3) and the first word of each.
  struct FrameVoc {
    size_t inizio;
    std::string parola;
  };
  std::vector<FrameVoc> frameVoc;
  for (size_t p = 8; p + 17 <= log.size();) {
    const uint32_t n = WBinario::LeggiU32(log.data() + p);
    if (log[p + 8] == 3) {
      WLettoreBinario l(std::string_view(log).substr(p + 9, n - 5));
      frameVoc.push_back({p, std::string(l.Stringa())});
    }
    p += n + 12;
  }
  ASSERT_GE(frameVoc.size(), 3u);
  // The older layout: the words' places dropped, version 1, hashed again.
  std::string vecchia = dir;
  {
    const uint32_t nParole = WBinario::LeggiU32(dir.data() + 24);
    vecchia.resize(vecchia.size() - 8 - 8 * size_t{nParole});
    vecchia[4] = 1;
    WBinario::U64(vecchia, WBinario::Hash64(vecchia));
  }
  struct Caso {
    std::string nome;
    std::string log, dir;
    std::string parolaGuasta;  // a word of the damaged frame ("" when none is)
  };
  std::vector<Caso> casi = {{"intatto", log, dir, ""}, {"directory di prima", log, vecchia, ""}};
  for (const size_t k : {size_t{0}, frameVoc.size() / 2, frameVoc.size() - 1}) {
    std::string l = log;
    const size_t dove = frameVoc[k].inizio + 9 + 1;  // inside the first word
    l[dove] = static_cast<char>(l[dove] ^ 0x20);
    casi.push_back({"vocabolario " + std::to_string(k), l, dir, frameVoc[k].parola});
  }
  for (const auto& caso : casi) {
    SCOPED_TRACE(caso.nome);
    const fs::path cartella = tmp / "prova";
    fs::remove_all(cartella);
    fs::create_directories(cartella);
    veltest::ScriviFile(cartella / "frasi.log", caso.log);
    veltest::ScriviFile(cartella / "frasi.dir", caso.dir);
    {
      WTestiFrase f(cartella);
      EXPECT_EQ(f.Conteggio(), c.testi.size());
      if (!caso.parolaGuasta.empty()) {
        // Found at the word's first reading: the cache starts over and answers for nothing.
        EXPECT_EQ(f.Ago({caso.parolaGuasta}), std::nullopt);
        EXPECT_EQ(f.Conteggio(), 0u);
        EXPECT_FALSE(fs::exists(cartella / "frasi.dir"));
        c.Controlla(f, false, 121);
        for (const auto& [id, t] : c.testi) f.Scrivi(id, f.Codifica(t));
      }
      EXPECT_GT(c.Controlla(f, true, 121), 100);
      // New words after the covered ones.
      f.Scrivi(121, f.Codifica(c.testi[121] = "parola nuova the meeting"));
      EXPECT_EQ(f.Contiene(121, {f.Ago({"parola", "nuova"})}), std::optional<bool>(true));
    }
    WTestiFrase f(cartella);
    EXPECT_GT(c.Controlla(f, true, 121), 100);
    c.testi.erase(121);
  }
}

INSTANTIATE_TEST_SUITE_P(Segmenti, WTestiFrasePairs, testing::Values(uint64_t{1} << 30, uint64_t{600}));

namespace {

// The log bytes "frasi.dir" covers (0 when there is none).
uint64_t CopertoDa(const fs::path& cartella) {
  if (!fs::exists(cartella / "frasi.dir")) return 0;
  const std::string d = veltest::LeggiFile(cartella / "frasi.dir");
  return d.size() >= 16 ? WBinario::LeggiU64(d.data() + 8) : 0;
}

struct OperazioneFrase {
  int32_t Id;
  std::string Oggetto, Testo;  // no words for the message when both are empty
};

}  // namespace

// Under a small memory budget the cache writes "frasi.dir" while messages are written, and codes
// new text against the words it covers: the answers, the keys coded with their notes and the
// files left are those of a cache without the budget (a directory written during the writes is
// the one a fresh cache writes for the same log), across a reopening; and a process killed after
// such a write loses nothing it had stored.
TEST(WTestiFrase, ABudgetWritesTheDirectoryDuringWritesAndChangesNothingElse) {
  const SogliaMinima soglia;
  struct Ripristina {
    size_t prima = WTestiFrase::MemoriaParole;
    ~Ripristina() { WTestiFrase::MemoriaParole = prima; }
  } ripristina;
  constexpr size_t kBudget = size_t{16} << 10;
  veltest::CartellaTemporanea tmp;
  std::mt19937 gen(777);
  // Common words, words met again now and then, and words of one message only.
  auto testo = [&](int32_t id) {
    std::string t;
    const int n = 8 + static_cast<int>(gen() % 30);
    for (int k = 0; k < n; ++k) {
      const unsigned r = gen() % 10;
      t += (r < 5   ? "w" + std::to_string(gen() % 50)
            : r < 8 ? "raro" + std::to_string(gen() % 3000)
                    : "sola" + std::to_string(id) + "x" + std::to_string(k)) +
           (k % 6 ? " " : ", ");
    }
    return t;
  };
  // Two sessions: new messages, some replaced or left without words; then, after reopening, more
  // of each, many of them covered by the directory.
  std::vector<OperazioneFrase> sessioni[2];
  for (int32_t id = 1; id <= 500; ++id) {
    sessioni[0].push_back({id, "oggetto " + std::to_string(id % 7), testo(id)});
    if (id % 9 == 0) sessioni[0].push_back({id - 5, "rifatto", testo(id + 1000)});
    if (id % 23 == 0) sessioni[0].push_back({id - 11, "", ""});
  }
  for (int32_t id = 501; id <= 700; ++id) {
    sessioni[1].push_back({id, "altro", testo(id)});
    if (id % 3 == 0) sessioni[1].push_back({id - 480, "di nuovo", testo(id + 2000)});
    if (id % 17 == 0) sessioni[1].push_back({id - 300, "", ""});
  }
  std::map<int32_t, std::string> vivi;  // what each message's words must answer
  auto applica = [&](WMailIndex& i, const OperazioneFrase& o) {
    if (o.Oggetto.empty() && o.Testo.empty()) {
      i.Aggiungi(o.Id, i.Vettore(DocFrase("x", "x")));
      vivi.erase(o.Id);
      return;
    }
    auto [chiavi, parole] = i.VettoreEParole(DocFrase(o.Oggetto, o.Testo), o.Oggetto, o.Testo);
    // A word's note (its term) kept beside covered words as beside new ones.
    ASSERT_EQ(chiavi, i.Vettore(DocFrase(o.Oggetto, o.Testo))) << o.Id;
    i.Aggiungi(o.Id, chiavi, parole);
    vivi[o.Id] = o.Oggetto + "\n" + o.Testo;
  };
  auto controlla = [&](WTestiFrase& f) {
    EXPECT_EQ(f.Conteggio(), vivi.size());
    std::vector<std::vector<std::string>> frasi = {{"w1", "w2"}, {"oggetto", "3"}, {"di", "nuovo"}};
    for (int k = 0; k < 12; ++k) {
      auto it = vivi.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(gen() % vivi.size()));
      const auto w = ParoleDi(it->second);
      const size_t p = gen() % (w.size() - 1);
      frasi.push_back({w[p], w[p + 1]});
    }
    for (const auto& frase : frasi)
      for (const auto& [id, t] : vivi)
        ASSERT_EQ(ContieneInCache(f, id, frase), std::optional<bool>(WMailIndex::ContieneFrase(t, frase)))
            << id << " " << frase[0] << " " << frase[1];
  };
  auto esegui = [&](const fs::path& cartella, size_t budget, bool verifica) {
    WTestiFrase::MemoriaParole = budget;
    vivi.clear();
    int scritture = 0, confrontate = 0;
    for (const auto& sessione : sessioni) {
      WMailIndex i(cartella);
      uint64_t coperto = CopertoDa(cartella);
      for (const auto& o : sessione) {
        applica(i, o);
        if (!verifica) continue;
        const uint64_t ora = CopertoDa(cartella);
        if (ora == coperto) continue;
        ++scritture;
        coperto = ora;
        if (ora != fs::file_size(cartella / "frasi.log")) continue;
        // Written just now for the whole log: what a fresh cache writes for it.
        const fs::path fresca = tmp / "fresca";
        fs::remove_all(fresca);
        fs::create_directories(fresca);
        fs::copy_file(cartella / "frasi.log", fresca / "frasi.log");
        {
          WTestiFrase f(fresca);
          EXPECT_EQ(f.Conteggio(), vivi.size());
        }
        EXPECT_TRUE(veltest::LeggiFile(fresca / "frasi.dir") == veltest::LeggiFile(cartella / "frasi.dir")) << o.Id;
        ++confrontate;
      }
      if (verifica) {
        controlla(i.Frasi());
      }
    }
    if (verifica) {
      EXPECT_GE(scritture, 6);
      EXPECT_GE(confrontate, 2);
    }
    WMailIndex i(cartella);
    controlla(i.Frasi());
  };
  esegui(tmp / "con", kBudget, true);
  esegui(tmp / "senza", size_t{1} << 30, false);
  EXPECT_GT(fs::file_size(tmp / "con" / "frasi.log"), 100000u);
  for (const char* file : {"frasi.log", "frasi.dir", "frasi.coppie"})
    EXPECT_TRUE(veltest::LeggiFile(tmp / "con" / file) == veltest::LeggiFile(tmp / "senza" / file)) << file;

  // Killed after directories were written mid-run: the log past the last one is read at the next
  // opening, and every message stored answers.
  const fs::path uccisa = tmp / "uccisa";
  const std::vector<OperazioneFrase> coda = {{901, "dopo", "scritte dopo la directory"}, {3, "", ""}};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WTestiFrase::MemoriaParole = kBudget;
    vivi.clear();
    auto* i = new WMailIndex(uccisa);
    for (const auto& o : sessioni[0]) applica(*i, o);
    for (const auto& o : coda) applica(*i, o);
    ::_exit(testing::Test::HasFailure() ? 1 : 0);
  }
  int stato = 0;
  ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
  ASSERT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0);
  const uint64_t coperto = CopertoDa(uccisa);
  EXPECT_GT(coperto, 0u);
  EXPECT_LT(coperto, fs::file_size(uccisa / "frasi.log"));
  vivi.clear();
  for (const auto& o : sessioni[0]) {
    if (o.Oggetto.empty() && o.Testo.empty())
      vivi.erase(o.Id);
    else
      vivi[o.Id] = o.Oggetto + "\n" + o.Testo;
  }
  vivi[901] = "dopo\nscritte dopo la directory";
  vivi.erase(3);
  WTestiFrase f(uccisa);
  controlla(f);
}

// A vocabulary large enough that the directory's slot table is written in several windows, grown
// again and again while messages are written (each growth fills a new table from the first word),
// with every other writing of "frasi.dir" failing at its rename: every word keeps its id, through
// the table after reopening too, phrases answer as the texts do, and the files end as those of a
// run without failures.
TEST(WTestiFrase, ATableGrownDuringWritesKeepsEveryWordThroughFailedWritings) {
  const SogliaMinima soglia;
  struct Ripristina {
    size_t prima = WTestiFrase::MemoriaParole;
    ~Ripristina() { WTestiFrase::MemoriaParole = prima; }
  } ripristina;
  WTestiFrase::MemoriaParole = size_t{16} << 10;
  veltest::CartellaTemporanea tmp;
  // 1,100 messages of 20 words of their own and a few shared ones: 22,000 words and more.
  std::map<int32_t, std::string> testi;
  for (int32_t id = 1; id <= 1100; ++id) {
    std::string t = "comune" + std::to_string(id % 13) + " inizio";
    for (int k = 0; k < 20; ++k) t += " u" + std::to_string(id) + "x" + std::to_string(k);
    testi[id] = t + " fine comune" + std::to_string(id % 7);
  }
  auto ids = [](const std::string& codifica) { return codifica.substr(8); };  // after the generation
  auto tabella = [](const fs::path& dir) {  // the slot count in the directory's head
    const std::string d = veltest::LeggiFile(dir);
    return d.size() >= 40 ? WBinario::LeggiU32(d.data() + 36) : 0u;
  };
  auto esegui = [&](const fs::path& cartella, bool guasti) {
    std::map<int32_t, std::string> codici;
    int rinomine = 0, fallite = 0;
    uint32_t posti = 0;
    {
      WOperazioniFile op;
      op.Rinomina = [&](const char* da, const char* a) {
        if (!std::string_view(a).ends_with("frasi.dir")) return ::rename(da, a);
        if (++rinomine % 2 == 0) {
          ++fallite;
          errno = EIO;
          return -1;
        }
        return ::rename(da, a);
      };
      op.Dormi = [](std::chrono::milliseconds) {};
      std::optional<WOperazioniFileDiProva> prova;
      if (guasti) prova.emplace(op);
      WTestiFrase f(cartella);
      for (const auto& [id, t] : testi) {
        const std::string c = f.Codifica(t);
        f.Scrivi(id, c);
        codici[id] = ids(c);
        if (fs::exists(cartella / "frasi.dir")) posti = std::max(posti, tabella(cartella / "frasi.dir"));
        if (id % 100 == 0) {
          // Words written long ago, and just now, code as they did.
          EXPECT_EQ(ids(f.Codifica(testi[id / 2])), codici[id / 2]) << id;
          EXPECT_EQ(ids(f.Codifica(t)), codici[id]) << id;
          for (const int32_t chi : {id / 3, id})
            EXPECT_EQ(ContieneInCache(f, chi, {"u" + std::to_string(chi) + "x3", "u" + std::to_string(chi) + "x4"}),
                      std::optional<bool>(true))
                << chi;
          EXPECT_EQ(ContieneInCache(f, id, {"u" + std::to_string(id) + "x4", "u" + std::to_string(id) + "x3"}),
                    std::optional<bool>(false));
        }
      }
    }
    if (guasti) {
      EXPECT_GE(fallite, 3);
      EXPECT_GE(rinomine - fallite, 3);
    }
    // More than one window of 16,384 slots.
    EXPECT_GE(std::max(posti, tabella(cartella / "frasi.dir")), 65536u);
    WTestiFrase f(cartella);
    EXPECT_EQ(f.Conteggio(), testi.size());
    for (const auto& [id, t] : testi) ASSERT_EQ(ids(f.Codifica(t)), codici[id]) << id;
    EXPECT_EQ(ContieneInCache(f, 777, {"u777x19", "fine"}), std::optional<bool>(true));
    EXPECT_EQ(ContieneInCache(f, 778, {"u777x19", "fine"}), std::optional<bool>(false));
  };
  esegui(tmp / "guasti", true);
  esegui(tmp / "senza", false);
  for (const char* file : {"frasi.log", "frasi.dir"})
    EXPECT_TRUE(veltest::LeggiFile(tmp / "guasti" / file) == veltest::LeggiFile(tmp / "senza" / file)) << file;
}

}  // namespace testi_frase_test
