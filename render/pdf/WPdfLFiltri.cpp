// The stream filters of the PDF reader: the chain named by a stream's dictionary and its decoders.
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "render/pdf/WPdfLAnalizzatore.h"
#include "render/pdf/WPdfLCcitt.h"
#include "render/pdf/WPdfLDocumento.h"

namespace {

// Inflate grows its output by this many bytes per round and tests the limit only between rounds,
// so a result can pass the limit by almost one piece.
constexpr size_t kPezzo = 65'536;

enum class Filtro { Flate, Lzw, AsciiHex, Ascii85, RunLength, Ccitt, Crypt, Altro };

Filtro Riconosci(const std::string& nome) {
  if (nome == "FlateDecode" || nome == "Fl") return Filtro::Flate;
  if (nome == "LZWDecode" || nome == "LZW") return Filtro::Lzw;
  if (nome == "ASCIIHexDecode" || nome == "AHx") return Filtro::AsciiHex;
  if (nome == "ASCII85Decode" || nome == "A85") return Filtro::Ascii85;
  if (nome == "RunLengthDecode" || nome == "RL") return Filtro::RunLength;
  if (nome == "CCITTFaxDecode" || nome == "CCF") return Filtro::Ccitt;
  if (nome == "Crypt") return Filtro::Crypt;
  return Filtro::Altro;
}

}  // namespace

// Collects the filter names and their parameters into two parallel lists, then feeds each stage
// the output of the one before. A filter that is not recognised ends the chain: the bytes decoded
// so far come back and its name goes to nonApplicato.
WPdfLByte WPdfLDocumento::Decodifica(const WPdfLFlusso& flusso, std::string* nonApplicato) {
  if (nonApplicato) nonApplicato->clear();
  const WPdfLDiz& diz = *flusso.Diz;
  // The long key wins whenever it is present, even with a null value; the short one is read only
  // when the long one is absent.
  WPdfLValore filtro = Risolvi(diz.Contiene("Filter") ? diz.Valore("Filter") : diz.Valore("F"));
  WPdfLValore parametri =
      Risolvi(diz.Contiene("DecodeParms") ? diz.Valore("DecodeParms") : diz.Valore("DP"));
  std::vector<std::string> nomi;
  std::vector<std::shared_ptr<WPdfLDiz>> parms;
  if (const WPdfLNome* n = filtro.ComeNome()) {
    nomi.push_back(n->Testo);
    parms.push_back(parametri.ComeDiz());
  } else if (auto a = filtro.ComeArray()) {
    auto pa = parametri.ComeArray();
    for (size_t i = 0; i < a->size(); ++i) {
      WPdfLValore e = Risolvi((*a)[i]);
      const WPdfLNome* nome = e.ComeNome();
      if (!nome) continue;
      nomi.push_back(nome->Testo);
      // The parameters are taken at the filter's position in its array, not at its place in nomi,
      // so an entry skipped above does not shift the later ones. In [null /Fl] the name lands at
      // nomi[0] but still takes parameter 1.
      parms.push_back(pa && i < pa->size() ? Risolvi((*pa)[i]).ComeDiz() : nullptr);
    }
  }
  if (nomi.empty()) return flusso.Dati;

  WPdfLByte dati = flusso.Dati;
  for (size_t i = 0; i < nomi.size(); ++i) {
    const WPdfLDiz* p = parms[i].get();
    // One byte past the budget is enough to tell that the budget ran out.
    const size_t limite = std::min(limiti_.UscitaFiltro, Residuo() + 1);
    switch (Riconosci(nomi[i])) {
      case Filtro::Flate:
        dati = Predittore(Flate(dati, limite), p);
        break;
      case Filtro::Lzw:
        dati = Predittore(Lzw(dati, p, limite), p);
        break;
      case Filtro::AsciiHex:
        dati = AsciiHex(dati);
        break;
      case Filtro::Ascii85:
        dati = Ascii85(dati);
        break;
      case Filtro::RunLength:
        dati = RunLength(dati, limite);
        break;
      case Filtro::Ccitt:
        dati = Ccitt(dati, p);
        break;
      case Filtro::Crypt:
        // This continues the outer loop, not the switch: the data has not changed, so no size is
        // charged for this stage.
        continue;
      case Filtro::Altro:
        if (nonApplicato) *nonApplicato = nomi[i];
        return dati;
    }
    Addebita(dati.size());
  }
  return dati;
}

