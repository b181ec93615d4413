#include "ui/html/WHtmlView.h"

#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QFontMetricsF>
#include <QImageReader>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTextDocument>
#include <QScreen>
#include <QThreadPool>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace {

// A document of this many nodes gets its first screen painted before the rest is laid out.
constexpr size_t WHtmlViewNodiGrandi = 20'000;
// Faces kept by the measurer: a document rarely uses more than a few dozen.
constexpr size_t WHtmlViewFacceMassime = 4096;

QColor WHtmlViewColore(uint32_t argb) { return QColor::fromRgba(argb); }

QString WHtmlViewQ(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

const QStringList& WHtmlViewSerif() {
  static const QStringList f{"Georgia", "Times New Roman", "serif"};
  return f;
}

const QStringList& WHtmlViewMono() {
  static const QStringList f{"Cascadia Mono", "Consolas", "Menlo", "DejaVu Sans Mono", "monospace"};
  return f;
}

}  // namespace

// ---- measurer ----

QFont WHtmlView::Misuratore::Carattere(const WStile& stile, bool decorazioni) {
  QFont f = QApplication::font();
  // After a mail's own faces, the interface's fallbacks: the fonts of the scripts those lack, in
  // the order the interface language prefers (Japanese or Chinese forms of the same characters).
  QStringList riserva = f.families();
  if (!riserva.isEmpty()) riserva.removeFirst();
  if (stile.Monospazio || stile.Famiglia == "mono") {
    f.setFamilies(WHtmlViewMono() + riserva);
    f.setStyleHint(QFont::Monospace);
  } else if (stile.Famiglia == "serif") {
    f.setFamilies(WHtmlViewSerif() + riserva);
    f.setStyleHint(QFont::Serif);
  }
  // Sizes are device-independent pixels (96 to the inch).
  const double px = std::isfinite(stile.DimensioneFont) && stile.DimensioneFont > 0 ? stile.DimensioneFont : 14;
  f.setPointSizeF(std::min(px, 2000.0) * 0.75);
  f.setWeight(stile.Grassetto ? QFont::Bold : QFont::Normal);
  f.setItalic(stile.Corsivo);
  f.setStretch(QFont::Unstretched);
  if (decorazioni) {
    f.setUnderline(stile.Sottolineato);
    f.setStrikeOut(stile.Barrato);
  }
  return f;
}

const WHtmlView::Misuratore::Faccia* WHtmlView::Misuratore::FacciaDi(const WStile& stile) {
  if (&stile == ultimoStile_) return ultimaFaccia_;
  // What Carattere makes of the style, without making the font.
  const double px = std::isfinite(stile.DimensioneFont) && stile.DimensioneFont > 0 ? stile.DimensioneFont : 14;
  const int famiglia = stile.Monospazio || stile.Famiglia == "mono" ? 2 : stile.Famiglia == "serif" ? 1 : 0;
  const auto chiave = std::make_tuple(std::min(px, 2000.0), famiglia, stile.Grassetto ? 1 : 0, stile.Corsivo ? 1 : 0);
  const Faccia* f = nullptr;
  if (auto it = perValori_.find(chiave); it != perValori_.end()) {
    f = facce_[it->second].get();
  } else if (facce_.size() < WHtmlViewFacceMassime) {
    const auto numero = static_cast<uint32_t>(facce_.size());
    QFontMetricsF metriche(Carattere(stile, false), &vista_);
    const double ascendente = metriche.ascent();
    facce_.push_back(std::make_unique<Faccia>(Faccia{numero, std::move(metriche), ascendente}));
    perValori_.emplace(chiave, numero);
    f = facce_.back().get();
  }
  ultimoStile_ = &stile;
  ultimaFaccia_ = f;
  return f;
}

