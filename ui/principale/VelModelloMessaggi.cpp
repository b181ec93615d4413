/*
 * Keeps a message list in two layers and paints its rows. righe_ holds light column data for each
 * message, while testi_ holds full rows by Id, up to a limit, read in blocks through completa_
 * when Riga is asked for one that is not there. Each use is stamped from a running counter, and
 * Riduci drops the entries with the oldest stamps. The delegate's paint goes through Riga, so
 * drawing is what pulls the texts in, and const methods here do change the cache. VelColonneRiga
 * supplies the cell geometry that both painting and mouse hits rely on.
 */
#include "ui/principale/VelModelloMessaggi.h"

#include <QDateTime>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "ui/kit/VelColoriEtichette.h"
#include "ui/kit/VelIcone.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "foundation/base/WIsola.h"
#include "ui/logica/VelTemaDati.h"

namespace velmodellomessaggi_detail {

constexpr const char* kStellaPiena =
    "M12,17.27L18.18,21L16.54,13.97L22,9.24L14.81,8.62L12,2L9.19,8.62L2,9.24L7.45,13.97L5.82,21L12,17.27Z";
constexpr const char* kStellaVuota =
    "M12,15.39L8.24,17.66L9.23,13.38L5.91,10.5L10.29,10.13L12,6.09L13.71,10.13L18.09,10.5L14.77,13.38L15.76,17.66M22,"
    "9.24L14.81,8.62L12,2L9.19,8.62L2,9.24L7.45,13.97L5.82,21L12,17.27L18.18,21L16.54,13.97L22,9.24Z";
constexpr const char* kMolletta =
    "M16.5,6V17.5A4,4 0 0,1 12.5,21.5A4,4 0 0,1 8.5,17.5V5A2.5,2.5 0 0,1 11,2.5A2.5,2.5 0 0,1 13.5,5V15.5A1,1 0 0,1 "
    "12.5,16.5A1,1 0 0,1 11.5,15.5V6H10V15.5A2.5,2.5 0 0,0 12.5,18A2.5,2.5 0 0,0 15,15.5V5A4,4 0 0,0 11,1A4,4 0 0,0 "
    "7,5V17.5A5.5,5.5 0 0,0 12.5,23A5.5,5.5 0 0,0 18,17.5V6H16.5Z";
const QColor kStella(0xF5, 0xA5, 0x24);

// The cache is keyed by the pointer and not by the text, so it must be given constants that live
// as long as the program. The reference stays good after the lock is released because a std::map
// never moves its entries and nothing erases them.
const QPainterPath& Percorso(const char* dati) {
  static std::mutex m;
  static std::map<const char*, QPainterPath> cache;
  std::lock_guard lk(m);
  auto it = cache.find(dati);
  if (it == cache.end()) it = cache.emplace(dati, VelIcone::Percorso(dati)).first;
  return it->second;
}

void Disegna(QPainter* p, const char* dati, const QRectF& box, const QColor& colore, double opacita) {
  p->save();
  p->setRenderHint(QPainter::Antialiasing);
  p->translate(box.topLeft());
  // The icon paths are drawn on a 24 by 24 grid; a box of 15 gives a scale of 0.625.
  p->scale(box.width() / 24.0, box.height() / 24.0);
  p->setOpacity(opacita);
  p->fillPath(Percorso(dati), colore);
  p->restore();
}

}  // namespace velmodellomessaggi_detail

// Hands the previous rows back to the caller through the swap. With tieniTesti, texts already read
// stay available for messages whose Id appears again; without it the whole cache goes, and the
// rows in `lette` start the new one. Rows marked SoloColonne carry no texts and are not stored, or
// Riga would take them for complete and never read them.
std::vector<RigaColonne> VelModelloMessaggi::Imposta(std::vector<RigaColonne> righe,
                                                    std::span<const RigaMessaggio> lette, bool tieniTesti) {
  beginResetModel();
  std::swap(righe_, righe);
  if (!tieniTesti) {
    testi_.clear();
    testi_.rehash(0);
  }
  for (const RigaMessaggio& r : lette.first(std::min(lette.size(), Trattenute)))
    if (!r.SoloColonne) Tieni(r);
  Riduci();
  endResetModel();
  return righe;
}

