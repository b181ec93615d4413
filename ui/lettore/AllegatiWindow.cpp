/*
 * Lists the archive's attachments and acts on the row selected among them. The first show starts
 * one catalogue job on the worker; its progress is posted back to the summary line, and its result
 * becomes catalogo_. Filtra then copies the matching entries into mostrati_ and rebuilds the list
 * in the same order, so a row number is also an index into mostrati_: the buttons depend on that
 * pairing. Typing reaches Filtra through a timer, the catalogue's arrival calls it directly. The
 * static functions that open a mail need no window of this kind, just an owner widget.
 */
#include "ui/lettore/AllegatiWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <unicode/datefmt.h>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/MessageWindow.h"
#include "ui/lettore/VelLettore.h"
#include "ui/lettore/VelLettoreAiuti.h"
#include "foundation/base/WIsola.h"

namespace allegatiwindow_detail {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Null when the environment has no such hook; the functions here that start a job test for it
// first.
std::shared_ptr<VelPosta> Posta() { return VelLettore::Ambiente.Posta ? VelLettore::Ambiente.Posta() : nullptr; }

// Fills in what the reader's helpers are given for opening and saving: position, name and size.
// The message id is not part of it and travels beside it as a separate argument.
VelAllegato ComeAllegato(const VelVoceAllegato& v) {
  VelAllegato a;
  a.Indice = v.Indice;
  a.Nome = v.Nome;
  a.Dimensione = v.Byte;
  return a;
}

// The delegate paints three separate pieces, so each has its own role; the item's display text
// holds them all in one string.
constexpr int kRuoloNome = Qt::UserRole + 1, kRuoloDettagli = Qt::UserRole + 2, kRuoloDimensione = Qt::UserRole + 3;

// One catalogue row: the name (bold, "⚠ " before a kind that can run programs) over the details,
// the size at the trailing edge (the left, right to left); both lines cut with an ellipsis.
class Riga final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  // The style draws the row first, then the three texts go on top of it.
  void paint(QPainter* g, const QStyleOptionViewItem& o, const QModelIndex& i) const override {
    QStyleOptionViewItem v = o;
    initStyleOption(&v, i);
    // With the text emptied the style draws just the row's background and selection; otherwise the
    // display text would show under the pieces painted below.
    v.text.clear();
    v.widget->style()->drawControl(QStyle::CE_ItemViewItem, &v, g, v.widget);
    const QRect r = o.rect.adjusted(2 + 4, 2, -2 - 4, -2);
    const bool scelta = o.state & QStyle::State_Selected;
    // On a selected row both colours become the palette's highlighted text, as the theme's own
    // ones are not matched to the selection's background.
    const QColor testo = scelta ? o.palette.highlightedText().color() : VelTheme::Colore("VelTesto");
    const QColor tenue = scelta ? o.palette.highlightedText().color() : VelTheme::Colore("VelTestoTenue");
    // Paired with the restore at the end: the view goes on painting other rows with this same
    // painter, and they must not inherit the font and pen.
    g->save();
    const QFont fDim = VelUi::Carattere(12.5);
    g->setFont(fDim);
    g->setPen(tenue);
    const bool rtl = o.direction == Qt::RightToLeft;
    // The sides are chosen here: absolute, or the painter's right-to-left direction would swap them back.
    const Qt::Alignment inizio = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignRight : Qt::AlignLeft);
    const Qt::Alignment fine = Qt::AlignAbsolute | Qt::AlignVCenter | (rtl ? Qt::AlignLeft : Qt::AlignRight);
    // The size gets a fixed 90 pixels and the texts give up 96, which leaves a small gap. Left to
    // right, with r starting at 6 and 400 wide, the size covers 315 to 404 and the texts 6 to 309.
    const QRect dim(rtl ? r.left() : r.right() - 90, r.top(), 90, r.height());
    g->drawText(dim, fine, i.data(kRuoloDimensione).toString());
    const QRect sinistra(rtl ? r.left() + 96 : r.left(), r.top(), r.width() - 96, r.height() / 2);
    const QFont fNome = VelUi::Carattere(13.5, 600);
    g->setFont(fNome);
    g->setPen(testo);
    // Measured with the same font the painter has just been given; another one would cut the name
    // too early or let it run past its box.
    g->drawText(sinistra, inizio,
                QFontMetrics(fNome).elidedText(i.data(kRuoloNome).toString(), Qt::ElideRight, sinistra.width()));
    const QRect sotto = sinistra.translated(0, r.height() / 2);
    const QFont fDet = VelUi::Carattere(12);
    g->setFont(fDet);
    g->setPen(tenue);
    g->drawText(sotto, inizio,
                QFontMetrics(fDet).elidedText(i.data(kRuoloDettagli).toString(), Qt::ElideRight, sotto.width()));
    g->restore();
  }
  // Both line heights plus 8 pixels, 4 of which go to the margins paint takes above and below. The
  // fonts must stay the same as in paint, or the lines get clipped.
  QSize sizeHint(const QStyleOptionViewItem& o, const QModelIndex&) const override {
    return {o.rect.width(), QFontMetrics(VelUi::Carattere(13.5, 600)).height() + QFontMetrics(VelUi::Carattere(12)).height() + 8};
  }
};

}  // namespace allegatiwindow_detail