double WHtmlView::Misuratore::Larghezza(std::string_view testo, const WStile& stile) {
  const Faccia* f = FacciaDi(stile);
  if (!f) return QFontMetricsF(Carattere(stile, false), &vista_).horizontalAdvance(WHtmlViewQ(testo));
  if (const double* l = larghezze_.Trova(f->Numero, testo)) return *l;
  const double l = f->Metriche.horizontalAdvance(WHtmlViewQ(testo));
  larghezze_.Metti(f->Numero, testo, l);
  return l;
}

double WHtmlView::Misuratore::Ascendente(const WStile& stile) {
  if (const Faccia* f = FacciaDi(stile)) return f->Ascendente;
  return QFontMetricsF(Carattere(stile, false), &vista_).ascent();
}

// One decoder thread for every view: large images are decoded one after the other, so that at most
// one full-size picture is in memory at a time while it is scaled down.
static QThreadPool& WHtmlViewCoda() {
  static QThreadPool* coda = [] {
    auto* c = new QThreadPool;
    c->setMaxThreadCount(1);
    // No decode outlives the application object: what is queued is dropped, the running one ends.
    qAddPostRoutine([] {
      coda->clear();
      coda->waitForDone();
    });
    return c;
  }();
  return *coda;
}

// The picture of the bytes, scaled down to `dimensione` when that is smaller than the image;
// null when the bytes are no image.
static QImage WHtmlViewDecodifica(const std::string& byte, QSize dimensione) {
  QByteArray dati = QByteArray::fromRawData(byte.data(), static_cast<qsizetype>(byte.size()));
  QBuffer buffer(&dati);
  buffer.open(QIODevice::ReadOnly);
  QImageReader lettore(&buffer);
  const QSize propria = lettore.size();
  if (dimensione.isValid() && propria.isValid() &&
      (dimensione.width() < propria.width() || dimensione.height() < propria.height()))
    lettore.setScaledSize(dimensione);
  QImage q;
  if (!lettore.read(&q)) return {};
  return q;
}

WHtmlView::Misuratore::Voce& WHtmlView::Misuratore::VoceDi(std::string_view sorgente) {
  std::string chiave(sorgente);
  auto it = immagini_.find(chiave);
  if (it != immagini_.end()) return it->second;
  Voce v;
  if (auto byte = WHtmlSorgenti::Byte(sorgente, vista_.RemoteConsentite, vista_.DatiImmagine)) {
    QByteArray dati = QByteArray::fromRawData(byte->data(), static_cast<qsizetype>(byte->size()));
    QBuffer buffer(&dati);
    buffer.open(QIODevice::ReadOnly);
    // The header only: a hostile image may claim a huge size, and what it claims is booked.
    const QSize dichiarata = QImageReader(&buffer).size();
    if (dichiarata.isValid() && !dichiarata.isEmpty()) {
      switch (Budget.Ammetti(dichiarata.width(), dichiarata.height(), static_cast<int64_t>(byte->size()))) {
        case WBudgetImmagini::Esito::Ammessa:
          v.Dichiarata = dichiarata;
          v.Byte = std::make_shared<const std::string>(std::move(*byte));
          break;
        case WBudgetImmagini::Esito::OltreBudget:
          v.Dichiarata = dichiarata;
          v.OltreBudget = true;
          break;
        case WBudgetImmagini::Esito::Enorme:
          break;
      }
    }
  }
  return immagini_.emplace(std::move(chiave), std::move(v)).first->second;
}

