/*
 * Checks the sorted id lists of the mail index from the bytes up: keys and varints, lists coded as
 * deltas, set operations on decoded lists, the byte buffer, and last the list edited in its coded
 * form. Fixed bytes pin the coding down; after that WPostings::Codifica is the reference for an
 * edited list's bytes and a std::set for its ids. A coded list needs ids above zero and strictly
 * increasing.
 */
#include "mail/index/WPostings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "foundation/base/WErrore.h"

namespace {

std::vector<uint8_t> B(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

TEST(WIndexKey, Make) {
  // The field sits in the two low bits and the term id above them: 5 * 4 + 2 = 22 for Oggetto.
  EXPECT_EQ(WIndexKey::Make(0x3FFFFFFF, WMailField::Corpo), 0xFFFFFFFFu);
  EXPECT_EQ(WIndexKey::Make(5, WMailField::Oggetto), 22u);
  EXPECT_EQ(WIndexKey::Make(0, WMailField::Mittente), 0u);
  try {
    // This id shifted by two bits would need a 33rd; cut to 32 bits it would give 0, the key of
    // term 0 in the same field.
    WIndexKey::Make(0x40000000, WMailField::Mittente);
    FAIL();
  } catch (const WFuoriIntervallo& e) {
    EXPECT_EQ(e.Messaggio(), "termId oltre 2^30 - 1");
  }
}

TEST(WPostings, VarintGolden) {
  struct Caso {
    uint32_t valore;
    std::vector<uint8_t> byte;
  };
  // Seven bits a byte, lowest first, with the top bit set on each byte but the last: 127 fits one
  // byte, 128 gives 0x80 0x01. A full 32-bit value takes five, the last holding its top four bits.
  const Caso casi[] = {{0, B({0x00})},
                       {127, B({0x7F})},
                       {128, B({0x80, 0x01})},
                       {16383, B({0xFF, 0x7F})},
                       {16384, B({0x80, 0x80, 0x01})},
                       {0xFFFFFFFF, B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F})}};
  for (const auto& c : casi) {
    uint8_t buf[5];
    size_t pos = 0;
    WPostings::ScriviVarint(buf, 5, pos, c.valore);
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + pos), c.byte) << c.valore;
    size_t r = 0;
    EXPECT_EQ(WPostings::LeggiVarint(c.byte.data(), c.byte.size(), r), c.valore);
    EXPECT_EQ(r, c.byte.size());
  }
}

