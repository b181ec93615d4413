#include "mail/archive/WMailTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sys/wait.h>
#include <unistd.h>
#include <random>
#include <thread>

#include "foundation/base/WErrore.h"
#include "foundation/base/WScritturaAtomica.h"
#include "foundation/base/WTempo.h"
#include "mail/archive/WBinario.h"
#include "tests/mail/archive/ByteTest.h"
#include "tests/support/VelTest.h"

using bytetest::FnvRiferimento;
using bytetest::Hex;
using bytetest::Le32;
using bytetest::ToHex;

namespace {

// A frame as the log's table lays it out: int32 n, kind, payload, FNV-1a over kind and payload.
std::string FrameAtteso(uint8_t tipo, const std::string& payload) {
  std::string corpo = std::string(1, static_cast<char>(tipo)) + payload;
  return Le32(static_cast<uint32_t>(payload.size())) + corpo + Le32(FnvRiferimento(corpo));
}

const std::string kIntestazione = Hex("57 4D 54 42 01 00 00 00");

// The columns a record should have, its folder's name beside them (numbers differ between tables).
std::pair<WColonnaRecord, std::string> ColonnaAttesa(const WMailRecord& r) {
  WColonnaRecord c;
  c.Id = r.Id;
  c.Flag = r.Flag;
  c.ConData = r.Data.has_value();
  c.DataUtc = r.Data ? r.Data->UtcTicks() : 0;
  c.ConA = r.A.has_value();
  c.Dimensione = r.Dimensione;
  c.ModificaTick = r.ModificaTick;
  return {c, r.Cartella};
}

// Every record's columns, read through the columns and through the records; ascending ids.
void ColonneComeIRecord(const WMailTable& t, const std::vector<WMailRecord>& record) {
  std::vector<std::pair<WColonnaRecord, std::string>> viste, attese;
  t.PerOgniColonna([&](const WColonnaRecord& c, std::string_view cartella) {
    viste.emplace_back(c, std::string(cartella));
    viste.back().first.Cartella = 0;
  });
  for (const auto& r : record) attese.push_back(ColonnaAttesa(r));
  std::sort(attese.begin(), attese.end(), [](const auto& a, const auto& b) { return a.first.Id < b.first.Id; });
  ASSERT_EQ(viste.size(), attese.size());
  for (size_t i = 0; i < viste.size(); ++i) {
    EXPECT_EQ(viste[i], attese[i]) << "record " << attese[i].first.Id;
    const auto una = t.Colonna(attese[i].first.Id);
    ASSERT_TRUE(una);
    EXPECT_EQ(una->DataUtc, attese[i].first.DataUtc);
  }
  // By ids: in the order given, unknown ones passed over.
  if (attese.size() >= 2) {
    const std::vector<int32_t> ids = {attese.back().first.Id, -5, attese.front().first.Id, 1 << 30};
    std::vector<int32_t> visti;
    t.PerOgniColonna(ids, [&](const WColonnaRecord& c, std::string_view) { visti.push_back(c.Id); });
    EXPECT_EQ(visti, (std::vector<int32_t>{attese.back().first.Id, attese.front().first.Id}));
  }
}

WMailRecord Esempio() {
  WMailRecord r;
  r.Id = 42;
  r.Uid = 812;
  // 2024-03-01T10:00:00+01:00
  r.Data = WDataOraOffset{WTempo::Ticks({2024, 3, 1, 10, 0, 0, 0}), 60};
  r.Dimensione = 1234;
  r.ModificaTick = 638448444000000000;
  r.Flag = WMailFlags::Letto | WMailFlags::Contrassegnato;
  r.Cartella = "Posta/Lavoro";
  r.Da = "Anna <a@b.it>";
  r.Oggetto = "Ciao \xC3\xA8";
  r.MessageId = "x@y";
  r.Etichette = {"rosso"};
  return r;
}

// The payload of Esempio(), field by field from the record layout.
const std::string kPayloadEsempio = Hex(
    "2A 00 00 00"                  // Id 42
    "2C 03 00 00"                  // Uid 812
    "80 E6 3D F9 8D 01 00 00"      // 1709283600000 ms = 2024-03-01T09:00:00Z
    "3C 00"                        // offset +60 minutes
    "D2 04 00 00 00 00 00 00"      // Dimensione 1234
    "00 58 05 28 7A 39 DC 08"      // ModificaTick
    "05 00 00 00"                  // Letto | Contrassegnato
    "0C 50 6F 73 74 61 2F 4C 61 76 6F 72 6F"  // "Posta/Lavoro"
    "0D 41 6E 6E 61 20 3C 61 40 62 2E 69 74 3E"  // "Anna <a@b.it>"
    "07 43 69 61 6F 20 C3 A8"      // "Ciao è"
    "03 78 40 79"                  // "x@y"
    "01 00"                        // A = nothing, written because there are labels
    "01 05 72 6F 73 73 6F");       // one label "rosso"

TEST(WMailTable, GoldenBytes) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / ".wmail/tabella.log";
  {
    WMailTable t(p);
    t.Scrivi(Esempio());
    t.Elimina(42);
  }
  const std::string atteso =
      kIntestazione + FrameAtteso(1, kPayloadEsempio) + FrameAtteso(2, Hex("2A 00 00 00"));
  EXPECT_EQ(ToHex(veltest::LeggiFile(p)), ToHex(atteso));
}

TEST(WMailTable, OptionalFieldsAndDates) {
  WMailRecord r;
  r.Id = 7;
  // Without A and labels: fields 12 and 13 are left out; without Data: -2^63 and offset 0.
  const std::string p = WMailTable::CodificaRecord(r);
  EXPECT_EQ(ToHex(p), ToHex(Hex("07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 80 00 00"
                                "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                                "00 00 00 00")));
  auto back = WMailTable::DecodificaRecord(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, r);
  EXPECT_FALSE(back->A);
  EXPECT_FALSE(back->Data);

  r.A = "";  // known and empty is not nothing
  back = WMailTable::DecodificaRecord(WMailTable::CodificaRecord(r));
  ASSERT_TRUE(back && back->A);
  EXPECT_EQ(*back->A, "");

  const auto e = WMailTable::DecodificaRecord(kPayloadEsempio);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, Esempio());
  EXPECT_FALSE(e->A);
  EXPECT_EQ(e->Data->OffsetMinuti, 60);
  EXPECT_EQ(e->Data->Ticks, WTempo::Ticks({2024, 3, 1, 10, 0, 0, 0}));
}

TEST(WMailTable, UndecodablePayloadsGiveNothing) {
  EXPECT_FALSE(WMailTable::DecodificaRecord(kPayloadEsempio.substr(0, 40)));
  std::string fuso = kPayloadEsempio;
  fuso[16] = static_cast<char>(0x50);  // offset 0x0350 minutes, beyond 14 hours
  fuso[17] = static_cast<char>(0x03);
  EXPECT_FALSE(WMailTable::DecodificaRecord(fuso));
  std::string etichette = kPayloadEsempio;
  etichette[etichette.size() - 6] = 0x09;  // nine labels announced, one present
  EXPECT_FALSE(WMailTable::DecodificaRecord(etichette));
}

TEST(WMailTable, UnstorableDateIsRefusedBeforeWriting) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  WMailTable t(p);
  WMailRecord r = Esempio();
  r.Data->OffsetMinuti = 900;
  EXPECT_THROW(t.Scrivi(r), WArgomentoNonValido);
  EXPECT_EQ(t.Conteggio(), 0);
  t.Scrivi(Esempio());  // later frames stay readable
  t.Dispose();
  EXPECT_EQ(WMailTable(p).Trova(42), Esempio());
}

// A batch is the frames of its records in order, in one append: the same bytes as one write each;
// an unstorable record anywhere in it writes none of them.
// The ids written with a UID since opening: by a single write and a batch, once however often the
// record is written again, still named after it took another UID or was removed (its record tells),
// and none of the records an earlier opening wrote.
TEST(WMailTable, IdsWrittenWithAUidSinceOpening) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "uid.log";
  auto conUid = [](int32_t id, uint32_t uid) {
    WMailRecord r = Esempio();
    r.Id = id;
    r.Uid = uid;
    return r;
  };
  {
    WMailTable t(p);
    t.Scrivi(conUid(1, 7));
    t.ScriviTutti(std::vector<WMailRecord>{conUid(5, 7), conUid(3, 8), conUid(4, 0)});
    t.Scrivi(conUid(1, 7));
    t.Scrivi(conUid(2, 7));
    t.Scrivi(conUid(2, 9));
    t.Elimina(5);
    EXPECT_EQ(t.IdScrittiConUid(7), (std::vector<int32_t>{1, 2, 5}));
    EXPECT_EQ(t.IdScrittiConUid(8), std::vector<int32_t>{3});
    EXPECT_EQ(t.IdScrittiConUid(9), std::vector<int32_t>{2});
    EXPECT_TRUE(t.IdScrittiConUid(0).empty());
    EXPECT_TRUE(t.IdScrittiConUid(10).empty());
  }
  WMailTable t(p);
  EXPECT_EQ(t.Conteggio(), 4);
  EXPECT_TRUE(t.IdScrittiConUid(7).empty());
  t.Scrivi(conUid(3, 7));
  EXPECT_EQ(t.IdScrittiConUid(7), std::vector<int32_t>{3});
  // A long pull: the table remembers a bounded number and says when it forgot some.
  EXPECT_TRUE(t.ScrittiConUidTutti());
  std::vector<WMailRecord> pull;
  for (int32_t i = 0; i < 5000; ++i) pull.push_back(conUid(10 + i, static_cast<uint32_t>(100 + i)));
  t.ScriviTutti(pull);
  EXPECT_FALSE(t.ScrittiConUidTutti());
  EXPECT_EQ(t.IdScrittiConUid(100 + 4999), std::vector<int32_t>{10 + 4999});
}