const QImage* WHtmlView::Misuratore::Bitmap(std::string_view sorgente, QSize voluta) {
  Voce& v = VoceDi(sorgente);
  if (!v.Byte) return v.Bitmap ? &*v.Bitmap : nullptr;
  // The box in device pixels, never beyond the image's own size.
  QSize obiettivo = v.Dichiarata;
  if (voluta.isValid() && !voluta.isEmpty())
    obiettivo = QSize(std::min(voluta.width(), v.Dichiarata.width()), std::min(voluta.height(), v.Dichiarata.height()));
  if (v.Bitmap && v.Bitmap->width() >= obiettivo.width() && v.Bitmap->height() >= obiettivo.height()) return &*v.Bitmap;
  if (static_cast<int64_t>(v.Dichiarata.width()) * v.Dichiarata.height() <= PixelSubito) {
    QImage q = WHtmlViewDecodifica(*v.Byte, v.Dichiarata);
    if (q.isNull()) {
      v.Byte.reset();  // no image: a placeholder from now on
      return nullptr;
    }
    v.Bitmap = std::move(q);
    return &*v.Bitmap;
  }
  if (!v.InCorso.isValid() || v.InCorso.width() < obiettivo.width() || v.InCorso.height() < obiettivo.height()) {
    if (!v.InCorso.isValid()) ++inCorso_;
    v.InCorso = obiettivo;
    std::weak_ptr<WHtmlView::Ritorno> ritorno = vista_.ritorno_;
    auto byte = v.Byte;
    const uint64_t generazione = generazione_;
    WHtmlViewCoda().start([ritorno, byte, obiettivo, generazione, chiave = std::string(sorgente)]() mutable {
      if (ritorno.expired()) return;
      QImage q = WHtmlViewDecodifica(*byte, obiettivo);
      QCoreApplication* app = QCoreApplication::instance();
      if (!app || ritorno.expired()) return;
      QMetaObject::invokeMethod(
          app,
          [ritorno, generazione, chiave = std::move(chiave), obiettivo, q = std::move(q)]() mutable {
            if (auto r = ritorno.lock()) r->Vista->misuratore_.Arrivata(generazione, chiave, obiettivo, std::move(q));
          },
          Qt::QueuedConnection);
    });
  }
  return v.Bitmap ? &*v.Bitmap : nullptr;
}

void WHtmlView::Misuratore::Arrivata(uint64_t generazione, const std::string& chiave, QSize dimensione, QImage immagine) {
  if (generazione != generazione_) return;  // decoded for a document or layout no longer shown
  auto it = immagini_.find(chiave);
  if (it == immagini_.end()) return;
  Voce& v = it->second;
  if (v.InCorso != dimensione) return;  // a larger box was asked meanwhile: its decode follows
  v.InCorso = QSize();
  --inCorso_;
  if (immagine.isNull()) {
    v.Byte.reset();
    v.Bitmap.reset();
  } else {
    v.Bitmap = std::move(immagine);
  }
  vista_.update();
}

WMisuraImmagine WHtmlView::Misuratore::Immagine(std::string_view sorgente) {
  const Voce& v = VoceDi(sorgente);
  if (!v.Dichiarata.isValid()) return {};
  return {true, static_cast<double>(v.Dichiarata.width()), static_cast<double>(v.Dichiarata.height())};
}

void WHtmlView::Misuratore::Svuota() {
  ultimoStile_ = nullptr;
  ultimaFaccia_ = nullptr;
  perValori_.clear();
  facce_.clear();
  larghezze_.Svuota();
  immagini_.clear();
  Budget.Azzera();
  ++generazione_;
  inCorso_ = 0;
}

// ---- view ----

WHtmlView::WHtmlView(QWidget* padre) : QWidget(padre) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
}

WHtmlView::~WHtmlView() = default;

void WHtmlView::ImpostaHtml(std::optional<std::string> html) {
  html_ = std::move(html);
  impaginato_.reset();  // its items point into the old styles
  pezzi_.clear();
  linkSotto_ = nullptr;
  documento_ = std::make_unique<WHtmlDocumento>(WHtmlParser::Analizza(html_ ? *html_ : std::string()));
  WStile radice;
  radice.Display = WDisplay::Blocco;
  radice.DimensioneFont = 14;
  radice.Colore = 0xFF202020;
  stili_ = std::make_unique<WMappaStili>(WCss::Calcola(*documento_, radice));
  ancora_.reset();
  fuoco_.reset();
  nuovo_ = true;
  Ricarica();
}

