/*
 * Lets the user sign in to Teams accounts, remove one, and write to a person from the chosen
 * account. The rows of lista_ are rebuilt from a_.Teams on the first show, on its change signal
 * and after sign-in or removal; elenco_ keeps the accounts in row order, so a row number doubles
 * as an index into it. Corrente turns the selection into an account for the handlers. Signing in
 * and writing run as jobs through Lavoro, whose last function puts the returned text in the status
 * line.
 */
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "groupware/chat/VelTeams.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelChatRegole.h"

TeamsWindow::TeamsWindow(Ambiente a, QWidget* proprietario)
    : VelFinestraChat(proprietario, a.Worker, "Microsoft Teams · Velastro", "Microsoft Teams", QSize(700, 560),
                      QSize(520, 420)),
      a_(std::move(a)) {
  auto* nota = VelUi::Testo(
      VelQ(WTranslate::T("NotaTeams",
                         "Solo le chat (a due, di gruppo, delle riunioni) degli account di lavoro o scuola: i canali "
                         "dei team e gli account personali Microsoft non sono disponibili. Le chat compaiono nella "
                         "scheda Chat; si aggiornano ogni 15 secondi.")),
      12.5, "VelTestoTenue");
  VelUi::ACapo(nota);
  Pila()->addWidget(nota);
  indirizzo_ = Casella("velTeamsIndirizzo", 300, QStringLiteral("nome@azienda.it"));
  auto* accedi = VelUi::PulsantePrincipale(
      VelQ(VelChatUi::Formato(WTranslate::T("AccediCon", "Accedi con {0}"), {"Microsoft"})), [this] { Accedi(); });
  accedi->setObjectName("velTeamsAccedi");
  {
    auto* riga = Fila({indirizzo_, accedi}, false);
    Pila()->addWidget(riga);
  }
  ListaStanze(120);
  auto* togli = new QPushButton(VelQ(WTranslate::T("TogliAccountXmpp", "Togli l'account")));
  togli->setObjectName("velChatTogli");
  Pila()->addWidget(togli, 0, Qt::AlignLeading);
  Titoletto(WTranslate::T("ScriviAPersona", "Scrivi a"));
  auto* scrivi = new QPushButton(VelQ(WTranslate::T("ScriviAPersona", "Scrivi a")));
  scrivi->setObjectName("velChatScrivi");
  RigaBersaglio(QStringLiteral("collega@azienda.it"), {scrivi});
  persona_ = bersaglio_;
  RigaStato();

  // Connected only once the list and the person box are in place, because the handlers read both.
  connect(lista_, &QListWidget::currentRowChanged, this, [this](int) { AccountScelto(); });
  WAva::OnClick(togli, [this] { TogliClic(); });
  WAva::OnClick(scrivi, [this] { ScriviClic(); });
  if (a_.Teams) Segui(a_.Teams->Cambiato(), [this] { Ricarica(); });
}

TeamsWindow* TeamsWindow::Apri(QWidget* proprietario, Ambiente a) {
  auto* w = new TeamsWindow(std::move(a), proprietario);
  w->show();
  return w;
}

void TeamsWindow::showEvent(QShowEvent* e) {
  VelFinestraChat::showEvent(e);
  // A window can be shown many times; only the first show loads the list.
  if (aperta_) return;
  aperta_ = true;
  Ricarica();
  if (a_.Teams && !a_.Teams->Fornitore()) ScriviStato(VelChatUi::Formato(Testi::OAuthNonAttivo(), {"Microsoft"}));
}

void TeamsWindow::Ricarica() {
  if (!a_.Teams) return;
  // Read before the list is cleared. The selection is kept by position, not by account: with row 2
  // chosen and two accounts left, the clamp gives row 1, and -1 (none chosen) gives row 0.
  const int scelta = lista_->currentRow();
  elenco_ = a_.Teams->Account();
  {
    // Clearing and refilling would otherwise emit currentRowChanged and run AccountScelto on a
    // half-built list; it is called once by hand at the end instead.
    const QSignalBlocker b(lista_);
    lista_->clear();
    for (const auto& s : elenco_) lista_->addItem(VelQ(s->Indirizzo + "  ·  " + TestoStato(a_.Teams->Stato(s->Id))));
    if (elenco_.empty())
      lista_->setCurrentRow(-1);
    else
      lista_->setCurrentRow(std::clamp(scelta, 0, static_cast<int>(elenco_.size()) - 1));
  }
  AccountScelto();
}

// A row counts only when it is both current and selected. Failing that, a sole account is taken
// without asking; with none, or several and no selection, the result is null and callers must
// check it.
std::shared_ptr<VelAccountTeams> TeamsWindow::Corrente() const {
  const int i = lista_->currentRow();
  if (i >= 0 && static_cast<size_t>(i) < elenco_.size() && lista_->currentItem() &&
      lista_->currentItem()->isSelected())
    return elenco_[static_cast<size_t>(i)];
  if (elenco_.size() == 1) return elenco_.front();
  return nullptr;
}

void TeamsWindow::AccountScelto() {
  // Without a current account the box keeps what was typed.
  if (auto c = Corrente()) indirizzo_->setText(VelQ(c->Indirizzo));
}

void TeamsWindow::Accedi() {
  if (!a_.Teams) return;
  const std::string indirizzo(WRifila(indirizzo_->text().toStdString()));
  if (!VelChatRegole::IndirizzoTeamsValido(indirizzo)) {
    ScriviStato(WTranslate::T("InserisciIndirizzo", "Inserisci il tuo indirizzo email."));
    return;
  }
  ScriviStato(WTranslate::T("AttesaGoogle", "Completa l'accesso nella finestra del browser che si è aperta…"));
  Lavoro(
      "accesso a Teams",
      [teams = a_.Teams, indirizzo](std::stop_token st) { return teams->AccediAsync(indirizzo, st).value_or(""); },
      [this](std::string esito) {
        ScriviStato(esito);
        Ricarica();
      });
}

void TeamsWindow::TogliClic() {
  auto c = Corrente();
  if (!c || !a_.Teams) return;
  // The confirmation identifies the account by id, since row numbers can shift if the list is
  // rebuilt before the answer.
  const std::string id = c->Id;
  ChiediTogli(WTranslate::T("TogliAccountXmpp", "Togli l'account"), c->Indirizzo, [this, id] {
    a_.Teams->TogliAccount(id);
    Ricarica();
  });
}

void TeamsWindow::ScriviClic() {
  auto c = Corrente();
  if (!c || !a_.Teams) return;
  Lavoro(
      "scrivi a Teams",
      [teams = a_.Teams, id = c->Id, persona = persona_->text().toStdString()](std::stop_token st) {
        return teams->ScriviAPersonaAsync(id, persona, st).value_or("");
      },
      [this](std::string esito) {
        ScriviStato(esito);
        // After a failure the person stays in the box, ready for another try.
        if (esito.empty()) persona_->clear();
      });
}
