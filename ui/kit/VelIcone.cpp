/*
 * Path data is parsed into a painter path, filled into pixmaps at two densities and handed out as
 * an icon for labels and buttons. The text buttons share one helper and differ by the role it is
 * given, which also decides the icon's colour. Widgets are made without a parent, so the caller
 * has to place them in a layout or give them one.
 */
#include "ui/kit/VelIcone.h"

#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>

#include "ui/kit/VelTheme.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelPercorsoIcona.h"

QPainterPath VelIcone::Percorso(std::string_view dati) {
  QPainterPath p;
  p.setFillRule(VelPercorsoIcona::PariDispari(dati) ? Qt::OddEvenFill : Qt::WindingFill);
  for (const auto& s : VelPercorsoIcona::Leggi(dati)) {
    switch (s.T) {
      case VelPassoPercorso::Muovi: p.moveTo(s.X, s.Y); break;
      case VelPassoPercorso::Linea: p.lineTo(s.X, s.Y); break;
      case VelPassoPercorso::Cubica: p.cubicTo(s.X1, s.Y1, s.X2, s.Y2, s.X, s.Y); break;
      case VelPassoPercorso::Chiudi: p.closeSubpath(); break;
    }
  }
  return p;
}

// At size 18 and ratio 2 the pixmap has 36 × 36 device pixels, yet the painter still works in 18
// units; the scale of 18 / 24 = 0.75 brings path point 24 to unit 18, device pixel 36.
QIcon VelIcone::Disegna(std::string_view dati, int dimensione, const QColor& colore) {
  const QPainterPath percorso = Percorso(dati);
  QIcon icona;
  for (const qreal rapporto : {1.0, 2.0}) {
    QPixmap px(QSize(dimensione, dimensione) * rapporto);
    px.setDevicePixelRatio(rapporto);
    px.fill(Qt::transparent);
    QPainter g(&px);
    g.setRenderHint(QPainter::Antialiasing);
    g.scale(dimensione / 24.0, dimensione / 24.0);
    g.fillPath(percorso, colore);
    // Painting ends before the icon takes its copy of the pixmap, so the copy holds the finished
    // drawing.
    g.end();
    icona.addPixmap(px);
  }
  return icona;
}

// The colour is read from the palette once, here; a later palette change does not redraw the
// pixmap.
QLabel* VelIcone::Icona(std::string_view dati, int dimensione) {
  auto* l = new QLabel;
  l->setFixedSize(dimensione, dimensione);
  l->setPixmap(Disegna(dati, dimensione, l->palette().color(QPalette::WindowText)).pixmap(dimensione, dimensione));
  return l;
}

// "Cerca" with "Ctrl+F" gives the tooltip "Cerca  (Ctrl+F)", while assistive tools read just
// "Cerca".
void VelIcone::ImpostaNome(QAbstractButton* b, const QString& nome, const std::optional<QString>& tasto) {
  b->setToolTip(tasto ? nome + QStringLiteral("  (") + *tasto + QStringLiteral(")") : nome);
  b->setAccessibleName(nome);
}

// The button shows no text, so the name set by ImpostaNome is what identifies it to a screen
// reader.
QPushButton* VelIcone::Pulsante(std::string_view dati, const QString& nome, std::function<void()> azione,
                                const std::optional<QString>& tasto) {
  auto* b = new QPushButton;
  b->setProperty("velRuolo", "icona");
  b->setFixedSize(34, 34);
  b->setIcon(Disegna(dati, 18, QColor(0xC9, 0xD6, 0xE3)));
  b->setIconSize(QSize(18, 18));
  b->setCursor(Qt::PointingHandCursor);
  WAva::OnClick(b, std::move(azione));
  ImpostaNome(b, nome, tasto);
  return b;
}

namespace {

// The role is compared as a string_view because comparing two char pointers would compare
// addresses, not text.
QPushButton* VelIconeTesta(const char* ruolo, std::string_view dati, const QString& nome,
                           std::function<void()> azione, const std::optional<QString>& tasto) {
  auto* b = new QPushButton(nome);
  b->setProperty("velRuolo", ruolo);
  b->setFixedHeight(32);
  // On the primary gradient the icon takes the text's dark colour; on the dark secondary button, white.
  b->setIcon(VelIcone::Disegna(dati, 15, std::string_view(ruolo) == "intestazione" ? VelTheme::Notte : QColor(Qt::white)));
  b->setIconSize(QSize(15, 15));
  b->setCursor(Qt::PointingHandCursor);
  WAva::OnClick(b, std::move(azione));
  VelIcone::ImpostaNome(b, nome, tasto);
  return b;
}

}  // namespace

QPushButton* VelIcone::Principale(std::string_view dati, const QString& nome, std::function<void()> azione,
                                  const std::optional<QString>& tasto) {
  return VelIconeTesta("intestazione", dati, nome, std::move(azione), tasto);
}

QPushButton* VelIcone::Secondario(std::string_view dati, const QString& nome, std::function<void()> azione,
                                  const std::optional<QString>& tasto) {
  return VelIconeTesta("secondario", dati, nome, std::move(azione), tasto);
}
