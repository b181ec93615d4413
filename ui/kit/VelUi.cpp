/*
 * Builds the widgets, fonts and line texts the windows share, and keeps each window's placement
 * between openings. Pictures come from a table compiled into the program, while colours come from
 * theme keys and from the velRuolo properties that VelTheme's style sheet selects on.
 * ApplicaDirezione sets the application-wide layout direction and default locale; the alignment,
 * mark and date-format helpers read these on each call, so it has to run before they are used and
 * again after a language change. Ricorda restores a window's placement and leaves an event filter
 * on it, which stores the new placement at an accepted close.
 */
#include "ui/kit/VelUi.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLibraryInfo>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTextDocument>
#include <QTranslator>
#include <QVBoxLayout>
#include <QWindow>

#include <cmath>
#include <memory>
#include <string_view>

#include "foundation/app/VelFormatoData.h"
#include "foundation/app/VelRisorsaIncorporata.h"
#include "foundation/app/VelStatoUi.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/WAva.h"
#include "foundation/base/WIsola.h"
#include "ui/logica/VelPiazzamento.h"

extern const VelRisorsaIncorporata VelRisorseImmagini[];
extern const size_t VelNumeroRisorseImmagini;

namespace {

// Looks the name up by a linear, exact and case-sensitive comparison. The view points into the
// built-in table, so nothing is copied; an unknown name gives an empty view, which callers must
// test before decoding.
std::string_view VelUiDati(const std::string& file) {
  for (size_t i = 0; i < VelNumeroRisorseImmagini; ++i)
    if (file == VelRisorseImmagini[i].Nome) return {VelRisorseImmagini[i].Dati, VelRisorseImmagini[i].Lunghezza};
  return {};
}

}  // namespace

// An unknown name and data that Qt cannot decode end in the same exception. The picture is decoded
// anew on each call, so keep the result where it is needed repeatedly.
QPixmap VelUi::Immagine(const std::string& file) {
  const std::string_view d = VelUiDati(file);
  QPixmap p;
  if (d.empty() || !p.loadFromData(reinterpret_cast<const uchar*>(d.data()), static_cast<uint>(d.size())))
    throw VelUiErrore("Immagine dell'applicazione non trovata: " + file, WTipoErrore::NonTrovato);
  return p;
}

// Made once, at the first call, which needs a running application because it creates pixmaps. The
// .ico is optional and skipped when absent or undecodable, but the PNG goes through Immagine and
// raises; the static then stays unset and the next call tries again.
QIcon VelUi::Icona() {
  static const QIcon icona = [] {
    QIcon i;
    const std::string_view d = VelUiDati("velastro.ico");
    QPixmap p;
    if (!d.empty() && p.loadFromData(reinterpret_cast<const uchar*>(d.data()), static_cast<uint>(d.size()), "ICO"))
      i.addPixmap(p);
    i.addPixmap(Immagine("velastro-icon-128.png"));
    return i;
  }();
  return icona;
}

// Pixel sizes are whole numbers: 12.5 becomes 13, and 0.3 rounds to 0 and is raised to 1, since Qt
// rejects a pixel size of zero or less.
QFont VelUi::Carattere(double px, int peso) {
  QFont f = QApplication::font();
  f.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
  f.setWeight(static_cast<QFont::Weight>(peso));
  return f;
}

QLabel* VelUi::Testo(const QString& testo, double px, const char* chiave, int peso) {
  auto* l = new QLabel;
  l->setTextFormat(Qt::PlainText);
  l->setText(testo);
  l->setFont(Carattere(px, peso));
  // Every label starts where the interface reads from, whatever the script of its text: a Latin
  // address in a right-to-left window stays beside its field's name instead of at the far side.
  l->setAlignment(Inizio() | Qt::AlignVCenter);
  if (chiave) WAva::Lega(l, WAvaRuolo::Testo, chiave);
  return l;
}

void VelUi::ACapo(QLabel* l) {
  l->setWordWrap(true);
  // The property marks a label that already has its extra margin, so a second call does not widen
  // it again. The margin is measured with the font of this moment: set the font first. With a
  // space 3 pixels wide, a left margin of 0 becomes 4.
  if (l->layoutDirection() != Qt::RightToLeft || l->property("velACapo").toBool()) return;
  l->setProperty("velACapo", true);
  QMargins m = l->contentsMargins();
  m.setLeft(m.left() + QFontMetrics(l->font()).horizontalAdvance(QLatin1Char(' ')) + 1);
  l->setContentsMargins(m);
}

QString VelUi::Suggerimento(const QString& testo) {
  if (testo.isEmpty()) return testo;
  // The conversion escapes the markup characters and keeps spaces and line breaks. Empty text is
  // returned as it is above, because wrapping it in tags would make a non-empty tooltip.
  return Qt::convertFromPlainText(testo, Qt::WhiteSpacePre);
}