AllegatiWindow::AllegatiWindow(QWidget* proprietario) : QWidget(proprietario, Qt::Window) {
  namespace d = allegatiwindow_detail;
  // Closing destroys the window, so work that may finish later reaches it through a QPointer.
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("AllegatiWindow"));
  const std::string titolo = WTranslate::T("TuttiGliAllegati", "Tutti gli allegati…");
  setWindowTitle(d::Q(titolo + " · Velastro"));
  setWindowIcon(VelUi::Icona());
  resize(980, 640);
  setMinimumSize(640, 360);
  // Needs the size set above. With the owner's centre at (1000, 600) and a window of 980 by 640,
  // whose own centre is (489, 319), the corner goes to (511, 281).
  if (proprietario) move(proprietario->window()->geometry().center() - rect().center());
  auto* contenuto = new QWidget;
  auto* v = new QVBoxLayout(contenuto);
  v->setContentsMargins(16, 4, 16, 16);
  v->setSpacing(8);
  filtro_ = new QLineEdit;
  filtro_->setFont(VelUi::Carattere(13.5));
  filtro_->setPlaceholderText(d::Q(WTranslate::T("FiltraAllegati", "Cerca per nome del file, mittente o oggetto")));
  v->addWidget(filtro_);
  elenco_ = new QListWidget;
  elenco_->setSelectionMode(QAbstractItemView::SingleSelection);
  elenco_->setWordWrap(false);
  elenco_->setTextElideMode(Qt::ElideRight);
  // Lets the list measure one row for them all; it holds because the delegate's height does not
  // depend on the entry.
  elenco_->setUniformItemSizes(true);
  // The list does not take ownership of a delegate, so it is made a child of the list to be freed
  // with it.
  elenco_->setItemDelegate(new d::Riga(elenco_));
  v->addWidget(elenco_, 1);
  auto* fondo = new QHBoxLayout;
  riepilogo_ = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  riepilogo_->setWordWrap(true);
  fondo->addWidget(riepilogo_, 1, Qt::AlignVCenter);
  auto* apri = new QPushButton(d::Q(WTranslate::T("Apri", "Apri")));
  auto* salva = new QPushButton(d::Q(WTranslate::T("SalvaConNome", "Salva con nome…")));
  auto* mail = new QPushButton(d::Q(WTranslate::T("ApriLaMail", "Apri la mail")));
  apri->setObjectName(QStringLiteral("apri"));
  salva->setObjectName(QStringLiteral("salva"));
  mail->setObjectName(QStringLiteral("apriLaMail"));
  for (auto* b : {apri, salva, mail}) fondo->addWidget(b);
  fondo->setSpacing(8);
  v->addLayout(fondo);
  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(d::Q(titolo)), contenuto));

  // Single shot and restarted by every edit: keys at 0, 100 and 150 ms lead to one filtering, at
  // 350 ms.
  timer_.setSingleShot(true);
  timer_.setInterval(200);
  connect(&timer_, &QTimer::timeout, this, [this] { Filtra(); });
  connect(filtro_, &QLineEdit::textChanged, this, [this] { FiltroCambiato(); });
  connect(apri, &QPushButton::clicked, this, [this] { Apri(); });
  connect(salva, &QPushButton::clicked, this, [this] { Salva(); });
  connect(mail, &QPushButton::clicked, this, [this] { ApriLaMail(); });
  connect(elenco_, &QListWidget::itemDoubleClicked, this, [this] { Apri(); });
  connect(elenco_, &QListWidget::itemActivated, this, [this] { Apri(); });
}

