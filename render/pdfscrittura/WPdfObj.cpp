/*
 * Turns a graph of PDF objects into the bytes of a finished file. Register numbers the objects;
 * Build compresses the registered streams, has each object write itself into one WPdfBuffer and
 * notes where it starts; Coda turns those positions into the cross-reference table. Containers
 * write their children inline by calling Emit on them, while numbers, names and text are formatted
 * by WPdfFmt. The buffer starts with the header and is only appended to, so its length is the file
 * offset of the next byte.
 */
#include "render/pdfscrittura/WPdfObj.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "foundation/base/WCasuale.h"
#include "foundation/base/WUtf16.h"

namespace wpdfobj_locali {

constexpr char kCifre[] = "0123456789ABCDEF";

WTipoErrore TipoDi(WPdfErrore::Genere g) {
  switch (g) {
    case WPdfErrore::Genere::Argomento:
    case WPdfErrore::Genere::ArgomentoNullo:
      return WTipoErrore::Argomento;
    case WPdfErrore::Genere::DatiNonValidi:
      return WTipoErrore::DatiNonValidi;
    case WPdfErrore::Genere::OperazioneNonValida:
      return WTipoErrore::OperazioneNonValida;
    case WPdfErrore::Genere::NonGestito:
      break;
  }
  return WTipoErrore::Generico;
}

bool CarattereNome(char16_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '+' || c == '_' || c == '.';
}

// The longest int64_t, -9223372036854775808, takes 20 characters plus the terminator, so the text
// is never cut and n is its true length.
void PutIntero(WPdfBuffer& b, int64_t v) {
  char t[24];
  const int n = std::snprintf(t, sizeof t, "%lld", static_cast<long long>(v));
  b.PutAscii(std::string_view(t, static_cast<size_t>(n)));
}

}  // namespace wpdfobj_locali

WPdfErrore::WPdfErrore(Genere genere, std::string messaggio)
    : WErrore(std::move(messaggio), wpdfobj_locali::TipoDi(genere)), genere_(genere) {}

