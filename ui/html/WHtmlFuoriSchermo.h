#pragma once
// An HTML document laid out and painted away from any widget, for pictures of a document (a mail
// printed as page images): parses the text, computes the styles as the HTML view does, lays the
// document out at a width with Qt's fonts measured at 96 dots per inch, and paints any band of its
// rows with QPainter. Images come from the document ("data:" addresses) and from the owner's
// callback only; nothing is fetched.
//
// Needs the application object (fonts) but no widget: usable on any thread, one thread per object.

#include <QFont>
#include <QFontMetricsF>
#include <QImage>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "render/html/WCss.h"
#include "render/html/WHtmlLayout.h"
#include "render/html/WHtmlParser.h"
#include "ui/logica/WHtmlSorgenti.h"

class QPainter;

class WHtmlFuoriSchermo final : public IWMisuratore {
 public:
  // Parses the document and computes its styles; `dati` answers "cid:" and remote sources (remote
  // ones only when `remoteConsentite`), on this object's thread.
  WHtmlFuoriSchermo(const std::string& html, WDatiImmagine dati, bool remoteConsentite = false);
  ~WHtmlFuoriSchermo() override;
  WHtmlFuoriSchermo(const WHtmlFuoriSchermo&) = delete;
  WHtmlFuoriSchermo& operator=(const WHtmlFuoriSchermo&) = delete;

  // Lays the document out at the width, with the HTML view's margin (again only when the width
  // moved by 0.5 or more). Never fails.
  void Impagina(double larghezza);
  // The last layout (null before Impagina).
  const WHtmlImpaginato* Impaginato() const { return impaginato_.get(); }

  // Paints the rows [sopra, sotto) of the last layout in the painter's coordinates (layout units,
  // the document's top-left corner at the origin): the document's background across the layout's
  // width (nothing when the document sets none), then every item that reaches into those rows,
  // with a few units of slack for strokes and descenders that overhang their box. With `oltre`,
  // only the items whose box reaches right of that x, and the background only when it does.
  void Disegna(QPainter& g, double sopra, double sotto, std::optional<double> oltre = std::nullopt);
  // Whether some item's box reaches right of x.
  bool Oltre(double x) const;

  // ---- IWMisuratore, on Qt's fonts ----
  double Larghezza(std::string_view testo, const WStile& stile) override;
  double Ascendente(const WStile& stile) override;
  WMisuraImmagine Immagine(std::string_view sorgente) override;
  // The decoded image of a source (null when it has none, it cannot be read, it claims more than
  // 25 megapixels, or the document's images before it used up its decode budget); decoded once.
  const QImage* Bitmap(std::string_view sorgente);

  // Dots per metre of 96 dots per inch, the resolution at which layout units are pixels: images
  // painted on must carry it so that fonts come out at the size they were measured at.
  static constexpr int kPuntiPerMetro = 3780;

 private:
  struct Carattere {
    QFont font;
    QFontMetricsF metriche;
    double ascendente;
  };
  const Carattere& CarattereDi(const WStile& stile);
  const QFont& FontDisegno(const WStile& stile);

  WDatiImmagine dati_;
  bool remote_;
  QImage dispositivo_;  // the 96 dpi device the fonts are measured on
  std::unique_ptr<WHtmlDocumento> documento_;
  std::unique_ptr<WMappaStili> stili_;
  std::unique_ptr<WHtmlImpaginato> impaginato_;
  WHtmlMisure memoria_;
  double ultimaLarghezza_ = -1;
  std::unordered_map<const WStile*, std::string> chiavi_;
  std::unordered_map<std::string, Carattere> caratteri_;
  std::unordered_map<const WStile*, QFont> disegno_;
  std::unordered_map<std::string, double> larghezze_;
  std::unordered_map<std::string, std::optional<QImage>> immagini_;
  WBudgetImmagini budget_;
};
