/*
 * Lays out a dialog of fixed size in its constructor and ties three buttons to opening the manual,
 * showing the keyboard shortcuts and closing. The two openers in apritore_ are completed before
 * any button exists, so the handler that uses them needs no test. The shortcut list is a second
 * dialog, a child of the first, sized to its contents and deleted through its own finished signal.
 * The title widget and the list dialog are local to this source.
 */
#include "ui/windows/AboutWindow.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

#include "foundation/app/VelApri.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/VelManuale.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelTastiQt.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "foundation/base/WIsola.h"

namespace {

// The product name painted with the logo gradient.
class AboutWindowTitolo final : public QWidget {
 public:
  explicit AboutWindowTitolo(const QString& testo) : testo_(testo) {
    font_ = VelUi::Carattere(28, 300);
    font_.setLetterSpacing(QFont::AbsoluteSpacing, 6);
    const QFontMetricsF m(font_);
    // The 2 extra pixels leave one on each side, since paintEvent starts the text at x = 1: an
    // advance of 180.3 gives a width of 181 + 2 = 183. Rounding up keeps the last glyph from being
    // cut.
    setFixedSize(static_cast<int>(std::ceil(m.horizontalAdvance(testo_))) + 2, static_cast<int>(std::ceil(m.height())));
    setAccessibleName(testo_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter g(this);
    g.setRenderHint(QPainter::Antialiasing);
    QPainterPath p;
    // addText takes the left end of the baseline, not a top corner, hence the ascent as y; with 0
    // the glyphs would lie above the widget. As a path, the text can be filled with the gradient
    // across all its letters.
    p.addText(QPointF(1, QFontMetricsF(font_).ascent()), font_, testo_);
    g.fillPath(p, VelTheme::SfumaturaLogo());
  }

 private:
  QString testo_;
  QFont font_;
};

// The shortcut list: Escape (the close gesture) closes it.
class AboutWindowTasti final : public QDialog {
 public:
  explicit AboutWindowTasti(QWidget* proprietario) : QDialog(proprietario) {
    const QString titolo = VelQ(WTranslate::T("TastiRapidi", "Tasti rapidi"));
    setWindowTitle(titolo);
    setWindowIcon(VelUi::Icona());
    setWindowModality(Qt::WindowModal);
    WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");
    auto* esterno = new QVBoxLayout(this);
    esterno->setContentsMargins(12, 12, 12, 12);
    auto* corpo = new QWidget;
    auto* pila = new QVBoxLayout(corpo);
    pila->setContentsMargins(0, 0, 0, 0);
    pila->setSpacing(0);
    auto* griglia = new QWidget;
    griglia->setObjectName("velTasti");
    auto* g = new QGridLayout(griglia);
    g->setContentsMargins(18, 4, 18, 8);
    g->setHorizontalSpacing(0);
    g->setVerticalSpacing(0);
    // Columns 1 and 3 hold no widget and serve as gaps of 16 pixels; the texts go in 0, 2 and 4,
    // and column 2, the action, takes the spare width.
    g->setColumnMinimumWidth(1, 16);
    g->setColumnMinimumWidth(3, 16);
    g->setColumnStretch(2, 1);
    int riga = 0;
    for (const auto& t : VelTasti::Tasti()) {
      // Captures riga by reference, so it must run before the increment at the end of the pass;
      // the action in the first row is named velTasto0_2.
      auto cella = [&](QLabel* l, int colonna) {
        l->setContentsMargins(0, 3, 0, 3);
        l->setObjectName(QStringLiteral("velTasto%1_%2").arg(riga).arg(colonna));
        g->addWidget(l, riga, colonna, Qt::AlignVCenter);
      };
      cella(VelUi::Testo(VelQ(VelTasti::Testo(t.Gesto)), 13, "VelTesto", 600), 0);
      auto* azione = VelUi::Testo(VelQ(t.Azione), 13, "VelTesto");
      azione->setWordWrap(true);
      cella(azione, 2);
      cella(VelUi::Testo(VelQ(t.Dove), 12, "VelTestoTenue"), 4);
      ++riga;
    }
    pila->addWidget(griglia);
    auto* chiudi = new QPushButton(VelQ(WTranslate::T("Chiudi", "Chiudi")));
    chiudi->setObjectName("velChiudi");
    WAva::OnClick(chiudi, [this] { reject(); });
    auto* rigaChiudi = new QHBoxLayout;
    rigaChiudi->setContentsMargins(18, 4, 18, 18);
    rigaChiudi->addStretch(1);
    rigaChiudi->addWidget(chiudi);
    pila->addLayout(rigaChiudi);
    esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo));
    // The order matters: the action labels wrap, so the height depends on the width. The width is
    // fixed first, the layout is activated, and only then is the height for 520 pixels asked and
    // fixed.
    setFixedWidth(520);
    layout()->activate();
    setFixedHeight(layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(520) : sizeHint().height());
  }

