// First-page preview at 720 x 1022 for a text page, a scanned page and a vector-heavy page, side by
// side with pdftoppm drawing the same page at the same pixel size in the same run. Our figures are
// given in-process and through the helper process (this program in the helper mode), which is how
// the reader pane runs it. Usage: bench_render_pdf_anteprima [folder] [repetitions]
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
// After the two above, which it needs.
#include <jpeglib.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/Comandi.h"
#include "bench/support/Misure.h"
#include "render/pdf/WPdfAnteprima.h"

namespace bench_anteprima {

using Orologio = std::chrono::steady_clock;

// Assembles a one-page PDF. Objects are numbered in the order they are written: 1 catalog, 2 page
// tree, 3 page, 4 content, then altri from 5 on. The references inside risorse must follow that
// numbering, so the first entry of altri is "5 0 R".
std::string File(const std::string& contenuto, const std::string& risorse, const std::vector<std::string>& altri) {
  std::string f = "%PDF-1.7\n";
  std::vector<size_t> off;
  auto oggetto = [&](const std::string& t) {
    // The offset is stored before the object is appended, so it points at the object's first byte,
    // and the new length of off is the object's number.
    off.push_back(f.size());
    f += std::to_string(off.size()) + " 0 obj\n" + t + "\nendobj\n";
  };
  oggetto("<< /Type /Catalog /Pages 2 0 R >>");
  oggetto("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  oggetto("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R /Resources << " + risorse + " >> >>");
  oggetto("<< /Length " + std::to_string(contenuto.size()) + " >>\nstream\n" + contenuto + "\nendstream");
  for (const auto& a : altri) oggetto(a);
  // Taken before the table is appended, because startxref must give the position of the word
  // "xref".
  const size_t xref = f.size();
  // One more than the objects written, for the free entry 0 that heads the table.
  f += "xref\n0 " + std::to_string(off.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : off) {
    char r[32];
    // Each entry must be exactly 20 bytes, as readers find entry n by multiplication: 10 digits,
    // space, 5 digits, space, "n", space, newline.
    std::snprintf(r, sizeof r, "%010zu 00000 n \n", o);
    f += r;
  }
  f += "trailer\n<< /Size " + std::to_string(off.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return f;
}

// A full page of text in two standard fonts that are named but not embedded. The words hold no
// parentheses or backslashes, so they go into the PDF strings without escaping.
std::string PaginaTesto() {
  static const char* parole[] = {"quel", "ramo", "del", "lago", "di", "Como", "che", "volge", "a", "mezzogiorno",
                                 "tra", "due", "catene", "non", "interrotte", "monti", "tutto", "seni", "golfi"};
  // Leading is 10 and the first baseline is at 800, so the 75th line falls at 800 - 74 * 10 = 60,
  // still on the page.
  std::string c = "BT 10 TL 40 800 Td\n";
  uint32_t x = 7;
  for (int riga = 0; riga < 75; ++riga) {
    std::string t;
    while (t.size() < 95) {
      x = x * 1103515245 + 12345;
      // The upper bits are used because the low bits of this kind of generator repeat after short
      // cycles. 19 is the number of words in parole.
      t += std::string(parole[(x >> 16) % 19]) + " ";
    }
    c += std::string(riga % 10 == 0 ? "/F2 11 Tf" : "/F1 9.5 Tf") + " (" + t + ") Tj T*\n";
  }
  c += "ET";
  return File(c, "/Font << /F1 5 0 R /F2 6 0 R >>",
              {"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding >>",
               "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>"});
}

// An A4 scan at 300 dpi (2480 x 3508, RGB) as one JPEG filling the page.
std::string PaginaScansione() {
  // These sizes are written again as literals in the image dictionary below; change both together.
  const int w = 2480, h = 3508;
  jpeg_compress_struct info;
  jpeg_error_mgr errore;
  info.err = jpeg_std_error(&errore);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long n = 0;
  // With a null buffer the library allocates the memory itself, and it may move it while growing.
  // The final address and length are to be read after jpeg_finish_compress, and the caller frees
  // the block.
  jpeg_mem_dest(&info, &buffer, &n);
  info.image_width = w;
  info.image_height = h;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first; the quality comes after, or the
  // defaults would overwrite it.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 80, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> riga(static_cast<size_t>(w) * 3);
  uint32_t x = 99;
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    const int y = static_cast<int>(info.next_scanline);
    for (int i = 0; i < w; ++i) {
      x = x * 1664525 + 1013904223;
      // Imitates lines of print: bands of 40 rows with ink in the first 28, in cells 12 pixels
      // wide, one in seven dark. Each band shifts by one cell: at y = 0 the first dark cell is i =
      // 0 to 11, at y = 40 it is i = 72 to 83.
      const bool inchiostro = ((i / 12 + y / 40) % 7 == 0) && (y % 40 < 28);
      const int base = inchiostro ? 40 : 235;
      // Noise of -10 to +9 gives 30 to 49 for ink and 225 to 244 for paper, so the JPEG has no
      // perfectly flat areas to compress.
      const int v = std::clamp(base + static_cast<int>((x >> 24) % 20) - 10, 0, 255);
      riga[3 * i] = static_cast<unsigned char>(v);
      riga[3 * i + 1] = static_cast<unsigned char>(v);
      riga[3 * i + 2] = static_cast<unsigned char>(std::min(255, v + 8));
    }
    JSAMPROW r = riga.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  // The length is passed explicitly because JPEG data contains zero bytes.
  std::string dati(reinterpret_cast<const char*>(buffer), n);
  free(buffer);
  jpeg_destroy_compress(&info);
  // An image is drawn in the unit square, so the matrix scales it to the 595 by 842 page.
  return File("q 595 0 0 842 0 0 cm /Im Do Q", "/XObject << /Im 5 0 R >>",
              {"<< /Type /XObject /Subtype /Image /Width 2480 /Height 3508 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
               "/Filter /DCTDecode /Length " + std::to_string(dati.size()) + " >>\nstream\n" + dati + "\nendstream"});
}

// 20,000 curves and 5,000 filled polygons in many colours, under clips.
std::string PaginaVettoriale() {
  std::string c;
  uint32_t x = 3;
  // Xorshift generator giving 0 to m - 1. Its state must not start at zero, or it would stay zero
  // for good.
  auto r = [&](int m) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return static_cast<int>(x % static_cast<uint32_t>(m));
  };
  for (int i = 0; i < 20'000; ++i) {
    // Every 500 curves the clip is replaced. Clips only ever shrink within a graphics state, so Q
    // restores the old state before q opens the next; at i = 0 there is nothing to restore yet.
    if (i % 500 == 0) c += (i ? "Q " : "") + std::string("q ") + std::to_string(r(100)) + " " + std::to_string(r(100)) + " 500 700 re W n ";
    // std::to_string writes plain decimals, never an exponent, which PDF numbers do not allow.
    c += std::to_string(r(100) / 100.0) + " " + std::to_string(r(100) / 100.0) + " 0.3 RG " + std::to_string(r(20) / 10.0) +
         " w " + std::to_string(r(595)) + " " + std::to_string(r(842)) + " m " + std::to_string(r(595)) + " " +
         std::to_string(r(842)) + " " + std::to_string(r(595)) + " " + std::to_string(r(842)) + " " +
         std::to_string(r(595)) + " " + std::to_string(r(842)) + " c S\n";
    // Every fourth curve also gets a filled triangle, with its own fill colour (rg) apart from the
    // stroke colour (RG).
    if (i % 4 == 0)
      c += "0.2 " + std::to_string(r(100) / 100.0) + " 0.8 rg " + std::to_string(r(595)) + " " + std::to_string(r(842)) +
           " m " + std::to_string(r(595)) + " " + std::to_string(r(842)) + " l " + std::to_string(r(595)) + " " +
           std::to_string(r(842)) + " l h f*\n";
  }
  // Closes the last group, which the loop leaves open.
  c += "Q";
  return File(c, "", {});
}

}  // namespace bench_anteprima

int main(int argc, char** argv) {
  // Must come before anything else: in the helper mode argv[1] is the mode word, not a folder, and
  // the process must not go on to run the benchmark itself.
  if (argc >= 2 && std::strcmp(argv[1], WPdfAnteprima::kModo) == 0) return WPdfAnteprima::ModoAiutante(argc, argv);
  using namespace bench_anteprima;
  // Line buffering shows each result row as soon as it is ready, even when the output goes to a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::filesystem::path cartella = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  // Text that is not a number reads as 0 and becomes 1, so the medians have at least one sample.
  const int ripetizioni = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::pair<const char*, std::string> pagine[] = {
      {"testo", PaginaTesto()}, {"scansione", PaginaScansione()}, {"vettoriale", PaginaVettoriale()}};
  std::printf("%-11s %10s %10s %10s %10s %8s\n", "pagina", "KiB", "noi ms", "isolato ms", "pdftoppm ms", "rapporto");
  for (const auto& [nome, file] : pagine) {
    const auto percorso = cartella / (std::string("velastro-bench-anteprima-") + nome + ".pdf");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // pdftoppm opens it.
    std::ofstream(percorso, std::ios::binary) << file;
    const std::vector<uint8_t> byte(file.begin(), file.end());
    std::vector<double> noi, isolato, loro;
    size_t png = 0;
    for (int i = 0; i < ripetizioni; ++i) {
      auto t0 = Orologio::now();
      auto r = WPdfAnteprima::Png(byte, 720, 1022);
      noi.push_back(std::chrono::duration<double>(Orologio::now() - t0).count() * 1000);
      png = r ? r->size() : 0;
      t0 = Orologio::now();
      auto s = WPdfAnteprima::PngIsolato(byte, 720, 1022);
      isolato.push_back(s ? std::chrono::duration<double>(Orologio::now() - t0).count() * 1000 : -1);
      // The height 1019 is 720 * 842 / 595 = 1018.9 rounded, which keeps the page's proportions at
      // that width.
      const double t = velbench::TempoComando({"pdftoppm", "-f", "1", "-l", "1", "-png", "-singlefile", "-scale-to-x", "720", "-scale-to-y",
                                "1019", percorso.string(), (cartella / "velastro-bench-anteprima-pdftoppm").string()},
                                             true);
      // A negative time means failure and stays -1 instead of being scaled to milliseconds.
      loro.push_back(t < 0 ? -1 : t * 1000);
    }
    const double n = velbench::Mediana(noi), s = velbench::Mediana(isolato), l = velbench::Mediana(loro);
    // The ratio divides the helper-process time by pdftoppm's, so below 1 means ours is quicker;
    // 0.00 is shown when there is no valid pdftoppm time.
    std::printf("%-11s %10zu %10.1f %10.1f %10.1f %8.2f  (PNG %zu bytes)\n", nome, file.size() / 1024, n, s, l,
                l > 0 ? s / l : 0.0, png);
    std::filesystem::remove(percorso);
  }
  std::printf("picco di memoria di questo processo: %ld MiB\n", velbench::PiccoMiB());
  return 0;
}
