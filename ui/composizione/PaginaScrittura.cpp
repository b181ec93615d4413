/*
 * Builds the settings section for writing mail: text and HTML signature, quoting, the
 * missing-attachment check, the send delay and the reply templates, plus the dialog that edits one
 * template. There is no common save step: each control is filled from VelSettings first, connected
 * afterwards, and then writes its own change straight back. Picked signature files are converted
 * on the worker and their result is applied through VelPosterUi. Template edits come back through
 * a callback, are merged into a freshly read list, and end in the Ricostruisci hook, because the
 * rows hold positions fixed when they were built.
 */
#include "ui/composizione/PaginaScrittura.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelFirma.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelComposizioneRegole.h"

namespace paginascrittura_detail {

QLabel* Titolo(WTesto testo) {
  auto* l = VelUi::Testo(VelQ(WTranslate::T(testo.Chiave, testo.Italiano)), 15, "VelTesto", 600);
  l->setContentsMargins(0, 10, 0, 0);
  return l;
}
QLabel* Nota(WTesto testo) {
  auto* l = VelUi::Testo(VelQ(WTranslate::T(testo.Chiave, testo.Italiano)), 12.5, "VelTestoTenue");
  l->setWordWrap(true);
  return l;
}
QPushButton* Semplice(WTesto testo) {
  return new QPushButton(VelQ(WTranslate::T(testo.Chiave, testo.Italiano)));
}
// A multi-line box: Enter makes a new line, the text wraps.
QPlainTextEdit* Riquadro(const std::string& testo, int altezza) {
  auto* t = new QPlainTextEdit(VelQ(testo));
  t->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  t->setFixedHeight(altezza);
  VelUi::AllineaAlVerso(t);
  return t;
}

// The HTML signature editor: preview, buttons, error line and the source box.
QWidget* FirmaHtml(const PaginaScrittura::Ambiente& amb) {
  // The lambdas below capture by copy, amb included although it arrives by reference, so they stay
  // usable after this function returns. The connections use w as context and end when it is
  // destroyed.
  auto* w = new QWidget;
  auto* pila = new QVBoxLayout(w);
  pila->setContentsMargins(0, 6, 0, 0);
  pila->setSpacing(6);
  pila->addWidget(Titolo(WTesto{"ImpFirmaHtml", "Firma in HTML o con immagine"}));
  pila->addWidget(Nota(WTesto{"ImpFirmaHtmlNota",
                       "Nei messaggi inviati prende il posto della firma di testo (chi legge solo testo vede quella "
                       "di testo). Un logo o la firma scansionata viaggiano dentro la mail, non come allegato."}));
  auto* bordo = new QFrame;
  // The object name ties the style rule to this frame alone; a plain QFrame selector would also
  // match nested widgets derived from QFrame, labels among them.
  bordo->setObjectName("velAnteprimaFirma");
  bordo->setStyleSheet("QFrame#velAnteprimaFirma { border: 1px solid #808080; border-radius: 4px; background: white; }");
  auto* dentro = new QVBoxLayout(bordo);
  dentro->setContentsMargins(8, 8, 8, 8);
  auto* vista = new WHtmlView;
  vista->setMaximumHeight(220);
  dentro->addWidget(vista);
  pila->addWidget(bordo);
  auto* nessuna = Nota(WTesto{"FirmaNessuna", "Nessuna firma HTML: si usa solo quella di testo."});
  nessuna->setObjectName("velFirmaNessuna");
  pila->addWidget(nessuna);
  auto* riga = new QHBoxLayout;
  riga->setSpacing(8);
  auto* immagine = Semplice(WTesto{"FirmaScegliImmagine", "Scegli immagine…"});
  auto* file = Semplice(WTesto{"FirmaApriHtml", "Apri file HTML…"});
  auto* modifica = Semplice(WTesto{"FirmaModificaHtml", "Modifica HTML"});
  auto* togli = Semplice(WTesto{"FirmaTogli", "Togli"});
  togli->setObjectName("velFirmaTogli");
  for (auto* b : {immagine, file, modifica, togli}) riga->addWidget(b);
  riga->addStretch(1);
  pila->addLayout(riga);
  auto* errore = VelUi::Testo(QString(), 12.5);
  errore->setObjectName("velFirmaErrore");
  errore->setWordWrap(true);
  QPalette tavolozza = errore->palette();
  tavolozza.setColor(QPalette::WindowText, VelTheme::Errore);
  errore->setPalette(tavolozza);
  errore->hide();
  pila->addWidget(errore);
  // The box gets its text before textChanged is connected, so this first fill writes nothing back
  // to the settings.
  auto* sorgente = Riquadro(amb.Impostazioni->FirmaHtml(), 140);
  sorgente->setObjectName("velFirmaSorgente");
  QFont mono("DejaVu Sans Mono");
  mono.setStyleHint(QFont::Monospace);
  mono.setPixelSize(12);
  sorgente->setFont(mono);
  sorgente->hide();
  pila->addWidget(sorgente);

  VelSettings* s = amb.Impostazioni;
  // True while an edit in the source box is being stored. It is shared through a pointer because
  // each lambda copies its captures, and a plain bool would leave aggiorna looking at its own
  // stale copy.
  auto scrivendo = std::make_shared<bool>(false);
  // Brings the widgets in line with the stored signature. An empty one hides the preview and the
  // remove button and shows the note instead.
  auto aggiorna = [=] {
    const std::string html = s->FirmaHtml();
    vista->ImpostaHtml(html.empty() ? std::nullopt : std::optional<std::string>(html));
    bordo->setVisible(!html.empty());
    togli->setVisible(!html.empty());
    nessuna->setVisible(html.empty());
    // Replacing the text while the user types would send the cursor back to the start and fire
    // textChanged again from inside its own handler.
    if (!*scrivendo) sorgente->setPlainText(VelQ(html));
  };
  // Applies the outcome of a conversion. Without an error the old error line is cleared and
  // hidden; without HTML the stored signature stays as it was, so a failed pick loses nothing.
  auto imposta = [=](std::optional<std::string> html, std::optional<std::string> err) {
    errore->setText(VelQ(err.value_or("")));
    errore->setVisible(err.has_value());
    if (html) {
      s->ImpostaFirmaHtml(*html);
      aggiorna();
    }
  };
  QObject::connect(modifica, &QPushButton::clicked, w, [=] {
    // The visibility flips first, so the caption below is chosen from the new state.
    sorgente->setVisible(!sorgente->isVisible());
    modifica->setText(VelQ(sorgente->isVisible() ? WTranslate::T("FirmaNascondiHtml", "Nascondi HTML")
                                                 : WTranslate::T("FirmaModificaHtml", "Modifica HTML")));
  });
  QObject::connect(sorgente, &QPlainTextEdit::textChanged, w, [=] {
    // aggiorna also fires this signal when it fills the box. With the box hidden nobody can be
    // typing, so such a change must not be stored again. isHidden looks at the box's own flag, not
    // at whether the whole page is showing.
    if (sorgente->isHidden()) return;
    *scrivendo = true;
    // The settings receive what Pulisci returns, while the box keeps the text as typed. The two
    // can differ until a refresh that does not come from typing.
    s->ImpostaFirmaHtml(VelFirma::Pulisci(sorgente->toPlainText().toStdString()));
    aggiorna();
    *scrivendo = false;
  });
  QObject::connect(togli, &QPushButton::clicked, w, [=] {
    errore->clear();
    errore->hide();
    if (!s->FirmaHtml().empty()) s->ImpostaFirmaHtml(std::string());
    aggiorna();
  });
  // Common path of both pick buttons: choose a file, convert it on the worker, then hand the
  // outcome to imposta. The buttons differ only in title, filter and converter.
  auto scegli = [=](const std::string& titolo, const std::string& filtro, const std::vector<std::string>& estensioni,
                    std::function<VelEsitoFirma(const std::filesystem::path&)> converti) {
    std::optional<std::string> percorso;
    if (amb.ScegliFile) {
      percorso = amb.ScegliFile(titolo, filtro, estensioni);
    } else {
      QString modelli;
      // Turns the extensions into a dialog filter: {".html", ".htm"} gives " *.html *.htm", which
      // is trimmed and put in brackets after the filter name, as in "Pagine HTML (*.html *.htm)".
      for (const auto& e : estensioni) modelli += " *" + VelQ(e);
      const QString f = QFileDialog::getOpenFileName(amb.Finestra, VelQ(titolo), QString(),
                                                     VelQ(filtro) + " (" + modelli.trimmed() + ")");
      // The dialog returns an empty string when cancelled; percorso then stays unset and nothing
      // is started.
      if (!f.isEmpty()) percorso = f.toStdString();
    }
    if (!percorso) return;
    // Becomes null when w is destroyed. imposta holds bare pointers to widgets inside w, so it may
    // run only while w still exists, and the conversion can outlast the page.
    QPointer<QWidget> guardia(w);
    (void)amb.Worker->Run(0, [=, p = *percorso] {
      VelEsitoFirma r;
      // A converter that throws ends up as text in the error line, with r.Html left as it was
      // default-constructed, instead of letting the exception leave the job.
      try {
        r = converti(p);
      } catch (const std::exception& e) {
        r.Errore = e.what();
      }
      // Widgets may be touched only on the interface thread, so the job hands its result over
      // here. The guard is tested inside the posted call, right before use, since the page may
      // close in between.
      VelPosterUi::Posta(
          [=] {
            if (guardia) imposta(r.Html, r.Errore);
          },
          0);
    });
  };
  QObject::connect(immagine, &QPushButton::clicked, w, [=] {
    scegli(WTranslate::T("FirmaScegliImmagine", "Scegli immagine…"),
           WTranslate::T("FirmaImmagini", "Immagini (png, jpg, gif, webp)"), VelFirma::Estensioni(),
           [](const std::filesystem::path& p) { return VelFirma::DaImmagine(p); });
  });
  QObject::connect(file, &QPushButton::clicked, w, [=] {
    scegli(WTranslate::T("FirmaApriHtml", "Apri file HTML…"), WTranslate::T("FirmaFileHtml", "Pagine HTML"),
           {".html", ".htm"}, [](const std::filesystem::path& p) { return VelFirma::DaFileHtml(p); });
  });
  // First fill of the preview and buttons. The source box is still hidden, so its handler ignores
  // the text set here.
  aggiorna();
  return w;
}

// Lists the stored templates, one row each with edit and delete buttons, and a button for a new
// one below. Rows are not updated in place: after a change the new list is stored and
// Ricostruisci, if set, is called to show it.
QWidget* ElencoModelli(const PaginaScrittura::Ambiente& amb) {
  auto* w = new QWidget;
  auto* pila = new QVBoxLayout(w);
  pila->setContentsMargins(0, 0, 0, 0);
  pila->setSpacing(6);
  pila->addWidget(Titolo(WTesto{"ModelliTitolo", "Modelli di risposta"}));
  pila->addWidget(Nota(WTesto{"ModelliNota", "Testi pronti per le risposte che si scrivono spesso: nella finestra di "
                                      "scrittura, «Modelli» li inserisce dove c'è il cursore."}));
  VelSettings* s = amb.Impostazioni;
  // Serves both editing and adding. An index that fits no template, such as -1, opens the dialog
  // empty and later appends.
  auto modifica = [amb, s](int indice) {
    const auto modelli = s->Modelli();
    std::optional<VelModello> m;
    if (indice >= 0 && static_cast<size_t>(indice) < modelli.size()) m = modelli[static_cast<size_t>(indice)];
    ModelloWindow::Modifica(amb.Finestra, m, [amb, s, indice](std::optional<VelModello> r) {
      if (!r) return;
      // The list is read again because the dialog does not block and the settings may have changed
      // meanwhile. If it has become too short for the index, say index 2 with two templates left,
      // the edited text is appended rather than lost.
      auto copia = s->Modelli();
      if (indice >= 0 && static_cast<size_t>(indice) < copia.size())
        copia[static_cast<size_t>(indice)] = *r;
      else
        copia.push_back(*r);
      s->ImpostaModelli(std::move(copia));
      if (amb.Ricostruisci) amb.Ricostruisci();
    });
  };
  const auto modelli = s->Modelli();
  for (size_t i = 0; i < modelli.size(); ++i) {
    auto* riga = new QFrame;
    riga->setObjectName("velModello");
    riga->setStyleSheet("QFrame#velModello { border: 1px solid palette(mid); border-radius: 4px; }");
    auto* h = new QHBoxLayout(riga);
    h->setContentsMargins(8, 4, 8, 4);
    auto* testi = new QVBoxLayout;
    testi->addWidget(VelUi::Testo(VelQ(modelli[i].Nome), 13.5, "VelTesto", 600));
    // The preview is a single line, so line breaks become spaces in this copy; the stored template
    // keeps them.
    std::string unaRiga = modelli[i].Testo;
    for (char& c : unaRiga)
      if (c == '\n') c = ' ';
    auto* anteprima = VelUi::Testo(QString(), 12, "VelTestoTenue");
    // The label is created empty first so that the text can be shortened with the metrics of its
    // own font, to at most 420 pixels.
    anteprima->setText(anteprima->fontMetrics().elidedText(VelQ(unaRiga), Qt::ElideRight, 420));
    testi->addWidget(anteprima);
    h->addLayout(testi, 1);
    auto* mod = Semplice(WTesto{"Modifica", "Modifica…"});
    auto* eli = Semplice(WTesto{"Elimina", "Elimina"});
    const int indice = static_cast<int>(i);
    QObject::connect(mod, &QPushButton::clicked, w, [modifica, indice] { modifica(indice); });
    QObject::connect(eli, &QPushButton::clicked, w, [amb, s, indice] {
      // The index is checked before the question, which needs the template's name, and again after
      // the answer, against a list read anew.
      const auto copia = s->Modelli();
      if (indice < 0 || static_cast<size_t>(indice) >= copia.size()) return;
      VelConferma::Mostra(
          amb.Finestra, WTranslate::T("Elimina", "Elimina"),
          Testi::F(WTranslate::T("EliminaModelloDomanda", "Eliminare il modello «{0}»?"),
                   copia[static_cast<size_t>(indice)].Nome),
          WTranslate::T("Elimina", "Elimina"), [amb, s, indice](bool si) {
            if (!si) return;
            auto c = s->Modelli();
            if (indice < 0 || static_cast<size_t>(indice) >= c.size()) return;
            c.erase(c.begin() + indice);
            s->ImpostaModelli(std::move(c));
            if (amb.Ricostruisci) amb.Ricostruisci();
          });
    });
    h->addWidget(mod);
    h->addWidget(eli);
    pila->addWidget(riga);
  }
  auto* nuovo = Semplice(WTesto{"NuovoModello", "Nuovo modello…"});
  nuovo->setObjectName("velNuovoModello");
  // -1 matches no position, so the dialog starts empty and its result is added at the end.
  QObject::connect(nuovo, &QPushButton::clicked, w, [modifica] { modifica(-1); });
  auto* fila = new QHBoxLayout;
  fila->addWidget(nuovo);
  fila->addStretch(1);
  pila->addLayout(fila);
  return w;
}

}  // namespace paginascrittura_detail