TEST(WMailTable, BatchWritesTheFramesOfSeparateWrites) {
  veltest::CartellaTemporanea tmp;
  std::vector<WMailRecord> lotto;
  for (int id = 1; id <= 3; ++id) {
    WMailRecord r = Esempio();
    r.Id = id;
    r.Flag = id == 2 ? WMailFlags::Nessuno : WMailFlags::Letto;
    lotto.push_back(r);
  }
  const auto p = tmp / "lotto.log";
  const auto q = tmp / "uno.log";
  {
    WMailTable t(p);
    WMailRecord cattivo = Esempio();
    cattivo.Id = 9;
    cattivo.Data->OffsetMinuti = 900;
    std::vector<WMailRecord> conCattivo = lotto;
    conCattivo.insert(conCattivo.begin() + 1, cattivo);
    EXPECT_THROW(t.ScriviTutti(conCattivo), WArgomentoNonValido);
    EXPECT_EQ(t.Conteggio(), 0);
    t.ScriviTutti({});
    t.ScriviTutti(lotto);
    EXPECT_EQ(t.Conteggio(), 3);
    EXPECT_EQ(t.Trova(2), lotto[1]);
    EXPECT_EQ(t.IdInCartelle([](std::string_view c) { return c == "Posta/Lavoro"; }), (std::vector<int32_t>{1, 2, 3}));
  }
  {
    WMailTable t(q);
    for (const auto& r : lotto) t.Scrivi(r);
  }
  EXPECT_EQ(veltest::LeggiFile(p), veltest::LeggiFile(q));
  std::string atteso = kIntestazione;
  for (const auto& r : lotto) atteso += FrameAtteso(1, WMailTable::CodificaRecord(r));
  EXPECT_EQ(veltest::LeggiFile(p), atteso);
  WMailTable t(p);
  for (const auto& r : lotto) EXPECT_EQ(t.Trova(r.Id), r);
}

TEST(WMailTable, RecordsSurviveReopen) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  WMailRecord b = Esempio();
  b.Id = 43;
  b.A = "Bruno <b@c.it>, c@d.it";
  b.Etichette.clear();
  b.Data.reset();
  {
    WMailTable t(p);
    EXPECT_EQ(t.Conteggio(), 0);
    t.Scrivi(Esempio());
    t.Scrivi(b);
    t.Elimina(999);  // no record: nothing appended
  }
  const auto dimensione = std::filesystem::file_size(p);
  WMailTable t(p);
  EXPECT_EQ(t.Conteggio(), 2);
  EXPECT_EQ(t.Trova(42), Esempio());
  EXPECT_EQ(t.Trova(43), b);
  EXPECT_EQ(t.Trova(44), std::nullopt);
  t.Dispose();
  EXPECT_EQ(std::filesystem::file_size(p), dimensione);
}

TEST(WMailTable, FramesLargerThanAReadBlock) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  std::vector<WMailRecord> scritti;
  {
    WMailTable t(p);
    for (int i = 1; i <= 4; ++i) {
      WMailRecord r;
      r.Id = i;
      r.Oggetto = std::string(static_cast<size_t>(i) * 700'000, static_cast<char>('a' + i));
      t.Scrivi(r);
      scritti.push_back(r);
    }
  }
  WMailTable t(p);
  for (const auto& r : scritti) EXPECT_EQ(t.Trova(r.Id), r);
}

TEST(WMailTable, MissingFileHoldsHeaderAfterClose) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "a/b/tabella.log";
  { WMailTable t(p); }
  EXPECT_EQ(veltest::LeggiFile(p), kIntestazione);
}

TEST(WMailTable, WriteTwiceThenDeleteLeavesThreeFrames) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  {
    WMailTable t(p);
    auto r = Esempio();
    t.Scrivi(r);
    r.Flag = WMailFlags::Nessuno;
    t.Scrivi(r);
    t.Elimina(42);
    EXPECT_EQ(t.Conteggio(), 0);
  }
  const auto c = WMailTable::Carica(veltest::LeggiFile(p));
  EXPECT_EQ(c.Frame, 3u);
  EXPECT_TRUE(c.Record.empty());
}

// Damaged logs on real files: which records load, how long the file is afterwards, and whether a copy
// of the damaged file was kept. Only a torn last append is cut; damage anywhere else loses no good
// frame after it.
TEST(WMailTable, DamagedLogsKeepEveryGoodFrame) {
  auto rec = [](int id) {
    WMailRecord r;
    r.Id = id;
    r.Oggetto = "messaggio " + std::to_string(id);
    return r;
  };
  const std::string f1 = FrameAtteso(1, WMailTable::CodificaRecord(rec(1)));
  const std::string f2 = FrameAtteso(1, WMailTable::CodificaRecord(rec(2)));
  const std::string f3 = FrameAtteso(1, WMailTable::CodificaRecord(rec(3)));
  std::string f2rotto = f2;
  f2rotto[f2rotto.size() - 1] ^= 0x55;
  std::string f2tipo3 = f2;
  f2tipo3[4] = 3;
  f2tipo3.replace(f2tipo3.size() - 4, 4, Le32(FnvRiferimento(f2tipo3.substr(4, f2tipo3.size() - 8))));
  std::string f2lungo = f2;  // a flipped bit in the length makes it run past the end
  f2lungo[3] ^= 0x40;
  const std::string negativo = Hex("FF FF FF FF 01 00 00 00 00 00 00 00 00");
  // A good checksum over a payload that ends inside a field.
  const std::string illeggibile = FrameAtteso(1, Hex("05 00 00 00 01"));

  struct Caso {
    const char* nome;
    std::string file;
    std::vector<int> attesi;
    size_t lunghezza;  // after the load; the 8-byte header is rewritten when 0 was valid
    bool copia;        // a copy of the damaged file is kept beside it
  };
  const size_t f = f1.size();
  const Caso casi[] = {
      {"tre frame intatti", kIntestazione + f1 + f2 + f3, {1, 2, 3}, 8 + f * 3, false},
      {"sei byte vaganti", kIntestazione + f1 + f2 + f3 + "abcdef", {1, 2, 3}, 8 + f * 3, false},
      {"coda strappata", kIntestazione + f1 + f2 + f3.substr(0, 12), {1, 2}, 8 + f * 2, false},
      {"checksum errato nel mezzo", kIntestazione + f1 + f2rotto + f3, {1, 3}, 8 + f * 2, true},
      {"checksum errato in coda", kIntestazione + f1 + f2 + f2rotto, {1, 2}, 8 + f * 2, true},
      {"lunghezza guasta nel mezzo", kIntestazione + f1 + f2lungo + f3, {1, 3}, 8 + f * 2, true},
      {"tipo 3", kIntestazione + f1 + f2tipo3 + f3, {1, 3}, 8 + f * 2, true},
      {"lunghezza negativa", kIntestazione + f1 + negativo + f3, {1, 3}, 8 + f * 2, true},
      {"record illeggibile", kIntestazione + f1 + illeggibile + f3, {1, 3}, 8 + f * 2, true},
      {"zeri nel mezzo", kIntestazione + f1 + std::string(40, '\0') + f2 + f3, {1, 2, 3}, 8 + f * 3, true},
      {"magia errata", "WMTX" + kIntestazione.substr(4) + f1, {1}, 8 + f, true},
      {"intestazione azzerata", std::string(8, '\0') + f1 + f2, {1, 2}, 8 + f * 2, true},
      {"solo spazzatura", "WMTX" + kIntestazione.substr(4) + "spazzatura", {}, 8, true},
      {"cinque byte", "WMTB\x01", {}, 8, false},
      {"vuoto", "", {}, 8, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea tmp;
    const auto p = tmp / "tabella.log";
    veltest::ScriviFile(p, c.file);
    {
      WMailTable t(p);
      std::vector<int> ids;
      for (const auto& r : t.Tutti()) ids.push_back(r.Id);
      std::sort(ids.begin(), ids.end());
      EXPECT_EQ(ids, c.attesi);
      EXPECT_EQ(t.Danneggiata(), c.copia);
    }
    // The in-memory loader agrees with the one that reads the file in blocks.
    EXPECT_EQ(WMailTable::Carica(c.file).Record.size(), c.attesi.size());
    const std::string dopo = veltest::LeggiFile(p);
    EXPECT_EQ(dopo.size(), c.lunghezza);
    EXPECT_EQ(dopo.substr(0, 8), kIntestazione);
    const auto copia = tmp / "tabella.log.danneggiato";
    EXPECT_EQ(std::filesystem::exists(copia), c.copia);
    if (c.copia) {
      EXPECT_EQ(veltest::LeggiFile(copia), c.file);
    }
    // And the table keeps working after the cut, with no new damage found.
    WMailTable t(p);
    EXPECT_FALSE(t.Danneggiata());
    t.Scrivi(rec(9));
    t.Dispose();
    WMailTable t2(p);
    EXPECT_EQ(t2.Conteggio(), static_cast<int>(c.attesi.size()) + 1);
    EXPECT_FALSE(std::filesystem::exists(tmp / "tabella.log.danneggiato-2"));
  }
}

// Sixty records, damaged in several ways at several places: every record whose own last frame is
// intact survives, a second damage gets a second numbered copy, and the log names the copy.
TEST(WMailTable, DamageLosesOnlyTheDamagedFrames) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  std::string buono = kIntestazione;
  std::vector<size_t> inizio;
  for (int id = 1; id <= 60; ++id) {
    WMailRecord r = Esempio();
    r.Id = id;
    inizio.push_back(buono.size());
    buono += FrameAtteso(1, WMailTable::CodificaRecord(r));
  }
  for (size_t danno : {size_t{0}, size_t{3}, inizio[29], inizio[29] + 2, inizio[29] + 20, inizio[59] + 30}) {
    for (int modo = 0; modo < 2; ++modo) {
      SCOPED_TRACE(std::to_string(danno) + "/" + std::to_string(modo));
      std::string rotto = buono;
      for (size_t i = danno; i < danno + 8 && i < rotto.size(); ++i)
        rotto[i] = modo == 0 ? static_cast<char>(rotto[i] ^ 0xA5) : '\0';
      veltest::ScriviFile(p, rotto);
      WMailTable t(p);
      // The frame holding the damage is lost (two when the 8 bytes span a boundary), nothing else.
      int persi = 0;
      for (int id = 1; id <= 60; ++id) persi += t.Trova(id) ? 0 : 1;
      EXPECT_LE(persi, danno == 0 ? 0 : 2);
      EXPECT_TRUE(t.Danneggiata());
    }
  }
  EXPECT_TRUE(std::filesystem::exists(tmp / "tabella.log.danneggiato-12"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "tabella.log.danneggiato-13"));
}

