#pragma once
// The folder tree of the main window as a Qt item model over the engine's rows (VelCartellaVista):
// one item per row, no widget per row; a delegate paints each row (name, message count, unread
// badge, problem mark). The rows are replaced whole by Imposta, in one model reset.

#include <QAbstractItemModel>
#include <QStyledItemDelegate>

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/posta/VelCartellaVista.h"

class VelModelloCartelle final : public QAbstractItemModel {
 public:
  enum Ruolo {
    RuoloTotale = Qt::UserRole + 1,
    RuoloNonLette,
    RuoloProblema,  // text, empty when none
    RuoloAccount,   // bool: an account row
    RuoloRadice,    // bool: a root row (account or local archive)
    RuoloPercorso,
  };

  using QAbstractItemModel::QAbstractItemModel;

  // Replaces every row (model reset).
  void Imposta(std::vector<VelCartellaVista> righe);
  const std::vector<VelCartellaVista>& Righe() const { return righe_; }

  // The row of an index (null for the invisible root or an index of another model).
  const VelCartellaVista* Riga(const QModelIndex& i) const;
  // The index of a row held by this model.
  QModelIndex IndiceDi(const VelCartellaVista* riga) const;

  // The first row, depth first, whose path equals `percorso` and that is not a root row.
  static const VelCartellaVista* Trova(const std::vector<VelCartellaVista>& righe, const std::string& percorso);
  // The path of the first child of the top-level rows, in order, named "INBOX" ignoring case.
  static std::optional<std::string> PrimaInbox(const std::vector<VelCartellaVista>& righe);

  QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  struct Posto {
    const VelCartellaVista* Padre;
    int Riga;
  };
  void Indicizza(const std::vector<VelCartellaVista>& figli, const VelCartellaVista* padre);
  std::vector<VelCartellaVista> righe_;
  std::unordered_map<const VelCartellaVista*, Posto> posti_;
};

// Paints one tree row: the name (account rows in the account colour, weight 600; folders with unread
// mail 700), the message count in brackets, the unread badge and the orange problem triangle.
class VelDelegatoCartella final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override;
  QSize sizeHint(const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override;
  bool helpEvent(QHelpEvent* e, QAbstractItemView* vista, const QStyleOptionViewItem& opzione,
                 const QModelIndex& indice) override;
};
