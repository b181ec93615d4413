#pragma once
// The control that shows one HTML document: parses the text set on it, computes the styles, lays
// the document out at its width (again only when the width moved by 0.5 or more), paints the draw
// items, lets the user select and copy text and click links. It never fetches anything: "cid:"
// images and, when the owner allows them, remote ones come from the owner's callback with bytes
// already at hand; "data:image/...;base64," images are decoded here. A click on a link is only
// reported (LinkCliccato); the owner decides what to do with it. Interface thread only.

#include <QFont>
#include <QImage>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/base/WEvento.h"
#include "render/html/WCss.h"
#include "render/html/WHtmlLayout.h"
#include "render/html/WHtmlParser.h"
#include "ui/logica/WHtmlSelezione.h"
#include "ui/logica/WHtmlSorgenti.h"

class WHtmlView : public QWidget {
 public:
  // The measuring interface of the layout, on Qt's fonts and the decoded images; caches widths
  // (up to 200,000), ascents and images until Svuota.
  class Misuratore final : public IWMisuratore {
   public:
    explicit Misuratore(WHtmlView& vista) : vista_(vista) {}
    double Larghezza(std::string_view testo, const WStile& stile) override;
    double Ascendente(const WStile& stile) override;
    WMisuraImmagine Immagine(std::string_view sorgente) override;
    // The decoded image of a source (null when there is none); decoded once per source.
    const QImage* Bitmap(std::string_view sorgente);
    static QFont Carattere(const WStile& stile, bool decorazioni);
    void Svuota();

   private:
    // The text key of a style, by address (the styles live until the next document, and the caches
    // are emptied with them).
    const std::string& Chiave(const WStile& stile);
    WHtmlView& vista_;
    std::unordered_map<const WStile*, std::string> chiavi_;
    std::unordered_map<std::string, double> larghezze_;
    std::unordered_map<std::string, double> ascendenti_;
    std::unordered_map<std::string, std::optional<QImage>> immagini_;
  };

  explicit WHtmlView(QWidget* padre = nullptr);
  ~WHtmlView() override;

  const std::optional<std::string>& Html() const { return html_; }
  void ImpostaHtml(std::optional<std::string> html);

  // The owner's image bytes for "cid:" references and remote addresses.
  WDatiImmagine DatiImmagine;
  bool RemoteConsentite = false;
  // (href, link text, x, y of the release point)
  WEvento<std::string, std::string, double, double> LinkCliccato;

  // Empties the caches, drops the layout and lays out and paints again (after new image bytes or a
  // change of RemoteConsentite).
  void Ricarica();
  std::vector<std::string> SorgentiRemote() const;
  bool HaSelezione() const;
  std::string TestoSelezionato() const;
  void SelezionaTutto();
  // Puts the selected text on the clipboard; nothing without a selection.
  void CopiaAsync();
  // The first link area containing the point, edges included.
  const WLinkArea* LinkIn(double x, double y) const;
  // Lays out at the width (no-op when it moved by less than 0.5).
  void Impagina(double larghezza);
  const WHtmlImpaginato* Impaginato() const { return impaginato_.get(); }
  Misuratore& Misure() { return misuratore_; }
  const WPezziTesto& Pezzi() const { return pezzi_; }
  std::optional<WPuntoTesto> Ancora() const { return ancora_; }
  std::optional<WPuntoTesto> Fuoco() const { return fuoco_; }

  // (the layout's width, its height) at the last width, else at 800; (0, 0) without a document.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void Lati(class QPainter& g, const WRettangoloDisegno& r) const;
  void AdattaAltezza();

  std::optional<std::string> html_;
  std::unique_ptr<WHtmlDocumento> documento_;
  std::unique_ptr<WMappaStili> stili_;
  std::unique_ptr<WHtmlImpaginato> impaginato_;
  WHtmlMisure memoria_;
  WPezziTesto pezzi_;
  Misuratore misuratore_{*this};
  double ultimaLarghezza_ = -1;
  const WLinkArea* linkSotto_ = nullptr;
  std::optional<WPuntoTesto> ancora_, fuoco_;
  bool trascina_ = false;
  bool premutoSuLink_ = false;
  QPointF puntoPressione_;
};