namespace pscd = paginascrittura_detail;

// The delays offered, in seconds; 0 sends at once. The combo box lists them in this order, so an
// entry's index is also the index here. The vector is static, which keeps the returned reference
// valid.
const std::vector<int32_t>& PaginaScrittura::TempiRitardo() {
  static const std::vector<int32_t> tempi{0, 5, 10, 20, 30};
  return tempi;
}

// Returns a section without a parent, so the caller has to place or own it. The handlers keep the
// bare settings pointer, which must therefore outlive the section.
QWidget* PaginaScrittura::Crea(Ambiente amb) {
  VelSettings* s = amb.Impostazioni;
  auto* sezione = new QWidget;
  auto* pila = new QVBoxLayout(sezione);
  pila->setContentsMargins(18, 6, 18, 18);  // as the settings window's own sections
  pila->setSpacing(8);
  pila->addWidget(pscd::Titolo(WTesto{"ImpFirma", "Firma"}));
  pila->addWidget(pscd::Nota(WTesto{"ImpFirmaNota", "Aggiunta in fondo ai messaggi nuovi e alle risposte, dopo la riga «-- »."}));
  auto* firma = pscd::Riquadro(s->Firma(), 90);
  firma->setObjectName("velFirma");
  QObject::connect(firma, &QPlainTextEdit::textChanged, sezione, [s, firma] {
    const std::string t = firma->toPlainText().toStdString();
    // Writes only a real change; a signal that leaves the text equal to the stored one costs no
    // write.
    if (t != s->Firma()) s->ImpostaFirma(t);
  });
  pila->addWidget(firma);
  pila->addWidget(pscd::FirmaHtml(amb));
  auto* cita = new QCheckBox(VelQ(WTranslate::T("ImpCita", "Nelle risposte cita il messaggio originale")));
  cita->setChecked(s->CitaNelleRisposte());
  QObject::connect(cita, &QCheckBox::toggled, sezione, [s](bool v) {
    if (v != s->CitaNelleRisposte()) s->ImpostaCitaNelleRisposte(v);
  });
  pila->addWidget(cita);
  auto* allegati = new QCheckBox(VelQ(
      WTranslate::T("ImpControllaAllegati", "Prima di inviare, chiedi se il testo parla di un allegato che manca")));
  allegati->setChecked(s->ControllaAllegati());
  QObject::connect(allegati, &QCheckBox::toggled, sezione, [s](bool v) {
    if (v != s->ControllaAllegati()) s->ImpostaControllaAllegati(v);
  });
  pila->addWidget(allegati);
  pila->addWidget(pscd::Titolo(WTesto{"ImpAnnullaInvio", "Annulla invio"}));
  auto* ritardo = new QComboBox;
  ritardo->setObjectName("velRitardo");
  ritardo->setFixedWidth(200);
  // A stored delay that is not on offer, for example 15, leaves the first entry selected. The
  // setting itself keeps its value until the user picks an entry.
  int scelto = 0;
  for (size_t i = 0; i < TempiRitardo().size(); ++i) {
    const int32_t t = TempiRitardo()[i];
    ritardo->addItem(VelQ(t == 0 ? WTranslate::T("SubitoSenzaAttesa", "Subito (senza «Annulla invio»)")
                                 : WTranslate::P("SecondiN", t, "{0} secondo", "{0} secondi", Testi::N0(t))));
    if (t == s->RitardoInvioSecondi()) scelto = static_cast<int>(i);
  }
  ritardo->setCurrentIndex(scelto);
  // activated fires only on a choice by the user, not on setCurrentIndex, so showing the stored
  // value never writes it back.
  QObject::connect(ritardo, qOverload<int>(&QComboBox::activated), sezione, [s](int i) {
    if (i >= 0 && static_cast<size_t>(i) < TempiRitardo().size())
      s->ImpostaRitardoInvioSecondi(TempiRitardo()[static_cast<size_t>(i)]);
  });
  pila->addWidget(ritardo);
  pila->addWidget(pscd::Nota(WTesto{"ImpAnnullaInvioNota", "Dopo «Invia» il messaggio aspetta questi secondi prima di partire: "
                                                    "nella barra in basso c'è «Annulla invio» per ripensarci."}));
  pila->addWidget(pscd::ElencoModelli(amb));
  pila->addStretch(1);
  return sezione;
}