// A crash can stop an append at any byte: every prefix of a good log opens with exactly the frames it
// holds whole, and is cut back to their end.
TEST(WMailTable, EveryTornPrefixOpens) {
  std::vector<std::string> frame;
  for (int id = 1; id <= 3; ++id) {
    WMailRecord r = Esempio();
    r.Id = id;
    frame.push_back(FrameAtteso(1, WMailTable::CodificaRecord(r)));
  }
  frame.push_back(FrameAtteso(2, Hex("02 00 00 00")));
  std::string log = kIntestazione;
  std::vector<size_t> confini = {8};
  for (const auto& f : frame) confini.push_back((log += f).size());
  veltest::CartellaTemporanea tmp;
  for (size_t l = 0; l <= log.size(); ++l) {
    const auto p = tmp / ("t" + std::to_string(l) + ".log");
    veltest::ScriviFile(p, log.substr(0, l));
    size_t interi = 0;
    while (interi + 1 < confini.size() && confini[interi + 1] <= l) ++interi;
    {
      WMailTable t(p);
      const int attesi = interi == 4 ? 2 : static_cast<int>(interi);
      EXPECT_EQ(t.Conteggio(), attesi) << l;
    }
    EXPECT_EQ(std::filesystem::file_size(p), l < 8 ? 8 : confini[interi]) << l;
    std::filesystem::remove(p);
  }
}

TEST(WMailTable, ConcurrentWritersNeverInterleaveFrames) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  constexpr int kThread = 8;
  constexpr int kPerThread = 300;
  {
    WMailTable t(p);
    std::vector<std::thread> th;
    for (int k = 0; k < kThread; ++k)
      th.emplace_back([&t, k] {
        for (int i = 0; i < kPerThread; ++i) {
          WMailRecord r;
          r.Id = k * kPerThread + i + 1;
          // Different lengths, so an interleaving would break the framing.
          r.Oggetto = std::string(static_cast<size_t>((i * 37 + k) % 300), static_cast<char>('a' + k));
          t.Scrivi(r);
          if (i % 10 == 0) t.Elimina(r.Id);
        }
      });
    for (auto& x : th) x.join();
  }
  const std::string file = veltest::LeggiFile(p);
  const auto c = WMailTable::Carica(file);
  EXPECT_EQ(c.LunghezzaValida, file.size());
  EXPECT_EQ(c.Frame, size_t(kThread * kPerThread + kThread * kPerThread / 10));
  WMailTable t(p);
  EXPECT_EQ(t.Conteggio(), kThread * kPerThread - kThread * kPerThread / 10);
  for (int k = 0; k < kThread; ++k)
    for (int i = 1; i < kPerThread; i += 7) {
      const auto r = t.Trova(k * kPerThread + i + 1);
      if (i % 10 == 0) {
        EXPECT_FALSE(r);
      } else {
        ASSERT_TRUE(r);
        EXPECT_EQ(r->Oggetto.size(), static_cast<size_t>((i * 37 + k) % 300));
      }
    }
}

TEST(WMailRecord, RelativePath) {
  WMailRecord r;
  r.Id = 7;
  EXPECT_EQ(r.PercorsoRelativo(), "7.eml");
  r.Cartella = "Posta/Lavoro";
  EXPECT_EQ(r.PercorsoRelativo(), "Posta/Lavoro/7.eml");
}

// The folder column answers as a pass over the records does, through writes in and out of order,
// moves, deletions (past the point where removed entries are dropped) and a reopening.
TEST(WMailTable, FolderColumnAgreesWithTheRecords) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  const char* cartelle[] = {"Acc/INBOX", "Acc/Lavoro", "Altro/INBOX", "Acc/Lavoro/Vecchi"};
  auto controlla = [&](const WMailTable& t) {
    for (const char* c : cartelle) {
      const std::string_view voluta = c;
      EXPECT_EQ(t.IdInCartelle([&](std::string_view x) { return x == voluta; }),
                t.IdDove([&](const WMailRecord& r) { return r.Cartella == voluta; }))
          << c;
    }
    EXPECT_EQ(t.IdInCartelle([](std::string_view) { return true; }), t.Id());
    ColonneComeIRecord(t, t.Tutti());
  };
  {
    WMailTable t(p);
    std::mt19937 rng(7);
    for (int i = 0; i < 6000; ++i) {
      WMailRecord r = Esempio();
      r.Id = static_cast<int32_t>(rng() % 4000) + 1;
      r.Cartella = cartelle[rng() % 4];
      // Every column field changes from write to write, the date's presence and A's too.
      r.Flag = static_cast<WMailFlags>(rng() % 64);
      r.Dimensione = static_cast<int64_t>(rng() % 100000);
      r.ModificaTick += static_cast<int64_t>(rng());
      if (rng() % 5 == 0) r.Data.reset();
      else r.Data = WDataOraOffset::DaUtc(r.Data->UtcTicks() + static_cast<int64_t>(rng() % 1000) * TicksPerSecondo, 120);
      if (rng() % 2) r.A = "x@y.it";
      if (rng() % 3 == 0)
        t.Elimina(r.Id);
      else
        t.Scrivi(r);
      if (i % 1500 == 0) controlla(t);
    }
    controlla(t);
    for (int32_t id = 1; id <= 4000; id += 1) t.Elimina(id % 7 ? id : 0);
    controlla(t);
  }
  WMailTable t(p);
  controlla(t);
}

// A folder's ids while the columns are not built (as after every snapshot a pull writes on the way):
// the snapshot's records, those the opening replayed from the log after it, and those written since,
// with records of each kind moved to another folder or deleted, answer as the records say; and as
// the columns answer once built.
TEST(WMailTable, FolderIdsWithoutTheColumnsAgreeWithTheRecords) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "tabella.log";
  const char* cartelle[] = {"Acc/INBOX", "Acc/Lavoro", "Altro/INBOX"};
  std::map<int32_t, WMailRecord> m;
  auto scrivi = [&](WMailTable& t, int32_t id, int cartella) {
    WMailRecord r = Esempio();
    r.Id = id;
    r.Cartella = cartelle[cartella % 3];
    t.Scrivi(m[id] = r);
  };
  auto elimina = [&](WMailTable& t, int32_t id) {
    t.Elimina(id);
    m.erase(id);
  };
  {
    WMailTable t(p);
    for (int32_t id = 1; id <= 1200; ++id) scrivi(t, id, id);
  }
  ASSERT_TRUE(std::filesystem::exists(tmp / "tabella.dat"));
  {
    // Fewer frames than a snapshot needs: the next opening replays them.
    WMailTable t(p);
    for (int32_t id = 10; id < 400; id += 5) scrivi(t, id, id + 1);
    for (int32_t id = 1300; id < 1340; ++id) scrivi(t, id, id);
    for (int32_t id = 7; id < 300; id += 50) elimina(t, id);
  }
  WMailTable t(p);
  ASSERT_LT(t.InFotografia(), 1200u);
  ASSERT_GT(t.Decodificati(), 0u);
  for (int32_t id = 11; id < 500; id += 7) scrivi(t, id, id + 2);  // of the snapshot
  for (int32_t id = 1300; id < 1340; id += 3) scrivi(t, id, id + 1);  // of those replayed
  for (int32_t id = 1400; id < 1500; ++id) scrivi(t, id, id);  // new
  for (int32_t id : {2, 15, 1301, 1402}) elimina(t, id);
  auto attesi = [&](std::string_view c) {
    std::vector<int32_t> v;
    for (const auto& [id, r] : m)
      if (r.Cartella == c) v.push_back(id);
    return v;
  };
  for (bool colonne : {false, true}) {
    SCOPED_TRACE(colonne);
    if (colonne) t.PerOgniColonna([](const WColonnaRecord&, std::string_view) {});
    for (const char* c : cartelle) {
      const std::string_view voluta = c;
      EXPECT_EQ(t.IdInCartelle([&](std::string_view x) { return x == voluta; }), attesi(voluta)) << c;
    }
    EXPECT_EQ(t.IdInCartelle([](std::string_view) { return true; }), t.Id());
    EXPECT_TRUE(t.IdInCartelle([](std::string_view) { return false; }).empty());
  }
}

}  // namespace


