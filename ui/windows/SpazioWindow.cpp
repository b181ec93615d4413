#include "ui/windows/SpazioWindow.h"

#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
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
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

namespace spaziowindow_detail {


QPushButton* Pulsante(const QString& testo, std::function<void()> clic) {
  auto* b = new QPushButton(testo);
  WAva::OnClick(b, std::move(clic));
  return b;
}

}  // namespace spaziowindow_detail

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
  notaDoppi_->setContentsMargins(0, 6, 0, 6);
  tv->addWidget(notaDoppi_);
  doppi_ = new QListWidget;
  tv->addWidget(Scheda(doppi_, {Pulsante(VelQ(WTranslate::T("CercaLeMail", "Cerca le mail")), [this] { CercaDoppioClic(); })}), 1);
  schede_->addTab(terza, VelQ(WTranslate::T("AllegatiDoppi", "Allegati doppi")));
  v->addWidget(schede_, 1);

  auto* fuori = new QVBoxLayout(this);
  fuori->setContentsMargins(12, 12, 12, 12);
  fuori->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo));
}

QWidget* SpazioWindow::Scheda(QListWidget* elenco, const std::vector<QWidget*>& pulsanti) {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  elenco->setUniformItemSizes(true);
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
  if (!aperta_) {
    aperta_ = true;
    Carica();
  }
}

SpazioWindow::TestiRiga SpazioWindow::RigaGrande(const VelMailGrande& m) {
  QString data;
  if (m.Data) {
    const WDataCivile c = m.Data->Civile();
    data = QLocale().toString(QDate(c.Anno, c.Mese, c.Giorno), QLocale::ShortFormat);
  }
  return {VelQ(VelAllegati::Dimensione(m.Byte)),
          m.Oggetto.empty() ? VelQ(WTranslate::T("SenzaOggetto", "(senza oggetto)")) : VelQ(m.Oggetto),
          data + QStringLiteral(" · ") + VelQ(m.Da) + QStringLiteral(" · ") + VelQ(m.Cartella)};
}

SpazioWindow::TestiRiga SpazioWindow::RigaMittente(const VelMittenteSpazio& m) {
  return {VelQ(VelAllegati::Dimensione(m.Byte)),
          m.Nome.empty() ? VelQ(m.Indirizzo) : VelQ(m.Nome) + QStringLiteral(" <") + VelQ(m.Indirizzo) + QStringLiteral(">"),
          VelQ(WTranslate::T("NMail", "{0} mail")).replace(QStringLiteral("{0}"), QLocale().toString(m.Mail))};
}

SpazioWindow::TestiRiga SpazioWindow::RigaDoppio(const VelAllegatoDoppio& d) {
  return {VelQ(VelAllegati::Dimensione(d.Spreco)), VelQ(d.Nome),
          VelQ(WTranslate::T("CopieDi", "in {0} mail, {1} ciascuno"))
              .replace(QStringLiteral("{0}"), QLocale().toString(static_cast<qlonglong>(d.Mail.size())))
              .replace(QStringLiteral("{1}"), VelQ(VelAllegati::Dimensione(d.Byte)))};
}

std::string SpazioWindow::RicercaDoppio(const std::string& nome) {
  std::string r = nome;
  for (char& c : r)
    if (c == '"') c = ' ';
  return r;
}

void SpazioWindow::Aggiungi(QListWidget* elenco, const TestiRiga& t) {
  auto* riga = new QWidget;
  auto* h = new QHBoxLayout(riga);
  h->setContentsMargins(2, 2, 2, 2);
  auto* testi = new QVBoxLayout;
  testi->setSpacing(0);
  auto* titolo = VelUi::Testo(t.Titolo, 13.5, "VelTesto", 600);
  auto* dettaglio = VelUi::Testo(t.Dettaglio, 12, "VelTestoTenue");
  for (QLabel* l : {titolo, dettaglio}) {
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    l->setMinimumWidth(1);
    l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  }
  testi->addWidget(titolo);
  testi->addWidget(dettaglio);
  h->addLayout(testi, 1);
  auto* dimensione = VelUi::Testo(t.Dimensione, 12.5, "VelTesto");
  dimensione->setFixedWidth(110);
  dimensione->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
  h->addWidget(dimensione);
  auto* voce = new QListWidgetItem(elenco);
  voce->setData(Qt::UserRole, t.Titolo);
  voce->setSizeHint(riga->sizeHint());
  elenco->setItemWidget(voce, riga);
}

