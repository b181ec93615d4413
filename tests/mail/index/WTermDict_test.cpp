#include "mail/index/WTermDict.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>

#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WBinario.h"
#include "mail/archive/WFileArchivio.h"
#include "tests/mail/archive/ByteTest.h"
#include "tests/support/VelTest.h"

using bytetest::Hex;
using bytetest::ToHex;

namespace {

TEST(WTermDict, GoldenFile) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / ".wmail/indice/termini.log";
  {
    WTermDict d(p);
    EXPECT_EQ(d.Ottieni(u"caffe"), 0u);
    EXPECT_EQ(d.Ottieni(u"perché"), 1u);
    EXPECT_EQ(d.Ottieni(u"caffe"), 0u);
    EXPECT_EQ(d.Ottieni(std::u16string(200, u'z')), 2u);
    d.Scarica();
    EXPECT_EQ(ToHex(veltest::LeggiFile(p)),
              ToHex(Hex("05 63 61 66 66 65"            // "caffe"
                        "07 70 65 72 63 68 C3 A9"      // "perché", 7 UTF-8 bytes
                        "C8 01") +                     // 200 as a two-byte varint
                    std::string(200, 'z')));
  }
  WTermDict d(p);
  EXPECT_EQ(d.Conteggio(), 3u);
  EXPECT_EQ(d.Trova(u"perché"), 1u);
  EXPECT_EQ(d.Trova(u"assente"), std::nullopt);
  EXPECT_EQ(d.Termine(2), std::u16string(200, u'z'));
}

TEST(WTermDict, DamagedTailsAreCut) {
  const std::string buono = Hex("02 61 62 03 63 64 65");  // "ab", "cde"
  struct Caso {
    const char* nome;
    std::string file;
    size_t termini;
  };
  const Caso casi[] = {
      {"testo tagliato", buono + Hex("05 66 67"), 2},
      {"lunghezza con bit di continuazione", buono + Hex("85"), 2},
      {"lunghezza zero", buono + Hex("00 01 61"), 2},
      {"varint di sei byte", buono + Hex("80 80 80 80 80 01 61"), 2},
      {"intatto", buono, 2},
      {"vuoto", "", 0},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    veltest::CartellaTemporanea tmp;
    const auto p = tmp / "termini.log";
    veltest::ScriviFile(p, c.file);
    WTermDict d(p);
    EXPECT_EQ(d.Conteggio(), c.termini);
    EXPECT_EQ(std::filesystem::file_size(p), c.termini ? buono.size() : 0u);
    // The next term takes the id the cut entry had.
    EXPECT_EQ(d.Ottieni(u"nuovo"), c.termini);
    d.Dispose();
    WTermDict d2(p);
    EXPECT_EQ(d2.Trova(u"nuovo"), c.termini);
  }
}

TEST(WTermDict, EveryTornPrefixOpens) {
  const std::string file = Hex("02 61 62 03 63 64 65 C8 01") + std::string(200, 'z');
  const size_t confini[] = {0, 3, 7, file.size()};
  for (size_t l = 0; l <= file.size(); ++l) {
    veltest::CartellaTemporanea tmp;
    veltest::ScriviFile(tmp / "termini.log", file.substr(0, l));
    size_t interi = 0;
    while (interi < 3 && confini[interi + 1] <= l) ++interi;
    WTermDict d(tmp / "termini.log");
    EXPECT_EQ(d.Conteggio(), interi) << l;
    EXPECT_EQ(std::filesystem::file_size(tmp / "termini.log"), confini[interi]) << l;
  }
}

TEST(WTermDict, DuplicateEntryKeepsLaterId) {
  veltest::CartellaTemporanea tmp;
  veltest::ScriviFile(tmp / "termini.log", Hex("01 61 01 62 01 61"));
  WTermDict d(tmp / "termini.log");
  EXPECT_EQ(d.Conteggio(), 3u);
  EXPECT_EQ(d.Trova(u"a"), 2u);
  EXPECT_EQ(d.ConPrefisso(u"a", 10), (std::vector<uint32_t>{0, 2}));
}

