/*
 * Checks how the contents of a PST node are decoded: property values by type code, heap items by
 * HID, the B-tree stored on the heap, and tables. The value tests call the static WPstHeap::Valore
 * on literal bytes; the others have pstscrittore write a small archive, open it with WPstFile and
 * hand a node from WPstNodoDati::Di to the class under test. Malformed values are expected as zero
 * or empty, malformed structures as a WPstException whose text is compared.
 */
#include "import/pst/WPstHeap.h"

#include <gtest/gtest.h>

#include "tests/import/pst/PstFixture.h"
#include "tests/support/VelTest.h"

namespace wpstheap_test {

using pstscrittore::Byte;

// With no code page given, 8-bit strings decode as Windows-1252, which is why byte 0x80 is
// expected as the euro sign, E2 82 AC in UTF-8.
WPstCodifica Nessuna() { return std::nullopt; }

TEST(WPstHeap, ValoriDecodificatiSecondoIlTipo) {
  struct Caso {
    const char* Nome;
    uint16_t Tipo;
    Byte Dati;
    WPstValore Atteso;
  };
  // Integers are little-endian: FE FF is 0xFFFE, so -2. Data that is too short gives 0 for an
  // integer but an empty value for a time or a GUID. A bool goes by its first byte, so 00 01 01 01
  // is false. The odd last byte of a UTF-16 string is dropped.
  const Caso casi[] = {
      {"bool inline", 0x000B, {0x01, 0x00, 0x00, 0x00}, WPstValore{true}},
      {"bool falso", 0x000B, {0x00, 0x01, 0x01, 0x01}, WPstValore{false}},
      {"bool vuoto", 0x000B, {}, WPstValore{false}},
      {"int16 corto", 0x0002, {0x05}, WPstValore{int16_t(0)}},
      {"int16", 0x0002, {0xFE, 0xFF}, WPstValore{int16_t(-2)}},
      {"int32", 0x0003, {0x01, 0x02, 0x00, 0x00}, WPstValore{int32_t(0x201)}},
      {"errore", 0x000A, {0x01, 0x00, 0x04, 0x80}, WPstValore{int32_t(0x80040001)}},
      {"int64 corto", 0x0014, {1, 2, 3}, WPstValore{int64_t(0)}},
      {"stringa8 con NUL", 0x001E, {'a', 'b', 'c', 0, 0}, WPstValore{std::string("abc")}},
      {"stringa8 1252", 0x001E, {0x80, 'x'}, WPstValore{std::string("\xE2\x82\xAC" "x")}},
      {"unicode con NUL", 0x001F, {'h', 0, 'i', 0, 0, 0}, WPstValore{std::string("hi")}},
      {"unicode dispari", 0x001F, {'h', 0, 'i'}, WPstValore{std::string("h")}},
      {"tempo zero", 0x0040, {0, 0, 0, 0, 0, 0, 0, 0}, WPstValore{}},
      {"tempo oltre", 0x0040, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, WPstValore{}},
      {"tempo corto", 0x0040, {1, 2}, WPstValore{}},
      // 2022-06-18 04:26:40 UTC
      {"tempo", 0x0040, pstscrittore::I64(133'000'000'000'000'000), WPstValore{WDataOra::Utc(WTempo::Ticks({2022, 6, 18, 4, 26, 40, 0}))}},
      {"guid corto", 0x0048, Byte(15, 1), WPstValore{}},
      {"binario", 0x0102, {1, 2, 3}, WPstValore{Byte{1, 2, 3}}},
      {"sconosciuto", 0x0999, {9}, WPstValore{Byte{9}}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.Nome);
    EXPECT_EQ(WPstHeap::Valore(c.Tipo, c.Dati, Nessuna()), c.Atteso);
  }
  // A code page other than the default.
  EXPECT_EQ(WPstHeap::Valore(0x001E, {0xCF, 0xF0, 0xE8}, WPstHeap::CodePage(1251)),
            WPstValore{std::string("\xD0\x9F\xD1\x80\xD0\xB8")});
  EXPECT_EQ(WPstHeap::CodePage(0), WPstHeap::CodePagesWindows());
  for (int cp : {99999, 1200, 1201, 12000, 65000, -5}) EXPECT_EQ(WPstHeap::CodePage(cp), WPstHeap::CodePagesWindows()) << cp;
  EXPECT_EQ(WPstHeap::Valore(0x001E, {'a', 0xE8}, WPstHeap::CodePage(28591)), WPstValore{std::string("a\xC3\xA8")});
  EXPECT_EQ(WPstHeap::Valore(0x001E, {0xD0, 0x96}, WPstHeap::CodePage(65001)), WPstValore{std::string("\xD0\x96")});
  EXPECT_EQ(WPstHeap::Valore(0x001E, {0x8E}, WPstHeap::CodePage(866)), WPstValore{std::string("\xD0\x9E")});
}

TEST(WPstHeap, ValoriMultipli) {
  struct Caso {
    const char* Nome;
    uint16_t Tipo;
    Byte Dati;
    WPstValore::Multi Atteso;
  };
  // Fixed-size arrays are cut into whole items: ten bytes make two int32 and the rest is ignored.
  // Strings and binaries start with a count and one 4-byte offset per item; an item ends where the
  // next begins, the last where the data ends. Two items put the first byte at 4 + 2 * 4 = 12, so
  // offsets 12 and 14 give "ab" and "c". A range that runs backwards or past the end empties that
  // item; a count whose offsets do not fit empties the list.
  const Caso casi[] = {
      {"int32 con coda", 0x1003, {1, 0, 0, 0, 2, 0, 0, 0, 9, 9}, {WPstValore{int32_t(1)}, WPstValore{int32_t(2)}}},
      {"conteggio eccessivo", 0x101E, {5, 0, 0, 0, 12, 0, 0, 0, 'a'}, {}},
      {"conteggio negativo", 0x101E, {0xFF, 0xFF, 0xFF, 0xFF}, {}},
      {"due stringhe", 0x101E, {2, 0, 0, 0, 12, 0, 0, 0, 14, 0, 0, 0, 'a', 'b', 'c'},
       {WPstValore{std::string("ab")}, WPstValore{std::string("c")}}},
      {"intervallo rovesciato", 0x101E, {2, 0, 0, 0, 14, 0, 0, 0, 12, 0, 0, 0, 'a', 'b', 'c'},
       {WPstValore{}, WPstValore{std::string("abc")}}},
      {"fine oltre i dati", 0x1102, {2, 0, 0, 0, 12, 0, 0, 0, 99, 0, 0, 0, 'a'}, {WPstValore{}, WPstValore{}}},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.Nome);
    const WPstValore v = WPstHeap::Valore(c.Tipo, c.Dati, Nessuna());
    ASSERT_TRUE(v.Se<WPstValore::Multi>());
    EXPECT_EQ(*v.Se<WPstValore::Multi>(), c.Atteso);
  }
}

// The store's record key is the first heap allocation of the store's property context (HID 0x20):
// the tests choose its bytes to lay out items of their own.
struct ArchivioConChiave {
  // Declared first and so destroyed last, after Nodo and File, which depend on the file in this
  // directory.
  veltest::CartellaTemporanea Dir;
  std::unique_ptr<WPstFile> File;
  std::optional<WPstNodoDati> Nodo;
  explicit ArchivioConChiave(Byte chiave) {
    pstscrittore::Opzioni o;
    o.ChiaveArchivio = std::move(chiave);
    o.Codifica = 1;
    pstscrittore::Salva(Dir / "k.pst", pstscrittore::Scrivi(pstfixture::Archivio(), o));
    File = std::make_unique<WPstFile>(Dir / "k.pst");
    Nodo = WPstNodoDati::Di(*File, 0x21);
  }
};

// Gives the text of the WPstException that f throws, or an empty string if it throws nothing, so
// comparing with a message also fails when no error occurs. Other exception types pass through.
std::string Errore(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const WPstException& e) {
    return e.Messaggio();
  }
}

TEST(WPstHeap, HidEBth) {
  // These bytes also form a B-tree header: signature B5, 2-byte keys, 6-byte data, 0 index levels
  // and root HID 0. The 7s just fill the key up to 16 bytes.
  const Byte chiave{0xB5, 2, 6, 0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 7, 7, 7};
  ArchivioConChiave a(chiave);
  ASSERT_TRUE(a.Nodo);
  WPstHeap h(*a.Nodo);
  EXPECT_EQ(h.TipoClient(), 0xBC);
  EXPECT_EQ(h.Leggi(0x20), chiave);
  EXPECT_TRUE(h.Leggi(0).empty());
  EXPECT_TRUE(h.LeggiHnid(0).empty());
  // The low five bits of an HID must be 0, the next eleven are an index counted from 1, the upper
  // sixteen the heap block. So 0x21 is malformed, 0x10020 asks for item 1 of a second block and
  // 0xFFE0 for item 2047 of the first. LeggiHnid takes 0x7FE1, with low bits set, as a subnode id.
  EXPECT_EQ(Errore([&] { (void)h.Leggi(0x21); }), "HID non valido: 21");
  EXPECT_EQ(Errore([&] { (void)h.Leggi(0x10020); }), "HID fuori dallo heap: 10020");
  EXPECT_EQ(Errore([&] { (void)h.Leggi(0xFFE0); }), "HID fuori dallo heap: FFE0");
  EXPECT_EQ(Errore([&] { (void)h.LeggiHnid(0x7FE1); }), "sottonodo 7FE1 non trovato");
  // A header with hidRoot 0 is an empty tree.
  EXPECT_TRUE(h.Bth(0x20).empty());
  // The store's own tree: records of 2 + 6 bytes.
  const auto voci = h.Bth(h.RadiceUtente());
  ASSERT_FALSE(voci.empty());
  for (const auto& [k, d] : voci) {
    EXPECT_EQ(k.size(), 2u);
    EXPECT_EQ(d.size(), 6u);
  }
  EXPECT_EQ(WPstFile::U16(voci.front().first, 0), 0x0FF9);
}

TEST(WPstHeap, IntestazioniBthRifiutate) {
  // The complete headers have root 0x40 rather than 0, so they cannot be taken for an empty tree.
  // The last one stops after 3 of the 8 header bytes.
  const Byte casi[] = {
      {0xB5, 3, 6, 0, 0x40, 0, 0, 0},  // cbKey outside 2/4/8/16
      {0xB5, 0, 0, 0, 0x40, 0, 0, 0},  // would never advance
      {0xB5, 2, 0, 0, 0x40, 0, 0, 0},  // records without data
      {0xB5, 2, 6, 9, 0x40, 0, 0, 0},  // more index levels than any real tree
      {0xB6, 2, 6, 0, 0x40, 0, 0, 0},
      {0xB5, 2, 6},
  };
  for (const Byte& c : casi) {
    ArchivioConChiave a(c);
    WPstHeap h(*a.Nodo);
    EXPECT_EQ(Errore([&] { (void)h.Bth(0x20); }), "BTH non valido");
  }
}

TEST(WPstHeap, ContestoETabellaDelTipoSbagliato) {
  ArchivioConChiave a({1, 2, 3, 4});
  EXPECT_EQ(Errore([&] { WPstTabella t(*a.Nodo); }), "non è una tabella");
  auto gerarchia = WPstNodoDati::Di(*a.File, 0x12D);
  ASSERT_TRUE(gerarchia);
  EXPECT_EQ(Errore([&] { (void)WPstProprieta::Leggi(*gerarchia); }), "non è un contesto di proprietà");
  WPstTabella t(*gerarchia);
  ASSERT_EQ(t.Righe.size(), 2u);
  EXPECT_EQ(t.Righe[0].Id, 0x8022u);
  EXPECT_EQ(t.Righe[1].Id, 0x8042u);
  ASSERT_TRUE(t.Righe[0].Valori.count(0x3001));
  EXPECT_EQ(*t.Righe[0].Valori.at(0x3001).Se<std::string>(), "Top of Personal Folders");
  // The row id and row version columns are always the first two cells.
  bool idRiga = false;
  for (const auto& c : t.Colonne)
    if (c.Id == 0x67F2) {
      idRiga = true;
      EXPECT_EQ(c, (WPstTabella::Colonna{0x67F2, 0x0003, 0, 4, 0}));
    }
  // Without this flag the loop would also pass on a table that lacks the column.
  EXPECT_TRUE(idRiga);
  // An empty table has columns and no rows.
  auto associati = WPstNodoDati::Di(*a.File, 0x12F);
  ASSERT_TRUE(associati);
  WPstTabella vuota(*associati);
  EXPECT_FALSE(vuota.Colonne.empty());
  EXPECT_TRUE(vuota.Righe.empty());
}

TEST(WPstHeap, CellaSenzaBitDiEsistenzaAssente) {
  veltest::CartellaTemporanea dir;
  pstscrittore::Cartella c("Posta");
  c.Messaggi.push_back(pstfixture::Msg("presente", "Mario"));
  c.Messaggi.push_back(pstfixture::Msg("nascosto", "Anna"));
  c.Messaggi.back().RigaSenzaCeb = true;
  pstscrittore::Salva(dir / "ceb.pst", pstscrittore::Scrivi({c}, {}));
  WPstFile f(dir / "ceb.pst");
  // Swapping the low five bits of a folder's node id, its type, for 0x0E gives the folder's
  // contents table: 0x8022, for instance, would give 0x802E.
  auto contenuti = WPstNodoDati::Di(f, (pstscrittore::kNidPrimaCartella & ~0x1Fu) | 0x0E);
  ASSERT_TRUE(contenuti);
  WPstTabella t(*contenuti);
  ASSERT_EQ(t.Righe.size(), 2u);
  EXPECT_EQ(*t.Righe[0].Valori.at(0x0037).Se<std::string>(), "presente");
  EXPECT_EQ(*t.Righe[0].Valori.at(0x0E07).Se<int32_t>(), 1);
  // The second row's cells hold an HNID and a flag value, but its bits are clear.
  EXPECT_FALSE(t.Righe[1].Valori.count(0x0037));
  EXPECT_FALSE(t.Righe[1].Valori.count(0x0E07));
  // The row is not dropped with its cells: its id is still read.
  EXPECT_NE(t.Righe[1].Id, 0u);
}

}  // namespace wpstheap_test