 protected:
  void keyPressEvent(QKeyEvent* e) override {
    // Tested before the base class sees the key; accepting the event keeps it from travelling on
    // to the parent. Other keys get QDialog's usual handling.
    if (VelTastiQt::Premuto(VelTasti::Chiudi, *e)) {
      reject();
      e->accept();
      return;
    }
    QDialog::keyPressEvent(e);
  }
};

}  // namespace

std::string AboutWindow::Diritti() { return VELASTRO_DIRITTI; }
std::string AboutWindow::Sito() { return VELASTRO_SITO; }

AboutWindow::AboutWindow(QWidget* proprietario, Apritore apritore) : QDialog(proprietario), apritore_(std::move(apritore)) {
  // Each opener is defaulted on its own, so a caller may supply just one of them. An empty
  // std::function would throw when called.
  if (!apritore_.File) apritore_.File = [](const std::string& p) { return VelApri::File(p); };
  if (!apritore_.Url) apritore_.Url = [](const std::string& u) { return VelApri::Url(u); };
  setWindowTitle(VelQ(WTranslate::T("Informazioni", "Informazioni")));
  setWindowIcon(VelUi::Icona());
  // Window modality blocks the owner; without an owner there is no window to block, so the whole
  // application is blocked instead.
  setWindowModality(proprietario ? Qt::WindowModal : Qt::ApplicationModal);
  setFixedSize(420, 400);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelPannello");

  auto* pila = new QVBoxLayout(this);
  pila->setContentsMargins(24, 28, 24, 20);
  pila->setSpacing(4);
  auto* logo = new QLabel;
  logo->setObjectName("velLogo");
  logo->setPixmap(VelUi::Immagine("velastro-icon-128.png").scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
  logo->setFixedSize(96, 96);
  pila->addWidget(logo, 0, Qt::AlignHCenter);
  pila->addSpacing(10);
  auto* nome = new AboutWindowTitolo(VelUi::Maiuscolo("Velastro"));
  nome->setObjectName("velNome");
  pila->addWidget(nome, 0, Qt::AlignHCenter);
  pila->addSpacing(10);
  // The version isolated: "1.0.0 beta 15" keeps its own order inside a right-to-left line.
  auto* versione = VelUi::Testo(VelQ(WTranslate::T("ImpVersione", "Versione") + " " +
                                     velisola::Isola(VelInfo::Leggibile(VelInfo::Versione()))),
                                13, "VelTesto");
  versione->setObjectName("velVersione");
  pila->addWidget(versione, 0, Qt::AlignHCenter);
  pila->addSpacing(22);
  auto* diritti = VelUi::Testo(VelQ(Diritti()), 10.5, "VelTestoTenue");
  diritti->setObjectName("velDiritti");
  pila->addWidget(diritti, 0, Qt::AlignHCenter);
  pila->addSpacing(18);
  auto* riga = new QHBoxLayout;
  riga->setSpacing(8);
  riga->addStretch(1);
  auto* manuale = new QPushButton(VelQ(WTranslate::T("ManualePulsante", "Manuale")));
  manuale->setObjectName("velManuale");
  WAva::OnClick(manuale, [this] { ApriManuale(); });
  auto* tasti = new QPushButton(VelQ(WTranslate::T("TastiRapidi", "Tasti rapidi") + "…"));
  tasti->setObjectName("velTastiRapidi");
  WAva::OnClick(tasti, [this] { MostraTasti(); });
  auto* chiudi = new QPushButton(VelQ(WTranslate::T("Chiudi", "Chiudi")));
  chiudi->setObjectName("velChiudi");
  WAva::OnClick(chiudi, [this] { reject(); });
  for (auto* b : {manuale, tasti, chiudi}) {
    // Push buttons in a QDialog are auto-default, which would let Enter press one of them.
    b->setAutoDefault(false);
    riga->addWidget(b);
  }
  riga->addStretch(1);
  pila->addLayout(riga);
  pila->addStretch(1);
}

void AboutWindow::ApriManuale() {
  // The web page is used only when Percorso yields no page. The opener's result is dropped, so a
  // page that fails to open does not lead to the web page.
  if (auto pagina = VelManuale::Percorso(WTranslate::Lingua()))
    (void)apritore_.File(*pagina);
  else
    (void)apritore_.Url(Sito());
}

QDialog* AboutWindow::MostraTasti() {
  auto* d = new AboutWindowTasti(this);
  // The caller may use the returned pointer only until the dialog finishes: deleteLater then frees
  // it from the event loop.
  connect(d, &QDialog::finished, d, &QObject::deleteLater);
  const QRect r = frameGeometry();
  // The constructor has already fixed the size, so the centre can be worked out before showing:
  // around a centre of (600, 400), a list of 520 by 500 goes to (340, 150).
  d->move(r.center() - QPoint(d->width() / 2, d->height() / 2));
  // open() returns at once, unlike exec(), so the caller gets the dialog while it is still on
  // screen.
  d->open();
  return d;
}
