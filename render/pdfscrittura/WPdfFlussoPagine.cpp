#include "render/pdfscrittura/WPdfFlussoPagine.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace wpdfflussopagine_locali {

constexpr size_t kUscita = 65'536;

[[noreturn]] void Rifiuta(WPdfErrore::Genere g, std::string messaggio) {
  throw WPdfErrore(g, "WPdfFlussoPagine: " + std::move(messaggio));
}

// The zlib stream of one picture, ended however the picture ends.
struct Compressore {
  z_stream z{};
  bool aperto = false;
  explicit Compressore(int livello) {
    if (deflateInit(&z, std::clamp(livello, 1, 9)) != Z_OK)
      Rifiuta(WPdfErrore::Genere::OperazioneNonValida, "compressore non disponibile");
    aperto = true;
  }
  ~Compressore() {
    if (aperto) deflateEnd(&z);
  }
  Compressore(const Compressore&) = delete;
  Compressore& operator=(const Compressore&) = delete;
};

}  // namespace wpdfflussopagine_locali

WPdfFlussoPagine::WPdfFlussoPagine(std::ostream& uscita, WPdfPageSize formato) : uscita_(uscita), formato_(formato) {}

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
  wpdfflussopagine_locali::Compressore c(Livello);
  z_stream& z = c.z;
  const size_t riga = static_cast<size_t>(img.Larghezza) * 3;
  riga_.resize(riga);
  compressi_.resize(wpdfflussopagine_locali::kUscita);
  int64_t totale = 0;
  auto svuota = [&] {
    const size_t n = compressi_.size() - z.avail_out;
    Emetti(compressi_.data(), n);
    totale += static_cast<int64_t>(n);
    z.next_out = compressi_.data();
    z.avail_out = static_cast<uInt>(compressi_.size());
  };
  z.next_out = compressi_.data();
  z.avail_out = static_cast<uInt>(compressi_.size());
  for (int y = 0; y < img.Altezza; ++y) {
    const uint8_t* s = img.Dati + static_cast<size_t>(y) * img.Passo;
    const uint8_t* dati = s;
    if (img.Formato == Pixel::Xrgb32) {
      uint8_t* d = riga_.data();
      for (int x = 0; x < img.Larghezza; ++x, d += 3) {
        uint32_t p;
        std::memcpy(&p, s + 4 * static_cast<size_t>(x), 4);
        d[0] = static_cast<uint8_t>(p >> 16);
        d[1] = static_cast<uint8_t>(p >> 8);
        d[2] = static_cast<uint8_t>(p);
      }
      dati = riga_.data();
    }
    z.next_in = const_cast<Bytef*>(dati);
    z.avail_in = static_cast<uInt>(riga);
    while (z.avail_in > 0) {
      if (deflate(&z, Z_NO_FLUSH) == Z_STREAM_ERROR)
        wpdfflussopagine_locali::Rifiuta(WPdfErrore::Genere::OperazioneNonValida, "compressione non riuscita");
      if (z.avail_out == 0) svuota();
    }
  }
  for (;;) {
    const int rc = deflate(&z, Z_FINISH);
    if (rc == Z_STREAM_ERROR)
      wpdfflussopagine_locali::Rifiuta(WPdfErrore::Genere::OperazioneNonValida, "compressione non riuscita");
    if (rc == Z_STREAM_END || z.avail_out == 0) svuota();
    if (rc == Z_STREAM_END) break;
  }
  return totale;
}

void WPdfFlussoPagine::AggiungiPagina(const Immagine& img, double x, double y, double larghezza, double altezza) {
  using G = WPdfErrore::Genere;
  if (chiuso_ || rotto_) wpdfflussopagine_locali::Rifiuta(G::OperazioneNonValida, "documento già chiuso o non riuscito");
  const size_t perPixel = img.Formato == Pixel::Rgb ? 3 : 4;
  if (!img.Dati || img.Larghezza <= 0 || img.Altezza <= 0 || img.Passo < perPixel * static_cast<size_t>(img.Larghezza))
    wpdfflussopagine_locali::Rifiuta(G::Argomento, "immagine senza pixel o con righe troppo corte");
  rotto_ = true;  // until the page is whole
  Inizia();
  const int immagine = static_cast<int>(posizioni_.size()) + 1;
  const int lunghezza = immagine + 1, contenuto = immagine + 2, pagina = immagine + 3;
  const std::string nome = "Im" + std::to_string(pagine_.size() + 1);

  Oggetto(immagine);
  Emetti("<< /Type /XObject /Subtype /Image /Width " + std::to_string(img.Larghezza) + " /Height " +
         std::to_string(img.Altezza) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
         std::to_string(lunghezza) + " 0 R >>\nstream\n");
  const int64_t compressi = Comprimi(img);
  Emetti("\nendstream\nendobj\n");
  Oggetto(lunghezza);
  Emetti(std::to_string(compressi) + "\nendobj\n");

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
  Oggetto(1);
  Emetti("<< /Type /Pages /Kids [" + figli + "] /Count " + std::to_string(pagine_.size()) + " >>\nendobj\n");
  WPdfBuffer coda(64 + 20 * posizioni_.size());
  WPdfWriter::Coda(coda, posizioni_, scritti_, catalogo, info);
  Emetti(coda);
  uscita_.flush();
  if (!uscita_) wpdfflussopagine_locali::Rifiuta(G::OperazioneNonValida, "scrittura non riuscita");
  chiuso_ = true;
  rotto_ = false;
}
