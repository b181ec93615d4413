#pragma once
// JPEG and PNG bytes turned into PDF image XObjects with as little re-encoding as possible: a JPEG
// is embedded whole (DCTDecode) after reading its header; a PNG without transparency keeps its
// compressed IDAT data, declared as FlateDecode with PNG predictor parameters; only a PNG with an
// alpha channel or palette transparency is decompressed, split into colour and alpha and
// compressed again, the alpha becoming a soft mask. Every refusal throws WPdfErrore with a
// message beginning "WPdfImage: ".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "render/pdfscrittura/WPdfObj.h"

class WPdfImage {
 public:
  // Chooses the reader by the first bytes (FF D8: JPEG; 89 "PNG": PNG).
  static std::shared_ptr<WPdfImage> FromBytes(std::span<const uint8_t> dati);
  static std::shared_ptr<WPdfImage> FromJpeg(std::span<const uint8_t> dati);
  static std::shared_ptr<WPdfImage> FromPng(std::span<const uint8_t> dati);

  // Creates the image stream (and before it the soft-mask stream) and registers them with the
  // writer; the encoded data moves into the streams. Once the streams exist it only registers
  // them (nothing for streams the writer already numbered).
  void Build(WPdfWriter& w);

  // PNG row reconstruction of a non-interlaced image (whole bytes per pixel). Missing bytes count
  // as 0. Throws WPdfErrore (invalid data) for a filter type above 4.
  static WPdfByte Unfilter(std::span<const uint8_t> dati, int larghezza, int altezza, int bytePerPixel);
  static int Paeth(int a, int b, int c);
  static uint32_t ReadU32(std::span<const uint8_t> b, size_t pos);
  static WPdfByte Slice(std::span<const uint8_t> b, size_t inizio, size_t lunghezza);

  // Largest decoded PNG (rows with their filter bytes) accepted; past it the image is refused.
  static constexpr int64_t kPngMassimo = int64_t{1} << 28;
  // The same for a transparent PNG, which is decoded and compressed again in memory (an A4 page
  // at 150 dpi in RGBA is under 7 MiB).
  static constexpr int64_t kPngTrasparenteMassimo = int64_t{1} << 26;

  std::string ResName;
  std::shared_ptr<WPdfStream> Stream;
  std::shared_ptr<WPdfStream> SMaskStream;
  WPdfByte Data;
  std::string Filter;
  std::string ColorSpace;
  std::optional<WPdfByte> Palette;
  std::optional<WPdfByte> SMaskData;
  int BitsPerComponent = 8;
  int PaletteEntries = 0;
  int PredictorColors = 0;
  bool InvertedCmyk = false;
  int Width = 0;
  int Height = 0;
};
