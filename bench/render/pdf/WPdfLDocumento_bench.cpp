// Opening a large PDF and finding its first page, side by side with `qpdf --check` and pdfinfo on
// the same file in the same run; then decoding every stream of it.
//
// The file (about 100 MB) is generated here: 10,000 objects (page-tree nodes, pages and small
// dictionaries) in 100 object streams, 1,000 content streams of about 100 KB each, and a
// cross-reference stream. Usage: bench_render_pdf [folder for the file] [repetitions]
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <span>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/support/Comandi.h"
#include "bench/support/Misure.h"
#include "render/pdf/WPdfLDocumento.h"

namespace {

using Orologio = std::chrono::steady_clock;

// The page count must be a multiple of kNodi, as each node receives kPagine / kNodi pages.
constexpr int kPagine = 1000;
constexpr int kNodi = 100;
// Made up of 1 tree root, 100 nodes, 1,000 pages and 8,899 small dictionaries. It must be a
// multiple of kPerFlusso, or the last objects would end up in no stream.
constexpr int kOggettiInFlussi = 10'000;
constexpr int kPerFlusso = 100;
// A content stream is generated at three times this size, 231 KiB, before it is deflated.
constexpr size_t kContenuto = 77 * 1024;

// Produces zlib data, the format FlateDecode expects. The buffer starts at the worst-case size;
// compress2 then sets n to the length really used and the string is cut to it.
std::string Deflate(const std::string& s, int livello) {
  uLongf n = compressBound(static_cast<uLong>(s.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(s.data()),
            static_cast<uLong>(s.size()), livello);
  out.resize(n);
  return out;
}

// Builds the whole file in memory while voci collects where each object lies: content and object
// streams by byte offset, small objects by their container and place in it. The cross-reference
// stream comes last because it needs all those positions.
std::string Genera() {
  std::string f = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  // Numbers: 1 catalog, 2 root of the page tree, 3..102 nodes, 103..1102 pages,
  // 1103..10001 small dictionaries, then content streams, object streams, the xref stream.
  const int primoNodo = 3, primaPagina = primoNodo + kNodi;
  const int primoExtra = primaPagina + kPagine;
  // With the present constants the content streams are 10002 to 11001, the object streams 11002 to
  // 11101 and the cross-reference stream 11102.
  const int primoContenuto = 2 + kOggettiInFlussi;
  const int primoFlusso = primoContenuto + kPagine;
  const int xref = primoFlusso + kOggettiInFlussi / kPerFlusso;
  // One cross-reference entry. For tipo 1, a is the byte offset and b the generation; for tipo 2,
  // a is the number of the object stream and b the index inside it.
  struct Voce {
    int tipo;
    uint32_t a;
    uint16_t b;
  };
  // Entry 0 keeps these zeros, which mark it as free; the code below fills the others.
  std::vector<Voce> voci(static_cast<size_t>(xref + 1), Voce{0, 0, 0});
  auto oggetto = [&](int n, const std::string& testo) {
    // Recorded before the append, so that the offset is that of the object's first byte.
    voci[static_cast<size_t>(n)] = {1, static_cast<uint32_t>(f.size()), 0};
    f += std::to_string(n) + " 0 obj\n" + testo + "\nendobj\n";
  };
  // /Length counts only the data as stored, that is after deflating, and not the newline before
  // endstream.
  auto flusso = [&](int n, const std::string& diz, const std::string& dati) {
    oggetto(n, "<< " + diz + " /Length " + std::to_string(dati.size()) + " >>\nstream\n" + dati +
                   "\nendstream");
  };
  oggetto(1, "<< /Type /Catalog /Pages 2 0 R >>");

  // Content streams: drawing operators with pseudo-random numbers, deflated quickly.
  uint32_t x = 12345;
  for (int p = 0; p < kPagine; ++p) {
    std::string c;
    c.reserve(kContenuto * 3);
    while (c.size() < kContenuto * 3) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      c += std::to_string(x % 100000) + " " + std::to_string((x >> 8) % 7919) + " m " +
           std::to_string(x >> 20) + " 0 l S\n";
    }
    // Level 1 keeps the generation of about 230 MB of operators short.
    flusso(primoContenuto + p, "/Filter /FlateDecode", Deflate(c, 1));
  }

  // The objects that live in object streams.
  std::vector<std::string> testi(static_cast<size_t>(kOggettiInFlussi));
  // Object numbers 2 to 10001 map to indexes 0 to 9999. A reference is returned so that the lines
  // below can assign through it.
  auto testo = [&](int n) -> std::string& { return testi[static_cast<size_t>(n - 2)]; };
  {
    std::string kids;
    for (int i = 0; i < kNodi; ++i) kids += std::to_string(primoNodo + i) + " 0 R ";
    // The page box stands only here, at the root, so a reader must climb from the page to find it.
    testo(2) = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(kPagine) +
               " /MediaBox [0 0 595 842] >>";
  }
  for (int i = 0; i < kNodi; ++i) {
    std::string kids;
    const int perNodo = kPagine / kNodi;
    for (int k = 0; k < perNodo; ++k) kids += std::to_string(primaPagina + i * perNodo + k) + " 0 R ";
    // Only the first node has a rotation. The first page therefore inherits its rotation from its
    // parent and its box from one level higher, which exercises both steps of the lookup.
    testo(primoNodo + i) = "<< /Type /Pages /Parent 2 0 R /Kids [" + kids + "] /Count " +
                           std::to_string(perNodo) + (i == 0 ? " /Rotate 90" : "") + " >>";
  }
  // The p / 10 below assumes kPagine / kNodi is 10; changing either constant means changing it
  // too, or the /Parent entries will disagree with /Kids.
  for (int p = 0; p < kPagine; ++p)
    testo(primaPagina + p) = "<< /Type /Page /Parent " + std::to_string(primoNodo + p / 10) +
                             " 0 R /Contents " + std::to_string(primoContenuto + p) +
                             " 0 R /Resources << /Font << /F1 " + std::to_string(primoExtra) +
                             " 0 R >> >> >>";
  for (int n = primoExtra; n < 2 + kOggettiInFlussi; ++n)
    testo(n) = "<< /Type /Annot /Subtype /Text /Rect [0 0 10 10] /Contents (nota " +
               std::to_string(n) + ") /M (D:20260101000000Z) >>";

  // Each object stream holds a header of "number offset" pairs followed by the objects. Object
  // 103, for example, is reached at s = 1, k = 1 and gets the entry {2, 11003, 1}.
  for (int s = 0; s < kOggettiInFlussi / kPerFlusso; ++s) {
    std::string testa, corpo;
    for (int k = 0; k < kPerFlusso; ++k) {
      const int n = 2 + s * kPerFlusso + k;
      // The offset is taken before the object is appended and counts from the start of corpo,
      // which is where /First points.
      testa += std::to_string(n) + " " + std::to_string(corpo.size()) + " ";
      corpo += testo(n) + "\n";
      voci[static_cast<size_t>(n)] = {2, static_cast<uint32_t>(primoFlusso + s),
                                      static_cast<uint16_t>(k)};
    }
    // /First is the header's length before compression, as it applies to the decoded data.
    flusso(primoFlusso + s,
           "/Type /ObjStm /N " + std::to_string(kPerFlusso) + " /First " +
               std::to_string(testa.size()) + " /Filter /FlateDecode",
           Deflate(testa + corpo, 6));
  }

  const size_t inizioXref = f.size();
  // The stream lists itself, so its own entry has to be set before the rows are built and
  // compressed.
  voci[static_cast<size_t>(xref)] = {1, static_cast<uint32_t>(inizioXref), 0};
  std::string righe;
  // Each row is 7 bytes, matching /W [1 4 2], with the high byte first. Object 103 becomes 02 00
  // 00 2A FB 00 01, since 11003 is 0x2AFB.
  for (const auto& v : voci) {
    righe += static_cast<char>(v.tipo);
    for (int k = 3; k >= 0; --k) righe += static_cast<char>((v.a >> (8 * k)) & 0xFF);
    righe += static_cast<char>(v.b >> 8);
    righe += static_cast<char>(v.b & 0xFF);
  }
  const std::string z = Deflate(righe, 6);
  // Without an /Index entry the rows cover objects 0 to /Size - 1, so voci must hold one row for
  // each number, in order.
  f += std::to_string(xref) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(xref + 1) +
       " /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /Length " + std::to_string(z.size()) +
       " >>\nstream\n" + z + "\nendstream\nendobj\nstartxref\n" + std::to_string(inizioXref) +
       "\n%%EOF\n";
  return f;
}

std::string LeggiFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::string s(std::filesystem::file_size(p), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// The file mapped read-only, as a viewer that reads only what it needs would see it.
struct Mappa {
  explicit Mappa(const std::string& p) {
    const int fd = open(p.c_str(), O_RDONLY);
    n = std::filesystem::file_size(p);
    dati = mmap(nullptr, n, PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
  }
  ~Mappa() { munmap(dati, n); }
  // Copies are forbidden because each one would unmap the same memory in its destructor.
  Mappa(const Mappa&) = delete;
  Mappa& operator=(const Mappa&) = delete;
  // The span borrows the mapping and must not be used after this object is gone.
  std::span<const uint8_t> Byte() const { return {static_cast<const uint8_t*>(dati), n}; }
  void* dati = nullptr;
  size_t n = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::filesystem::path cartella = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
  const int ripetizioni = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::string percorso = (cartella / "velastro-bench-grande.pdf").string();

  auto t0 = Orologio::now();
  {
    // The inner scope frees the text of about 100 MB before the timed runs begin.
    const std::string f = Genera();
    std::ofstream(percorso, std::ios::binary).write(f.data(), static_cast<std::streamsize>(f.size()));
  }
  std::printf("file: %s, %.1f MB, generated in %.2f s\n", percorso.c_str(),
              static_cast<double>(std::filesystem::file_size(percorso)) / 1e6,
              std::chrono::duration<double>(Orologio::now() - t0).count());

  std::vector<double> nostri, mappati, soloApertura, qpdf, pdfinfo;
  std::array<double, 4> box{};
  // Stays -1 in the report if no run finds a first page.
  int rotazione = -1;
  for (int r = 0; r < ripetizioni; ++r) {
    // Three instants give two figures: c - a includes reading the file into memory, c - b covers
    // only opening the document and finding the page.
    const auto a = Orologio::now();
    const std::string dati = LeggiFile(percorso);
    const auto b = Orologio::now();
    // The document works on a view of dati, so dati is declared first and outlives it.
    std::span<const uint8_t> byte(reinterpret_cast<const uint8_t*>(dati.data()), dati.size());
    WPdfLDocumento d(byte);
    auto p = d.PrimaPagina();
    const auto c = Orologio::now();
    if (p) {
      box = p->Box;
      rotazione = p->Rotazione;
    }
    nostri.push_back(std::chrono::duration<double>(c - a).count());
    {
      const auto m0 = Orologio::now();
      // Setting up the mapping is part of the measured time. Only the parts of the file that get
      // touched need to be brought in, unlike the full read above.
      Mappa m(percorso);
      WPdfLDocumento dm(m.Byte());
      if (!dm.PrimaPagina()) std::printf("no first page through the mapping\n");
      mappati.push_back(std::chrono::duration<double>(Orologio::now() - m0).count());
    }
    soloApertura.push_back(std::chrono::duration<double>(c - b).count());
    // qpdf --check reads every stream too and takes far longer: once is enough.
    if (r == 0) qpdf.push_back(velbench::TempoComando({"qpdf", "--check", percorso}));
    pdfinfo.push_back(velbench::TempoComando({"pdfinfo", percorso}));
  }
  std::printf("first page: box [%g %g %g %g], rotation %d\n", box[0], box[1], box[2], box[3],
              rotazione);
  std::printf("open + first page (file mapped):         %8.4f s (median of %d)\n", velbench::Mediana(mappati),
              ripetizioni);
  std::printf("open + first page (whole file read in): %8.4f s\n", velbench::Mediana(nostri));
  std::printf("open + first page (file in memory):     %8.4f s\n", velbench::Mediana(soloApertura));
  std::printf("pdfinfo:                                %8.4f s  (pdfinfo / ours mapped: %.1f)\n",
              velbench::Mediana(pdfinfo), velbench::Mediana(pdfinfo) / velbench::Mediana(mappati));
  std::printf("qpdf --check (once):                    %8.4f s  (qpdf / ours mapped: %.0f)\n",
              velbench::Mediana(qpdf), velbench::Mediana(qpdf) / velbench::Mediana(mappati));

  {
    // Read before the clocks start, so the figures below leave out the file access.
    const std::string dati = LeggiFile(percorso);
    std::span<const uint8_t> byte(reinterpret_cast<const uint8_t*>(dati.data()), dati.size());
    const double cpu0 = velbench::CpuSecondi();
    const auto a = Orologio::now();
    WPdfLLimiti limiti;
    // The 1,000 content streams alone decode to about 236.5 MB, so the budget is set to 4 GiB to
    // leave ample room. The size_t is needed because 4 << 30 does not fit in an int.
    limiti.BudgetDecodificati = size_t{4} << 30;
    WPdfLDocumento d(byte, limiti);
    size_t flussi = 0, totale = 0;
    for (int32_t n : d.NumeriOggetti()) {
      // Objects that are not streams give an empty result and are skipped, though looking them up
      // still counts in the time.
      if (auto f = d.Oggetto(n).ComeFlusso()) {
        totale += d.Decodifica(*f).size();
        ++flussi;
      }
    }
    // The span starts before the document is built, so opening it is included in the MB/s figure.
    const double s = std::chrono::duration<double>(Orologio::now() - a).count();
    std::printf("decode all: %zu objects, %zu streams, %.1f MB decoded in %.3f s (%.0f MB/s), "
                "CPU %.3f s, peak %ld MiB\n",
                d.NumeriOggetti().size(), flussi, static_cast<double>(totale) / 1e6, s,
                static_cast<double>(totale) / 1e6 / s, velbench::CpuSecondi() - cpu0,
                velbench::PiccoMiB());
  }
  std::filesystem::remove(percorso);
  return 0;
}