TEST(WTermDict, PrefixSearch) {
  veltest::CartellaTemporanea tmp;
  WTermDict d(tmp / "termini.log");
  const std::u16string termini[] = {u"casa", u"cane", u"carta", u"cassa", u"zeta", u"ca",
                                    u"ca\U0001F600", u"ca\uFF21"};
  for (const auto& t : termini) d.Ottieni(t);
  EXPECT_TRUE(d.ConPrefisso(u"x", 10).empty());
  // Ordinal UTF-16 order: "ca", "cane", "carta", "casa", "cassa", then the surrogate pair before U+FF21.
  EXPECT_EQ(d.ConPrefisso(u"ca", 100), (std::vector<uint32_t>{5, 1, 2, 0, 3, 6, 7}));
  EXPECT_EQ(d.ConPrefisso(u"ca", 3), (std::vector<uint32_t>{5, 1, 2}));
  EXPECT_EQ(d.ConPrefisso(u"cas", 100), (std::vector<uint32_t>{0, 3}));
  d.Ottieni(u"cas");  // a new term rebuilds the sorted arrays
  EXPECT_EQ(d.ConPrefisso(u"cas", 100), (std::vector<uint32_t>{8, 0, 3}));
  EXPECT_EQ(d.ConPrefisso(u"", 2), (std::vector<uint32_t>{5, 1}));
  // Read back, the terms lie in the file and answer the same, beside terms added since (enough of
  // them to grow the table, which then places the file's terms again).
  d.Dispose();
  WTermDict r(tmp / "termini.log");
  EXPECT_EQ(r.Conteggio(), 9u);
  for (uint32_t id = 0; id < 9; ++id) EXPECT_EQ(r.Trova(r.Termine(id)), id);
  EXPECT_EQ(r.Termine(6), u"ca\U0001F600");
  EXPECT_EQ(r.Ottieni(u"cas"), 8u);
  EXPECT_EQ(r.Ottieni(u"casb"), 9u);
  EXPECT_EQ(r.ConPrefisso(u"cas", 100), (std::vector<uint32_t>{8, 0, 9, 3}));
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(r.Ottieni(u"n" + std::u16string(1, static_cast<char16_t>(u'\x3000' + i))), 10u + i);
  for (uint32_t id = 0; id < 9; ++id) EXPECT_EQ(r.Trova(r.Termine(id)), id);
  EXPECT_EQ(r.Trova(u"n\x3001"), 11u);
}

TEST(WTermDict, SvuotaStartsAgain) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  WTermDict d(p);
  d.Ottieni(u"uno");
  d.Ottieni(u"due");
  d.Scarica();
  d.Svuota();
  EXPECT_EQ(std::filesystem::file_size(p), 0u);
  EXPECT_EQ(d.Trova(u"uno"), std::nullopt);
  EXPECT_EQ(d.Ottieni(u"tre"), 0u);
  EXPECT_THROW(d.Ottieni(u""), WArgomentoNonValido);
}

// ---- the table beside the file ----

std::u16string TermineDiProva(int i) {
  // Some terms are not ASCII, so both ways of comparing a term of the file are reached.
  return (i % 5 == 0 ? u"città" : u"parola") + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
         std::u16string(static_cast<size_t>(i / 26 + 1), u'x');
}

// The slots of a table file (its slot count is at byte 20).
std::vector<uint64_t> Slot(const std::string& posti) {
  std::vector<uint64_t> v(WBinario::LeggiU32(posti.data() + 20));
  for (size_t i = 0; i < v.size(); ++i) v[i] = WBinario::LeggiU64(posti.data() + 48 + i * 8);
  return v;
}

// A table file of the former form (version 1): the header with the hashes of the covered bytes and of
// the slots, then the slots.
std::string PostiV1(std::string_view file, uint32_t termini, const std::vector<uint64_t>& slot) {
  std::string s;
  for (const uint64_t v : slot) WBinario::U64(s, v);
  std::string c = "WLTP";
  WBinario::I32(c, 1);
  WBinario::U64(c, file.size());
  WBinario::U32(c, termini);
  WBinario::U32(c, static_cast<uint32_t>(slot.size()));
  WBinario::U64(c, WBinario::Hash64(file));
  WBinario::U64(c, WBinario::Hash64(s));
  WBinario::U64(c, WBinario::Hash64(c));
  return c + s;
}

std::u16string Nuovo(size_t n) {
  std::u16string s = u"nuovo";
  for (const char c : std::to_string(n)) s += static_cast<char16_t>(c);
  return s;
}

// Every term of the file answers with its id, an absent one with nothing, and the next new term
// takes the next id.
// take the next id; `postiLetti` tells whether the table of "termini.posti" is still the one in use
// after all of that.
void ControllaTermini(const std::filesystem::path& p, size_t termini, bool postiLetti) {
  WTermDict d(p);
  ASSERT_EQ(d.Conteggio(), termini);
  for (uint32_t id = 0; id < termini; ++id) EXPECT_EQ(d.Trova(d.Termine(id)), id) << id;
  EXPECT_EQ(d.Trova(u"assente"), std::nullopt);
  EXPECT_EQ(d.Trova(u"città"), std::nullopt);
  EXPECT_EQ(d.PostiLetti(), postiLetti);
  EXPECT_FALSE(d.Danneggiato());
  EXPECT_EQ(d.Ottieni(Nuovo(termini)), termini);
  EXPECT_EQ(d.Trova(TermineDiProva(3)), termini > 3 ? std::optional<uint32_t>(3) : std::nullopt);
}

