// The account and address-book sections: the engine's lists, rebuilt after every change made here.

#include <QCheckBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelImpostazioniRegole.h"

namespace settingswindowaccount {

// Packs existing widgets side by side in a new container, which becomes their parent and so
// deletes them with the page. With `riempi` a trailing stretch takes the spare width, so the
// widgets stay together at the row's start; without it the row ends at its last widget, which
// suits a row sharing a line with a stretching neighbour.
QWidget* Riga(std::initializer_list<QWidget*> figli, int spazio, bool riempi = true) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(spazio);
  for (auto* f : figli) h->addWidget(f);
  if (riempi) h->addStretch(1);
  return w;
}

}  // namespace settingswindowaccount

// Reads the engine's list afresh and lays out one block per account, then the buttons to add or
// import. The handlers here don't patch the blocks on screen: a move, an edit or a removal goes to
// the engine, and Mostra("Account") then calls this method again.
QWidget* SettingsWindow::CostruisciAccount() {
  auto* pagina = new QWidget;
  auto* v = new QVBoxLayout(pagina);
  v->setContentsMargins(18, 6, 18, 18);
  v->setSpacing(10);
  v->setAlignment(Qt::AlignTop);
  VelPosta* posta = Posta();
  // Without an engine there is no list to read and nothing for the buttons to act on, so the page
  // is the loading text alone.
  if (!posta) {
    auto* t = Testo(WTranslate::T("Caricamento", "Caricamento dell'archivio…"));
    t->setObjectName("velCaricamento");
    v->addWidget(t);
    return pagina;
  }
  const auto elenco = posta->Account();
  // An empty list doesn't end the page: the loop below runs zero times and the add and import
  // buttons still follow, which is how a first account gets in.
  if (elenco.empty()) {
    auto* t = Testo(WTranslate::T("NessunAccountImpostazioni", "Nessun account configurato."));
    t->setObjectName("velNessunAccount");
    v->addWidget(t);
  }
  for (size_t i = 0; i < elenco.size(); ++i) {
    // Works on a copy, because the handlers connected below outlive `elenco`, which ends with this
    // method. They capture the id, or this whole copy, by value.
    const VelAccount a = *elenco[i];
    auto* blocco = new QWidget;
    // The number is the row's position and not tied to the account: after a move, the same account
    // is found under another name.
    blocco->setObjectName(VelQ("velAccount" + std::to_string(i)));
    auto* h = new QHBoxLayout(blocco);
    h->setContentsMargins(0, 0, 0, 0);
    auto* testo = new QWidget;
    auto* tv = new QVBoxLayout(testo);
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSpacing(2);
    // An account that is off: its name at opacity 0.6 (through the palette: the page is rebuilt
    // whenever it is shown, so it follows the theme).
    // The name and the address each isolated and the line led by the interface's direction, so an
    // Arabic name beside a Latin address (or a Latin one in an Arabic window) stays whole in its place.
    auto* descr = VelUi::Testo(VelUi::NomeEIndirizzo(a.Nome, a.Indirizzo), 14, a.Attivo ? "VelTesto" : nullptr, 600);
    descr->setObjectName("velDescrizione");
    descr->setWordWrap(true);
    // The label got no colour name above when the account is off, so its colour comes from here.
    // Only the text role is changed, in a copy of the label's palette, and the other roles stay as
    // they were.
    if (!a.Attivo) {
      QColor c = VelTheme::Colore("VelTesto");
      c.setAlphaF(0.6);
      QPalette p = descr->palette();
      p.setColor(QPalette::WindowText, c);
      descr->setPalette(p);
    }
    tv->addWidget(descr);
    auto* dettaglio = VelUi::Testo(VelQ(std::string(VelUi::Verso()) + VelImpostazioniRegole::DettaglioAccount(a)), 12,
                                   "VelTestoTenue");
    dettaglio->setObjectName("velDettaglio");
    dettaglio->setWordWrap(true);
    tv->addWidget(dettaglio);
    const std::string id = a.Id;
    // Scelta sets the initial tick before it connects this handler, so building the page starts no
    // job; only a later change of the box does. The job captures plain values and the engine
    // pointer, and touches no widget.
    auto* attivo = Scelta(WTranslate::T("AccountAttivo", "Attivo (ricevi e invia)"), a.Attivo, [this, posta, id](bool acceso) {
      if (!c_.Worker) return;
      VelLavoroUi(
          *c_.Worker, 0, this,
          [posta, id, acceso](std::stop_token) {
            // The state is written before the pass is requested, so the request is made with the
            // account already switched on. Switching off requests no pass.
            posta->ImpostaAttivo(id, acceso);
            // A pass for the account just switched on, without waiting for it.
            if (acceso) posta->AvviaSincronizzazione(true);
          },
          [](VelEsitoUi<std::monostate>) {});
    });
    attivo->setObjectName("velAttivo");
    tv->addWidget(attivo);
    h->addWidget(testo, 1);

    auto* su = new QPushButton("↑");
    su->setObjectName("velSu");
    su->setToolTip(VelQ(WTranslate::T("SpostaSu", "Sposta su")));
    // The first row cannot go up and the last cannot go down. With three accounts, row 0 has only
    // the down button enabled, row 1 both, and row 2 only the up button, since 2 + 1 < 3 is false.
    // A single account has both disabled.
    su->setEnabled(i > 0);
    // The move names the account by id and runs directly in the click, so the rebuild right after
    // it reads the new order. Mostra replaces the page that holds this very button, which works
    // because it defers the old page's deletion until the click has returned.
    WAva::OnClick(su, [this, posta, id] {
      posta->SpostaAccount(id, -1);
      Mostra("Account");
    });
    auto* giu = new QPushButton("↓");
    giu->setObjectName("velGiu");
    giu->setToolTip(VelQ(WTranslate::T("SpostaGiu", "Sposta giù")));
    giu->setEnabled(i + 1 < elenco.size());
    WAva::OnClick(giu, [this, posta, id] {
      posta->SpostaAccount(id, +1);
      Mostra("Account");
    });
    auto* modifica = new QPushButton(VelQ(WTranslate::T("Modifica", "Modifica…")));
    modifica->setObjectName("velModifica");
    WAva::OnClick(modifica, [this, posta, id] {
      // The copy is taken at the click and not when the page was built, so the editor starts from
      // what the engine holds now. With no copy to edit, nothing opens.
      auto copia = posta->CopiaAccount(id);
      if (!copia || !c_.ApriAccount) return;
      // The closing callback holds the shared guarded pointer instead of `this`: the pointer
      // inside turns null when the window is destroyed, and an editor that closes later then
      // rebuilds nothing.
      auto vivo = vivo_;
      c_.ApriAccount(this, std::move(copia), [vivo] {
        if (*vivo) (*vivo)->Mostra("Account");
      });
    });
    auto* rimuovi = new QPushButton(VelQ(WTranslate::T("Rimuovi", "Rimuovi")));
    rimuovi->setObjectName("velRimuovi");
    WAva::OnClick(rimuovi, [this, a] { Rimuovi(a); });
    su->setFixedWidth(32);
    giu->setFixedWidth(32);
    // No trailing stretch: the text beside it has stretch 1 and takes the free width, which keeps
    // the buttons at the far end of the block.
    auto* pulsanti = settingswindowaccount::Riga({su, giu, modifica, rimuovi}, 6, false);
    h->addWidget(pulsanti, 0, Qt::AlignTop);
    v->addWidget(blocco);
  }

  auto vivo = vivo_;
  // Shared by the add and import buttons as their closing callback, guarded like the one for
  // editing.
  auto ricostruisci = [vivo] {
    if (*vivo) (*vivo)->Mostra("Account");
  };
  auto* aggiungi = VelUi::PulsantePrincipale(VelQ(WTranslate::T("AggiungiAccount", "Aggiungi account")), [this, ricostruisci] {
    // No account passed means the editor adds a new one.
    if (c_.ApriAccount) c_.ApriAccount(this, std::nullopt, ricostruisci);
  });
  aggiungi->setObjectName("velAggiungiAccount");
  auto* importaT = new QPushButton(VelQ(WTranslate::T("ImportaThunderbird", "Importa da Thunderbird…")));
  WAva::OnClick(importaT, [this, ricostruisci] {
    if (c_.ApriImportThunderbird) c_.ApriImportThunderbird(this, ricostruisci);
  });
  auto* importaO = new QPushButton(VelQ(WTranslate::T("ImportaOutlook", "Importa da Outlook…")));
  WAva::OnClick(importaO, [this, ricostruisci] {
    if (c_.ApriImportOutlook) c_.ApriImportOutlook(this, ricostruisci);
  });
  v->addWidget(settingswindowaccount::Riga({aggiungi, importaT, importaO}, 8));
  return pagina;
}

