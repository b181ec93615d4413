#include "mail/index/WMailIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "tests/mail/archive/ByteTest.h"
#include "tests/support/VelTest.h"

using bytetest::FnvRiferimento;
using bytetest::Hex;
using bytetest::Le32;
using bytetest::ToHex;

namespace {

const std::string kHeader = Hex("57 4C 49 44 01 00 00 00");

// A forward-log frame from the layout: n counts the kind byte through the last key.
std::string FrameAtteso(const std::string& payload) {
  return Le32(static_cast<uint32_t>(payload.size())) + payload + Le32(FnvRiferimento(payload));
}

std::set<int32_t> Insieme(const WIds& v) { return {v.begin(), v.end()}; }

int32_t Le32Da(const std::string& b, size_t p) {
  return static_cast<int32_t>(static_cast<uint8_t>(b[p]) | static_cast<uint8_t>(b[p + 1]) << 8 |
                              static_cast<uint8_t>(b[p + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(b[p + 3])) << 24);
}

TEST(WMailIndex, NewIndexHasOnlyTheHeader) {
  veltest::CartellaTemporanea tmp;
  const auto dir = tmp / ".wmail/indice";
  WMailIndex i(dir);
  EXPECT_EQ(veltest::LeggiFile(dir / "diretto.log"), kHeader);
  EXPECT_FALSE(std::filesystem::exists(dir / "inverso.dat"));
  EXPECT_EQ(i.Conteggio(), 0);
}

TEST(WMailIndex, FramesGolden) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp.Percorso());
  const std::vector<uint32_t> k49 = {4, 9};
  i.Aggiungi(7, k49);
  const std::string add = FrameAtteso(Hex("01 07 00 00 00 02 04 05"));  // n = 8
  EXPECT_EQ(ToHex(veltest::LeggiFile(tmp / "diretto.log")), ToHex(kHeader + add));
  // Re-indexing with key 9 alone takes 7 out of key 4's list.
  const std::vector<uint32_t> k9 = {9};
  i.Aggiungi(7, k9);
  EXPECT_TRUE(i.Documenti(4).empty());
  EXPECT_EQ(i.Documenti(9), (WIds{7}));
  const std::string readd = FrameAtteso(Hex("01 07 00 00 00 01 09"));
  i.Elimina(7);
  const std::string del = FrameAtteso(Hex("02 07 00 00 00 00"));  // n = 6, 14 bytes
  ASSERT_EQ(del.size(), 14u);
  i.Elimina(7);   // no longer live: nothing appended
  i.Elimina(99);  // never indexed: nothing appended
  EXPECT_EQ(ToHex(veltest::LeggiFile(tmp / "diretto.log")), ToHex(kHeader + add + readd + del));
  EXPECT_EQ(i.Conteggio(), 0);
  EXPECT_TRUE(i.Eliminato(7));
  EXPECT_EQ(i.Documenti(9), (WIds{7}));  // deleted ids stay in the lists until compaction
  // The first key may be 0 (term 0, sender field): coded as a first delta of 0.
  const std::vector<uint32_t> k0 = {0, 1};
  i.Aggiungi(8, k0);
  EXPECT_EQ(WMailIndex::Fotogramma(1, 8, k0), FrameAtteso(Hex("01 08 00 00 00 02 00 01")));
}

TEST(WMailIndex, SnapshotGolden) {
  veltest::CartellaTemporanea tmp;
  {
    WMailIndex i(tmp.Percorso());
    const std::vector<uint32_t> k = {4};
    i.Aggiungi(7, k);
    i.Salva();
  }
  const std::string atteso = Hex(
      "57 4C 49 49"              // "WLII"
      "01 00 00 00"              // version 1
      "17 00 00 00 00 00 00 00"  // covered: 8 + 15 bytes of the one frame
      "01 00 00 00"              // one live entry
      "07 00 00 00 08 00 00 00 00 00 00 00"  // id 7 at offset 8
      "00 00 00 00"              // no deleted entry
      "01 00 00 00"              // one key
      "04 00 00 00"              // key 4
      "01 00 00 00"              // count 1
      "07 00 00 00"              // last 7
      "01 00 00 00"              // used 1
      "07");                     // the coded list
  EXPECT_EQ(ToHex(veltest::LeggiFile(tmp / "inverso.dat")), ToHex(atteso));
  WStatoIndice s;
  EXPECT_EQ(WMailIndex::CaricaFotografia(atteso, 23, s), 23);
  EXPECT_EQ(s.Inverso.at(4).Decodifica(), (WIds{7}));
  EXPECT_EQ(WMailIndex::CaricaFotografia(atteso, 22, s), std::nullopt);  // covers more than the log
}

// Random adds, re-adds and deletes against a plain model, with saves and reopenings in between.
TEST(WMailIndex, MatchesAModelAcrossReopenings) {
  veltest::CartellaTemporanea tmp;
  std::mt19937 rng(99);
  std::map<int32_t, std::vector<uint32_t>> vivi, eliminati;
  auto controlla = [&](WMailIndex& i) {
    EXPECT_EQ(i.Conteggio(), static_cast<int>(vivi.size()));
    std::map<uint32_t, std::set<int32_t>> atteso;
    for (const auto* m : {&vivi, &eliminati})
      for (const auto& [id, ks] : *m)
        for (uint32_t k : ks) atteso[k].insert(id);
    for (uint32_t k = 0; k < 60; ++k) EXPECT_EQ(Insieme(i.Documenti(k)), atteso[k]) << "chiave " << k;
    for (const auto& [id, ks] : eliminati) EXPECT_TRUE(i.Eliminato(id));
    // The live ids, however they are held (the snapshot's table and the changes since, or all in
    // memory): the same set, the same stamp.
    std::vector<int32_t> ids;
    uint64_t impronta = 0;
    for (const auto& [id, ks] : vivi) {
      ids.push_back(id);
      impronta += WBinario::QuotaId(id);
    }
    std::vector<int32_t> dati = i.Id();
    std::sort(dati.begin(), dati.end());
    EXPECT_EQ(dati, ids);
    EXPECT_EQ(i.ImprontaId(), impronta);
    EXPECT_TRUE(i.StessiId(ids));
    if (!ids.empty()) {
      ids.back() = 1000;
      EXPECT_FALSE(i.StessiId(ids));
    }
  };
  for (int giro = 0; giro < 6; ++giro) {
    WMailIndex i(tmp.Percorso());
    controlla(i);
    for (int op = 0; op < 150; ++op) {
      const int32_t id = static_cast<int32_t>(rng() % 80 + 1);
      if (rng() % 4 == 0) {
        i.Elimina(id);
        if (auto it = vivi.find(id); it != vivi.end()) {
          eliminati[id] = it->second;
          vivi.erase(it);
        }
      } else {
        std::set<uint32_t> ks;
        for (unsigned n = rng() % 6; n > 0; --n) ks.insert(rng() % 60);
        const std::vector<uint32_t> v(ks.begin(), ks.end());
        i.Aggiungi(id, v);
        eliminati.erase(id);
        vivi[id] = v;
      }
    }
    controlla(i);
    // A snapshot saved midway, then more changes beside its live table.
    if (giro == 2) {
      i.Salva();
      for (int32_t id : {3, 5, 7}) {
        i.Elimina(id);
        if (auto it = vivi.find(id); it != vivi.end()) {
          eliminati[id] = it->second;
          vivi.erase(it);
        }
      }
      i.Aggiungi(5, std::vector<uint32_t>{1, 2});
      eliminati.erase(5);
      vivi[5] = {1, 2};
      i.Aggiungi(81, std::vector<uint32_t>{2});
      vivi[81] = {2};
      controlla(i);
    }
    if (giro % 2 == 0) i.Salva();
    // Odd rounds close with a save (Dispose); even rounds add more after their save, so the next
    // opening loads the snapshot and replays the tail.
  }
}

