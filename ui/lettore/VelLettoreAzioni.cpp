// The reader's further actions: the invitation card, snooze and return, unsubscribe, the
// conversation menu, the agenda item and saving as .eml.

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "engine/core/VelWorker.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WTempo.h"
#include "groupware/calservizio/VelAgendaMail.h"
#include "groupware/calservizio/VelCalendario.h"
#include "ui/calendario/EventoWindow.h"
#include "ui/calendario/VelCalendarioUi.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/AllegatiWindow.h"
#include "ui/lettore/VelBordoInvito.h"
#include "ui/lettore/VelLettore.h"
#include "ui/lettore/VelLettoreAiuti.h"
#include "ui/logica/VelLettoreRegole.h"

namespace vellettoreazioni_detail {

// Turns the reader's buttons and menus into jobs on a shared worker and brings their outcomes back
// to the widgets. The actions that start a job first check what they need, such as a current
// message, the mail service or the worker, and give up without an error message if it is missing.
// They copy what the job uses, because corrente_ may change before it ends; a second lambda then
// receives the result. MostraInvito and AggiornaAltreAzioni fit the widgets to corrente_ and need
// it set, while MettiInAgendaAsync and SalvaComeEml work from their arguments and Ambiente alone.
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Current time as local ticks, the scale in which snooze times are offered and picked. A clock set
// in Ambiente takes precedence over the system one, so results can be made repeatable.
int64_t AdessoLocale() {
  const WOrologio& o = VelLettore::Ambiente.Orologio ? *VelLettore::Ambiente.Orologio : WOrologio::Sistema();
  return WTempo::LocaleDaUtc(o.UtcTicks());
}

}  // namespace vellettoreazioni_detail

// Rebuilds the invitation card from scratch for the current message. The old card goes first, even
// when the new message has no invitation, so that one message's answer buttons can't stay under
// another.
void VelLettore::MostraInvito() {
  namespace d = vellettoreazioni_detail;
  auto* host = invito_->layout();
  // takeAt hands over the layout item but not its widget, so each is disposed of separately.
  // Taking index 0 until null empties the layout without skipping items as they shift.
  while (QLayoutItem* i = host->takeAt(0)) {
    if (i->widget()) VelLettoreAiuti::Togli(i->widget());
    delete i;
  }
  invito_->setVisible(corrente_->Invito.has_value());
  if (!corrente_->Invito) return;
  const VelInvito& inv = *corrente_->Invito;
  auto* pannello = new VelBordoInvito;
  auto* v = new QVBoxLayout(pannello);
  v->setContentsMargins(12, 8, 12, 8);
  v->setSpacing(2);
  v->addWidget(VelUi::Testo(VelUi::Maiuscolo(d::Q(VelLettoreRegole::TitoloInvito(inv))), 11, "VelTestoTenue", 600));
  auto* titolo = VelUi::Testo(d::Q(inv.Titolo), 15, "VelTesto", 600);
  titolo->setWordWrap(true);
  v->addWidget(titolo);
  QStringList righe;
  for (const auto& r : VelLettoreRegole::RigheInvito(inv)) righe << d::Q(r);
  auto* testo = VelUi::Testo(righe.join(QStringLiteral("\n")), 12.5, "VelTestoTenue");
  testo->setObjectName(QStringLiteral("righeInvito"));
  testo->setWordWrap(true);
  v->addWidget(testo);
  auto* riga = new QWidget;
  auto* h = new QHBoxLayout(riga);
  h->setContentsMargins(0, 8, 0, 0);
  h->setSpacing(6);
  auto* stato = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  stato->setObjectName(QStringLiteral("statoInvito"));
  stato->setContentsMargins(8, 0, 0, 0);
  if (inv.MioStato) stato->setText(d::Q(WTranslate::Formatta(WTranslate::T("HaiRisposto", "Hai risposto: {0}"), VelLettoreRegole::Stato(*inv.MioStato))));
  // azioniRiga_ stays null while the card's buttons are made and is put back after them. A return
  // added in between would leave it null for later callers.
  QLayout* salvata = std::exchange(azioniRiga_, nullptr);
  // A REQUEST gets three answer buttons and a CANCEL gets one to remove the event; with another
  // method the card shows its text and an empty button row.
  if (inv.Metodo == "REQUEST") {
    const std::pair<const char*, std::string> risposte[] = {{"ACCEPTED", WTranslate::T("Accetta", "Accetta")},
                                                            {"TENTATIVE", WTranslate::T("Forse", "Forse")},
                                                            {"DECLINED", WTranslate::T("Rifiuta", "Rifiuta")}};
    for (const auto& [codice, etichetta] : risposte) {
      auto* b = Piccolo(d::Q(etichetta), codice);
      // The code is copied into a std::string for the lambda. The label can be passed as a plain
      // pointer because it sits in the same card as the button that uses it.
      connect(b, &QPushButton::clicked, this, [this, c = std::string(codice), stato] { Rispondi(c, stato); });
      h->addWidget(b);
    }
  } else if (inv.Metodo == "CANCEL") {
    auto* b = Piccolo(d::Q(WTranslate::T("TogliDalCalendario", "Togli dal calendario")), "togli");
    connect(b, &QPushButton::clicked, this, [this] {
      auto posta = Posta();
      if (!posta || !corrente_ || !Ambiente.Worker) return;
      VelLavoroUi(*Ambiente.Worker, 0, this, [posta, id = corrente_->Id](std::stop_token) { (void)posta->TogliInvitoAnnullato(id); },
                  [](VelEsitoUi<std::monostate>) {});
    });
    h->addWidget(b);
  }
  azioniRiga_ = salvata;
  h->addWidget(stato, 1, Qt::AlignVCenter);
  v->addWidget(riga);
  host->addWidget(pannello);
}