namespace tabella_foto_test {

namespace fs = std::filesystem;

// A model of the records, and a table's view compared with it through every reader.
using Modello = std::map<int32_t, WMailRecord>;

WMailRecord RecordFoto(int32_t id, int versione) {
  WMailRecord r;
  r.Id = id;
  r.Uid = static_cast<uint32_t>(id * 7 + versione);
  r.Dimensione = id == 13 ? -1 : 1000 + id;
  r.ModificaTick = 638448444000000000 + versione;
  r.Cartella = "Acc/" + std::string(id % 3 == 0 ? "INBOX" : "Lavoro \xC3\xA8");
  r.Oggetto = "oggetto " + std::to_string(id) + " v" + std::to_string(versione);
  r.Da = "a@b.it";
  if (id % 4 == 0) r.A = "c@d.it";
  if (id % 5 == 0) r.Etichette = {"rosso", "blu"};
  return r;
}

// A table of records 1…n written in one batch and closed, so that the next opening finds them in its
// snapshot.
void ScriviRecordFoto(const fs::path& log, int32_t n) {
  WMailTable t(log);
  std::vector<WMailRecord> lotto;
  for (int32_t id = 1; id <= n; ++id) lotto.push_back(RecordFoto(id, 0));
  t.ScriviTutti(lotto);
}

// The stamp of a set of ids, as both the table and the index count it.
uint64_t ImprontaDi(const Modello& m) {
  uint64_t s = 0;
  for (const auto& [id, r] : m) s += WBinario::QuotaId(id);
  return s;
}

void Confronta(const WMailTable& t, const Modello& m) {
  ASSERT_EQ(t.Conteggio(), static_cast<int>(m.size()));
  // First, while the snapshot's records are still where they lie: a stamp that is known is the one of
  // the ids there are (an opening takes it for them).
  if (const auto impronta = t.ImprontaId()) {
    EXPECT_EQ(*impronta, ImprontaDi(m));
  }
  // The columns first: when they are the first to read a damaged snapshot, they find it too.
  std::vector<WMailRecord> record;
  for (const auto& [id, r] : m) record.push_back(r);
  ColonneComeIRecord(t, record);
  std::vector<int32_t> ids;
  for (const auto& [id, r] : m) {
    ids.push_back(id);
    EXPECT_EQ(t.Trova(id), std::optional<WMailRecord>(r)) << id;
  }
  EXPECT_EQ(t.Id(), ids);
  EXPECT_EQ(t.IdMassimo(), ids.empty() ? 0 : ids.back());
  std::vector<int32_t> inbox;
  for (const auto& [id, r] : m)
    if (r.Cartella == "Acc/INBOX") inbox.push_back(id);
  EXPECT_EQ(t.IdInCartelle([](std::string_view c) { return c == "Acc/INBOX"; }), inbox);
  EXPECT_EQ(t.ConDimensione(-1).size(), m.contains(13) ? 1u : 0u);
  EXPECT_FALSE(t.Trova(100000));
}

// Enough frames for closing to write the snapshot.
Modello Riempi(WMailTable& t) {
  Modello m;
  for (int32_t id = 1; id <= 200; ++id) t.Scrivi(m[id] = RecordFoto(id, 0));
  for (int32_t id = 1; id <= 200; id += 3) t.Scrivi(m[id] = RecordFoto(id, 1));
  for (int32_t id = 2; id <= 200; id += 7) {
    t.Elimina(id);
    m.erase(id);
  }
  return m;
}

// A table of the model in a new folder, closed (so with its snapshot).
Modello RiempiCartella(const fs::path& cartella) {
  fs::create_directories(cartella);
  WMailTable t(cartella / "tabella.log");
  return Riempi(t);
}

TEST(WMailTableFoto, OpeningWithTheSnapshotGivesWhatTheLogGives) {
  veltest::CartellaTemporanea tmp;
  const fs::path log = tmp / "tabella.log";
  Modello m;
  {
    WMailTable t(log);
    m = Riempi(t);
    Confronta(t, m);
  }
  ASSERT_TRUE(fs::exists(tmp / "tabella.dat"));
  {
    WMailTable t(log);
    EXPECT_EQ(t.InFotografia(), m.size());
    Confronta(t, m);
    // Changes after the snapshot, to its records too: replayed on top of it at the next opening.
    t.Scrivi(m[4] = RecordFoto(4, 9));
    t.Scrivi(m[13] = RecordFoto(13, 9));
    t.Elimina(5);
    m.erase(5);
    t.Scrivi(m[300] = RecordFoto(300, 0));
    Confronta(t, m);
  }
  {
    WMailTable t(log);
    EXPECT_EQ(t.InFotografia(), m.size() - 3);
    // Known from the snapshot and the three changes after it, without reading the snapshot's ids.
    EXPECT_EQ(t.ImprontaId(), std::optional<uint64_t>(ImprontaDi(m)));
    Confronta(t, m);
    // Every record at once (what full scans ask for), then one more change.
    EXPECT_EQ(t.Tutti().size(), m.size());
    EXPECT_EQ(t.InFotografia(), 0u);
    t.Elimina(300);
    m.erase(300);
    Confronta(t, m);
  }
  // The same as the log alone.
  const std::string snapshot = veltest::LeggiFile(tmp / "tabella.dat");
  fs::remove(tmp / "tabella.dat");
  {
    WMailTable t(log);
    Confronta(t, m);
  }
  EXPECT_EQ(veltest::LeggiFile(log).substr(0, 4), "WMTB");
  (void)snapshot;
}

// A snapshot written again from records carried over from the last one and records written since
// (new, replaced, deleted): every payload it holds reads back as sound, none sends the table back
// to its log.
TEST(WMailTableFoto, RewrittenSnapshotHoldsCarriedAndWrittenRecords) {
  veltest::CartellaTemporanea tmp;
  const fs::path log = tmp / "tabella.log";
  Modello m;
  {
    WMailTable t(log);
    m = Riempi(t);
  }
  {
    WMailTable t(log);
    for (int32_t id = 1; id <= 30; id += 3) t.Scrivi(m[id] = RecordFoto(id, 5));
    for (int32_t id = 250; id < 250 + static_cast<int32_t>(WMailTable::FrameFoto); ++id)
      t.Scrivi(m[id] = RecordFoto(id, 1));
    t.Elimina(10);
    m.erase(10);
  }
  WMailTable t(log);
  EXPECT_EQ(t.InFotografia(), m.size());
  for (const auto& [id, r] : m) EXPECT_EQ(t.Trova(id), std::optional<WMailRecord>(r)) << id;
  EXPECT_EQ(t.InFotografia(), m.size());
  Confronta(t, m);
}

// A damaged snapshot, or one of another log, is never trusted: the log alone answers, and closing
// writes a good snapshot again.
// Records written since opening are read back from the log where their frames lie, not held
// decoded; every reader sees them, after closing too, and a frame damaged under the open table is
// answered by the log's replay (the record's previous state), never by its bad bytes.
TEST(WMailTableFoto, WrittenRecordsAreReadBackFromTheLog) {
  veltest::CartellaTemporanea tmp;
  const fs::path log = tmp / "tabella.log";
  Modello m = RiempiCartella(tmp.Percorso());
  Modello prima = m;
  WMailTable t(log);
  for (int32_t id = 1; id <= 30; id += 3) t.Scrivi(m[id] = RecordFoto(id, 5));
  std::vector<WMailRecord> lotto;
  for (int32_t id = 300; id < 400; ++id) lotto.push_back(m[id] = RecordFoto(id, 2));
  t.ScriviTutti(lotto);
  t.Scrivi(m[350] = RecordFoto(350, 3));
  t.Elimina(301);
  m.erase(301);
  EXPECT_EQ(t.Decodificati(), 0u);
  Confronta(t, m);
  auto tutti = t.Tutti();
  std::sort(tutti.begin(), tutti.end(), [](const WMailRecord& a, const WMailRecord& b) { return a.Id < b.Id; });
  std::vector<WMailRecord> attesi;
  for (const auto& [id, r] : m) attesi.push_back(r);
  EXPECT_EQ(tutti, attesi);
  const std::vector<int32_t> alcuni = {4, 350, 301, 399, 7};
  std::vector<WMailRecord> visti;
  t.PerOgni(alcuni, [&](const WMailRecord& r) { visti.push_back(r); });
  EXPECT_EQ(visti, (std::vector<WMailRecord>{m[4], m[350], m[399], m[7]}));

  // A byte of record 4's latest frame changes under the table: the replay of the log drops that
  // frame, so record 4 is what it was before, and every other record is as written.
  {
    std::string byte = veltest::LeggiFile(log);
    const size_t at = byte.rfind(WMailTable::CodificaRecord(m[4]));
    ASSERT_NE(at, std::string::npos);
    byte[at + 30] ^= 0x5A;
    veltest::ScriviFile(log, byte);  // (the same file, cut and written again)
  }
  m[4] = prima[4];
  size_t visite = 0;
  t.PerOgni([&](const WMailRecord& r) {
    ++visite;
    EXPECT_EQ(std::optional<WMailRecord>(r), m.contains(r.Id) ? std::optional<WMailRecord>(m[r.Id]) : std::nullopt);
  });
  EXPECT_EQ(visite, m.size());
  EXPECT_EQ(t.Trova(4), std::optional<WMailRecord>(m[4]));
  EXPECT_EQ(t.Trova(350), std::optional<WMailRecord>(m[350]));
  t.Scrivi(m[500] = RecordFoto(500, 1));
  t.Dispose();
  Confronta(t, m);
}

TEST(WMailTableFoto, DamagedOrForeignSnapshotIsIgnored) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  const Modello m = RiempiCartella(modello);
  const std::string foto = veltest::LeggiFile(modello / "tabella.dat");
  const std::string log = veltest::LeggiFile(modello / "tabella.log");
  // Another log of the same length or longer: the same frames with one record changed.
  std::string altroLog;
  Modello altro = m;
  {
    const fs::path d = tmp / "altro";
    fs::create_directories(d);
    WMailTable t(d / "tabella.log");
    for (const auto& [id, r] : m) t.Scrivi(r);
    t.Scrivi(altro[7] = RecordFoto(7, 5));
    for (int i = 0; i < 200; ++i) t.Scrivi(altro[1] = RecordFoto(1, 10 + i));
    t.Dispose();
    altroLog = veltest::LeggiFile(d / "tabella.log");
  }
  ASSERT_GE(altroLog.size(), log.size());
  enum Danno { Tagliato, Azzerato, Invertito, Estraneo };
  for (Danno d : {Tagliato, Azzerato, Invertito, Estraneo})
    for (size_t dove : {size_t{0}, size_t{5}, size_t{20}, foto.size() / 2, foto.size() - 9, foto.size() - 1}) {
      if (d == Estraneo && dove > 0) continue;
      SCOPED_TRACE(std::to_string(static_cast<int>(d)) + " @" + std::to_string(dove));
      const fs::path dir = tmp / "prova";
      fs::remove_all(dir);
      fs::create_directories(dir);
      std::string f = foto;
      if (d == Tagliato) f.resize(dove);
      for (size_t k = dove; (d == Azzerato || d == Invertito) && k < std::min(f.size(), dove + 4); ++k)
        f[k] = d == Azzerato ? '\0' : static_cast<char>(f[k] ^ 0x24);
      veltest::ScriviFile(dir / "tabella.dat", f);
      veltest::ScriviFile(dir / "tabella.log", d == Estraneo ? altroLog : log);
      const Modello& atteso = d == Estraneo ? altro : m;
      {
        // A damaged header is refused at opening, a damaged piece of the directory or record when
        // it is read: either way every record then comes from the log.
        WMailTable t(dir / "tabella.log");
        Confronta(t, atteso);
        EXPECT_EQ(t.InFotografia(), 0u);
        // Another log's snapshot is gone at once: were this log lost later, it must not come back
        // from it.
        if (d == Estraneo) {
          EXPECT_FALSE(fs::exists(dir / "tabella.dat"));
        }
      }
      // Written again at closing, and trusted.
      WMailTable t(dir / "tabella.log");
      EXPECT_EQ(t.InFotografia(), atteso.size());
      Confronta(t, atteso);
    }
}

// A snapshot of the first form ("WMTS" + 1: no columns, one hash over header, folders and
// directory) of the records of `m`, for the log `log`, laid out as the first writer laid it out.
std::string FotoPrimaForma(const std::string& log, const Modello& m) {
  std::vector<std::string> cartelle;
  for (const auto& [id, r] : m)
    if (std::find(cartelle.begin(), cartelle.end(), r.Cartella) == cartelle.end()) cartelle.push_back(r.Cartella);
  const uint64_t coperto = log.size();
  const size_t da = coperto > 4096 ? coperto - 4096 : 0;
  std::string f = "WMTS";
  WBinario::I32(f, 1);
  WBinario::U64(f, coperto);
  WBinario::U64(f, WBinario::Hash64(std::string_view(log).substr(da, coperto - da)) ^ coperto);
  WBinario::I32(f, static_cast<int32_t>(m.size()));
  WBinario::I32(f, static_cast<int32_t>(cartelle.size()));
  for (const auto& c : cartelle) WBinario::Stringa(f, c);
  std::string payload;
  uint64_t offset = f.size() + m.size() * 32 + 8;
  for (const auto& [id, r] : m) {
    const std::string p = WMailTable::CodificaRecord(r);
    WBinario::I32(f, id);
    WBinario::U32(f, static_cast<uint32_t>(std::find(cartelle.begin(), cartelle.end(), r.Cartella) - cartelle.begin()));
    WBinario::I64(f, r.Dimensione);
    WBinario::U64(f, offset + payload.size());
    WBinario::U32(f, static_cast<uint32_t>(p.size()));
    WBinario::U32(f, static_cast<uint32_t>(WBinario::Hash64(p)));
    payload += p;
  }
  WBinario::U64(f, WBinario::Hash64(f));
  return f + payload;
}