TEST(WTermDict, TableFileIsWrittenWithNewTermsOnly) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  const auto posti = WTermDict::PercorsoPosti(p);
  EXPECT_EQ(posti, tmp / "termini.posti");
  {
    WTermDict d(p);
    d.Dispose();
  }
  EXPECT_FALSE(std::filesystem::exists(posti));
  {
    WTermDict d(p);
    for (int i = 0; i < 900; ++i) d.Ottieni(TermineDiProva(i));
    d.SalvaPosti();
    EXPECT_TRUE(std::filesystem::exists(posti));
  }
  ControllaTermini(p, 900, true);  // adds a term and closes: written again
  struct stat prima {};
  ASSERT_EQ(::stat(posti.c_str(), &prima), 0);
  {
    // Lookups and a close without new terms write nothing.
    WTermDict d(p);
    EXPECT_TRUE(d.PostiLetti());
    EXPECT_EQ(d.Trova(Nuovo(900)), 900u);
    d.SalvaPosti();
  }
  struct stat dopo {};
  ASSERT_EQ(::stat(posti.c_str(), &dopo), 0);
  EXPECT_EQ(dopo.st_ino, prima.st_ino);
  EXPECT_EQ(dopo.st_mtim.tv_nsec, prima.st_mtim.tv_nsec);
  // Emptying removes it.
  {
    WTermDict d(p);
    d.Svuota();
    EXPECT_FALSE(std::filesystem::exists(posti));
    EXPECT_EQ(d.Ottieni(u"dopo"), 0u);
  }
  ControllaTermini(p, 1, true);
}

// A table many times the size of one written piece: every block of it, written a piece at a time,
// checks when a lookup reads it.
TEST(WTermDict, LargeTableFileIsWrittenInPiecesThatCheck) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  {
    WTermDict d(p);
    for (int i = 0; i < 20000; ++i) d.Ottieni(TermineDiProva(i));
    d.SalvaPosti();
  }
  const std::string posti = veltest::LeggiFile(WTermDict::PercorsoPosti(p));
  ASSERT_EQ(WBinario::LeggiI32(posti.data() + 4), 3);
  ASSERT_EQ(Slot(posti).size(), 20000u);  // 160 KB of sorted entries
  ControllaTermini(p, 20000, true);
}

// ---- the table in memory, checked against the plain form of it ----

// The terms' hash as "termini.posti" stores it.
uint32_t HashDelFormato(std::u16string_view t) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (const char16_t c : t) h = (h ^ c) * 0x100000001B3ull;
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return static_cast<uint32_t>(h >> 32);
}

// The dictionary as the file format describes it: the entries back to back and a table of 8-byte
// slots (hash << 32 | id + 1), 1,024 slots at first, doubled once more than three quarters would be
// full, the slots placed again in their order.
struct DizionarioPiano {
  std::string log;
  std::vector<uint64_t> slot;
  std::vector<std::u16string> termini;

  uint32_t Ottieni(const std::u16string& t) {
    for (size_t i = Casa(t); slot[i] != 0; i = (i + 1) % slot.size())
      if (termini[static_cast<uint32_t>(slot[i]) - 1] == t) return static_cast<uint32_t>(slot[i]) - 1;
    const auto id = static_cast<uint32_t>(termini.size());
    termini.push_back(t);
    WBinario::Stringa(log, WUtf16::AUtf8(t));
    if ((termini.size() + 1) * 4 > slot.size() * 3) {
      const std::vector<uint64_t> vecchi = std::move(slot);
      slot.assign(vecchi.size() * 2, 0);
      for (const uint64_t v : vecchi)
        if (v != 0) Metti(static_cast<uint32_t>(v >> 32), v);
    }
    Metti(HashDelFormato(t), uint64_t{HashDelFormato(t)} << 32 | (id + 1));
    return id;
  }
  size_t Casa(const std::u16string& t) const { return slot.empty() ? 0 : HashDelFormato(t) & (slot.size() - 1); }
  void Metti(uint32_t h, uint64_t v) {
    size_t i = h & (slot.size() - 1);
    while (slot[i] != 0) i = (i + 1) & (slot.size() - 1);
    slot[i] = v;
  }
  // The table file of the former version (2), and the one written now (3): the entries sorted.
  std::string Posti() const { return WTermDict::ScritturaPosti(log, static_cast<uint32_t>(termini.size()), slot); }
  std::string Ordinata() const { return WTermDict::ScritturaOrdinata(log, static_cast<uint32_t>(termini.size()), slot); }

