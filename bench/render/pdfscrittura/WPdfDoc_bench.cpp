// Writing a 100-page A4 PDF of 150 dpi page images (1063 × 1594 pixels, the size of a mail page
// slice), side by side with img2pdf on the same PNG files in the same run; then the same pages as
// RGBA PNGs, which the writer splits into colour and soft mask (img2pdf refuses alpha).
//
// The page images are generated here: white pages with rows of dark "glyph" runs, compressed as
// a mail rendering would be. Usage: bench_render_pdfscrittura [folder for the files] [repetitions]
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/Misure.h"
#include "render/pdfscrittura/WPdfDoc.h"

namespace wpdfdoc_bench {

using Orologio = std::chrono::steady_clock;
using Byte = std::vector<uint8_t>;

constexpr int kPagine = 100;
// The pixel size follows from the print area used in Scrivi: 180 mm at 150 dpi is 180 / 25.4 *
// 150, about 1063, and 270 mm gives about 1594 rows.
constexpr int kLarghezza = 1063;
constexpr int kAltezza = 1594;

// Appends the value most significant byte first, the order PNG requires whatever the host's own:
// 1063 becomes 00 00 04 27.
void U32(Byte& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}

// Appends one PNG chunk. The length counts only the data, while the CRC covers type and data but
// not the length, so `inizio` is taken after the length is written. `tipo` must hold at least four
// characters.
void Chunk(Byte& b, const char* tipo, const Byte& dati) {
  U32(b, static_cast<uint32_t>(dati.size()));
  const size_t inizio = b.size();
  b.insert(b.end(), tipo, tipo + 4);
  b.insert(b.end(), dati.begin(), dati.end());
  U32(b, static_cast<uint32_t>(crc32(0, b.data() + inizio, static_cast<uInt>(b.size() - inizio))));
}

// One page: text-like runs on white, rows with the "up" filter, zlib level 6.
Byte Pagina(int n, bool alfa) {
  const int canali = alfa ? 4 : 3;
  const size_t riga = static_cast<size_t>(kLarghezza) * canali;
  Byte grezzi;
  grezzi.reserve((riga + 1) * kAltezza);
  // The "up" filter takes the row above the first one as zeros, hence the zero-filled start.
  Byte precedente(riga, 0), corrente(riga);
  // The seed depends on the page number alone, so pages differ from one another, runs repeat
  // exactly, and page n has the same colours with and without alpha.
  uint32_t seme = 12345u + static_cast<uint32_t>(n) * 7919u;
  for (int y = 0; y < kAltezza; ++y) {
    // Out of every 24 rows, 14 carry text and 10 stay white, inside a margin of about 60 rows. The
    // margin can cut a band short: the first one covers only rows 61 to 65.
    const bool testo = (y % 24) >= 4 && (y % 24) < 18 && y > 60 && y < kAltezza - 60;
    for (int x = 0; x < kLarghezza; ++x) {
      seme = seme * 1103515245u + 12345u;
      const bool scuro = testo && x > 40 && x < kLarghezza - 40 && ((seme >> 16) % 100) < 22;
      // Dark pixels range from 20 to 79, so adding 30 to the blue below gives at most 109 and
      // cannot wrap.
      const uint8_t v = scuro ? static_cast<uint8_t>(20 + (seme >> 24) % 60) : 255;
      uint8_t* p = &corrente[static_cast<size_t>(x) * canali];
      p[0] = v;
      p[1] = v;
      p[2] = scuro ? static_cast<uint8_t>(v + 30) : 255;
      if (alfa) p[3] = 255;
    }
    // Each row starts with its filter type; 2 is "up".
    grezzi.push_back(2);
    // The difference is kept modulo 256, as the filter defines it: 20 below 255 gives -235, stored
    // as 21. White below white gives 0, which compresses well.
    for (size_t i = 0; i < riga; ++i) grezzi.push_back(static_cast<uint8_t>(corrente[i] - precedente[i]));
    // The finished row becomes the reference for the next one. The old buffer needs no clearing,
    // because the next pass overwrites every byte of it.
    std::swap(precedente, corrente);
  }
  // `nz` goes in as the worst-case capacity and comes back as the real compressed length, to which
  // the buffer is then cut.
  uLongf nz = compressBound(static_cast<uLong>(grezzi.size()));
  Byte z(nz);
  compress2(z.data(), &nz, grezzi.data(), static_cast<uLong>(grezzi.size()), 6);
  z.resize(nz);
  Byte png{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  Byte ihdr;
  U32(ihdr, kLarghezza);
  U32(ihdr, kAltezza);
  // Bit depth 8 and colour type 6 (RGBA) or 2 (RGB), then the standard compression and filter
  // methods and no interlacing.
  ihdr.insert(ihdr.end(), {8, static_cast<uint8_t>(alfa ? 6 : 2), 0, 0, 0});
  Chunk(png, "IHDR", ihdr);
  // The zlib stream may be split anywhere between consecutive IDAT chunks, since a decoder joins
  // them; here each holds 64 KiB and the last one the remainder.
  for (size_t i = 0; i < z.size(); i += 65536)
    Chunk(png, "IDAT", Byte(z.begin() + static_cast<std::ptrdiff_t>(i),
                            z.begin() + static_cast<std::ptrdiff_t>(std::min(z.size(), i + 65536))));
  Chunk(png, "IEND", {});
  return png;
}

double Secondi(Orologio::time_point t0) { return std::chrono::duration<double>(Orologio::now() - t0).count(); }

// Seconds spent reading the images, serialising, and writing the file.
struct Fasi {
  double immagini = 0, serializza = 0, file = 0;
  double Totale() const { return immagini + serializza + file; }
};

// The writer as mail to PDF uses it: one A4 page per image, 180 mm wide at 15 mm from the top left.
size_t Scrivi(const std::vector<Byte>& pagine, const std::filesystem::path& uscita, Fasi& fasi) {
  auto t0 = Orologio::now();
  WPdfDoc doc;
  for (const Byte& p : pagine) {
    WPdfPage& pagina = doc.AddPage();
    auto img = doc.AddImage(p);
    // The height keeps the image's proportions and is capped at 270 mm; these pages come to 1594 *
    // 180 / 1063, about 269.9 mm, just under the cap.
    pagina.DrawImage(img, 15, 15, 180, std::min(270.0, img->Height * 180.0 / img->Width));
  }
  fasi.immagini = Secondi(t0);
  t0 = Orologio::now();
  const WPdfByte& b = doc.ToBytes();
  fasi.serializza = Secondi(t0);
  t0 = Orologio::now();
  // The temporary stream is closed at the end of this statement, so the time includes flushing its
  // buffer to the system.
  std::ofstream(uscita, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  fasi.file = Secondi(t0);
  return b.size();
}

// Runs a command and returns its wall time in seconds (negative when it failed).
double Esegui(const std::vector<std::string>& argv, std::string* uscita = nullptr) {
  int tubo[2];
  if (pipe(tubo) != 0) return -1;
  // The clock starts before the fork, so the result includes process start-up.
  const auto t0 = Orologio::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(tubo[1], 1);
    close(tubo[0]);
    close(tubo[1]);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    // _exit leaves alone the stdio buffers inherited from the parent, which would otherwise be
    // printed twice.
    _exit(127);
  }
  // The parent must drop its write end, or the read loop below would never see the end of the
  // output.
  close(tubo[1]);
  char buf[4096];
  ssize_t n;
  // The pipe is drained even when nobody wants the text, since a child that fills it would block.
  while ((n = read(tubo[0], buf, sizeof buf)) > 0)
    if (uscita) uscita->append(buf, static_cast<size_t>(n));
  close(tubo[0]);
  int stato = 0;
  waitpid(pid, &stato, 0);
  const double s = Secondi(t0);
  return WIFEXITED(stato) && WEXITSTATUS(stato) == 0 ? s : -1;
}

int Principale(int argc, char** argv) {
  const std::filesystem::path cartella =
      argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path() / "bench-pdfscrittura";
  // Text that is not a number reads as 0 and is raised to one repetition.
  const int ripetizioni = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::filesystem::create_directories(cartella);

  std::vector<Byte> opache, trasparenti;
  std::vector<std::string> file;
  size_t totale = 0;
  for (int i = 0; i < kPagine; ++i) {
    opache.push_back(Pagina(i, false));
    totale += opache.back().size();
    file.push_back((cartella / ("pagina" + std::to_string(i) + ".png")).string());
    std::ofstream(file.back(), std::ios::binary)
        .write(reinterpret_cast<const char*>(opache.back().data()), static_cast<std::streamsize>(opache.back().size()));
    trasparenti.push_back(Pagina(i, true));
  }
  std::printf("%d page images of %d x %d pixels, %.1f MB of PNG\n", kPagine, kLarghezza, kAltezza, totale / 1e6);

  // img2pdf in-process: conversion timed inside Python (start-up and imports excluded).
  const std::string script =
      "import sys,time,img2pdf\n"
      "f=sys.argv[2:]\nl=img2pdf.get_layout_fun((img2pdf.mm_to_pt(210),img2pdf.mm_to_pt(297)))\n"
      "best=1e9\n"
      "for _ in range(int(sys.argv[1])):\n"
      "  t=time.perf_counter()\n"
      "  open(sys.argv[2]+'.img2pdf.pdf','wb').write(img2pdf.convert(f,layout_fun=l))\n"
      "  best=min(best,time.perf_counter()-t)\n"
      "print(best)\n";
  // With -c, Python's sys.argv[1] is the repetition count and the image paths start at
  // sys.argv[2]; the script names its PDF after the first of them.
  std::vector<std::string> py{"/usr/bin/python3", "-c", script, std::to_string(ripetizioni)};
  py.insert(py.end(), file.begin(), file.end());

  // The huge starting total makes the first run replace it. The phases kept are those of the
  // single fastest run, not the minimum of each phase.
  Fasi nostro{1e9, 0, 0}, nostroAlfa{1e9, 0, 0};
  size_t dimensione = 0, dimensioneAlfa = 0;
  for (int r = 0; r < ripetizioni; ++r) {
    // One Fasi serves both calls because Scrivi assigns all three fields.
    Fasi f;
    dimensione = Scrivi(opache, cartella / "velastro.pdf", f);
    if (f.Totale() < nostro.Totale()) nostro = f;
    dimensioneAlfa = Scrivi(trasparenti, cartella / "velastro-alfa.pdf", f);
    if (f.Totale() < nostroAlfa.Totale()) nostroAlfa = f;
  }
  std::string uscitaPy;
  const double pyTotale = Esegui(py, &uscitaPy);
  // The wall time only tells whether Python succeeded; the figure used is the best time the script
  // printed.
  const double img2pdf = pyTotale < 0 ? -1 : std::atof(uscitaPy.c_str());
  std::vector<std::string> cli{"img2pdf", "--pagesize", "A4", "-o", (cartella / "img2pdf-cli.pdf").string()};
  cli.insert(cli.end(), file.begin(), file.end());
  const double img2pdfCli = Esegui(cli);

  std::printf("velastro WPdfDoc, opaque PNG:   best %.3f s  (%.1f MB; images %.3f, serialising %.3f, file %.3f)\n",
              nostro.Totale(), dimensione / 1e6, nostro.immagini, nostro.serializza, nostro.file);
  if (img2pdf > 0) {
    std::printf("img2pdf convert, same PNGs:     best %.3f s  (ratio velastro/img2pdf %.2f)\n", img2pdf,
                nostro.Totale() / img2pdf);
  } else {
    std::printf("img2pdf (python3-img2pdf) not available\n");
  }
  if (img2pdfCli > 0) std::printf("img2pdf command, one run:       %.3f s (start-up included)\n", img2pdfCli);
  std::printf("velastro WPdfDoc, RGBA PNG:     best %.3f s  (%.1f MB; images %.3f, serialising %.3f, file %.3f; "
              "img2pdf refuses alpha)\n",
              nostroAlfa.Totale(), dimensioneAlfa / 1e6, nostroAlfa.immagini, nostroAlfa.serializza, nostroAlfa.file);
  // For children the system reports the largest single process waited for, not their sum.
  std::printf("peak memory: velastro %ld MiB, children %ld MiB\n", velbench::PiccoMiB(),
              velbench::PiccoMiB(RUSAGE_CHILDREN));
  return 0;
}

}  // namespace wpdfdoc_bench

int main(int argc, char** argv) { return wpdfdoc_bench::Principale(argc, argv); }