TEST(WMailIndex, OpeningReplaysOnlyTheTailAfterTheSnapshot) {
  veltest::CartellaTemporanea tmp;
  const std::vector<uint32_t> a = {1, 2}, b = {2, 3};
  std::string foto;
  {
    WMailIndex i(tmp.Percorso());
    i.Aggiungi(1, a);
    i.Aggiungi(2, b);
    i.Salva();
    foto = veltest::LeggiFile(tmp / "inverso.dat");
    i.Aggiungi(3, a);
    i.Elimina(1);
  }
  veltest::ScriviFile(tmp / "inverso.dat", foto);
  // Spoil the hash of the first frame, which the snapshot covers: a full replay would stop there.
  std::string log = veltest::LeggiFile(tmp / "diretto.log");
  log[8 + 4 + 8] ^= 0x01;  // the hash of frame 1 (n = 8) starts at 8 + 4 + 8
  veltest::ScriviFile(tmp / "diretto.log", log);
  WMailIndex i(tmp.Percorso());
  EXPECT_EQ(veltest::LeggiFile(tmp / "diretto.log").size(), log.size());
  EXPECT_EQ(i.Documenti(1), (WIds{1, 3}));
  EXPECT_EQ(i.Documenti(2), (WIds{1, 2, 3}));
  EXPECT_TRUE(i.Eliminato(1));
  EXPECT_EQ(i.Conteggio(), 2);
}

// Damaged files on disk: what survives and how long the log is afterwards.
TEST(WMailIndex, DamagedFilesTable) {
  const std::vector<uint32_t> k1 = {1}, k2 = {2}, k3 = {3};
  const std::string f1 = WMailIndex::Fotogramma(1, 1, k1);
  const std::string f2 = WMailIndex::Fotogramma(1, 2, k2);
  const std::string f3 = WMailIndex::Fotogramma(1, 3, k3);
  std::string f2rotto = f2;
  f2rotto.back() ^= 0x10;
  const std::string log3 = kHeader + f1 + f2 + f3;
  WStatoIndice s;
  s.Inverso[1].Aggiungi(1);
  s.Vivi[1] = 8;
  const std::string fotoBuona = WMailIndex::ScritturaFotografia(8 + static_cast<int64_t>(f1.size()), s);
  std::string fotoNuova = fotoBuona;
  fotoNuova[4] = 2;  // version 2: written by a newer program
  std::string fotoMagia = fotoBuona;
  fotoMagia[3] = 'X';
  const std::string fotoLunga = WMailIndex::ScritturaFotografia(static_cast<int64_t>(log3.size()) + 1, s);
  std::string fotoConteggio = fotoBuona;
  fotoConteggio[16] = 0x7F;  // absurd live count
  // A snapshot of all three documents: its live table (from byte 20, 12 bytes an entry) ascends and
  // is read in place; in another order (as older programs wrote it) it is read into memory; with an
  // entry naming no frame of the log, the snapshot is not used.
  WStatoIndice s3;
  for (int32_t id = 1; id <= 3; ++id) {
    s3.Inverso[static_cast<uint32_t>(id)].Aggiungi(id);
    s3.Vivi[id] = 8 + static_cast<int64_t>(f1.size()) * (id - 1);
  }
  const std::string fotoTre = WMailIndex::ScritturaFotografia(static_cast<int64_t>(log3.size()), s3);
  std::string fotoTreAltroOrdine = fotoTre;
  std::swap_ranges(fotoTreAltroOrdine.begin() + 20, fotoTreAltroOrdine.begin() + 32, fotoTreAltroOrdine.begin() + 32);
  std::string fotoTreFuori = fotoTre;
  fotoTreFuori[32 + 4 + 2] = 0x10;  // the second entry's offset far past the covered log

  struct Caso {
    const char* nome;
    std::string log;
    std::optional<std::string> foto;
    std::set<int32_t> vivi;
    size_t lunghezza;
  };
  const Caso casi[] = {
      {"intatto", log3, std::nullopt, {1, 2, 3}, log3.size()},
      {"ultimo frame con hash errato", kHeader + f1 + f2 + f2rotto, std::nullopt, {1, 2}, 8 + f1.size() * 2},
      {"hash errato nel mezzo", kHeader + f1 + f2rotto + f3, std::nullopt, {1}, 8 + f1.size()},
      {"coda strappata", kHeader + f1 + f2 + f3.substr(0, 7), std::nullopt, {1, 2}, 8 + f1.size() * 2},
      {"lunghezza sotto 5", kHeader + f1 + Hex("04 00 00 00 01 02 03 04 05 06 07 08"), std::nullopt, {1}, 8 + f1.size()},
      {"fotografia valida", log3, fotoBuona, {1, 2, 3}, log3.size()},
      {"fotografia troppo nuova", log3, fotoNuova, {1, 2, 3}, log3.size()},
      {"fotografia estranea", log3, fotoMagia, {1, 2, 3}, log3.size()},
      {"fotografia oltre il log", log3, fotoLunga, {1, 2, 3}, log3.size()},
      {"fotografia con conteggi assurdi", log3, fotoConteggio, {1, 2, 3}, log3.size()},
      {"fotografia tagliata", log3, fotoBuona.substr(0, fotoBuona.size() - 3), {1, 2, 3}, log3.size()},
      {"fotografia di tre documenti", log3, fotoTre, {1, 2, 3}, log3.size()},
      {"fotografia di tre documenti in altro ordine", log3, fotoTreAltroOrdine, {1, 2, 3}, log3.size()},
      {"fotografia con un documento fuori dal log", log3, fotoTreFuori, {1, 2, 3}, log3.size()},
      {"log di tre byte", "WLI", std::nullopt, {}, 8},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea tmp;
    veltest::ScriviFile(tmp / "diretto.log", c.log);
    if (c.foto) veltest::ScriviFile(tmp / "inverso.dat", *c.foto);
    WMailIndex i(tmp.Percorso());
    const auto ids = i.Id();
    EXPECT_EQ(std::set<int32_t>(ids.begin(), ids.end()), c.vivi);
    for (int32_t id : c.vivi) EXPECT_EQ(i.Documenti(static_cast<uint32_t>(id)), (WIds{id}));
    EXPECT_EQ(std::filesystem::file_size(tmp / "diretto.log"), c.lunghezza);
    // Still usable: a new frame lands after the cut and survives a reopening.
    const std::vector<uint32_t> k9 = {9};
    i.Aggiungi(50, k9);
    i.Dispose();
    WMailIndex j(tmp.Percorso());
    EXPECT_EQ(j.Documenti(9), (WIds{50}));
  }
}