void WHtmlView::Ricarica() {
  misuratore_.Svuota();
  memoria_.Svuota();
  impaginato_.reset();
  pezzi_.clear();
  linkSotto_ = nullptr;
  ultimaLarghezza_ = -1;
  if (allarga_ && minimumWidth() != 0) setMinimumWidth(0);
  // A view its owner has hidden waits until it is shown: its width may well change by then.
  const bool nascosta = isHidden() && testAttribute(Qt::WA_WState_ExplicitShowHide);
  if (width() > 0 && !nascosta) ImpaginaVista(width());
  updateGeometry();
  update();
}

void WHtmlView::Impagina(double larghezza) {
  if (!std::isfinite(larghezza)) larghezza = 800;
  if (!documento_ || !stili_) {
    impaginato_.reset();
    pezzi_.clear();
    return;
  }
  if (impaginato_ && impaginato_->Completo && std::fabs(ultimaLarghezza_ - larghezza) < 0.5) return;
  nuovo_ = false;
  impaginato_ = std::make_unique<WHtmlImpaginato>(
      WHtmlLayout::Impagina(*documento_, *stili_, misuratore_, larghezza, 12, &memoria_));
  pezzi_ = WHtmlSelezione::Pezzi(*impaginato_);
  linkSotto_ = nullptr;
  ultimaLarghezza_ = larghezza;
  ancora_.reset();
  fuoco_.reset();
  AdattaAltezza();
}

void WHtmlView::ImpaginaVista(double larghezza) {
  if (!std::isfinite(larghezza)) larghezza = 800;
  // Only a view on its way to the screen gets a first paint; until the whole layout is there (a
  // scroll bar showing up may narrow the view first).
  const bool aVista = !isHidden() && window()->isVisible();
  const bool grande = aVista && (nuovo_ || (impaginato_ && !impaginato_->Completo)) && documento_ && stili_ &&
                      documento_->NumeroNodi >= WHtmlViewNodiGrandi;
  if (!grande) {
    Impagina(larghezza);
    return;
  }
  // A first screen at this width stays until the whole layout comes from the event loop.
  if (impaginato_ && std::fabs(ultimaLarghezza_ - larghezza) < 0.5) return;
  // Enough for any screen the view opens on (it opens scrolled to its top), with some room below.
  const QScreen* schermo = screen();
  const double fino = std::max(schermo ? schermo->geometry().height() : 1200, window() ? window()->height() : 0) + 200.0;
  nuovo_ = false;
  impaginato_ = std::make_unique<WHtmlImpaginato>(
      WHtmlLayout::Impagina(*documento_, *stili_, misuratore_, larghezza, 12, &memoria_, fino));
  pezzi_ = WHtmlSelezione::Pezzi(*impaginato_);
  linkSotto_ = nullptr;
  ultimaLarghezza_ = larghezza;
  ancora_.reset();
  fuoco_.reset();
  AdattaAltezza();
  // The rest is laid out once the first screen has been painted (see paintEvent), or by Impagina.
}

void WHtmlView::Completa() {
  if (!impaginato_ || impaginato_->Completo) return;
  // The part laid out so far is the head of the whole layout: a selection made in it stays.
  const auto ancora = ancora_, fuoco = fuoco_;
  Impagina(ultimaLarghezza_);
  ancora_ = ancora;
  fuoco_ = fuoco;
  update();
}

void WHtmlView::AdattaAltezza() {
  // In a scroll area the view is as tall as its document.
  const int h = impaginato_ ? static_cast<int>(std::ceil(std::min(impaginato_->Altezza, 16'000'000.0))) : 0;
  if (minimumHeight() != h) setMinimumHeight(h);
  // Wider than the width it was laid out at: the content does not wrap (fixed widths), so the view
  // keeps at least that width until the next document; never narrower, or it would swing between
  // the two widths.
  if (allarga_ && impaginato_ && impaginato_->Larghezza > ultimaLarghezza_ + 0.5) {
    const int l = static_cast<int>(std::ceil(std::min(impaginato_->Larghezza, 1'000'000.0)));
    if (l > minimumWidth()) setMinimumWidth(l);
  }
}

