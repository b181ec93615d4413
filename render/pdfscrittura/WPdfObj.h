#pragma once
// The PDF writer's lowest layer: objects that know their own PDF 1.4 syntax, the formatting of
// numbers, names and strings, the output buffer, streams with optional Flate compression, and the
// serialiser that numbers the indirect objects and writes the header, the objects, the
// cross-reference table and the trailer. The writer shares nothing with the PDF reader.
//
// Objects are shared through std::shared_ptr. A reference (WPdfRef) does not own its target: the
// writer that registered the target keeps it alive. A writer, its buffer and its objects are used
// by one thread for one file.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"

using WPdfByte = std::vector<uint8_t>;

// The writer's one error type. Its messages begin with the class that raised it and a colon.
class WPdfErrore : public WErrore {
 public:
  enum class Genere { Argomento, ArgomentoNullo, NonGestito, DatiNonValidi, OperazioneNonValida };
  VEL_ERRORE("WPdfErrore", WPdfErrore)
  WPdfErrore(Genere genere, std::string messaggio);
  Genere GenereErrore() const noexcept { return genere_; }

 private:
  Genere genere_;
};

// A growable byte buffer (starts with room for 64 KiB, or more when asked).
class WPdfBuffer {
 public:
  explicit WPdfBuffer(size_t capacita = 65'536);
  // Writes the low byte of each char (the writer's syntax is ASCII).
  void PutAscii(std::string_view s) { dati_.insert(dati_.end(), s.begin(), s.end()); }
  void PutBytes(std::span<const uint8_t> b) { dati_.insert(dati_.end(), b.begin(), b.end()); }
  void PutByte(uint8_t b) { dati_.push_back(b); }
  int64_t Length() const noexcept { return static_cast<int64_t>(dati_.size()); }
  const WPdfByte& Dati() const noexcept { return dati_; }
  WPdfByte ToArray() const { return dati_; }
  // Hands the bytes over, leaving the buffer empty.
  WPdfByte Prendi() { return std::move(dati_); }

 private:
  WPdfByte dati_;
};

struct WPdfFmt {
  // Invariant-culture number: NaN and infinities give 0; integral values below 1e9 in magnitude
  // are written as integers; others with at most four decimals, rounded, no trailing zeros, no
  // exponent ("-0" becomes "0").
  static std::string Num(double v);
  // "/" and the name; characters outside A-Z a-z 0-9 - + _ . as "#" and their UTF-16 code in
  // uppercase hexadecimal (at least two digits).
  static std::string Name(std::string_view nome);
  // Two uppercase hexadecimal digits per byte.
  static std::string Hex(std::span<const uint8_t> b);
  // "(", the bytes with "(", ")" and "\" escaped by "\", ")".
  static std::string LiteralString(std::string_view b);
  // UTF-8 text: a literal string when every character is printable ASCII (U+0020..U+007E), else
  // "<FEFF" and the UTF-16 big-endian code units in hexadecimal, ">".
  static std::string TextString(std::string_view testo);
};

class WPdfObj {
 public:
  virtual ~WPdfObj() = default;
  // Writes the object's syntax (for a registered object, what goes between "obj" and "endobj").
  virtual void Emit(WPdfBuffer& b) = 0;