// A show event can come more than once in a window's life; the flag, set before loading, keeps the
// catalogue request to the first.
void AllegatiWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (!caricato_) {
    caricato_ = true;
    Carica();
  }
}

void AllegatiWindow::Carica() {
  auto posta = allegatiwindow_detail::Posta();
  if (!posta || !VelLettore::Ambiente.Worker) return;
  riepilogo_->setText(allegatiwindow_detail::Q(WTranslate::T("LetturaAllegati", "Leggo gli allegati dell'archivio…")));
  QPointer<AllegatiWindow> guardia(this);
  VelLavoroUi(
      *VelLettore::Ambiente.Worker, 0, this,
      [posta, guardia](std::stop_token st) {
        // This callback runs inside the job, which must not touch widgets: it just posts the
        // numbers. The guard is tested in the posted function, since the window may be gone by the
        // time that runs.
        return posta->CatalogoAllegati(st, [guardia](int32_t fatti, int32_t totale) {
          VelPosterUi::Posta(
              [guardia, fatti, totale] {
                if (guardia) guardia->Avanzamento(fatti, totale);
              },
              0);
        });
      },
      [this](VelEsitoUi<std::vector<VelVoceAllegato>> e) {
        if (!e.Valore) return;
        catalogo_ = std::move(*e.Valore);
        Filtra();
      },
      "catalogo degli allegati");
}

void AllegatiWindow::Avanzamento(int32_t fatti, int32_t totale) {
  // A progress post still in the queue when the entries arrive must not write over the summary
  // made by Filtra.
  if (!catalogo_.empty()) return;
  riepilogo_->setText(allegatiwindow_detail::Q(WTranslate::T("LetturaAllegati", "Leggo gli allegati dell'archivio…") + " " +
                                               std::to_string(fatti) + "/" + std::to_string(totale)));
}

void AllegatiWindow::FiltroCambiato() { timer_.start(); }

void AllegatiWindow::Filtra() {
  namespace d = allegatiwindow_detail;
  // When the call comes straight from the catalogue's arrival, a filtering still waiting on the
  // timer would just repeat this one.
  timer_.stop();
  // Replacing the vector ends the life of any pointer obtained from Scelto; the list is rebuilt
  // from it straight away to keep rows and entries paired.
  mostrati_ = VelPosta::FiltraAllegati(catalogo_, filtro_->text().toStdString());
  elenco_->clear();
  // Sixty-four bits, as the sizes of a whole archive can add up to more than 32 bits hold.
  int64_t somma = 0;
  // One formatter serves the whole pass instead of being built again for each row.
  const std::unique_ptr<icu::DateFormat> corta = velformatodata::Breve(false);
  for (const auto& r : mostrati_) {
    somma += r.Byte;
    std::string dettagli;
    if (r.Data) dettagli = velformatodata::Testo(corta.get(), *r.Data);
    // The sender and the subject isolated: each keeps its own order inside a right-to-left row.
    dettagli += " · " + velisola::IsolaIndirizzi(r.Da) + " · " + velisola::Isola(r.Oggetto);
    // The test for a risky kind reads the name as stored; just the copy to be shown goes through
    // SenzaDirezioni.
    const std::string nome = (VelAllegati::Pericoloso(r.Nome) ? "⚠ " : "") + velisola::SenzaDirezioni(r.Nome);
    auto* item = new QListWidgetItem(d::Q(nome + "    " + VelAllegati::Dimensione(r.Byte) + "\n" + dettagli));
    item->setData(d::kRuoloNome, d::Q(nome));
    item->setData(d::kRuoloDettagli, d::Q(dettagli));
    // Isolated: right to left the size's number stays before its unit.
    item->setData(d::kRuoloDimensione, d::Q(velisola::Isola(VelAllegati::Dimensione(r.Byte))));
    item->setToolTip(VelUi::Suggerimento(d::Q(velisola::SenzaDirezioni(r.Nome))));
    elenco_->addItem(item);
  }
  std::string riepilogo = WTranslate::P("AllegatiTrovati", static_cast<int64_t>(mostrati_.size()), "{0} allegato · {1}", "{0} allegati · {1}");
  const size_t p = riepilogo.find("{1}");
  // A translation may lack the placeholder, and replace would throw if given npos. The 3 is the
  // length of "{1}".
  if (p != std::string::npos) riepilogo.replace(p, 3, velisola::Isola(VelAllegati::Dimensione(somma)));
  riepilogo_->setText(d::Q(riepilogo));
}

