#pragma once
// A long list of settings rows (rules, labels, keys) as one item view. The rows are built by the
// section's own row builder, but only where needed: the current row is a real widget (switch, name
// box, buttons) placed over the view; every other row is painted from a picture of the same widget,
// taken once and kept while the list lives. A page of hundreds of rows so costs the widgets of one
// row plus the rows on screen, not hundreds of widgets each matched against the style sheet.
//
// Keyboard: the arrows walk the rows, Tab goes from the list into the current row's controls and on
// to the page, Shift+Tab back; the keys given to `Tasto` press a control of the current row (Enter,
// Delete, Space); a focus-able control (a name box) gets the focus instead. A click on a painted row
// makes it current and reaches the control under the pointer, as a click on a widget row would.

#include <QCache>
#include <QListView>
#include <QPixmap>
#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <vector>

class VelElencoRigheModello;
class VelElencoRigheDisegno;

class VelElencoRighe : public QListView {
 public:
  // `costruisci(i)` builds row i as a widget without parent; `nome(i)` is the row's object name
  // (also given to the widget) and `voce(i)` the text read aloud and searched by the keyboard.
  VelElencoRighe(int righe, std::function<QWidget*(int)> costruisci, std::function<QString(int)> nome,
                 std::function<QString(int)> voce);
  ~VelElencoRighe() override;

  // The lists under `radice` (named `nome`, when given). The class has no meta-object of its own:
  // findChild would take any list view for one.
  static std::vector<VelElencoRighe*> Sotto(const QWidget* radice, const QString& nome = {});
  static VelElencoRighe* Trova(const QWidget* radice, const QString& nome);
  // Puts Tab through the controls under `radice` in the order of the widget tree (the order the
  // page was laid out in), each list followed by its current row's controls. Parts of a page
  // filled later join the walk in their place when this runs again.
  static void OrdinaTab(QWidget* radice);

  int Righe() const;
  // The row whose object name is `nome`, or -1.
  int Riga(const QString& nome) const;
  // Makes row `riga` current and returns its widget (null outside the list).
  QWidget* Apri(int riga);
  // The widget of the current row, if any.
  QWidget* Corrente() const { return corrente_; }
  // Pressing `tasto` on the list acts on the current row's child named `figlio`.
  void Tasto(int tasto, const char* figlio) { tasti_[tasto] = figlio; }
  // Forgets the picture of a row (its state changed without a rebuild of the list).
  void Ridisegna(int riga);
  // The picture of row `riga` at the list's width (built on first use).
  QPixmap Immagine(int riga, const QRect& dove, qreal scala);
  int AltezzaRiga() const;

 protected:
  void currentChanged(const QModelIndex& corrente, const QModelIndex& precedente) override;
  void keyPressEvent(QKeyEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void updateGeometries() override;
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  void Colloca();
  void OrdineTab();
  void AdattaAltezza();
  void Misura();

  VelElencoRigheModello* modello_;
  VelElencoRigheDisegno* disegno_;
  std::function<QWidget*(int)> costruisci_;
  QPointer<QWidget> corrente_;
  int rigaCorrente_ = -1;
  int altezza_ = 0;
  int larghezzaImmagini_ = -1;
  QCache<int, QPixmap> immagini_;
  std::map<int, std::string> tasti_;
};