// Where record `id`'s columns lie in a snapshot of the new form.
size_t ColonnaNelFile(const std::string& foto, int32_t id) {
  const uint64_t inizio = WBinario::LeggiU64(foto.data() + 40);
  const auto n = static_cast<size_t>(WBinario::LeggiI32(foto.data() + 24));
  for (size_t i = 0; i < n; ++i)
    if (WBinario::LeggiI32(foto.data() + inizio + i * 40) == id) return inizio + i * 40;
  ADD_FAILURE() << "no columns for " << id;
  return 0;
}

// A payload of the snapshot damaged in a field the columns hold (its flags, its date). A snapshot of
// the first form has no columns: they are built from the payloads, and do not believe the damaged
// one. One of the new form gives its own columns, so the right values, and the damage is found when
// the record is read. Either way every record then comes from the log.
TEST(WMailTableFoto, DamagedColumnFieldIsNotBelieved) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  const Modello m = RiempiCartella(modello);
  const std::string log = veltest::LeggiFile(modello / "tabella.log");
  const std::string nuova = veltest::LeggiFile(modello / "tabella.dat");
  ASSERT_EQ(WBinario::LeggiI32(nuova.data() + 4), 3);
  const std::string payload = WMailTable::CodificaRecord(m.at(10));
  for (const bool primaForma : {true, false})
    for (size_t campo : {size_t{8}, size_t{34}}) {  // the date's milliseconds, the flags
      SCOPED_TRACE(std::to_string(primaForma) + " " + std::to_string(campo));
      const fs::path dir = tmp / ("campo" + std::to_string(primaForma) + std::to_string(campo));
      fs::create_directories(dir);
      std::string f = primaForma ? FotoPrimaForma(log, m) : nuova;
      const size_t inizio = f.find(payload);
      ASSERT_NE(inizio, std::string::npos);
      f[inizio + campo] = static_cast<char>(f[inizio + campo] ^ 0x02);
      veltest::ScriviFile(dir / "tabella.dat", f);
      veltest::ScriviFile(dir / "tabella.log", log);
      WMailTable t(dir / "tabella.log");
      ASSERT_EQ(t.InFotografia(), m.size());
      const auto c = t.Colonna(10);
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Flag, m.at(10).Flag);
      EXPECT_EQ(c->ConData, m.at(10).Data.has_value());
      EXPECT_EQ(c->DataUtc, m.at(10).Data ? m.at(10).Data->UtcTicks() : 0);
      EXPECT_EQ(t.InFotografia(), primaForma ? 0u : m.size());
      EXPECT_EQ(t.Trova(10), m.at(10));
      EXPECT_EQ(t.InFotografia(), 0u);
      Confronta(t, m);
    }
}

// The columns of a snapshot: those of an old snapshot built from its payloads (and the snapshot
// written again in the new form at closing), those of a new one read as they lie, a damaged column never believed, and changes
// logged after the snapshot laid over its columns.
TEST(WMailTableFoto, ColumnsOfTheSnapshotAgreeWithTheLog) {
  veltest::CartellaTemporanea tmp;
  auto datato = [](int32_t id, int versione) {
    WMailRecord r = RecordFoto(id, versione);
    if (id % 2) r.Data = WDataOraOffset{WTempo::Ticks({2024, 3, 1, 10, 0, 0, 0}) + id * TicksPerSecondo, 60};
    r.Flag = static_cast<WMailFlags>((id + versione) % 16);
    return r;
  };
  const fs::path modello = tmp / "modello";
  fs::create_directories(modello);
  Modello m;
  {
    WMailTable t(modello / "tabella.log");
    for (int32_t id = 1; id <= 2500; ++id) t.Scrivi(m[id] = datato(id, 0));
    for (int32_t id = 3; id <= 2500; id += 97) {
      t.Elimina(id);
      m.erase(id);
    }
  }
  const std::string log = veltest::LeggiFile(modello / "tabella.log");
  const std::string nuova = veltest::LeggiFile(modello / "tabella.dat");
  ASSERT_EQ(WBinario::LeggiI32(nuova.data() + 4), 3);
  enum Caso { Vecchia, Nuova, ColonnaGuasta, PezzoGuasto, LogPiuRecente };
  for (Caso caso : {Vecchia, Nuova, ColonnaGuasta, PezzoGuasto, LogPiuRecente}) {
    SCOPED_TRACE(static_cast<int>(caso));
    const fs::path dir = tmp / ("caso" + std::to_string(static_cast<int>(caso)));
    fs::create_directories(dir);
    std::string f = caso == Vecchia ? FotoPrimaForma(log, m) : nuova;
    if (caso == ColonnaGuasta) {
      // Record 10's flags in the columns: believed, they would differ from the record's.
      const size_t at = ColonnaNelFile(f, 10) + 8;
      f[at] = static_cast<char>(f[at] ^ 0x01);
    }
    if (caso == PezzoGuasto) {
      // A write time in the columns' last piece.
      const size_t at = ColonnaNelFile(f, m.rbegin()->first) + 33;
      f[at] = static_cast<char>(f[at] ^ 0x40);
    }
    veltest::ScriviFile(dir / "tabella.dat", f);
    veltest::ScriviFile(dir / "tabella.log", log);
    Modello atteso = m;
    {
      WMailTable t(dir / "tabella.log");
      ASSERT_EQ(t.InFotografia(), m.size());
      if (caso == LogPiuRecente) {
        // Logged after the snapshot, too few frames for a new one.
        t.Scrivi(atteso[10] = datato(10, 5));
        t.Scrivi(atteso[11] = datato(11, 3));
        t.Elimina(20);
        atteso.erase(20);
        t.Scrivi(atteso[9000] = datato(9000, 0));
      }
      Confronta(t, atteso);
      const bool guasta = caso == ColonnaGuasta || caso == PezzoGuasto;
      // A damaged column sends every record back to the log; the others leave the snapshot's
      // records where they are.
      EXPECT_EQ(t.InFotografia() == 0, guasta);
    }
    if (caso == LogPiuRecente) {
      EXPECT_EQ(veltest::LeggiFile(dir / "tabella.dat"), nuova);
    }
    // An old snapshot is written again in the new form at the first closing.
    if (caso == Vecchia) {
      const std::string riscritta = veltest::LeggiFile(dir / "tabella.dat");
      ASSERT_GE(riscritta.size(), 8u);
      EXPECT_EQ(WBinario::LeggiI32(riscritta.data() + 4), 3);
    }
    {
      WMailTable t(dir / "tabella.log");
      Confronta(t, atteso);
    }
    const std::string dopo = veltest::LeggiFile(dir / "tabella.dat");
    ASSERT_GE(dopo.size(), 8u);
    EXPECT_EQ(WBinario::LeggiI32(dopo.data() + 4), 3);
    WMailTable t(dir / "tabella.log");
    EXPECT_EQ(t.InFotografia(), atteso.size() - (caso == LogPiuRecente ? 3 : 0));
    Confronta(t, atteso);
  }
}

// The same snapshot in the second form ("WMTS" + 2: no stamp of the ids), laid out as its writer
// laid it out: 8 bytes less of head, so the payloads' offsets and the directory's hashes differ.
std::string FotoSecondaForma(const std::string& f3) {
  const auto n = static_cast<size_t>(WBinario::LeggiI32(f3.data() + 24));
  const int32_t cartelle = WBinario::LeggiI32(f3.data() + 28);
  WLettoreBinario l(std::string_view(f3).substr(56));
  for (int32_t i = 0; i < cartelle; ++i) (void)l.Stringa();
  const size_t fineCartelle = 56 + l.Posizione();
  const size_t pezzi = (n + 1023) / 1024;
  const size_t directory = fineCartelle + pezzi * 16 + 8;
  const uint64_t colonne = WBinario::LeggiU64(f3.data() + 40);
  std::string f = f3.substr(0, 40);
  f[4] = 2;
  WBinario::U64(f, colonne - 8);
  f += f3.substr(56, fineCartelle - 56);
  std::string voci = f3.substr(directory, n * 32);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t inizio = WBinario::LeggiU64(voci.data() + i * 32 + 16) - 8;
    for (int b = 0; b < 8; ++b) voci[i * 32 + 16 + b] = static_cast<char>((inizio >> (8 * b)) & 0xFF);
  }
  for (size_t p = 0; p < pezzi; ++p) WBinario::U64(f, WBinario::Hash64(std::string_view(voci).substr(p * 1024 * 32, 1024 * 32)));
  f += f3.substr(fineCartelle + pezzi * 8, pezzi * 8);
  WBinario::U64(f, WBinario::Hash64(f));
  f += voci;
  f.append(colonne - 8 - f.size(), '\0');
  return f + f3.substr(colonne);
}

// A snapshot of the second form is read as it lies (its columns too), gives no stamp of its ids, and
// is written again in the current form at the first closing, which gives one.
TEST(WMailTableFoto, SnapshotOfTheSecondFormIsReadAndWrittenAgain) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  const Modello m = RiempiCartella(modello);
  const std::string log = veltest::LeggiFile(modello / "tabella.log");
  const std::string seconda = FotoSecondaForma(veltest::LeggiFile(modello / "tabella.dat"));
  const fs::path dir = tmp / "seconda";
  fs::create_directories(dir);
  veltest::ScriviFile(dir / "tabella.dat", seconda);
  veltest::ScriviFile(dir / "tabella.log", log);
  {
    WMailTable t(dir / "tabella.log");
    ASSERT_EQ(t.InFotografia(), m.size());
    EXPECT_EQ(t.ImprontaId(), std::nullopt);
    Confronta(t, m);
    EXPECT_EQ(t.InFotografia(), m.size());
  }
  const std::string riscritta = veltest::LeggiFile(dir / "tabella.dat");
  ASSERT_GE(riscritta.size(), 8u);
  EXPECT_EQ(WBinario::LeggiI32(riscritta.data() + 4), 3);
  WMailTable t(dir / "tabella.log");
  EXPECT_EQ(t.InFotografia(), m.size());
  EXPECT_EQ(t.ImprontaId(), std::optional<uint64_t>(ImprontaDi(m)));
  Confronta(t, m);
}