TEST(WPostings, VarintFailures) {
  // The fifth byte still asks for another, more than a 32-bit value can need, so this is bad data
  // and not a read past the end.
  const auto lungo = B({0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
  size_t pos = 0;
  try {
    WPostings::LeggiVarint(lungo.data(), lungo.size(), pos);
    FAIL();
  } catch (const WDatiNonValidi& e) {
    EXPECT_EQ(e.Messaggio(), "varint troppo lungo");
  }
  const auto tronco = B({0x05, 0x80});
  pos = 1;
  EXPECT_THROW(WPostings::LeggiVarint(tronco.data(), tronco.size(), pos), WFuoriIntervallo);
  uint8_t buf[2];
  pos = 0;
  EXPECT_THROW(WPostings::ScriviVarint(buf, 2, pos, 16384), WFuoriIntervallo);
}

TEST(WPostings, DeltaCodingGolden) {
  const std::vector<int32_t> ids = {5, 7, 300};
  // The deltas are 5, 2 and 293. The last is 2 * 128 + 37: 37 with the continuation bit is 0xA5,
  // and 0x02 follows.
  EXPECT_EQ(WPostings::Codifica(ids), B({0x05, 0x02, 0xA5, 0x02}));
  const auto b = B({0x05, 0x02, 0xA5, 0x02});
  EXPECT_EQ(WPostings::Decodifica(b.data(), b.size(), 3), ids);
  // The first id is counted from 0, so a leading 0 would be a zero delta just as a repeated id
  // would.
  for (const std::vector<int32_t>& male : {std::vector<int32_t>{5, 5}, {0, 1}, {3, 2}}) {
    try {
      WPostings::Codifica(male);
      FAIL();
    } catch (const WArgomentoNonValido& e) {
      EXPECT_EQ(e.Messaggio(), "id non crescenti");
    }
  }
  EXPECT_TRUE(WPostings::Codifica({}).empty());
}

TEST(WPostings, GallopSwitchesAtRatio32) {
  std::vector<int32_t> uno = {20};
  std::vector<int32_t> b32, b31;
  for (int i = 1; i <= 32; ++i) b32.push_back(i);
  for (int i = 1; i <= 31; ++i) b31.push_back(i);
  EXPECT_TRUE(WPostings::Galoppa(uno.size(), b32.size()));
  EXPECT_TRUE(WPostings::Galoppa(b32.size(), uno.size()));
  EXPECT_FALSE(WPostings::Galoppa(uno.size(), b31.size()));
  EXPECT_FALSE(WPostings::Galoppa(0, 100));
  EXPECT_EQ(WPostings::Interseca(uno, b32), (std::vector<int32_t>{20}));
  EXPECT_EQ(WPostings::Interseca(b31, uno), (std::vector<int32_t>{20}));
  EXPECT_EQ(WPostings::UnisciTutti({{1, 3, 5}, {2, 3}, {5, 6}}), (std::vector<int32_t>{1, 2, 3, 5, 6}));
  EXPECT_TRUE(WPostings::UnisciTutti({}).empty());
}

// The algebra against std::set on random lists of very different lengths, on both sides of the
// gallop switch.
TEST(WPostings, AlgebraMatchesNaiveReference) {
  std::mt19937 rng(12345);
  // The set gives sorted, distinct ids. The loop also stops at massimo ids: asking for 5000 under
  // a maximum of 200 gives all 200 and would otherwise never end.
  auto lista = [&](size_t n, int massimo) {
    std::set<int32_t> s;
    std::uniform_int_distribution<int32_t> d(1, massimo);
    while (s.size() < n && s.size() < static_cast<size_t>(massimo)) s.insert(d(rng));
    return std::vector<int32_t>(s.begin(), s.end());
  };
  const size_t lunghezze[] = {0, 1, 2, 3, 7, 31, 32, 33, 64, 100, 1000, 5000};
  int galoppi = 0;
  for (int giro = 0; giro < 6; ++giro)
    for (size_t la : lunghezze)
      for (size_t lb : lunghezze) {
        const int massimo = giro % 2 ? 200 : 100000;
        const auto a = lista(la, massimo);
        const auto b = lista(lb, massimo);
        std::vector<int32_t> inter, uni, diff;
        std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(inter));
        std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(uni));
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(diff));
        SCOPED_TRACE(testing::Message() << la << " x " << lb << " max " << massimo);
        // Counted so that the test fails if no pair of lengths reaches the gallop ratio, as 1 x 32
        // does.
        galoppi += WPostings::Galoppa(a.size(), b.size());
        EXPECT_EQ(WPostings::Interseca(a, b), inter);
        EXPECT_EQ(WPostings::Interseca(b, a), inter);
        EXPECT_EQ(WPostings::Unisci(a, b), uni);
        EXPECT_EQ(WPostings::Sottrai(a, b), diff);
        const auto c = lista(la / 2 + 1, massimo);
        std::set<int32_t> tutti(a.begin(), a.end());
        tutti.insert(b.begin(), b.end());
        tutti.insert(c.begin(), c.end());
        EXPECT_EQ(WPostings::UnisciTutti({a, b, c}), std::vector<int32_t>(tutti.begin(), tutti.end()));
        const auto coded = WPostings::Codifica(a);
        EXPECT_EQ(WPostings::Decodifica(coded.data(), coded.size(), static_cast<int32_t>(a.size())), a);
      }
  EXPECT_GT(galoppi, 0);
}