  int64_t Offset = 0;  // where the object's "obj" line starts, set by the writer
  int Number = 0;      // indirect object number, 0 until registered (generation is always 0)
};
using WPdfPtr = std::shared_ptr<WPdfObj>;

class WPdfNum final : public WPdfObj {
 public:
  explicit WPdfNum(double v) : Valore(v) {}
  void Emit(WPdfBuffer& b) override;
  double Valore;
};

class WPdfName final : public WPdfObj {
 public:
  explicit WPdfName(std::string v) : Valore(std::move(v)) {}
  void Emit(WPdfBuffer& b) override;
  std::string Valore;
};

// A ready-made token written unchanged (dates, hexadecimal strings).
class WPdfRaw final : public WPdfObj {
 public:
  explicit WPdfRaw(std::string v) : Valore(std::move(v)) {}
  void Emit(WPdfBuffer& b) override;
  std::string Valore;
};

// A text string (UTF-8), written through WPdfFmt::TextString.
class WPdfStr final : public WPdfObj {
 public:
  explicit WPdfStr(std::string v) : Valore(std::move(v)) {}
  void Emit(WPdfBuffer& b) override;
  std::string Valore;
};

// "n 0 R" of a registered target. Emit throws WPdfErrore (invalid operation) when the target was
// never registered (or no longer exists).
class WPdfRef final : public WPdfObj {
 public:
  explicit WPdfRef(const WPdfPtr& target) : Target(target) {}
  void Emit(WPdfBuffer& b) override;
  std::weak_ptr<WPdfObj> Target;
};

class WPdfArr final : public WPdfObj {
 public:
  void Emit(WPdfBuffer& b) override;
  WPdfArr& Add(WPdfPtr o);
  WPdfArr& AddNum(double v);
  std::vector<WPdfPtr> Items;
};

// Keys keep their insertion order; setting an existing key replaces its value in place.
class WPdfDict final : public WPdfObj {
 public:
  void Emit(WPdfBuffer& b) override;
  WPdfDict& Set(std::string_view chiave, WPdfPtr valore);
  WPdfDict& SetName(std::string_view chiave, std::string nome);
  WPdfDict& SetNum(std::string_view chiave, double v);
  // The value of a key, or null.
  WPdfPtr Get(std::string_view chiave) const;
  std::vector<std::string> Keys;
  std::vector<WPdfPtr> Values;
};

// A stream: its dictionary and data. Data given with SetData is compressed with Flate when the
// stream is first written (when the compress flag is on and the data is not empty); "Length" is
// set then, to the data's final length.
class WPdfStream final : public WPdfObj {
 public:
  void Emit(WPdfBuffer& b) override;
  void SetData(WPdfByte dati);
  // SetData with the low byte of each char (content streams are ASCII).
  void SetText(std::string_view testo);
  // Data already encoded: never compressed again; "Filter" set to `filtro` when not empty.
  void SetEncodedData(WPdfByte dati, std::string_view filtro);
  // Compresses once (when due) and sets "Length".
  void Prepare();

  // zlib format (RFC 1950) at zlib's default level, window 15.
  static WPdfByte Deflate(std::span<const uint8_t> dati);
  // zlib decompression of the whole input, stopping once `limite` bytes are produced (the output
  // is cut there). A truncated stream gives what was decoded; corrupt data throws WPdfErrore
  // (invalid data).
  static WPdfByte Inflate(std::span<const uint8_t> dati, size_t limite = kInflateLimite);
  static constexpr size_t kInflateLimite = size_t{1} << 30;

  WPdfDict Dict;
  WPdfByte Data;
  bool Compress = true;
  bool Prepared = false;
};

class WPdfWriter {
 public:
  // Gives the object the next number unless it has one. Returns it.
  const WPdfPtr& Register(const WPdfPtr& o);
  // Registers the object and returns a reference to it.
  std::shared_ptr<WPdfRef> Ref(const WPdfPtr& o);
  // Registers the catalog, then the information dictionary (may be null), and writes the file.
  // `versione` is the header's version ("1.4" unless an image needs a later one).
  WPdfByte Build(const WPdfPtr& catalogo, const WPdfPtr& info, std::string_view versione = "1.4");
  const std::vector<WPdfPtr>& Oggetti() const noexcept { return oggetti_; }

  // "%PDF-" and the version, then the comment line of four bytes above 127 that marks the file
  // as binary.
  static void Intestazione(WPdfBuffer& b, std::string_view versione);
  // The cross-reference table of objects 1..n (`posizioni`[i] is where object i + 1 starts), the
  // trailer naming the catalog `radice` and the information dictionary `info` (none when 0) with
  // a random identifier, and "startxref" pointing at `xref`, where the table begins.
  static void Coda(WPdfBuffer& b, std::span<const int64_t> posizioni, int64_t xref, int radice, int info);

 private:
  std::vector<WPdfPtr> oggetti_;
};