// Gives back whatever zlib produced before the end, an error, truncated input or the limit. It
// returns nullopt only when zlib cannot start or fails before the first byte; input that merely
// ends early can give an empty vector instead.
std::optional<WPdfLByte> WPdfLDocumento::Inflate(std::span<const uint8_t> dati, bool zlib,
                                                 size_t limite) {
  z_stream z{};
  // Positive window bits expect the zlib header and checksum; negative ones read bare deflate
  // data. Both allow the largest window, 32 KB.
  if (inflateInit2(&z, zlib ? 15 : -15) != Z_OK) return std::nullopt;
  WPdfLByte uscita;
  z.next_in = const_cast<Bytef*>(dati.data());
  // zlib counts input in 32 bits, so only the first UINT32_MAX bytes of a longer input are read.
  z.avail_in = static_cast<uInt>(std::min<size_t>(dati.size(), UINT32_MAX));
  bool errore = false;
  for (;;) {
    const size_t prima = uscita.size();
    uscita.resize(prima + kPezzo);
    z.next_out = uscita.data() + prima;
    z.avail_out = static_cast<uInt>(kPezzo);
    const int r = inflate(&z, Z_NO_FLUSH);
    // Cuts the piece down to what was written: with 65,036 bytes still free, 500 are kept.
    uscita.resize(prima + (kPezzo - z.avail_out));
    if (r == Z_STREAM_END) break;
    if (r != Z_OK && r != Z_BUF_ERROR) {
      // Corrupt data (a checksum that does not match, for one): keep what came out intact.
      errore = true;
      break;
    }
    if (uscita.size() >= limite) break;
    // No more input and room left in the piece: the data ends before the deflate stream does.
    if (r == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out > 0)) break;
  }
  inflateEnd(&z);
  if (errore && uscita.empty()) return std::nullopt;
  return uscita;
}

// Tries the data as zlib first and accepts even partial output. Failing that, it steps over the
// two header bytes and reads raw deflate, which a damaged header or checksum cannot stop. The last
// attempt, raw from the first byte, runs only when the second returned nullopt or the data has at
// most two bytes.
WPdfLByte WPdfLDocumento::Flate(std::span<const uint8_t> dati, size_t limite) {
  if (auto r = Inflate(dati, true, limite); r && !r->empty()) return std::move(*r);
  if (dati.size() > 2) {
    if (auto r = Inflate(dati.subspan(2), false, limite)) return std::move(*r);
  }
  // Some writers store raw deflate data with no wrapper at all.
  if (auto r = Inflate(dati, false, limite)) return std::move(*r);
  return {};
}

// Picks the neighbour closest to left + above - upper left, with ties going to left, then above.
// For 10, 20 and 12 the estimate is 18, the distances are 8, 2 and 6, and the result is 20.
int WPdfLDocumento::Paeth(int sinistra, int sopra, int sopraSinistra) {
  const int p = sinistra + sopra - sopraSinistra;
  const int pa = std::abs(p - sinistra), pb = std::abs(p - sopra), pc = std::abs(p - sopraSinistra);
  if (pa <= pb && pa <= pc) return sinistra;
  if (pb <= pc) return sopra;
  return sopraSinistra;
}