// Without a template the dialog starts with empty fields and the "new template" title; otherwise
// it is filled with copies, and the caller's template is not changed.
ModelloWindow::ModelloWindow(const std::optional<VelModello>& modello, QWidget* proprietario) : QDialog(proprietario) {
  setWindowTitle(VelQ((modello ? modello->Nome : WTranslate::T("NuovoModello", "Nuovo modello…")) + " · Velastro"));
  setWindowIcon(VelUi::Icona());
  // Blocks input to the owner window only. The dialog is opened with show, so the code that opened
  // it goes on at once.
  setWindowModality(Qt::WindowModal);
  // The dialog frees itself after closing, so a pointer to it must not be kept beyond that point.
  setAttribute(Qt::WA_DeleteOnClose);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");
  auto* corpo = new QWidget;
  auto* pila = new QVBoxLayout(corpo);
  pila->setContentsMargins(18, 4, 18, 18);
  pila->setSpacing(8);
  pila->addWidget(VelUi::Testo(VelQ(WTranslate::T("NomeModello", "Nome del modello")), 12, "VelTestoTenue"));
  nome_ = new QLineEdit(VelQ(modello ? modello->Nome : std::string()));
  nome_->setObjectName("velNomeModello");
  pila->addWidget(nome_);
  pila->addWidget(VelUi::Testo(VelQ(WTranslate::T("TestoModello", "Testo")), 12, "VelTestoTenue"));
  testo_ = pscd::Riquadro(modello ? modello->Testo : std::string(), 220);
  testo_->setObjectName("velTestoModello");
  pila->addWidget(testo_);
  auto* aiuto = VelUi::Testo(VelQ(WTranslate::T("ModelliSegnaposto",
                                                "Nel testo puoi usare {nome} (il nome del destinatario), {data} (la data "
                                                "di oggi), {ora} e {mittente} (il tuo nome).")),
                             12, "VelTestoTenue");
  aiuto->setWordWrap(true);
  pila->addWidget(aiuto);
  errore_ = VelUi::Testo(QString(), 12.5);
  errore_->setObjectName("velErrore");
  QPalette p = errore_->palette();
  p.setColor(QPalette::WindowText, VelTheme::Errore);
  errore_->setPalette(p);
  errore_->hide();
  pila->addWidget(errore_);
  auto* pulsanti = new QHBoxLayout;
  pulsanti->addStretch(1);
  pulsanti->setSpacing(8);
  auto* annulla = new QPushButton(VelQ(WTranslate::T("Annulla", "Annulla")));
  // Cancelling does not touch risultato_; only Salva fills it.
  QObject::connect(annulla, &QPushButton::clicked, this, [this] { reject(); });
  pulsanti->addWidget(annulla);
  pulsanti->addWidget(VelUi::PulsantePrincipale(VelQ(WTranslate::T("Salva", "Salva")), [this] { Salva(); }));
  pila->addLayout(pulsanti);
  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(WTranslate::T("ModelliTitolo", "Modelli di risposta"))), corpo));
  setFixedWidth(620);
}

