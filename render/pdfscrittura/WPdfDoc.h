#pragma once
// The PDF writer's entry point: a document of pages whose geometry is given in millimetres from the
// top-left corner of the page (y downwards), written as PDF with points and y upwards. Pages carry
// a content stream built as text; the document holds the images (one XObject each, however many
// pages draw it), one resource dictionary shared by every page, and the document information.
// The first ToBytes fixes the output: later calls return the same bytes.
//
// A document and its pages are used by one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/base/WTempo.h"
#include "render/pdfscrittura/WPdfImage.h"
#include "render/pdfscrittura/WPdfObj.h"

// Millimetres to points (72 / 25.4).
inline constexpr double kWPdfPuntiPerMm = 2.834645669291339;

struct WPdfPageSize {
  double Width = 210;
  double Height = 297;
  static constexpr WPdfPageSize A4() { return {210, 297}; }
};

struct WPdfColor {
  uint8_t R = 0, G = 0, B = 0;
  // "r g b rg" with each component divided by 255.
  std::string ToFillOp() const;
  // "r g b RG".
  std::string ToStrokeOp() const;
  bool operator==(const WPdfColor&) const = default;
};

class WPdfDoc;

class WPdfPage {
 public:
  WPdfPage(WPdfDoc& doc, double larghezza, double altezza, int numero);

  // Draws the image with its top-left corner at (x, y) mm from the page's top-left corner, scaled
  // to width × height mm; registers the image with the document when it is not yet. A null image
  // throws WPdfErrore (null argument, "img").
  void DrawImage(const std::shared_ptr<WPdfImage>& img, double x, double y, double width, double height);
  void SetLineWidth(double mm);
  void SetFillColor(WPdfColor c);
  void SetDrawColor(WPdfColor c);
  // (page height − y) in points.
  double ToPtY(double y) const { return (Height - y) * kWPdfPuntiPerMm; }
  const std::string& GetContent() const { return content_; }

  double LineWidth = 0.2;
  double Width;
  double Height;
  int Number;
  WPdfColor FillColor;
  WPdfColor StrokeColor;
  std::shared_ptr<WPdfStream> ContentStream;
  std::shared_ptr<WPdfDict> PageDict;

 private:
  void Riga(std::string_view operatore);

  WPdfDoc& doc_;
  std::string content_;
};

class WPdfDoc {
 public:
  WPdfDoc(double larghezza, double altezza);
  explicit WPdfDoc(WPdfPageSize formato = WPdfPageSize::A4()) : WPdfDoc(formato.Width, formato.Height) {}
  WPdfDoc(const WPdfDoc&) = delete;
  WPdfDoc& operator=(const WPdfDoc&) = delete;

  // A page of the default size (or of the given size, in mm); it becomes the current page and
  // takes over the line width and colours of the previous current page.
  WPdfPage& AddPage();
  WPdfPage& AddPage(double larghezza, double altezza);
  // Reads JPEG or PNG bytes and registers the image. The image errors propagate; the document is
  // unchanged then.
  std::shared_ptr<WPdfImage> AddImage(std::span<const uint8_t> dati);
  // Appends the image and names it "Im" followed by the new count.
  void RegisterImage(const std::shared_ptr<WPdfImage>& img);
  // Registers it when it is not yet registered.
  void UseImage(const std::shared_ptr<WPdfImage>& img);
  // The image's resource name (empty for an image not registered here).
  std::string GetImageResName(const WPdfImage& img) const;

  // The PDF file. The first call fixes the output; a document without pages gets one empty page.
  const WPdfByte& ToBytes();
  // "(D:yyyyMMddHHmmss+hh'mm')" of a clock time with its offset from UTC.
  static std::string FormatPdfDate(const WDataOraOffset& ora);
  // The information dictionary: the four texts when not empty, the creator, the producer, and
  // the creation and modification dates read from `orologio`.
  static std::shared_ptr<WPdfDict> Informazioni(std::string_view titolo, std::string_view autore,
                                                std::string_view soggetto, std::string_view parole,
                                                std::string_view creatore, const WOrologio& orologio);

  const std::vector<std::unique_ptr<WPdfPage>>& Pages() const { return pages_; }
  const std::vector<std::shared_ptr<WPdfImage>>& Images() const { return images_; }
  WPdfPage* CurrentPage() const { return current_; }

  std::string Title;
  std::string Author = "Orvesi Ingegneria";
  std::string Subject;
  std::string Keywords;
  std::string Creator = "WLIB_PDFN_NET_10";
  bool CompressPageContents = true;
  double DefaultWidth;
  double DefaultHeight;
  // Where ToBytes reads the time of the dates (the system clock unless a test sets another).
  const WOrologio* Orologio = &WOrologio::Sistema();

 private:
  WPdfByte Serializza(WPdfWriter& w);

  std::vector<std::unique_ptr<WPdfPage>> pages_;
  std::vector<std::shared_ptr<WPdfImage>> images_;
  std::unordered_map<const WPdfImage*, std::string> nomi_;
  WPdfPage* current_ = nullptr;
  std::optional<WPdfByte> bytes_;
};
