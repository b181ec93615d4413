// The sections of plain keys: appearance, reading, search and index, synchronisation, calendar.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <tuple>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelGiriRegole.h"
#include "ui/logica/VelImpostazioniRegole.h"

namespace settingswindowpagine {

// Builds a radio button in its starting state. The check mark is set here, before the caller
// connects toggled, so building a page does not run the handlers that write settings.
QRadioButton* Radio(const std::string& testo, bool scelto) {
  auto* r = new QRadioButton(VelQ(testo));
  r->setFont(VelUi::Carattere(13));
  WAva::Lega(r, WAvaRuolo::Testo, "VelTesto");
  r->setChecked(scelto);
  return r;
}

// Fills the box in the order of voci, so an entry's index is its position in that vector; the
// calendar handlers rely on this to turn an index back into a value. A scelta of -1 leaves the box
// with no entry selected.
QComboBox* Combo(const std::vector<std::string>& voci, int scelta) {
  auto* c = new QComboBox;
  c->setFixedWidth(200);
  for (const auto& v : voci) c->addItem(VelQ(v));
  c->setCurrentIndex(scelta);
  return c;
}

// No selection counts as the first entry.
size_t Scelta(int i, size_t n) { return i >= 0 && static_cast<size_t>(i) < n ? static_cast<size_t>(i) : 0; }

}  // namespace settingswindowpagine

// Builds the appearance section as two sets of radio buttons, the theme and the main window
// layout. Both write their setting as soon as a button is chosen; the theme is also applied at
// once through a callback, while the layout is just stored here.
QWidget* SettingsWindow::CostruisciAspetto() {
  namespace p = settingswindowpagine;
  QWidget* pagina = Sezione();
  // The cast is unchecked, so Sezione() has to return a widget whose layout really is a
  // QVBoxLayout. The other sections depend on the same thing.
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  auto* titolo = Titolo(WTranslate::T("AspettoTema", "Tema dell'interfaccia"));
  titolo->setContentsMargins(0, 0, 0, 0);
  v->addWidget(titolo);
  // The group makes the three theme buttons exclusive among themselves. The layout buttons further
  // down share the same parent widget, and without separate groups Qt would treat all the radio
  // buttons as one set, so choosing a layout would clear the theme.
  auto* temi = new QButtonGroup(pagina);
  for (VelTema t : {VelTema::Automatico, VelTema::Chiaro, VelTema::Scuro}) {
    auto* r = p::Radio(VelTheme::Nome(static_cast<int>(t)), c_.Settings->Tema() == t);
    r->setObjectName(VelQ("velTema" + std::to_string(static_cast<int>(t))));
    temi->addButton(r);
    // Switching themes fires toggled twice, once for the button that goes off and once for the one
    // that comes on. The early return drops the first, so the theme is stored and applied once per
    // change.
    connect(r, &QRadioButton::toggled, r, [this, t](bool scelto) {
      if (!scelto) return;
      c_.Settings->ImpostaTema(t);
      c_.ApplicaTema(static_cast<int>(t));
    });
    v->addWidget(r);
  }
  auto* nota = Testo(WTranslate::T("AspettoTemaNota", "Automatico segue il tema del sistema operativo. Il cambio è immediato."));
  v->addWidget(nota);
  v->addWidget(Titolo(WTranslate::T("AspettoDisposizione", "Disposizione della finestra principale")));
  auto* disposizioni = new QButtonGroup(pagina);
  const std::pair<VelDisposizione, std::string> voci[] = {
      {VelDisposizione::TrePannelli,
       WTranslate::T("DisposizioneTrePannelli", "Tre pannelli: elenco in alto, lettura della mail in basso")},
      {VelDisposizione::FinestraSeparata,
       WTranslate::T("DisposizioneFinestra",
                     "Elenco a tutta altezza: la mail si apre in una finestra separata (doppio clic o Invio)")}};
  for (const auto& [d, testo] : voci) {
    auto* r = p::Radio(testo, c_.Settings->Disposizione() == d);
    r->setObjectName(VelQ("velDisposizione" + std::to_string(static_cast<int>(d))));
    disposizioni->addButton(r);
    // A copy for the lambda to keep: d refers to an element of voci, a local array that is gone by
    // the time the user toggles a button.
    const VelDisposizione valore = d;
    connect(r, &QRadioButton::toggled, r, [this, valore](bool scelto) {
      if (scelto) c_.Settings->ImpostaDisposizione(valore);
    });
    v->addWidget(r);
  }
  return pagina;
}

