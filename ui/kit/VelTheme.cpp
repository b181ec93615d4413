#include "ui/kit/VelTheme.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPalette>

#include <optional>

#include "ui/kit/VelTemaDesktop.h"
#include "ui/logica/VelTemaDati.h"

const QColor VelTheme::Notte(VelTemaDati::Notte);
const QColor VelTheme::Viola(VelTemaDati::Viola);
const QColor VelTheme::Ciano(VelTemaDati::Ciano);
const QColor VelTheme::Accento(VelTemaDati::Accento);
const QColor VelTheme::Lilla(VelTemaDati::Lilla);
const QColor VelTheme::Successo(VelTemaDati::Successo);
const QColor VelTheme::Errore(VelTemaDati::Errore);

namespace {

struct VelThemeStato {
  bool registrato = false;
  bool scuro = false;
  int tema = 0;
  std::optional<QPalette> desktop;
};

VelThemeStato& VelThemeS() {
  static VelThemeStato s;
  return s;
}

QString VelThemeC(const char* chiave, bool scuro) {
  return QString::fromStdString(VelTemaDati::Colore(chiave, scuro).value_or("#000000"));
}

}  // namespace

QString VelTheme::FoglioStile(bool scuro) {
  QString s;
  // Every key can colour a background, a text or a border: WAva::Resource sets the property named
  // after the role to the key.
  for (const auto& k : VelTemaDati::Chiavi()) {
    const QString c = VelThemeC(k.Nome, scuro);
    s += QStringLiteral("*[velSfondo=\"%1\"]{background-color:%2;}\n").arg(k.Nome, c);
    s += QStringLiteral("*[velTesto=\"%1\"]{color:%2;}\n").arg(k.Nome, c);
    s += QStringLiteral("*[velBordo=\"%1\"]{border:1px solid %2;}\n").arg(k.Nome, c);
  }
  // The titled panel: rounded frame, the panel's background, the border colour.
  s += QStringLiteral("QFrame[velRuolo=\"pannello\"]{background-color:%1;border:1px solid %2;border-radius:8px;}\n")
           .arg(VelThemeC("VelPannello", scuro), VelThemeC("VelBordo", scuro));
  s += QStringLiteral("QFrame[velRuolo=\"pannello\"] QLabel{border:none;background:transparent;}\n");
  s += QStringLiteral("QFrame[velRuolo=\"barra\"]{background-color:%1;border:none;border-radius:1px;}\n")
           .arg(VelTheme::Accento.name());
  const VelColoriKit& k = VelTemaDati::Kit(scuro);
  const QString pannello = VelThemeC("VelPannello", scuro), testo = VelThemeC("VelTesto", scuro);
  // Text fields: a border that shows where the field is, a stronger one under the pointer and a
  // two-pixel one in the focus colour (the padding gives back the extra pixel, so nothing moves);
  // as tall as the combo and spin boxes beside them.
  // The boxes inside combo and spin boxes belong to their owner's frame.
  s += QStringLiteral(
           "QLineEdit,QPlainTextEdit,QTextEdit{background-color:%1;color:%2;border:1px solid %3;border-radius:4px;"
           "padding:1px 5px;}\n"
           "QLineEdit:hover,QPlainTextEdit:hover,QTextEdit:hover{border-color:%4;}\n"
           "QLineEdit:focus,QPlainTextEdit:focus,QTextEdit:focus{border:2px solid %5;padding:0 4px;}\n"
           "QLineEdit:disabled,QPlainTextEdit:disabled,QTextEdit:disabled{background-color:%6;color:%7;"
           "border-color:%3;}\n"
           "QComboBox QLineEdit,QAbstractSpinBox QLineEdit{border:none;padding:0;background:transparent;}\n")
           .arg(pannello, testo, QString(k.BordoCampo), QString(k.BordoHover), QString(k.Fuoco),
                QString(k.SfondoDisattivato), QString(k.TestoDisattivato));
  // Check boxes and radio buttons: Qt's own focus frame is faint, so a focused one is framed in the
  // focus colour (the transparent frame at rest keeps its size).
  s += QStringLiteral("QCheckBox,QRadioButton{border:2px solid transparent;border-radius:4px;}\n"
                      "QCheckBox:focus,QRadioButton:focus{border-color:%1;}\n")
           .arg(QString(k.Fuoco));
  // Scroll bars: a handle with the contrast of a field's border on a clear groove.
  s += QStringLiteral(
           "QScrollBar:vertical{background:transparent;width:12px;margin:0;border:none;}\n"
           "QScrollBar:horizontal{background:transparent;height:12px;margin:0;border:none;}\n"
           "QScrollBar::handle:vertical{background-color:%1;min-height:28px;border-radius:4px;margin:2px 3px;}\n"
           "QScrollBar::handle:horizontal{background-color:%1;min-width:28px;border-radius:4px;margin:3px 2px;}\n"
           "QScrollBar::handle:hover,QScrollBar::handle:pressed{background-color:%2;}\n"
           "QScrollBar::add-line,QScrollBar::sub-line{width:0;height:0;border:none;background:none;}\n"
           "QScrollBar::add-page,QScrollBar::sub-page{background:none;}\n")
           .arg(QString(k.BordoCampo), QString(k.BordoHover));
  // In a right-to-left layout Qt draws a push button's icon over the start of its label, which cut
  // the Arabic labels of the toolkit's own dialogs (the file dialog's "Open" and "Cancel"): there their
  // buttons go without icons.
  if (QGuiApplication::layoutDirection() == Qt::RightToLeft)
    s += QStringLiteral("QDialogButtonBox{dialogbuttonbox-buttons-have-icons:0;}\n");
  // The month and year of a date picker's bar, on the highlight colour.
  s += QStringLiteral("QCalendarWidget QToolButton{color:%1;}\n").arg(QString(k.TestoFuoco));
  // The program's own trees paint their selected rows in VelSelezione: the indentation beside a row
  // takes the same colour, not the focus colour.
  s += QStringLiteral("QTreeView::branch:selected{background-color:%1;}\n").arg(VelThemeC("VelSelezione", scuro));
  // The chat list's rows are widgets with labels in the text colours: its selected row takes the
  // same colour as the other lists' rows, on which those labels stay readable (the focus colour
  // would leave them dark on blue).
  s += QStringLiteral("QListWidget#velChatElenco::item:selected{background-color:%1;}\n")
           .arg(VelThemeC("VelSelezione", scuro));
  // Texts that report a state, in colours readable on the window and on panels.
  s += QStringLiteral("*[velStato=\"errore\"]{color:%1;}\n*[velStato=\"avviso\"]{color:%2;}\n"
                      "*[velStato=\"riuscito\"]{color:%3;}\n")
           .arg(QString(k.TestoErrore), QString(k.TestoAvviso), QString(k.TestoRiuscito));
  s += QStringLiteral(
           "QPushButton[velRuolo=\"principale\"]{color:%3;border:none;border-radius:6px;padding:7px 16px;"
           "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 %1,stop:1 %2);}\n"
           "QPushButton[velRuolo=\"principale\"]:focus{border:2px solid %4;padding:5px 14px;}\n"
           "QPushButton[velRuolo=\"principale\"]:disabled{color:%5;background:%6;}\n")
           .arg(VelTheme::Accento.name(), VelTheme::Viola.name(), QString(k.TestoPrincipale), testo,
                QString(k.TestoDisattivato), QString(k.SfondoDisattivato));
  s += QStringLiteral(
           "QPushButton[velRuolo=\"icona\"]{color:#C9D6E3;background:transparent;border:none;border-radius:6px;"
           "padding:0;}\n"
           "QPushButton[velRuolo=\"icona\"]:hover{background:rgba(255,255,255,30);}\n"
           "QPushButton[velRuolo=\"icona\"]:focus{border:2px solid %1;}\n"
           "QPushButton[velRuolo=\"intestazione\"]{color:%3;border:none;border-radius:6px;padding:0 14px 0 12px;"
           "background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 %1,stop:1 %2);font-size:13px;font-weight:600;}\n"
           "QPushButton[velRuolo=\"intestazione\"]:focus{border:2px solid #FFFFFF;padding:0 12px 0 10px;}\n"
           "QPushButton[velRuolo=\"secondario\"]{color:#FFFFFF;background:#1E2F42;border:1px solid %4;"
           "border-radius:6px;padding:0 13px 0 11px;font-size:13px;font-weight:600;}\n"
           "QPushButton[velRuolo=\"secondario\"]:hover{background:#2A3F56;}\n"
           "QPushButton[velRuolo=\"secondario\"]:focus{border:2px solid %1;padding:0 12px 0 10px;}\n")
           .arg(VelTheme::Accento.name(), VelTheme::Viola.name(), QString(k.TestoPrincipale),
                QString(k.BordoSecondario));
  s += QStringLiteral("QLabel[velRuolo=\"errore\"]{color:%1;font-size:12.5px;}\n").arg(QString(k.TestoErrore));
  return s;
}