// The pointer leads into mostrati_, so use it before the next Filtra and do not keep it.
const VelVoceAllegato* AllegatiWindow::Scelto() const {
  const int r = elenco_->currentRow();
  // An empty list has current row -1, and a row can stay current after Ctrl+click has deselected
  // it: neither counts as a choice.
  if (r < 0 || r >= static_cast<int>(mostrati_.size()) || !elenco_->currentItem() || !elenco_->currentItem()->isSelected())
    return nullptr;
  return &mostrati_[static_cast<size_t>(r)];
}

void AllegatiWindow::Apri() {
  const VelVoceAllegato* s = Scelto();
  if (!s) return;
  VelLettoreAiuti::Apri(this, allegatiwindow_detail::Posta(), s->Id, allegatiwindow_detail::ComeAllegato(*s));
}

void AllegatiWindow::Salva() {
  const VelVoceAllegato* s = Scelto();
  if (!s) return;
  VelLettoreAiuti::Salva(this, allegatiwindow_detail::Posta(), s->Id, allegatiwindow_detail::ComeAllegato(*s),
                         [guardia = QPointer<AllegatiWindow>(this)](std::optional<std::string> errore) {
                           // Saving may end after the window has closed, hence the guard. With no
                           // error the summary keeps its text.
                           if (guardia && errore) guardia->riepilogo_->setText(QString::fromStdString(*errore));
                         });
}

void AllegatiWindow::ApriLaMail() {
  if (const VelVoceAllegato* s = Scelto()) ApriMail(this, s->Id);
}

void AllegatiWindow::ApriMail(QWidget* proprietario, int32_t id) {
  auto posta = allegatiwindow_detail::Posta();
  if (!posta || !VelLettore::Ambiente.Worker || !proprietario) return;
  // The owner may be closed while the message is being read; the pointer then turns null and no
  // window is opened.
  QPointer<QWidget> p(proprietario);
  VelLavoroUi(
      *VelLettore::Ambiente.Worker, 0, proprietario, [posta, id](std::stop_token) { return posta->Leggi(id); },
      [p](VelEsitoUi<std::shared_ptr<VelMessaggioVista>> e) {
        // Three ways to end without a window: the owner is gone, the job gave no value, or it gave
        // a null message.
        if (!p || !e.Valore || !*e.Valore) return;
        // Nobody keeps this pointer: the window deletes itself when closed.
        auto* w = new MessageWindow(*e.Valore, p);
        w->show();
      },
      "apri la mail");
}

void AllegatiWindow::ApriMailDaMessageId(QWidget* proprietario, const std::string& messageId) {
  auto posta = allegatiwindow_detail::Posta();
  if (!posta || !VelLettore::Ambiente.Worker || !proprietario) return;
  QPointer<QWidget> p(proprietario);
  VelLavoroUi(
      *VelLettore::Ambiente.Worker, 0, proprietario,
      [posta, messageId](std::stop_token) { return posta->IdDaMessageId(messageId); },
      [p](VelEsitoUi<std::optional<int32_t>> e) {
        // Two levels of optional: the outer one is empty when the job gave no result, the inner
        // one when no stored message has that Message-ID. Just the second case is told to the
        // user.
        if (!p || !e.Valore) return;
        if (*e.Valore) {
          // Reading the message is a second job, started from here once its id is known.
          ApriMail(p, **e.Valore);
          return;
        }
        VelConferma::Mostra(p, WTranslate::T("ApriLaMail", "Apri la mail"),
                            WTranslate::T("MailNonTrovata", "La mail non c'è più nell'archivio."), std::nullopt, [](bool) {});
      },
      "mail dell'attivita'");
}