// The snapshot's posting lists stay in the file until used, and the frames it covers are not read at
// opening: damage to either is found when it is used, and the index gives what its model says.
TEST(WMailIndex, MappedSnapshotAndCoveredFramesAreCheckedWhenUsed) {
  std::map<int32_t, std::vector<uint32_t>> modello;
  std::mt19937 gen(99);
  for (int32_t id = 1; id <= 80; ++id) {
    std::set<uint32_t> k;
    for (int n = 0; n < 6; ++n) k.insert(static_cast<uint32_t>(gen() % 40));
    modello[id] = {k.begin(), k.end()};
  }
  auto atteso = [&](uint32_t chiave) {
    WIds ids;
    for (const auto& [id, k] : modello)
      if (std::binary_search(k.begin(), k.end(), chiave)) ids.push_back(id);
    return ids;
  };
  auto controlla = [&](const WMailIndex& i) {
    for (uint32_t k = 0; k < 40; ++k) EXPECT_EQ(i.Documenti(k), atteso(k)) << k;
  };
  veltest::CartellaTemporanea tmp;
  const auto modelloDir = tmp / "modello";
  {
    WMailIndex i(modelloDir);
    for (const auto& [id, k] : modello) i.Aggiungi(id, k);
  }
  const std::string foto = veltest::LeggiFile(modelloDir / "inverso.dat");
  const std::string log = veltest::LeggiFile(modelloDir / "diretto.log");
  {
    // The keys stand in ascending order: the last list's bytes end the file.
    SCOPED_TRACE("elenco guasto");
    const auto dir = tmp / "elenco";
    std::filesystem::copy(modelloDir, dir);
    std::string f = foto;
    f.back() ^= 0x01;
    veltest::ScriviFile(dir / "inverso.dat", f);
    WMailIndex i(dir);
    controlla(i);
    // The rebuilt maps are saved again whole.
    i.Salva();
    EXPECT_NE(veltest::LeggiFile(dir / "inverso.dat"), f);
  }
  {
    SCOPED_TRACE("frame coperto guasto");
    const auto dir = tmp / "frame";
    std::filesystem::copy(modelloDir, dir);
    // Document 5's frame: its keys are spoiled, the hash left as it was.
    size_t p = 8;
    for (int32_t id = 1; id < 5; ++id) p += static_cast<size_t>(Le32Da(log, p)) + 8;
    std::string l = log;
    l[p + 4 + 5] = static_cast<char>(0xFF);  // the key count: no longer decodes
    veltest::ScriviFile(dir / "diretto.log", l);
    WMailIndex i(dir);
    EXPECT_EQ(i.Conteggio(), 80);
    controlla(i);
    // Re-indexing document 5 takes its old keys from the lists instead of its frame.
    modello[5] = {41, 42};
    i.Aggiungi(5, modello[5]);
    controlla(i);
    EXPECT_EQ(i.Documenti(41), (WIds{5}));
    i.Compatta();
    controlla(i);
    i.Dispose();
    WMailIndex j(dir);
    controlla(j);
    EXPECT_EQ(j.Documenti(42), (WIds{5}));
  }
}

// A crash can stop an append at any byte: every prefix of a good log opens with the frames it holds
// whole, and is cut back to their end.
TEST(WMailIndex, EveryTornPrefixOpens) {
  const std::vector<uint32_t> k12 = {1, 2}, k3 = {3}, nessuna = {};
  const std::string frame[] = {WMailIndex::Fotogramma(1, 1, k12), WMailIndex::Fotogramma(1, 2, k3),
                               WMailIndex::Fotogramma(2, 1, nessuna), WMailIndex::Fotogramma(1, 1, k3)};
  const int vivi[] = {0, 1, 2, 1, 2};
  std::string log = kHeader;
  std::vector<size_t> confini = {8};
  for (const auto& f : frame) confini.push_back((log += f).size());
  for (size_t l = 8; l <= log.size(); ++l) {
    veltest::CartellaTemporanea tmp;
    veltest::ScriviFile(tmp / "diretto.log", log.substr(0, l));
    size_t interi = 0;
    while (interi + 1 < confini.size() && confini[interi + 1] <= l) ++interi;
    WMailIndex i(tmp.Percorso());
    EXPECT_EQ(i.Conteggio(), vivi[interi]) << l;
    EXPECT_EQ(std::filesystem::file_size(tmp / "diretto.log"), confini[interi]) << l;
  }
}

TEST(WMailIndex, SvuotaEmptiesEverything) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp.Percorso());
  WDocumentoIndice d;
  d.Oggetto = "Fattura marzo";
  i.Aggiungi(1, i.Vettore(d));
  i.Salva();
  const auto prima = i.Modifiche();
  i.Svuota();
  EXPECT_GT(i.Modifiche(), prima);
  EXPECT_EQ(i.Conteggio(), 0);
  EXPECT_EQ(veltest::LeggiFile(tmp / "diretto.log"), kHeader);
  EXPECT_EQ(std::filesystem::file_size(tmp / "termini.log"), 0u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "inverso.dat"));
  EXPECT_EQ(i.Termini().Ottieni(u"nuovo"), 0u);
}

TEST(WMailIndex, ReAddingADeletedId) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp.Percorso());
  const std::vector<uint32_t> vecchie = {1, 2}, nuove = {3};
  i.Aggiungi(5, vecchie);
  i.Elimina(5);
  i.Aggiungi(5, nuove);
  EXPECT_FALSE(i.Eliminato(5));
  EXPECT_TRUE(i.Documenti(1).empty());
  EXPECT_EQ(i.Documenti(3), (WIds{5}));
  EXPECT_EQ(i.Conteggio(), 1);
}

TEST(WMailIndex, KeysOfAMessage) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp.Percorso());
  auto chiave = [&](std::u16string termine, WMailField f) {
    const auto id = i.Termini().Trova(termine);
    return id ? std::optional<uint32_t>(WIndexKey::Make(*id, f)) : std::nullopt;
  };
  WDocumentoIndice d;
  d.Mittente = WIndirizzoIndice{"Anna Bianchi", "anna.bianchi@esempio.it"};
  d.A = {{"", "bruno@esempio.it"}};
  d.Cc = {{"Carla", "carla@altro.org"}};
  d.Oggetto = "Fattura di Marzo";
  d.Allegati = {"preventivo.pdf"};
  const auto v = i.Vettore(d);
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
  auto ha = [&](std::u16string t, WMailField f) {
    const auto k = chiave(t, f);
    return k && std::binary_search(v.begin(), v.end(), *k);
  };
  EXPECT_TRUE(ha(u"anna.bianchi@esempio.it", WMailField::Mittente));
  EXPECT_TRUE(ha(u"bianchi", WMailField::Mittente));
  EXPECT_TRUE(ha(u"bruno@esempio.it", WMailField::Destinatari));
  EXPECT_TRUE(ha(u"carla", WMailField::Destinatari));
  EXPECT_FALSE(ha(u"carla", WMailField::Mittente));
  EXPECT_TRUE(ha(u"fattura", WMailField::Oggetto));
  EXPECT_FALSE(ha(u"di", WMailField::Oggetto));  // stop word
  // No text, one attachment: its name's words and the marker go to the body.
  EXPECT_TRUE(ha(u"preventivo", WMailField::Corpo));
  EXPECT_TRUE(ha(u"pdf", WMailField::Corpo));
  EXPECT_TRUE(ha(u"\x01" u"allegato", WMailField::Corpo));

  // Only the first 262,144 units of the text are indexed.
  WDocumentoIndice lungo;
  lungo.Testo = std::string(WMailIndex::TestoMassimo - 6, ' ') + " prima dopoeccolo";
  const auto w = i.Vettore(lungo);
  EXPECT_TRUE(i.Termini().Trova(u"prima"));
  EXPECT_FALSE(i.Termini().Trova(u"dopoeccolo"));
  EXPECT_FALSE(i.Termini().Trova(u"dopo"));
  EXPECT_EQ(w.size(), 1u);

  // A message with no token at all is indexed all the same: n = 6, no keys.
  const auto vuoto = i.Vettore(WDocumentoIndice{});
  EXPECT_TRUE(vuoto.empty());
  const auto prima = std::filesystem::file_size(tmp / "diretto.log");
  i.Aggiungi(3, vuoto);
  EXPECT_EQ(std::filesystem::file_size(tmp / "diretto.log") - prima, 14u);
  EXPECT_EQ(i.Conteggio(), 1);
}