// Builds the reading section: three switches that write their setting from a callback, then one
// row per trusted sender. The callbacks hold the raw settings pointer, so the settings object has
// to outlive the page.
QWidget* SettingsWindow::CostruisciLettura() {
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  VelSettings* s = c_.Settings;
  auto* segna = Scelta(WTranslate::T("ImpSegnaLetto", "Aprire una mail la segna come letta"), s->SegnaLettoAllApertura(),
                       [s](bool b) { s->ImpostaSegnaLettoAllApertura(b); });
  segna->setObjectName("velSegnaLetto");
  v->addWidget(segna);
  // The value is stored before the callback runs, so code reached through ModoHtml already reads
  // the new setting. The callback is optional and is skipped when it is not set.
  auto* html = Scelta(WTranslate::T("ImpMostraHtml", "Mostra le mail HTML formattate (altrimenti come testo semplice)"),
                      s->MostraHtml(), [this, s](bool b) {
                        s->ImpostaMostraHtml(b);
                        if (c_.ModoHtml) c_.ModoHtml(b);
                      });
  html->setObjectName("velMostraHtml");
  v->addWidget(html);
  auto* avvisa = Scelta(WTranslate::T("ImpAvvisaMittenti", "Avvisa dei mittenti sospetti"), s->AvvisaMittentiSospetti(),
                        [s](bool b) { s->ImpostaAvvisaMittentiSospetti(b); });
  avvisa->setObjectName("velAvvisaMittenti");
  v->addWidget(avvisa);
  v->addWidget(Nota(WTranslate::T("ImpAvvisaMittentiNota",
                                  "Un riquadro arancione sopra la mail quando il server non ha potuto verificare il mittente, o "
                                  "quando nome o dominio imitano qualcuno che conosci.")));
  v->addWidget(Titolo(WTranslate::T("ImpMittentiFidati", "Mittenti fidati (immagini remote sempre mostrate)")));
  // This is a local copy, so sorting it leaves the stored list alone. The row names follow the
  // sorted order: velFidato0 is the first address after sorting, not the first one added.
  auto fidati = s->MittentiFidati();
  std::sort(fidati.begin(), fidati.end());
  if (fidati.empty()) {
    auto* n = Nota(WTranslate::T("ImpNessunFidato", "Nessuno: le immagini remote si mostrano solo su richiesta."));
    n->setObjectName("velNessunFidato");
    v->addWidget(n);
  }
  for (size_t i = 0; i < fidati.size(); ++i) {
    auto* riga = new QWidget;
    riga->setObjectName(VelQ("velFidato" + std::to_string(i)));
    auto* h = new QHBoxLayout(riga);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(VelUi::Testo(VelQ(fidati[i]), 13, "VelTesto"), 1, Qt::AlignVCenter);
    auto* rimuovi = new QPushButton(VelQ(WTranslate::T("Rimuovi", "Rimuovi")));
    rimuovi->setObjectName("velRimuoviFidato");
    const std::string indirizzo = fidati[i];
    // The address is captured by value because fidati ends with this method. The trust is
    // withdrawn first and the section requested afterwards, so that whatever Mostra reads no
    // longer counts this sender as trusted.
    WAva::OnClick(rimuovi, [this, s, indirizzo] {
      s->ImpostaFidato(indirizzo, false);
      Mostra("Lettura");
    });
    h->addWidget(rimuovi);
    v->addWidget(riga);
  }
  return pagina;
}