// Where the directory of a snapshot of the current form begins, and where the hashes of its pieces
// lie in the head.
struct PostiFoto {
  size_t HashPezzi = 0;
  size_t Testa = 0;  // the head's own hash
  size_t Directory = 0;
  size_t Voci = 0;
};
PostiFoto PostiDi(const std::string& f) {
  PostiFoto p;
  p.Voci = static_cast<size_t>(WBinario::LeggiI32(f.data() + 24));
  WLettoreBinario l(std::string_view(f).substr(56));
  for (int32_t i = 0; i < WBinario::LeggiI32(f.data() + 28); ++i) (void)l.Stringa();
  p.HashPezzi = 56 + l.Posizione();
  p.Testa = p.HashPezzi + (p.Voci + 1023) / 1024 * 16;
  p.Directory = p.Testa + 8;
  return p;
}

// The hashes of the directory's pieces and of the head made again: a file that only the entries'
// own checks can refuse.
void RifaiHash(std::string& f) {
  const PostiFoto p = PostiDi(f);
  for (size_t k = 0; k * 1024 < p.Voci; ++k) {
    const uint64_t h =
        WBinario::Hash64(std::string_view(f).substr(p.Directory + k * 1024 * 32, std::min<size_t>(1024, p.Voci - k * 1024) * 32));
    for (int b = 0; b < 8; ++b) f[p.HashPezzi + k * 8 + b] = static_cast<char>((h >> (8 * b)) & 0xFF);
  }
  const uint64_t h = WBinario::Hash64(std::string_view(f).substr(0, p.Testa));
  for (int b = 0; b < 8; ++b) f[p.Testa + b] = static_cast<char>((h >> (8 * b)) & 0xFF);
}

// The directory is checked a piece at a time when a piece is first read: a damaged piece that the
// opening does not read is found by the first reader that does, and every record then comes from the
// log, as with damage found at opening.
TEST(WMailTableFoto, DamagedPieceOfTheDirectoryIsFoundWhenRead) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  fs::create_directories(modello);
  Modello m;
  {
    WMailTable t(modello / "tabella.log");
    std::vector<WMailRecord> lotto;
    for (int32_t id = 1; id <= 2600; ++id) lotto.push_back(m[id] = RecordFoto(id, 0));
    t.ScriviTutti(lotto);
  }
  const std::string log = veltest::LeggiFile(modello / "tabella.log");
  const std::string foto = veltest::LeggiFile(modello / "tabella.dat");
  const PostiFoto posti = PostiDi(foto);
  ASSERT_EQ(posti.Voci, m.size());
  enum Lettore { Trova, Id, Colonne, LogDopo };
  struct Caso {
    const char* nome;
    size_t voce;       // the entry damaged (its folder number)
    bool hashRifatti;  // a folder beyond the list, under hashes made again to match
    Lettore lettore;
    size_t dopoApertura;  // snapshot records still in use after the opening
  } casi[] = {
      {"primo pezzo, letto da Trova", 5, false, Trova, 2600},
      {"pezzo di mezzo, letto da Id", 1500, false, Id, 2600},
      {"pezzo di mezzo, colonne al loro posto", 1500, false, Colonne, 2600},
      {"ultimo pezzo, letto dalla coda del log", 2590, false, LogDopo, 0},
      {"cartella fuori elenco sotto hash rifatti", 1500, true, Trova, 2600},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path dir = tmp / "prova";
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::string f = foto;
    f[posti.Directory + c.voce * 32 + 4] = c.hashRifatti ? '\x7F' : static_cast<char>(f[posti.Directory + c.voce * 32 + 4] ^ 0x01);
    if (c.hashRifatti) RifaiHash(f);
    veltest::ScriviFile(dir / "tabella.dat", foto);
    veltest::ScriviFile(dir / "tabella.log", log);
    Modello atteso = m;
    if (c.lettore == LogDopo) {
      // A record logged after the snapshot: its lookup at opening reads the last piece.
      WMailTable t(dir / "tabella.log");
      t.Scrivi(atteso[2599] = RecordFoto(2599, 3));
    }
    veltest::ScriviFile(dir / "tabella.dat", f);
    {
      WMailTable t(dir / "tabella.log");
      EXPECT_EQ(t.InFotografia(), c.dopoApertura);
      EXPECT_EQ(t.IdMassimo(), 2600);
      switch (c.lettore) {
        case Trova:
          EXPECT_EQ(t.Trova(static_cast<int32_t>(c.voce + 1)), atteso.at(static_cast<int32_t>(c.voce + 1)));
          EXPECT_EQ(t.InFotografia(), 0u);
          break;
        case Id:
          EXPECT_EQ(t.Id().size(), atteso.size());
          EXPECT_EQ(t.InFotografia(), 0u);
          break;
        case Colonne:
          // The columns in place read the first and last pieces only.
          EXPECT_EQ(t.Colonna(1500)->Id, 1500);
          EXPECT_EQ(t.InFotografia(), 2600u);
          break;
        case LogDopo:
          break;
      }
      Confronta(t, atteso);
      EXPECT_EQ(t.InFotografia(), 0u);
    }
    // Written again at closing, and trusted.
    WMailTable t(dir / "tabella.log");
    EXPECT_EQ(t.InFotografia(), atteso.size());
    Confronta(t, atteso);
  }
}

int passiFotoFatti = 0;
int passoFotoFatale = 0;
void ContaFoto(const char*) {
  if (++passiFotoFatti == passoFotoFatale) ::_exit(0);
}

// A process stopped dead at any write of the log or of the snapshot: every record whose write
// returned is there, and the opening agrees with the log alone.
TEST(WMailTableFoto, StoppedAtAnyStepLosesNothing) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  const Modello m = RiempiCartella(modello);
  const int kScritture = 260;
  for (int n : {1, 2, 130, kScritture - 1, kScritture, kScritture + 1, kScritture + 2, kScritture + 3}) {
    SCOPED_TRACE(n);
    const fs::path dir = tmp / ("passo" + std::to_string(n));
    fs::copy(modello, dir);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      try {
        WMailTable t(dir / "tabella.log");
        passiFotoFatti = 0;
        passoFotoFatale = n;
        PassoArchivioGancio = &ContaFoto;
        for (int i = 0; i < kScritture; ++i) t.Scrivi(RecordFoto(1000 + i, 0));
        t.Dispose();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    ASSERT_TRUE(WIFEXITED(stato));
    ASSERT_NE(WEXITSTATUS(stato), 2);
    Modello atteso = m;
    for (int i = 0; i < std::min(n - 1, kScritture); ++i) atteso[1000 + i] = RecordFoto(1000 + i, 0);
    {
      WMailTable t(dir / "tabella.log");
      Confronta(t, atteso);
    }
    fs::remove(dir / "tabella.dat");
    WMailTable t(dir / "tabella.log");
    Confronta(t, atteso);
  }
}

// The columns handed out in one piece or in stretches name the same records, fields and folders as
// those visited one by one (a folder by its name: each stretch numbers folders in its own list).
void ColonneInUnPezzoComeVisitate(const WMailTable& t) {
  std::vector<std::pair<WColonnaRecord, std::string>> visite, pezzo;
  auto senzaNumero = [](WColonnaRecord c) {
    c.Cartella = 0;
    return c;
  };
  t.PerOgniColonna([&](const WColonnaRecord& c, std::string_view cartella) { visite.emplace_back(senzaNumero(c), cartella); });
  t.ConColonne([&](std::span<const WColonnaRecord> colonne, std::span<const std::string> cartelle) {
    for (const auto& c : colonne)
      if (c.Cartella != WMailTable::ColonnaTolta) {
        ASSERT_LT(c.Cartella, cartelle.size());
        pezzo.emplace_back(senzaNumero(c), cartelle[c.Cartella]);
      }
  });
  EXPECT_EQ(pezzo, visite);
}

// A record of a long pull: folders by hundreds of ids, so that some fill up and empty out.
WMailRecord RecordGiro(int32_t id, int versione) {
  WMailRecord r = RecordFoto(id, versione);
  r.Cartella = "Acc/Cartella" + std::to_string(id / 100 % 4);
  return r;
}

// A pull over a table with a small budget writes the snapshot again on the way, and holds only the
// records written after it; every answer is the one of a twin without the budget, at each step and
// after reopening, and the files it leaves are the twin's byte for byte. The pull starts from a
// table with a snapshot, rewrites and deletes records of it and of its own, empties a folder (so
// that the snapshot written on the way numbers its folders otherwise than the table) and asks for
// the columns in one piece in between. The table with the budget reads the log back for its
// snapshots a few frames at a time (frames longer than its reads among them).
TEST(WMailTableFoto, BudgetWritesTheSnapshotDuringAPullWithTheAnswersOfATwinWithoutIt) {
  veltest::CartellaTemporanea tmp;
  Modello m = RiempiCartella(tmp / "con");
  RiempiCartella(tmp / "senza");
  constexpr size_t kBudget = 400;  // records held outside the snapshot
  auto passo = [&](WMailTable& con, WMailTable& senza, const std::function<void(WMailTable&)>& fai) {
    fai(con);
    fai(senza);
    EXPECT_EQ(con.Decodificati(), 0u);
    EXPECT_LE(static_cast<size_t>(con.Conteggio()) - con.InFotografia(), kBudget + 40);
  };
  {
    WMailTable con(tmp / "con" / "tabella.log"), senza(tmp / "senza" / "tabella.log");
    con.MemoriaColonne = kBudget * WMailTable::ByteFuoriFoto;
    con.BloccoFoto = 200;
    Confronta(con, m);
    for (int32_t primo = 1000; primo < 2000; primo += 40) {
      std::vector<WMailRecord> lotto;
      for (int32_t id = primo; id < primo + 40; ++id) lotto.push_back(m[id] = RecordGiro(id, 0));
      passo(con, senza, [&](WMailTable& t) { t.ScriviTutti(lotto); });
      // Each folder asks for its ids, as a pull does before filling it.
      const std::string cartella = "Acc/Cartella" + std::to_string(primo / 100 % 4);
      EXPECT_EQ(con.IdInCartelle([&](std::string_view c) { return c == cartella; }),
                senza.IdInCartelle([&](std::string_view c) { return c == cartella; }));
      if (primo == 1200) {
        // Records of the first snapshot and of this pull changed and deleted.
        for (int32_t id = 1; id <= 60; id += 4)
          passo(con, senza, [&](WMailTable& t) { t.Scrivi(m[id] = RecordFoto(id, 3)); });
        for (int32_t id : {3, 1010, 1011, 1100}) {
          passo(con, senza, [&](WMailTable& t) { t.Elimina(id); });
          m.erase(id);
        }
        Confronta(con, m);
        ColonneInUnPezzoComeVisitate(con);
      }
      if (primo == 1560) {
        // Folder 0 emptied: the snapshots written from here on list one folder fewer.
        std::vector<int32_t> via;
        for (const auto& [id, r] : m)
          if (r.Cartella == "Acc/Cartella0") via.push_back(id);
        for (int32_t id : via) {
          passo(con, senza, [&](WMailTable& t) { t.Elimina(id); });
          m.erase(id);
        }
        Confronta(con, m);
      }
    }
    EXPECT_GE(con.FotoDurante(), 2u);
    EXPECT_EQ(senza.FotoDurante(), 0u);
    Confronta(con, m);
    Confronta(senza, m);
    ColonneInUnPezzoComeVisitate(con);
    // Changes after the columns were handed out in one piece; the budget lifted, so that closing
    // writes the last snapshot as the twin's does.
    con.MemoriaColonne = SIZE_MAX;
    for (int32_t id = 1001; id < 1001 + static_cast<int32_t>(WMailTable::FrameFoto); ++id)
      passo(con, senza, [&](WMailTable& t) { t.Scrivi(m[id] = RecordGiro(id, 4)); });
    Confronta(con, m);
    ColonneInUnPezzoComeVisitate(con);
    // Closed: both read every record from the snapshot just written, holding none.
    con.Dispose();
    senza.Dispose();
    for (const WMailTable* t : {&con, &senza}) {
      EXPECT_EQ(t->InFotografia(), m.size());
      Confronta(*t, m);
    }
  }
  EXPECT_TRUE(veltest::LeggiFile(tmp / "con" / "tabella.log") == veltest::LeggiFile(tmp / "senza" / "tabella.log"));
  EXPECT_TRUE(veltest::LeggiFile(tmp / "con" / "tabella.dat") == veltest::LeggiFile(tmp / "senza" / "tabella.dat"));
  WMailTable t(tmp / "con" / "tabella.log");
  EXPECT_EQ(t.InFotografia(), m.size());
  Confronta(t, m);
}

