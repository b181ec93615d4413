// Mail to PDF: the file-name rules, the page geometry, the page cap, the document information and
// the private print folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "engine/pdfmail/VelPdfMail.h"
#include "engine/posta/VelLettura.h"
#include "foundation/base/WTempo.h"
#include "foundation/app/VelInfo.h"
#include "render/pdf/WPdfLDocumento.h"
#include "render/pdfscrittura/WPdfObj.h"
#include "tests/render/pdfscrittura/ImmaginiProva.h"
#include "tests/render/pdfscrittura/PixelProva.h"
#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace velpdfmail_test {

using immaginiprova::Byte;

// Checks how a subject and page pictures become a PDF, how that PDF is kept for printing, and
// which HTML a message gives. The composing tests search the raw bytes for the document
// information, then parse the result again to compare page count and placement. Encoded and raw
// pictures must land on the same coordinates, so a layout change touches both tests. The print
// folder belongs to the whole process, so the print tests empty it once TMPDIR points to a
// temporary folder. What remains after exit is seen by running a disabled test in a child process.
std::string Testo(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

// Spaces, dots, tabs and no-break spaces go from both ends, but inner ones stay. A forbidden
// character becomes one underscore, so ">|" gives two. A name with nothing left becomes "mail".
TEST(VelPdfMail, FileNames) {
  const std::string cento(100, 'x');
  std::string accentate;
  // One "è" takes two bytes, so this is 200 bytes long. The expected 160 bytes are 80 letters: the
  // cap counts characters and does not cut inside a UTF-8 sequence.
  for (int i = 0; i < 100; ++i) accentate += "\xC3\xA8";
  // The case with a zero byte passes its length, since a plain literal would end at the zero. The
  // last case is split into pieces because "Caff" consists of hex digits, which the escape before
  // it would swallow.
  const struct {
    std::string oggetto;
    std::string atteso;
  } casi[] = {
      {" . .. ", "mail.pdf"},
      {"", "mail.pdf"},
      {"a/b:c", "a_b_c.pdf"},
      {cento, std::string(80, 'x') + ".pdf"},
      {accentate, accentate.substr(0, 160) + ".pdf"},
      {"  Re: fattura n. 12?  ", "Re_ fattura n. 12_.pdf"},
      {"\t..Oggetto.. \n", "Oggetto.pdf"},
      {"x*y\"z<w>|v\\u", "x_y_z_w__v_u.pdf"},
      {std::string("a\0b", 3), "a_b.pdf"},
      {"\xC2\xA0" "Caff\xC3\xA8" "\xC2\xA0", "Caff\xC3\xA8.pdf"},
  };
  for (const auto& c : casi) EXPECT_EQ(VelPdfMail::NomeFile(c.oggetto), c.atteso) << c.oggetto;
}

TEST(VelPdfMail, PagesAndGeometry) {
  immaginiprova::Png alta = immaginiprova::Motivo(2, 100, 200);
  immaginiprova::Png larga = immaginiprova::Motivo(2, 200, 100);
  const std::vector<uint8_t> pdf = VelPdfMail::Componi({alta.File(), larga.File()}, "Oggetto (prova)");
  const std::string f = Testo(pdf);
  // Parentheses delimit PDF strings, so those of the title must come out escaped. The search also
  // fixes the order Title, Creator, Producer.
  EXPECT_NE(f.find("<</Title (Oggetto \\(prova\\)) /Creator (Velastro " + VelInfo::Versione() + ") /Producer"),
            std::string::npos);
  EXPECT_EQ(f.find("/Author"), std::string::npos);

  WPdfLDocumento letto(pdf);
  auto radice = letto.Radice();
  ASSERT_TRUE(radice);
  auto albero = letto.Diz(*radice, "Pages");
  ASSERT_TRUE(albero);
  // Count in the root of the page tree is the total number of pages.
  EXPECT_EQ(WPdfLDocumento::Intero(albero->Valore("Count")), 2);
  auto pagina = letto.PrimaPagina();
  ASSERT_TRUE(pagina.has_value());
  // A tall image is squeezed to 270 mm; a wide one keeps its proportions (second page).
  EXPECT_EQ(std::string(pagina->Contenuto.begin(), pagina->Contenuto.end()),
            "q\n510.2362 0 0 765.3543 42.5197 34.0157 cm\n/Im1 Do\nQ\n");
  // The column is 180 mm wide (510.2362 pt). 200 × 100 pixels give 180 × 90 mm, and the lower edge
  // lies at 297 - 15 - 90 = 192 mm, or 544.252 pt. The tall picture would need 360 mm, so its
  // height stops at 270 while its width stays 180.
  const std::string seconda = "q\n510.2362 0 0 255.1181 42.5197 544.252 cm\n/Im2 Do\nQ\n";
  bool trovata = false;
  // PrimaPagina reaches the first page alone, so the second is looked for among all objects. Image
  // streams carry a Subtype and page contents do not, which leaves the pictures out.
  for (int32_t n : letto.NumeriOggetti()) {
    const WPdfLValore v = letto.Oggetto(n);
    if (const auto fl = v.ComeFlusso(); fl && !fl->Diz->Contiene("Subtype")) {
      const auto d = letto.Decodifica(*fl);
      trovata = trovata || std::string(d.begin(), d.end()).find(seconda) != std::string::npos;
    }
  }
  EXPECT_TRUE(trovata);
}

// An empty list still gives one page, and pictures beyond the cap are dropped without an error.
TEST(VelPdfMail, EmptyListAndPageCap) {
  const std::vector<uint8_t> pdfVuoto = VelPdfMail::Componi({}, "");
  WPdfLDocumento vuoto(pdfVuoto);
  auto albero = vuoto.Diz(*vuoto.Radice(), "Pages");
  ASSERT_TRUE(albero);
  EXPECT_EQ(WPdfLDocumento::Intero(albero->Valore("Count")), 1);

  const Byte piccola = immaginiprova::Motivo(0, 4, 4).File();
  // One picture more than the cap: 201 go in and 200 pages come out.
  const std::vector<std::vector<uint8_t>> tante(VelPdfMail::kPagineMassime + 1, piccola);
  const std::vector<uint8_t> pdfLungo = VelPdfMail::Componi(tante, "lungo");
  WPdfLDocumento lungo(pdfLungo);
  albero = lungo.Diz(*lungo.Radice(), "Pages");
  ASSERT_TRUE(albero);
  EXPECT_EQ(WPdfLDocumento::Intero(albero->Valore("Count")), 200);

  // A try block instead of EXPECT_THROW, because the message is compared too. The readable first
  // picture shows that one bad picture makes the whole composition fail.
  try {
    (void)VelPdfMail::Componi({piccola, Byte{1, 2, 3}}, "x");
    FAIL() << "unreadable image composed";
  } catch (const WPdfErrore& e) {
    EXPECT_EQ(e.Messaggio(), "WPdfImage: dati immagine vuoti o troppo corti");
  }
}

// Raw pictures written as they come land where Componi puts images, with the same information,
// and the cap holds there too.
TEST(VelPdfMail, RawPagesPlacedAsImagesAndCapped) {
  // The two pictures use different pixel layouts, and both must read back as the same plain RGB.
  const auto alta = pixelprova::Immagine::Blocchi(100, 200, WPdfFlussoPagine::Pixel::Xrgb32, 10);
  const auto larga = pixelprova::Immagine::Blocchi(200, 100, WPdfFlussoPagine::Pixel::Rgb, 10);
  std::ostringstream out;
  VelPdfMail::Flusso pdf(out, "Oggetto (prova)");
  EXPECT_TRUE(pdf.Pagina(alta.Vista()));
  EXPECT_TRUE(pdf.Pagina(larga.Vista()));
  // The output is parsed after Chiudi, here and in the cap case below.
  pdf.Chiudi();
  const std::string f = out.str();
  EXPECT_NE(f.find("<</Title (Oggetto \\(prova\\)) /Creator (Velastro " + VelInfo::Versione() + ") /Producer"),
            std::string::npos);
  EXPECT_EQ(f.find("/Author"), std::string::npos);
  const pixelprova::Letti l(f);
  ASSERT_EQ(l.pagine, 2);
  // Sizes are asserted before indexing, so a missing page ends the test instead of reading past
  // the vector.
  ASSERT_EQ(l.contenuti.size(), 2u);
  EXPECT_EQ(l.contenuti[0], "q\n510.2362 0 0 765.3543 42.5197 34.0157 cm\n/Im1 Do\nQ\n");
  EXPECT_EQ(l.contenuti[1], "q\n510.2362 0 0 255.1181 42.5197 544.252 cm\n/Im2 Do\nQ\n");
  ASSERT_EQ(l.immagini.size(), 2u);
  EXPECT_EQ(l.immagini[0].rgb, alta.Rgb());
  EXPECT_EQ(l.immagini[1].rgb, larga.Rgb());

  const auto piccola = pixelprova::Immagine::Rumore(4, 4);
  std::ostringstream lungo;
  VelPdfMail::Flusso cap(lungo, "lungo");
  for (size_t i = 0; i < VelPdfMail::kPagineMassime; ++i) ASSERT_TRUE(cap.Pagina(piccola.Vista()));
  // A refused page must return false and write no byte, so that the file can still be closed as a
  // valid document of 200 pages.
  const size_t prima = lungo.str().size();
  EXPECT_FALSE(cap.Pagina(piccola.Vista()));
  EXPECT_EQ(lungo.str().size(), prima);
  cap.Chiudi();
  EXPECT_EQ(pixelprova::Letti(lungo.str()).pagine, 200);
}

TEST(VelPdfMail, PrivatePrintFolder) {
  veltest::CartellaTemporanea tmp;
  veltest::VariabileAmbiente ambiente("TMPDIR", tmp.Percorso().string());
  // Drops a folder made earlier in this process, so that the next one is created under the new
  // TMPDIR.
  VelPdfMail::SvuotaStampa();
  const std::vector<uint8_t> uno{'%', 'P', 'D', 'F', '1'};
  const std::vector<uint8_t> due{'%', 'P', 'D', 'F', '2'};
  const auto p = VelPdfMail::SalvaPerStampa(uno, "Re: prova");
  EXPECT_EQ(p.filename(), "Re_ prova.pdf");
  const auto cartella = p.parent_path();
  EXPECT_EQ(cartella.parent_path(), tmp.Percorso());
  struct stat st {};
  // lstat looks at the entry itself. A symbolic link, whose mode on Linux is 0777, would fail the
  // check below.
  ASSERT_EQ(lstat(cartella.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  // The mask 077 covers the group and other bits, and the owner bits are left open.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(veltest::LeggiFile(p), "%PDF1");
  // The same subject gives the same path, and the new bytes replace the old ones.
  EXPECT_EQ(VelPdfMail::SalvaPerStampa(due, "Re: prova"), p);
  EXPECT_EQ(veltest::LeggiFile(p), "%PDF2");

  // A folder that others may enter is not used again.
  ASSERT_EQ(chmod(cartella.c_str(), 0755), 0);
  const auto altra = VelPdfMail::CartellaStampa();
  EXPECT_NE(altra, cartella);

  // A print file whose writing fails leaves nothing behind, not even the older file of that name.
  const auto vecchio = VelPdfMail::SalvaPerStampa(uno, "Fallita");
  // The writer fails after some bytes are already out. Its exception must reach the caller
  // unchanged in type.
  EXPECT_THROW((void)VelPdfMail::ScriviPerStampa("Fallita",
                                                 [](std::ostream& o) {
                                                   o << "%PDF-1.4 a metà";
                                                   throw WErroreIO("disco pieno");
                                                 }),
               WErroreIO);
  EXPECT_FALSE(std::filesystem::exists(vecchio));
  // The whole folder is checked, so a temporary file under another name would be noticed as well.
  EXPECT_TRUE(std::filesystem::is_empty(vecchio.parent_path()));

  VelPdfMail::SvuotaStampa();
  EXPECT_FALSE(std::filesystem::exists(altra));
  // Made again when needed.
  const auto p2 = VelPdfMail::SalvaPerStampa(uno, "");
  EXPECT_EQ(p2.filename(), "mail.pdf");
  VelPdfMail::SvuotaStampa();
  EXPECT_FALSE(std::filesystem::exists(p2));
}

// The child of `PrintFolderRemovedAtExit`: writes a print file under its TMPDIR and ends normally.
TEST(DISABLED_VelPdfMailFiglio, StampaEdEsce) {
  // The DISABLED_ prefix keeps this out of normal runs, and the variable keeps it out of runs that
  // include disabled tests.
  if (!std::getenv("VELPDFMAIL_FIGLIO")) GTEST_SKIP() << "run only by PrintFolderRemovedAtExit";
  VelPdfMail::SvuotaStampa();
  // SvuotaStampa is deliberately not called after this, since the removal has to come from the end
  // of the process.
  const auto p = VelPdfMail::SalvaPerStampa(std::vector<uint8_t>{'%', 'P'}, "prova");
  EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(VelPdfMail, PrintFolderRemovedAtExit) {
  // The log has its own folder, because the one used as TMPDIR must be empty at the end.
  veltest::CartellaTemporanea tmp, registro;
  auto figlio = velpeer::QuestoProgramma("DISABLED_VelPdfMailFiglio.StampaEdEsce",
                                         {{"TMPDIR", tmp.Percorso().string()}, {"VELPDFMAIL_FIGLIO", "1"}},
                                         registro / "figlio.log");
  const auto stato = figlio->Attendi(std::chrono::minutes(5));
  ASSERT_TRUE(stato);
  // WEXITSTATUS has a meaning only after a normal exit, so that is asserted first.
  ASSERT_TRUE(WIFEXITED(*stato));
  EXPECT_EQ(WEXITSTATUS(*stato), 0) << veltest::LeggiFile(registro / "figlio.log");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Percorso()));
}

}  // namespace velpdfmail_test

namespace velpdfmail_test {

// The printable HTML, written from its rules: every value encoded, optional rows only when they
// have something to say, the HTML body kept as it is and a text body in a pre-wrap block.
TEST(VelPdfMail, PrintableHtml) {
  VelMessaggioVista v;
  v.Oggetto = "Prezzi <2025> & co";
  v.Da = "Anna <anna@esempio.test>";
  v.A = "bruno@esempio.test";
  v.Testo = "riga 1\n<b>non grassetto</b>";
  const std::string testa =
      "<div style=\"font-family:sans-serif;color:#000;background:#fff\">"
      "<div style=\"font-size:18px;font-weight:bold;margin-bottom:8px\">Prezzi &lt;2025&gt; &amp; co</div>"
      "<table style=\"font-size:13px;color:#333;margin-bottom:10px\">"
      "<tr><td style=\"padding-right:10px;color:#666\">Da:</td><td>Anna &lt;anna@esempio.test&gt;</td></tr>"
      "<tr><td style=\"padding-right:10px;color:#666\">A:</td><td>bruno@esempio.test</td></tr>";
  // The full text is compared, which also proves that an unset Cc, date and attachment list leave
  // no row.
  EXPECT_EQ(VelPdfMail::Html(v), testa +
                                     "</table><hr></div>"
                                     "<div style=\"font-family:sans-serif;font-size:14px;white-space:pre-wrap;color:#000\">"
                                     "riga 1\n&lt;b&gt;non grassetto&lt;/b&gt;</div>");
  v.Cc = "carla@esempio.test";
  v.Allegati.resize(2);
  v.Allegati[0].Nome = "a.pdf";
  v.Allegati[1].Nome = "b&c.txt";
  // Testo is still set here, so this also shows that the HTML body wins over the text.
  v.Html = "<p onclick=\"x\">corpo</p>";
  // The time is local and its format is not fixed by the test: the row label and the year are
  // enough.
  v.Data = WDataOra::Locale(WTempo::Ticks(WDataCivile{2025, 3, 14, 9, 30, 0, 0}));
  const std::string h = VelPdfMail::Html(v);
  EXPECT_NE(h.find("<tr><td style=\"padding-right:10px;color:#666\">Cc:</td><td>carla@esempio.test</td></tr>"),
            std::string::npos);
  EXPECT_NE(h.find("<tr><td style=\"padding-right:10px;color:#666\">Data:</td><td>"), std::string::npos);
  EXPECT_NE(h.find("2025"), std::string::npos);
  // Names are joined with a comma and encoded, while the body follows the table untouched.
  EXPECT_NE(h.find("<tr><td style=\"padding-right:10px;color:#666\">Allegati:</td><td>a.pdf, b&amp;c.txt</td></tr>"
                   "</table><hr></div><p onclick=\"x\">corpo</p>"),
            std::string::npos);
  EXPECT_TRUE(h.ends_with("<p onclick=\"x\">corpo</p>"));
}

}  // namespace velpdfmail_test
