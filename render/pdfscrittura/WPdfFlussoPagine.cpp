/*
 * Writes a PDF strictly forward to a stream, noting in posizioni_ the offset at which each object
 * starts. All output passes through the pointer form of Emetti, which advances scritti_, and
 * Oggetto takes its offsets from that count. AggiungiPagina and Chiudi both call Inizia first,
 * which writes the header once and sets number 1 aside for the page tree. For a picture, Comprimi
 * shares the rows among Banda objects on several threads and emits their output once all have
 * finished. rotto_ stays set while either call writes, so an exception midway blocks later calls.
 */
#include "render/pdfscrittura/WPdfFlussoPagine.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <thread>

namespace wpdfflussopagine_locali {

constexpr size_t kUscita = 65'536;
// Fewer rows than this are not worth a thread of their own.
constexpr int kRigheMinime = 16;

[[noreturn]] void Rifiuta(WPdfErrore::Genere g, std::string messaggio) {
  throw WPdfErrore(g, "WPdfFlussoPagine: " + std::move(messaggio));
}

// One band of a picture's rows compressed as raw deflate data that ends on a byte boundary (a sync
// flush) or, for the last band, with the final block; with the Adler-32 of its samples. Bands
// compressed apart and joined in order make one deflate stream.
struct Banda {
  std::vector<uint8_t> dati;
  uLong adler = 0;
  // Counts uncompressed bytes; adler32_combine needs it to append this band's checksum to that of
  // the bands before.
  uLong lunghezza = 0;

