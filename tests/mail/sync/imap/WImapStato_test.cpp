// The ".wmailimap" state file, the local-only folder marker and the batch builder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "foundation/base/WErrore.h"
#include "mail/sync/imap/WImapSync.h"
#include "tests/support/VelTest.h"

namespace {

using Stato = WImapSync::Stato;

// The expected state is listed as name, use, delimiter, UIDVALIDITY and last UID. Empty or absent
// text is nullopt, while a number that is absent or unreadable is 0.
struct CasoLettura {
  const char* nome;
  std::string file;
  Stato atteso;
};

// Reading does not fail on odd input, it keeps what it can. The name's value is taken with its
// spaces, while use and numbers are trimmed; 4294967296 is one more than 32 bits hold, so it reads
// as 0 and not as a wrapped value.
TEST(WImapStato, ReadsEveryShapeOfFile) {
  const CasoLettura casi[] = {
      {"written form", "nome=INBOX/Lavoro\nuso=\\Sent\ndelim=/\nuidvalidity=1700\nultimo=42\n",
       {"INBOX/Lavoro", "\\Sent", "/", 1700, 42}},
      {"name keeps its spaces", "nome= Posta inviata \nuso=\ndelim=.\nuidvalidity=1\nultimo=2\n",
       {" Posta inviata ", std::nullopt, ".", 1, 2}},
      {"bad and spaced numbers", "nome=A\nuidvalidity=abc\nultimo= 42 \n", {"A", std::nullopt, std::nullopt, 0, 42}},
      {"signs and overflow are not numbers", "uidvalidity=+5\nultimo=4294967296\n", {}},
      {"largest number", "uidvalidity=4294967295\n", {std::nullopt, std::nullopt, std::nullopt, 4294967295u, 0}},
      {"other order, extra key, CR LF", "ultimo=7\r\naltro=x\r\nuso= \\Trash \r\nnome=B\r\nuidvalidity=9\r\n",
       {"B", "\\Trash", std::nullopt, 9, 7}},
      {"bare CR ends lines", "nome=C\rultimo=3\r", {"C", std::nullopt, std::nullopt, 0, 3}},
      {"later key wins, lines without a key skipped", "nome=X\n=y\nsenza uguale\nnome=Y\n",
       {"Y", std::nullopt, std::nullopt, 0, 0}},
      {"keys are case-sensitive and trimmed", " nome =Z\nNOME=W\nUltimo=5\n", {"Z", std::nullopt, std::nullopt, 0, 0}},
      {"byte-order mark ignored", "\xEF\xBB\xBFnome=D\n", {"D", std::nullopt, std::nullopt, 0, 0}},
      {"value keeps later equals signs", "nome=a=b\n", {"a=b", std::nullopt, std::nullopt, 0, 0}},
  };
  veltest::CartellaTemporanea t;
  for (const auto& c : casi) {
    auto p = t / "s.wmailimap";
    veltest::ScriviFile(p, c.file);
    EXPECT_EQ(WImapSync::LeggiStato(p), c.atteso) << c.nome << "\n" << c.file;
  }
  // A missing file reads like an empty one, so a folder without a state needs no special case.
  EXPECT_EQ(WImapSync::LeggiStato(t / "manca"), Stato{});
}

TEST(WImapStato, WritesFiveLinesInOrder) {
  veltest::CartellaTemporanea t;
  // The directory "a" does not exist yet; writing the state has to create it.
  auto p = t / "a" / ".wmailimap";
  WImapSync::ScriviStato(p, "Posta inviata", "\\Sent", ".", 1234567890u, 4294967295u);
  EXPECT_EQ(veltest::LeggiFile(p), "nome=Posta inviata\nuso=\\Sent\ndelim=.\nuidvalidity=1234567890\nultimo=4294967295\n");
  // Absent values are written as empty ones, so the file keeps its five keys, and nothing of the
  // longer previous content remains.
  WImapSync::ScriviStato(p, std::nullopt, std::nullopt, std::nullopt, 0, 0);
  EXPECT_EQ(veltest::LeggiFile(p), "nome=\nuso=\ndelim=\nuidvalidity=0\nultimo=0\n");
}

TEST(WImapStato, LineBreaksInANameAreRefusedAndTheOldFileStays) {
  veltest::CartellaTemporanea t;
  auto p = t / ".wmailimap";
  WImapSync::ScriviStato(p, "INBOX", std::nullopt, "/", 5, 6);
  // A break would split the value: the first name would read back as "a", followed by a line of
  // its own. A bare CR is refused as well, because the reader takes it as a line end.
  for (const char* nome : {"a\nultimo=99", "b\rc"})
    EXPECT_THROW(WImapSync::ScriviStato(p, nome, std::nullopt, "/", 5, 7), WArgomentoNonValido) << nome;
  EXPECT_THROW(WImapSync::ScriviStato(p, "INBOX", std::nullopt, "\n", 5, 7), WArgomentoNonValido);
  // The refused writes carried 7 as last UID; finding 6 shows that values are checked before the
  // old file is touched.
  EXPECT_EQ(WImapSync::LeggiStato(p), (Stato{"INBOX", std::nullopt, "/", 5, 6}));
}

TEST(WImapStato, LocalFolderMarkAndInfo) {
  veltest::CartellaTemporanea t;
  auto dir = t / "conto" / "Inviata";
  // Creates the directory and a state that holds the use alone. Having no server name is what
  // tells such a folder from one that has been synchronised.
  WImapSync::SegnaCartellaLocale(dir, "\\Sent");
  auto info = WImapSync::InfoCartella(dir);
  EXPECT_EQ(info.Nome, std::nullopt);
  EXPECT_EQ(info.Uso, "\\Sent");
  EXPECT_EQ(info.Delimitatore, std::nullopt);
  EXPECT_EQ(veltest::LeggiFile(dir / ".wmailimap"), "nome=\nuso=\\Sent\ndelim=\nuidvalidity=0\nultimo=0\n");

  // An existing state file stays untouched.
  auto server = t / "conto" / "Server";
  WImapSync::ScriviStato(server / ".wmailimap", "Server", std::nullopt, "/", 3, 4);
  std::string prima = veltest::LeggiFile(server / ".wmailimap");
  // Overwriting here would lose the UIDVALIDITY 3 and the last UID 4, so the mark gives way and
  // its "\\Trash" is dropped.
  WImapSync::SegnaCartellaLocale(server, "\\Trash");
  EXPECT_EQ(veltest::LeggiFile(server / ".wmailimap"), prima);
  EXPECT_EQ(WImapSync::InfoCartella(server), (WImapInfoCartella{"Server", std::nullopt, "/"}));
}

// Both ends are included, and a greater than b gives an empty list. b has to stay below
// 4294967295, since u <= b would hold for any u; the case at the top of the range lists its UIDs
// by hand.
std::vector<uint32_t> Da(uint32_t a, uint32_t b) {
  std::vector<uint32_t> v;
  for (uint32_t u = a; u <= b; ++u) v.push_back(u);
  return v;
}

// Batches are filled from the highest UID down, and each one is listed in ascending order. 120
// messages at 50 a batch give 71 to 120, 21 to 70, then 1 to 20.
TEST(WImapStato, BatchesNewestFirstWithinCountAndBytes) {
  constexpr int64_t MiB = 1024 * 1024;
  struct Caso {
    const char* nome;
    std::vector<uint32_t> nuovi;
    std::map<uint32_t, int64_t> dimensioni;
    std::vector<std::vector<uint32_t>> attesi;
  };
  // 50 of these make 500,000 bytes, far below 4 MiB, so in the first case the count does the
  // cutting. In the next one 3 + 1 MiB fill the limit exactly and the third message starts a new
  // batch.
  std::map<uint32_t, int64_t> piccoli;
  for (uint32_t u = 1; u <= 120; ++u) piccoli[u] = 10'000;
  const Caso casi[] = {
      {"120 small ones", Da(1, 120), piccoli, {Da(71, 120), Da(21, 70), Da(1, 20)}},
      {"3+3+1 MiB: exactly the limit fits", {1, 2, 3}, {{1, 3 * MiB}, {2, 3 * MiB}, {3, 1 * MiB}}, {{2, 3}, {1}}},
      {"a large message alone", {4, 5, 6}, {{4, 100}, {5, 10 * MiB}, {6, 100}}, {{6}, {5}, {4}}},
      {"missing size counts 0", {7, 8}, {}, {{7, 8}}},
      {"sparse UIDs", {3, 90, 4000}, {{3, 1}, {90, 1}, {4000, 1}}, {{3, 90, 4000}}},
      {"nothing new", {}, {}, {}},
  };
  for (const auto& c : casi) EXPECT_EQ(WImapSync::Lotti(c.nuovi, c.dimensioni), c.attesi) << c.nome;
}

// A plan's compact batches are the batches Lotti cuts, with each one's bytes, whatever runs the
// new UIDs make.
TEST(WImapStato, CompactBatchesAreTheBatchesCutAndTheirBytes) {
  constexpr int64_t MiB = 1024 * 1024;
  auto unisci = [](std::initializer_list<std::vector<uint32_t>> parti) {
    std::vector<uint32_t> v;
    for (const auto& p : parti) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  // 151 odd numbers with no two in a row: the worst input for a form that stores runs.
  std::vector<uint32_t> alterni;
  for (uint32_t u = 1; u <= 301; u += 2) alterni.push_back(u);
  struct Caso {
    const char* nome;
    std::vector<uint32_t> nuovi;
    int64_t massimoByte;
    size_t massimoMessaggi;
  };
  const Caso casi[] = {
      {"one run", Da(1, 120), 4 * MiB, 50},
      {"runs with gaps across batches", unisci({Da(1, 60), Da(100, 140), {500}, Da(502, 530)}), 4 * MiB, 50},
      {"every other UID", alterni, 4 * MiB, 50},
      {"cut by bytes", unisci({Da(7, 40), Da(4000000000u, 4000000030u)}), 20'000, 50},
      {"one a batch", Da(10, 14), 1, 50},
      {"top of the UID space", {4294967293u, 4294967294u, 4294967295u}, 4 * MiB, 2},
      {"one", {42}, 4 * MiB, 50},
      {"nothing", {}, 4 * MiB, 50},
  };
  for (const auto& c : casi) {
    std::vector<int64_t> dimensioni;
    // Sizes are spread from 1000 to 9999 by a fixed formula (1000, 8919, 7838 and so on), so a
    // failure repeats. With a limit of 1 byte no two of them fit together, which gives the case of
    // one message a batch.
    for (size_t i = 0; i < c.nuovi.size(); ++i) dimensioni.push_back(1000 + static_cast<int64_t>((i * 7919) % 9000));
    if (!dimensioni.empty()) dimensioni.pop_back();  // the last one's size missing: it counts 0
    // Lotti is the reference: the compact form has to give the same batches, whichever way it is
    // read below.
    const auto attesi = WImapSync::Lotti(c.nuovi, dimensioni, c.massimoMessaggi, c.massimoByte);
    const WImapLotti lotti(c.nuovi, dimensioni, c.massimoMessaggi, c.massimoByte);
    EXPECT_EQ(lotti, attesi) << c.nome;
    ASSERT_EQ(lotti.size(), attesi.size()) << c.nome;
    EXPECT_EQ(lotti.Totale(), c.nuovi.size()) << c.nome;
    size_t i = 0;
    for (const auto& lotto : lotti) {
      // Stops the test before attesi is read past its end, should the iterator give too many
      // batches.
      ASSERT_LT(i, attesi.size()) << c.nome;
      EXPECT_EQ(lotto, attesi[i]) << c.nome << ", batch " << i;
      EXPECT_EQ(lotti.Primo(i), attesi[i].front()) << c.nome << ", batch " << i;
      EXPECT_EQ(lotti.Messaggi(i), attesi[i].size()) << c.nome << ", batch " << i;
      int64_t tutti = 0, massimo = 0;
      for (uint32_t u : attesi[i]) {
        // Sizes go by position, so the UID's place in the sorted list finds its size. The last UID
        // falls past the end of the sizes and counts 0.
        const size_t p = static_cast<size_t>(std::lower_bound(c.nuovi.begin(), c.nuovi.end(), u) - c.nuovi.begin());
        const int64_t d = p < dimensioni.size() ? dimensioni[p] : 0;
        tutti += d;
        massimo = std::max(massimo, d);
      }
      EXPECT_EQ(lotti.ByteDi(i).Tutti, tutti) << c.nome << ", batch " << i;
      EXPECT_EQ(lotti.ByteDi(i).Massimo, massimo) << c.nome << ", batch " << i;
      EXPECT_TRUE(lotti.Uguale(i, attesi[i])) << c.nome << ", batch " << i;
      auto altro = attesi[i];
      // Changes the last UID by its lowest bit and keeps the length, so a comparison of counts or
      // of first UIDs would not notice. Removing it then leaves a true beginning of the batch,
      // which must not be equal either.
      altro.back() ^= 1;
      EXPECT_FALSE(lotti.Uguale(i, altro)) << c.nome << ", batch " << i;
      altro.pop_back();
      if (!altro.empty()) {
        EXPECT_FALSE(lotti.Uguale(i, altro)) << c.nome << ", batch " << i;
      }
      ++i;
    }
    EXPECT_EQ(i, attesi.size()) << c.nome;
  }
}

// A first pass's new UIDs are one run: the plan of a folder of 100,000 new messages holds a few
// words a batch, not its UIDs; scattered UIDs never take more than a plain array of them.
TEST(WImapStato, CompactBatchesHoldLittleMoreThanTheirCount) {
  // The budget for one batch: its first UID and its byte figures. The 64 added below is a fixed
  // allowance that does not grow with the number of messages.
  const size_t perLotto = sizeof(uint32_t) + sizeof(WImapLotti::Byte);
  for (uint32_t n : {20'000u, 100'000u}) {
    const auto nuovi = Da(1, n);
    const WImapLotti lotti(nuovi, std::vector<int64_t>(nuovi.size(), 4000), WImapSync::LottoMassimoMessaggi,
                           WImapSync::LottoMassimoByte);
    // At 4000 bytes a message the count limit is reached long before the byte limit, so the
    // division gives the exact number of batches.
    EXPECT_EQ(lotti.size(), n / WImapSync::LottoMassimoMessaggi);
    EXPECT_LE(lotti.ByteTenuti(), lotti.size() * perLotto + 64) << n;
    std::vector<uint32_t> sparsi;
    for (uint32_t u = 1; u <= 2 * n; u += 2) sparsi.push_back(u);
    // With no sizes given each message counts 0 bytes, so only the count cuts.
    const WImapLotti sparso(sparsi, {}, WImapSync::LottoMassimoMessaggi, WImapSync::LottoMassimoByte);
    EXPECT_LE(sparso.ByteTenuti(), sparsi.size() * sizeof(uint32_t) + sparso.size() * perLotto + 64) << n;
    // The newest messages are in batch 0, so the oldest UID opens the last batch and the newest,
    // 2n - 1, closes the first.
    EXPECT_EQ(sparso[sparso.size() - 1].front(), 1u);
    EXPECT_EQ(sparso[0].back(), 2 * n - 1);
  }
}

TEST(WImapStato, ResultText) {
  WImapEsitoSync e{"INBOX", 3, 1, 2, 77, 90, false};
  EXPECT_EQ(e.ToString(), "INBOX: 3 nuovi, 1 flag, 2 tolti");
  EXPECT_TRUE(e.Cambiamenti());
  e = WImapEsitoSync{"Posta", 0, 0, 0, 5, 0, true};
  // The counts are zero, yet a changed UIDVALIDITY is a change by itself, because the folder was
  // downloaded again.
  EXPECT_EQ(e.ToString(), "Posta: 0 nuovi, 0 flag, 0 tolti (UIDVALIDITY cambiato: cartella riscaricata)");
  EXPECT_TRUE(e.Cambiamenti());
  EXPECT_FALSE(WImapEsitoSync{"X"}.Cambiamenti());
  // The two figures at the end appear in the text only when they are given; the results above
  // leave them out.
  e = WImapEsitoSync{"INBOX", 0, 0, 0, 7, 1, false, 2, 1};
  EXPECT_EQ(e.ToString(), "INBOX: 0 nuovi, 0 flag, 0 tolti, 2 non consegnati dal server, 1 non piu' attesi");
}

// The missed UIDs' counts: written and read back for their UIDVALIDITY only; a damaged file gives
// what it holds whole (a cut last line is dropped), junk gives nothing.
TEST(WImapStato, MissedUidsCountsAndDamagedFiles) {
  veltest::CartellaTemporanea dir;
  const auto file = dir.Percorso() / WImapSync::NomeFileMancanti;
  EXPECT_TRUE(WImapSync::LeggiMancanti(file, 7).empty());
  WImapSync::ScriviMancanti(file, 7, {{2, 1}, {40, 2}});
  EXPECT_EQ(WImapSync::LeggiMancanti(file, 7), (std::map<uint32_t, int>{{2, 1}, {40, 2}}));
  // IMAP ties UIDs to their UIDVALIDITY: under another one the same numbers may mean other
  // messages, so the counts are not used.
  EXPECT_TRUE(WImapSync::LeggiMancanti(file, 8).empty());
  // A last line without a line break is dropped even if it looks whole, since "40 2" may be the
  // beginning of "40 21". A bad count, a negative UID, a missing count and UID 0 lose their own
  // line only; a bad first line loses the whole file.
  const std::pair<const char*, std::map<uint32_t, int>> casi[] = {
      {"uidvalidity=7\n2 1\n40 2", {{2, 1}}},
      {"uidvalidity=7\n2 x\n-1 2\n3\n0 1\n5 1\n", {{5, 1}}},
      {"2 1\n", {}},
      {"uidvalidity=x\n2 1\n", {}},
      {"", {}},
  };
  for (const auto& [testo, atteso] : casi) {
    SCOPED_TRACE(testo);
    veltest::ScriviFile(file, testo);
    EXPECT_EQ(WImapSync::LeggiMancanti(file, 7), atteso);
  }
  // With nothing missed the file is removed, which reads back the same as an empty list.
  WImapSync::ScriviMancanti(file, 7, {});
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