// Stores or overwrites the entry for this Id. Clearing SoloColonne marks the stored copy as
// complete, and the fresh stamp makes it the last candidate for Riduci. Callers run Riduci
// afterwards, since nothing here checks the limit.
void VelModelloMessaggi::Tieni(const RigaMessaggio& riga) const {
  Testi& t = testi_[riga.Id];
  t.Riga = riga;
  t.Riga.SoloColonne = false;
  t.Uso = ++orologio_;
}

void VelModelloMessaggi::Riduci() const {
  if (testi_.size() <= Trattenute) return;
  // A quarter of the room is made at once, the rows used longest ago leaving: the rows just read
  // (the newest uses) always stay.
  std::vector<uint64_t> usi;
  usi.reserve(testi_.size());
  for (const auto& [id, t] : testi_) usi.push_back(t.Uso);
  // How many entries must leave to get down to three quarters of the limit. With a limit of 400
  // and 401 entries, 101 leave and 300 stay. The early return guarantees at least one, so via - 1
  // cannot wrap.
  const size_t via = testi_.size() - Trattenute * 3 / 4;
  // A partial sort is enough: it puts the via-th smallest stamp in its place. Stamps come from a
  // counter and do not repeat, so erasing those up to the threshold removes exactly that many
  // entries.
  std::nth_element(usi.begin(), usi.begin() + static_cast<ptrdiff_t>(via - 1), usi.end());
  const uint64_t soglia = usi[via - 1];
  std::erase_if(testi_, [soglia](const auto& voce) { return voce.second.Uso <= soglia; });
}

// The pointer leads into testi_ and lasts until the entry is dropped: a later call that loads
// another block can do that, so copy the row before asking for more. A position out of range gives
// null.
const RigaMessaggio* VelModelloMessaggi::Riga(int i) const {
  if (i < 0 || i >= static_cast<int>(righe_.size())) return nullptr;
  const auto k = static_cast<size_t>(i);
  auto it = testi_.find(righe_[k].Id);
  if (it == testi_.end()) {
    // Rounds down to the start of the block, so neighbouring rows share one read. With blocks of
    // 50, row 123 loads rows 100 to 149, or up to the end of the list.
    const size_t da = k / Blocco * Blocco;
    Completa(da, std::min(righe_.size(), da + Blocco));
    it = testi_.find(righe_[k].Id);
    if (it == testi_.end()) return nullptr;
  }
  it->second.Uso = ++orologio_;
  righe_[k].In(it->second.Riga);
  return &it->second.Riga;
}

// Copies the rows at the given positions, skipping those out of range, so the result can be
// shorter than `posti`.
std::vector<RigaMessaggio> VelModelloMessaggi::RigheIn(std::span<const int> posti) const {
  std::vector<RigaMessaggio> r;
  r.reserve(posti.size());
  size_t mancano = 0;
  for (const int i : posti)
    if (i >= 0 && i < static_cast<int>(righe_.size()) && !testi_.count(righe_[static_cast<size_t>(i)].Id)) ++mancano;
  // Up to one block of missing texts goes through Riga and enters the cache. A larger request
  // takes the path below, which fills the copies in a single read and leaves testi_ alone;
  // otherwise a big selection would push out the rows in use.
  if (mancano <= static_cast<size_t>(Blocco)) {
    for (const int i : posti)
      if (const RigaMessaggio* m = Riga(i)) r.push_back(*m);
    return r;
  }
  size_t senza = 0;
  for (const int i : posti)
    if (i >= 0 && i < static_cast<int>(righe_.size())) r.push_back(Intera(righe_[static_cast<size_t>(i)], senza));
  CompletaFuori(r, senza);
  return r;
}

// Leaves the use stamp alone, unlike Riga, and counts in senzaTesti the rows that still need a
// read.
RigaMessaggio VelModelloMessaggi::Intera(const RigaColonne& c, size_t& senzaTesti) const {
  if (auto it = testi_.find(c.Id); it != testi_.end()) {
    RigaMessaggio r = it->second.Riga;
    c.In(r);
    return r;
  }
  ++senzaTesti;
  return c.Riga();
}