WPdfBuffer::WPdfBuffer(size_t capacita) { dati_.reserve(std::max<size_t>(capacita, 65'536)); }

// ---- formatting ----

std::string WPdfFmt::Num(double v) {
  if (!std::isfinite(v)) return "0";
  // In this range the cast to int64_t is exact, and it also drops the sign of -0.0.
  if (v == std::trunc(v) && std::fabs(v) < 1e9) {
    std::string s = std::to_string(static_cast<int64_t>(v));
    return s == "-0" ? "0" : s;
  }
  // printf rounds on the exact binary value; enough for coordinates and colours.
  char t[400];
  // The largest double needs 309 digits, a sign, the point and four decimals, which fits in t.
  int n = std::snprintf(t, sizeof t, "%.4f", v);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof t) return "0";
  std::string s(t, static_cast<size_t>(n));
  const size_t punto = s.find('.');
  if (punto != std::string::npos) {
    // Trailing zeros go first, then the point itself if no decimal is left: "12.3400" becomes
    // "12.34" and "2000000000.0000" becomes "2000000000".
    size_t fine = s.size();
    while (fine > punto + 1 && s[fine - 1] == '0') --fine;
    if (fine == punto + 1) fine = punto;
    s.resize(fine);
  }
  // A tiny negative such as -0.00001 is printed as "-0.0000", which the trimming has cut down to
  // "-0".
  if (s == "-0") s = "0";
  return s;
}

// Pure ASCII names skip the UTF-16 conversion, since each byte is already its own code unit. "A B"
// gives "/A#20B"; "#" and "/" are escaped too, so they can't be taken for syntax.
std::string WPdfFmt::Name(std::string_view nome) {
  std::string out = "/";
  out.reserve(nome.size() + 1);
  bool ascii = true;
  for (char c : nome) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  auto aggiungi = [&out](char16_t c) {
    if (wpdfobj_locali::CarattereNome(c)) {
      out += static_cast<char>(c);
      return;
    }
    char t[8];
    const int n = std::snprintf(t, sizeof t, "#%02X", static_cast<unsigned>(c));
    out.append(t, static_cast<size_t>(n));
  };
  if (ascii) {
    for (char c : nome) aggiungi(static_cast<char16_t>(c));
  } else {
    for (char16_t c : WUtf16::DaUtf8(nome)) aggiungi(c);
  }
  return out;
}

std::string WPdfFmt::Hex(std::span<const uint8_t> b) {
  std::string out(b.size() * 2, '0');
  for (size_t i = 0; i < b.size(); ++i) {
    out[2 * i] = wpdfobj_locali::kCifre[b[i] >> 4];
    out[2 * i + 1] = wpdfobj_locali::kCifre[b[i] & 15];
  }
  return out;
}

// Escaping every parenthesis keeps an unbalanced one from ending the string early: "a)b" is
// written as "(a\)b)". Other bytes, line breaks included, pass through as they are.
std::string WPdfFmt::LiteralString(std::string_view b) {
  std::string out = "(";
  out.reserve(b.size() + 2);
  for (char c : b) {
    if (c == '(' || c == ')' || c == '\\') out += '\\';
    out += c;
  }
  out += ')';
  return out;
}

// The range test fails for bytes of 0x80 and above whether char is signed or not, and for control
// characters, so a line break also selects the hexadecimal form. U+00E8 gives "<FEFF00E8>"; an
// empty text gives "()".
std::string WPdfFmt::TextString(std::string_view testo) {
  bool stampabile = true;
  for (char c : testo) stampabile = stampabile && c >= 0x20 && c <= 0x7E;
  if (stampabile) return LiteralString(testo);
  std::string out = "<FEFF";
  for (char16_t u : WUtf16::DaUtf8(testo)) {
    out += wpdfobj_locali::kCifre[(u >> 12) & 15];
    out += wpdfobj_locali::kCifre[(u >> 8) & 15];
    out += wpdfobj_locali::kCifre[(u >> 4) & 15];
    out += wpdfobj_locali::kCifre[u & 15];
  }
  out += '>';
  return out;
}

// ---- objects ----

void WPdfNum::Emit(WPdfBuffer& b) { b.PutAscii(WPdfFmt::Num(Valore)); }
void WPdfName::Emit(WPdfBuffer& b) { b.PutAscii(WPdfFmt::Name(Valore)); }
void WPdfRaw::Emit(WPdfBuffer& b) { b.PutAscii(Valore); }
void WPdfStr::Emit(WPdfBuffer& b) { b.PutAscii(WPdfFmt::TextString(Valore)); }

// Only the target's number is written, never its content, so objects may refer to each other in a
// cycle without endless recursion.
void WPdfRef::Emit(WPdfBuffer& b) {
  const WPdfPtr t = Target.lock();
  if (!t || t->Number <= 0)
    throw WPdfErrore(WPdfErrore::Genere::OperazioneNonValida, "WPdfRef: oggetto non registrato nel writer");
  wpdfobj_locali::PutIntero(b, t->Number);
  b.PutAscii(" 0 R");
}

// Children are written in full even if they have a number of their own; to point at a registered
// object, add the WPdfRef from WPdfWriter::Ref instead. Items must not hold null, as each entry is
// dereferenced.
void WPdfArr::Emit(WPdfBuffer& b) {
  b.PutByte('[');
  for (size_t i = 0; i < Items.size(); ++i) {
    if (i > 0) b.PutByte(' ');
    Items[i]->Emit(b);
  }
  b.PutByte(']');
}

WPdfArr& WPdfArr::Add(WPdfPtr o) {
  Items.push_back(std::move(o));
  return *this;
}

WPdfArr& WPdfArr::AddNum(double v) { return Add(std::make_shared<WPdfNum>(v)); }

// Keys[i] belongs to Values[i]. Both vectors are public, so code that edits them directly must
// keep them the same length and leave no null value.
void WPdfDict::Emit(WPdfBuffer& b) {
  b.PutAscii("<<");
  for (size_t i = 0; i < Keys.size(); ++i) {
    if (i > 0) b.PutByte(' ');
    b.PutAscii(WPdfFmt::Name(Keys[i]));
    b.PutByte(' ');
    Values[i]->Emit(b);
  }
  b.PutAscii(">>");
}

// The linear search keeps a key from appearing twice, which a PDF dictionary does not allow.
WPdfDict& WPdfDict::Set(std::string_view chiave, WPdfPtr valore) {
  for (size_t i = 0; i < Keys.size(); ++i) {
    if (Keys[i] == chiave) {
      Values[i] = std::move(valore);
      return *this;
    }
  }
  Keys.emplace_back(chiave);
  Values.push_back(std::move(valore));
  return *this;
}

WPdfDict& WPdfDict::SetName(std::string_view chiave, std::string nome) {
  return Set(chiave, std::make_shared<WPdfName>(std::move(nome)));
}

WPdfDict& WPdfDict::SetNum(std::string_view chiave, double v) {
  return Set(chiave, std::make_shared<WPdfNum>(v));
}

WPdfPtr WPdfDict::Get(std::string_view chiave) const {
  for (size_t i = 0; i < Keys.size(); ++i)
    if (Keys[i] == chiave) return Values[i];
  return nullptr;
}

// ---- streams ----

void WPdfStream::SetData(WPdfByte dati) {
  Data = std::move(dati);
  // Without this reset, a stream that was already prepared would write the new data uncompressed.
  Prepared = false;
}

void WPdfStream::SetText(std::string_view testo) {
  bool ascii = true;
  for (char c : testo) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  WPdfByte d;
  if (ascii) {
    d.assign(testo.begin(), testo.end());
  } else {
    // U+00E9, for instance, becomes the single byte 0xE9 rather than its two UTF-8 bytes.
    for (char16_t u : WUtf16::DaUtf8(testo)) d.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  SetData(std::move(d));
}

void WPdfStream::SetEncodedData(WPdfByte dati, std::string_view filtro) {
  Data = std::move(dati);
  // With Compress off and Prepared on, Prepare leaves these bytes alone and just updates "Length".
  Compress = false;
  if (!filtro.empty()) Dict.SetName("Filter", std::string(filtro));
  Prepared = true;
}

// Called from Build and again from Emit. The Prepared flag stops the second call from compressing
// the compressed bytes, while "Length" is recomputed each time.
void WPdfStream::Prepare() {
  if (!Prepared && Compress && !Data.empty()) {
    Data = Deflate(Data);
    Dict.SetName("Filter", "FlateDecode");
  }
  Prepared = true;
  Dict.SetNum("Length", static_cast<double>(Data.size()));
}

void WPdfStream::Emit(WPdfBuffer& b) {
  Prepare();
  Dict.Emit(b);
  // "Length" counts the data alone, not the line break after "stream" nor the one before
  // "endstream".
  b.PutAscii("\nstream\n");
  b.PutBytes(Data);
  b.PutAscii("\nendstream");
}

WPdfByte WPdfStream::Deflate(std::span<const uint8_t> dati) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw WPdfErrore(WPdfErrore::Genere::OperazioneNonValida, "WPdfStream: compressore non disponibile");
  WPdfByte out;
  // deflateBound needs a uLong; inputs beyond it are compressed in pieces.
  constexpr size_t kPezzo = size_t{1} << 30;
  size_t pos = 0;
  int rc = Z_OK;
  // The body runs once even for empty input, so that case still yields a complete zlib stream.
  do {
    const size_t n = std::min(kPezzo, dati.size() - pos);
    z.next_in = const_cast<Bytef*>(dati.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    pos += n;
    // Z_FINISH may go only with the last piece, since it closes the stream and no more input can
    // follow.
    const int flush = pos == dati.size() ? Z_FINISH : Z_NO_FLUSH;
    const size_t spazio = deflateBound(&z, static_cast<uLong>(n)) + 64;
    // The output grows by one bound per round and is then cut back to what deflate wrote. A full
    // buffer means more output may be pending; Z_OK under Z_FINISH means the end of the stream is
    // not out yet.
    do {
      const size_t prima = out.size();
      out.resize(prima + spazio);
      z.next_out = out.data() + prima;
      z.avail_out = static_cast<uInt>(spazio);
      rc = deflate(&z, flush);
      out.resize(prima + (spazio - z.avail_out));
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc == Z_OK));
  } while (pos < dati.size());
  deflateEnd(&z);
  if (rc != Z_STREAM_END)
    throw WPdfErrore(WPdfErrore::Genere::OperazioneNonValida, "WPdfStream: compressione non riuscita");
  return out;
}

WPdfByte WPdfStream::Inflate(std::span<const uint8_t> dati, size_t limite) {
  z_stream z{};
  if (inflateInit2(&z, 15) != Z_OK)
    throw WPdfErrore(WPdfErrore::Genere::OperazioneNonValida, "WPdfStream: decompressore non disponibile");
  WPdfByte out;
  // Guesses four times the input plus 1 KiB, so 1000 bytes reserve 5024. From 16,776,961 bytes on,
  // that guess would pass 64 MiB, so it is capped there; the cap also bounds the memory claimed
  // before any data is decoded.
  out.reserve(std::min(limite, dati.size() >= 16'776'961 ? size_t{64} << 20 : dati.size() * 4 + 1024));
  constexpr size_t kBlocco = 16'384;
  uint8_t blocco[kBlocco];
  size_t pos = 0;
  int rc = Z_OK;
  // Bytes that follow the end of the zlib stream are ignored.
  while (rc != Z_STREAM_END && out.size() < limite) {
    if (z.avail_in == 0) {
      if (pos >= dati.size()) break;  // truncated: keep what was decoded
      const size_t n = std::min(kBlocco, dati.size() - pos);
      z.next_in = const_cast<Bytef*>(dati.data() + pos);
      z.avail_in = static_cast<uInt>(n);
      pos += n;
    }
    z.next_out = blocco;
    z.avail_out = kBlocco;
    rc = inflate(&z, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that no progress was possible, so it doesn't count as corruption. A
    // stream that asks for a preset dictionary does end up here.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      inflateEnd(&z);
      throw WPdfErrore(WPdfErrore::Genere::DatiNonValidi, "WPdfStream: dati compressi non validi");
    }
    const size_t prodotti = kBlocco - z.avail_out;
    // The last block may overshoot the limit, so only the part that still fits is copied.
    out.insert(out.end(), blocco, blocco + std::min(prodotti, limite - out.size()));
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && pos >= dati.size()) break;
  }
  inflateEnd(&z);
  return out;
}

// ---- the writer ----

const WPdfPtr& WPdfWriter::Register(const WPdfPtr& o) {
  if (o->Number <= 0) {
    oggetti_.push_back(o);
    o->Number = static_cast<int>(oggetti_.size());
  }
  return o;
}

std::shared_ptr<WPdfRef> WPdfWriter::Ref(const WPdfPtr& o) { return std::make_shared<WPdfRef>(Register(o)); }

WPdfByte WPdfWriter::Build(const WPdfPtr& catalogo, const WPdfPtr& info, std::string_view versione) {
  Register(catalogo);
  if (info) Register(info);
  // Streams are prepared (compressed) before writing so that the buffer is sized once: stream
  // data is most of a file, and growing by copies would move it several times.
  size_t stima = 1024 + 80 * oggetti_.size();
  for (const WPdfPtr& o : oggetti_) {
    // Streams registered later, during the writing loop, are missing from the estimate and get
    // prepared by their own Emit.
    if (auto* s = dynamic_cast<WPdfStream*>(o.get())) {
      s->Prepare();
      stima += s->Data.size();
    }
  }
  WPdfBuffer b(stima);
  Intestazione(b, versione);
  // Objects registered while earlier ones are written are written too.
  for (size_t i = 0; i < oggetti_.size(); ++i) {
    // Emit may register more objects and make the vector reallocate. Hence the loop by index and
    // the copied pointer, which a reference into the vector could not replace.
    const WPdfPtr o = oggetti_[i];
    o->Offset = b.Length();
    wpdfobj_locali::PutIntero(b, o->Number);
    b.PutAscii(" 0 obj\n");
    o->Emit(b);
    b.PutAscii("\nendobj\n");
  }
  std::vector<int64_t> posizioni;
  posizioni.reserve(oggetti_.size());
  for (const WPdfPtr& o : oggetti_) posizioni.push_back(o->Offset);
  // The length is taken before Coda writes anything, so it is the offset of the word "xref".
  Coda(b, posizioni, b.Length(), catalogo->Number, info ? info->Number : 0);
  return b.Prendi();
}

void WPdfWriter::Intestazione(WPdfBuffer& b, std::string_view versione) {
  b.PutAscii("%PDF-");
  b.PutAscii(versione);
  b.PutAscii("\n");
  static constexpr uint8_t kMarcatore[] = {0x25, 0xE2, 0xE3, 0xCF, 0xD3, 0x0A};
  b.PutBytes(kMarcatore);
}

void WPdfWriter::Coda(WPdfBuffer& b, std::span<const int64_t> posizioni, int64_t xref, int radice, int info) {
  b.PutAscii("xref\n0 ");
  // The count includes entry 0, the head of the free list: three objects give "0 4" here and
  // "/Size 4" in the trailer.
  wpdfobj_locali::PutIntero(b, static_cast<int64_t>(posizioni.size()) + 1);
  b.PutAscii("\n0000000000 65535 f \n");
  for (const int64_t p : posizioni) {
    char t[32];
    // Each entry must be exactly 20 bytes, because readers find entry n by multiplication. Offset
    // 17 gives "0000000017 00000 n ", and the space before the line break makes up the length.
    const int n = std::snprintf(t, sizeof t, "%010lld 00000 n \n", static_cast<long long>(p));
    b.PutAscii(std::string_view(t, static_cast<size_t>(n)));
  }
  // A random (version 4) identifier, in the byte order of its three leading little-endian fields.
  uint8_t id[16];
  WCasuale::Riempi(id, sizeof id);
  // The third field is little-endian, so its high byte, which carries the version, is id[7] and
  // not id[6]: 0x3C becomes 0x4C. The variant bits go into id[8], where 0xFF becomes 0xBF.
  id[7] = static_cast<uint8_t>((id[7] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  const std::string hex = WPdfFmt::Hex(id);
  b.PutAscii("trailer\n<< /Size ");
  wpdfobj_locali::PutIntero(b, static_cast<int64_t>(posizioni.size()) + 1);
  b.PutAscii(" /Root ");
  wpdfobj_locali::PutIntero(b, radice);
  b.PutAscii(" 0 R");
  if (info > 0) {
    b.PutAscii(" /Info ");
    wpdfobj_locali::PutIntero(b, info);
    b.PutAscii(" 0 R");
  }
  // The first half identifies the document and the second this revision of it; they match in a
  // newly written file. Being random, they make two builds of the same objects differ.
  b.PutAscii(" /ID [<");
  b.PutAscii(hex);
  b.PutAscii("> <");
  b.PutAscii(hex);
  b.PutAscii(">] >>\nstartxref\n");
  wpdfobj_locali::PutIntero(b, xref);
  b.PutAscii("\n%%EOF\n");
}
