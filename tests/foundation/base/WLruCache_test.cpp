/*
 * Checks a least-recently-used cache whose capacity limits the total weight of its entries rather
 * than their number. The single-threaded tests add and read keys in a fixed order, then compare
 * which keys survive and what the running total says. Without a weigher an entry counts as 1;
 * tests that pass Lunghezza measure string length, so their capacity is in bytes. The last test
 * drives one cache from eight threads and recounts the weights after they have been joined.
 */
#include "foundation/base/WLruCache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Cache = WLruCache<std::string, std::string>;

// Weigher for string values: "xxxx" weighs 4.
int64_t Lunghezza(const std::string& v) { return static_cast<int64_t>(v.size()); }

// Each step adds (+k), reads (?k) or checks (=k) a key; the table holds the keys left at the end.
TEST(WLruCache, TabellaDegliSfratti) {
  // With capacity 3 and weight 1 per entry, the fourth distinct key pushes one out. In the first
  // row the order after "?a" is b, c, a from oldest to newest, so "+d" evicts "b".
  struct Caso {
    const char* nome;
    std::vector<std::string> passi;
    std::vector<std::string> presenti;
    std::vector<std::string> assenti;
  } casi[] = {
      {"la lettura protegge", {"+a", "+b", "+c", "?a", "+d"}, {"a", "c", "d"}, {"b"}},
      {"senza letture esce il primo", {"+a", "+b", "+c", "+d"}, {"b", "c", "d"}, {"a"}},
      {"Contiene non protegge", {"+a", "+b", "+c", "=a", "+d"}, {"b", "c", "d"}, {"a"}},
      {"sostituire rinfresca", {"+a", "+b", "+c", "+a", "+d"}, {"a", "c", "d"}, {"b"}},
      {"lettura mancata non cambia nulla", {"+a", "+b", "+c", "?z", "+d"}, {"b", "c", "d"}, {"a", "z"}},
  };
  for (const auto& c : casi) {
    // A fresh cache per row keeps one row's recency order from leaking into the next.
    Cache cache(3);
    for (const auto& p : c.passi) {
      const std::string k = p.substr(1);
      std::string v;
      if (p[0] == '+') {
        EXPECT_TRUE(cache.Aggiungi(k, "v" + k)) << c.nome;
      } else if (p[0] == '?') {
        (void)cache.TryGet(k, v);
      } else {
        EXPECT_TRUE(cache.Contiene(k)) << c.nome;
      }
    }
    // Contiene does not refresh an entry, so these checks cannot change the outcome of the ones
    // after them.
    for (const auto& k : c.presenti) EXPECT_TRUE(cache.Contiene(k)) << c.nome << " " << k;
    for (const auto& k : c.assenti) EXPECT_FALSE(cache.Contiene(k)) << c.nome << " " << k;
    EXPECT_EQ(cache.PesoTotale(), static_cast<int64_t>(c.presenti.size())) << c.nome;
  }
}

TEST(WLruCache, LetturaERisultatoVuoto) {
  Cache cache(2);
  cache.Aggiungi("a", "uno");
  // The output starts non-empty so that a miss can be seen to clear it, not merely leave it alone.
  std::string v = "prima";
  EXPECT_TRUE(cache.TryGet("a", v));
  EXPECT_EQ(v, "uno");
  EXPECT_FALSE(cache.TryGet("b", v));
  EXPECT_EQ(v, "");
  cache.Svuota();
  v = "prima";
  EXPECT_FALSE(cache.TryGet("a", v));
  EXPECT_EQ(v, "");
  EXPECT_EQ(cache.PesoTotale(), 0);
  EXPECT_EQ(cache.Conteggio(), 0u);
}

TEST(WLruCache, SostituzioneAggiornaIlPeso) {
  Cache cache(10, Lunghezza);
  EXPECT_TRUE(cache.Aggiungi("a", "xxxx"));
  EXPECT_TRUE(cache.Aggiungi("b", "yyyy"));
  EXPECT_EQ(cache.PesoTotale(), 8);
  // The old weight (4) leaves before the new one (6) arrives: 4 + 6 = 10 fits, nothing is evicted.
  EXPECT_TRUE(cache.Aggiungi("a", "xxxxxx"));
  EXPECT_EQ(cache.PesoTotale(), 10);
  EXPECT_TRUE(cache.Contiene("b"));
  // Now "b" is the least recent: growing "a" to 7 pushes it out.
  EXPECT_TRUE(cache.Aggiungi("a", "xxxxxxx"));
  EXPECT_EQ(cache.PesoTotale(), 7);
  EXPECT_FALSE(cache.Contiene("b"));
}

TEST(WLruCache, ValoreTroppoPesante) {
  Cache cache(5, Lunghezza);
  EXPECT_TRUE(cache.Aggiungi("a", "abc"));
  EXPECT_TRUE(cache.Aggiungi("b", "z"));
  // Six bytes can never fit in five, so the add reports false, and the old value of "a" is dropped
  // instead of being served as if it were current. "b" is not evicted for a value that is refused.
  EXPECT_FALSE(cache.Aggiungi("a", "abcdef"));
  EXPECT_FALSE(cache.Contiene("a"));  // the earlier entry is gone too
  EXPECT_TRUE(cache.Contiene("b"));
  EXPECT_EQ(cache.PesoTotale(), 1);
  EXPECT_TRUE(cache.Aggiungi("c", "abcde"));  // exactly the capacity fits, evicting the rest
  EXPECT_FALSE(cache.Contiene("b"));
  EXPECT_EQ(cache.PesoTotale(), 5);
}