void VelModelloMessaggi::CompletaFuori(std::vector<RigaMessaggio>& righe, size_t senzaTesti) const {
  // completa_ receives the whole vector, complete rows included, but is not called at all when
  // nothing is missing. If it throws, the error is logged and the rows go back with what they
  // have.
  if (senzaTesti > 0) {
    try {
      if (completa_) completa_(righe);
    } catch (...) {
      VelLog::Errore("testi delle righe dell'elenco", std::current_exception());
    }
    letti_ += senzaTesti;
  }
  for (auto& r : righe) r.SoloColonne = false;
}

// A plain check: it neither loads texts nor refreshes the use stamp.
bool VelModelloMessaggi::HaTesti(int i) const {
  return i >= 0 && i < static_cast<int>(righe_.size()) && testi_.count(righe_[static_cast<size_t>(i)].Id) > 0;
}

std::vector<RigaMessaggio> VelModelloMessaggi::RigheComplete() const {
  std::vector<RigaMessaggio> tutte;
  tutte.reserve(righe_.size());
  size_t senza = 0;
  for (const RigaColonne& c : righe_) tutte.push_back(Intera(c, senza));
  CompletaFuori(tutte, senza);
  return tutte;
}

void VelModelloMessaggi::Completa(size_t da, size_t a) const {
  std::vector<RigaMessaggio> blocco;
  for (size_t k = da; k < a; ++k)
    if (!testi_.count(righe_[k].Id)) blocco.push_back(righe_[k].Riga());
  if (blocco.empty()) return;
  // Riga gets here from data and paint, which Qt calls from its event handling, where an exception
  // must not escape. It is logged, and the rows are stored as they are.
  try {
    if (completa_) completa_(blocco);
  } catch (...) {
    VelLog::Errore("testi delle righe dell'elenco", std::current_exception());
  }
  letti_ += blocco.size();
  // Not asked again for what could not be read: the next load of the folder brings it.
  for (const auto& r : blocco) Tieni(r);
  Riduci();
}

// Linear search, with -1 when no row has this Id.
int VelModelloMessaggi::Posizione(int32_t id) const {
  for (size_t i = 0; i < righe_.size(); ++i)
    if (righe_[i].Id == id) return static_cast<int>(i);
  return -1;
}

// Replaces the columns and the texts together. Tieni comes first so that the changed row carries
// the newest stamp when Riduci picks what to drop.
void VelModelloMessaggi::Cambia(int i, const RigaMessaggio& riga) {
  if (i < 0 || i >= static_cast<int>(righe_.size())) return;
  righe_[static_cast<size_t>(i)] = RigaColonne::Di(riga);
  Tieni(riga);
  Riduci();
  Q_EMIT dataChanged(index(i), index(i));
}

// `cambia` edits the row in place and must return true if it did, or the views are not told. One
// signal spans the first to the last changed row: changes at 3 and 40 announce 3 to 40 and return
// 2. The texts in testi_ are not touched.
int VelModelloMessaggi::CambiaDove(const std::function<bool(RigaColonne&)>& cambia) {
  int primo = -1;
  int ultimo = -1;
  int n = 0;
  for (size_t i = 0; i < righe_.size(); ++i)
    if (cambia(righe_[i])) {
      if (primo < 0) primo = static_cast<int>(i);
      ultimo = static_cast<int>(i);
      ++n;
    }
  if (n > 0) Q_EMIT dataChanged(index(primo), index(ultimo));
  return n;
}

int VelModelloMessaggi::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(righe_.size());
}

QVariant VelModelloMessaggi::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= static_cast<int>(righe_.size())) return {};
  switch (role) {
    case RuoloId:
      return righe_[static_cast<size_t>(index.row())].Id;
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      // Asking for the text can load a whole block, whereas RuoloId is answered from the columns
      // alone.
      if (const RigaMessaggio* r = Riga(index.row())) return VelDelegatoRiga::TestoOggetto(*r);
      return {};
    default:
      return {};
  }
}

