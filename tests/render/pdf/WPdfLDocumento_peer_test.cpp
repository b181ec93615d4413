// The reader against qpdf and poppler's pdfinfo: qpdf rewrites a few source files into every
// cross-reference and encryption form it makes; page 1's box and rotation must equal pdfinfo's,
// and every stream's decoded bytes must equal qpdf's filtered stream data.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "render/pdf/WPdfLDocumento.h"
#include "tests/peers/Peer.h"
#include "tests/render/pdf/PdfProva.h"
#include "tests/support/VelTest.h"

namespace {

using pdfprova::Byte;
using pdfprova::Pdf;
using pdfprova::Testo;

// The byte E8 is what the octal escape \350 in the Info dictionaries decodes to, and the escaped
// parentheses lose their backslashes.
const char kTitoloDoc[] = "Titolo (di) prova \xE8";

// A run of n equal bytes is written as 257 - n and the byte, so three spaces give 254 and a space.
// Anything shorter starts a literal block of up to 128 bytes, written as n - 1 and the bytes. A
// block is not searched for runs inside it. The length byte 128 ends the data.
std::string RunLength(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t j = i;
    while (j < s.size() && j - i < 128 && s[j] == s[i]) ++j;
    if (j - i >= 3) {
      out += static_cast<char>(257 - (j - i));
      out += s[i];
      i = j;
      continue;
    }
    const size_t n = std::min<size_t>(128, s.size() - i);
    out += static_cast<char>(n - 1);
    out += s.substr(i, n);
    i += n;
  }
  return out + "\x80";
}

// The closing ">" marks the end of the data, and the line break after 64 digits gives the decoder
// white space to skip.
std::string Esadecimale(const std::string& s) {
  static const char* cifre = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out += cifre[c >> 4];
    out += cifre[c & 15];
    if (out.size() % 64 == 0) out += '\n';
  }
  return out + ">";
}

// PNG "up" rows of a small gray image, deflated.
std::string ImmaginePng(int larghezza, int altezza) {
  std::string righe;
  for (int y = 0; y < altezza; ++y) {
    // Each row starts with its PNG filter byte: 0 stores the first row as it is, 2 stores the
    // others as differences from the row above.
    righe += static_cast<char>(y == 0 ? 0 : 2);
    // The first row holds 0, 3, 6 and so on, and a difference of 1 in the later rows makes the
    // pixel at x, y decode to 3x + y. A decoder that ignores the predictor would give other bytes.
    for (int x = 0; x < larghezza; ++x) righe += static_cast<char>(y == 0 ? x * 3 : 1);
  }
  return pdfprova::Deflate(righe);
}

// The page number makes the streams differ, so a mix-up between two of them shows in the
// comparison.
std::string Contenuto(int i) {
  std::string s = "q 1 0 0 1 0 0 cm BT /F1 12 Tf 72 700 Td (Pagina " + std::to_string(i) + ") Tj ET Q\n";
  for (int k = 0; k < 50; ++k) s += std::to_string(k) + " " + std::to_string(k * 2) + " m 10 10 l S\n";
  return s;
}