// The bytes stay as they were across the move between the room in place and an allocation, in
// both directions, and copies and moves keep them whichever room they are in.
TEST(WBytePosting, KeepsItsBytesAcrossTheInlineBound) {
  WBytePosting b;
  std::vector<uint8_t> rif;
  for (const size_t n : {size_t{5}, size_t{8}, size_t{9}, size_t{40}, size_t{12}, size_t{3}, size_t{0}, size_t{30}}) {
    SCOPED_TRACE(n);
    const size_t prima = rif.size();
    b.resize(n);
    rif.resize(n);
    // Runs only when the size grew. Going from 0 to 30 passes over places that held bytes before,
    // and these must read as zero until they are filled.
    for (size_t i = prima; i < n; ++i) {
      EXPECT_EQ(b[i], 0) << "grown bytes are zero";
      b[i] = rif[i] = static_cast<uint8_t>(i * 7 + n);
    }
    ASSERT_EQ(std::vector<uint8_t>(b.begin(), b.end()), rif);
    const WBytePosting copia(b);
    WBytePosting daSpostare(b), daAssegnare(b);
    const WBytePosting spostata(std::move(daSpostare));
    // Both targets already hold bytes, 20 and 3 of them, so assignment has to replace contents and
    // size.
    WBytePosting assegnata(20), spostataSopra(3);
    assegnata = copia;
    spostataSopra = std::move(daAssegnare);
    EXPECT_EQ(std::vector<uint8_t>(spostataSopra.begin(), spostataSopra.end()), rif);
    EXPECT_EQ(std::vector<uint8_t>(copia.begin(), copia.end()), rif);
    EXPECT_EQ(std::vector<uint8_t>(spostata.begin(), spostata.end()), rif);
    EXPECT_EQ(std::vector<uint8_t>(assegnata.begin(), assegnata.end()), rif);
  }
}

TEST(WElencoPosting, GrowsAndShrinks) {
  WElencoPosting e;
  EXPECT_EQ(e.Byte.size(), 8u);
  e.Aggiungi(10);
  e.Aggiungi(20);
  // 15 splits the delta of 20, so 10, 10 becomes 10, 5, 5; the second 15 changes nothing.
  e.Aggiungi(15);
  e.Aggiungi(15);
  EXPECT_EQ(e.Decodifica(), (std::vector<int32_t>{10, 15, 20}));
  EXPECT_EQ(e.Ultimo, 20);
  EXPECT_EQ(e.Conteggio, 3);
  e.Rimuovi(20);
  EXPECT_EQ(e.Ultimo, 15);
  e.Rimuovi(99);
  EXPECT_EQ(e.Conteggio, 2);
  e.Rimuovi(10);
  e.Rimuovi(15);
  EXPECT_EQ(e.Conteggio, 0);
  EXPECT_EQ(e.Ultimo, 0);
  EXPECT_EQ(e.Usati, 0);
  EXPECT_EQ(e.Byte.size(), 8u);
}

// Late ids split the delta that spans them, whatever its width; ids already present change nothing.
TEST(WElencoPosting, LateIdsSplitTheirDelta) {
  const int32_t grande = 1 << 28;  // a five-byte delta
  const std::vector<int32_t> inizio = {3, grande, grande + 5};
  // With grande + 4 and then grande + 1, the last delta of 5 becomes 4, 1 and then 1, 3, 1. Ids 1
  // and 2 split the first delta, counted from 0, into three of 1.
  const struct {
    std::vector<int32_t> aggiunti;
  } casi[] = {{{1 << 27}}, {{grande + 4, grande + 1}}, {{1, 2}}, {{3, grande, grande + 5}}, {{4, grande - 1, grande - 2}}};
  for (const auto& c : casi) {
    WElencoPosting e;
    std::set<int32_t> rif(inizio.begin(), inizio.end());
    for (const int32_t id : inizio) e.Aggiungi(id);
    for (const int32_t id : c.aggiunti) {
      e.Aggiungi(id);
      rif.insert(id);
    }
    const std::vector<int32_t> atteso(rif.begin(), rif.end());
    EXPECT_EQ(e.Decodifica(), atteso);
    EXPECT_EQ(e.Conteggio, static_cast<int32_t>(atteso.size()));
    // Late ids must leave the same bytes as coding all ids afresh. Byte may have room to spare, so
    // only its first Usati bytes count.
    EXPECT_EQ(std::vector<uint8_t>(e.Byte.begin(), e.Byte.begin() + e.Usati), WPostings::Codifica(atteso));
  }
}