std::array<int, 9> VelColonneRiga::Misure(int larghezza) {
  std::array<int, 9> m{};
  int icone = 0;
  // Fixed cells, among them the star (1), the read dot (2) and the attachment clip (3). The others
  // are date (4), sender (5), recipients (6) and subject (7).
  for (int c : {0, 1, 2, 3, 8}) icone += m[c] = Larghezze[c];
  // What the text columns have beside the subject's minimum, handed out in order of need: the
  // date's and sender's minimums, then their full widths, then the recipients.
  int resto = std::max(0, larghezza - icone - OggettoMinimo);
  // Grants what is left and no more. With 100 remaining, a request for 80 leaves 20, and a
  // following one for 50 gets those 20.
  auto prendi = [&](int c, int quanto) {
    const int x = std::min(resto, quanto);
    m[c] += x;
    resto -= x;
  };
  prendi(4, DataMinima);
  prendi(5, MittenteMinimo);
  prendi(4, LarghezzaData() - DataMinima);
  prendi(5, Larghezze[5] - MittenteMinimo);
  prendi(6, Larghezze[6]);
  // A recipients column too narrow for a name is left out.
  if (m[6] < MittenteMinimo / 2) m[6] = 0;
  // Computed last, so the subject also takes the width of a recipients column just dropped.
  m[7] = std::max(0, larghezza - icone - m[4] - m[5] - m[6]);
  return m;
}

// Measured in weight 700, the one unread rows are painted with, and in the format TestoData uses.
// The result is kept per thread and measured again when the locale, the format or the font
// changes, since Misure asks for it at each layout.
int VelColonneRiga::LarghezzaData() {
  struct Misura {
    QString cultura, formato, carattere;
    int larghezza = 0;
  };
  thread_local Misura m;
  const QString formato = VelUi::FormatoBreve(true);
  const QFont f = VelUi::Carattere(13, 700);
  const QString carattere = f.key();
  const QLocale l;
  if (m.larghezza == 0 || m.cultura != l.name() || m.formato != formato || m.carattere != carattere) {
    const QFontMetrics fm(f);
    int piu = 0;
    // Two-digit days, months and hours, morning and evening: the widest forms a culture writes.
    for (const QDateTime& t :
         {QDateTime(QDate(2026, 12, 28), QTime(22, 58)), QDateTime(QDate(2026, 11, 30), QTime(10, 48)),
          QDateTime(QDate(2026, 10, 29), QTime(23, 59)), QDateTime(QDate(2026, 12, 31), QTime(12, 00))})
      piu = std::max(piu, fm.horizontalAdvance(l.toString(t, formato)));
    // The cell's right margin (12) and a pixel of rounding.
    m = {l.name(), formato, carattere, std::max(Larghezze[4], piu + 12 + 1)};
  }
  return m.larghezza;
}

// Gives left-to-right coordinates; paint and CellaAttiva do the mirroring themselves.
QRect VelColonneRiga::Cella(int c, const QRect& riga) {
  const auto m = Misure(riga.width());
  int x = riga.left();
  for (int i = 0; i < c; ++i) x += m[i];
  return QRect(x, riga.top(), m[c], riga.height());
}

// The order of the definitions decides, not that of the message's labels: the first definition
// matching any label gives the colour. Labels without a definition give grey, and no labels give
// no tint.
std::optional<QBrush> VelTintaRiga(const std::vector<std::string>& etichette,
                                   const std::vector<VelEtichetta>& definizioni, bool selezionata) {
  if (etichette.empty()) return std::nullopt;
  std::string colore = VelTemaDati::Grigio;
  bool trovata = false;
  for (auto& d : definizioni) {
    for (auto& e : etichette)
      if (WAscii::Uguali(d.Chiave, e)) {
        colore = d.Colore;
        trovata = true;
        break;
      }
    if (trovata) break;
  }
  const int alfa = selezionata ? 72 : 26;
  static std::mutex m;
  static std::map<std::string, QBrush> cache;
  std::lock_guard lk(m);
  // The alpha is part of the key because selected and plain rows share the cache; "#F5A524" on a
  // plain row becomes "#f5a524|26".
  const std::string chiave = WAscii::Minuscolo(colore) + "|" + std::to_string(alfa);
  if (auto it = cache.find(chiave); it != cache.end()) return it->second;
  QColor c(QString::fromStdString(colore));
  if (!c.isValid()) c = QColor(QString::fromLatin1(VelTemaDati::Grigio));
  c.setAlpha(alfa);
  return cache.emplace(chiave, QBrush(c)).first->second;
}

