#pragma once
// Icons drawn from vector path data on a 24-unit square, and the three kinds of icon button of the
// headers and toolbars, each with a tooltip naming the action and its shortcut.

#include <QIcon>
#include <QPainterPath>
#include <QString>

#include <functional>
#include <optional>
#include <string_view>

class QLabel;
class QPushButton;
class QAbstractButton;

class VelIcone {
 public:
  static QPainterPath Percorso(std::string_view dati);
  // The path filled in `colore`, `dimensione` pixels square (sharp on high-density screens too).
  static QIcon Disegna(std::string_view dati, int dimensione, const QColor& colore);
  // A widget showing the icon in the text colour of the palette.
  static QLabel* Icona(std::string_view dati, int dimensione);
  // 34 × 34, the icon at 18 in #C9D6E3, transparent, corner radius 6.
  static QPushButton* Pulsante(std::string_view dati, const QString& nome, std::function<void()> azione,
                               const std::optional<QString>& tasto = std::nullopt);
  // 32 high, icon at 15 and the name in white on the accent gradient.
  static QPushButton* Principale(std::string_view dati, const QString& nome, std::function<void()> azione,
                                 const std::optional<QString>& tasto = std::nullopt);
  // As Principale on the dark header colour with a light border.
  static QPushButton* Secondario(std::string_view dati, const QString& nome, std::function<void()> azione,
                                 const std::optional<QString>& tasto = std::nullopt);
  // Tooltip "name  (shortcut)" (or the name alone); the accessible name is the name alone.
  static void ImpostaNome(QAbstractButton* b, const QString& nome, const std::optional<QString>& tasto);
};
