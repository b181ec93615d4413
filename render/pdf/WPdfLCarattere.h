#pragma once
// One PDF font as the page interpreter and the drawing surface need it: how a string splits into
// codes, each code's advance width and Unicode text, the glyph index in an embedded program, the
// program itself, and the family, weight and slant that pick a substitute typeface.
//
// Simple fonts (Type 1, TrueType, Type 3) and composite fonts (Type 0 with one descendant) are
// read; Type 3 procedures and Type 1 or CFF programs are never run or read.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "render/pdf/WPdfLValori.h"

class WPdfLDocumento;

enum class WPdfLFamiglia { Sans = 0, Serif = 1, Mono = 2 };

class WPdfLCarattere {
 public:
  // Bounds on what one hostile font may cost: the entries of all "W" ranges together and of all
  // "ToUnicode" mappings together.
  static constexpr size_t kVociLarghezzaMassime = 1'000'000;
  static constexpr size_t kVociUnicodeMassime = 1'000'000;

  WPdfLCarattere(WPdfLDocumento& documento, const WPdfLDiz& diz);

  // The character codes of a string: big-endian pairs for a two-byte font, else one per byte.
  std::vector<int> Codici(std::span<const uint8_t> byte) const;
  // The width in glyph units (1000 = the font size, except Type 3).
  double Larghezza(int codice) const;
  // The Unicode text of a code, UTF-8 (empty when unknown).
  std::string Testo(int codice) const;
  // The glyph index for a two-byte font (-1 for other fonts).
  int GlifoCid(int codice) const;

  // The embedded TrueType or OpenType program, or null.
  const std::shared_ptr<const WPdfLByte>& Programma() const { return programma_; }
  WPdfLFamiglia Famiglia() const { return famiglia_; }
  bool Grassetto() const { return grassetto_; }
  bool Corsivo() const { return corsivo_; }
  double Scala() const { return scala_; }
  bool Tipo3() const { return tipo3_; }
  bool DueByte() const { return dueByte_; }

  // The text of a glyph name (empty when unknown; surrogate code points give no text).
  static std::string DaNomeGlifo(std::string_view nome);
  // The static encoding tables, 256 UTF-8 texts each.
  static const std::array<std::string, 256>& WinAnsi();
  static const std::array<std::string, 256>& MacRoman();
  static const std::array<std::string, 256>& Standard();
  // Advance widths of Helvetica, Helvetica-Bold, -Oblique, -BoldOblique, Times-Roman, -Bold,
  // -Italic, -BoldItalic and Courier for codes 32..255 in WinAnsi order.
  static const std::array<std::array<uint16_t, 224>, 9> kLarghezzeStandard;

 private:
  void LeggiW(WPdfLDocumento& documento, const WPdfLArray& w);
  void LeggiToUnicode(const WPdfLByte& dati);
  const std::array<uint16_t, 224>* SceltaStandard(const std::string& nome) const;

  std::shared_ptr<const WPdfLByte> programma_;
  std::shared_ptr<const WPdfLByte> cidGlifo_;
  std::unordered_map<int, std::string> unicode_;
  std::array<std::string, 256> codifica_;
  std::unordered_map<int, double> larghezze_;
  const std::array<uint16_t, 224>* standard_ = nullptr;
  double scala_ = 0.001;
  double larghezzaPredefinita_ = 0;
  WPdfLFamiglia famiglia_ = WPdfLFamiglia::Sans;
  bool dueByte_ = false;
  bool grassetto_ = false;
  bool corsivo_ = false;
  bool tipo3_ = false;
};