void WHtmlView::AllargaAlContenuto(bool si) {
  allarga_ = si;
  if (!si) setMinimumWidth(0);
  else AdattaAltezza();
}

QSize WHtmlView::sizeHint() const {
  if (!impaginato_) {
    if (!documento_) return {0, 0};
    const_cast<WHtmlView*>(this)->ImpaginaVista(ultimaLarghezza_ > 0 ? ultimaLarghezza_ : width() > 0 ? width() : 800);
  }
  if (!impaginato_) return {0, 0};
  const double l = std::min(ultimaLarghezza_, impaginato_->Larghezza);
  return {static_cast<int>(std::ceil(l)), static_cast<int>(std::ceil(std::min(impaginato_->Altezza, 16'000'000.0)))};
}

void WHtmlView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  ImpaginaVista(width());
}

void WHtmlView::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!impaginato_ && width() > 0) ImpaginaVista(width());
}

std::vector<std::string> WHtmlView::SorgentiRemote() const {
  if (!documento_) return {};
  return WHtmlParser::ImmaginiRemote(*documento_);
}

bool WHtmlView::HaSelezione() const { return ancora_ && fuoco_ && !(*ancora_ == *fuoco_); }

std::string WHtmlView::TestoSelezionato() const {
  if (!ancora_ || !fuoco_) return {};
  return WHtmlSelezione::Testo(pezzi_, *ancora_, *fuoco_);
}

void WHtmlView::SelezionaTutto() {
  if (pezzi_.empty()) return;
  auto [a, b] = WHtmlSelezione::Tutto(pezzi_);
  ancora_ = a;
  fuoco_ = b;
  update();
}

void WHtmlView::CopiaAsync() {
  const std::string t = TestoSelezionato();
  if (t.empty()) return;
  if (QClipboard* c = QGuiApplication::clipboard()) c->setText(WHtmlViewQ(t));
}

const WLinkArea* WHtmlView::LinkIn(double x, double y) const {
  if (!impaginato_) return nullptr;
  for (const auto& a : impaginato_->Aree)
    if (x >= a.X && x <= a.X + a.L && y >= a.Y && y <= a.Y + a.A) return &a;
  return nullptr;
}

void WHtmlView::Lati(QPainter& g, const WRettangoloDisegno& r) const {
  const double m = r.Spessore / 2;
  const QRectF q(r.X + m, r.Y + m, std::max(0.0, r.L - r.Spessore), std::max(0.0, r.A - r.Spessore));
  if (r.Lati & 1) g.drawLine(q.topLeft(), q.topRight());
  if (r.Lati & 2) g.drawLine(q.topRight(), q.bottomRight());
  if (r.Lati & 4) g.drawLine(q.bottomLeft(), q.bottomRight());
  if (r.Lati & 8) g.drawLine(q.topLeft(), q.bottomLeft());
}