// Sends the answer and reports progress in the card's own label. The label also owns the job, and
// the QPointer turns null if the card is rebuilt while the answer is under way, in which case the
// outcome is not shown.
void VelLettore::Rispondi(const std::string& risposta, QLabel* riga) {
  auto posta = Posta();
  if (!posta || !corrente_ || !Ambiente.Worker) return;
  QPointer<QLabel> stato(riga);
  if (stato) stato->setText(vellettoreazioni_detail::Q(WTranslate::T("InvioInCorso", "Invio in corso…")));
  VelLavoroUi(
      *Ambiente.Worker, 0, riga,
      [posta, id = corrente_->Id, risposta](std::stop_token st) { return posta->RispondiInvitoAsync(id, risposta, st); },
      [stato, risposta](VelEsitoUi<VelRisultatoInvio> e) {
        if (!stato) return;
        // Two kinds of failure are told apart: no value means the job threw, so the text comes
        // from the exception; a value with Esito set to Errore carries its own message.
        if (!e.Valore) {
          stato->setText(vellettoreazioni_detail::Q(VelLettoreAiuti::Motivo(e.Errore)));
          return;
        }
        if (e.Valore->Esito == VelEsitoInvio::Errore) {
          stato->setText(vellettoreazioni_detail::Q(e.Valore->Messaggio));
          return;
        }
        // InCoda still counts as answered; the flag only lets the wording differ for an answer
        // that is queued.
        stato->setText(vellettoreazioni_detail::Q(
            VelLettoreRegole::HaiRisposto(risposta, e.Valore->Esito == VelEsitoInvio::InCoda)));
      });
}

void VelLettore::AggiornaAltreAzioni() {
  namespace d = vellettoreazioni_detail;
  // Only ids above 0 belong to archived mail; the actions below that work by id are hidden for the
  // others.
  const bool archiviata = corrente_->Id > 0;
  disiscriviti_->setVisible(corrente_->Disiscrizione && archiviata);
  if (corrente_->Disiscrizione)
    disiscriviti_->setToolTip(d::Q(WTranslate::Formatta(
        WTranslate::T("DisiscrivitiSuggerimento", "Togliti dalla lista di {0}"), corrente_->Disiscrizione->Dove)));
  bool posticipata = false;
  if (auto posta = Posta(); posta && archiviata) posticipata = posta->TornaIl(corrente_->Id).first;
  // Snooze and return exclude each other. For mail that isn't archived posticipata stays false, so
  // both are hidden.
  posticipa_->setVisible(archiviata && !posticipata);
  torna_->setVisible(posticipata);
  stampa_->setVisible(archiviata);
  attivita_->setVisible(archiviata);
  // Called even for an id of 0 or less, because it also cancels the previous lookup and hides the
  // old button.
  CaricaConversazione(corrente_->Id);
  gruppo_->setVisible(corrente_->Gruppi && archiviata);
}

