// Encrypted forms that qpdf does not write, made by the test's own writer: the reader must open
// them, and qpdf must decrypt them to the same bytes.
#include <gtest/gtest.h>

#include <string>

#include "render/pdf/WPdfLCifratura.h"
#include "render/pdf/WPdfLDocumento.h"
#include "tests/peers/Peer.h"
#include "tests/render/pdf/CifraProva.h"
#include "tests/support/VelTest.h"

namespace {

using pdfprova::Byte;
using pdfprova::Cifratore;
using pdfprova::Testo;

const std::string kContenuto = "BT /F1 9 Tf 10 10 Td (segreto) Tj ET\n";
const std::string kTitolo = "Titolo cifrato";

// One way of encrypting the test file. chiave is the expected key length in bytes, and qpdf tells
// whether the same file is also given to that program.
struct CasoCifratura {
  const char* nome;
  Cifratore c;
  size_t chiave;
  bool qpdf;
};

std::vector<CasoCifratura> Casi() {
  std::vector<CasoCifratura> v;
  // Each case starts from a default Cifratore, and imposta changes only what the case is about.
  auto aggiungi = [&](const char* nome, auto imposta, size_t chiave, bool qpdf) {
    Cifratore c;
    imposta(c);
    v.push_back({nome, c, chiave, qpdf});
  };
  aggiungi("r2", [](Cifratore& c) { c.r = 2; }, 5, true);
  aggiungi("r3-48", [](Cifratore& c) { c.bit = 48; }, 6, true);
  aggiungi("r3-128", [](Cifratore& c) { c.bit = 128; }, 16, true);
  // 256 bits would be 32 bytes, but the key is held to 16.
  aggiungi("r3-256", [](Cifratore& c) { c.bit = 256; }, 16, false);
  // A bit count of 0 marks the case whose /Length the test removes; the reader must then fall back
  // to 5 bytes, or 40 bits.
  aggiungi("r3-senza-length", [](Cifratore& c) { c.bit = 0; }, 5, false);
  aggiungi("r4-rc4-metadati", [](Cifratore& c) { c.r = 4; c.metadati = false; }, 16, true);
  aggiungi("r4-aes-identita", [](Cifratore& c) { c.r = 4; c.aes = true; c.identitaFlussi = true; }, 16, true);
  // The literal is unsigned, so the cast gives the negative value -3904.
  aggiungi("r4-aes", [](Cifratore& c) { c.r = 4; c.aes = true; c.p = static_cast<int32_t>(0xFFFFF0C0); }, 16, true);
  return v;
}

TEST(WPdfLCifratura, WrittenFormsOpenAndMatchQpdf) {
  const auto qpdf = velpeer::TrovaProgramma("qpdf");
  VEL_RICHIEDI_PEER(qpdf.has_value(), "qpdf");
  veltest::CartellaTemporanea dir;
  for (auto caso : Casi()) {
    SCOPED_TRACE(caso.nome);
    std::string file = caso.c.File(kContenuto, kTitolo);
    // The ten characters are exactly " /Length 0", so the entry disappears whole.
    if (caso.c.bit == 0) file.replace(file.find(" /Length 0"), 10, "");
    auto b = Byte(file);
    WPdfLDocumento d(b);
    ASSERT_TRUE(d.Cifratura());
    EXPECT_EQ(d.Cifratura()->Chiave().size(), caso.chiave);
    EXPECT_EQ(Testo(d.PrimaPagina()->Contenuto), kContenuto);
    auto info = d.Diz(d.Trailer(), "Info");
    ASSERT_TRUE(info && info->Valore("Title").ComeStringa());
    EXPECT_EQ(Testo(info->Valore("Title").ComeStringa()->Byte), kTitolo);
    // The reader's own checks are done by now; only the comparison with qpdf is left out.
    if (!caso.qpdf) continue;
    const auto p = dir / "c.pdf";
    veltest::ScriviFile(p, file);
    // The shell is needed for the redirection, which discards qpdf's warnings, as the output must
    // equal the content exactly. The quotes keep paths with spaces whole.
    const std::string cmd = "exec '" + qpdf->string() + "' --show-object=4 --filtered-stream-data '" +
                            p.string() + "' 2>/dev/null";
    std::string loro;
    velpeer::Esegui({"/bin/sh", "-c", cmd}, &loro);
    EXPECT_EQ(loro, kContenuto);
    std::string titolo;
    velpeer::Esegui({qpdf->string(), "--show-object=5", p.string()}, &titolo);
    // qpdf prints the whole object, so the title is searched for in its parentheses and not
    // compared with the full output.
    EXPECT_NE(titolo.find("(" + kTitolo + ")"), std::string::npos) << titolo;
  }
}

TEST(WPdfLCifratura, AesStringAndStreamEdges) {
  Cifratore c;
  c.r = 4;
  c.aes = true;
  auto b = Byte(c.File(kContenuto, kTitolo));
  WPdfLDocumento d(b);
  const WPdfLCifratura& h = *d.Cifratura();
  // The initialisation vector alone decrypts to nothing; data that is not whole blocks is kept.
  EXPECT_TRUE(h.Stringa(Byte(std::string(16, 'v')), 5, 0).empty());
  // Eight bytes do not even fill the 16-byte initialisation vector, and the result is empty too.
  EXPECT_TRUE(h.Stringa(Byte(std::string(8, 'v')), 5, 0).empty());
  // After the vector only 4 bytes remain, not a whole block, so all 20 come back unchanged.
  EXPECT_EQ(Testo(h.Stringa(Byte(std::string(20, 'v')), 5, 0)), std::string(20, 'v'));
  // A last block with bad padding still decrypts, padding bytes kept.
  const std::string pieno = c.Cifra(4, 0, std::string(16, 'x'), true);  // iv + 2 blocks
  // The cut removes the block that held only padding. The last byte is now x, or 120, which is no
  // valid padding length for a 16-byte block, so all 16 bytes stay.
  const std::string troncato = pieno.substr(0, 32);                     // iv + 1 block: no padding
  EXPECT_EQ(Testo(h.Flusso(Byte(troncato), 4, 0)), std::string(16, 'x'));
  EXPECT_EQ(Testo(h.Flusso(Byte(pieno), 4, 0)), std::string(16, 'x'));
}

TEST(WPdfLCifratura, Refusals) {
  struct Rifiuto {
    std::string diz, messaggio;
  };
  // Each dictionary gets one step further than a check before it: the handler name, /O, /U, then
  // the password itself. For /V 5 the reader asks for /UE first and then rejects entries that are
  // too short.
  const Rifiuto casi[] = {
      {"<< /Filter /Altro /V 1 /R 2 /O <00> /U <00> >>", "cifratura non standard"},
      {"<< /Filter /Standard /V 1 /R 2 /U <00> >>", "cifratura senza /O"},
      {"<< /Filter /Standard /V 1 /R 2 /O <00> >>", "cifratura senza /U"},
      {"<< /Filter /Standard /V 1 /R 2 /O <00> /U <00> >>", "PDF protetto da password"},
      {"<< /Filter /Standard /V 5 /R 6 /O <00> /U <00> >>", "cifratura senza /UE"},
      {"<< /Filter /Standard /V 5 /R 6 /O <00> /U <00> /UE <00> >>", "cifratura AES-256 non valida"},
  };
  for (const auto& c : casi) {
    pdfprova::Pdf f;
    f.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    f.Oggetto(2, "<< /Type /Page >>");
    f.Oggetto(3, c.diz);
    auto b = Byte(f.Chiudi("/Root 1 0 R /Encrypt 3 0 R"));
    try {
      // Decryption is set up while the document opens, so the refusal must come from the
      // constructor.
      WPdfLDocumento d(b);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.diz;
    } catch (const WPdfLException& e) {
      EXPECT_EQ(e.Messaggio(), c.messaggio) << c.diz;
    }
  }
}

}  // namespace