TEST(WMailIndex, KeysOfAParsedMessage) {
  const std::string eml =
      "From: =?UTF-8?Q?Nicol=C3=B2_Bianchi?= <nicolo.bianchi@esempio.it>\r\n"
      "To: Anna <anna@esempio.it>, bruno@ditta.com\r\n"
      "Cc: \"Carla Verdi\" <carla@altro.org>\r\n"
      "Subject: Preventivo per il cantiere\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
      "--b1\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      "Ecco il preventivo, già firmato.\r\n"
      "--b1\r\nContent-Type: application/pdf; name=\"offerta-2024.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"offerta-2024.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b1--\r\n";
  const WMailMessage m = WMailMessage::Analizza(eml);
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp.Percorso());
  const auto v = i.Vettore(m);
  auto ha = [&](std::u16string t, WMailField f) {
    const auto id = i.Termini().Trova(t);
    return id && std::binary_search(v.begin(), v.end(), WIndexKey::Make(*id, f));
  };
  EXPECT_TRUE(ha(u"nicolo", WMailField::Mittente));  // decoded name, folded
  EXPECT_TRUE(ha(u"nicolo.bianchi", WMailField::Mittente));
  EXPECT_TRUE(ha(u"anna@esempio.it", WMailField::Destinatari));
  EXPECT_TRUE(ha(u"ditta.com", WMailField::Destinatari));
  EXPECT_TRUE(ha(u"verdi", WMailField::Destinatari));
  EXPECT_TRUE(ha(u"cantiere", WMailField::Oggetto));
  EXPECT_TRUE(ha(u"firmato", WMailField::Corpo));
  EXPECT_FALSE(ha(u"gia", WMailField::Corpo));  // stop word
  EXPECT_TRUE(ha(u"offerta", WMailField::Corpo));
  EXPECT_TRUE(ha(u"2024", WMailField::Corpo));
  EXPECT_TRUE(ha(u"\x01" u"allegato", WMailField::Corpo));
  i.Aggiungi(1, v);
  const auto id = i.Termini().Trova(u"cantiere");
  ASSERT_TRUE(id);
  EXPECT_EQ(i.Documenti(WIndexKey::Make(*id, WMailField::Oggetto)), (WIds{1}));
}

TEST(WMailIndex, ReadersBesideAWriter) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp.Percorso());
  std::atomic<bool> fine{false};
  std::vector<std::thread> lettori;
  for (int r = 0; r < 3; ++r)
    lettori.emplace_back([&] {
      while (!fine) {
        const auto ids = i.Documenti(7);
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
        (void)i.Conteggio();
        std::this_thread::yield();
      }
    });
  for (int32_t id = 1; id <= 600; ++id) {
    const std::vector<uint32_t> k = {static_cast<uint32_t>(id % 5), 7};
    i.Aggiungi(id, k);
    if (id % 3 == 0) i.Aggiungi(id - 1, k);  // re-index reads its old frame back
    if (id % 100 == 0) i.Salva();  // a snapshot under the read lock, beside the readers
  }
  fine = true;
  for (auto& t : lettori) t.join();
  EXPECT_EQ(i.Documenti(7).size(), 600u);
}

// A body left raw keeps its attachment's base64 or uuencode: those blocks (three or more encoded
// lines in a row) give no index words; shorter runs, such as two hash lines, are still words.
// The keys and phrase words made at once are those of Vettore and ParoleFrase, term ids included,
// message after message (one of thousands of distinct words among short ones), across a change of
// the stop words and an emptying of the index.
TEST(WMailIndex, KeysAndPhraseWordsAtOnce) {
  const std::string b64 = "QmxvY2NvQ29kaWZpY2F0b0RpUHJvdmFQZXJMSW5kaWNlUXVl";
  const std::string lungo = std::string(WMailIndex::TestoMassimo - 6, ' ') + " prima dopoeccolo";
  std::string molte;
  for (int k = 0; k < 3000; ++k) molte += "voce" + std::to_string(k * 7919 % 3001) + (k % 9 == 8 ? " fattura " : " ");
  const std::vector<std::pair<std::string, std::string>> testi = {
      {"Fattura di Marzo", "la fattura di marzo\nè allegata, però ecco il PREVENTIVO"},
      {"Re: fattura", "ecco di nuovo la fattura e il preventivo nuovo " + std::string(70, 'x') + " fine"},
      {"", "primaparola\n" + b64 + "\n" + b64 + "a\n" + b64 + "b\nultimaparola"},
      {"lungo", lungo},
      {"soloparole", ""},
      {"molte", molte + "\n" + molte},  // thousands of distinct words, each twice
      {"Caffè", "caffè CAFFÈ caffe\xCC\x81 città 東京 marzo"},
  };
  veltest::CartellaTemporanea tmp;
  WMailIndex insieme(tmp / "insieme"), apart(tmp / "apart");
  auto prova = [&](const char* fase) {
    for (const auto& [oggetto, testo] : testi) {
      SCOPED_TRACE(std::string(fase) + ": " + oggetto);
      WDocumentoIndice d;
      d.Mittente = WIndirizzoIndice{"Anna", "anna@esempio.it"};
      d.Oggetto = oggetto;
      d.Allegati = {"preventivo.pdf"};
      WDocumentoIndice solo = d;
      WMailMessage m;
      m.Testo = testo;
      d.Testo = WMailIndex::Documento(m).Testo;
      solo.Testo = d.Testo;
      const auto [chiavi, parole] = insieme.VettoreEParole(d, oggetto, testo);
      EXPECT_EQ(chiavi, apart.Vettore(solo));
      EXPECT_EQ(parole, apart.ParoleFrase(oggetto, testo));
    }
    ASSERT_EQ(insieme.Termini().Conteggio(), apart.Termini().Conteggio());
    for (uint32_t t = 0; t < insieme.Termini().Conteggio(); ++t)
      EXPECT_EQ(insieme.Termini().Termine(t), apart.Termini().Termine(t)) << t;
  };
  prova("first");
  prova("again");
  WTokenizer::ImpostaVuote({"fattura"}, {"di"});
  prova("other stop words");
  WTokenizer::ImpostaVuote({}, {});
  prova("stop words back");
  insieme.Svuota();
  apart.Svuota();
  prova("emptied");
}