// Builds the search section: index statistics, a rebuild button and two word lists. Statistics and
// rebuild run on the worker and report back through callbacks; the word lists are written directly
// as the user types.
QWidget* SettingsWindow::CostruisciRicerca() {
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  VelSettings* s = c_.Settings;
  v->addWidget(Titolo(WTranslate::T("ImpIndice", "Indice di ricerca")));
  auto* numeri = Nota(WTranslate::T("Caricamento", "Caricamento dell'archivio…"));
  numeri->setObjectName("velStatisticheIndice");
  v->addWidget(numeri);
  auto* ricostruisci = new QPushButton(VelQ(WTranslate::T("ImpRicostruisci", "Ricostruisci l'indice")));
  ricostruisci->setObjectName("velRicostruisci");
  auto* stato = Nota("");
  stato->setObjectName("velStatoIndice");
  // The worker may answer after the page has been destroyed. A QPointer turns null when its widget
  // is deleted, so the callbacks can test it where a plain pointer would dangle.
  QPointer<QLabel> pn(numeri), ps(stato);
  QPointer<QPushButton> pr(ricostruisci);
  // Reads the statistics in the background and puts them in the label. It captures by value
  // because the click handler and the rebuild callback keep copies that run after this method has
  // returned. With no mail engine or no worker the label keeps its current text.
  auto leggi = [this, pn] {
    VelPosta* posta = Posta();
    if (!posta || !c_.Worker) return;
    VelLavoroUi(
        *c_.Worker, 0, this, [posta](std::stop_token) { return posta->StatisticheIndice(); },
        [pn](VelEsitoUi<std::tuple<int64_t, int32_t, int32_t>> e) {
          // A failing read leaves the first text.
          if (!e.Valore || !pn) return;
          // The tuple holds the byte size first, while TestoStatistiche takes it last: (5000000,
          // 1200, 1180) becomes TestoStatistiche(1200, 1180, 5000000). The two counts have the
          // same type, so swapping them would still compile.
          const auto [byte, archivio, indice] = *e.Valore;
          pn->setText(VelQ(VelImpostazioniRegole::TestoStatistiche(archivio, indice, byte)));
        });
  };
  leggi();
  // The engine and the worker are checked before the button is disabled; otherwise it could stay
  // disabled with no job to enable it again. While the job runs, the disabled button keeps a
  // second rebuild from being started here.
  WAva::OnClick(ricostruisci, [this, pr, ps, leggi] {
    VelPosta* posta = Posta();
    if (!posta || !c_.Worker) return;
    if (pr) pr->setEnabled(false);
    if (ps) ps->setText(VelQ(WTranslate::T("ImpRicostruzione", "Ricostruzione in corso…")));
    VelLavoroUi(
        *c_.Worker, 3, this,
        [posta](std::stop_token st) {
          // This has to be a named local so that it lives until RicostruisciIndice returns. An
          // unnamed temporary would be destroyed at the end of its own statement, before the
          // rebuild starts.
          VelLavoriInCorso::Biglietto biglietto(WTranslate::T("LavoroIndice", "la ricostruzione dell'indice"));
          return posta->RicostruisciIndice(st);
        },
        [pr, ps, leggi](VelEsitoUi<int32_t> e) {
          // The button comes back on success and on failure alike, so a failed rebuild can be
          // tried again. The test below asks whether there is a value, not how large it is: a
          // result of 0 still gets the success text.
          if (pr) pr->setEnabled(true);
          if (ps) {
            if (e.Valore)
              ps->setText(VelQ(VelImpostazioniRegole::TestoRicostruito(*e.Valore)));
            else
              ps->setText(VelQ(WTranslate::T("ImpRicostruzioneFallita", "L'indice non è stato ricostruito.")));
          }
          // The statistics are read again after a failure too, so the label is refreshed from the
          // index in whatever state the attempt left it.
          leggi();
        });
  });
  v->addWidget(ricostruisci, 0, Qt::AlignLeft);
  v->addWidget(stato);

  // The word lists.
  auto* parole = new QWidget;
  auto* pv = new QVBoxLayout(parole);
  pv->setContentsMargins(0, 10, 0, 0);
  pv->setSpacing(6);
  // Adds one titled word box and ties it to its setter. Capturing by reference is fine here
  // because lista is called within this method alone; the connection inside it outlives the method
  // and therefore copies t and salva.
  auto lista = [&](const char* chiaveTitolo, const char* titolo, const char* chiaveEsempio, const char* esempio,
                   const std::string& valore, const char* nome, std::function<void(std::string)> salva) {
    pv->addWidget(Titolo(WTranslate::T(chiaveTitolo, titolo)));
    auto* t = new QPlainTextEdit(VelQ(valore));
    t->setObjectName(nome);
    t->setPlaceholderText(VelQ(WTranslate::T(chiaveEsempio, esempio)));
    t->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    t->setFixedHeight(60);
    // The whole text is saved at every change, with no confirm step. The stored words were passed
    // to the constructor before this connection, so filling the box does not write them back.
    connect(t, &QPlainTextEdit::textChanged, t, [t, salva] { salva(t->toPlainText().toStdString()); });
    pv->addWidget(t);
  };
  lista("ImpParoleEscluse", "Parole da non cercare", "ImpParoleEscluseEsempio", "es. saluti, cordiali, distinti",
        s->ParoleEscluse(), "velParoleEscluse", [s](std::string t) { s->ImpostaParoleEscluse(std::move(t)); });
  lista("ImpParoleIncluse", "Parole da cercare comunque", "ImpParoleIncluseEsempio", "es. via, data, ora", s->ParoleIncluse(),
        "velParoleIncluse", [s](std::string t) { s->ImpostaParoleIncluse(std::move(t)); });
  pv->addWidget(Nota(WTranslate::T(
      "ImpParoleNota",
      "Le parole comunissime (il, che, the, and…) restano fuori dall'indice per tenerlo piccolo e veloce. Qui puoi "
      "escluderne altre o rimetterne dentro qualcuna. Valgono per le mail che arrivano da ora: per le altre usa "
      "«Ricostruisci l'indice».")));
  v->addWidget(parole);
  return pagina;
}