// Removal takes three steps: a job counts the affected mail, a question offers the choices that
// fit the counts, and a second job deletes. Without an engine or a job runner nothing starts. The
// id and address are copied first, since `account` belongs to the clicked button's handler and may
// be gone by the time the jobs report back.
void SettingsWindow::Rimuovi(const VelAccount& account) {
  VelPosta* posta = Posta();
  if (!posta || !c_.Worker) return;
  // The address isolated, so that it keeps its own order inside an Arabic question.
  const std::string id = account.Id, indirizzo = velisola::Isola(account.Indirizzo);
  // The question callbacks keep a copy of this step, so it must capture by value: Rimuovi has
  // returned long before an answer comes. `ancheMail` says whether the stored mail goes too. The
  // page is rebuilt only if the job gave a result; after a failure it stays as it is.
  auto elimina = [this, posta, id](bool ancheMail) {
    VelLavoroUi(
        *c_.Worker, 0, this, [posta, id, ancheMail](std::stop_token) { posta->Elimina(id, ancheMail); },
        [this](VelEsitoUi<std::monostate> e) {
          if (e.Valore) Mostra("Account");
        });
  };
  // The mail stored under it, and its messages still waiting in the outbox: those stay there, but
  // cannot leave without an account, and the question says so.
  using Conti = std::pair<int32_t, int32_t>;
  // Both counts come from one job, so the question opens only once the two are known.
  VelLavoroUi(
      *c_.Worker, 0, this,
      [posta, id](std::stop_token) { return Conti{posta->MailInArchivio(id), posta->InUscitaDi(id)}; },
      [this, indirizzo, elimina](VelEsitoUi<Conti> e) {
        // Without the counts the question could not say what is at stake, so none is asked and the
        // account stays.
        if (!e.Valore) return;
        const auto [mail, inUscita] = *e.Valore;
        const std::string titolo = WTranslate::T("RimuoviAccount", "Rimuovi account");
        std::string uscita;
        // Stays empty when nothing is waiting, so both questions below can append it
        // unconditionally. Otherwise it brings its own blank line, and the count selects the
        // singular or plural wording.
        if (inUscita > 0)
          uscita = "\n\n" + WTranslate::P("RimuoviAccountInUscita", inUscita,
                                           "Nella Posta in uscita c'è {0} suo messaggio non ancora partito: resta lì, "
                                           "ma senza account non può partire. Potrai aprirlo per sceglierne un altro, "
                                           "oppure eliminarlo.",
                                           "Nella Posta in uscita ci sono {0} suoi messaggi non ancora partiti: restano "
                                           "lì, ma senza account non possono partire. Potrai aprirli per sceglierne un "
                                           "altro, oppure eliminarli.",
                                           Testi::N0(inUscita));
        // With no stored mail there is nothing to keep or delete, so a plain yes or no is enough,
        // and a yes removes the account with `ancheMail` false.
        if (mail <= 0) {
          VelConferma::Mostra(
              this, titolo,
              Testi::F(WTranslate::T("RimuoviAccountSemplice", "Rimuovere l'account {0}? Sul server non cambia nulla."), indirizzo) +
                  uscita,
              WTranslate::T("Rimuovi", "Rimuovi"), [elimina](bool si) {
                if (si) elimina(false);
              });
          return;
        }
        VelConferma::Scegli(
            this, titolo,
            Testi::F(WTranslate::T("RimuoviAccountDomanda",
                                   "Rimuovere l'account {0}?\n\nSu questo computer ci sono {1} sue mail già scaricate. Puoi "
                                   "tenerle (restano consultabili e ricercabili) oppure cancellarle da questo computer. Sul "
                                   "server non cambia nulla."),
                     indirizzo, Testi::N0(mail)) +
                uscita,
            {WTranslate::T("TieniArchivio", "Rimuovi e tieni le mail"), WTranslate::T("CancellaArchivio", "Rimuovi e cancella le mail"),
             WTranslate::T("Annulla", "Annulla")},
            [elimina](int scelta) {
              // The number is the position in the list of labels above: 0 keeps the mail, 1
              // deletes it, and 2 (cancel) or anything else does nothing. Reordering the labels
              // means changing these tests too.
              if (scelta == 0) elimina(false);
              if (scelta == 1) elimina(true);
            });
      });
}