// Three source files with inherited attributes, several filters and a few page-tree shapes.
std::vector<std::pair<std::string, std::string>> Sorgenti() {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string info = "<< /Title (Titolo \\(di\\) prova \\350) /Producer (prova) >>";
  {
    Pdf p;
    p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // Rotation, media box and resources are set only on the parent, so page 1 has to inherit them,
    // while the crop box comes from the page itself.
    p.Oggetto(2, "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 /Rotate 90 /MediaBox [0 0 595 842]"
                 " /Resources << /Font << /F1 5 0 R >> /XObject << /Im1 7 0 R >> >> >>");
    p.Oggetto(3, "<< /Type /Page /Parent 2 0 R /CropBox [10 20 500 800] /Contents 4 0 R >>");
    p.Flusso(4, "/Filter /FlateDecode", pdfprova::Deflate(Contenuto(1)));
    p.Oggetto(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    p.Oggetto(6, "<< /Type /Page /Parent 2 0 R /Contents 8 0 R /Rotate 0 >>");
    // Filters are undone in the order listed, so the data is deflated first and hex-encoded last.
    // The null in the parameters belongs to the hex filter, and the predictor to the deflate one.
    p.Flusso(7, "/Type /XObject /Subtype /Image /Width 16 /Height 4 /ColorSpace /DeviceGray"
                " /BitsPerComponent 8 /Filter [/ASCIIHexDecode /FlateDecode]"
                " /DecodeParms [null << /Predictor 12 /Columns 16 >>]",
             Esadecimale(ImmaginePng(16, 4)));
    p.Flusso(8, "", Contenuto(2));
    p.Oggetto(9, info);
    out.emplace_back("ereditata", p.Chiudi("/Root 1 0 R /Info 9 0 R"));
  }
  {
    Pdf p;
    p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    p.Oggetto(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    // Here the page has its own box and a negative rotation, and its content is split over two
    // streams with different filters.
    p.Oggetto(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Rotate -90"
                 " /Contents [4 0 R 5 0 R] /Resources << >> >>");
    // The 300 trailing spaces give the encoder runs longer than its limit of 128, so one run has
    // to be split.
    p.Flusso(4, "/Filter /RunLengthDecode", RunLength(Contenuto(1) + std::string(300, ' ')));
    p.Flusso(5, "/Filter /ASCIIHexDecode", Esadecimale(Contenuto(2)));
    p.Oggetto(6, info);
    out.emplace_back("lettera", p.Chiudi("/Root 1 0 R /Info 6 0 R"));
  }
  {
    Pdf p;
    p.Oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");
    // The page's attributes come from three levels: rotation from the root node, crop box from the
    // middle node and media box from the page.
    p.Oggetto(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 /Rotate 180 >>");
    p.Oggetto(3, "<< /Type /Pages /Parent 2 0 R /Kids [4 0 R] /Count 1 /CropBox [5 5 295 395] >>");
    p.Oggetto(4, "<< /Type /Page /Parent 3 0 R /MediaBox [0 0 300 400] /Contents 5 0 R >>");
    p.Flusso(5, "/Filter /FlateDecode", pdfprova::Deflate(Contenuto(1)));
    p.Oggetto(6, info);
    out.emplace_back("albero", p.Chiudi("/Root 1 0 R /Info 6 0 R"));
  }
  return out;
}

struct Variante {
  std::string nome;
  std::vector<std::string> opzioni;  // qpdf options; empty with `aggiunta` for an appended update
  int revisione = 0;                 // expected "R" of the encryption dictionary, 0 for none
  bool aggiunta = false;
};

std::vector<Variante> Varianti() {
  // The user password is empty, so a reader can open the file without asking for one. Only the
  // owner password is set.
  const std::vector<std::string> rc4 = {"--allow-weak-crypto", "--encrypt", "", "proprietario"};
  // Builds the arguments in the order qpdf wants: general options first, then the passwords, the
  // key length and its options, and "--" to close the encryption group. For {"40"} the result is
  // --allow-weak-crypto --encrypt "" proprietario 40 --.
  auto cifra = [&](std::vector<std::string> resto, std::vector<std::string> prima = {}) {
    std::vector<std::string> v = prima;
    v.insert(v.end(), rc4.begin(), rc4.end());
    v.insert(v.end(), resto.begin(), resto.end());
    v.push_back("--");
    return v;
  };
  return {
      {"qdf", {"--qdf", "--object-streams=disable"}},
      {"objstm", {"--object-streams=generate"}},
      {"lineare", {"--linearize"}},
      {"lineare-objstm", {"--linearize", "--object-streams=generate"}},
      {"aggiunta", {}, 0, true},
      {"aggiunta-objstm", {"--object-streams=generate"}, 0, true},
      {"r2", cifra({"40"}), 2},
      {"r3", cifra({"128", "--use-aes=n"}), 3},
      {"r4-rc4", cifra({"128", "--use-aes=n", "--force-V4"}), 4},
      {"r4-aes", cifra({"128", "--use-aes=y"}), 4},
      {"r4-aes-metadati", cifra({"128", "--use-aes=y", "--cleartext-metadata"}), 4},
      {"r4-aes-objstm", cifra({"128", "--use-aes=y"}, {"--object-streams=generate"}), 4},
      {"r5", cifra({"256", "--force-R5"}), 5},
      {"r6", cifra({"256"}), 6},
      {"r6-lineare", cifra({"256"}, {"--linearize"}), 6},
  };
}

class Qpdf : public ::testing::Test {
 protected:
  // Crea and the tests dereference both optionals directly, so their presence is checked before a
  // test body starts.
  void SetUp() override {
    qpdf_ = velpeer::TrovaProgramma("qpdf");
    pdfinfo_ = velpeer::TrovaProgramma("pdfinfo");
    VEL_RICHIEDI_PEER(qpdf_.has_value(), "qpdf");
    VEL_RICHIEDI_PEER(pdfinfo_.has_value(), "pdfinfo (poppler-utils)");
  }

  // Runs a command; stdout goes to `uscita` and stderr to a log file. The exit code.
  int Esegui(std::vector<std::string> argv, std::string* uscita) {
    // Both files are overwritten by the next command, so output and error text have to be read
    // before another call.
    const auto out = dir_ / "stdout";
    const auto err = dir_ / "stderr";
    std::string cmd = "exec";
    for (const auto& a : argv) {
      std::string q = "'";
      // A single quote cannot appear inside a single-quoted shell word, so it is written as a
      // closing quote, an escaped quote and an opening quote. Quoting every argument also keeps
      // the empty user password as an argument of its own.
      for (char c : a) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
      cmd += " " + q + "'";
    }
    cmd += " >'" + out.string() + "' 2>'" + err.string() + "'";
    const int rc = velpeer::Esegui({"/bin/sh", "-c", cmd});
    if (uscita) *uscita = veltest::LeggiFile(out);
    return rc;
  }

  // Writes the source file, lets qpdf rewrite it with the options of `v` and returns the path of
  // the result. For an appended update it also adds a new section to qpdf's output and writes that
  // file again.
  std::string Crea(const std::string& nome, const std::string& sorgente, const Variante& v) {
    const auto in = dir_ / (nome + ".pdf");
    veltest::ScriviFile(in, sorgente);
    const auto out = dir_ / (nome + "-" + v.nome + ".pdf");
    std::vector<std::string> argv{qpdf_->string(), in.string()};
    argv.insert(argv.end(), v.opzioni.begin(), v.opzioni.end());
    argv.push_back(out.string());
    const int rc = Esegui(argv, nullptr);
    // qpdf exits with 3 when it gave warnings but still wrote its output, so that code is accepted
    // here as well.
    EXPECT_TRUE(rc == 0 || rc == 3) << "qpdf " << v.nome << ": " << veltest::LeggiFile(dir_ / "stderr");
    std::string f = veltest::LeggiFile(out);
    if (v.aggiunta) {
      // An incremental update appended by hand: page 1 gets a new box and rotation, and a new
      // content stream; the older sections stay in the file.
      std::string pagine;
      Esegui({qpdf_->string(), "--show-pages", out.string()}, &pagine);
      // "page 1: 3 0 R" on its first line.
      const size_t a = pagine.find(": ") + 2;
      // qpdf may renumber objects, so the page's number is read from its output. The conversion
      // stops at the first blank: "3 0 R" gives 3.
      const int pagina = std::stoi(pagine.substr(a));
      std::string dizPagina;
      Esegui({qpdf_->string(), "--show-object=" + std::to_string(pagina), out.string()}, &dizPagina);
      while (!dizPagina.empty() && (dizPagina.back() == '\n' || dizPagina.back() == '\r'))
        dizPagina.pop_back();
      // Replace the closing ">>" with the new entries (a later key wins in qpdf and poppler too,
      // but write each once).
      dizPagina = dizPagina.substr(0, dizPagina.rfind(">>"));
      for (const char* k : {"/MediaBox", "/CropBox", "/Rotate", "/Contents"}) {
        const size_t p = dizPagina.find(k);
        if (p == std::string::npos) continue;
        // The value's end depends on its kind: an array ends after its first ']', anything else at
        // the next key or the end of the text. This suffices for these four keys, whose values
        // here are numbers, references or flat arrays.
        size_t e = p + std::strlen(k);
        while (e < dizPagina.size() && dizPagina[e] == ' ') ++e;
        if (dizPagina[e] == '[') {
          e = dizPagina.find(']', e) + 1;
        } else {
          // A number or a reference.
          size_t q = e;
          while (q < dizPagina.size() && dizPagina[q] != '/') ++q;
          e = q;
        }
        dizPagina.erase(p, e - p);
      }
      std::string trailer;
      Esegui({qpdf_->string(), "--show-object=trailer", out.string()}, &trailer);
      const size_t r = trailer.find("/Root");
      // Cuts out the text from "/Root" through the " R" of its reference, for example "/Root 1 0
      // R", to be reused in the new trailer.
      const std::string radice = trailer.substr(r, trailer.find(" R", r) + 2 - r);
      const size_t sz = trailer.find("/Size ");
      // /Size is one more than the highest object number in use, so it serves as the number of the
      // new stream.
      const int prossimo = std::stoi(trailer.substr(sz + 6));
      Pdf u(f);
      u.Oggetto(pagina, dizPagina + " /MediaBox [0 0 420 595] /Rotate 270 /Contents " +
                            std::to_string(prossimo) + " 0 R >>");
      u.Flusso(prossimo, "/Filter /FlateDecode", pdfprova::Deflate("0 0 m 5 5 l S\n"));
      // The offset of the previous section is passed on so that the new one links back to it.
      // Without that link the objects not rewritten here could not be reached through the table.
      f = u.Chiudi(radice, pdfprova::UltimoXref(f));
      veltest::ScriviFile(out, f);
    }
    return out.string();
  }

  std::optional<std::filesystem::path> qpdf_, pdfinfo_;
  veltest::CartellaTemporanea cartella_;
  // Initialised from cartella_, which therefore has to be declared before it.
  std::filesystem::path dir_ = cartella_.Percorso();
};

struct InfoPagina {
  std::array<double, 4> box{};
  // No valid rotation is negative, so -1 makes the comparison fail if pdfinfo's line was not
  // found.
  int rotazione = -1;
};

// The offsets 18 and 14 are the lengths of the two prefixes, including the padding that pdfinfo
// puts before the page number.
InfoPagina LeggiPdfinfo(const std::string& testo) {
  InfoPagina i;
  std::istringstream in(testo);
  std::string riga;
  while (std::getline(in, riga)) {
    if (riga.rfind("Page    1 CropBox:", 0) == 0) {
      std::istringstream r(riga.substr(18));
      r >> i.box[0] >> i.box[1] >> i.box[2] >> i.box[3];
    } else if (riga.rfind("Page    1 rot:", 0) == 0) {
      i.rotazione = std::stoi(riga.substr(14));
    }
  }
  return i;
}

// Every source is combined with every variant, which makes 3 x 15 = 45 files. The trace names the
// pair, since one failing line could belong to any of them.
TEST_F(Qpdf, VariantsMatchQpdfAndPdfinfo) {
  for (const auto& [nome, sorgente] : Sorgenti()) {
    for (const auto& v : Varianti()) {
      SCOPED_TRACE(nome + "-" + v.nome);
      const std::string file = Crea(nome, sorgente, v);
      const std::string dati = veltest::LeggiFile(file);
      auto b = Byte(dati);
      std::unique_ptr<WPdfLDocumento> d;
      try {
        d = std::make_unique<WPdfLDocumento>(b);
      } catch (const WPdfLException& e) {
        // A file that does not open is recorded and the loop goes on, so one broken variant does
        // not hide the results of the others.
        ADD_FAILURE() << "opening failed: " << e.Messaggio();
        continue;
      }
      // The encryption form is the one asked for.
      const WPdfLValore enc = d->Risolvi(d->Trailer().Valore("Encrypt"));
      // Files without an encryption dictionary count as revision 0, the default in Variante, so
      // this also catches encryption where none was asked for.
      EXPECT_EQ(enc.ComeDiz() ? WPdfLDocumento::Intero(enc.ComeDiz()->Valore("R")) : 0, v.revisione);
      // Strings are decrypted.
      auto info = d->Diz(d->Trailer(), "Info");
      ASSERT_TRUE(info);
      const auto* titolo = info->Valore("Title").ComeStringa();
      ASSERT_TRUE(titolo);
      EXPECT_EQ(Testo(titolo->Byte), kTitoloDoc);

      std::string pdfinfo;
      ASSERT_EQ(Esegui({pdfinfo_->string(), "-box", "-f", "1", "-l", "1", file}, &pdfinfo), 0);
      const InfoPagina atteso = LeggiPdfinfo(pdfinfo);
      auto pagina = d->PrimaPagina();
      ASSERT_TRUE(pagina);
      // The tolerance covers pdfinfo's output, which is rounded to two decimals.
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(pagina->Box[k], atteso.box[k], 0.005) << pdfinfo;
      EXPECT_EQ(pagina->Rotazione, atteso.rotazione) << pdfinfo;
      EXPECT_FALSE(pagina->Contenuto.empty());

      int flussi = 0;
      for (int32_t n : d->NumeriOggetti()) {
        auto f = d->Oggetto(n).ComeFlusso();
        // Cross-reference streams are left out of the comparison, as are objects that are not
        // streams.
        if (!f || f->Diz->Valore("Type").ENome("XRef")) continue;
        std::string nonApplicato;
        const WPdfLByte nostri = d->Decodifica(*f, &nonApplicato);
        // A filter left unapplied would make the byte comparison below meaningless, so it is
        // reported on its own.
        EXPECT_EQ(nonApplicato, "") << n;
        std::string loro;
        const int rc = Esegui({qpdf_->string(), "--show-object=" + std::to_string(n),
                               "--filtered-stream-data", file},
                              &loro);
        EXPECT_TRUE(rc == 0 || rc == 3) << n << ": " << veltest::LeggiFile(dir_ / "stderr");
        // Compares with == inside EXPECT_TRUE so that a failure prints the two sizes and not the
        // whole binary content.
        EXPECT_TRUE(Testo(nostri) == loro) << "object " << n << ": " << nostri.size() << " bytes, qpdf "
                                           << loro.size();
        ++flussi;
      }
      // Guards against a loop that passes because it found no stream to compare.
      EXPECT_GE(flussi, 1);
    }
  }
}

// Here the user password is not empty and the reader is given none, so opening has to fail with
// the password message for each encryption form.
TEST_F(Qpdf, UserPasswordIsRefused) {
  const std::string sorgente = Sorgenti()[0].second;
  for (const std::vector<std::string>& cifra :
       {std::vector<std::string>{"40"}, {"128", "--use-aes=n"}, {"128", "--use-aes=y"}, {"256"},
        {"256", "--force-R5"}}) {
    // The first two options go into the name, so that forms with the same key length, such as 128
    // with and without AES, get separate output files.
    Variante v{"segreta-" + cifra[0] + (cifra.size() > 1 ? cifra[1] : ""),
               {"--allow-weak-crypto", "--encrypt", "segreta", "proprietario"}};
    v.opzioni.insert(v.opzioni.end(), cifra.begin(), cifra.end());
    v.opzioni.push_back("--");
    const std::string file = Crea("segreta", sorgente, v);
    auto b = Byte(veltest::LeggiFile(file));
    try {
      WPdfLDocumento d(b);
      ADD_FAILURE() << v.nome << " opened";
    } catch (const WPdfLException& e) {
      EXPECT_EQ(e.Messaggio(), "PDF protetto da password") << v.nome;
    }
  }
}

}  // namespace