VelDelegatoRiga::VelDelegatoRiga(const VelModelloMessaggi* modello,
                                 std::function<std::vector<VelEtichetta>()> definizioni, QObject* padre)
    : QStyledItemDelegate(padre), modello_(modello), fonte_(std::move(definizioni)) {
  AggiornaEtichette();
}

// Shared by data and paint, so the accessible text matches what is drawn. A thread of 3 adds "
// (3)" to the subject; a count below 2 adds nothing.
QString VelDelegatoRiga::TestoOggetto(const RigaMessaggio& r) {
  QString s = r.Oggetto.empty() ? VelQ(WTranslate::T("SenzaOggetto", "(senza oggetto)")) : VelQ(r.Oggetto);
  if (r.NelFilo >= 2) s += QStringLiteral("   (") + QString::number(r.NelFilo) + QStringLiteral(")");
  return s;
}

QString VelDelegatoRiga::TestoData(const RigaMessaggio& r) {
  // Zero ticks stand for no date and leave the cell blank.
  if (r.Data.Ticks == 0) return {};
  const WDataCivile c = r.Data.Civile();
  const QDateTime t(QDate(c.Anno, c.Mese, c.Giorno), QTime(c.Ora, c.Minuto, c.Secondo));
  return QLocale().toString(t, VelUi::FormatoBreve(true));
}

int VelDelegatoRiga::CellaAttiva(const QPoint& punto, const QRect& riga, Qt::LayoutDirection direzione) {
  QPoint q = punto;
  // Reflects the point instead of the cells: in a row from 0 to 99, x = 95 becomes 4. It matches
  // the mirroring in paint, and the two must change together or clicks miss the icons.
  if (direzione == Qt::RightToLeft) q.setX(riga.left() + riga.right() - punto.x());
  if (VelColonneRiga::Cella(1, riga).contains(q)) return 1;
  if (VelColonneRiga::Cella(2, riga).contains(q)) return 2;
  return 0;
}

