/*
 * Checks the lowest layer of the reader: header, node and block B-trees, data blocks and subnode
 * trees. Valid stores come from the test writer in ANSI and Unicode form; the damaged ones are
 * made by patching header bytes or by appending handmade pages and pointing the node tree's root
 * at them. Some faults are expected when the file is opened and others only when a block or a
 * subnode tree is read, and the tests keep the two apart. Error texts are compared word for word,
 * so changing a message means changing it here.
 */
#include "import/pst/WPstFile.h"

#include <gtest/gtest.h>

#include "tests/import/pst/PstFixture.h"
#include "tests/support/VelTest.h"

namespace wpstfile_test {

using pstscrittore::Byte;

// Opens the file and returns the error text, or "" when the constructor succeeds. Only
// WPstException is caught; another exception type escapes and fails the test.
std::string Messaggio(const std::string& percorso) {
  try {
    WPstFile f(percorso);
    return "";
  } catch (const WPstException& e) {
    return e.Messaggio();
  }
}

TEST(WPstFile, VersioneECodificaDecidonoFormatoOppureRifiuto) {
  struct Caso {
    bool Unicode;
    uint16_t Versione;
    uint8_t Codifica;
    std::string Atteso;  // "" opens
  };
  const Caso casi[] = {
      {false, 14, 0, ""},
      {false, 15, 1, ""},
      {true, 23, 2, ""},
      {true, 37, 0, ""},
      {true, 36, 0, "questo .ost usa il formato a pagine da 4 KB di Outlook 2013 e successivi, non ancora gestito"},
      {true, 22, 0, "versione del file non riconosciuta: 22"},
      {false, 14, 16, "il file è protetto con Windows Information Protection"},
      {true, 23, 3, "codifica dei dati non riconosciuta: 3"},
  };
  veltest::CartellaTemporanea dir;
  for (const auto& c : casi) {
    pstscrittore::Opzioni o;
    o.Unicode = c.Unicode;
    Byte b = pstscrittore::Scrivi(pstfixture::Archivio(), o);
    // The version is a little-endian 16-bit number at offset 10; the values used fit in its low
    // byte.
    pstfixture::Patch(b, 10, {uint8_t(c.Versione), 0});
    // The encoding byte lies at 513 in Unicode files and at 461 in ANSI files.
    b[c.Unicode ? 513 : 461] = c.Codifica;
    const std::string p = dir / "v.pst";
    pstscrittore::Salva(p, b);
    SCOPED_TRACE(std::to_string(c.Versione) + "/" + std::to_string(c.Codifica));
    EXPECT_EQ(Messaggio(p), c.Atteso);
    if (c.Atteso.empty()) {
      WPstFile f(p);
      EXPECT_EQ(f.Unicode(), c.Unicode);
      EXPECT_EQ(f.Versione(), c.Versione);
      EXPECT_EQ(f.Codifica(), c.Codifica);
      EXPECT_TRUE(f.Nodo(0x122).has_value());
    }
  }
}

TEST(WPstFile, FileCortoOEstraneoRifiutati) {
  veltest::CartellaTemporanea dir;
  pstscrittore::Salva(dir / "corto.pst", Byte{'!', 'B', 'D', 'N', 0, 0});
  // The first read asks for 564 bytes from offset 0, so a 6-byte file fails on its length even
  // though its signature is right.
  EXPECT_EQ(Messaggio(dir / "corto.pst"), "lettura fuori dal file (0, 564)");
  Byte b = pstscrittore::Scrivi(pstfixture::Archivio(), {});
  b[0] = 'X';
  pstscrittore::Salva(dir / "x.pst", b);
  EXPECT_EQ(Messaggio(dir / "x.pst"), "non è un file di dati di Outlook (.pst/.ost)");
  // A directory given as the path must end in the same refusal, not in some other exception.
  EXPECT_EQ(Messaggio(dir.Percorso()), "non è un file di dati di Outlook (.pst/.ost)");
}

TEST(WPstFile, BloccoTrovatoConBit0EInterniNonDecodificati) {
  veltest::CartellaTemporanea dir;
  for (bool uni : {true, false}) {
    pstscrittore::Opzioni o;
    o.Unicode = uni;
    // Cyclic encoding makes the check on internal blocks meaningful: decoding one by mistake would
    // change its bytes.
    o.Codifica = 2;
    pstscrittore::Salva(dir / "c.pst", pstscrittore::Scrivi(pstfixture::Archivio(), o));
    WPstFile f(dir / "c.pst");
    // The long body lives in a subnode whose data tree has an XBLOCK over several blocks.
    bool trovato = false;
    for (const WPstNodo& n : f.Nodi()) {
      // The low five bits of a node id are its type; 0x04 is a normal message.
      if ((n.Nid & 0x1F) != 0x04) continue;
      for (const auto& [nid, s] : f.Sottonodi(n.BidSotto)) {
        // Bit 1 of a block id marks an internal block, here the root of a data tree rather than
        // the data itself.
        if ((s.BidDati & 2) == 0) continue;
        trovato = true;
        const WPstByte x = f.Blocco(s.BidDati);
        EXPECT_EQ(x[0], 0x01);  // stored as is
        // Bit 0 is not part of the block's identity, so the lookup must find the same block with
        // it set.
        EXPECT_EQ(f.Blocco(s.BidDati | 1), x);
        const WPstByte corpo = f.Dati(s.BidDati);
        // The body has 20,000 characters, at two bytes each in Unicode files. The loop below then
        // steps by two and looks at the low byte of each character.
        ASSERT_EQ(corpo.size(), uni ? 40000u : 20000u);
        for (size_t i = 0; i < corpo.size(); i += uni ? 2 : 1) ASSERT_EQ(corpo[i], 'x') << i;
        EXPECT_GT(f.BlocchiDati(s.BidDati).size(), 1u);
      }
    }
    // Without this the loops could pass without having met a single data tree.
    EXPECT_TRUE(trovato);
    // Block id 0 means that there is no data or no subnodes: the answer is empty, not an error.
    EXPECT_TRUE(f.BlocchiDati(0).empty());
    EXPECT_TRUE(f.Dati(0).empty());
    EXPECT_TRUE(f.Sottonodi(0).empty());
    const auto radice = f.Nodo(0x122);
    ASSERT_TRUE(radice);
    // With a single block there is no tree, and the node's data is that block.
    EXPECT_EQ(f.BlocchiDati(radice->BidDati).size(), 1u);
    EXPECT_EQ(f.Dati(radice->BidDati), f.Blocco(radice->BidDati));
    try {
      (void)f.Blocco(0xFFFF0);
      ADD_FAILURE();
    } catch (const WPstException& e) {
      EXPECT_EQ(e.Messaggio(), "blocco FFFF0 non trovato: file danneggiato");
    }
  }
}

TEST(WPstFile, AlberoDeiSottonodiFinoAQuattroLivelliSiblock) {
  veltest::CartellaTemporanea dir;
  for (bool uni : {true, false}) {
    // The deepest accepted tree has 4 levels; 5 is the first value refused.
    for (int livelli : {0, 4, 5}) {
      pstscrittore::Opzioni o;
      o.Unicode = uni;
      o.LivelliSiblock = livelli;
      pstscrittore::Salva(dir / "s.pst", pstscrittore::Scrivi(pstfixture::Archivio(), o));
      WPstFile f(dir / "s.pst");
      // The first message: index 0x10000 with the message type in the low five bits.
      auto m = f.Nodo((0x10000u << 5) | 0x04);
      ASSERT_TRUE(m);
      SCOPED_TRACE(livelli);
      if (livelli <= 4) {
        auto s = f.Sottonodi(m->BidSotto);
        // 0x692 is the recipient table and 0x671 the attachment table. Both must be reached
        // through whatever levels lie above them.
        EXPECT_TRUE(s.count(0x692));
        EXPECT_TRUE(s.count(0x671));
        EXPECT_EQ(s.at(0x692).Padre, 0u);
      } else {
        // The file opens and the node is found; the error comes only when its subnode tree is
        // walked.
        try {
          (void)f.Sottonodi(m->BidSotto);
          ADD_FAILURE();
        } catch (const WPstException& e) {
          EXPECT_EQ(e.Messaggio(), "blocco dei sottonodi non valido: file danneggiato");
        }
      }
    }
  }
}

// A page appended at the end of the file, made the root of the node B-tree.
struct Pagina {
  Byte B = Byte(512, 0);
  explicit Pagina(bool uni, uint8_t tipo, uint8_t cEnt, uint8_t cbEnt, uint8_t livello) {
    // The page's control bytes start at 488 in Unicode files and at 496 in ANSI files: entry
    // count, a byte left 0, entry size, level. The rest of the trailer, its checksum included,
    // also stays zero.
    const size_t m = uni ? 488 : 496;
    B[m] = cEnt;
    B[m + 2] = cbEnt;
    B[m + 3] = livello;
    B[uni ? 496 : 500] = tipo;
  }
  // Writes the file offset of child i, little-endian, and leaves the entry's key and block id at
  // zero. In a Unicode page entry 1 starts at 24 and its offset field at 40.
  void Figlio(bool uni, size_t i, uint64_t ib) {
    const size_t o = i * (uni ? 24 : 12) + (uni ? 16 : 8);
    for (size_t k = 0; k < (uni ? 8u : 4u); ++k) B[o + k] = uint8_t(ib >> (8 * k));
  }
};

// Redirects the node B-tree by overwriting the root page's offset in the header; the block id
// stored before it is left alone.
void RadiceNbt(Byte& b, bool uni, uint64_t ib) {
  const size_t o = uni ? 224 : 188;
  for (size_t k = 0; k < (uni ? 8u : 4u); ++k) b[o + k] = uint8_t(ib >> (8 * k));
}

TEST(WPstFile, BtreeOstiliFinisconoSenzaBloccarsi) {
  veltest::CartellaTemporanea dir;
  for (bool uni : {true, false}) {
    const uint8_t cb = uni ? 24 : 12;
    {
      // A page naming itself twice: read once, no nodes.
      pstscrittore::Opzioni o;
      o.Unicode = uni;
      Byte b = pstscrittore::Scrivi(pstfixture::Archivio(), o);
      // Taken before the page is appended, so it is the offset the page will have.
      const uint64_t ib = b.size();
      Pagina p(uni, 0x81, 2, cb, 1);
      p.Figlio(uni, 0, ib);
      p.Figlio(uni, 1, ib);
      b.insert(b.end(), p.B.begin(), p.B.end());
      RadiceNbt(b, uni, ib);
      pstscrittore::Salva(dir / "ciclo.pst", b);
      WPstFile f(dir / "ciclo.pst");
      EXPECT_EQ(f.NumeroNodi(), 0u);
    }
    {
      // A chain of 18 index pages is deeper than 16 levels.
      pstscrittore::Opzioni o;
      o.Unicode = uni;
      Byte b = pstscrittore::Scrivi(pstfixture::Archivio(), o);
      const uint64_t base = b.size();
      // Page i points to the one 512 bytes further on. Each of them claims level 1, so the depth
      // has to be counted during the descent and cannot be read from the pages.
      for (int i = 0; i < 18; ++i) {
        Pagina p(uni, 0x81, 1, cb, 1);
        p.Figlio(uni, 0, base + uint64_t(i + 1) * 512);
        b.insert(b.end(), p.B.begin(), p.B.end());
      }
      Pagina foglia(uni, 0x81, 0, uni ? 32 : 16, 0);
      b.insert(b.end(), foglia.B.begin(), foglia.B.end());
      RadiceNbt(b, uni, base);
      pstscrittore::Salva(dir / "profondo.pst", b);
      EXPECT_EQ(Messaggio(dir / "profondo.pst"), "B-tree troppo profondo: file danneggiato");
    }
    {
      // More entries than the page holds, a wrong page type, a root beyond the end.
      struct Caso {
        uint8_t Tipo, CEnt, CbEnt;
        uint64_t Offset;
        std::string Atteso;
      };
      pstscrittore::Opzioni o;
      o.Unicode = uni;
      Byte b0 = pstscrittore::Scrivi(pstfixture::Archivio(), o);
      // The first case claims 255 * 255 = 65,025 bytes of entries; the second fits the page, but 4
      // bytes are too few for a node entry; the third has the block tree's page type. In the last
      // the page is sound and the root is wrong: 0xFFFFFE00 + 512 is exactly 2^32, so the bounds
      // check must not be done in 32 bits.
      const Caso casi[] = {
          {0x81, 255, 255, b0.size(), "pagina del B-tree non valida: file danneggiato"},
          {0x81, 3, 4, b0.size(), "pagina del B-tree non valida: file danneggiato"},
          {0x80, 0, 32, b0.size(), "pagina del B-tree non valida: file danneggiato"},
          {0x81, 0, 32, uint64_t(0xFFFFFE00),
           "lettura fuori dal file (" + std::to_string(uint64_t(0xFFFFFE00)) + ", 512)"},
      };
      for (const auto& c : casi) {
        Byte b = b0;
        Pagina p(uni, c.Tipo, c.CEnt, c.CbEnt, 0);
        b.insert(b.end(), p.B.begin(), p.B.end());
        RadiceNbt(b, uni, c.Offset);
        pstscrittore::Salva(dir / "p.pst", b);
        EXPECT_EQ(Messaggio(dir / "p.pst"), c.Atteso);
      }
    }
  }
}

TEST(WPstFile, VoceNbtDuplicataTieneLUltimaEIdAltiTroncati) {
  veltest::CartellaTemporanea dir;
  Byte b = pstscrittore::Scrivi(pstfixture::Archivio(), {});
  const uint64_t ib = b.size();
  Pagina p(true, 0x81, 3, 32, 0);
  // Fills leaf entry i of 32 bytes: node id at 0, data block at 8, parent at 24. The subnode block
  // at 16 stays 0, as the expected nodes show.
  auto voce = [&](size_t i, uint64_t nid, uint64_t dati, uint32_t padre) {
    for (size_t k = 0; k < 8; ++k) {
      p.B[i * 32 + k] = uint8_t(nid >> (8 * k));
      p.B[i * 32 + 8 + k] = uint8_t(dati >> (8 * k));
    }
    for (size_t k = 0; k < 4; ++k) p.B[i * 32 + 24 + k] = uint8_t(padre >> (8 * k));
  };
  voce(0, 0x42, 0x100, 1);
  voce(1, 0x42, 0x200, 2);
  // Only the low 32 bits of the stored id count, so this entry is found as 0x62.
  voce(2, 0x1234'0000'0062ull, 0x300, 3);
  b.insert(b.end(), p.B.begin(), p.B.end());
  RadiceNbt(b, true, ib);
  pstscrittore::Salva(dir / "d.pst", b);
  WPstFile f(dir / "d.pst");
  // Three entries give two nodes, because the second 0x42 replaces the first together with its
  // data block and parent.
  ASSERT_EQ(f.NumeroNodi(), 2u);
  EXPECT_EQ(f.Nodo(0x42), (WPstNodo{0x42, 0x200, 0, 2}));
  EXPECT_EQ(f.Nodo(0x62), (WPstNodo{0x62, 0x300, 0, 3}));
}

}  // namespace wpstfile_test