// A list whose first ids stay in a snapshot's bytes: a late id among them moves into the list's own
// bytes only the prefix's ids above it (the bytes left in place are the prefix's first ones), a
// duplicate changes nothing, and the whole coding is the plain coding of every id.
TEST(WElencoPosting, LateIdsInThePrefixMoveOnlyItsTail) {
  std::vector<int32_t> base;
  for (int32_t id = 3; id <= 3000; id += 3) base.push_back(id);
  // A thousand ids, each 3 above the one before, give a prefix of 1000 single-byte deltas.
  const std::vector<uint8_t> prefisso = WPostings::Codifica(base);
  const struct Caso {
    const char* nome;
    std::vector<int32_t> aggiunti;
    bool prefissoResta;  // the prefix still holds most of its bytes
  } casi[] = {
      {"vicino alla fine", {2999, 2995, 3003, 2998}, true},
      {"doppione", {2997, 3000, 3}, false},
      {"sotto il primo", {1}, false},
      {"nel mezzo, poi dopo", {1501, 3010, 3005}, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    WElencoPosting e;
    e.ImpostaPrefisso(prefisso.data(), static_cast<int32_t>(prefisso.size()), static_cast<int32_t>(base.size()), base.back());
    e.Aggiungi(3001);  // one id of its own first, as a pass adds before a late one comes
    std::set<int32_t> rif(base.begin(), base.end());
    rif.insert(3001);
    for (const int32_t id : c.aggiunti) {
      e.Aggiungi(id);
      rif.insert(id);
    }
    const std::vector<int32_t> atteso(rif.begin(), rif.end());
    EXPECT_EQ(e.Decodifica(), atteso);
    EXPECT_EQ(e.Conteggio, static_cast<int32_t>(atteso.size()));
    EXPECT_EQ(e.Ultimo, atteso.back());
    // The list's own bytes go on from the prefix's last id, so the two stretches joined must read
    // as one coding.
    std::vector<uint8_t> tutto(e.ByteDelPrefisso().begin(), e.ByteDelPrefisso().end());
    tutto.insert(tutto.end(), e.ByteInPropri().begin(), e.ByteInPropri().end());
    EXPECT_EQ(tutto, WPostings::Codifica(atteso));
    if (c.prefissoResta) {
      // Near the end, 2995 is the lowest late id, and only 2997 and 3000 lie above it in the
      // prefix. Their two bytes leave and 998 stay, above the bound of 992.
      EXPECT_GT(e.PrefissoUsati, static_cast<int32_t>(prefisso.size()) - 8);
      EXPECT_TRUE(std::equal(e.ByteDelPrefisso().begin(), e.ByteDelPrefisso().end(), prefisso.begin()));
    }
  }
}

TEST(WElencoPosting, AppendsMatchTheCoding) {
  std::mt19937 rng(7);
  WElencoPosting e;
  std::set<int32_t> rif;
  std::uniform_int_distribution<int32_t> d(1, 1 << 24);
  for (int i = 0; i < 3000; ++i) {
    // The first 2000 ids are appended, each 1 to 500 above the largest; the rest fall anywhere up
    // to 2^24 and may append, split a delta or repeat an id.
    const int32_t id = i < 2000 ? (rif.empty() ? 1 : *rif.rbegin() + d(rng) % 500 + 1) : d(rng);
    e.Aggiungi(id);
    rif.insert(id);
    if (i % 97 == 0) {
      // Removing from the middle joins two deltas into one. At i = 0 the only id goes, so i = 1
      // finds the list empty and starts from 1 again.
      const int32_t via = *std::next(rif.begin(), static_cast<long>(rif.size() / 2));
      e.Rimuovi(via);
      rif.erase(via);
    }
  }
  const std::vector<int32_t> atteso(rif.begin(), rif.end());
  EXPECT_EQ(e.Decodifica(), atteso);
  EXPECT_EQ(std::vector<uint8_t>(e.Byte.begin(), e.Byte.begin() + e.Usati), WPostings::Codifica(atteso));
  EXPECT_EQ(e.Ultimo, atteso.back());
}

}  // namespace