// Undoes the prediction applied before compression. Value 2 adds up differences in place; every
// larger value takes the tagged-row path, where the byte in front of each row, not the Predictor
// number, selects the method.
WPdfLByte WPdfLDocumento::Predittore(WPdfLByte dati, const WPdfLDiz* parametri) {
  if (!parametri) return dati;
  const int64_t predittore = Intero(parametri->Valore("Predictor"));
  if (predittore <= 1) return dati;
  // Reads without resolving references, so an indirect value is not a number here and gives the
  // default.
  auto diretto = [&](const char* k, int64_t predefinito) {
    const WPdfLValore& v = parametri->Valore(k);
    return v.ComeNumero() ? static_cast<int64_t>(Intero(v)) : predefinito;
  };
  const int64_t colori = diretto("Colors", 1), bit = diretto("BitsPerComponent", 8),
                colonne = diretto("Columns", 1);
  // Rows are padded to whole bytes: 1 colour of 1 bit over 10 columns takes (10 + 7) / 8 = 2
  // bytes. The distance to the previous pixel, bpp, is at least 1 because pixels smaller than a
  // byte are predicted from the byte before.
  const int64_t riga = (colori * bit * colonne + 7) / 8;
  const int64_t bpp = std::max<int64_t>(1, (colori * bit + 7) / 8);
  // Stops nonsensical sizes before they reach the division below, where a riga of -1 would make
  // the divisor zero.
  if (riga <= 0) return predittore == 2 ? dati : WPdfLByte{};
  const auto n = static_cast<int64_t>(dati.size());
  if (predittore == 2) {
    if (bit != 8) return dati;
    for (int64_t r = 0; (r + 1) * riga <= n; ++r) {
      uint8_t* p = dati.data() + r * riga;
      // Each sum uses the left neighbour already restored, so the order matters: 10, 5, 5 becomes
      // 10, 15, 20. The first pixel of a row is stored as it is.
      for (int64_t i = bpp; i < riga; ++i) p[i] = static_cast<uint8_t>(p[i] + p[i - bpp]);
    }
    return dati;
  }
  // A row takes one tag byte plus its data, and an incomplete last row is dropped: 13 bytes with a
  // riga of 4 give 2 rows and 8 bytes of output.
  const int64_t righe = n / (riga + 1);
  WPdfLByte uscita(static_cast<size_t>(righe * riga));
  for (int64_t r = 0; r < righe; ++r) {
    const uint8_t tag = dati[static_cast<size_t>(r * (riga + 1))];
    const uint8_t* in = dati.data() + r * (riga + 1) + 1;
    uint8_t* out = uscita.data() + r * riga;
    // The row above is read from the output, since prediction works on restored bytes; above the
    // first row everything counts as 0.
    const uint8_t* su = r > 0 ? out - riga : nullptr;
    for (int64_t i = 0; i < riga; ++i) {
      const int sx = i >= bpp ? out[i - bpp] : 0;
      const int up = su ? su[i] : 0;
      const int ul = (su && i >= bpp) ? su[i - bpp] : 0;
      int agg = 0;
      switch (tag) {
        case 1: agg = sx; break;
        case 2: agg = up; break;
        // The sum is made in int and does not wrap at 255: 200 and 100 average to 150.
        case 3: agg = (sx + up) / 2; break;
        case 4: agg = Paeth(sx, up, ul); break;
        default: break;
      }
      out[i] = static_cast<uint8_t>(in[i] + agg);
    }
  }
  return uscita;
}