  void Comprimi(const WPdfFlussoPagine::Immagine& img, int da, int a, bool ultima, int livello) {
    z_stream z{};
    // Window bits of -15 ask for raw deflate, without the zlib header and checksum, which Comprimi
    // of the outer class writes once around all bands. Each band starts with an empty history, so
    // no match refers back into another band.
    if (deflateInit2(&z, std::clamp(livello, 1, 9), Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      Rifiuta(WPdfErrore::Genere::OperazioneNonValida, "compressore non disponibile");
    // Releases the compressor on the exceptions that spingi and the vectors can throw too.
    struct Fine {
      z_stream& z;
      ~Fine() { deflateEnd(&z); }
    } fine{z};
    const size_t riga = static_cast<size_t>(img.Larghezza) * 3;
    // Left empty for Rgb pictures, whose rows go to zlib in place; emptiness is what the row loop
    // tests.
    std::vector<uint8_t> rgb(img.Formato == WPdfFlussoPagine::Pixel::Xrgb32 ? riga : 0);
    adler = adler32(0, nullptr, 0);
    lunghezza = 0;
    // Runs deflate until the pending input is used up and output space is left over. A full buffer
    // may hide more output, so the same flush is repeated with a new block; if nothing was left,
    // zlib reports a buffer error, which is harmless here and ends the loop.
    auto spingi = [&](int flush) {
      do {
        if (z.avail_out == 0) {
          const size_t prima = dati.size();
          dati.resize(prima + kUscita);
          z.next_out = dati.data() + prima;
          z.avail_out = static_cast<uInt>(kUscita);
        }
        const int rc = deflate(&z, flush);
        if (rc == Z_STREAM_ERROR) Rifiuta(WPdfErrore::Genere::OperazioneNonValida, "compressione non riuscita");
        if (rc == Z_STREAM_END) break;
      } while (z.avail_in > 0 || z.avail_out == 0);
    };
    for (int y = da; y < a; ++y) {
      const uint8_t* s = img.Dati + static_cast<size_t>(y) * img.Passo;
      const uint8_t* campioni = s;
      if (!rgb.empty()) {
        uint8_t* d = rgb.data();
        for (int x = 0; x < img.Larghezza; ++x, d += 3) {
          uint32_t p;
          // Copying avoids any need for s to be aligned to 4 bytes. The shifts work on the value,
          // whatever the byte order: 0xFF112233 gives 11, 22, 33.
          std::memcpy(&p, s + 4 * static_cast<size_t>(x), 4);
          d[0] = static_cast<uint8_t>(p >> 16);
          d[1] = static_cast<uint8_t>(p >> 8);
          d[2] = static_cast<uint8_t>(p);
        }
        campioni = rgb.data();
      }
      adler = adler32(adler, campioni, static_cast<uInt>(riga));
      lunghezza += static_cast<uLong>(riga);
      // zlib's field is not const, but deflate only reads the input. spingi returns with the row
      // fully consumed, so rgb can be refilled for the next one.
      z.next_in = const_cast<Bytef*>(campioni);
      z.avail_in = static_cast<uInt>(riga);
      spingi(Z_NO_FLUSH);
    }
    spingi(ultima ? Z_FINISH : Z_SYNC_FLUSH);
    // Cuts the unused end of the last 64 KiB block, so the next band can follow without a gap.
    dati.resize(dati.size() - z.avail_out);
  }
};

}  // namespace wpdfflussopagine_locali

WPdfFlussoPagine::WPdfFlussoPagine(std::ostream& uscita, WPdfPageSize formato) : uscita_(uscita), formato_(formato) {}

// The count grows only after a successful write and starts at 0 for this document, so offsets do
// not depend on where the stream stood before.
void WPdfFlussoPagine::Emetti(const uint8_t* dati, size_t n) {
  if (n == 0) return;
  uscita_.write(reinterpret_cast<const char*>(dati), static_cast<std::streamsize>(n));
  if (!uscita_) wpdfflussopagine_locali::Rifiuta(WPdfErrore::Genere::OperazioneNonValida, "scrittura non riuscita");
  scritti_ += static_cast<int64_t>(n);
}

void WPdfFlussoPagine::Emetti(std::string_view testo) {
  Emetti(reinterpret_cast<const uint8_t*>(testo.data()), testo.size());
}

void WPdfFlussoPagine::Emetti(WPdfBuffer& b) { Emetti(b.Dati().data(), b.Dati().size()); }

// Must be called right before the object's body is written. Numbers start at 1 and may come out of
// order; skipped ones hold 0 until their turn.
void WPdfFlussoPagine::Oggetto(int numero) {
  if (posizioni_.size() < static_cast<size_t>(numero)) posizioni_.resize(static_cast<size_t>(numero), 0);
  posizioni_[static_cast<size_t>(numero) - 1] = scritti_;
  Emetti(std::to_string(numero) + " 0 obj\n");
}

void WPdfFlussoPagine::Inizia() {
  if (iniziato_) return;
  WPdfBuffer b(64);
  WPdfWriter::Intestazione(b, "1.4");
  Emetti(b);
  posizioni_.assign(1, 0);  // the page tree, written at the end
  iniziato_ = true;
}

int64_t WPdfFlussoPagine::Comprimi(const Immagine& img) {
  namespace l = wpdfflussopagine_locali;
  // The rows are cut into bands compressed side by side, joined into one zlib stream: its header,
  // the bands in order and the Adler-32 of all the samples.
  const int fili = Fili > 0 ? Fili : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  // With 4 threads allowed, 10 rows give 1 band, 50 rows give 3 and 100 rows give 4. fili is at
  // least 1, even where the core count is unknown and reported as 0, so the clamp's bounds stay in
  // order.
  const int bande = std::clamp(img.Altezza / l::kRigheMinime, 1, fili);
  std::vector<l::Banda> b(static_cast<size_t>(bande));
  std::vector<std::exception_ptr> errori(b.size());
  auto comprimi = [&](size_t i) {
    try {
      // Neighbouring bands share a boundary, so no row is lost or done twice: 50 rows in 3 bands
      // are cut at 0, 16, 33 and 50. The 64-bit product cannot overflow for tall pictures.
      const int da = static_cast<int>(static_cast<int64_t>(img.Altezza) * static_cast<int64_t>(i) / bande);
      const int a = static_cast<int>(static_cast<int64_t>(img.Altezza) * static_cast<int64_t>(i + 1) / bande);
      b[i].Comprimi(img, da, a, i + 1 == b.size(), Livello);
    } catch (...) {
      // An exception leaving a thread would end the program, so it is kept in the band's own slot
      // and rethrown by the caller.
      errori[i] = std::current_exception();
    }
  };
  {
    // The jthreads join at the end of this block, so b and errori are read below only when no
    // thread writes them. The calling thread does band 0 itself.
    std::vector<std::jthread> altri;
    altri.reserve(b.size() - 1);
    for (size_t i = 1; i < b.size(); ++i) altri.emplace_back(comprimi, i);
    comprimi(0);
  }
  for (const auto& e : errori)
    if (e) std::rethrow_exception(e);
  // CMF 0x78 (deflate, 32 KiB window) and FLG 0x01 (fastest, check bits).
  static constexpr uint8_t kTesta[] = {0x78, 0x01};
  // The header read as one number, 0x7801 = 30721 = 31 × 991, is a multiple of 31, as zlib
  // demands.
  Emetti(kTesta, sizeof kTesta);
  int64_t totale = sizeof kTesta;
  uLong adler = adler32(0, nullptr, 0);
  for (auto& banda : b) {
    Emetti(banda.dati.data(), banda.dati.size());
    totale += static_cast<int64_t>(banda.dati.size());
    adler = adler32_combine(adler, banda.adler, static_cast<z_off_t>(banda.lunghezza));
    // Swapping with an empty vector frees the memory at once, where clear would keep the capacity.
    std::vector<uint8_t>().swap(banda.dati);
  }
  // The zlib format stores the checksum with its high byte first.
  const uint8_t coda[] = {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                          static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)};
  Emetti(coda, sizeof coda);
  return totale + static_cast<int64_t>(sizeof coda);
}

void WPdfFlussoPagine::AggiungiPagina(const Immagine& img, double x, double y, double larghezza, double altezza) {
  using G = WPdfErrore::Genere;
  if (chiuso_ || rotto_) wpdfflussopagine_locali::Rifiuta(G::OperazioneNonValida, "documento già chiuso o non riuscito");
  const size_t perPixel = img.Formato == Pixel::Rgb ? 3 : 4;
  // For example, 100 pixels need a step of at least 400 bytes as Xrgb32 and 300 as Rgb. This check
  // precedes rotto_, so a refused picture writes nothing and the document stays usable.
  if (!img.Dati || img.Larghezza <= 0 || img.Altezza <= 0 || img.Passo < perPixel * static_cast<size_t>(img.Larghezza))
    wpdfflussopagine_locali::Rifiuta(G::Argomento, "immagine senza pixel o con righe troppo corte");
  rotto_ = true;  // until the page is whole
  Inizia();
  // Four consecutive numbers follow the last one used: 2 to 5 for the first page, 6 to 9 for the
  // second.
  const int immagine = static_cast<int>(posizioni_.size()) + 1;
  const int lunghezza = immagine + 1, contenuto = immagine + 2, pagina = immagine + 3;
  const std::string nome = "Im" + std::to_string(pagine_.size() + 1);

  Oggetto(immagine);
  // The length is given as a reference to the next object, because it is known only after
  // compression and the header cannot be rewritten.
  Emetti("<< /Type /XObject /Subtype /Image /Width " + std::to_string(img.Larghezza) + " /Height " +
         std::to_string(img.Altezza) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
         std::to_string(lunghezza) + " 0 R >>\nstream\n");
  const int64_t compressi = Comprimi(img);
  Emetti("\nendstream\nendobj\n");
  Oggetto(lunghezza);
  Emetti(std::to_string(compressi) + "\nendobj\n");

  // The matrix stretches the unit square of the image to its size and place. PDF measures from the
  // bottom edge, so y is turned over: on a page 297 mm high, y = 10 with altezza = 50 puts the
  // lower edge at 237 mm.
  const std::string disegno = "q\n" + WPdfFmt::Num(larghezza * kWPdfPuntiPerMm) + " 0 0 " +
                              WPdfFmt::Num(altezza * kWPdfPuntiPerMm) + " " + WPdfFmt::Num(x * kWPdfPuntiPerMm) + " " +
                              WPdfFmt::Num((formato_.Height - y - altezza) * kWPdfPuntiPerMm) + " cm\n/" + nome +
                              " Do\nQ\n";
  Oggetto(contenuto);
  Emetti("<< /Length " + std::to_string(disegno.size()) + " >>\nstream\n" + disegno + "\nendstream\nendobj\n");

  Oggetto(pagina);
  Emetti("<< /Type /Page /Parent 1 0 R /MediaBox [0 0 " + WPdfFmt::Num(formato_.Width * kWPdfPuntiPerMm) + " " +
         WPdfFmt::Num(formato_.Height * kWPdfPuntiPerMm) + "] /Resources << /ProcSet [/PDF /ImageC] /XObject << /" +
         nome + " " + std::to_string(immagine) + " 0 R >> >> /Contents " + std::to_string(contenuto) +
         " 0 R >>\nendobj\n");
  pagine_.push_back(pagina);
  rotto_ = false;
}

void WPdfFlussoPagine::Chiudi() {
  using G = WPdfErrore::Genere;
  if (chiuso_ || rotto_) wpdfflussopagine_locali::Rifiuta(G::OperazioneNonValida, "documento già chiuso o non riuscito");
  rotto_ = true;
  Inizia();
  const std::string box = "[0 0 " + WPdfFmt::Num(formato_.Width * kWPdfPuntiPerMm) + " " +
                          WPdfFmt::Num(formato_.Height * kWPdfPuntiPerMm) + "]";
  // Without pages, one blank page is written so that the tree has a child.
  if (pagine_.empty()) {
    const int contenuto = static_cast<int>(posizioni_.size()) + 1, pagina = contenuto + 1;
    Oggetto(contenuto);
    Emetti("<< /Length 0 >>\nstream\n\nendstream\nendobj\n");
    Oggetto(pagina);
    Emetti("<< /Type /Page /Parent 1 0 R /MediaBox " + box + " /Resources << /ProcSet [/PDF] >> /Contents " +
           std::to_string(contenuto) + " 0 R >>\nendobj\n");
    pagine_.push_back(pagina);
  }
  const int info = static_cast<int>(posizioni_.size()) + 1, catalogo = info + 1;
  {
    WPdfBuffer b(1024);
    WPdfDoc::Informazioni(Title, Author, Subject, Keywords, Creator, *Orologio)->Emit(b);
    Oggetto(info);
    Emetti(b);
    Emetti("\nendobj\n");
  }
  Oggetto(catalogo);
  Emetti("<< /Type /Catalog /Pages 1 0 R >>\nendobj\n");
  std::string figli;
  figli.reserve(pagine_.size() * 10);
  for (const int p : pagine_) figli += std::to_string(p) + " 0 R ";
  // The page tree comes this late because its list of children is complete only now; its offset
  // replaces the 0 put there by Inizia.
  Oggetto(1);
  Emetti("<< /Type /Pages /Kids [" + figli + "] /Count " + std::to_string(pagine_.size()) + " >>\nendobj\n");
  WPdfBuffer coda(64 + 20 * posizioni_.size());
  // scritti_ is read before the tail is emitted, so it is the offset at which the tail begins.
  WPdfWriter::Coda(coda, posizioni_, scritti_, catalogo, info);
  Emetti(coda);
  uscita_.flush();
  // Buffered bytes may fail only when flushed, so the stream is tested again before the document
  // counts as closed.
  if (!uscita_) wpdfflussopagine_locali::Rifiuta(G::OperazioneNonValida, "scrittura non riuscita");
  chiuso_ = true;
  rotto_ = false;
}