TEST(WMailIndex, EncodedBlocksOfARawBodyAreNotIndexed) {
  veltest::CartellaTemporanea tmp;
  WMailIndex i(tmp / "indice");
  const std::string b64 = "QmxvY2NvQ29kaWZpY2F0b0RpUHJvdmFQZXJMSW5kaWNlUXVl";
  const std::string uu = "M" + std::string(60, '!');
  const std::string testo = "Content-Type: text/plain\n\nprimaparola\n" + b64 + "\n" + b64 + "a\n" + b64 + "b\n" + uu +
                            "\nmezzaparola\n" + uu + "\n" + uu + "\n" + uu + "\nseparatore\n" + std::string(40, 'e') + "\n" +
                            std::string(40, 'f') + "\nultimaparola\n";
  i.Aggiungi(1, i.Vettore(WMailMessage::Analizza(testo)));
  for (const char* q : {"primaparola", "mezzaparola", "ultimaparola"})
    EXPECT_EQ(i.Cerca(WMailQuery::Analizza(q), 10), WIds{1}) << q;
  EXPECT_EQ(i.Cerca(WMailQuery::Analizza(std::string(40, 'e')), 10), WIds{1});
  std::string minuscolo = b64;
  std::transform(minuscolo.begin(), minuscolo.end(), minuscolo.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string& q : {b64, minuscolo, minuscolo + "a"})
    EXPECT_TRUE(i.Cerca(WMailQuery::Analizza(q), 10).empty()) << q;
}

}  // namespace


// "inverso.chiavi" is used only beside the very snapshot it was written for; any other, damaged or
// lying directory leaves the index giving what its model says.
TEST(WMailIndex, KeyDirectoryServesOnlyItsOwnSnapshot) {
  std::map<int32_t, std::vector<uint32_t>> modello;
  std::mt19937 gen(7);
  for (int32_t id = 1; id <= 60; ++id) {
    std::set<uint32_t> k;
    for (int n = 0; n < 5; ++n) k.insert(static_cast<uint32_t>(gen() % 30));
    modello[id] = {k.begin(), k.end()};
  }
  auto controlla = [&](const WMailIndex& i) {
    for (uint32_t k = 0; k < 30; ++k) {
      WIds atteso;
      for (const auto& [id, ks] : modello)
        if (std::binary_search(ks.begin(), ks.end(), k)) atteso.push_back(id);
      EXPECT_EQ(i.Documenti(k), atteso) << k;
    }
    EXPECT_EQ(i.TermineMassimo(), std::optional<uint32_t>(29 >> 2));
  };
  veltest::CartellaTemporanea tmp;
  const auto dir = tmp / "indice";
  {
    WMailIndex i(dir);
    for (const auto& [id, k] : modello) i.Aggiungi(id, k);
  }
  const std::string chiavi = veltest::LeggiFile(dir / "inverso.chiavi");
  ASSERT_EQ(chiavi.size(), 76u + 12u * 30u);  // one entry per key (keys 0 to 29)
  {
    SCOPED_TRACE("propria");
    WMailIndex i(dir);
    EXPECT_TRUE(i.FotoDaChiavi());
    controlla(i);
  }
  // Entries whose hashes were made to hold: a middle one pointing elsewhere is found when it is used.
  auto rifirma = [](std::string c) {
    const std::string_view voci = std::string_view(c).substr(76);
    const uint64_t hv = WBinario::Hash64(voci);
    for (int b = 0; b < 8; ++b) c[60 + b] = static_cast<char>(hv >> (8 * b));
    const uint64_t ht = WBinario::Hash64(std::string_view(c).substr(0, 68));
    for (int b = 0; b < 8; ++b) c[68 + b] = static_cast<char>(ht >> (8 * b));
    return c;
  };
  {
    // A copy (new inodes and times, as a restore or a move across file systems makes) opens on the
    // directory too; a directory of the former form, naming the snapshot's inode and time, still
    // serves its own snapshot.
    SCOPED_TRACE("copia");
    const auto copia = tmp / "copia";
    std::filesystem::copy(dir, copia, std::filesystem::copy_options::recursive);
    {
      WMailIndex i(copia);
      EXPECT_TRUE(i.FotoDaChiavi());
      controlla(i);
    }
    struct stat st {};
    ASSERT_EQ(::stat((copia / "inverso.dat").c_str(), &st), 0);
    std::string v1 = chiavi;
    auto scrivi = [&](size_t dove, uint64_t v) {
      for (int b = 0; b < 8; ++b) v1[dove + static_cast<size_t>(b)] = static_cast<char>(v >> (8 * b));
    };
    v1[4] = 1;
    scrivi(8, static_cast<uint64_t>(st.st_ino));
    scrivi(24, static_cast<uint64_t>(st.st_mtim.tv_sec));
    scrivi(32, static_cast<uint64_t>(st.st_mtim.tv_nsec));
    veltest::ScriviFile(copia / "inverso.chiavi", rifirma(v1));
    {
      WMailIndex i(copia);
      EXPECT_TRUE(i.FotoDaChiavi());
      controlla(i);
    }
    // Another inode (a copy that kept the times) is the same snapshot; another time is not.
    scrivi(8, static_cast<uint64_t>(st.st_ino) + 1);
    veltest::ScriviFile(copia / "inverso.chiavi", rifirma(v1));
    {
      WMailIndex i(copia);
      EXPECT_TRUE(i.FotoDaChiavi());
      controlla(i);
    }
    scrivi(32, static_cast<uint64_t>(st.st_mtim.tv_nsec) + 1);
    veltest::ScriviFile(copia / "inverso.chiavi", rifirma(v1));
    WMailIndex i(copia);
    EXPECT_FALSE(i.FotoDaChiavi());
    controlla(i);
  }
  {
    SCOPED_TRACE("voce falsa");
    std::string c = chiavi;
    c[76 + 12 * 10 + 4] ^= 0x04;  // the offset of the eleventh list
    veltest::ScriviFile(dir / "inverso.chiavi", rifirma(c));
    WMailIndex i(dir);
    EXPECT_TRUE(i.FotoDaChiavi());
    controlla(i);
    EXPECT_FALSE(i.FotoDaChiavi());  // rebuilt from the log
  }
  // Each of these is ignored at opening and the key table walked.
  std::string guasta = chiavi;
  guasta[76 + 5] ^= 0x01;
  std::string disordinata = chiavi;
  std::swap_ranges(disordinata.begin() + 76, disordinata.begin() + 88, disordinata.begin() + 88);
  struct Caso {
    const char* nome;
    std::optional<std::string> file;
  };
  const Caso casi[] = {
      {"assente", std::nullopt},
      {"voce guasta", guasta},
      {"fuori ordine", rifirma(disordinata)},
      {"tagliata", chiavi.substr(0, chiavi.size() - 12)},
      {"testa alterata", rifirma(chiavi.substr(0, 44) + "\x7F" + chiavi.substr(45))},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    {
      // Every case starts from a fresh snapshot and its own directory.
      WMailIndex i(dir);
      i.Aggiungi(1, modello[1]);  // a change, so that a new snapshot is written
      i.Salva();
    }
    if (c.file) veltest::ScriviFile(dir / "inverso.chiavi", *c.file);
    else std::filesystem::remove(dir / "inverso.chiavi");
    WMailIndex i(dir);
    EXPECT_FALSE(i.FotoDaChiavi());
    controlla(i);
  }
  {
    SCOPED_TRACE("di un'altra fotografia");
    std::string vecchia;
    {
      WMailIndex i(dir);
      i.Aggiungi(2, modello[2]);
      i.Salva();
      vecchia = veltest::LeggiFile(dir / "inverso.chiavi");
      modello[61] = {3, 29};
      i.Aggiungi(61, modello[61]);
    }
    veltest::ScriviFile(dir / "inverso.chiavi", vecchia);
    WMailIndex i(dir);
    EXPECT_FALSE(i.FotoDaChiavi());
    controlla(i);
    i.Svuota();
    EXPECT_FALSE(std::filesystem::exists(dir / "inverso.chiavi"));
  }
}