// Rebuilds the encoder's table while reading: each code after the first following a clear adds the
// previous entry plus one byte. Reading ends at code 257, when no whole code is left, or once the
// output exceeds the limit.
WPdfLByte WPdfLDocumento::Lzw(std::span<const uint8_t> dati, const WPdfLDiz* parametri,
                              size_t limite) {
  int64_t anticipo = 1;
  if (parametri) {
    const WPdfLValore& v = parametri->Valore("EarlyChange");
    if (v.ComeNumero()) anticipo = Intero(v);
  }
  // Entry k is its prefix entry plus one byte; entries are written out by walking the prefixes.
  struct Voce {
    int32_t prefisso;
    uint8_t byte;
    // The first byte of the entry's whole string, carried along so that extending the previous
    // entry needs no walk back through the prefixes.
    uint8_t primo;
    uint32_t lunghezza;
  };
  std::vector<Voce> tabella;
  tabella.reserve(4096);
  auto azzera = [&] {
    tabella.clear();
    for (int i = 0; i < 256; ++i)
      tabella.push_back({-1, static_cast<uint8_t>(i), static_cast<uint8_t>(i), 1});
    // Two empty places for the codes 256 (clear) and 257 (end), so that the first learned entry
    // gets number 258.
    tabella.push_back({-1, 0, 0, 0});
    tabella.push_back({-1, 0, 0, 0});
  };
  azzera();
  WPdfLByte uscita;
  uscita.reserve(std::min<size_t>(dati.size() * 2, limite));
  const uint64_t bitTotali = static_cast<uint64_t>(dati.size()) * 8;
  uint64_t pos = 0;
  int larghezza = 9;
  int32_t precedente = -1;
  // The prefix chain runs from the last byte to the first, so the space is made at once and each
  // byte is placed by its entry's length.
  auto scrivi = [&](int32_t codice) {
    const size_t l = tabella[static_cast<size_t>(codice)].lunghezza;
    const size_t inizio = uscita.size();
    uscita.resize(inizio + l);
    for (int32_t k = codice; k >= 0; k = tabella[static_cast<size_t>(k)].prefisso)
      uscita[inizio + tabella[static_cast<size_t>(k)].lunghezza - 1] =
          tabella[static_cast<size_t>(k)].byte;
  };
  while (pos + static_cast<uint64_t>(larghezza) <= bitTotali && uscita.size() <= limite) {
    int32_t codice = 0;
    // Bits are taken from the top of each byte down: position 10 is bit 5 of byte 1.
    for (int k = 0; k < larghezza; ++k, ++pos)
      codice = (codice << 1) | ((dati[pos >> 3] >> (7 - (pos & 7))) & 1);
    if (codice == 256) {
      azzera();
      larghezza = 9;
      precedente = -1;
      continue;
    }
    if (codice == 257) break;
    int32_t attuale;
    if (static_cast<size_t>(codice) < tabella.size()) {
      attuale = codice;
      scrivi(codice);
      if (precedente >= 0 && tabella.size() < 4096) {
        const Voce& p = tabella[static_cast<size_t>(precedente)];
        tabella.push_back({precedente, tabella[static_cast<size_t>(codice)].primo, p.primo,
                           p.lunghezza + 1});
      }
    } else {
      // A code not yet in the table stands for the entry about to be made: the previous string
      // plus its own first byte. After 65 ('A'), code 258 writes "AA". With no previous code there
      // is nothing to build on, so decoding stops.
      if (precedente < 0) break;
      const Voce& p = tabella[static_cast<size_t>(precedente)];
      const Voce nuova{precedente, p.primo, p.primo, p.lunghezza + 1};
      if (tabella.size() < 4096) {
        tabella.push_back(nuova);
        attuale = static_cast<int32_t>(tabella.size() - 1);
        scrivi(attuale);
      } else {
        // The table is full: write the entry without keeping it.
        scrivi(precedente);
        uscita.push_back(p.primo);
        attuale = precedente;
      }
    }
    precedente = attuale;
    // With anticipo 1 the codes widen to 10 bits at 511 entries, with 0 at 512. The width stays at
    // 12 at most and shrinks only on a clear code.
    const int64_t n = static_cast<int64_t>(tabella.size()) + anticipo;
    const int richiesta = n >= 2048 ? 12 : n >= 1024 ? 11 : n >= 512 ? 10 : 9;
    larghezza = std::max(larghezza, richiesta);
  }
  return uscita;
}

WPdfLByte WPdfLDocumento::AsciiHex(std::span<const uint8_t> dati) {
  size_t letti = 0;
  return WPdfLAnalizzatore::Esadecimali(dati, letti);
}