namespace {

QPalette VelThemePalette(bool scuro) {
  QPalette p;
  const QColor sfondo(VelThemeC("VelSfondo", scuro)), pannello(VelThemeC("VelPannello", scuro)),
      testo(VelThemeC("VelTesto", scuro)), tenue(VelThemeC("VelTestoTenue", scuro)),
      bordo(VelThemeC("VelBordo", scuro));
  p.setColor(QPalette::Window, sfondo);
  p.setColor(QPalette::WindowText, testo);
  p.setColor(QPalette::Base, pannello);
  p.setColor(QPalette::AlternateBase, sfondo);
  p.setColor(QPalette::Text, testo);
  p.setColor(QPalette::PlaceholderText, tenue);
  p.setColor(QPalette::Button, pannello);
  p.setColor(QPalette::ButtonText, testo);
  // The focus colour: Qt's own styles draw focus frames in the highlight colour, and selected text
  // stays readable on it. Rows of the program's own lists are painted in VelSelezione.
  const VelColoriKit& k = VelTemaDati::Kit(scuro);
  p.setColor(QPalette::Highlight, QColor(k.Fuoco));
  p.setColor(QPalette::HighlightedText, QColor(k.TestoFuoco));
  p.setColor(QPalette::ToolTipBase, pannello);
  p.setColor(QPalette::ToolTipText, testo);
  p.setColor(QPalette::Mid, bordo);
  p.setColor(QPalette::Link, QColor(k.Link));
  p.setColor(QPalette::LinkVisited, QColor(k.Link));
  const QColor spento(k.TestoDisattivato), fondoSpento(k.SfondoDisattivato);
  p.setColor(QPalette::Disabled, QPalette::Text, spento);
  p.setColor(QPalette::Disabled, QPalette::WindowText, spento);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, spento);
  p.setColor(QPalette::Disabled, QPalette::Base, fondoSpento);
  p.setColor(QPalette::Disabled, QPalette::Button, fondoSpento);
  p.setColor(QPalette::Disabled, QPalette::Highlight, bordo);
  p.setColor(QPalette::Disabled, QPalette::HighlightedText, spento);
  return p;
}

}  // namespace