void WHtmlView::paintEvent(QPaintEvent* evento) {
  QPainter g(this);
  // Only the rows being exposed are drawn (a long document in a scroll area repaints a viewport's
  // height at a time); a few pixels of slack keep descenders and strokes that overhang their box.
  const QRect esposta = evento->rect();
  const double sopra = esposta.top() - 4.0, sotto = esposta.bottom() + 5.0;
  if (!impaginato_) {
    g.fillRect(rect(), Qt::white);
    return;
  }
  if (!impaginato_->Completo && !completaPendente_) {
    completaPendente_ = true;
    QTimer::singleShot(0, this, [this] {
      completaPendente_ = false;
      Completa();
    });
  }
  g.fillRect(rect(), impaginato_->Sfondo ? WHtmlViewColore(*impaginato_->Sfondo) : QColor(Qt::white));
  g.setRenderHint(QPainter::TextAntialiasing);
  for (const auto& d : impaginato_->Disegni) {
    if (d->Y > sotto || d->Y + std::max(0.0, d->A) < sopra) continue;
    switch (d->Tipo) {
      case WTipoDisegno::Rettangolo: {
        const auto& r = static_cast<const WRettangoloDisegno&>(*d);
        const QRectF q(r.X, r.Y, std::max(0.0, r.L), std::max(0.0, r.A));
        if (r.Spessore <= 0) {
          g.fillRect(q, WHtmlViewColore(r.Colore));
        } else {
          g.setPen(QPen(WHtmlViewColore(r.Colore), r.Spessore, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
          g.setBrush(Qt::NoBrush);
          if (r.Lati == 15) {
            const double m = r.Spessore / 2;
            g.drawRect(q.adjusted(m, m, -m, -m));
          } else {
            Lati(g, r);
          }
        }
        break;
      }
      case WTipoDisegno::Testo:
      case WTipoDisegno::Marcatore: {
        const bool testo = d->Tipo == WTipoDisegno::Testo;
        const std::string& t = testo ? static_cast<const WTestoDisegno&>(*d).Testo
                                     : static_cast<const WMarcatoreDisegno&>(*d).Testo;
        const WStile* s = testo ? static_cast<const WTestoDisegno&>(*d).Stile
                                : static_cast<const WMarcatoreDisegno&>(*d).Stile;
        static const WStile predefinito;
        const WStile& stile = s ? *s : predefinito;
        g.setFont(Misuratore::Carattere(stile, testo));
        g.setPen(WHtmlViewColore(stile.Colore));
        // A text item runs in the one direction the line's ordering gave it, whatever the interface's
        // direction: its characters are held to it (an override), so they stand where the layout put
        // them; text that cannot reorder left to right is painted as it is.
        const bool daDestra = testo ? static_cast<const WTestoDisegno&>(*d).DaDestra : stile.DaDestra();
        g.setLayoutDirection(daDestra ? Qt::RightToLeft : Qt::LeftToRight);
        QString q = WHtmlViewQ(t);
        if (testo && (daDestra || std::any_of(t.begin(), t.end(), [](char c) { return static_cast<unsigned char>(c) >= 0xD6; })))
          q.prepend(QChar(daDestra ? 0x202E : 0x202D));
        g.drawText(QPointF(d->X, d->Y + misuratore_.Ascendente(stile)), q);
        break;
      }
      case WTipoDisegno::Immagine: {
        const auto& im = static_cast<const WImmagineDisegno&>(*d);
        const QRectF q(im.X, im.Y, std::max(0.0, im.L), std::max(0.0, im.A));
        const double dpr = devicePixelRatioF() > 0 ? devicePixelRatioF() : 1.0;
        const QSize voluta(static_cast<int>(std::ceil(q.width() * dpr)), static_cast<int>(std::ceil(q.height() * dpr)));
        if (const QImage* b = misuratore_.Bitmap(im.Sorgente, voluta)) {
          g.setRenderHint(QPainter::SmoothPixmapTransform);
          g.drawImage(q, *b);
          break;
        }
        g.fillRect(q, QColor(0xF0, 0xF1, 0xF3));
        g.setPen(QPen(QColor(0xD8, 0xDB, 0xE0), 1));
        g.setBrush(Qt::NoBrush);
        g.drawRect(q.adjusted(0.5, 0.5, -0.5, -0.5));
        const QString alt = im.Alt ? WHtmlViewQ(*im.Alt).trimmed() : QString();
        if (!alt.isEmpty() && q.width() > 30 && q.height() > 14) {
          WStile piccolo;
          piccolo.DimensioneFont = 11;
          piccolo.Colore = 0xFF7A808A;
          g.save();
          g.setClipRect(q);
          g.setFont(Misuratore::Carattere(piccolo, false));
          g.setPen(WHtmlViewColore(piccolo.Colore));
          g.drawText(QRectF(q.x() + 4, q.y() + 2, std::max(1.0, q.width() - 8), std::max(1.0, q.height() - 4)),
                     Qt::TextWordWrap, alt);
          g.restore();
        }
        break;
      }
    }
  }
  if (HaSelezione()) {
    static const QColor selezione(0x33, 0x88, 0xFF, 0x60);
    for (const auto& r : WHtmlSelezione::Riquadri(pezzi_, *ancora_, *fuoco_, misuratore_))
      g.fillRect(QRectF(r.X, r.Y, r.L, r.A), selezione);
  }
}

void WHtmlView::keyPressEvent(QKeyEvent* e) {
  const bool comando = e->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
  if (comando && e->key() == Qt::Key_C && HaSelezione()) {
    CopiaAsync();
    e->accept();
    return;
  }
  if (comando && e->key() == Qt::Key_A) {
    SelezionaTutto();
    e->accept();
    return;
  }
  e->ignore();
}

void WHtmlView::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(e);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  puntoPressione_ = e->position();
  premutoSuLink_ = LinkIn(puntoPressione_.x(), puntoPressione_.y()) != nullptr;
  const auto p = WHtmlSelezione::Punto(pezzi_, misuratore_, puntoPressione_.x(), puntoPressione_.y());
  ancora_ = p;
  fuoco_ = p;
  trascina_ = true;  // the widget keeps the mouse while a button is held
  update();
  e->accept();
}

void WHtmlView::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    QWidget::mouseDoubleClickEvent(e);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  puntoPressione_ = e->position();
  premutoSuLink_ = LinkIn(puntoPressione_.x(), puntoPressione_.y()) != nullptr;
  const auto p = WHtmlSelezione::Punto(pezzi_, misuratore_, puntoPressione_.x(), puntoPressione_.y());
  if (p) {
    auto [a, b] = WHtmlSelezione::Parola(pezzi_, *p);
    ancora_ = a;
    fuoco_ = b;
    trascina_ = false;
  } else {
    ancora_ = p;
    fuoco_ = p;
    trascina_ = true;
  }
  update();
  e->accept();
}

