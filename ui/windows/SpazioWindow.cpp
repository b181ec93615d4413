/*
 * Shows what fills the mail archive in three lists: the largest mails, the heaviest senders and
 * the attachments held by several mails. The first show starts Carica, which gives two reads to
 * the worker; each answer replaces its vectors and refills its lists, so that row i of a list
 * stands for element i of its vector, and the click handlers rely on this. Mails go to the bin in
 * three steps, counting the permanent deletions, asking, then deleting, after which everything is
 * loaded again. Opening a mail and searching are left to callbacks that may be unset.
 */
#include "ui/windows/SpazioWindow.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QStyledItemDelegate>
#include <QShowEvent>
#include <QTabWidget>
#include <QVBoxLayout>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "foundation/base/WIsola.h"

namespace spaziowindow_detail {

// With Qt::UserRole for the title, these are the roles Aggiungi writes and DelegatoSpazio reads;
// both sides must change together.
constexpr int kRuoloDettaglio = Qt::UserRole + 1;
constexpr int kRuoloDimensione = Qt::UserRole + 2;
// Pixels reserved in each row for the size; the title and detail get the rest less a gap of 8.
constexpr int kLarghezzaDimensione = 110;

// One row painted from its item's texts: the title (semibold) over the detail (muted) and the size
// at the trailing edge, laid out by the reading direction. Painted rows cost no widgets, so a list
// of hundreds of rows fills at once.
class DelegatoSpazio final : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* p, const QStyleOptionViewItem& opzione, const QModelIndex& indice) const override {
    QStyleOptionViewItem o = opzione;
    initStyleOption(&o, indice);
    o.text.clear();
    const QWidget* w = o.widget;
    QStyle* stile = w ? w->style() : nullptr;
    // Draws only the item's background, selection and hover included; the texts are painted below
    // by hand. Without a widget there is no style to ask and the texts stand alone.
    if (stile) stile->drawPrimitive(QStyle::PE_PanelItemViewItem, &o, p, w);
    p->save();
    const QRect r = o.rect.adjusted(6, 3, -6, -3);
    const bool rtl = o.direction == Qt::RightToLeft;
    // QRect::right() is left + width - 1, hence the + 1. For a row 412 wide at x = 0, r spans 6 to
    // 405, the size 296 to 405 and the texts 6 to 287, which leaves 8 pixels between. Right to
    // left, the size moves to 6 to 115 and the texts to 124 to 405, with their widths unchanged.
    QRect dimensione(r.right() - kLarghezzaDimensione + 1, r.top(), kLarghezzaDimensione, r.height());
    QRect testi(r.left(), r.top(), r.width() - kLarghezzaDimensione - 8, r.height());
    if (rtl) {
      dimensione.moveLeft(r.left());
      testi.moveLeft(r.left() + kLarghezzaDimensione + 8);
    }
    // The sides are chosen here already: absolute, or the painter's right-to-left direction would
    // swap them back.
    const Qt::Alignment inizio = Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
    const Qt::Alignment fine = Qt::AlignAbsolute | (rtl ? Qt::AlignLeft : Qt::AlignRight) | Qt::AlignVCenter;
    const QFont titolo = VelUi::Carattere(13.5, 600);
    const QFont dettaglio = VelUi::Carattere(12);
    // The title takes exactly its font's height and the detail what remains, so the fonts here
    // must match those measured in sizeHint.
    const int hTitolo = QFontMetrics(titolo).height();
    const QRect rigaTitolo(testi.left(), testi.top(), testi.width(), hTitolo);
    const QRect rigaDettaglio(testi.left(), testi.top() + hTitolo, testi.width(), testi.height() - hTitolo);
    p->setPen(VelTheme::Colore("VelTesto"));
    p->setFont(titolo);
    p->drawText(rigaTitolo, inizio,
                QFontMetrics(titolo).elidedText(indice.data(Qt::UserRole).toString(), Qt::ElideRight, rigaTitolo.width()));
    p->setFont(VelUi::Carattere(12.5));
    p->drawText(dimensione, fine, indice.data(kRuoloDimensione).toString());
    p->setPen(VelTheme::Colore("VelTestoTenue"));
    p->setFont(dettaglio);
    p->drawText(rigaDettaglio, inizio | Qt::AlignTop,
                QFontMetrics(dettaglio).elidedText(indice.data(kRuoloDettaglio).toString(), Qt::ElideRight,
                                                   rigaDettaglio.width()));
    p->restore();
  }

  QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override {
    // Measured once, at the first call. Of the 8 extra pixels, paint uses 6 as margins above and
    // below: font heights of 18 and 16 give a row of 42, an inner height of 36 and so 2 to spare.
    // The height is the same for every row, as setUniformItemSizes in Scheda requires.
    static const int altezza =
        QFontMetrics(VelUi::Carattere(13.5, 600)).height() + QFontMetrics(VelUi::Carattere(12)).height() + 8;
    return {200, altezza};
  }
};


