#pragma once
// The pane of an open conversation: a list view over a model of rows (day lines and bubbles) that
// a delegate paints, so a conversation of any length costs only the rows on screen. The newest
// rows are shown first (kBlocco at a time, the view at the bottom); scrolling near the top brings
// in the previous block with the rows on screen kept where they were. Bubble sizes are measured
// once per width and kept with their rows. A click on an attachment line calls AllegatoClic;
// Ctrl+C copies the text of the current bubble, and a double click opens the text for selecting
// a part of it (a read-only label over the bubble's text).
//
// Threads: the interface thread.

#include <QAbstractListModel>
#include <QListView>
#include <QString>
#include <QStyledItemDelegate>

#include <cstdint>
#include <functional>
#include <vector>

// One row of the pane.
struct VelRigaChat {
  bool Giorno = false;  // a day line (Testo is the day) rather than a bubble
  QString Testo;
  QString Da;  // the sender over the bubble (others' bubbles in groups); empty for none
  QString Ora;
  bool Mio = false;
  int32_t Id = 0;  // the message's archive record, for its attachments
  struct Allegato {
    int32_t Indice = 0;
    QString Nome;
  };
  std::vector<Allegato> Allegati;
  // The measured height at a width (-1: not measured yet).
  mutable int LarghezzaMisurata = -1;
  mutable int Altezza = 0;
};

class VelChatConversazione : public QAbstractListModel {
 public:
  enum Ruolo {
    RuoloGiorno = Qt::UserRole + 1,  // bool: a day line
    RuoloDa,                          // QString: the sender shown over the bubble
    RuoloOra,                         // QString
    RuoloMio,                         // bool
    RuoloAllegati,                    // QStringList: the attachment names
  };
  // Rows brought in at a time.
  static constexpr int kBlocco = 500;

  using QAbstractListModel::QAbstractListModel;

  // Replaces the rows; the newest kBlocco are listed.
  void Imposta(std::vector<VelRigaChat> righe);
  // True when `righe` shows exactly what the model holds (measurements aside).
  bool Uguale(const std::vector<VelRigaChat>& righe) const;
  // Lists the previous block; false when every row is listed.
  bool Precedenti();
  int Totali() const { return static_cast<int>(righe_.size()); }
  const VelRigaChat& Riga(int riga) const { return righe_[static_cast<size_t>(inizio_ + riga)]; }

  int rowCount(const QModelIndex& padre = QModelIndex()) const override;
  QVariant data(const QModelIndex& indice, int ruolo) const override;
  // A bubble with text can be "edited": its editor is the read-only label for selecting.
  Qt::ItemFlags flags(const QModelIndex& indice) const override;

 private:
  std::vector<VelRigaChat> righe_;
  int inizio_ = 0;
};

class VelChatDelegato : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override;
  QSize sizeHint(const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override;
  bool editorEvent(QEvent* e, QAbstractItemModel* modello, const QStyleOptionViewItem& opzione,
                   const QModelIndex& indice) override;
  QWidget* createEditor(QWidget* padre, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override;
  void setEditorData(QWidget*, const QModelIndex&) const override {}
  void setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const override {}
  void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& opzione,
                            const QModelIndex& indice) const override;

  std::function<void(int32_t id, int32_t indice)> AllegatoClic;

  // Where the parts of a row go inside a row of the given rectangle.
  struct Disposizione {
    QRect Bolla, Da, Testo, Ora;
    std::vector<QRect> Allegati;
    int Altezza = 0;
  };
  static Disposizione Disponi(const VelRigaChat& r, const QRect& spazio, Qt::LayoutDirection verso);
};

class VelChatVistaMessaggi : public QListView {
 public:
  explicit VelChatVistaMessaggi(QWidget* padre = nullptr);

  VelChatConversazione* Modello() const { return modello_; }
  VelChatDelegato* Delegato() const { return delegato_; }
  // Shows the rows with the newest at the bottom.
  void Mostra(std::vector<VelRigaChat> righe);
  // Brings in the previous block keeping the rows on screen in place; false when none was left.
  bool CaricaPrecedenti();

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void Scorsa(int valore);

  VelChatConversazione* modello_;
  VelChatDelegato* delegato_;
  bool carica_ = false;
};
