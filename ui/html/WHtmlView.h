#pragma once
// The control that shows one HTML document: parses the text set on it, computes the styles, lays
// the document out at its width (again only when the width moved by 0.5 or more), paints the draw
// items, lets the user select and copy text and click links. It never fetches anything: "cid:"
// images and, when the owner allows them, remote ones come from the owner's callback with bytes
// already at hand; "data:image/...;base64," images are decoded here. Images are held to a decode
// budget per document, and the large ones are decoded off the interface thread at the size shown. A click on a link is only
// reported (LinkCliccato); the owner decides what to do with it. Interface thread only.

#include <QFont>
#include <QFontMetricsF>
#include <QImage>
#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "foundation/base/WEvento.h"
#include "render/html/WCss.h"
#include "render/html/WHtmlLarghezze.h"
#include "render/html/WHtmlLayout.h"
#include "render/html/WHtmlParser.h"
#include "ui/logica/WHtmlSelezione.h"
#include "ui/logica/WHtmlSorgenti.h"

class WHtmlView : public QWidget {
 public:
  // The measuring interface of the layout, on Qt's fonts and the decoded images. Keeps one font
  // and its metrics per face (size, weight, slant, family) and the widths found per face and text
  // (up to 200,000, looked up without a copy of the text), ascents and images until Svuota.
  class Misuratore final : public IWMisuratore {
   public:
    explicit Misuratore(WHtmlView& vista) : vista_(vista) {}
    double Larghezza(std::string_view testo, const WStile& stile) override;
    double Ascendente(const WStile& stile) override;
    // The size an image claims, from its header alone (nothing is decoded here), booked in the
    // document's budget: nothing for an unreadable or enormous image, its size also for one past
    // the budget (shown as a placeholder of that size).
    WMisuraImmagine Immagine(std::string_view sorgente) override;
    // The decoded image of a source for a box of `voluta` device pixels (invalid: the image's own
    // size): null when it has none, when it is past the budget, and while it is being decoded.
    // Images up to PixelSubito pixels are decoded at once; larger ones on a background thread
    // (one at a time for all views), scaled down to the box, and the view paints again when one
    // arrives. Never larger than the image itself.
    const QImage* Bitmap(std::string_view sorgente, QSize voluta = {});
    static QFont Carattere(const WStile& stile, bool decorazioni);
    void Svuota();
    // Decodes started and not arrived yet (tests wait on this reaching 0).
    int DecodificheInCorso() const { return inCorso_; }
    static constexpr int64_t PixelSubito = 256 * 256;
    // The document's decode budget; its limits may be changed before a document is set.
    WBudgetImmagini Budget;

   private:
    struct Faccia {
      uint32_t Numero;
      QFontMetricsF Metriche;
      double Ascendente;
    };
    // The face of a style (null past the most faces kept); the last style asked is remembered, as
    // the words of a run come one after the other.
    const Faccia* FacciaDi(const WStile& stile);
    WHtmlView& vista_;
    std::vector<std::unique_ptr<Faccia>> facce_;
    std::map<std::tuple<double, int, int, int>, uint32_t> perValori_;
    const WStile* ultimoStile_ = nullptr;
    const Faccia* ultimaFaccia_ = nullptr;
    WHtmlLarghezze larghezze_;
    struct Voce {
      QSize Dichiarata;                          // invalid: unreadable or enormous
      bool OltreBudget = false;
      std::shared_ptr<const std::string> Byte;  // kept to decode again at a larger box
      std::optional<QImage> Bitmap;
      QSize InCorso;                            // valid while a decode of that size runs
    };
    Voce& VoceDi(std::string_view sorgente);
    void Arrivata(uint64_t generazione, const std::string& chiave, QSize dimensione, QImage immagine);
    std::unordered_map<std::string, Voce> immagini_;
    uint64_t generazione_ = 0;
    int inCorso_ = 0;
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
  // Lays out the whole document at the width (no-op when it moved by less than 0.5 and the layout
  // there is whole). A large new document is first laid out only down to a screen's height, for
  // its first paint, and whole right after (from the event loop).
  void Impagina(double larghezza);
  const WHtmlImpaginato* Impaginato() const { return impaginato_.get(); }
  Misuratore& Misure() { return misuratore_; }
  const WPezziTesto& Pezzi() const { return pezzi_; }
  std::optional<WPuntoTesto> Ancora() const { return ancora_; }
  std::optional<WPuntoTesto> Fuoco() const { return fuoco_; }

  // On: content wider than the view (a fixed-width table, a wide image) makes the view at least
  // that wide, for a scroll area around it to scroll sideways; off (the default): it is cut off.
  void AllargaAlContenuto(bool si);
  // (the layout's width, its height) at the last width, else at 800; (0, 0) without a document.
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void Lati(class QPainter& g, const WRettangoloDisegno& r) const;
  void AdattaAltezza();
  // Impagina for the widget's own events: the first layout of a large new document stops below the
  // first screen.
  void ImpaginaVista(double larghezza);
  void Completa();

  // Lives as long as the view: background decodes reach the view only through it.
  struct Ritorno {
    WHtmlView* Vista;
  };
  std::shared_ptr<Ritorno> ritorno_ = std::make_shared<Ritorno>(Ritorno{this});
  std::optional<std::string> html_;
  std::unique_ptr<WHtmlDocumento> documento_;
  std::unique_ptr<WMappaStili> stili_;
  std::unique_ptr<WHtmlImpaginato> impaginato_;
  WHtmlMisure memoria_;
  WPezziTesto pezzi_;
  Misuratore misuratore_{*this};
  double ultimaLarghezza_ = -1;
  bool nuovo_ = false;  // a document set and not laid out yet
  bool allarga_ = false;
  bool completaPendente_ = false;
  const WLinkArea* linkSotto_ = nullptr;
  std::optional<WPuntoTesto> ancora_, fuoco_;
  bool trascina_ = false;
  bool premutoSuLink_ = false;
  QPointF puntoPressione_;
};