  DizionarioPiano() : slot(1024) {}
};

constexpr size_t kTermini = 1000;  // enough for a table of 2048 slots

// A damaged or lying table is dropped once a lookup meets the damage (the terms are then hashed from
// the file) and every term keeps answering with its id; changed bytes of the dictionary itself are
// told as damage, and its terms are still found by their table hash. A table of the former version
// is read as before.
TEST(WTermDict, TableFileDamageFallsBackToHashing) {
  veltest::CartellaTemporanea tmp;
  const auto modello = tmp / "modello";
  {
    WTermDict d(modello / "termini.log");
    for (size_t i = 0; i < kTermini; ++i) d.Ottieni(TermineDiProva(static_cast<int>(i)));
  }
  const std::string log = veltest::LeggiFile(modello / "termini.log");
  // The former version's table, as its writer made it for these terms.
  DizionarioPiano piano;
  for (size_t i = 0; i < kTermini; ++i) piano.Ottieni(TermineDiProva(static_cast<int>(i)));
  ASSERT_EQ(piano.log, log);
  const std::string buono = piano.Posti();
  const std::string ordinata = veltest::LeggiFile(modello / "termini.posti");
  ASSERT_EQ(ordinata, piano.Ordinata());
  const std::vector<uint64_t> slot = Slot(buono);
  ASSERT_EQ(slot.size(), 2048u);
  // The body: the slots, then an offset per term and the covered length; then the checks.
  const size_t offsetVoci = 48 + slot.size() * 8, offsetControlli = offsetVoci + (kTermini + 1) * 4;
  ASSERT_EQ(buono.size(), offsetControlli + ((log.size() + 4095) / 4096 + (offsetControlli - 48 + 4095) / 4096) * 8);
  ASSERT_EQ(WBinario::LeggiU32(buono.data() + offsetVoci + kTermini * 4), log.size());
  size_t pieno = 0;
  while (slot[pieno] == 0 || slot[pieno + 1] == 0) ++pieno;  // a full slot followed by a full one
  auto vuotoDopo = [&](size_t i) {
    while (slot[i % slot.size()] != 0) ++i;
    return i % slot.size();
  };
  // Rewritten with good hashes: only the entries' own checks can catch these.
  auto bugiardo = [&](std::function<void(std::vector<uint64_t>&)> cambia, size_t termini = kTermini,
                      size_t coperta = std::string::npos) {
    std::vector<uint64_t> s = slot;
    cambia(s);
    return WTermDict::ScritturaPosti(std::string_view(log).substr(0, std::min(coperta, log.size())),
                                     static_cast<uint32_t>(termini), s);
  };
  auto inverti = [&](size_t dove) {
    std::string b = buono;
    b[dove] = static_cast<char>(b[dove] ^ 0x20);
    return b;
  };
  struct Caso {
    const char* nome;
    std::string posti;  // empty: no file
    std::string log;
    bool letti;         // the table still in use once every term was looked up
    bool danno;         // the dictionary's own bytes found changed
  };
  const std::string altro = [&] {
    std::string l = log;
    l[l.size() / 2] = static_cast<char>(l[l.size() / 2] ^ 0x01);  // a letter of a term, same length
    return l;
  }();
  const Caso casi[] = {
      {"intatto", buono, log, true, false},
      {"mancante", "", log, false, false},
      {"tagliato", buono.substr(0, buono.size() / 2), log, false, false},
      {"solo l'intestazione", buono.substr(0, 48), log, false, false},
      {"magia", inverti(0), log, false, false},
      {"versione", inverti(4), log, false, false},
      {"lunghezza coperta", inverti(8), log, false, false},
      {"termini coperti", inverti(16), log, false, false},
      {"hash dei controlli", inverti(24), log, false, false},
      {"un posto", inverti(48 + pieno * 8), log, false, false},
      {"una posizione", inverti(offsetVoci + 400 * 4), log, false, false},
      {"un controllo", inverti(offsetControlli + 8), log, false, false},
      {"dizionario cambiato a pari lunghezza", buono, altro, true, true},
      {"dizionario tagliato", buono, log.substr(0, log.size() - 3), false, false},
      {"dizionario riscritto più lungo", buono, altro + Hex("03 7A 7A 7A"), true, true},
      {"id oltre i termini coperti", bugiardo([&](auto& s) { s[pieno] = (s[pieno] & ~0xFFFFFFFFull) | (kTermini + 1); }),
       log, false, false},
      // A slot with a hash and no id: read as id 2^32 - 1, far outside the dictionary.
      {"id nullo", bugiardo([&](auto& s) { s[pieno] &= ~0xFFFFFFFFull; }), log, false, false},
      {"posto irraggiungibile",
       bugiardo([&](auto& s) {
         const size_t primo = vuotoDopo(pieno);
         std::swap(s[pieno], s[vuotoDopo(primo + 1)]);
       }),
       log, false, false},
      {"lunghezza a metà di una voce", bugiardo([](auto&) {}, kTermini, log.size() - 2), log, false, false},
      {"più termini di quelli del file", bugiardo([](auto&) {}, kTermini + 1), log, false, false},
      {"tabella troppo piccola", WTermDict::ScritturaPosti(log, kTermini, std::vector<uint64_t>(1024)), log, false,
       false},
      {"nessun posto vuoto",
       bugiardo([&](auto& s) {
         for (auto& v : s)
           if (v == 0) v = s[pieno];
       }),
       log, false, false},
      {"versione 1", PostiV1(log, kTermini, slot), log, true, false},
      {"ordinata", ordinata, log, true, false},
      {"ordinata, una voce", [&] {
         std::string b = ordinata;
         b[48 + 300 * 8 + 5] ^= 0x10;
         return b;
       }(), log, false, false},
      {"ordinata, id oltre i termini coperti", [&] {
         std::vector<uint64_t> s = Slot(ordinata);
         s[10] = (s[10] & ~0xFFFFFFFFull) | (kTermini + 1);
         return WTermDict::ScritturaOrdinata(log, kTermini, s);
       }(), log, false, false},
      {"ordinata, più voci che termini", WTermDict::ScritturaOrdinata(log, kTermini - 1, Slot(ordinata)), log, false, false},
      {"ordinata, dizionario cambiato", ordinata, altro, true, true},
      {"versione 1, dizionario cambiato", PostiV1(log, kTermini, slot), altro, true, true},
      {"versione 1, id nullo",
       PostiV1(log, kTermini,
               [&] {
                 std::vector<uint64_t> s = slot;
                 s[pieno] &= ~0xFFFFFFFFull;
                 return s;
               }()),
       log, false, false},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const auto dir = tmp / "prova";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    veltest::ScriviFile(dir / "termini.log", c.log);
    if (!c.posti.empty()) veltest::ScriviFile(dir / "termini.posti", c.posti);
    const size_t termini = WTermDict::ContaVoci(c.log);
    {
      WTermDict d(dir / "termini.log");
      ASSERT_EQ(d.Conteggio(), termini);
      // Every term answers with its own id (those of the file's changed entry by their hash).
      for (size_t i = 0; i < kTermini && i < termini; ++i)
        EXPECT_EQ(d.Trova(TermineDiProva(static_cast<int>(i))), i) << i;
      EXPECT_EQ(d.Trova(u"assente"), std::nullopt);
      EXPECT_EQ(d.PostiLetti(), c.letti);
      EXPECT_EQ(d.Verifica(), c.danno);
      EXPECT_EQ(d.Ottieni(Nuovo(termini)), termini);
    }
    if (!c.danno) {
      // The close after the new term wrote a good table again.
      ControllaTermini(dir / "termini.log", termini + 1, true);
    } else {
      // Nothing vouched for the changed bytes: the next opening tells them again.
      WTermDict d(dir / "termini.log");
      EXPECT_EQ(d.Trova(Nuovo(termini)), termini);
      EXPECT_TRUE(d.Verifica());
    }
  }
}