// A batch of 3,000 records written in an order other than their ids' (a move of a list sorted by
// date, in reverse, a list turned over by halves), with the snapshot written after it: every answer
// is the one of the records written, also after reopening, and the log is read back for the
// snapshot about once per pass over it, not a block per record.
TEST(WMailTableFoto, SnapshotAfterABatchOutOfIdOrderReadsTheLogOncePerPass) {
  const std::vector<std::pair<const char*, std::function<void(std::vector<int32_t>&)>>> ordini = {
      {"mescolati", [](std::vector<int32_t>& v) { std::shuffle(v.begin(), v.end(), std::mt19937(7)); }},
      {"al contrario", [](std::vector<int32_t>& v) { std::reverse(v.begin(), v.end()); }},
      {"a metà", [](std::vector<int32_t>& v) { std::rotate(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end()); }},
  };
  for (const auto& [nome, ordina] : ordini) {
    SCOPED_TRACE(nome);
    veltest::CartellaTemporanea tmp;
    Modello m = RiempiCartella(tmp.Percorso());
    std::vector<int32_t> ids;
    for (int32_t id = 1000; id < 4000; ++id) ids.push_back(id);
    ordina(ids);
    uint64_t letti = 0, log = 0;
    {
      WMailTable t(tmp / "tabella.log");
      t.MemoriaColonne = 200 * WMailTable::ByteFuoriFoto;
      std::vector<WMailRecord> lotto;
      for (const int32_t id : ids) lotto.push_back(m[id] = RecordGiro(id, 1));
      const size_t prima = t.FotoDurante();
      t.ScriviTutti(lotto);
      ASSERT_EQ(t.FotoDurante(), prima + 1);
      letti = t.ByteLogPerFoto();
      log = static_cast<uint64_t>(fs::file_size(tmp / "tabella.log"));
      Confronta(t, m);
    }
    // Three passes over the records, each reading the batch's frames from the log (and, a jump
    // at a time, a block more): a block of 128 KiB per record would be about 400 MB here.
    EXPECT_LE(letti, 4 * log + 64 * (size_t{128} << 10)) << "log " << log;
    WMailTable t(tmp / "tabella.log");
    Confronta(t, m);
  }
}