WPdfLByte WPdfLDocumento::Ascii85(std::span<const uint8_t> dati) {
  WPdfLByte uscita;
  uscita.reserve(dati.size());
  size_t i = 0;
  if (dati.size() >= 2 && dati[0] == '<' && dati[1] == '~') i = 2;
  uint32_t gruppo[5];
  int n = 0;
  // Turns a group of base-85 digits into one byte fewer than its digits. Missing digits count as
  // 84 because zeros would round the value down: digits 20 and 75 then give 1,090,685,999, whose
  // top byte is 65, where zeros would give 64.
  auto emetti = [&](int cifre) {
    uint32_t w = 0;
    for (int k = 0; k < 5; ++k) w = w * 85 + (k < cifre ? gruppo[k] : 84);
    for (int k = 0; k < cifre - 1; ++k) uscita.push_back(static_cast<uint8_t>(w >> (24 - 8 * k)));
  };
  for (; i < dati.size(); ++i) {
    const uint8_t c = dati[i];
    if (c == '~') break;
    if (WPdfLAnalizzatore::Spazio(c)) continue;
    // Four zero bytes in one character, valid only between groups; inside a group it fails the
    // range test below and is skipped.
    if (c == 'z' && n == 0) {
      uscita.insert(uscita.end(), 4, 0);
      continue;
    }
    if (c < '!' || c > 'u') continue;
    gruppo[n++] = c - 33u;
    if (n == 5) {
      emetti(5);
      n = 0;
    }
  }
  // A single leftover digit cannot make a byte and is dropped.
  if (n >= 2) emetti(n);
  return uscita;
}

// A length byte below 128 copies the next n + 1 bytes, one above 128 repeats the next byte 257 - n
// times, and 128 ends the data. So 2 copies three bytes and 254 repeats one byte three times. A
// copy cut short by the end of input keeps what is there.
WPdfLByte WPdfLDocumento::RunLength(std::span<const uint8_t> dati, size_t limite) {
  WPdfLByte uscita;
  uscita.reserve(std::min(dati.size() * 2, limite));
  size_t i = 0;
  while (i < dati.size() && uscita.size() <= limite) {
    const uint8_t n = dati[i++];
    if (n == 128) break;
    if (n < 128) {
      const size_t k = std::min<size_t>(n + 1u, dati.size() - i);
      uscita.insert(uscita.end(), dati.begin() + static_cast<ptrdiff_t>(i),
                    dati.begin() + static_cast<ptrdiff_t>(i + k));
      i += k;
    } else {
      if (i >= dati.size()) break;
      uscita.insert(uscita.end(), 257u - n, dati[i++]);
    }
  }
  return uscita;
}

WPdfLByte WPdfLDocumento::Ccitt(std::span<const uint8_t> dati, const WPdfLDiz* parametri) {
  int32_t k = 0, colonne = 1728, righe = 0;
  bool allinea = false, neroUno = false;
  if (parametri) {
    k = Intero(Risolvi(parametri->Valore("K")));
    const WPdfLValore c = Risolvi(parametri->Valore("Columns"));
    if (parametri->Contiene("Columns") && !c.Nullo()) colonne = Intero(c);
    righe = Intero(Risolvi(parametri->Valore("Rows")));
    const WPdfLValore a = Risolvi(parametri->Valore("EncodedByteAlign"));
    // ComeBooleano returns a pointer, which is also non-null for false, so both the pointer and
    // its value are tested.
    allinea = a.ComeBooleano() && *a.ComeBooleano();
    const WPdfLValore b = Risolvi(parametri->Valore("BlackIs1"));
    neroUno = b.ComeBooleano() && *b.ComeBooleano();
  }
  return WPdfLCcitt::Decodifica(dati, k, colonne, righe, allinea, neroUno,
                                std::min(limiti_.UscitaCcitt, Residuo() + 1));
}