// The widgets passed in become children of the frame through its layouts and are deleted with it.
// The frame itself has no parent yet: the caller must place it or delete it.
QFrame* VelUi::Pannello(const QString& titolo, QWidget* contenuto, QWidget* intestazione) {
  auto* cornice = new QFrame;
  cornice->setProperty("velRuolo", "pannello");
  auto* corpo = new QVBoxLayout(cornice);
  corpo->setContentsMargins(1, 1, 1, 1);  // inside the 1-pixel border
  corpo->setSpacing(0);

  auto* testa = new QWidget;
  auto* riga = new QHBoxLayout(testa);
  riga->setContentsMargins(12, 10, 12, 6);
  riga->setSpacing(0);
  auto* barra = new QFrame;
  barra->setProperty("velRuolo", "barra");
  barra->setFixedSize(3, 14);
  riga->addWidget(barra, 0, Qt::AlignVCenter);
  riga->addSpacing(8);
  auto* t = Testo(titolo, 12, "VelTesto", 600);
  t->setObjectName("velTitoloPannello");
  riga->addWidget(t, 1, Qt::AlignVCenter);
  if (intestazione) riga->addWidget(intestazione, 0, Qt::AlignRight | Qt::AlignVCenter);

  corpo->addWidget(testa);
  if (contenuto) corpo->addWidget(contenuto, 1);
  return cornice;
}

QPushButton* VelUi::PulsantePrincipale(const QString& testo, std::function<void()> clic) {
  auto* b = new QPushButton(testo);
  b->setProperty("velRuolo", "principale");
  b->setCursor(Qt::PointingHandCursor);
  b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);  // aligned left, not stretched
  WAva::OnClick(b, std::move(clic));
  return b;
}

// The direction is set first because FoglioStile reads it further down to decide on its
// right-to-left rule.
void VelUi::ApplicaDirezione() {
  const std::string lingua = WTranslate::Lingua();
  QApplication::setLayoutDirection(lingua == "ar" ? Qt::RightToLeft : Qt::LeftToRight);
  // Dates, numbers and upper-casing of the widgets follow the interface language too.
  QLocale::setDefault(QLocale(QString::fromLatin1(WTranslate::Cultura().getName())));
  // The toolkit's own texts are written in English: any other language takes Qt's catalogue.
  static QTranslator* qt = nullptr;
  if (!QCoreApplication::instance()) return;
  // The style sheet has a rule of its own for right-to-left layouts.
  if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()); app && !app->styleSheet().isEmpty()) {
    const QString foglio = VelTheme::FoglioStile(VelTheme::Scuro());
    // Setting a style sheet restyles every widget, so it is skipped when the direction change left
    // the text the same.
    if (foglio != app->styleSheet()) app->setStyleSheet(foglio);
  }
  // The previous catalogue goes before the new one is looked for, so a language without a
  // catalogue falls back to the toolkit's English and not to the language before.
  if (qt) {
    QCoreApplication::removeTranslator(qt);
    delete qt;
    qt = nullptr;
  }
  if (lingua == "en") return;
  auto catalogo = std::make_unique<QTranslator>();
  // For example "zh-Hans" loads qtbase_zh_CN and "ar" loads qtbase_ar.
  const QString nome = QStringLiteral("qtbase_") + (lingua == "zh-Hans" ? QStringLiteral("zh_CN") : QString::fromStdString(lingua));
  if (!catalogo->load(nome, QLibraryInfo::path(QLibraryInfo::TranslationsPath))) return;
  QCoreApplication::installTranslator(catalogo.get());
  // Installing does not hand over ownership: the static pointer keeps the translator alive until
  // the next language change.
  qt = catalogo.release();
}

Qt::Alignment VelUi::Inizio() {
  // Without AlignAbsolute Qt would mirror the alignment in a right-to-left widget and turn
  // AlignRight back to the left.
  return Qt::AlignAbsolute | (QGuiApplication::layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft);
}

std::string_view VelUi::Verso() { return QGuiApplication::isRightToLeft() ? "\u200F" : "\u200E"; }

QString VelUi::NomeEDimensione(const std::string& nome, const std::string& dimensione) {
  return QString::fromStdString(std::string(Verso()) + velisola::Isola(nome) + "  ·  " + velisola::Isola(dimensione));
}

QString VelUi::NomeEIndirizzo(const std::string& nome, const std::string& indirizzo) {
  std::string r(Verso());
  if (!nome.empty()) r += velisola::Isola(nome) + " <";
  r += velisola::Isola(indirizzo);
  if (!nome.empty()) r += ">";
  return QString::fromStdString(r);
}

void VelUi::AllineaAlVerso(QPlainTextEdit* e) {
  QTextOption o = e->document()->defaultTextOption();
  o.setTextDirection(Qt::LayoutDirectionAuto);
  o.setAlignment(Qt::AlignAbsolute | (QGuiApplication::isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft));
  e->document()->setDefaultTextOption(o);
}