// A size as shown ("2 KB"), isolated: right to left its number stays before its unit.
QString Misura(int64_t byte) { return VelQ(velisola::Isola(VelAllegati::Dimensione(byte))); }

// The button is made without a parent; the layout it is later put in gives it one, and with it an
// owner.
QPushButton* Pulsante(const QString& testo, std::function<void()> clic) {
  auto* b = new QPushButton(testo);
  WAva::OnClick(b, std::move(clic));
  return b;
}

}  // namespace spaziowindow_detail

// Qt::Window makes this a separate window even with an owner, which as its parent still destroys
// it. Only empty lists are built here; no data is read until the window is shown.
SpazioWindow::SpazioWindow(QWidget* proprietario, std::shared_ptr<VelPosta> posta, VelWorker& worker)
    : QWidget(proprietario, Qt::Window), posta_(std::move(posta)), worker_(worker) {
  using namespace spaziowindow_detail;
  const QString titolo = VelQ(WTranslate::T("FareSpazio", "Fare spazio…"));
  setWindowTitle(titolo + QStringLiteral(" · Velastro"));
  setWindowIcon(VelUi::Icona());
  resize(980, 660);
  setMinimumSize(640, 380);
  WAva::Resource(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* corpo = new QWidget;
  auto* v = new QVBoxLayout(corpo);
  v->setContentsMargins(16, 4, 16, 16);
  v->setSpacing(0);
  riepilogo_ = VelUi::Testo(QString(), 13, "VelTesto");
  riepilogo_->setWordWrap(true);
  v->addWidget(riepilogo_);
  v->addSpacing(8);

  schede_ = new QTabWidget;
  grandi_ = new QListWidget;
  // Only this list allows several rows at once, for Cestino; the other two keep the single
  // selection that their searches expect.
  grandi_->setSelectionMode(QAbstractItemView::ExtendedSelection);
  schede_->addTab(Scheda(grandi_, {Pulsante(VelQ(WTranslate::T("ApriLaMail", "Apri la mail")), [this] { ApriGrandeClic(); }),
                                   Pulsante(VelQ(WTranslate::T("SpostaNelCestino", "Sposta nel Cestino")), [this] { Cestino(); })}),
                  VelQ(WTranslate::T("MailPiuGrandi", "Mail più grandi")));
  mittenti_ = new QListWidget;
  schede_->addTab(Scheda(mittenti_, {Pulsante(VelQ(WTranslate::T("CercaLeSueMail", "Cerca le sue mail")), [this] { CercaMittenteClic(); })}),
                  VelQ(WTranslate::T("MittentiPiuPesanti", "Mittenti che occupano di più")));
  auto* terza = new QWidget;
  auto* tv = new QVBoxLayout(terza);
  tv->setContentsMargins(0, 0, 0, 0);
  tv->setSpacing(0);
  notaDoppi_ = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  notaDoppi_->setWordWrap(true);
  notaDoppi_->setContentsMargins(8, 8, 8, 0);
  tv->addWidget(notaDoppi_);
  doppi_ = new QListWidget;
  // The page from Scheda is nested in an outer one so that the note can stand above the list; the
  // stretch of 1 gives the list the spare height.
  tv->addWidget(Scheda(doppi_, {Pulsante(VelQ(WTranslate::T("CercaLeMail", "Cerca le mail")), [this] { CercaDoppioClic(); })}), 1);
  schede_->addTab(terza, VelQ(WTranslate::T("AllegatiDoppi", "Allegati doppi")));
  v->addWidget(schede_, 1);

  auto* fuori = new QVBoxLayout(this);
  fuori->setContentsMargins(12, 12, 12, 12);
  fuori->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo));
}

