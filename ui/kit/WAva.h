#pragma once
// Short, chainable helpers for building windows in code: each sets one thing on a widget and
// hands the widget back. Margins are kept as the widget's contents margins; grid cells, spans and
// alignment as properties that Children reads when it puts the widget into its parent's layout.
// Resource ties a role of the widget (background, text, border) to a theme key: the application's
// style sheet colours it, and follows each switch of appearance.

#include <QAbstractButton>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QStyle>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <initializer_list>

enum class WAvaRuolo { Sfondo, Testo, Bordo };

class WAva {
 public:
  template <class W>
  static W* Margin(W* w, int v) {
    w->setContentsMargins(v, v, v, v);
    return w;
  }
  template <class W>
  static W* Margin(W* w, int orizzontale, int verticale) {
    w->setContentsMargins(orizzontale, verticale, orizzontale, verticale);
    return w;
  }
  template <class W>
  static W* Margin(W* w, int sinistra, int sopra, int destra, int sotto) {
    w->setContentsMargins(sinistra, sopra, destra, sotto);
    return w;
  }
  template <class W>
  static W* VAlign(W* w, Qt::Alignment a) {
    w->setProperty("velAllineamento", static_cast<int>(a));
    return w;
  }
  // Sets the grid column; the span only when above 1.
  template <class W>
  static W* Column(W* w, int colonna, int span = 1) {
    w->setProperty("velColonna", colonna);
    if (span > 1) w->setProperty("velSpanColonne", span);
    return w;
  }
  template <class W>
  static W* Row(W* w, int riga, int span = 1) {
    w->setProperty("velRiga", riga);
    if (span > 1) w->setProperty("velSpanRighe", span);
    return w;
  }
  template <class W>
  static W* Text(W* w, const QString& testo) {
    w->setText(testo);
    return w;
  }
  // Runs the action on each click.
  template <class B>
  static B* OnClick(B* b, std::function<void()> azione) {
    QObject::connect(b, &QAbstractButton::clicked, b, [a = std::move(azione)] {
      if (a) a();
    });
    return b;
  }
  template <class W>
  static W* Resource(W* w, WAvaRuolo ruolo, const char* chiave) {
    Lega(w, ruolo, chiave);
    return w;
  }
  // Appends the widgets, in order, to the panel's layout (a grid places them by their cells).
  static QWidget* Children(QWidget* pannello, std::initializer_list<QWidget*> figli);

  static void Lega(QWidget* w, WAvaRuolo ruolo, const char* chiave);
  // Colours a text that reports a state: "errore", "avviso" or "riuscito" (readable in both
  // appearances); an empty text takes the colour away.
  static void Stato(QWidget* w, const char* stato);
  // Re-reads the widget's dynamic properties into its style.
  static void Ridisegna(QWidget* w);
};
