#pragma once
// The application's own building blocks: its images and window icon, the titled panel that frames
// every dialog and settings page, the primary button, text blocks in the sizes the windows use, the
// reading direction of the interface language, and the memory of window placements.

#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/base/WErrore.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QWidget;
struct VelStatoUi;

class VelUiErrore : public WErrore {
 public:
  using WErrore::WErrore;
};

class VelUi {
 public:
  // One of the images built into the program ("velastro-icon-128.png"); a missing or unreadable
  // image raises VelUiErrore.
  static QPixmap Immagine(const std::string& file);
  // The window icon, set on every window and dialog.
  static QIcon Icona();
  // The titled panel: an accent bar and the title over the content, in a rounded frame with the
  // panel background and border. A header widget, when given, sits at the right of the title.
  static QFrame* Pannello(const QString& titolo, QWidget* contenuto, QWidget* intestazione = nullptr);
  static QPushButton* PulsantePrincipale(const QString& testo, std::function<void()> clic);
  // A font of the given size in device-independent pixels (the sizes the windows are written in).
  static QFont Carattere(double px, int peso = 400);
  // A text block in that size, coloured by a theme key (none: the palette's text colour), aligned
  // at the start of the interface's reading direction (Inizio). The text is always plain: a
  // subject, a name or a body that starts with a tag stays the characters it is.
  static QLabel* Testo(const QString& testo, double px, const char* chiave = "VelTesto", int peso = 400);
  // Lets a label's text go on over lines. Right to left, the toolkit breaks a line when it fits
  // without its last space but draws it with the space, past the label's left edge: there the label
  // keeps a space's width (and a pixel) free at its left, inside which such a line ends.
  static void ACapo(QLabel* l);
  // A tooltip that shows the text as written: the toolkit would otherwise take a text that starts
  // with a tag as rich text (a link target or a file name chosen by a sender).
  static QString Suggerimento(const QString& testo);
  // Right to left for Arabic, left to right for the others, the language's dates and numbers in
  // the widgets, and the toolkit's own texts (its file dialog's labels and buttons) from Qt's
  // catalogue of that language when one is installed; follows WTranslate's language and culture.
  static void ApplicaDirezione();
  // The text upper-cased by the rules of the interface language.
  static QString Maiuscolo(const QString& testo);
  // The horizontal alignment at the start of the interface's reading direction, for a label of
  // any script (a label's own alignment follows its text, leaving a Latin word at the left of a
  // right-to-left window).
  static Qt::Alignment Inizio();
  // A file's name and its size as one line ("name  ·  size"), as the attachment chips show them: it
  // reads in the interface's direction (a mark for it first) and the name and the size are each
  // isolated, so a name in another script stays whole with the size after it.
  static QString NomeEDimensione(const std::string& nome, const std::string& dimensione);
  // The mark of the interface's reading direction (U+200F in a right-to-left interface, else
  // U+200E), to lead a line whose pieces are isolated: the line then reads in the interface's
  // direction whatever the script of its first piece.
  static std::string_view Verso();
  // One "Name <address>" as a line of its own shows it: the interface's mark first, the name and
  // the address each isolated; without a name, the address alone.
  static QString NomeEIndirizzo(const std::string& nome, const std::string& indirizzo);
  // A plain-text editor whose lines start where the interface reads from (at the right in a
  // right-to-left interface: the editor does not mirror its alignment by itself), each line still
  // laid out in the direction of its own text.
  static void AllineaAlVerso(QPlainTextEdit* e);
  // The interface culture's short date format, or short date and time, with the year in full.
  static QString FormatoBreve(bool conOra);

  // Restores the window's placement saved under `chiave` in `stato` (kept at least at the window's
  // minimum size), and stores the new one in `stato` each time the window closes, unless the
  // closing was cancelled. `stato` must outlive the window.
  static void Ricorda(QWidget* finestra, const std::string& chiave, VelStatoUi& stato);
};

inline QString VelQ(const std::string& s) { return QString::fromStdString(s); }