void VelDelegatoRiga::paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const {
  using namespace velmodellomessaggi_detail;
  // May read a block of texts. The pointer holds for the whole paint because the model is not
  // asked for another row below.
  const RigaMessaggio* r = modello_ ? modello_->Riga(indice.row()) : nullptr;
  if (!r) return;
  const bool selezionata = opzione.state & QStyle::State_Selected;
  const bool rtl = opzione.direction == Qt::RightToLeft;
  const QRect riga = opzione.rect;
  auto cella = [&](int c) {
    QRect q = VelColonneRiga::Cella(c, riga);
    if (rtl) q.moveLeft(riga.left() + riga.right() - q.right());
    return q;
  };
  p->save();
  if (selezionata) p->fillRect(riga, VelTheme::Colore("VelSelezione"));
  // Laid over the selection colour; the tint is translucent, so the selection still shows through.
  if (auto tinta = VelTintaRiga(r->Etichette, definizioni_, selezionata)) p->fillRect(riga, *tinta);

  const QColor tenue = VelTheme::Colore("VelTestoTenue");
  // Star.
  {
    QRect c = cella(1);
    QRectF box(rtl ? c.right() - 15 : c.left(), c.center().y() - 7.5, 15, 15);
    if (r->Contrassegnata)
      Disegna(p, kStellaPiena, box, kStella, 1.0);
    else
      Disegna(p, kStellaVuota, box, tenue, 0.55);
  }
  // Read dot: a filled accent dot while unread, a small ring once read.
  {
    QRect c = cella(2);
    p->setRenderHint(QPainter::Antialiasing);
    if (r->Letto) {
      QRectF d(rtl ? c.right() - 7 : c.left() + 1, c.center().y() - 3, 6, 6);
      p->setPen(QPen(tenue, 1));
      p->setBrush(Qt::NoBrush);
      p->drawEllipse(d);
    } else {
      QRectF d(rtl ? c.right() - 8 : c.left(), c.center().y() - 4, 8, 8);
      p->setPen(Qt::NoPen);
      p->setBrush(VelTheme::Accento);
      p->drawEllipse(d);
    }
  }
  if (r->Allegati) {
    QRect c = cella(3);
    Disegna(p, kMolletta, QRectF(rtl ? c.right() - 14 : c.left(), c.center().y() - 7, 14, 14), tenue, 1.0);
  }
  // Text cells: weight 700 while unread; the first label's colour when the message has one.
  const auto etichette = VelColoriEtichette::Della(r->Etichette, definizioni_);
  const QColor testo = etichette.empty() ? VelTheme::Colore("VelTesto") : etichette.front().Pennelli.Pieno.color();
  const QFont f = VelUi::Carattere(13, r->Letto ? 400 : 700);
  const QFontMetrics fm(f);
  p->setFont(f);
  p->setPen(testo);
  // The side is chosen here already: absolute, or the painter's right-to-left direction would swap it back.
  const Qt::Alignment al = Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
  auto scrivi = [&](QRect c, const QString& s) {
    // Keeps 12 pixels free at the trailing side, so neighbouring columns do not touch.
    c = rtl ? c.adjusted(12, 0, 0, 0) : c.adjusted(0, 0, -12, 0);
    p->drawText(c, al, fm.elidedText(s, Qt::ElideRight, c.width()));
  };
  scrivi(cella(4), TestoData(*r));
  scrivi(cella(5), VelQ(velisola::IsolaIndirizzi(r->Da)));
  // Misure can set this column to zero, and a cell of 12 pixels or less has no room left after the
  // margin.
  if (cella(6).width() > 12) scrivi(cella(6), VelQ(velisola::IsolaIndirizzi(r->A)));
  QRect oggetto = cella(7);
  // Chips at the subject's end, spacing 4, margin 8.
  if (!etichette.empty()) {
    const QFont fc = VelUi::Carattere(11, 400);
    const QFontMetrics mc(fc);
    int fine = rtl ? oggetto.left() + 8 : oggetto.right() - 8;
    p->setFont(fc);
    // Placed from the trailing end inwards, so going backwards leaves the first label nearest the
    // subject. With the cell ending at 300, a chip 40 wide covers 252 to 291 and the next one
    // starts from 247.
    for (auto it = etichette.rbegin(); it != etichette.rend(); ++it) {
      const QString n = VelQ(it->Nome);
      const int w = mc.horizontalAdvance(n) + 12;
      QRect chip = rtl ? QRect(fine, oggetto.center().y() - 9, w, 18) : QRect(fine - w, oggetto.center().y() - 9, w, 18);
      p->setPen(QPen(it->Pennelli.Pieno, 1));
      p->setBrush(it->Pennelli.Chip);
      p->drawRoundedRect(chip.adjusted(0, 0, -1, -1), 8, 8);
      p->setPen(it->Pennelli.Pieno.color());
      p->drawText(chip, Qt::AlignCenter, n);
      fine = rtl ? chip.right() + 5 : chip.left() - 5;
    }
    oggetto = rtl ? QRect(fine, oggetto.top(), oggetto.right() - fine, oggetto.height())
                  : QRect(oggetto.left(), oggetto.top(), fine - oggetto.left(), oggetto.height());
    // The chips changed both font and pen, while scrivi shortens text with the metrics of `f`;
    // without this the subject would be drawn in the last chip's style.
    p->setFont(f);
    p->setPen(testo);
  }
  scrivi(oggetto, TestoOggetto(*r));
  p->restore();
}

QSize VelDelegatoRiga::sizeHint(const QStyleOptionViewItem& opzione, const QModelIndex&) const {
  // One fixed height for each row, given without asking the model, so laying out the list loads no
  // texts.
  return QSize(opzione.rect.width(), VelColonneRiga::Altezza);
}