// Puts the list and its buttons on one page, whose layouts make the page their parent; the caller
// then hands the page to a tab or another layout.
QWidget* SpazioWindow::Scheda(QListWidget* elenco, const std::vector<QWidget*>& pulsanti) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(8, 8, 8, 8);  // clear of the tab's frame
  v->setSpacing(0);
  // Lets the view measure one row and reuse its size, which is valid because the delegate returns
  // a constant.
  elenco->setUniformItemSizes(true);
  // The view does not take ownership of a delegate, so the list is made its parent to have it
  // freed along with it.
  elenco->setItemDelegate(new spaziowindow_detail::DelegatoSpazio(elenco));
  v->addWidget(elenco, 1);
  auto* riga = new QHBoxLayout;
  riga->setContentsMargins(0, 8, 0, 0);
  riga->setSpacing(8);
  riga->addStretch(1);
  for (auto* p : pulsanti) riga->addWidget(p);
  v->addLayout(riga);
  return w;
}

void SpazioWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Show events also come when the window is hidden and shown again; the flag limits the automatic
  // load to the first.
  if (!aperta_) {
    aperta_ = true;
    Carica();
  }
}

SpazioWindow::TestiRiga SpazioWindow::RigaGrande(const VelMailGrande& m) {
  QString data;
  // The date is optional; without one, data stays empty and the detail keeps its other parts.
  if (m.Data) {
    const WDataCivile c = m.Data->Civile();
    data = QLocale().toString(QDate(c.Anno, c.Mese, c.Giorno), VelUi::FormatoBreve(false));
  }
  // The values are given in the order size, title, detail, here and in the two builders below.
  return {spaziowindow_detail::Misura(m.Byte),
          m.Oggetto.empty() ? VelQ(WTranslate::T("SenzaOggetto", "(senza oggetto)")) : VelQ(m.Oggetto),
          data + QStringLiteral(" · ") + VelQ(velisola::IsolaIndirizzi(m.Da)) + QStringLiteral(" · ") +
              VelQ(velisola::Isola(m.Cartella))};
}

SpazioWindow::TestiRiga SpazioWindow::RigaMittente(const VelMittenteSpazio& m) {
  // The title is the bare address when the sender has no name.
  return {spaziowindow_detail::Misura(m.Byte),
          // Isolated, so that "Name <address>" keeps its order and brackets in a right-to-left row.
          m.Nome.empty() ? VelQ(velisola::Isola(m.Indirizzo))
                         : VelQ(velisola::Isola(m.Nome) + " <" + velisola::Isola(m.Indirizzo) + ">"),
          VelQ(WTranslate::P("NMail", m.Mail, "{0} mail", "{0} mail", QLocale().toString(m.Mail).toStdString()))};
}

SpazioWindow::TestiRiga SpazioWindow::RigaDoppio(const VelAllegatoDoppio& d) {
  // The size column shows the space taken by the surplus copies, Spreco, while the detail gives
  // that of a single copy, Byte. P is handed the text for {0} only, so {1} is replaced afterwards:
  // 3 mails with a 2 MB file read "in 3 mail, 2 MB ciascuno".
  return {spaziowindow_detail::Misura(d.Spreco), VelQ(d.Nome),
          VelQ(WTranslate::P("CopieDi", static_cast<int64_t>(d.Mail.size()), "in {0} mail, {1} ciascuno", "in {0} mail, {1} ciascuno",
                             QLocale().toString(static_cast<qlonglong>(d.Mail.size())).toStdString()))
              .replace(QStringLiteral("{1}"), spaziowindow_detail::Misura(d.Byte))};
}

// Turns each double quote into a space and leaves the rest alone, so a"b.pdf becomes a b.pdf.
// Going byte by byte does not harm UTF-8, where no byte of a longer character equals a quote.
std::string SpazioWindow::RicercaDoppio(const std::string& nome) {
  std::string r = nome;
  for (char& c : r)
    if (c == '"') c = ' ';
  return r;
}

void SpazioWindow::Aggiungi(QListWidget* elenco, const TestiRiga& t) {
  // Giving the list to the constructor appends the item, so rows follow the order of the calls and
  // match the vector being walked.
  auto* voce = new QListWidgetItem(t.Titolo, elenco);
  voce->setData(Qt::UserRole, t.Titolo);
  voce->setData(spaziowindow_detail::kRuoloDettaglio, t.Dettaglio);
  voce->setData(spaziowindow_detail::kRuoloDimensione, t.Dimensione);
  // Painting cuts long texts with an ellipsis; the tooltip holds them in full.
  voce->setToolTip(t.Titolo + QStringLiteral("\n") + t.Dettaglio);
}