// A table of the former form is written again in the second one by the first close, even with no
// term added: the next openings then neither walk nor hash the dictionary.
TEST(WTermDict, FormerTableFileIsWrittenAgainAtClosing) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  {
    WTermDict d(p);
    for (size_t i = 0; i < kTermini; ++i) d.Ottieni(TermineDiProva(static_cast<int>(i)));
  }
  const std::string log = veltest::LeggiFile(p);
  DizionarioPiano piano;
  for (size_t i = 0; i < kTermini; ++i) piano.Ottieni(TermineDiProva(static_cast<int>(i)));
  veltest::ScriviFile(tmp / "termini.posti", PostiV1(log, kTermini, piano.slot));
  {
    WTermDict d(p);
    EXPECT_TRUE(d.PostiLetti());
    EXPECT_EQ(d.Trova(TermineDiProva(7)), 7u);
  }
  const std::string riscritto = veltest::LeggiFile(tmp / "termini.posti");
  ASSERT_GE(riscritto.size(), 8u);
  EXPECT_EQ(WBinario::LeggiI32(riscritto.data() + 4), 3);
  EXPECT_EQ(riscritto, piano.Ordinata());
  EXPECT_EQ(veltest::LeggiFile(p), log);
  ControllaTermini(p, kTermini, true);
}