void SpazioWindow::Carica() {
  auto posta = posta_;
  if (!posta) return;
  struct Conti {
    std::pair<int64_t, int32_t> Spazio;
    std::vector<VelMailGrande> Grandi;
    std::vector<VelMittenteSpazio> Mittenti;
  };
  VelLavoroUi(
      worker_, 0, this,
      [posta](std::stop_token) {
        Conti c;
        c.Spazio = posta->SpazioArchivio();
        c.Grandi = posta->MailPiuGrandi(200);
        c.Mittenti = posta->MittentiPiuPesanti(100);
        return c;
      },
      std::function<void(VelEsitoUi<Conti>)>([this, posta](VelEsitoUi<Conti> esito) {
        if (!esito.Valore) {
          VelLog::Errore("fare spazio", esito.Errore);
          return;
        }
        auto& c = *esito.Valore;
        riepilogo_->setText(VelQ(WTranslate::T("RiepilogoSpazio", "L'archivio ha {0} mail e occupa {1}. Lo spazio delle mail spostate "
                                                    "nel Cestino torna libero quando svuoti il Cestino."))
                                .replace(QStringLiteral("{0}"), QLocale().toString(c.Spazio.second))
                                .replace(QStringLiteral("{1}"), VelQ(VelAllegati::Dimensione(c.Spazio.first))));
        datiGrandi_ = std::move(c.Grandi);
        datiMittenti_ = std::move(c.Mittenti);
        grandi_->clear();
        for (auto& m : datiGrandi_) Aggiungi(grandi_, RigaGrande(m));
        mittenti_->clear();
        for (auto& m : datiMittenti_) Aggiungi(mittenti_, RigaMittente(m));
        notaDoppi_->setText(VelQ(WTranslate::T("LetturaAllegati", "Leggo gli allegati dell'archivio…")));
        VelLavoroUi(
            worker_, 0, this,
            [posta](std::stop_token st) { return VelPosta::AllegatiDoppi(posta->CatalogoAllegati(st)); },
            std::function<void(VelEsitoUi<std::vector<VelAllegatoDoppio>>)>(
                [this](VelEsitoUi<std::vector<VelAllegatoDoppio>> doppi) {
                  if (!doppi.Valore) {
                    VelLog::Errore("allegati doppi", doppi.Errore);
                    return;
                  }
                  datiDoppi_ = std::move(*doppi.Valore);
                  doppi_->clear();
                  int64_t spreco = 0;
                  for (auto& d : datiDoppi_) {
                    Aggiungi(doppi_, RigaDoppio(d));
                    spreco += d.Spreco;
                  }
                  notaDoppi_->setText(
                      VelQ(WTranslate::T("SprecoDoppi", "{0} allegati sono in più mail: le copie in più occupano {1}."))
                          .replace(QStringLiteral("{0}"), QLocale().toString(static_cast<qlonglong>(datiDoppi_.size())))
                          .replace(QStringLiteral("{1}"), VelQ(VelAllegati::Dimensione(spreco))));
                  if (Caricato) Caricato();
                }),
            "allegati doppi");
      }),
      "fare spazio");
}

void SpazioWindow::ApriGrandeClic() {
  const int riga = grandi_->currentRow();
  if (!posta_ || riga < 0 || riga >= static_cast<int>(datiGrandi_.size()) || !grandi_->currentItem()->isSelected()) return;
  if (ApriMail) ApriMail(this, datiGrandi_[static_cast<size_t>(riga)].Id);
}

void SpazioWindow::Cestino() {
  auto posta = posta_;
  if (!posta) return;
  std::vector<int32_t> ids;
  for (int i = 0; i < grandi_->count(); ++i)
    if (grandi_->item(i)->isSelected() && i < static_cast<int>(datiGrandi_.size()))
      ids.push_back(datiGrandi_[static_cast<size_t>(i)].Id);
  if (ids.empty()) return;
  VelLavoroUi(
      worker_, 0, this, [posta, ids](std::stop_token) { return posta->Definitivi(ids); },
      std::function<void(VelEsitoUi<int32_t>)>([this, posta, ids](VelEsitoUi<int32_t> esito) {
        if (!esito.Valore) {
          VelLog::Errore("fare spazio: quante definitive", esito.Errore);
          return;
        }
        const int32_t definitive = *esito.Valore;
        const QString domanda =
            definitive > 0
                ? VelQ(WTranslate::T("EliminaDefinitivaDomanda", "{0} mail sono già nel Cestino (o l'account non ha un Cestino): verranno "
                                          "eliminate per sempre, anche dal server. Continuare?"))
                      .replace(QStringLiteral("{0}"), QLocale().toString(definitive))
                : VelQ(WTranslate::T("SpostaNelCestinoDomanda", "Spostare {0} mail nel Cestino?"))
                      .replace(QStringLiteral("{0}"), QLocale().toString(static_cast<qlonglong>(ids.size())));
        const std::string titolo = WTranslate::T("SpostaNelCestino", "Sposta nel Cestino");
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
  if (CercaNellaPosta) (void)CercaNellaPosta("da:" + datiMittenti_[static_cast<size_t>(riga)].Indirizzo);
}

void SpazioWindow::CercaDoppioClic() {
  const int riga = doppi_->currentRow();
  if (riga < 0 || riga >= static_cast<int>(datiDoppi_.size()) || !doppi_->currentItem()->isSelected()) return;
  if (CercaNellaPosta) (void)CercaNellaPosta(RicercaDoppio(datiDoppi_[static_cast<size_t>(riga)].Nome));
}