void VelLettore::PreparaPosticipa(QMenu* menu) {
  menu->clear();
  const auto voci = VelLettoreRegole::VociPosticipa(vellettoreazioni_detail::AdessoLocale());
  for (const auto& v : voci) {
    // An entry without a time is set apart by a separator; choosing it passes nullopt to
    // Posticipa, which then asks for date and time.
    if (!v.Quando) menu->addSeparator();
    menu->addAction(vellettoreazioni_detail::Q(v.Testo), this, [this, q = v.Quando] { Posticipa(q); });
  }
}

// Snoozes at once when given a local time, otherwise after the picker returns one; a cancelled
// picker changes nothing. The id is taken before the picker opens, so the snooze applies to the
// message shown at that moment.
void VelLettore::Posticipa(std::optional<int64_t> quando) {
  auto posta = Posta();
  if (!corrente_ || !posta || !window() || !Ambiente.Worker) return;
  const int32_t id = corrente_->Id;
  auto esegui = [guardia = QPointer<VelLettore>(this), posta, id](int64_t t) {
    if (!guardia) return;
    VelLavoroUi(*Ambiente.Worker, 0, guardia.data(),
                [posta, id, t](std::stop_token) { posta->Posticipa({id}, WDataOra::Locale(t)); },
                [](VelEsitoUi<std::monostate>) {}, "posticipa");
  };
  if (quando) {
    esegui(*quando);
    return;
  }
  const int64_t adesso = vellettoreazioni_detail::AdessoLocale();
  const WOrologio& o = Ambiente.Orologio ? *Ambiente.Orologio : WOrologio::Sistema();
  ScegliDataOra::Chiedi(
      window(), VelLettoreRegole::DomaniAlleOtto(adesso),
      [esegui](std::optional<int64_t> t) {
        if (t) esegui(*t);
      },
      o);
}

void VelLettore::TornaAdesso() {
  auto posta = Posta();
  if (!corrente_ || !posta || !Ambiente.Worker) return;
  VelLavoroUi(
      *Ambiente.Worker, 0, this, [posta, id = corrente_->Id](std::stop_token) { (void)posta->Risveglia(std::vector<int32_t>{id}); },
      [this](VelEsitoUi<std::monostate> e) {
        // The buttons swap only once the job has succeeded; after a failure the message still
        // counts as snoozed.
        if (!e.Valore) return;
        torna_->hide();
        posticipa_->show();
      },
      "torna adesso");
}

