/*
 * Lets the user edit a Matrix account's user, server and password, and join, leave or write to
 * rooms and people through the service in a_.Matrix. Mostra loads one account into mostrato_, a
 * snapshot that tells the buttons which account they act for, while AggiornaStato asks the service
 * again for the current status and rooms. Slow calls go to Lavoro as a job plus a second function
 * that receives the result and updates the widgets. Rows of lista_ and entries of idStanze_ are
 * filled together and must stay in step, because leaving a room looks up its id by row number.
 */
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"
#include "groupware/chat/VelMatrix.h"
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/VelChatUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelChatRegole.h"
#include "foundation/base/WIsola.h"

namespace matrixwindow_detail {
std::string Rifilato(const QLineEdit* e) { return std::string(WRifila(e->text().toStdString())); }
}  // namespace matrixwindow_detail

// The base class is initialised before a_, so a.Worker is read while the parameter is still whole;
// the move into a_ comes after.
MatrixWindow::MatrixWindow(Ambiente a, QWidget* proprietario)
    : VelFinestraAccount(proprietario, a.Worker, "Matrix · Velastro", "Matrix", QSize(760, 680), QSize(560, 480)),
      a_(std::move(a)) {
  RigaAccount(WTranslate::T("NuovoAccountXmpp", "Nuovo account"));
  Modulo();
  utente_ = Casella("velMatrixUtente", 300, QStringLiteral("@anna:matrix.org"));
  Riga(WTranslate::T("UtenteMatrix", "Utente"), utente_);
  Riga(WTranslate::T("Password", "Password"), CasellaPassword());
  server_ = Casella("velMatrixServer", 300, VelQ(WTranslate::T("ServerSeDiverso", "solo se diverso dal dominio")));
  Riga(WTranslate::T("ServerNews", "Server (indirizzo e porta)"), server_);
  auto* nota = VelUi::Testo(VelQ(WTranslate::T("NotaMatrix",
                                               "La password serve solo per entrare: Velastro tiene il token della "
                                               "sessione. Le stanze cifrate (end-to-end) non si leggono ancora.")),
                            12, "VelTestoTenue");
  VelUi::ACapo(nota);
  Riga("", nota);
  RigheAzioni({.Esempio = QStringLiteral("#stanza:matrix.org / @bruno:matrix.org"),
               .Salva = [this] { Salva(); },
               .Togli = [this] { TogliClic(); },
               .Entra = [this] { EntraClic(); },
               .Esci = [this] { EsciClic(); },
               .Scrivi = [this] { ScriviClic(); }});
  // A change in the service refreshes the status and the room list but not the text fields, so
  // what the user is typing survives.
  if (a_.Matrix) Segui(a_.Matrix->Cambiato(), [this] { AggiornaStato(); });
}

std::vector<std::shared_ptr<VelAccountMatrix>> MatrixWindow::LeggiAccount() { return a_.Matrix->Account(); }

void MatrixWindow::Mostra(const std::optional<VelAccountMatrix>& account) {
  mostrato_ = account;
  utente_->setText(account ? VelQ(account->Utente) : QString());
  SvuotaPassword(account.has_value());
  server_->setText(account ? VelQ(account->Server) : QString());
  AggiornaStato();
}

void MatrixWindow::AggiornaStato() {
  lista_->clear();
  idStanze_.clear();
  if (!mostrato_ || !a_.Matrix) {
    ScriviStato("");
    return;
  }
  ScriviStato(TestoStato(a_.Matrix->Stato(mostrato_->Id)));
  // Rooms come from the service's current list, matched by id, and not from mostrato_, whose copy
  // dates from when the form was filled. A room "!abc:matrix.org" named "Casa" shows both parts;
  // without a name the id stands alone.
  for (const auto& s : a_.Matrix->Account())
    if (s->Id == mostrato_->Id)
      for (const auto& [stanza, nome] : s->Stanze) {
        // Each part isolated: "!id:server" keeps its order in a right-to-left list.
        lista_->addItem(VelQ(nome.empty() ? velisola::Isola(VelChatUi::Mostrabile(stanza))
                                          : velisola::Isola(VelChatUi::Mostrabile(nome)) + "  ·  " +
                                                velisola::Isola(VelChatUi::Mostrabile(stanza))));
        // The raw id is kept, not its displayable form, because EsciClic sends it back to the
        // service.
        idStanze_.push_back(stanza);
      }
}