// A process stopped dead at any write around the snapshots a small budget writes during a pull:
// every record whose write returned is there (the one being written at most besides), and the
// opening agrees with the log alone.
TEST(WMailTableFoto, StoppedAroundASnapshotWrittenDuringAPullLosesNothing) {
  veltest::CartellaTemporanea tmp;
  const fs::path modello = tmp / "modello";
  const Modello m = RiempiCartella(modello);
  const int kScritture = 600;
  // Steps: one a write; the snapshot (past 256 frames and the budget of 100 records) adds its own.
  for (int n : {255, 256, 257, 258, 259, 260, 261, 400, 511, 512, 513, 514, 515, 516, 517, 518, 519}) {
    SCOPED_TRACE(n);
    const fs::path dir = tmp / ("passo" + std::to_string(n));
    fs::copy(modello, dir);
    int tubo[2];
    ASSERT_EQ(::pipe(tubo), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(tubo[0]);
      try {
        WMailTable t(dir / "tabella.log");
        t.MemoriaColonne = 100 * WMailTable::ByteFuoriFoto;
        passiFotoFatti = 0;
        passoFotoFatale = n;
        PassoArchivioGancio = &ContaFoto;
        for (int i = 0; i < kScritture; ++i) {
          t.Scrivi(RecordGiro(1000 + i, 0));
          (void)!::write(tubo[1], "x", 1);
        }
        t.Dispose();
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(1);
    }
    ::close(tubo[1]);
    size_t fatte = 0;
    char b[256];
    for (ssize_t r; (r = ::read(tubo[0], b, sizeof b)) != 0;)
      if (r > 0) fatte += static_cast<size_t>(r);
    ::close(tubo[0]);
    int stato = 0;
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    ASSERT_TRUE(WIFEXITED(stato));
    ASSERT_NE(WEXITSTATUS(stato), 2);
    Modello atteso = m;
    for (size_t i = 0; i < fatte; ++i) atteso[1000 + static_cast<int32_t>(i)] = RecordGiro(1000 + static_cast<int32_t>(i), 0);
    for (bool conFoto : {true, false}) {
      if (!conFoto) fs::remove(dir / "tabella.dat");
      WMailTable t(dir / "tabella.log");
      Modello visto = atteso;
      // The write cut after its frame reached the log is there too.
      const int32_t dopo = 1000 + static_cast<int32_t>(fatte);
      if (fatte < static_cast<size_t>(kScritture) && t.Trova(dopo)) visto[dopo] = RecordGiro(dopo, 0);
      Confronta(t, visto);
    }
  }
}

// The columns held are let go before a snapshot is written during a pull: when it cannot be
// written (its name taken by a folder), every reader still answers from the records, the writes go
// on, and the snapshot is written once its name is free again.
TEST(WMailTableFoto, SnapshotThatCannotBeWrittenDuringAPullLeavesTheColumnsAnswering) {
  veltest::CartellaTemporanea tmp;
  Modello m = RiempiCartella(tmp / "t");
  fs::remove(tmp / "t" / "tabella.dat");
  fs::create_directories(tmp / "t" / "tabella.dat" / "occupato");
  {
    WMailTable t(tmp / "t" / "tabella.log");
    t.MemoriaColonne = 50 * WMailTable::ByteFuoriFoto;
    Confronta(t, m);
    for (int32_t primo = 1000; primo < 1600; primo += 40) {
      std::vector<WMailRecord> lotto;
      for (int32_t id = primo; id < primo + 40; ++id) lotto.push_back(m[id] = RecordGiro(id, 0));
      t.ScriviTutti(lotto);
      std::vector<int32_t> attesi;
      for (const auto& [id, r] : m)
        if (r.Cartella == "Acc/Cartella2") attesi.push_back(id);
      EXPECT_EQ(t.IdInCartelle([](std::string_view c) { return c == "Acc/Cartella2"; }), attesi);
      if (primo == 1400) {
        Confronta(t, m);
        ColonneInUnPezzoComeVisitate(t);
        EXPECT_EQ(t.FotoDurante(), 0u);
        fs::remove_all(tmp / "t" / "tabella.dat");
      }
    }
    EXPECT_GE(t.FotoDurante(), 1u);
    Confronta(t, m);
    ColonneInUnPezzoComeVisitate(t);
  }
  WMailTable t(tmp / "t" / "tabella.log");
  EXPECT_GT(t.InFotografia(), 0u);
  Confronta(t, m);
}

// A walk over every record's columns (the folder tree's counts, a folder's rows, made again at each
// change a pull reports) reads the snapshot's columns beside its mapping and lets go what lookups
// mapped: a touch of the mapping maps the page cache's whole block around it, and a walk over
// 20,000 records through it would leave the columns of all of them in the process.
TEST(WMailTableFoto, AWalkOverEveryColumnLetsTheSnapshotsPagesGo) {
  veltest::CartellaTemporanea tmp;
  const fs::path log = tmp / "tabella.log";
  constexpr int32_t kRecord = 20000;
  ScriviRecordFoto(log, kRecord);
  const fs::path foto = tmp / "tabella.dat";
  ASSERT_GT(fs::file_size(foto), size_t{4} * WMailTable::ByteTraRilasci);
  WMailTable t(log);
  ASSERT_EQ(t.InFotografia(), static_cast<size_t>(kRecord));
  t.Scrivi(RecordFoto(kRecord + 1, 0));  // one beside the snapshot
  (void)t.Colonna(1);                    // the columns checked and read in place
  const size_t prima = veltest::ResidenteMappato(foto);
  size_t visti = 0, inbox = 0, massimo = 0;
  t.PerOgniColonna([&](const WColonnaRecord& c, std::string_view cartella) {
    ++visti;
    inbox += cartella == "Acc/INBOX" ? 1 : 0;
    EXPECT_EQ(c.Id, static_cast<int32_t>(visti));
    if (visti % 2000 == 0) massimo = std::max(massimo, veltest::ResidenteMappato(foto));
  });
  EXPECT_EQ(visti, static_cast<size_t>(kRecord) + 1);
  EXPECT_EQ(inbox, static_cast<size_t>((kRecord + 1) / 3));
  EXPECT_EQ(veltest::ResidenteMappato(foto), 0u) << "none of the snapshot's pages stays after the walk";
  // During it, nothing more than what the lookup before it had mapped: the walk reads the columns
  // beside the mapping, so it has no pages to let go behind it (which, in a program of many
  // threads, costs a flush on every processor each time).
  EXPECT_LE(massimo, prima) << "the walk maps none of the snapshot's pages";
  EXPECT_EQ(t.ColonneTenute(), 1u) << "only the record beside the snapshot is held";
}

// Each record a pull writes after the snapshot is looked up in the snapshot's directory, to mark an
// entry it replaces. Its id is above the directory's last: it is told absent without a search
// through the mapping, which brought in, and checked, the directory's pieces on its way at every
// batch, pages kept until the next walk let them go.
TEST(WMailTableFoto, RecordsWrittenAfterTheSnapshotMapNoneOfItsDirectory) {
  veltest::CartellaTemporanea tmp;
  const fs::path log = tmp / "tabella.log";
  constexpr int32_t kRecord = 20000;
  ScriviRecordFoto(log, kRecord);
  const fs::path foto = tmp / "tabella.dat";
  WMailTable t(log);
  ASSERT_EQ(t.InFotografia(), static_cast<size_t>(kRecord));
  int32_t prossimo = kRecord + 1;
  t.Scrivi(RecordFoto(prossimo++, 0));
  t.PerOgniColonna([](const WColonnaRecord&, std::string_view) {});  // lets the snapshot's pages go
  ASSERT_EQ(veltest::ResidenteMappato(foto), 0u);
  for (int lotto = 0; lotto < 20; ++lotto) {
    std::vector<WMailRecord> nuovi;
    for (int k = 0; k < 50; ++k) nuovi.push_back(RecordFoto(prossimo++, 0));
    t.ScriviTutti(nuovi);
    t.Scrivi(RecordFoto(prossimo++, 0));
  }
  EXPECT_EQ(veltest::ResidenteMappato(foto), 0u) << "the writes searched the snapshot's directory";
  // The snapshot's own records are still found, replaced and removed through it.
  ASSERT_EQ(t.InFotografia(), static_cast<size_t>(kRecord));
  t.Scrivi(RecordFoto(17, 1));
  t.Elimina(kRecord);
  EXPECT_EQ(t.InFotografia(), static_cast<size_t>(kRecord) - 2);
  EXPECT_EQ(t.Trova(17)->Oggetto, RecordFoto(17, 1).Oggetto);
  EXPECT_FALSE(t.Trova(kRecord).has_value());
  EXPECT_TRUE(t.Trova(kRecord - 1).has_value());
  EXPECT_TRUE(t.Trova(prossimo - 1).has_value());
  EXPECT_EQ(t.Conteggio(), kRecord + 1 + 20 * 51 - 1);
}

// The window's list reads a folder's rows from the columns in one piece at each change a pull
// reports. With records beside the snapshot they come merged a stretch at a time, so the table
// never holds a copy of every record's columns (20,000 records' columns here), kept after the pull
// or growing with it until the next snapshot. The columns handed out name what the columns visited
// one by one name.
TEST(WMailTableFoto, AReaderOfTheColumnsInOnePieceLeavesNoCopyThatAPullKeepsOrGrows) {
  veltest::CartellaTemporanea tmp;
  const fs::path log = tmp / "tabella.log";
  constexpr int32_t kRecord = 20000;
  ScriviRecordFoto(log, kRecord);
  WMailTable t(log);
  ASSERT_EQ(t.InFotografia(), static_cast<size_t>(kRecord));
  int32_t prossimo = kRecord + 1;
  t.Scrivi(RecordFoto(prossimo++, 0));  // one beside the snapshot
  auto fuori = [&] { return static_cast<size_t>(t.Conteggio()) - t.InFotografia(); };
  int32_t togliere = 5;  // the snapshot's records removed: 7, 9, 11
  int32_t molte = 10001;  // and 1,100 at a time from there: the entries held for them are dropped
  struct Caso {
    const char* nome;
    std::function<void()> scrivi;
  };
  const std::vector<Caso> casi = {
      {"a flag of a snapshot's record changed", [&] { t.Scrivi(RecordFoto(5, 1)); }},
      {"a record of the snapshot removed", [&] { t.Elimina(togliere += 2); }},
      {"a record written beside the snapshot changed", [&] { t.Scrivi(RecordFoto(kRecord + 1, 2)); }},
      {"a new record of the pull", [&] { t.Scrivi(RecordFoto(prossimo++, 0)); }},
      {"a batch of new records", [&] {
         std::vector<WMailRecord> lotto;
         for (int i = 0; i < 100; ++i) lotto.push_back(RecordFoto(prossimo++, 0));
         t.ScriviTutti(lotto);
       }},
      {"a record removed after a new one", [&] {
         t.Scrivi(RecordFoto(prossimo++, 0));
         t.Elimina(prossimo - 3);
       }},
      {"many records of the snapshot removed", [&] {
         for (int i = 0; i < 1100; ++i) t.Elimina(molte++);
       }},
  };
  for (int giro = 0; giro < 3; ++giro)
    for (const auto& c : casi) {
      SCOPED_TRACE(std::string(c.nome) + ", round " + std::to_string(giro));
      ColonneInUnPezzoComeVisitate(t);
      EXPECT_LE(t.ColonneTenute(), fuori() + 8) << "no copy of every record's columns stays after a reader";
      c.scrivi();
      EXPECT_LE(t.ColonneTenute(), fuori() + 8) << "no copy of every record's columns stays beside the pull";
      ColonneInUnPezzoComeVisitate(t);
    }
  // A pull of 60 batches with a reader after each: the snapshot is written again on the way, and
  // after each batch the table holds no more columns than those of the records beside it.
  for (int lotto = 0; lotto < 60; ++lotto) {
    std::vector<WMailRecord> v;
    for (int i = 0; i < 100; ++i) v.push_back(RecordFoto(prossimo++, 0));
    t.ScriviTutti(v);
    EXPECT_LE(t.ColonneTenute(), fuori() + 8) << "after batch " << lotto;
    ColonneInUnPezzoComeVisitate(t);
  }
  EXPECT_GT(t.FotoDurante(), 0u);
  // Three of the snapshot's records removed one by one and 3,300 at once, three of the pull's.
  EXPECT_EQ(t.Conteggio(), prossimo - 1 - 6 - 3 * 1100);
}

// The snapshot written again while records are read from the old one (at every few thousand
// records of a pull, and at closing) reads the old one's directory and payloads beside its mapping:
// a touch of the mapping maps up to a megabyte of the page cache around it, so a walk through it
// kept that much of the old snapshot in the process at each moment of the writing (1,310,720 bytes
// of a 6 MB one here). Sampled at each write of the new file (every 64 KiB), no page of the old
// snapshot is resident.
TEST(WMailTableFoto, WritingTheSnapshotAgainReadsTheOldOnesPayloadsBesideItsMapping) {
  veltest::CartellaTemporanea tmp;
  const fs::path log = tmp / "tabella.log";
  constexpr int32_t kRecord = 40000;
  Modello m;
  {
    WMailTable t(log);
    std::vector<WMailRecord> lotto;
    for (int32_t id = 1; id <= kRecord; ++id) lotto.push_back(m[id] = RecordFoto(id, 0));
    t.ScriviTutti(lotto);
  }
  const fs::path foto = tmp / "tabella.dat";
  const auto dimensione = fs::file_size(foto);
  ASSERT_GT(dimensione, size_t{4} << 20);
  size_t massimo = 0, scritture = 0;
  {
    WMailTable t(log);
    ASSERT_EQ(t.InFotografia(), static_cast<size_t>(kRecord));
    for (int32_t id = 1; id <= 400; ++id) t.Scrivi(m[id * 50] = RecordFoto(id * 50, 1));  // past FrameFoto
    WOperazioniFile op;
    op.Scrivi = [&](int fd, const void* dati, size_t n) {
      ++scritture;
      massimo = std::max(massimo, veltest::ResidenteMappato(foto));
      return ::write(fd, dati, n);
    };
    WOperazioniFileDiProva prova(op);
    t.Dispose();
  }
  EXPECT_GT(scritture, dimensione / (size_t{64} << 10) / 2) << "the writing was sampled along its length";
  EXPECT_EQ(massimo, 0u) << "of a snapshot of " << dimensione << " bytes";
  WMailTable riaperto(log);
  EXPECT_EQ(riaperto.InFotografia(), static_cast<size_t>(kRecord));
  Confronta(riaperto, m);
}

}  // namespace tabella_foto_test

// The places of records written since opening, against a map: ascending appends as a pull makes
// them, older ids rewritten or inserted, removals (enough to drop the marked entries in bulk) and
// ids coming back after removal.
TEST(WPostiNelLog, AnswersAsAMap) {
  WPostiNelLog t;
  std::map<int32_t, uint64_t> m;
  std::mt19937 rng(7);
  auto controlla = [&](int passo) {
    ASSERT_EQ(t.size(), m.size()) << passo;
    std::vector<std::pair<int32_t, uint64_t>> visti;
    for (const auto& [id, posto] : t) visti.emplace_back(id, posto);
    ASSERT_EQ(visti, (std::vector<std::pair<int32_t, uint64_t>>(m.begin(), m.end()))) << passo;
  };
  int32_t prossimo = 1;
  for (int passo = 0; passo < 20000; ++passo) {
    const unsigned scelta = rng() % 10;
    const uint64_t posto = (uint64_t{rng()} << 24) | (rng() & 0xFFFFFF);
    if (passo > 6000 && passo < 9000) {
      // A run of removals: most entries go, and are dropped from the table.
      const int32_t id = static_cast<int32_t>(rng() % static_cast<unsigned>(prossimo) + 1);
      EXPECT_EQ(t.erase(id), m.erase(id)) << passo;
    } else if (scelta < 6) {
      t.insert_or_assign(prossimo, posto);
      m[prossimo++] = posto;
    } else if (scelta < 8) {
      const int32_t id = static_cast<int32_t>(rng() % static_cast<unsigned>(prossimo + 50) + 1);
      t.insert_or_assign(id, posto);
      m[id] = posto;
      prossimo = std::max(prossimo, id + 1);
    } else {
      const int32_t id = static_cast<int32_t>(rng() % static_cast<unsigned>(prossimo) + 1);
      EXPECT_EQ(t.erase(id), m.erase(id)) << passo;
    }
    const int32_t chiesto = static_cast<int32_t>(rng() % static_cast<unsigned>(prossimo + 2));
    const auto it = m.find(chiesto);
    ASSERT_EQ(t.Posto(chiesto), it == m.end() ? std::nullopt : std::optional<uint64_t>(it->second)) << passo;
    if (passo % 2500 == 0) controlla(passo);
  }
  controlla(-1);
  t.clear();
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.begin(), t.end());
}