TEST(WLruCache, PesoNulloONegativo) {
  // The value is its own weight. Key 1 fills the capacity of 1; after it odd keys weigh 0 and even
  // keys -5. The total must stay 1, so a negative weight counts as 0: summing the 24 negative ones
  // would give -119 and let later entries exceed the real limit.
  WLruCache<int, int> cache(1, [](const int& v) -> int64_t { return v; });
  EXPECT_TRUE(cache.Aggiungi(1, 1));
  for (int k = 2; k < 50; ++k) EXPECT_TRUE(cache.Aggiungi(k, k % 2 ? 0 : -5));
  for (int k = 1; k < 50; ++k) EXPECT_TRUE(cache.Contiene(k)) << k;
  EXPECT_EQ(cache.PesoTotale(), 1);
  EXPECT_EQ(cache.Conteggio(), 49u);
}

TEST(WLruCache, CapacitaNonValida) {
  for (int64_t c : {int64_t{0}, int64_t{-1}}) {
    try {
      Cache cache(c);
      FAIL() << c;
    } catch (const WFuoriIntervallo& e) {
      EXPECT_NE(std::string(e.Messaggio()).find("capacita"), std::string::npos);
    }
  }
}

// Hash and equality must agree: keys that compare equal have to hash alike, so both fold case byte
// by byte. The cast to unsigned char is needed because tolower is undefined for negative values
// other than EOF.
struct HashSenzaMaiuscole {
  size_t operator()(const std::string& s) const {
    std::string l;
    for (char c : s) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return std::hash<std::string>()(l);
  }
};
struct UgualeSenzaMaiuscole {
  bool operator()(const std::string& a, const std::string& b) const {
    // Besides being quick, the length test keeps b[i] in range in the loop.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
        return false;
    return true;
  }
};

TEST(WLruCache, ConfrontoDelleChiaviDato) {
  WLruCache<std::string, int, HashSenzaMaiuscole, UgualeSenzaMaiuscole> cache(2);
  cache.Aggiungi("Posta", 1);
  cache.Aggiungi("POSTA", 2);
  int v = 0;
  EXPECT_TRUE(cache.TryGet("posta", v));
  EXPECT_EQ(v, 2);
  EXPECT_EQ(cache.Conteggio(), 1u);
}

TEST(WLruCache, IValoriSfrattatiSonoRilasciati) {
  WLruCache<int, std::shared_ptr<int>> cache(2);
  auto uno = std::make_shared<int>(1);
  std::weak_ptr<int> guarda = uno;
  // Moving the pointer in leaves the test with no strong reference, so the weak one expires only
  // if the eviction caused by key 3 destroys the stored value.
  cache.Aggiungi(1, std::move(uno));
  cache.Aggiungi(2, std::make_shared<int>(2));
  cache.Aggiungi(3, std::make_shared<int>(3));
  EXPECT_TRUE(guarda.expired());
}

// Many threads on a small key space. Every hit must return the value stored for that key, and the
// totals must stay within the capacity. Run under ThreadSanitizer as well (-DVELASTRO_TSAN=ON).
TEST(WLruCache, UsoConcorrente) {
  // The values of keys 0 to 62 weigh 367 in total, more than 200, so evictions do happen during
  // the run.
  constexpr int64_t kCapacita = 200;
  WLruCache<int, std::string> cache(kCapacita, [](const std::string& v) { return static_cast<int64_t>(v.size()); });
  std::atomic<bool> errore{false};
  std::atomic<int> colpi{0};
  std::vector<std::thread> fili;
  for (int t = 0; t < 8; ++t) {
    fili.emplace_back([&, t] {
      // A fixed seed per thread repeats that thread's random choices; the interleaving still
      // varies.
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < 20000; ++i) {
        const int k = static_cast<int>(rng() % 64);
        // The value depends on the key alone, so a reader can rebuild what it should see without
        // sharing data with the writers. Key 63 gets 11 + 300 = 311 bytes, above the capacity.
        const std::string atteso(static_cast<size_t>(k % 13 + (k == 63 ? 300 : 0)), static_cast<char>('a' + k % 26));
        switch (rng() % 10) {
          case 0: case 1: case 2: cache.Aggiungi(k, atteso); break;
          case 9: if (i % 1000 == 0) cache.Svuota(); else (void)cache.Contiene(k); break;
          default: {
            std::string v;
            if (cache.TryGet(k, v)) {
              ++colpi;
              if (v != atteso) errore = true;
            }
          }
        }
        // Read while other threads are working, so the limit must hold at each moment a caller can
        // observe, not just at the end.
        if (cache.PesoTotale() > kCapacita) errore = true;
      }
    });
  }
  for (auto& f : fili) f.join();
  EXPECT_FALSE(errore.load());
  // Without a single hit the comparison of values would have tested nothing.
  EXPECT_GT(colpi.load(), 0);
  EXPECT_FALSE(cache.Contiene(63));  // heavier than the capacity: never stored
  // With the threads joined, the weights found by reading must add up to the total the cache kept
  // through adds, evictions and clears.
  int64_t somma = 0;
  for (int k = 0; k < 64; ++k) {
    std::string v;
    if (cache.TryGet(k, v)) somma += static_cast<int64_t>(v.size());
  }
  EXPECT_EQ(somma, cache.PesoTotale());
}

}  // namespace