// Past its budget the index writes its lists to the snapshot and reads them from there: a long run of
// adds (ids out of order, re-indexed and deleted ones among them) answers as one held in memory,
// keeps only a bounded number of lists in memory, leaves after a kill at any point an index that
// opens with every change, and closes with the same snapshot bytes.
TEST(WMailIndex, ListsPastTheBudgetGoToTheSnapshotAndAnswerAsBefore) {
  veltest::CartellaTemporanea tmp;
  std::mt19937 rng(2026);
  std::map<int32_t, std::vector<uint32_t>> vivi, eliminati;
  auto controlla = [&](const WMailIndex& i, const char* dove) {
    SCOPED_TRACE(dove);
    EXPECT_EQ(i.Conteggio(), static_cast<int>(vivi.size()));
    std::map<uint32_t, WIds> atteso;
    for (const auto* m : {&vivi, &eliminati})
      for (const auto& [id, ks] : *m)
        for (uint32_t k : ks) atteso[k].push_back(id);
    for (auto& [k, ids] : atteso) std::sort(ids.begin(), ids.end());
    for (uint32_t k = 0; k < 400; ++k) ASSERT_EQ(i.Documenti(k), atteso[k]) << "chiave " << k;
    for (const auto& [id, ks] : eliminati) EXPECT_TRUE(i.Eliminato(id));
  };
  WMailIndex piccolo(tmp / "piccolo"), grande(tmp / "grande");
  piccolo.MemoriaElenchi = 3000;  // some thirty lists
  int copie = 0;
  for (int op = 1; op <= 1500; ++op) {
    // Mostly new ids in slightly shuffled order, as parallel downloads store them; some re-indexed.
    const int32_t id = op % 7 == 0 ? static_cast<int32_t>(rng() % static_cast<unsigned>(op) + 1)
                                   : static_cast<int32_t>(op + static_cast<int>(rng() % 5));
    if (op % 11 == 0) {
      piccolo.Elimina(id);
      grande.Elimina(id);
      if (auto it = vivi.find(id); it != vivi.end()) {
        eliminati[id] = it->second;
        vivi.erase(it);
      }
    } else {
      // Two frequent keys out of ten and one of the rare ones, which a few messages share.
      std::set<uint32_t> ks = {static_cast<uint32_t>(rng() % 10), static_cast<uint32_t>(rng() % 10),
                               static_cast<uint32_t>(10 + rng() % 390)};
      const std::vector<uint32_t> v(ks.begin(), ks.end());
      piccolo.Aggiungi(id, v);
      grande.Aggiungi(id, v);
      eliminati.erase(id);
      vivi[id] = v;
    }
    ASSERT_LE(piccolo.ElenchiInMemoria(), 40u) << op;
    // Beside the snapshot only the live documents changed since it are held.
    ASSERT_LE(piccolo.ViviInMemoria(), 200u) << op;
    if (op % 300 == 0) {
      controlla(piccolo, "aperto");
      // What a process killed now leaves on disk.
      const auto copia = tmp / ("ucciso" + std::to_string(++copie));
      std::filesystem::copy(tmp / "piccolo", copia, std::filesystem::copy_options::recursive);
      WMailIndex riaperto(copia);
      controlla(riaperto, "dopo l'uccisione");
    }
  }
  EXPECT_GT(grande.ElenchiInMemoria(), 300u);
  piccolo.Dispose();
  grande.Dispose();
  EXPECT_EQ(veltest::LeggiFile(tmp / "piccolo" / "inverso.dat"), veltest::LeggiFile(tmp / "grande" / "inverso.dat"));
  EXPECT_EQ(veltest::LeggiFile(tmp / "piccolo" / "inverso.chiavi"),
            veltest::LeggiFile(tmp / "grande" / "inverso.chiavi"));
  WMailIndex riaperto(tmp / "piccolo");
  EXPECT_TRUE(riaperto.FotoDaChiavi());
  controlla(riaperto, "riaperto");
}

// A save lets the lists held in memory go: they are read from the snapshot it wrote, every list
// answers as in a twin that was never saved, changes after it (re-indexing and deleting documents
// of before, adding new ones) land as in the twin, and both leave the same files.
TEST(WMailIndex, SaveLetsTheListsGoWithTheAnswersOfATwinNeverSaved) {
  veltest::CartellaTemporanea tmp;
  std::mt19937 rng(11);
  auto chiavi = [&](int32_t id) {
    std::set<uint32_t> ks = {static_cast<uint32_t>(rng() % 8), static_cast<uint32_t>(8 + id % 300)};
    return std::vector<uint32_t>(ks.begin(), ks.end());
  };
  auto uguali = [](const WMailIndex& a, const WMailIndex& b, const char* quando) {
    auto ida = a.Id(), idb = b.Id();
    std::sort(ida.begin(), ida.end());
    std::sort(idb.begin(), idb.end());
    ASSERT_EQ(ida, idb) << quando;
    for (uint32_t k = 0; k < 310; ++k) ASSERT_EQ(a.Documenti(k), b.Documenti(k)) << quando << " chiave " << k;
  };
  {
    WMailIndex salvato(tmp / "salvato"), gemello(tmp / "gemello");
    for (int32_t id = 1; id <= 600; ++id) {
      const auto k = chiavi(id);
      salvato.Aggiungi(id, k);
      gemello.Aggiungi(id, k);
    }
    ASSERT_GT(salvato.ElenchiInMemoria(), 300u);
    salvato.Salva();
    EXPECT_EQ(salvato.ElenchiInMemoria(), 0u);
    uguali(salvato, gemello, "dopo il salvataggio");
    for (int32_t id = 590; id <= 700; ++id) {
      const auto k = chiavi(id);
      salvato.Aggiungi(id, k);
      gemello.Aggiungi(id, k);
      if (id % 10 == 0) {
        salvato.Elimina(id - 500);
        gemello.Elimina(id - 500);
      }
    }
    uguali(salvato, gemello, "dopo le modifiche");
    salvato.Salva();
    EXPECT_EQ(salvato.ElenchiInMemoria(), 0u);
    uguali(salvato, gemello, "dopo il secondo salvataggio");
  }
  for (const char* f : {"inverso.dat", "inverso.chiavi", "diretto.log"})
    EXPECT_EQ(veltest::LeggiFile(tmp / "salvato" / f), veltest::LeggiFile(tmp / "gemello" / f)) << f;
  WMailIndex a(tmp / "salvato"), b(tmp / "gemello");
  uguali(a, b, "riaperti");
}