void VelLettore::Disiscriviti() {
  namespace d = vellettoreazioni_detail;
  auto posta = Posta();
  if (!corrente_ || !corrente_->Disiscrizione || !posta || !window() || !Ambiente.Worker) return;
  // A copy, since corrente_ may point to another message by the time the question is answered.
  const VelDisiscrizione dis = *corrente_->Disiscrizione;
  const bool pagina = dis.Modo == VelModoDisiscrizione::Pagina;
  const auto apri = [](const std::string& u) {
    if (Ambiente.ApriUrl) (void)Ambiente.ApriUrl(u);
    else (void)VelApri::Url(u);
  };
  const std::string titolo = WTranslate::T("Disiscriviti", "Disiscriviti");
  VelConferma::Mostra(
      window(), titolo, VelLettoreRegole::DomandaDisiscrizione(dis),
      pagina ? WTranslate::T("ApriPagina", "Apri la pagina") : titolo,
      [guardia = QPointer<VelLettore>(this), dis, pagina, apri, posta, id = corrente_->Id, titolo](bool si) {
        if (!si || !guardia) return;
        // In Pagina mode confirming just opens the address; no job runs and the button stays
        // enabled.
        if (pagina) {
          apri(dis.Dove);
          return;
        }
        guardia->disiscriviti_->setEnabled(false);
        VelLavoroUi(
            *Ambiente.Worker, 0, guardia.data(), [posta, id](std::stop_token st) { return posta->DisiscriviAsync(id, st); },
            [guardia, apri, titolo](VelEsitoUi<VelEsitoDisiscrizione> e) {
              // Enabled again before the result is looked at, so a failed job doesn't leave the
              // button dead.
              guardia->disiscriviti_->setEnabled(true);
              if (!e.Valore) return;
              const VelEsitoDisiscrizione r = *e.Valore;
              // The page is offered only as a fallback: with Pagina set and Riuscita false the
              // user may open it, while a success or a missing page shows just the message.
              if (!r.Pagina || r.Riuscita) {
                VelConferma::Mostra(guardia->window(), titolo, r.Messaggio, std::nullopt, [](bool) {});
                return;
              }
              VelConferma::Mostra(guardia->window(), titolo, r.Messaggio, WTranslate::T("ApriPagina", "Apri la pagina"),
                                  [apri, p = *r.Pagina](bool ok) {
                                    if (ok) apri(p);
                                  });
            },
            "disiscrizione");
      });
}

void VelLettore::CaricaConversazione(int32_t id) {
  namespace d = vellettoreazioni_detail;
  // Stops the lookup for the previous message before a new one starts, so quick moves through the
  // list don't pile up work.
  if (filo_) filo_->request_stop();
  filo_.reset();
  conversazione_->hide();
  auto posta = Posta();
  if (id <= 0 || !posta || !Ambiente.Worker) return;
  filo_.emplace();
  // Copies of a stop_source share one stop state, so a later request_stop on filo_ reaches both
  // lambdas through this copy.
  const std::stop_source sorgente = *filo_;
  try {
    VelLavoroUi(
        *Ambiente.Worker, 3, this,
        [posta, id, sorgente](std::stop_token) {
          if (sorgente.stop_requested()) throw WAnnullato("conversazione sostituita");
          return posta->Conversazione(id, sorgente.get_token());
        },
        [this, id, sorgente](VelEsitoUi<std::vector<VelVoceConversazione>> e) {
          // Drops results that are outdated or failed. A list of one holds no other mail to go to,
          // so the button stays hidden below two entries.
          if (sorgente.stop_requested() || !corrente_ || corrente_->Id != id || !e.Valore || e.Valore->size() < 2) return;
          if (menuFilo_) menuFilo_->deleteLater();
          menuFilo_ = new QMenu(conversazione_);
          for (const auto& v : *e.Valore) {
            auto* a = menuFilo_->addAction(d::Q(VelLettoreRegole::VoceConversazione(v)), this, [this, voce = v.Id] {
              if (window()) AllegatiWindow::ApriMail(window(), voce);
            });
            QFont f = a->font();
            f.setWeight(v.Corrente ? QFont::Bold : QFont::Normal);
            a->setFont(f);
            // The message already open is shown in bold but can't be chosen.
            a->setEnabled(!v.Corrente);
          }
          conversazione_->setMenu(menuFilo_);
          conversazione_->setText(QStringLiteral("💬  ") +
                                  d::Q(WTranslate::Formatta(WTranslate::T("ConversazioneN", "Conversazione ({0})"),
                                                            std::to_string(e.Valore->size()))));
          conversazione_->setToolTip(d::Q(WTranslate::T(
              "ConversazioneSuggerimento",
              "Le mail dello stesso filo, in tutte le cartelle (anche le tue risposte nella Posta inviata), dalla più "
              "vecchia. Il pallino segna quelle da leggere.")));
          conversazione_->show();
        },
        "conversazione");
  } catch (...) {
  }
}

void VelLettore::MettiInAgenda(int tipo) {
  if (corrente_) MettiInAgendaAsync(window(), *corrente_, tipo);
}

