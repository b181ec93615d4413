// The contrast of the light and the dark appearance: every pair of colours the kit shows side by
// side, taken from the palette the theme applies and from its state colours, keeps 4.5:1 for text
// and 3:1 for borders and focus indicators; and the focus of each kind of control, as painted,
// differs from the unfocused control and from the window by 3:1.

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QSpinBox>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/ui/support/VelUiTestApp.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/logica/VelTemaDati.h"

namespace VelContrastiUiTest {

// Runs the interface loop until the condition holds (a generous limit guards against a hang).
bool VelContrastiFinche(const std::function<bool()>& condizione) {
  // The condition is tested before the clock, so one that already holds returns true without
  // running any event. On false the callers stop their test through ASSERT_TRUE.
  QElapsedTimer t;
  t.start();
  while (!condizione()) {
    if (t.elapsed() > 60000) return false;
    // Each turn is limited to 10 ms, so that the condition and the time limit are looked at again
    // often.
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

// Writes a colour as upper-case #RRGGBB, the form the contrast function is given here: red 30,
// green 47, blue 66 becomes #1E2F42. Transparency is dropped, so a translucent colour is measured
// as if it were opaque.
std::string Esa(const QColor& c) { return c.name(QColor::HexRgb).toUpper().toStdString(); }

// One check: the foreground and the background as #RRGGBB, and the lowest ratio accepted between
// them. The name serves only to identify the pair in a failure.
struct Coppia {
  std::string nome;
  std::string primo, sfondo;
  double minimo;
};

// EXPECT rather than ASSERT, so a single run lists every pair that falls short, with its colours
// and the ratio measured.
void Controlla(const std::vector<Coppia>& coppie, const char* aspetto) {
  for (const auto& c : coppie) {
    const double r = VelTemaDati::Contrasto(c.primo, c.sfondo);
    EXPECT_GE(r, c.minimo) << aspetto << ": " << c.nome << " " << c.primo << " on " << c.sfondo << " is " << r << ":1";
  }
}

// The colour Qt paints at `t` (0 to 1) of a two-stop linear gradient.
std::string Sfumatura(const QColor& a, const QColor& b, double t) {
  // Adding 0.5 before the cut to int rounds to the nearest value, which holds because a channel is
  // never negative. From 10 to 20 at 0.25: 10 + 2.5 + 0.5 = 13.
  auto mescola = [t](int x, int y) { return static_cast<int>(x + (y - x) * t + 0.5); };
  return Esa(QColor(mescola(a.red(), b.red()), mescola(a.green(), b.green()), mescola(a.blue(), b.blue())));
}

// Collects the pairs from two sources: the palette now set on the application and the theme data
// for the appearance asked for. The matching theme must therefore be applied first, or light
// colours would be measured against dark ones.
std::vector<Coppia> Coppie(bool scuro) {
  const QPalette p = QApplication::palette();
  const VelColoriKit& k = VelTemaDati::Kit(scuro);
  // Takes the active group unless told otherwise; the disabled pairs name their group themselves.
  auto ruolo = [&p](QPalette::ColorRole r, QPalette::ColorGroup g = QPalette::Active) { return Esa(p.color(g, r)); };
  // The result is dereferenced directly, so the name must be one that VelTemaDati knows.
  auto chiave = [scuro](const char* n) { return *VelTemaDati::Colore(n, scuro); };
  const double testo = 4.5, bordo = 3.0;
  const std::string base = ruolo(QPalette::Base), finestra = ruolo(QPalette::Window);
  // The texts of the secondary button are measured with literal colours, so this table does not
  // follow a change of those colours in the kit; they have to be updated here by hand.
  std::vector<Coppia> v{
      {"text on a field", ruolo(QPalette::Text), base, testo},
      {"text on the window", ruolo(QPalette::WindowText), finestra, testo},
      {"placeholder", ruolo(QPalette::PlaceholderText), base, testo},
      {"selected text", ruolo(QPalette::HighlightedText), ruolo(QPalette::Highlight), testo},
      {"button text", ruolo(QPalette::ButtonText), ruolo(QPalette::Button), testo},
      {"tool tip", ruolo(QPalette::ToolTipText), ruolo(QPalette::ToolTipBase), testo},
      {"link on a panel", ruolo(QPalette::Link), base, testo},
      {"link on the window", ruolo(QPalette::Link), finestra, testo},
      {"disabled field text", ruolo(QPalette::Text, QPalette::Disabled), ruolo(QPalette::Base, QPalette::Disabled), testo},
      {"disabled label", ruolo(QPalette::WindowText, QPalette::Disabled), finestra, testo},
      {"disabled button text", ruolo(QPalette::ButtonText, QPalette::Disabled),
       ruolo(QPalette::Button, QPalette::Disabled), testo},
      // Qt's own styles draw focus frames in the highlight colour.
      {"focus frame on a field", ruolo(QPalette::Highlight), base, bordo},
      {"focus frame on the window", ruolo(QPalette::Highlight), finestra, bordo},
      {"field border at rest on the field", k.BordoCampo, base, bordo},
      {"field border at rest on the window", k.BordoCampo, finestra, bordo},
      {"field border under the pointer", k.BordoHover, base, bordo},
      {"focused field border", k.Fuoco, base, bordo},
      {"focused field border on the window", k.Fuoco, finestra, bordo},
      {"disabled field border", k.BordoCampo, k.SfondoDisattivato, bordo},
      {"scroll bar handle on a panel", k.BordoCampo, base, bordo},
      {"scroll bar handle on the window", k.BordoCampo, finestra, bordo},
      {"date picker's month on its bar", k.TestoFuoco, ruolo(QPalette::Highlight), testo},
      {"disabled primary button", k.TestoDisattivato, k.SfondoDisattivato, testo},
      {"secondary button border on the header", k.BordoSecondario, VelTemaDati::Notte, bordo},
      {"secondary button text", "#FFFFFF", "#1E2F42", testo},
      {"secondary button text under the pointer", "#FFFFFF", "#2A3F56", testo},
  };
  // Normal and dim text are also measured on the selection colour, which the loop after this one
  // leaves out for the state texts and the account name.
  for (const char* fondo : {"VelSfondo", "VelPannello", "VelBarraStato", "VelSelezione"}) {
    v.push_back({std::string("VelTesto on ") + fondo, chiave("VelTesto"), chiave(fondo), testo});
    v.push_back({std::string("VelTestoTenue on ") + fondo, chiave("VelTestoTenue"), chiave(fondo), testo});
  }
  for (const char* fondo : {"VelSfondo", "VelPannello", "VelBarraStato"}) {
    v.push_back({std::string("error text on ") + fondo, k.TestoErrore, chiave(fondo), testo});
    v.push_back({std::string("warning text on ") + fondo, k.TestoAvviso, chiave(fondo), testo});
    v.push_back({std::string("success text on ") + fondo, k.TestoRiuscito, chiave(fondo), testo});
    v.push_back({std::string("account name on ") + fondo, chiave("VelAccount"), chiave(fondo), testo});
  }
  // The primary and header buttons: their text across the whole gradient.
  for (int i = 0; i <= 10; ++i)
    v.push_back({"primary button text at " + std::to_string(i * 10) + "%", k.TestoPrincipale,
                 Sfumatura(VelTheme::Accento, VelTheme::Viola, i / 10.0), testo});
  return v;
}

// The theme is applied before Coppie is called, because Coppie reads the application's palette.
// Theme 1 is the light appearance and 2 the dark one.
TEST(VelContrasti, EveryPairOfBothAppearancesKeepsItsContrast) {
  VelUiApp();
  for (int tema : {1, 2}) {
    VelTheme::Applica(tema);
    Controlla(Coppie(tema == 2), tema == 2 ? "dark" : "light");
  }
  // The theme belongs to the whole application, so the light one is put back for the tests that
  // run after this in the same process.
  VelTheme::Applica(1);
}

// The largest contrast, over the pixels of the edge of two pictures of one size (3 pixels either
// side of the control's outline: a text cursor inside does not count), between the focused picture
// and both the unfocused one and the window's colour.
double ContrastoFuoco(const QImage& senza, const QImage& con, const QColor& finestra) {
  // 1 is the ratio of a colour with itself, the lowest there is; it is what comes back when the
  // focus changes no pixel of the edge.
  double meglio = 1;
  for (int y = 0; y < con.height(); ++y)
    for (int x = 0; x < con.width(); ++x) {
      // The smallest of the four distances tells how far a pixel is from the nearest side. The
      // pictures reach 3 pixels beyond the control, so distances 0 to 2 lie outside its outline
      // and 3 to 5 inside; from 6 on a pixel is skipped.
      if (std::min({x, y, con.width() - 1 - x, con.height() - 1 - y}) >= 6) continue;
      // Both pictures are read at the same point, so they must come from the same rectangle of the
      // window.
      const std::string a = Esa(con.pixelColor(x, y)), b = Esa(senza.pixelColor(x, y));
      // The lower of the two ratios counts for a pixel: 5:1 against the unfocused picture but
      // 1.2:1 against the window gives 1.2. Over the edge the best pixel wins, so a thin focus
      // line is enough.
      meglio = std::max(meglio, std::min(VelTemaDati::Contrasto(a, b), VelTemaDati::Contrasto(a, Esa(finestra))));
    }
  return meglio;
}

// Photographs each control twice at the same place, first with the focus on a button above it and
// then with the focus moved to it, and measures the edge of the two pictures.
TEST(VelContrasti, TheKeyboardFocusOfEachControlCanBeSeen) {
  VelUiApp();
  // Holds a function rather than a widget because each control is built anew for each theme, and
  // destroyed with its window at the end of every round.
  struct Controllo {
    const char* nome;
    std::function<QWidget*()> crea;
  };
  const std::vector<Controllo> controlli{
      {"line edit", [] { return new QLineEdit(QStringLiteral("testo")); }},
      {"text box", [] { return new QPlainTextEdit(QStringLiteral("testo")); }},
      {"spin box", [] { return new QSpinBox; }},
      {"combo box",
       [] {
         auto* c = new QComboBox;
         c->addItems({QStringLiteral("uno"), QStringLiteral("due")});
         return c;
       }},
      {"button", [] { return new QPushButton(QStringLiteral("Pulsante")); }},
      {"primary button", [] { return VelUi::PulsantePrincipale(QStringLiteral("Principale"), {}); }},
      {"check box", [] { return new QCheckBox(QStringLiteral("Casella")); }},
      {"radio button", [] { return new QRadioButton(QStringLiteral("Scelta")); }},
  };
  for (int tema : {1, 2}) {
    VelTheme::Applica(tema);
    for (const auto& c : controlli) {
      // Owns what the layout receives: the widgets become its children when they are added, and go
      // away with it.
      QWidget finestra;
      auto* l = new QVBoxLayout(&finestra);
      // Takes the focus first, so that the control can be photographed without it, and stands just
      // before the control in the Tab order.
      auto* prima = new QPushButton(QStringLiteral("prima"));
      QWidget* w = c.crea();
      l->addWidget(prima);
      l->addWidget(w);
      finestra.resize(260, 160);
      finestra.show();
      // A widget has the focus only while its window is the active one, so the hasFocus() waits
      // below depend on this.
      QApplication::setActiveWindow(&finestra);
      ASSERT_TRUE(QTest::qWaitForWindowActive(&finestra));
      prima->setFocus(Qt::OtherFocusReason);
      ASSERT_TRUE(VelContrastiFinche([&] { return prima->hasFocus(); }));
      // The geometry is in the coordinates of the window, the ones grab() expects. The 3 pixels
      // added on each side take in a focus ring drawn outside the control.
      const QRect zona = w->geometry().adjusted(-3, -3, 3, 3);
      // Has to be taken before the Tab key is pressed.
      const QImage senza = finestra.grab(zona).toImage();
      // As a person reaches it: with the Tab key.
      QTest::keyClick(prima, Qt::Key_Tab);
      ASSERT_TRUE(VelContrastiFinche([&] { return w->hasFocus(); })) << c.nome;
      const QImage con = finestra.grab(zona).toImage();
      const QColor fondo = finestra.palette().color(QPalette::Window);
      EXPECT_GE(ContrastoFuoco(senza, con, fondo), 3.0)
          << (tema == 2 ? "dark" : "light") << ": the focus of a " << c.nome << " cannot be seen";
    }
  }
  VelTheme::Applica(1);
}

// Takes the best contrast with the window among the pixels of the unchecked mark alone, so the
// text of the label cannot make the check pass.
TEST(VelContrasti, UncheckedBoxesAndRadioButtonsShowTheirOutline) {
  VelUiApp();
  for (int tema : {1, 2}) {
    VelTheme::Applica(tema);
    for (bool radio : {false, true}) {
      QWidget finestra;
      auto* l = new QVBoxLayout(&finestra);
      // The cast gives both branches of the conditional a common type; two unrelated pointer types
      // would not compile.
      QAbstractButton* b = radio ? static_cast<QAbstractButton*>(new QRadioButton(QStringLiteral("Scelta")))
                                 : new QCheckBox(QStringLiteral("Casella"));
      l->addWidget(b);
      finestra.show();
      ASSERT_TRUE(VelContrastiFinche([&] { return b->isVisible(); }));
      QStyleOptionButton o;
      // Copies the state and the rectangle of the button into the option, from which the style
      // works out where the mark is.
      o.initFrom(b);
      const QRect segno = b->style()->subElementRect(radio ? QStyle::SE_RadioButtonIndicator : QStyle::SE_CheckBoxIndicator, &o, b);
      // The mark's rectangle is relative to the button, while grab() wants window coordinates: a
      // mark at 0,2 in a button at 9,9 is taken at 9,11.
      const QImage immagine = finestra.grab(segno.translated(b->pos())).toImage();
      const std::string fondo = Esa(finestra.palette().color(QPalette::Window));
      double meglio = 1;
      for (int y = 0; y < immagine.height(); ++y)
        for (int x = 0; x < immagine.width(); ++x)
          meglio = std::max(meglio, VelTemaDati::Contrasto(Esa(immagine.pixelColor(x, y)), fondo));
      EXPECT_GE(meglio, 3.0) << (tema == 2 ? "dark" : "light") << ": the outline of an unchecked "
                             << (radio ? "radio button" : "check box") << " cannot be seen";
    }
  }
  VelTheme::Applica(1);
}

}  // namespace VelContrastiUiTest