// The snapshot and its key directory are written as they are made, through small pieces, and a list
// begun in the snapshot keeps its first ids there: on an index whose directory spans several pieces
// and whose longest list is longer than one, with merges along the way, both files are byte for byte
// what the snapshot's state written whole in memory gives.
TEST(WMailIndex, StreamedSnapshotAndDirectoryMatchTheWholeWriting) {
  veltest::CartellaTemporanea tmp;
  const auto dir = tmp / "indice";
  constexpr int32_t kDocumenti = 24000;
  constexpr int32_t kPasso = 20000;  // three bytes a delta: key 0's list is some 72 KB
  {
    WMailIndex i(dir);
    i.MemoriaElenchi = 256 * 1024;
    for (int32_t n = 1; n <= kDocumenti; ++n) {
      const int32_t id = n * kPasso;
      // Every document in key 0; one in four also in key 1, re-indexed at once; its own key after.
      const std::vector<uint32_t> k = n % 4 == 0 ? std::vector<uint32_t>{0, 1, static_cast<uint32_t>(n + 1)}
                                                 : std::vector<uint32_t>{0, static_cast<uint32_t>(n + 1)};
      i.Aggiungi(id, k);
      if (n % 4 == 0) i.Aggiungi(id, std::vector<uint32_t>{0, static_cast<uint32_t>(n + 1)});
      if (n % 1000 == 0) i.Elimina(id - kPasso);
    }
    EXPECT_LT(i.ElenchiInMemoria(), static_cast<size_t>(kDocumenti / 2));  // merges happened
  }
  const std::string foto = veltest::LeggiFile(dir / "inverso.dat");
  const std::string chiavi = veltest::LeggiFile(dir / "inverso.chiavi");
  const auto lunghezzaLog = static_cast<int64_t>(std::filesystem::file_size(dir / "diretto.log"));
  WStatoIndice s;
  const auto coperto = WMailIndex::CaricaFotografia(foto, lunghezzaLog, s);
  ASSERT_EQ(coperto, std::optional<int64_t>(lunghezzaLog));
  ASSERT_GT(s.Inverso.at(0).Usati, 64 * 1024);
  std::string voci;
  EXPECT_EQ(WMailIndex::ScritturaFotografia(*coperto, s, &voci), foto);
  ASSERT_GT(voci.size(), 4u * 64 * 1024);
  EXPECT_EQ(WMailIndex::ScritturaChiavi(dir / "inverso.dat", *coperto, voci), std::optional<std::string>(chiavi));
  WMailIndex riaperto(dir);
  EXPECT_TRUE(riaperto.FotoDaChiavi());
  EXPECT_EQ(riaperto.Documenti(0).size(), static_cast<size_t>(kDocumenti));  // deleted ones included
  EXPECT_TRUE(riaperto.Documenti(1).empty());
  EXPECT_TRUE(riaperto.Eliminato(999 * kPasso));
  EXPECT_EQ(riaperto.Documenti(kDocumenti + 1), (WIds{kDocumenti * kPasso}));

  // A save after an opening writes from the mapped snapshot: the same bytes as from the one read
  // whole, lists begun in the snapshot and changed since among them. Its walks read the snapshot and
  // the directory beside their mappings, so no page of either becomes resident in the process while
  // they run (a touch would map the page cache's whole block there).
  for (const bool conChiavi : {true, false}) {
    SCOPED_TRACE(conChiavi ? "con inverso.chiavi" : "senza inverso.chiavi");
    const auto copia = tmp / (conChiavi ? "con" : "senza");
    std::filesystem::copy(dir, copia);
    if (!conChiavi) std::filesystem::remove(copia / "inverso.chiavi");
    WStatoIndice mappato, letto;
    ASSERT_EQ(WMailIndex::MappaFotografia(copia / "inverso.dat", lunghezzaLog, mappato), coperto);
    ASSERT_EQ(WMailIndex::CaricaFotografia(foto, lunghezzaLog, letto), coperto);
    ASSERT_TRUE(mappato.Foto);
    ASSERT_EQ(mappato.Foto->DaChiavi, conChiavi);
    ASSERT_TRUE(mappato.ViviInFoto);
    for (WStatoIndice* s2 : {&mappato, &letto}) {
      const int32_t nuovo = (kDocumenti + 1) * kPasso;
      for (uint32_t k : {0u, 7u, static_cast<uint32_t>(kDocumenti + 5)}) s2->Elenco(k, true)->Aggiungi(nuovo);
      s2->ImpostaVivo(nuovo, 8);
    }
    const WFotoInverso& f = *mappato.Foto;
    f.Mappa.Rilascia();
    f.Chiavi.Rilascia();
    auto residenti = [&] {
      return veltest::ResidenteMappato(copia / "inverso.dat") + veltest::ResidenteMappato(copia / "inverso.chiavi");
    };
    ASSERT_EQ(residenti(), 0u);
    size_t elenchi = 0, massimo = 0;
    mappato.PerOgniElenco([&](uint32_t, int32_t, int32_t, std::string_view, std::string_view) {
      if (++elenchi % 64 == 0) massimo = std::max(massimo, residenti());
    });
    mappato.PerOgniVivo([&](int32_t, int64_t) {
      if (++elenchi % 256 == 0) massimo = std::max(massimo, residenti());
    });
    EXPECT_EQ(massimo, 0u);
    // A save's lookups of single keys read the directory through its descriptor as well (a sample
    // of its keys, then one stretch of entries): every key of the snapshot, a key it lacks between
    // them and keys past the last answer as the whole reading does, and no page of the directory
    // enters the process.
    if (conChiavi) {
      f.Chiavi.Rilascia();
      for (uint32_t k = 0; k <= static_cast<uint32_t>(kDocumenti + 3); ++k) ASSERT_EQ(mappato.Ids(k), letto.Ids(k)) << k;
      EXPECT_EQ(veltest::ResidenteMappato(copia / "inverso.chiavi"), 0u);
      f.Mappa.Rilascia();
    }
    EXPECT_EQ(WMailIndex::ScritturaFotografia(*coperto, mappato), WMailIndex::ScritturaFotografia(*coperto, letto));
    // Cut short under the walk (another process, a damaged disk): a damaged snapshot, not a fault.
    std::filesystem::resize_file(copia / "inverso.dat", f.Dimensione / 2);
    EXPECT_THROW(mappato.PerOgniElenco([](uint32_t, int32_t, int32_t, std::string_view, std::string_view) {}),
                 WFotoInversoGuasta);
  }
}