void VelTheme::Registra(QApplication* app) {
  auto& s = VelThemeS();
  if (!app || s.registrato) return;
  s.registrato = true;
  s.desktop = QApplication::palette();
  Applica(0);
}

void VelTheme::Applica(int tema) {
  auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (!app) return;
  auto& s = VelThemeS();
  if (!s.desktop) s.desktop = QApplication::palette();
  if (tema == 1) {
    s.scuro = false;
  } else if (tema == 2) {
    s.scuro = true;
  } else {
    // Follow the desktop: its colour-scheme preference, its GTK theme, else its own window colour.
    s.scuro = VelTemaDati::ScuroAutomatico(VelTemaDesktop::Schema(), VelTemaDesktop::TemaGtk(),
                                          s.desktop->color(QPalette::Window).lightness() < 128);
  }
  s.tema = tema;
  const QPalette tavolozza = VelThemePalette(s.scuro);
  QApplication::setPalette(tavolozza);
  // Qt's own style outlines check boxes and radio buttons in their window colour made 40% darker:
  // these two classes get the window colour that gives the border colour under the pointer (their
  // own background is never filled).
  QPalette indicatori = tavolozza;
  indicatori.setColor(QPalette::Window, QColor(VelTemaDati::Kit(s.scuro).BordoHover).lighter(140));
  for (const char* classe : {"QCheckBox", "QRadioButton"}) QApplication::setPalette(indicatori, classe);
  app->setStyleSheet(FoglioStile(s.scuro));
  Cambiato().Solleva();
}

void VelTheme::SeguiDesktop(bool segui) {
  if (!segui) {
    VelTemaDesktop::Ferma();
    return;
  }
  VelTemaDesktop::Avvia([] {
    // Only the automatic appearance changes with the desktop, and only when it turns.
    auto& s = VelThemeS();
    if (s.tema == 1 || s.tema == 2) return;
    const bool ora = VelTemaDati::ScuroAutomatico(VelTemaDesktop::Schema(), VelTemaDesktop::TemaGtk(),
                                                  s.desktop && s.desktop->color(QPalette::Window).lightness() < 128);
    if (ora != s.scuro) Applica(s.tema);
  });
}

std::string VelTheme::Nome(int tema) { return VelTemaDati::Nome(tema); }
int VelTheme::Successivo(int tema) { return VelTemaDati::Successivo(tema); }
bool VelTheme::Scuro() { return VelThemeS().scuro; }
QColor VelTheme::Colore(const char* chiave) { return QColor(VelThemeC(chiave, Scuro())); }

QBrush VelTheme::SfumaturaLogo() {
  QLinearGradient g(0, 0, 1, 0);
  g.setCoordinateMode(QGradient::ObjectMode);
  g.setColorAt(0, Viola);
  g.setColorAt(1, Ciano);
  return QBrush(g);
}

QBrush VelTheme::SfumaturaPulsante() {
  QLinearGradient g(0, 0, 1, 0);
  g.setCoordinateMode(QGradient::ObjectMode);
  g.setColorAt(0, Accento);
  g.setColorAt(1, Viola);
  return QBrush(g);
}

WEvento<>& VelTheme::Cambiato() {
  static WEvento<> e;
  return e;
}