void MatrixWindow::Salva() {
  namespace d = matrixwindow_detail;
  if (!a_.Matrix) return;
  VelAccountMatrix r;
  r.Utente = d::Rifilato(utente_);
  r.Server = d::Rifilato(server_);
  if (mostrato_) {
    // The record is built from scratch, so the id, rooms and direct chats, which the form does not
    // edit, must be copied over or they would reach the service at their defaults.
    r.Id = mostrato_->Id;
    r.Stanze = mostrato_->Stanze;
    r.Dirette = mostrato_->Dirette;
  }
  // An empty field is passed as no password at all, which differs from an empty password. The text
  // is not trimmed, unlike user and server, since spaces may belong to it.
  std::optional<std::string> password;
  if (!password_->text().isEmpty()) password = password_->text().toStdString();
  password_->clear();
  ScriviStato(WTranslate::T("ProvaConnessione", "Provo a collegarmi…"));
  Lavoro(
      "account Matrix",
      [matrix = a_.Matrix, r, password](std::stop_token st) { return matrix->SalvaAccountAsync(r, password, st); },
      [this, id = r.Id](std::optional<std::string> esito) {
        // A returned text is the message to show and ends the attempt with the form left as it
        // was; no value means the account was saved.
        if (esito) {
          ScriviStato(*esito);
          return;
        }
        // The service may have completed the user id.
        std::string utente;
        for (const auto& s : a_.Matrix->Account())
          if (s->Id == id) utente = s->Utente;
        ScriviStato(TestoCollegato(utente));
        Ricarica(id);
      });
}

void MatrixWindow::TogliClic() {
  if (!mostrato_ || !a_.Matrix) return;
  // The id is copied because mostrato_ may have changed by the time the user answers the question.
  const std::string id = mostrato_->Id;
  ChiediTogli(WTranslate::T("TogliAccountXmpp", "Togli l'account"), mostrato_->Utente, [this, id] {
    Lavoro(
        "togli account Matrix",
        [matrix = a_.Matrix, id](std::stop_token st) {
          matrix->TogliAccountAsync(id, st);
          return true;
        },
        [this](bool) { Ricarica(std::nullopt); });
  });
}

void MatrixWindow::EntraClic() {
  if (!mostrato_ || !a_.Matrix) return;
  const std::string stanza(WRifila(bersaglio_->text().toStdString()));
  if (!VelChatRegole::StanzaMatrixValida(stanza)) {
    ScriviStato(WTranslate::T("StanzaMatrixNonValida", "Scrivi la stanza completa, per esempio #velastro:matrix.org."));
    return;
  }
  VersoBersaglio("entra Matrix", stanza, &VelMatrix::EntraAsync);
}

void MatrixWindow::ScriviClic() {
  if (!mostrato_ || !a_.Matrix) return;
  VersoBersaglio("scrivi Matrix", std::string(WRifila(bersaglio_->text().toStdString())),
                 &VelMatrix::ScriviAPersonaAsync);
}

// Shared path for joining and writing: `chiamata` selects the service method. Callers must have
// checked mostrato_ and a_.Matrix, since both are dereferenced here.
void MatrixWindow::VersoBersaglio(const char* nome, const std::string& bersaglio, Chiamata chiamata) {
  Lavoro(
      nome,
      [matrix = a_.Matrix, id = mostrato_->Id, bersaglio, chiamata](std::stop_token st) {
        return ((*matrix).*chiamata)(id, bersaglio, st).value_or("");
      },
      [this](std::string esito) {
        ScriviStato(esito);
        // An empty text stands for success, as the job maps "no message" to it. After an error the
        // target stays in its box so the user can correct it.
        if (!esito.empty()) return;
        bersaglio_->clear();
        AggiornaStato();
      });
}

void MatrixWindow::EsciClic() {
  if (!mostrato_ || !a_.Matrix) return;
  const int riga = lista_->currentRow();
  // currentRow is -1 when nothing is selected. The id is then copied, since any AggiornaStato
  // before the job ends empties idStanze_.
  if (riga < 0 || static_cast<size_t>(riga) >= idStanze_.size()) return;
  const std::string stanza = idStanze_[static_cast<size_t>(riga)];
  Lavoro(
      "esci Matrix",
      [matrix = a_.Matrix, id = mostrato_->Id, stanza](std::stop_token st) {
        matrix->EsciAsync(id, stanza, st);
        return true;
      },
      [this](bool) { AggiornaStato(); });
}
