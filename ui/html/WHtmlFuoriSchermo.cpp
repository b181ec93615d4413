/*
 * Turns HTML text into a layout and paints bands of it with a QPainter. The constructor parses the
 * text and computes the styles once; Impagina then passes the object itself to the layout as its
 * measurer, which asks it for text widths, ascents and image sizes. Disegna and Oltre work on the
 * last layout, so Impagina has to come first. Measuring and painting share the font and image
 * caches; two caches use a style's address as key, which holds because the styles are not
 * recomputed during the object's life.
 */
#include "ui/html/WHtmlFuoriSchermo.h"

#include <QBuffer>
#include <QImageReader>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "ui/html/WHtmlView.h"

namespace whtmlfuorischermo_locali {

// Once this many widths are stored, new ones are measured at each request and not kept; nothing is
// evicted.
constexpr size_t kLarghezzeMassime = 200'000;
// Largest decoded image (pixels): 25 megapixels, 100 MB in memory.
constexpr int64_t kPixelMassimi = 25'000'000;

// fromRgba keeps the alpha byte, which QColor's constructor from a QRgb would ignore.
QColor Colore(uint32_t argb) { return QColor::fromRgba(argb); }

QString Q(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

}  // namespace whtmlfuorischermo_locali

WHtmlFuoriSchermo::WHtmlFuoriSchermo(const std::string& html, WDatiImmagine dati, bool remoteConsentite)
    : dati_(std::move(dati)), remote_(remoteConsentite), dispositivo_(1, 1, QImage::Format_RGB32) {
  // 3780 dots per metre times 0.0254 is 96.01 dots per inch. Set before any font is measured,
  // since the metrics take their resolution from this image.
  dispositivo_.setDotsPerMeterX(kPuntiPerMetro);
  dispositivo_.setDotsPerMeterY(kPuntiPerMetro);
  documento_ = std::make_unique<WHtmlDocumento>(WHtmlParser::Analizza(html));
  // The root style of the HTML view, so that a document looks the same printed as shown.
  WStile radice;
  radice.Display = WDisplay::Blocco;
  radice.DimensioneFont = 14;
  radice.Colore = 0xFF202020;
  stili_ = std::make_unique<WMappaStili>(WCss::Calcola(*documento_, radice));
}

WHtmlFuoriSchermo::~WHtmlFuoriSchermo() = default;

void WHtmlFuoriSchermo::Impagina(double larghezza) {
  if (!std::isfinite(larghezza)) larghezza = 800;
  // Compared with the width of the last real layout, so small steps add up: after 800, a call with
  // 800.4 keeps the layout and a following 800.6 makes a new one.
  if (impaginato_ && std::fabs(ultimaLarghezza_ - larghezza) < 0.5) return;
  impaginato_ = std::make_unique<WHtmlImpaginato>(
      WHtmlLayout::Impagina(*documento_, *stili_, *this, larghezza, 12, &memoria_));
  ultimaLarghezza_ = larghezza;
}

// Two steps: the style's address gives its text key, and the key gives the font, so styles with
// equal keys share one entry. The reference outlives later insertions, because an unordered_map
// does not move its elements when it grows.
const WHtmlFuoriSchermo::Carattere& WHtmlFuoriSchermo::CarattereDi(const WStile& stile) {
  auto k = chiavi_.find(&stile);
  if (k == chiavi_.end()) k = chiavi_.emplace(&stile, stile.ChiaveTesto()).first;
  auto it = caratteri_.find(k->second);
  if (it == caratteri_.end()) {
    QFont f = WHtmlView::Misuratore::Carattere(stile, false);
    QFontMetricsF m(f, &dispositivo_);
    // Read before the metrics are moved into the entry.
    const double a = m.ascent();
    it = caratteri_.emplace(k->second, Carattere{std::move(f), std::move(m), a}).first;
  }
  return it->second;
}

// Kept per style, apart from caratteri_, because these fonts carry underline and strikeout while
// the measuring ones are made without them.
const QFont& WHtmlFuoriSchermo::FontDisegno(const WStile& stile) {
  auto it = disegno_.find(&stile);
  if (it == disegno_.end()) it = disegno_.emplace(&stile, WHtmlView::Misuratore::Carattere(stile, true)).first;
  return it->second;
}

double WHtmlFuoriSchermo::Larghezza(std::string_view testo, const WStile& stile) {
  const Carattere& c = CarattereDi(stile);
  // The entry is sure to exist: CarattereDi has just added it if it was absent.
  const std::string& k = chiavi_.at(&stile);
  std::string chiave;
  chiave.reserve(testo.size() + 1 + k.size());
  // The separator keeps text and key apart: "ab" with key "c" and "a" with key "bc" would
  // otherwise give the same string.
  chiave.append(testo).push_back('\x1f');
  chiave += k;
  if (auto it = larghezze_.find(chiave); it != larghezze_.end()) return it->second;
  const double l = c.metriche.horizontalAdvance(whtmlfuorischermo_locali::Q(testo));
  if (larghezze_.size() < whtmlfuorischermo_locali::kLarghezzeMassime) larghezze_.emplace(std::move(chiave), l);
  return l;
}

double WHtmlFuoriSchermo::Ascendente(const WStile& stile) { return CarattereDi(stile).ascendente; }

// A failure is stored too, as an empty optional, so a source is looked up and decoded at most
// once. Entries are never erased, so the returned pointer lasts as long as the object.
const QImage* WHtmlFuoriSchermo::Bitmap(std::string_view sorgente) {
  std::string chiave(sorgente);
  auto it = immagini_.find(chiave);
  if (it == immagini_.end()) {
    std::optional<QImage> img;
    if (auto byte = WHtmlSorgenti::Byte(sorgente, remote_, dati_)) {
      // Wraps the bytes without copying them: `byte` must outlive the buffer and the reader.
      QByteArray dati = QByteArray::fromRawData(byte->data(), static_cast<qsizetype>(byte->size()));
      QBuffer buffer(&dati);
      buffer.open(QIODevice::ReadOnly);
      QImageReader lettore(&buffer);
      // A hostile image may claim a huge size: what would not fit in memory is no image at all.
      const QSize dichiarata = lettore.size();
      // Widened before multiplying: 50,000 by 50,000 is 2.5 billion, beyond a 32-bit int.
      const bool enorme = dichiarata.isValid() && static_cast<int64_t>(dichiarata.width()) * dichiarata.height() >
                                                      whtmlfuorischermo_locali::kPixelMassimi;
      // The document's images together within the budget of a shown mail: past it, no image.
      const bool ammessa = !dichiarata.isValid() ||
                           budget_.Ammetti(dichiarata.width(), dichiarata.height(), static_cast<int64_t>(byte->size())) ==
                               WBudgetImmagini::Esito::Ammessa;
      QImage q;
      if (!enorme && ammessa && lettore.read(&q) && !q.isNull()) img = std::move(q);
    }
    it = immagini_.emplace(std::move(chiave), std::move(img)).first;
  }
  return it->second ? &*it->second : nullptr;
}

WMisuraImmagine WHtmlFuoriSchermo::Immagine(std::string_view sorgente) {
  const QImage* b = Bitmap(sorgente);
  if (!b) return {};
  const double dpr = b->devicePixelRatio() > 0 ? b->devicePixelRatio() : 1.0;
  // Layout units, not pixels: 200 pixels at a ratio of 2 measure 100.
  return {true, b->width() / dpr, b->height() / dpr};
}

bool WHtmlFuoriSchermo::Oltre(double x) const {
  if (!impaginato_) return false;
  for (const auto& d : impaginato_->Disegni)
    if (d->X + std::max(0.0, d->L) > x) return true;
  return false;
}

void WHtmlFuoriSchermo::Disegna(QPainter& g, double sopra, double sotto, std::optional<double> oltre) {
  namespace l = whtmlfuorischermo_locali;
  if (!impaginato_) return;
  // The comparison is strict: a layout 800 wide gets its background for an `oltre` of 700, but not
  // for 800.
  if (impaginato_->Sfondo && (!oltre || ultimaLarghezza_ > *oltre))
    g.fillRect(QRectF(0, sopra, std::max(ultimaLarghezza_, 0.0), std::max(0.0, sotto - sopra)),
               l::Colore(*impaginato_->Sfondo));
  // An item ending at 98 is still painted in a band starting at 100, since the test starts at 96.
  // An item across two bands is painted in both, and no clip is set here to cut it at the edge.
  const double da = sopra - 4.0, a = sotto + 5.0;
  g.setRenderHint(QPainter::TextAntialiasing);
  for (const auto& d : impaginato_->Disegni) {
    if (d->Y > a || d->Y + std::max(0.0, d->A) < da) continue;
    if (oltre && d->X + std::max(0.0, d->L) <= *oltre) continue;
    switch (d->Tipo) {
      case WTipoDisegno::Rettangolo: {
        const auto& r = static_cast<const WRettangoloDisegno&>(*d);
        const QRectF q(r.X, r.Y, std::max(0.0, r.L), std::max(0.0, r.A));
        if (r.Spessore <= 0) {
          g.fillRect(q, l::Colore(r.Colore));
          break;
        }
        g.setPen(QPen(l::Colore(r.Colore), r.Spessore, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
        g.setBrush(Qt::NoBrush);
        // Strokes are centred on their path, so the path moves in by half the thickness: a border
        // of 2 on a box from 10 to 110 runs from 11 to 109 and its ink stays inside.
        const double m = r.Spessore / 2;
        if (r.Lati == 15) {
          g.drawRect(q.adjusted(m, m, -m, -m));
          break;
        }
        const QRectF i(r.X + m, r.Y + m, std::max(0.0, r.L - r.Spessore), std::max(0.0, r.A - r.Spessore));
        // One bit per side: 1 top, 2 right, 4 bottom, 8 left. A value of 5 draws top and bottom;
        // 15, all four, was drawn above as one rectangle with joined corners.
        if (r.Lati & 1) g.drawLine(i.topLeft(), i.topRight());
        if (r.Lati & 2) g.drawLine(i.topRight(), i.bottomRight());
        if (r.Lati & 4) g.drawLine(i.bottomLeft(), i.bottomRight());
        if (r.Lati & 8) g.drawLine(i.topLeft(), i.bottomLeft());
        break;
      }
      case WTipoDisegno::Testo:
      case WTipoDisegno::Marcatore: {
        const bool testo = d->Tipo == WTipoDisegno::Testo;
        const std::string& t = testo ? static_cast<const WTestoDisegno&>(*d).Testo
                                     : static_cast<const WMarcatoreDisegno&>(*d).Testo;
        const WStile* s = testo ? static_cast<const WTestoDisegno&>(*d).Stile
                                : static_cast<const WMarcatoreDisegno&>(*d).Stile;
        // Static because FontDisegno and CarattereDi remember styles by address; a local's address
        // could later belong to another style.
        static const WStile predefinito;
        const WStile& stile = s ? *s : predefinito;
        g.setFont(testo ? FontDisegno(stile) : CarattereDi(stile).font);
        g.setPen(l::Colore(stile.Colore));
        // A text item runs in the one direction the line's ordering gave it, whatever the interface's
        // direction: its characters are held to it (an override), so they stand where the layout put
        // them; text that cannot reorder left to right is painted as it is.
        const bool daDestra = testo ? static_cast<const WTestoDisegno&>(*d).DaDestra : stile.DaDestra();
        g.setLayoutDirection(daDestra ? Qt::RightToLeft : Qt::LeftToRight);
        QString q = l::Q(t);
        // In UTF-8 a byte from 0xD6 up can only lead a character from U+0580 on, just before the
        // Hebrew block. Accented Latin such as é (C3 A9) stays below and gets no override.
        if (testo && (daDestra || std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xD6; })))
          q.prepend(QChar(daDestra ? 0x202E : 0x202D));
        // drawText wants the baseline, while Y is the top of the item, hence the ascent.
        g.drawText(QPointF(d->X, d->Y + Ascendente(stile)), q);
        break;
      }
      case WTipoDisegno::Immagine: {
        const auto& im = static_cast<const WImmagineDisegno&>(*d);
        const QRectF q(im.X, im.Y, std::max(0.0, im.L), std::max(0.0, im.A));
        if (const QImage* b = Bitmap(im.Sorgente)) {
          g.setRenderHint(QPainter::SmoothPixmapTransform);
          g.drawImage(q, *b);
          break;
        }
        // The place of an image the document cannot show: a grey frame with its alternative text.
        g.fillRect(q, QColor(0xF0, 0xF1, 0xF3));
        g.setPen(QPen(QColor(0xD8, 0xDB, 0xE0), 1));
        g.setBrush(Qt::NoBrush);
        g.drawRect(q.adjusted(0.5, 0.5, -0.5, -0.5));
        const QString alt = im.Alt ? l::Q(*im.Alt).trimmed() : QString();
        if (!alt.isEmpty() && q.width() > 30 && q.height() > 14) {
          WStile piccolo;
          piccolo.DimensioneFont = 11;
          piccolo.Colore = 0xFF7A808A;
          // Without the save and restore, the clip would also cut the items painted after this
          // one.
          g.save();
          g.setClipRect(q);
          // Made directly, not through the caches, because this style is a local and its address
          // does not last.
          g.setFont(WHtmlView::Misuratore::Carattere(piccolo, false));
          g.setPen(l::Colore(piccolo.Colore));
          g.drawText(QRectF(q.x() + 4, q.y() + 2, std::max(1.0, q.width() - 8), std::max(1.0, q.height() - 4)),
                     Qt::TextWordWrap, alt);
          g.restore();
        }
        break;
      }
    }
  }
}