void WHtmlView::mouseMoveEvent(QMouseEvent* e) {
  const QPointF pos = e->position();
  if (trascina_) {
    if (auto p = WHtmlSelezione::Punto(pezzi_, misuratore_, pos.x(), pos.y())) fuoco_ = p;
    update();
    setCursor(Qt::IBeamCursor);
    return;
  }
  const WLinkArea* l = LinkIn(pos.x(), pos.y());
  if (l == linkSotto_) return;
  linkSotto_ = l;
  if (l) {
    setCursor(Qt::PointingHandCursor);
    // As written: a target that starts with a tag would otherwise be drawn as rich text, showing
    // another address than the one the link leads to.
    setToolTip(Qt::convertFromPlainText(WHtmlViewQ(l->Href), Qt::WhiteSpacePre));
  } else {
    unsetCursor();
    setToolTip(QString());
  }
}

void WHtmlView::mouseReleaseEvent(QMouseEvent* e) {
  QWidget::mouseReleaseEvent(e);
  if (!trascina_) return;
  trascina_ = false;
  const QPointF pos = e->position();
  if (std::fabs(pos.x() - puntoPressione_.x()) < 4 && std::fabs(pos.y() - puntoPressione_.y()) < 4) {
    ancora_.reset();
    fuoco_.reset();
    update();
    if (premutoSuLink_) {
      if (const WLinkArea* l = LinkIn(pos.x(), pos.y())) {
        // Copies: a handler may set a new document, which frees the layout's link areas.
        const std::string href = l->Href, testo = l->Testo;
        LinkCliccato.Solleva(href, testo, pos.x(), pos.y());
      }
    }
  }
  e->accept();
}