QString VelUi::FormatoBreve(bool conOra) {
  // Asked for by every date cell the message list paints: made once per culture.
  struct Formati {
    QString cultura, data, dataOra;
  };
  thread_local Formati f;
  const QLocale l;
  // The locale's name is the cache key, so a new default locale refreshes both formats at the next
  // call; the empty test covers a thread's first call.
  if (f.cultura != l.name() || f.data.isEmpty()) {
    auto pieno = [](const QString& x) { return QString::fromStdString(velformatodata::AnnoPieno(x.toStdString(), "yyyy")); };
    f = {l.name(), pieno(l.dateFormat(QLocale::ShortFormat)), pieno(l.dateTimeFormat(QLocale::ShortFormat))};
  }
  return conOra ? f.dataOra : f.data;
}

QString VelUi::Maiuscolo(const QString& testo) {
  return QLocale(QString::fromLatin1(WTranslate::Cultura().getName())).toUpper(testo);
}

namespace {

// Watches a window's closing: runs the window's own handling first, and stores the placement only
// when the closing went ahead.
class VelUiMemoria final : public QObject {
 public:
  // The window is the parent, so the filter is deleted with it.
  VelUiMemoria(QWidget* f, std::string chiave, VelStatoUi& stato)
      : QObject(f), finestra_(f), chiave_(std::move(chiave)), stato_(stato) {}

  bool eventFilter(QObject* o, QEvent* e) override {
    // While the window's handler runs, a nested close passes through unfiltered; only the outer
    // one decides about storing.
    if (o != finestra_ || e->type() != QEvent::Close || inCorso_) return false;
    inCorso_ = true;
    // The window's own close handler (which may cancel), then the decision.
    const bool gestito = static_cast<QObject*>(finestra_)->event(e);
    inCorso_ = false;
    if (e->isAccepted()) Salva();
    (void)gestito;
    return true;  // handled here: the application must not deliver it a second time
  }

 private:
  // Minimised is tested first, so a window both maximised and minimised counts as minimised.
  // Position and size are the pair that move and resize take back in Ricorda.
  void Salva() {
    VelChiusuraFinestra c;
    const Qt::WindowStates s = finestra_->windowState();
    c.Stato = (s & Qt::WindowMinimized)   ? VelStatoFinestra::Minimizzata
              : (s & Qt::WindowMaximized) ? VelStatoFinestra::Massimizzata
                                          : VelStatoFinestra::Normale;
    // Normal: where the window is and its size. Maximised or minimised: its normal placement (the
    // size it was given), used only when nothing was stored before.
    const QRect r = c.Stato == VelStatoFinestra::Normale || !finestra_->normalGeometry().isValid()
                        ? QRect(finestra_->pos(), finestra_->size())
                        : finestra_->normalGeometry();
    c.X = r.x();
    c.Y = r.y();
    c.L = r.width();
    c.A = r.height();
    std::optional<VelFinestra> salvata;
    if (const VelFinestra* f = stato_.Finestre.Trova(chiave_)) salvata = *f;
    stato_.Finestre.Imposta(chiave_, VelPiazzamento::DaSalvare(c, salvata));
  }

  QWidget* finestra_;
  std::string chiave_;
  VelStatoUi& stato_;
  bool inCorso_ = false;
};

}  // namespace

// Set the window's minimum size before calling, as it is read here. Call it once per window, since
// each call adds another filter.
void VelUi::Ricorda(QWidget* finestra, const std::string& chiave, VelStatoUi& stato) {
  std::optional<VelFinestra> salvata;
  if (const VelFinestra* f = stato.Finestre.Trova(chiave)) salvata = *f;
  std::vector<VelRettangolo> schermi;
  for (QScreen* s : QGuiApplication::screens()) {
    const QRect r = s->availableGeometry();
    const double k = s->devicePixelRatio();
    // Qt reports screens in device-independent pixels; these are scaled to physical ones, so 1920
    // by 1040 at a ratio of 1.5 becomes 2880 by 1560.
    schermi.push_back({static_cast<int32_t>(r.x() * k), static_cast<int32_t>(r.y() * k),
                       static_cast<int32_t>(r.width() * k), static_cast<int32_t>(r.height() * k)});
  }
  QScreen* primario = QGuiApplication::primaryScreen();
  const double scala = primario ? primario->devicePixelRatio() : 1.0;
  if (auto p = VelPiazzamento::Ripristina(salvata, schermi, scala, finestra->minimumWidth(),
                                          finestra->minimumHeight())) {
    finestra->move(p->X, p->Y);
    finestra->resize(static_cast<int>(std::lround(p->L)), static_cast<int>(std::lround(p->A)));
    // Maximising comes after move and resize, so the window has a normal placement to return to.
    if (p->Massimizzata) finestra->setWindowState(finestra->windowState() | Qt::WindowMaximized);
  }
  finestra->installEventFilter(new VelUiMemoria(finestra, chiave, stato));
}