// Builds the synchronisation section: the interval box and two switches. The box stores valid
// input while the user types and shows the stored number again once editing ends.
QWidget* SettingsWindow::CostruisciSincronizzazione() {
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  VelSettings* s = c_.Settings;
  v->addWidget(Titolo(WTranslate::T("ImpIntervallo", "Controlla tutta la posta ogni (minuti)")));
  auto* intervallo = new QLineEdit(QString::number(s->IntervalloControlloMinuti()));
  intervallo->setObjectName("velIntervallo");
  intervallo->setFixedWidth(140);
  // This is a hint for on-screen keyboards and does not filter what is typed; ValoreIntervallo
  // decides whether the text counts as a number.
  intervallo->setInputMethodHints(Qt::ImhDigitsOnly);
  // textEdited reports typing but not setText, so the rewrite at the end of editing does not come
  // back through this handler. Text that yields no value, as the box may hold halfway through an
  // edit, leaves the stored interval unchanged.
  connect(intervallo, &QLineEdit::textEdited, intervallo, [s](const QString& t) {
    if (const auto n = VelImpostazioniRegole::ValoreIntervallo(t.toStdString())) s->ImpostaIntervalloControlloMinuti(*n);
  });
  // Leaving the box shows what was stored ("0" becomes "1", "500" becomes "120").
  connect(intervallo, &QLineEdit::editingFinished, intervallo,
          [s, intervallo] { intervallo->setText(QString::number(s->IntervalloControlloMinuti())); });
  v->addWidget(intervallo, 0, Qt::AlignLeft);
  auto* idle = Scelta(WTranslate::T("ImpIdle", "Posta in arrivo in tempo reale (IMAP IDLE)"), s->UsaIdle(),
                      [s](bool b) { s->ImpostaUsaIdle(b); });
  idle->setObjectName("velIdle");
  v->addWidget(idle);
  v->addWidget(Nota(WTranslate::T("ImpIdleNota",
                                  "Con un server che lo permette la posta nuova arriva in pochi secondi; il controllo completo "
                                  "resta per le altre cartelle.")));
  auto* notifica = Scelta(WTranslate::T("ImpNotificaPosta", "Notifica per la posta nuova"), s->NotificaPostaNuova(),
                          [s](bool b) { s->ImpostaNotificaPostaNuova(b); });
  notifica->setObjectName("velNotificaPosta");
  v->addWidget(notifica);
  v->addWidget(Nota(WTranslate::T("ImpNotificaPostaNota",
                                  "Quando arriva posta nuova nella Posta in arrivo compare una notifica del sistema (un clic apre "
                                  "la cartella). La posta vecchia scaricata la prima volta o importata non viene annunciata.")));
  return pagina;
}