void SpazioWindow::Carica() {
  // The lambdas below copy this shared pointer, which keeps the archive object alive while the
  // worker reads, even if the window goes away first.
  auto posta = posta_;
  if (!posta) return;
  // The counts and the duplicates are read side by side, each shown as it comes; a load started
  // later makes the answers of an earlier one stale.
  const int giro = ++giro_;
  mancanti_ = 2;
  // Called by each read that succeeds; the second brings the counter to 0 and reports through
  // Caricato. If load 2 starts while load 1 is pending, giro_ becomes 2 and load 1's answers,
  // holding 1, can neither fill the lists nor lower the counter. A read that fails returns without
  // calling it, so Caricato is not reported for that load.
  auto finito = [this, giro] {
    if (giro == giro_ && --mancanti_ == 0 && Caricato) Caricato();
  };
  notaDoppi_->setText(VelQ(WTranslate::T("LetturaAllegati", "Leggo gli allegati dell'archivio…")));
  VelLavoroUi(
      worker_, 0, this, [posta](std::stop_token) { return posta->Spazio(200, 100); },
      std::function<void(VelEsitoUi<VelPosta::ContiSpazio>)>([this, giro, finito](VelEsitoUi<VelPosta::ContiSpazio> esito) {
        if (giro != giro_) return;
        // On failure the previous rows and vectors both stay, so they still match each other.
        if (!esito.Valore) {
          VelLog::Errore("fare spazio", esito.Errore);
          return;
        }
        auto& c = *esito.Valore;
        riepilogo_->setText(VelQ(WTranslate::P("RiepilogoSpazio", c.Mail,
                                               "L'archivio ha {0} mail e occupa {1}. Lo spazio delle mail spostate "
                                               "nel Cestino torna libero quando svuoti il Cestino.",
                                               "L'archivio ha {0} mail e occupa {1}. Lo spazio delle mail spostate "
                                               "nel Cestino torna libero quando svuoti il Cestino.",
                                               QLocale().toString(c.Mail).toStdString()))
                                .replace(QStringLiteral("{1}"), spaziowindow_detail::Misura(c.Byte)));
        // The vectors and lists are replaced within the same call, with no return to the event
        // loop between, so a click cannot find rows of one load paired with data of another.
        datiGrandi_ = std::move(c.Grandi);
        datiMittenti_ = std::move(c.Mittenti);
        grandi_->clear();
        for (auto& m : datiGrandi_) Aggiungi(grandi_, RigaGrande(m));
        mittenti_->clear();
        for (auto& m : datiMittenti_) Aggiungi(mittenti_, RigaMittente(m));
        finito();
      }),
      "fare spazio");
  VelLavoroUi(
      worker_, 0, this,
      [posta](std::stop_token st) { return VelPosta::AllegatiDoppi(posta->CatalogoAllegati(st)); },
      std::function<void(VelEsitoUi<std::vector<VelAllegatoDoppio>>)>(
          [this, giro, finito](VelEsitoUi<std::vector<VelAllegatoDoppio>> doppi) {
            if (giro != giro_) return;
            if (!doppi.Valore) {
              VelLog::Errore("allegati doppi", doppi.Errore);
              return;
            }
            datiDoppi_ = std::move(*doppi.Valore);
            doppi_->clear();
            // Adds up the surplus of every row for the note: rows of 3 MB and 1 MB report 4 MB.
            int64_t spreco = 0;
            for (auto& d : datiDoppi_) {
              Aggiungi(doppi_, RigaDoppio(d));
              spreco += d.Spreco;
            }
            notaDoppi_->setText(
                VelQ(WTranslate::P("SprecoDoppi", static_cast<int64_t>(datiDoppi_.size()),
                                   "{0} allegato è in più mail: le copie in più occupano {1}.",
                                   "{0} allegati sono in più mail: le copie in più occupano {1}.",
                                   QLocale().toString(static_cast<qlonglong>(datiDoppi_.size())).toStdString()))
                    .replace(QStringLiteral("{1}"), spaziowindow_detail::Misura(spreco)));
            finito();
          }),
      "allegati doppi");
}

void SpazioWindow::ApriGrandeClic() {
  const int riga = grandi_->currentRow();
  // The tests run in this order because currentItem() is null when the row is -1. A row can stay
  // current after Ctrl+click has deselected it, hence the check on the selection.
  if (!posta_ || riga < 0 || riga >= static_cast<int>(datiGrandi_.size()) || !grandi_->currentItem()->isSelected()) return;
  if (ApriMail) ApriMail(this, datiGrandi_[static_cast<size_t>(riga)].Id);
}