// Checks the fields and closes with a result. If the name or the text is missing, the dialog stays
// open with the error line showing and the input intact.
void ModelloWindow::Salva() {
  const std::string nome(WAscii::Rifila(nome_->text().toStdString()));
  // The whole text counts here (a signature line in it stays): line breaks trimmed at both ends.
  std::u16string t = testo_->toPlainText().toStdU16String();
  while (!t.empty() && (t.front() == u'\n' || t.front() == u'\r')) t.erase(t.begin());
  while (!t.empty() && (t.back() == u'\n' || t.back() == u'\r')) t.pop_back();
  // Only the presence of a value matters here; what gets stored is t itself. "\n\nCiao\n" arrives
  // as "Ciao", while a text of nothing but line breaks arrives empty, with the range 0 to 0.
  // Spaces at either end are not trimmed by the loops above.
  const bool vuoto = !VelComposizioneRegole::TestoModello(t, 0, int64_t(t.size())).has_value();
  if (nome.empty() || vuoto) {
    errore_->setText(VelQ(WTranslate::T("ModelloIncompleto", "Servono un nome e un testo.")));
    errore_->show();
    return;
  }
  // Must be set before accept, which emits finished; the handler connected in Modifica reads the
  // result at that moment.
  risultato_ = VelModello{nome, QString::fromStdU16String(t).toStdString()};
  accept();
}

// Opens the dialog and returns immediately. The outcome arrives later through esito, which may be
// empty: the new template after saving, no value after cancelling.
ModelloWindow* ModelloWindow::Modifica(QWidget* proprietario, const std::optional<VelModello>& modello,
                                       std::function<void(std::optional<VelModello>)> esito) {
  auto* w = new ModelloWindow(modello, proprietario);
  // finished comes for saving and cancelling alike, so the exit code is ignored and the result
  // alone tells them apart. It is read inside the handler, before the dialog's deferred deletion.
  QObject::connect(w, &QDialog::finished, w, [w, esito](int) {
    if (esito) esito(w->Risultato());
  });
  w->adjustSize();
  w->show();
  return w;
}