TEST(WTermDict, TableFileCoveringAPrefixAfterAKill) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  {
    WTermDict d(p);
    for (int i = 0; i < 300; ++i) d.Ottieni(TermineDiProva(i));
  }
  const std::string posti = veltest::LeggiFile(tmp / "termini.posti");
  // A process that adds terms and hands them to the system, then ends before it writes the table.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    WTermDict d(p);
    for (int i = 300; i < 2000; ++i) d.Ottieni(TermineDiProva(i));
    d.Scarica();
    ::_exit(d.PostiLetti() ? 0 : 3);
  }
  int stato = 0;
  ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
  ASSERT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << stato;
  EXPECT_EQ(veltest::LeggiFile(tmp / "termini.posti"), posti);
  // The table covers the first 300 terms; the rest are hashed into it (growing it) at opening.
  ControllaTermini(p, 2000, true);
  EXPECT_NE(veltest::LeggiFile(tmp / "termini.posti"), posti);
  ControllaTermini(p, 2001, true);
  // The same ids without the table.
  std::filesystem::remove(tmp / "termini.posti");
  ControllaTermini(p, 2002, false);
}


// Terms of every length class: short, not ASCII, and long enough for a two-byte length.
std::u16string TermineVario(int i) {
  std::u16string t = TermineDiProva(i % 700);
  if (i % 7 == 0) t += u"\u00e8\u4e2d";
  if (i % 97 == 0) t += std::u16string(150, u'l');
  return t + static_cast<char16_t>(u'A' + i / 700);
}

// Across three sessions and four sizes of the table, with the mapping's pages let go at every
// handing over: every term (from before the opening and since) answers with its id, and both files
// are byte for byte those of the plain dictionary.
TEST(WTermDict, GrowingTableWritesThePlainFiles) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  const size_t memoria = WTermDict::MemoriaTermini;
  WTermDict::MemoriaTermini = 1;
  DizionarioPiano piano;
  auto sessione = [&](int da, int a) {
    WTermDict d(p);
    EXPECT_EQ(d.Conteggio(), piano.termini.size());
    for (int i = da; i < a; ++i) {
      // Each new term, a term met again a little earlier, and one of the first session.
      for (const std::u16string& t : {TermineVario(i), TermineVario(i - i % 5), TermineVario(i % 977)}) {
        const uint32_t atteso = piano.Ottieni(t);
        ASSERT_EQ(d.Ottieni(t), atteso) << i;
      }
      if (i % 40 == 0) d.Scarica();
      if (i % 501 == 0)
        for (uint32_t id = 0; id < piano.termini.size(); id += 37) {
          ASSERT_EQ(d.Termine(id), piano.termini[id]) << id;
          ASSERT_EQ(d.Trova(piano.termini[id]), id) << id;
        }
    }
    EXPECT_EQ(d.Trova(u"assente"), std::nullopt);
    d.Dispose();
    EXPECT_EQ(ToHex(veltest::LeggiFile(p)), ToHex(piano.log));
    const std::string posti = veltest::LeggiFile(WTermDict::PercorsoPosti(p));
    EXPECT_EQ(Slot(posti).size(), piano.termini.size());
    EXPECT_TRUE(posti == piano.Ordinata()) << "termini.posti differs from the plain one";
  };
  sessione(0, 1500);     // 1,024 slots, then 2,048 and 4,096
  sessione(1500, 1501);  // the table read, made writable at its size
  sessione(1501, 7000);  // grown from the table read: the terms of the file hashed again
  ASSERT_GT(piano.slot.size(), 8192u);
  WTermDict::MemoriaTermini = memoria;
  WTermDict d(p);
  EXPECT_TRUE(d.PostiLetti());
  for (uint32_t id = 0; id < piano.termini.size(); ++id) ASSERT_EQ(d.Trova(piano.termini[id]), id) << id;
  EXPECT_EQ(d.Ottieni(u"ultimo"), piano.termini.size());
}