// Looks for a default calendar in the background first, so that the event window opens only if
// there is one. The mail's fields are copied into mail, and m need not outlive the call.
void VelLettore::MettiInAgendaAsync(QWidget* finestra, const VelMessaggioVista& m, int tipo) {
  const VelContestoCalendario* c = Ambiente.Calendario ? Ambiente.Calendario() : nullptr;
  if (!c) return;
  VelMailAgenda mail{m.Oggetto, m.Da, m.Data ? std::optional<int64_t>(m.Data->ALocale().Ticks) : std::nullopt};
  QPointer<QWidget> f(finestra);
  VelLavoroUi(
      c->Worker, 0, finestra, [c](std::stop_token) { return VelAgendaMail::CalendarioPredefinito(c->Servizio.Calendari()); },
      [f, c, mail, tipo](VelEsitoUi<std::optional<std::string>> e) {
        if (!f || !e.Valore) return;
        // Two optionals are nested: the outer one is empty when the job failed, the inner one when
        // it ran but found no calendar.
        if (!*e.Valore) {
          VelConferma::Mostra(f, WTranslate::T("MettiInAgenda", "Metti in agenda"),
                              WTranslate::T("NessunCalendario", "Non c'è un calendario in cui mettere l'evento."),
                              std::nullopt, [](bool) {});
          return;
        }
        EventoWindow::ApriAsync(f, *c, [mail, tipo, adesso = c->AdessoLocale()](VelCalendario& s) -> std::optional<VelEventoModifica> {
          // Looked up again on the service passed in, because the calendars may have changed since
          // the first check; nullopt then means there is no event to edit.
          const auto cal = VelAgendaMail::CalendarioPredefinito(s.Calendari());
          if (!cal) return std::nullopt;
          return VelAgendaMail::Evento(s, *cal, mail, tipo == 1, adesso);
        });
      });
}

void VelLettore::SalvaEml() {
  if (!corrente_ || corrente_->Id <= 0 || !window()) return;
  SalvaComeEml(window(), {corrente_->Id}, [guardia = QPointer<VelLettore>(this)](int n, std::optional<std::string> errore) {
    if (!guardia) return;
    // A count of -1 without an error means that nothing was done, for instance after a cancelled
    // folder choice, so no note appears.
    if (errore) guardia->AggiornaNota(*errore);
    else if (n >= 0)
      guardia->AggiornaNota(WTranslate::P("MailSalvateEml", n, "{0} mail salvata come .eml", "{0} mail salvate come .eml"));
  });
}

// Copies the given mails into a folder the user picks. The callback, which may be empty, gets -1
// and no error if nothing was started, -1 and a reason if the copy failed, or else the number of
// files: two returned paths give 2.
void VelLettore::SalvaComeEml(QWidget* finestra, std::vector<int32_t> ids,
                              std::function<void(int, std::optional<std::string>)> esito) {
  auto posta = Ambiente.Posta ? Ambiente.Posta() : nullptr;
  if (!posta || ids.empty() || !Ambiente.Worker || !finestra) {
    if (esito) esito(-1, std::nullopt);
    return;
  }
  VelLettoreAiuti::ScegliCartella(
      finestra, WTranslate::T("SalvaComeEml", "Salva come .eml…"),
      [f = QPointer<QWidget>(finestra), posta, ids, esito](std::optional<std::filesystem::path> cartella) {
        if (!cartella || !f) {
          if (esito) esito(-1, std::nullopt);
          return;
        }
        VelLavoroUi(
            *Ambiente.Worker, 0, f.data(), [posta, ids, cartella](std::stop_token) { return posta->CopiaComeEml(ids, *cartella); },
            [esito, cartella](VelEsitoUi<std::vector<std::filesystem::path>> e) {
              if (!e.Valore) {
                if (esito) esito(-1, VelLettoreAiuti::Motivo(e.Errore));
                return;
              }
              // The folder is opened only if at least one file was written; an empty result still
              // reports 0.
              if (!e.Valore->empty()) {
                if (Ambiente.ApriCartella) (void)Ambiente.ApriCartella(cartella->string());
                else (void)VelApri::Cartella(cartella->string());
              }
              if (esito) esito(static_cast<int>(e.Valore->size()), std::nullopt);
            },
            "mail in .eml");
      });
}