// A pull adds messages whose ids lie past every id of the snapshot's live table, which stays in the
// file: each add looks its id up there, and a binary search over 20,000 entries (240 KB) would map
// the page cache's block around every entry it probes. Past the table's last id the answer is known
// without a look; ids inside the table (present or not) are still found as before.
TEST(WMailIndex, IdsPastTheSnapshotsLiveTableAreAddedWithoutReadingIt) {
  veltest::CartellaTemporanea tmp;
  const auto dir = tmp / "indice";
  constexpr int32_t kDocumenti = 20000;
  {
    WMailIndex i(dir);
    for (int32_t id = 2; id <= 2 * kDocumenti; id += 2) i.Aggiungi(id, std::vector<uint32_t>{static_cast<uint32_t>(id % 7)});
  }
  const auto lunghezzaLog = static_cast<int64_t>(std::filesystem::file_size(dir / "diretto.log"));
  WStatoIndice s;
  ASSERT_TRUE(WMailIndex::MappaFotografia(dir / "inverso.dat", lunghezzaLog, s));
  ASSERT_TRUE(s.Foto);
  ASSERT_TRUE(s.ViviInFoto);
  ASSERT_EQ(s.Foto->NumeroVivi, static_cast<size_t>(kDocumenti));
  ASSERT_GT(s.Foto->NumeroVivi * 12, size_t{3} * 64 * 1024);
  s.Foto->Mappa.Rilascia();
  ASSERT_EQ(veltest::ResidenteMappato(dir / "inverso.dat"), 0u);
  constexpr int32_t kNuovi = 200;
  for (int32_t id = 2 * kDocumenti + 1; id <= 2 * kDocumenti + kNuovi; ++id) s.ImpostaVivo(id, 8 + id);
  EXPECT_EQ(veltest::ResidenteMappato(dir / "inverso.dat"), 0u) << "no page of the live table was read";
  EXPECT_EQ(s.NumeroVivi(), static_cast<size_t>(kDocumenti + kNuovi));
  EXPECT_EQ(s.OffsetVivo(2 * kDocumenti + 7), std::optional<int64_t>(8 + 2 * kDocumenti + 7));
  // Inside the table: its own ids keep their places, an odd id is absent, a new id between them
  // counts as new, and one taken away goes.
  EXPECT_TRUE(s.OffsetVivo(2 * kDocumenti).has_value());
  EXPECT_TRUE(s.OffsetVivo(2).has_value());
  EXPECT_FALSE(s.OffsetVivo(3).has_value());
  EXPECT_FALSE(s.OffsetVivo(2 * kDocumenti + kNuovi + 1).has_value());
  s.ImpostaVivo(5, 99);
  EXPECT_EQ(s.OffsetVivo(5), std::optional<int64_t>(99));
  EXPECT_EQ(s.NumeroVivi(), static_cast<size_t>(kDocumenti + kNuovi + 1));
  s.ImpostaVivo(2 * kDocumenti, 77);  // an id of the table, placed again
  EXPECT_EQ(s.NumeroVivi(), static_cast<size_t>(kDocumenti + kNuovi + 1));
  EXPECT_EQ(s.TogliVivo(2 * kDocumenti), std::optional<int64_t>(77));
  EXPECT_EQ(s.TogliVivo(2 * kDocumenti + 3), std::optional<int64_t>(8 + 2 * kDocumenti + 3));
  EXPECT_EQ(s.NumeroVivi(), static_cast<size_t>(kDocumenti + kNuovi - 1));
}

// A process ended at any step of a save leaves the snapshot and directory it had (the new snapshot
// with the old directory, which then names another snapshot and is not used): the reopened index
// answers with every change, and the next save leaves a directory that serves.
namespace {
int passiSalva = 0;
int passoFataleSalva = 0;
void FermaNelSalva(const char* passo) {
  if (std::string_view(passo) == "sostituzione" && ++passiSalva == passoFataleSalva) ::_exit(0);
}
}  // namespace

TEST(WMailIndex, SaveEndedAtAnyStepLeavesAnIndexThatAnswers) {
  veltest::CartellaTemporanea tmp;
  const auto modello = tmp / "modello";
  auto chiaviDi = [](int32_t id) {
    return std::vector<uint32_t>{static_cast<uint32_t>(id % 3), static_cast<uint32_t>(100 + id)};
  };
  {
    WMailIndex i(modello);
    for (int32_t id = 1; id <= 3000; ++id) i.Aggiungi(id, chiaviDi(id));
  }
  auto controlla = [&](const WMailIndex& i) {
    for (const int32_t id : {1, 2999, 3000, 3001, 6000}) EXPECT_EQ(i.Documenti(100 + id), (WIds{id})) << id;
    EXPECT_EQ(i.Documenti(0).size(), 2000u);
    EXPECT_EQ(i.Conteggio(), 6000);
  };
  bool finito = false;
  for (int n = 1; !finito && n < 20; ++n) {
    SCOPED_TRACE(n);
    const auto dir = tmp / ("fermato" + std::to_string(n));
    std::filesystem::copy(modello, dir, std::filesystem::copy_options::recursive);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      WMailIndex i(dir);
      for (int32_t id = 3001; id <= 6000; ++id) i.Aggiungi(id, chiaviDi(id));
      passiSalva = 0;
      passoFataleSalva = n;
      PassoArchivioGancio = &FermaNelSalva;
      i.Salva();
      ::_exit(1);  // the save has fewer steps than n
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    ASSERT_TRUE(WIFEXITED(stato));
    finito = WEXITSTATUS(stato) == 1;
    {
      WMailIndex i(dir);
      controlla(i);
      i.Aggiungi(6001, chiaviDi(6001));
    }
    WMailIndex i(dir);
    EXPECT_TRUE(i.FotoDaChiavi());
    EXPECT_EQ(i.Documenti(6101), (WIds{6001}));
  }
  EXPECT_TRUE(finito);
}

// A list begun in a mapped snapshot takes ids below its last one, re-indexing and deletion as a list
// held whole does.
TEST(WMailIndex, ListBegunInTheSnapshotTakesEveryChange) {
  struct Caso {
    const char* nome;
    std::vector<std::pair<int32_t, std::vector<uint32_t>>> aggiunte;  // after the snapshot
    std::vector<int32_t> eliminati;
    WIds atteso;  // key 1's ids
  };
  const std::vector<Caso> casi = {
      {"in coda", {{50, {1}}, {60, {1}}}, {}, {10, 20, 30, 40, 50, 60}},
      {"tra i suoi", {{25, {1}}, {5, {1}}}, {}, {5, 10, 20, 25, 30, 40}},
      {"ripetuto", {{30, {1}}, {45, {1}}, {45, {1}}}, {}, {10, 20, 30, 40, 45}},
      {"tolto dalla ri-indicizzazione", {{20, {2}}, {50, {1}}}, {}, {10, 30, 40, 50}},
      {"tolto e rimesso", {{40, {2}}, {40, {1}}}, {}, {10, 20, 30, 40}},
      {"eliminato resta", {{50, {1}}}, {20}, {10, 20, 30, 40, 50}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea tmp;
    {
      WMailIndex i(tmp / "i");
      for (const int32_t id : {10, 20, 30, 40}) i.Aggiungi(id, std::vector<uint32_t>{1});
    }
    WMailIndex i(tmp / "i");
    for (const auto& [id, k] : c.aggiunte) i.Aggiungi(id, k);
    for (const int32_t id : c.eliminati) i.Elimina(id);
    EXPECT_EQ(i.Documenti(1), c.atteso);
    i.Salva();
    WMailIndex riaperto(tmp / "i");
    EXPECT_EQ(riaperto.Documenti(1), c.atteso);
  }
}