// Builds the calendar section: starting view, default reminder, reminder sound and desktop
// notification. The three boxes store a value looked up by index, not the translated label, so the
// interface language does not affect what is saved.
QWidget* SettingsWindow::CostruisciCalendario() {
  namespace p = settingswindowpagine;
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  VelSettings* s = c_.Settings;

  v->addWidget(Titolo(WTranslate::T("ImpVista", "Vista iniziale del calendario")));
  // These labels must stay in the order of VelImpostazioniRegole::Viste(), since the handler uses
  // the index to look up the view there. Picking Mese gives index 2 and stores viste[2].
  auto* vista = p::Combo({WTranslate::T("VistaGiorno", "Giorno"), WTranslate::T("VistaSettimana", "Settimana"),
                          WTranslate::T("VistaMese", "Mese"), WTranslate::T("VistaAgenda", "Agenda")},
                         VelImpostazioniRegole::IndiceVista(s->VistaCalendario()));
  vista->setObjectName("velVista");
  // activated fires when the user picks an entry, not when code sets the index. The p:: prefix is
  // needed because the class has its own Scelta, the one that builds switches, which would hide
  // the index helper.
  connect(vista, &QComboBox::activated, vista, [s](int i) {
    const auto& viste = VelImpostazioniRegole::Viste();
    s->ImpostaVistaCalendario(viste[p::Scelta(i, viste.size())]);
  });
  v->addWidget(vista);

  v->addWidget(Titolo(WTranslate::T("ImpPromemoria", "Promemoria per gli eventi nuovi")));
  std::vector<std::string> testi;
  for (const auto& [testo, minuti] : Testi::Promemorie()) testi.push_back(testo);
  auto* promemoria = p::Combo(testi, VelImpostazioniRegole::IndicePromemoria(s->PromemoriaPredefinitoMinuti()));
  promemoria->setObjectName("velPromemoria");
  // The list is fetched again at the moment of choice, so Promemorie() has to return the same
  // order as when the box was filled. The second member of the entry, the minutes, is what gets
  // stored.
  connect(promemoria, &QComboBox::activated, promemoria, [s](int i) {
    const auto voci = Testi::Promemorie();
    s->ImpostaPromemoriaPredefinitoMinuti(voci[p::Scelta(i, voci.size())].second);
  });
  v->addWidget(promemoria);

  v->addWidget(Titolo(WTranslate::T("ImpSuonoPromemoria", "Suono dei promemoria")));
  std::vector<std::string> suoni;
  // The box shows the names from Testi::NomeSuono, while the handler stores the entry of
  // VelSuono::Nomi at the same index. Both follow the order of Nomi, so reordering it moves labels
  // and values together.
  for (auto n : VelSuono::Nomi) suoni.push_back(Testi::NomeSuono(n));
  auto* suono = p::Combo(suoni, VelImpostazioniRegole::IndiceSuono(s->SuonoPromemoria()));
  suono->setObjectName("velSuono");
  connect(suono, &QComboBox::activated, suono, [s](int i) {
    s->ImpostaSuonoPromemoria(std::string(VelSuono::Nomi[p::Scelta(i, VelSuono::Nomi.size())]));
  });
  auto* prova = new QPushButton(VelQ(WTranslate::T("ProvaSuono", "Prova")));
  prova->setObjectName("velProvaSuono");
  // The sound is read from the settings at the click, so a choice just made in the box is the one
  // played.
  WAva::OnClick(prova, [this, s] {
    // The players wait for up to a second: not on the interface thread.
    const std::optional<std::string> nome = s->SuonoPromemoria();
    // The job takes copies of the callback and the name, so it does not reach into the window from
    // the worker thread. The result is dropped: a sound that fails to play shows nothing here.
    if (c_.Worker)
      VelLavoroUi(*c_.Worker, 0, this, [f = c_.Suona, nome](std::stop_token) { return f(nome); }, [](VelEsitoUi<bool>) {});
  });
  auto* riga = new QWidget;
  auto* h = new QHBoxLayout(riga);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  h->addWidget(suono);
  h->addWidget(prova);
  h->addStretch(1);
  v->addWidget(riga);
  v->addWidget(Nota(WTranslate::T("ImpSuonoPromemoriaNota",
                                  "Vale per i promemoria segnati «Con suono». «Nessuno» li fa restare tutti in silenzio.")));
  auto* sistema = Scelta(WTranslate::T("ImpNotificheSistema", "Promemoria anche come notifica del desktop"), s->NotificheSistema(),
                         [s](bool b) { s->ImpostaNotificheSistema(b); });
  sistema->setObjectName("velNotificheSistema");
  v->addWidget(sistema);
  v->addWidget(Nota(WTranslate::T("ImpNotificheSistemaNota",
                                  "Oltre alla finestrella di Velastro in basso a destra, il promemoria compare nel centro "
                                  "notifiche di Windows, macOS o del desktop Linux.")));
  auto* provaNotifica = new QPushButton(VelQ(WTranslate::T("ProvaNotifica", "Prova la notifica")));
  provaNotifica->setObjectName("velProvaNotifica");
  // Title and text are translated at the click and copied into the job along with the callback. As
  // with the sound test, the result is ignored, and without a worker the click does nothing.
  WAva::OnClick(provaNotifica, [this] {
    const std::string titolo = WTranslate::T("ProvaNotificaTitolo", "Prova di Velastro");
    const std::string testo = WTranslate::T("ProvaNotificaTesto", "Così appaiono i promemoria del calendario.");
    if (c_.Worker)
      VelLavoroUi(*c_.Worker, 0, this, [f = c_.Notifica, titolo, testo](std::stop_token) { return f(titolo, testo); },
                  [](VelEsitoUi<bool>) {});
  });
  v->addWidget(provaNotifica, 0, Qt::AlignLeft);
  return pagina;
}