// Unlike the account page, this one is built in full even without an engine: the list is then
// empty and the buttons look the engine up again when clicked.
QWidget* SettingsWindow::CostruisciRubrica() {
  QWidget* pagina = Sezione();
  // The cast relies on Sezione() giving its widget a QVBoxLayout; another layout there would break
  // it.
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  v->addWidget(Nota(WTranslate::T(
      "RubricaNota",
      "Velastro ricava le persone dalla posta e dalle rubriche importate. Qui puoi collegare anche le rubriche in rete "
      "(Google, Microsoft, CardDAV): i loro contatti entrano nei suggerimenti dei destinatari e si rileggono ogni 6 ore. "
      "Si modificano sul servizio, che resta la rubrica vera.")));
  VelPosta* posta = Posta();
  std::vector<VelRubricaCollegata> rubriche;
  if (posta) {
    try {
      // The assignment happens only if the call returns, so after an exception `rubriche` is still
      // the empty list.
      rubriche = posta->RubricheCollegate();
    } catch (...) {
      // An unreadable list shows as empty; the engine logs it.
    }
  }
  // Covers three cases alike: no engine yet, a list that could not be read, and no address book
  // linked.
  if (rubriche.empty()) {
    auto* n = Nota(WTranslate::T("NessunaRubricaCollegata", "Nessuna rubrica in rete collegata."));
    n->setObjectName("velNessunaRubrica");
    v->addWidget(n);
  }
  auto vivo = vivo_;
  auto ricostruisci = [vivo] {
    if (*vivo) (*vivo)->Mostra("Rubrica");
  };
  for (size_t i = 0; i < rubriche.size(); ++i) {
    const auto& r = rubriche[i];
    auto* cornice = new QFrame;
    cornice->setObjectName(VelQ("velRubrica" + std::to_string(i)));
    cornice->setFrameShape(QFrame::NoFrame);
    WAva::Lega(cornice, WAvaRuolo::Bordo, "VelBordo");
    auto* h = new QHBoxLayout(cornice);
    h->setContentsMargins(8, 4, 8, 4);
    auto* testo = new QWidget;
    auto* tv = new QVBoxLayout(testo);
    tv->setContentsMargins(0, 0, 0, 0);
    tv->setSpacing(2);
    auto* nome = VelUi::Testo(VelQ(std::string(VelUi::Verso()) + velisola::Isola(r.Nome)), 13.5, "VelTesto", 600);
    nome->setObjectName("velNomeRubrica");
    tv->addWidget(nome);
    auto* riga =
        VelUi::Testo(VelQ(std::string(VelUi::Verso()) + VelImpostazioniRegole::RigaRubrica(r)), 12, "VelTestoTenue");
    riga->setObjectName("velRigaRubrica");
    tv->addWidget(riga);
    // The warning line exists only for a book that carries a problem; the others get just the name
    // and detail lines.
    if (r.Problema) {
      // The sign at the reading start, the server's words after it in their own direction.
      auto* p = VelUi::Testo(VelQ(std::string(VelUi::Verso()) + "⚠ " + velisola::Isola(*r.Problema)), 12, nullptr);
      p->setObjectName("velProblemaRubrica");
      p->setWordWrap(true);
      WAva::Stato(p, "avviso");
      tv->addWidget(p);
    }
    h->addWidget(testo, 1, Qt::AlignVCenter);
    auto* scollega = new QPushButton(VelQ(WTranslate::T("Scollega", "Scollega")));
    scollega->setObjectName("velScollega");
    scollega->setProperty("velTag", VelQ(r.Id));
    scollega->setContentsMargins(10, 2, 10, 2);
    // `r` refers into the local list, which ends with this method, so the handler keeps its own
    // copy of the id.
    const std::string id = r.Id;
    WAva::OnClick(scollega, [this, id, ricostruisci] {
      VelPosta* p = Posta();
      if (!p || !c_.Worker) return;
      VelConferma::Mostra(this, WTranslate::T("Scollega", "Scollega"),
                          WTranslate::T("ScollegaRubricaDomanda",
                                        "Scollegare la rubrica? I suoi contatti spariscono da Velastro; sul servizio restano."),
                          WTranslate::T("Scollega", "Scollega"), [this, p, id, ricostruisci](bool si) {
                            // Declining leaves everything untouched. After a yes the link is
                            // removed in a job, and the page is rebuilt only if that job gave a
                            // result, so a book that could not be unlinked stays listed.
                            if (!si) return;
                            VelLavoroUi(
                                *c_.Worker, 0, this, [p, id](std::stop_token) { p->ScollegaRubrica(id); },
                                [ricostruisci](VelEsitoUi<std::monostate> e) {
                                  if (e.Valore) ricostruisci();
                                },
                                "scollega rubrica");
                          });
    });
    h->addWidget(scollega, 0, Qt::AlignVCenter);
    v->addWidget(cornice);
  }
  auto* collega = new QPushButton(VelQ(WTranslate::T("CollegaRubrica", "Collega una rubrica") + "…"));
  collega->setObjectName("velCollegaRubrica");
  WAva::OnClick(collega, [this, ricostruisci] {
    if (c_.ApriCollegaRubrica) c_.ApriCollegaRubrica(this, ricostruisci);
  });
  auto* aggiorna = new QPushButton(VelQ(WTranslate::T("AggiornaAdesso", "Aggiorna adesso")));
  aggiorna->setObjectName("velAggiornaRubriche");
  // Refreshing needs at least one linked book, so the button is off whenever the note about none
  // is shown.
  aggiorna->setEnabled(!rubriche.empty());
  WAva::OnClick(aggiorna, [this, ricostruisci] {
    VelPosta* p = Posta();
    if (!p || !c_.Worker) return;
    VelLavoroUi(
        *c_.Worker, 0, this, [p](std::stop_token st) { return p->SincronizzaRubricheAsync(true, st); },
        [ricostruisci](VelEsitoUi<int32_t> e) {
          // Only the presence of a result counts, not its number: a refresh that returns 0 still
          // rebuilds the page, while a failed one leaves the rows as they were.
          if (e.Valore) ricostruisci();
        },
        "rubriche in rete");
  });
  auto* riga = settingswindowaccount::Riga({collega, aggiorna}, 8);
  // This margin belongs to the container and adds to the layout's own zero margins, setting the
  // buttons 8 pixels further from the rows above.
  riga->setContentsMargins(0, 8, 0, 0);
  v->addWidget(riga);
  return pagina;
}