void SpazioWindow::Cestino() {
  auto posta = posta_;
  if (!posta) return;
  // The ids are gathered now and copied into each later step, so what is deleted is what was
  // selected at the click, even if the lists are reloaded or the selection changes while the
  // question is open.
  std::vector<int32_t> ids;
  for (int i = 0; i < grandi_->count(); ++i)
    if (grandi_->item(i)->isSelected() && i < static_cast<int>(datiGrandi_.size()))
      ids.push_back(datiGrandi_[static_cast<size_t>(i)].Id);
  if (ids.empty()) return;
  // Deletes nothing yet: it asks how many of the mails would be removed for good, which decides
  // the wording of the question.
  VelLavoroUi(
      worker_, 0, this, [posta, ids](std::stop_token) { return posta->Definitivi(ids); },
      std::function<void(VelEsitoUi<int32_t>)>([this, posta, ids](VelEsitoUi<int32_t> esito) {
        if (!esito.Valore) {
          VelLog::Errore("fare spazio: quante definitive", esito.Errore);
          return;
        }
        // One permanent deletion is enough to bring up the stronger question, which counts only
        // those mails: with 5 selected and 2 definitive it speaks of 2, though a yes passes all 5
        // to Elimina. With 0 it asks about moving the 5.
        const int32_t definitive = *esito.Valore;
        const QString domanda =
            definitive > 0
                ? VelQ(WTranslate::P("EliminaDefinitivaDomanda", definitive,
                                     "La mail è già nel Cestino (o l'account non ha un Cestino): verrà eliminata per sempre, "
                                     "anche dal server. Continuare?",
                                     "{0} mail sono già nel Cestino (o l'account non ha un Cestino): verranno "
                                     "eliminate per sempre, anche dal server. Continuare?",
                                     QLocale().toString(definitive).toStdString()))
                : VelQ(WTranslate::P("SpostaNelCestinoDomanda", static_cast<int64_t>(ids.size()), "Spostare {0} mail nel Cestino?",
                                         "Spostare {0} mail nel Cestino?",
                                         QLocale().toString(static_cast<qlonglong>(ids.size())).toStdString()));
        const std::string titolo = WTranslate::T("SpostaNelCestino", "Sposta nel Cestino");
        // The answer comes through a callback, when the window may already be destroyed; the
        // QPointer is then null and nothing is deleted.
        QPointer<SpazioWindow> io(this);
        VelConferma::Mostra(this, titolo, domanda.toStdString(), titolo, [io, posta, ids](bool si) {
          if (!si || !io) return;
          VelLavoroUi(
              io->worker_, 0, io, [posta, ids](std::stop_token) { return posta->Elimina(ids); },
              std::function<void(VelEsitoUi<int32_t>)>([io](VelEsitoUi<int32_t> fatto) {
                if (!fatto.Valore) {
                  VelLog::Errore("fare spazio: cestino", fatto.Errore);
                  return;
                }
                // Reloads all three lists, since mails that moved change the totals and the
                // duplicates too; it also makes any load still pending stale.
                if (io) io->Carica();
              }),
              "fare spazio: cestino");
        });
      }),
      "fare spazio: quante definitive");
}

void SpazioWindow::CercaMittenteClic() {
  const int riga = mittenti_->currentRow();
  if (riga < 0 || riga >= static_cast<int>(datiMittenti_.size()) || !mittenti_->currentItem()->isSelected()) return;
  // Searches by the address alone, taken from the data rather than from the row's title, which may
  // carry the name and isolation marks.
  if (CercaNellaPosta) (void)CercaNellaPosta("da:" + datiMittenti_[static_cast<size_t>(riga)].Indirizzo);
}

void SpazioWindow::CercaDoppioClic() {
  const int riga = doppi_->currentRow();
  if (riga < 0 || riga >= static_cast<int>(datiDoppi_.size()) || !doppi_->currentItem()->isSelected()) return;
  // Uses the attachment's name from the data, with its quotes replaced; like the sender search, it
  // needs no access to the archive and does nothing when the callback is unset.
  if (CercaNellaPosta) (void)CercaNellaPosta(RicercaDoppio(datiDoppi_[static_cast<size_t>(riga)].Nome));
}
