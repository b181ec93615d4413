#pragma once
// The message list of the main window as a Qt list model over the engine's rows, and the delegate
// that draws one row (RigaVista): star, read dot, attachment clip, date, sender, recipients, subject
// with the label chips at its end, on a background tinted by the first label. Rows are painted,
// never built as widgets. A folder's rows are held in their compact form (RigaColonne: id, date,
// flags, thread count; 16 bytes a row), which is all the list sorts and counts on; the texts of a
// row (sender, subject, recipients, labels) are read when the row is asked for (shown, selected), a
// block of neighbours at a time, and kept in a cache of bounded size, the rows used longest ago
// leaving it first.

#include <QAbstractListModel>
#include <QStyledItemDelegate>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"
#include "foundation/schema/VelRecordStato.h"

class VelModelloMessaggi final : public QAbstractListModel {
 public:
  enum Ruolo { RuoloId = Qt::UserRole + 1 };
  // Reads the texts of the rows still SoloColonne (the main window gives the engine's reader).
  using Completamento = std::function<void(std::span<RigaMessaggio>)>;
  // The rows read at once around a row asked for.
  static constexpr int Blocco = 64;
  // The rows whose texts are kept at most; beyond it the rows used longest ago let theirs go.
  static constexpr size_t Trattenute = 2048;
  using QAbstractListModel::QAbstractListModel;

  void ImpostaCompletamento(Completamento completa) { completa_ = std::move(completa); }
  // Replaces every row in one model reset and hands back the old rows. `lette`: rows of the new
  // list whose texts came along (kept as far as the cache holds them). `tieniTesti`: the same
  // messages again (filtered, reordered, some gone), so the texts already held stay; otherwise
  // they are read again when shown (labels may have changed).
  std::vector<RigaColonne> Imposta(std::vector<RigaColonne> righe, std::span<const RigaMessaggio> lette = {},
                                   bool tieniTesti = false);
  // The rows as they are: ids, dates, flags and thread counts, no texts.
  const std::vector<RigaColonne>& Righe() const { return righe_; }
  // Every row whole: the texts the cache does not hold are read now (and not kept beyond it).
  std::vector<RigaMessaggio> RigheComplete() const;
  // Row i with its texts (read with its block when missing), or nullptr. The row stays valid until
  // the next change of the rows or the next read of another block.
  const RigaMessaggio* Riga(int i) const;
  // The rows at `posti`, whole: the texts missing are read in one pass (a few rows go through the
  // cache as Riga does; many are read at once and not kept).
  std::vector<RigaMessaggio> RigheIn(std::span<const int> posti) const;
  // Whether row i's texts are held now (no read).
  bool HaTesti(int i) const;
  // The rows whose texts are held now, and how many rows' texts were read since the model was made.
  size_t TestiTenuti() const { return testi_.size(); }
  uint64_t TestiLetti() const { return letti_; }
  // The position of the row with that id, or -1.
  int Posizione(int32_t id) const;
  // Changes one row in place (a flag toggled from the row) and repaints it.
  void Cambia(int i, const RigaMessaggio& riga);
  // Changes rows in place after a command (`cambia` says whether it changed the row) and repaints
  // the span of the changed ones; returns how many changed.
  int CambiaDove(const std::function<bool(RigaColonne&)>& cambia);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;

 private:
  struct Testi {
    RigaMessaggio Riga;  // its columns are refreshed from the row each time it is handed out
    uint64_t Uso = 0;
  };
  void Completa(size_t da, size_t a) const;
  // Row c whole from the kept texts, else its columns alone (counted in senzaTesti).
  RigaMessaggio Intera(const RigaColonne& c, size_t& senzaTesti) const;
  // Reads the texts missing from rows handed out (none kept here) and marks them whole.
  void CompletaFuori(std::vector<RigaMessaggio>& righe, size_t senzaTesti) const;
  void Tieni(const RigaMessaggio& riga) const;
  void Riduci() const;

  std::vector<RigaColonne> righe_;
  // Mutable: reading a row's texts changes no row as seen from outside.
  mutable std::unordered_map<int32_t, Testi> testi_;
  mutable uint64_t orologio_ = 0;
  mutable uint64_t letti_ = 0;
  Completamento completa_;
};

// The geometry of a row, shared by the column headers: "12,22,20,22,150,185,185,*,12".
struct VelColonneRiga {
  // The widths in a wide row; -1 is the subject, which takes the rest. The date's is at least
  // Larghezze[4]: see LarghezzaData.
  static constexpr int Larghezze[9] = {12, 22, 20, 22, 150, 185, 185, -1, 12};
  static constexpr int Altezza = 26;
  // The narrowest subject kept while other columns can give way, and the narrowest date and sender.
  static constexpr int OggettoMinimo = 160, DataMinima = 96, MittenteMinimo = 110;
  // The widths in a row of `larghezza`: the subject keeps at least OggettoMinimo while the
  // recipients can give way (down to nothing, then hidden), then the sender and the date down to
  // their minimums; the widths sum to the row's.
  static std::array<int, 9> Misure(int larghezza);
  // The date column's width in a wide row: Larghezze[4], or what the widest date and time of the
  // current culture's short form takes in an unread row's bold text with the cell's margin, when
  // that is wider (English's "12/28/2026 10:58 PM" is). Measured once per culture and font; call
  // on the interface thread.
  static int LarghezzaData();
  // The cell of column `c` in a row of `larghezza`, from the left (mirrored by the caller for RTL).
  static QRect Cella(int c, const QRect& riga);
};

// The row tint of a message: none without labels; otherwise the colour of the first definition, in
// the settings' order, whose key the message holds (ignoring case), grey when none matches, at alpha
// 72 for a selected row and 26 otherwise. Cached per colour and alpha.
std::optional<QBrush> VelTintaRiga(const std::vector<std::string>& etichette,
                                   const std::vector<VelEtichetta>& definizioni, bool selezionata);

class VelDelegatoRiga final : public QStyledItemDelegate {
 public:
  // `definizioni` gives the label definitions in the settings' order (read at each paint).
  VelDelegatoRiga(const VelModelloMessaggi* modello, std::function<std::vector<VelEtichetta>()> definizioni,
                  QObject* padre = nullptr);
  void paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override;
  QSize sizeHint(const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override;
  // Which cell a point of a row falls in: 1 star, 2 read dot, else 0.
  static int CellaAttiva(const QPoint& punto, const QRect& riga, Qt::LayoutDirection direzione);
  // The subject as shown: "(senza oggetto)" when empty, then "   (n)" for a thread of 2 or more.
  static QString TestoOggetto(const RigaMessaggio& r);
  // The date as shown: the interface culture's short date and time; empty for the zero time.
  static QString TestoData(const RigaMessaggio& r);

  void AggiornaEtichette() { definizioni_ = fonte_ ? fonte_() : std::vector<VelEtichetta>{}; }

 private:
  const VelModelloMessaggi* modello_;
  std::function<std::vector<VelEtichetta>()> fonte_;
  std::vector<VelEtichetta> definizioni_;
};