// A process ended between two handings over of new terms, after the table grew, loses none of the
// terms handed over: they keep their ids beside the table of the former session.
TEST(WTermDict, KilledWhileAddingKeepsTheTermsHandedOver) {
  veltest::CartellaTemporanea tmp;
  const auto p = tmp / "termini.log";
  DizionarioPiano piano;
  {
    WTermDict d(p);
    for (int i = 0; i < 700; ++i) EXPECT_EQ(d.Ottieni(TermineVario(i)), piano.Ottieni(TermineVario(i)));
  }
  const std::string posti = veltest::LeggiFile(WTermDict::PercorsoPosti(p));
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    static int scritture = 0;
    PassoArchivioGancio = [](const char* passo) {
      if (std::string_view(passo) == "scrittura" && ++scritture == 30) ::_exit(0);
    };
    WTermDict d(p);
    for (int i = 700; i < 5000; ++i) {
      (void)d.Ottieni(TermineVario(i));
      if (i % 100 == 0) d.Scarica();
    }
    ::_exit(3);
  }
  int stato = 0;
  ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
  ASSERT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << stato;
  EXPECT_EQ(veltest::LeggiFile(WTermDict::PercorsoPosti(p)), posti);
  const std::string log = veltest::LeggiFile(p);
  const size_t termini = WTermDict::ContaVoci(log);
  ASSERT_GT(termini, 3000u);
  ASSERT_LT(termini, 5000u);
  WTermDict d(p);
  EXPECT_TRUE(d.PostiLetti());
  for (int i = 700; i < static_cast<int>(termini); ++i) (void)piano.Ottieni(TermineVario(i));
  for (uint32_t id = 0; id < termini; ++id) ASSERT_EQ(d.Trova(piano.termini[id]), id) << id;
  EXPECT_EQ(d.Ottieni(TermineVario(9999)), termini);
}

// Past MemoriaPosti the table goes to "termini.posti" and is read from there, the later terms held
// in a table of their own, several times over three sessions: every term answers with its id, and
// both files are byte for byte those of a twin that keeps its table whole in memory (and those of
// the plain dictionary).
TEST(WTermDict, TablePastTheBudgetIsWrittenAndReadBackWithTheSameBytes) {
  veltest::CartellaTemporanea tmp;
  const size_t memoria = WTermDict::MemoriaPosti;
  DizionarioPiano piano;
  auto sessione = [&](int da, int a) {
    std::string posti[2], log[2];
    for (const size_t budget : {size_t{4096}, SIZE_MAX}) {
      SCOPED_TRACE(budget);
      const int k = budget == SIZE_MAX;
      WTermDict::MemoriaPosti = budget;
      const auto p = tmp / (k ? "intera" : "piccola") / "termini.log";
      DizionarioPiano atteso = piano;
      WTermDict d(p);
      ASSERT_EQ(d.Conteggio(), atteso.termini.size());
      for (int i = da; i < a; ++i) {
        for (const std::u16string& t : {TermineVario(i), TermineVario(i - i % 5), TermineVario(i % 977)})
          ASSERT_EQ(d.Ottieni(t), atteso.Ottieni(t)) << i;
        if (i % 40 == 0) d.Scarica();
        if (i % 501 == 0)
          for (uint32_t id = 0; id < atteso.termini.size(); id += 37) {
            ASSERT_EQ(d.Termine(id), atteso.termini[id]) << id;
            ASSERT_EQ(d.Trova(atteso.termini[id]), id) << id;
          }
      }
      // The small budget has had the table written and read back while the terms came.
      if (!k && a - da > 1000) {
        EXPECT_TRUE(d.PostiLetti());
      }
      EXPECT_EQ(d.Trova(u"assente"), std::nullopt);
      d.Dispose();
      log[k] = veltest::LeggiFile(p);
      posti[k] = veltest::LeggiFile(WTermDict::PercorsoPosti(p));
      if (k) piano = atteso;
    }
    EXPECT_EQ(ToHex(log[0]), ToHex(log[1]));
    EXPECT_EQ(ToHex(log[0]), ToHex(piano.log));
    EXPECT_TRUE(posti[0] == posti[1]) << "termini.posti differs from the whole table's";
    EXPECT_TRUE(posti[0] == piano.Ordinata()) << "termini.posti differs from the plain one";
  };
  sessione(0, 3000);
  sessione(3000, 3001);
  sessione(3001, 9000);
  WTermDict::MemoriaPosti = 4096;
  {
    WTermDict d(tmp / "piccola" / "termini.log");
    EXPECT_TRUE(d.PostiLetti());
    for (uint32_t id = 0; id < piano.termini.size(); ++id) ASSERT_EQ(d.Trova(piano.termini[id]), id) << id;
    EXPECT_EQ(d.Ottieni(u"ultimo"), piano.termini.size());
  }
  WTermDict::MemoriaPosti = memoria;
}

// A process ended while its table goes to the file now and then (before a table is replaced, or
// between handings over of terms) leaves a dictionary that opens with the last table written and
// answers every term handed over with its id.
TEST(WTermDict, KilledWhileTheTableGoesToTheFileKeepsTheTermsHandedOver) {
  struct Caso {
    const char* passo;
    int numero;
  };
  for (const Caso c : {Caso{"sostituzione", 2}, Caso{"sostituzione", 4}, Caso{"scrittura", 45}, Caso{"scrittura", 91}}) {
    SCOPED_TRACE(std::string(c.passo) + " " + std::to_string(c.numero));
    veltest::CartellaTemporanea tmp;
    const auto p = tmp / "termini.log";
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      static Caso caso;
      static int passi = 0;
      caso = c;
      WTermDict::MemoriaPosti = 4096;
      PassoArchivioGancio = [](const char* passo) {
        if (std::string_view(passo) == caso.passo && ++passi == caso.numero) ::_exit(0);
      };
      WTermDict d(p);
      for (int i = 0; i < 9000; ++i) {
        (void)d.Ottieni(TermineVario(i));
        if (i % 100 == 0) d.Scarica();
      }
      ::_exit(3);
    }
    int stato = 0;
    ASSERT_EQ(::waitpid(pid, &stato, 0), pid);
    ASSERT_TRUE(WIFEXITED(stato) && WEXITSTATUS(stato) == 0) << stato;
    const size_t termini = WTermDict::ContaVoci(veltest::LeggiFile(p));
    ASSERT_GT(termini, 800u);
    DizionarioPiano piano;
    for (int i = 0; i < static_cast<int>(termini); ++i) (void)piano.Ottieni(TermineVario(i));
    const size_t memoria = WTermDict::MemoriaPosti;
    WTermDict::MemoriaPosti = 4096;
    {
      WTermDict d(p);
      EXPECT_TRUE(d.PostiLetti());
      EXPECT_FALSE(d.Danneggiato());
      for (uint32_t id = 0; id < termini; ++id) ASSERT_EQ(d.Trova(piano.termini[id]), id) << id;
      EXPECT_EQ(d.Trova(u"assente"), std::nullopt);
      EXPECT_EQ(d.Ottieni(TermineVario(99999)), termini);
    }
    WTermDict::MemoriaPosti = memoria;
  }
}

// Lookups read the new terms where the file lies: past MemoriaTermini bytes added, the pages they
// touched are let go, so the file is not held whole; without the budget it is. (A page read maps
// its neighbours too, up to 64 KiB of them.)
TEST(WTermDict, NewTermsPagesAreLetGoPastTheBudget) {
  const size_t memoria = WTermDict::MemoriaTermini;
  // The table stays in memory here: writing it would map the file again.
  const size_t memoriaPosti = WTermDict::MemoriaPosti;
  WTermDict::MemoriaPosti = SIZE_MAX;
  struct Caso {
    size_t budget;
    bool contenuto;
  };
  constexpr size_t kBudget = 16 * 1024;
  for (const Caso c : {Caso{kBudget, true}, Caso{SIZE_MAX, false}}) {
    SCOPED_TRACE(c.budget);
    WTermDict::MemoriaTermini = c.budget;
    veltest::CartellaTemporanea tmp;
    const auto p = tmp / "termini.log";
    WTermDict d(p);
    size_t massimo = 0;
    for (int i = 0; i < 40000; ++i) {
      const std::u16string t = TermineDiProva(i % 26) + u"-" + Nuovo(static_cast<size_t>(i));
      ASSERT_EQ(d.Ottieni(t), static_cast<uint32_t>(i));
      if (i % 50 == 49) {
        d.Scarica();
        // The batch just handed over is read back from the file.
        for (int j = i - 49; j <= i; ++j)
          ASSERT_EQ(d.Trova(TermineDiProva(j % 26) + u"-" + Nuovo(static_cast<size_t>(j))), static_cast<uint32_t>(j));
        if (i % 250 == 249) massimo = std::max(massimo, veltest::ResidenteMappato(p));
      }
    }
    const auto dimensione = std::filesystem::file_size(p);
    ASSERT_GT(dimensione, 40 * kBudget);
    if (c.contenuto)
      EXPECT_LE(massimo, kBudget + 256 * 1024u);
    else
      EXPECT_GE(massimo, dimensione - 8192);
  }
  WTermDict::MemoriaTermini = memoria;
  WTermDict::MemoriaPosti = memoriaPosti;
}

}  // namespace
