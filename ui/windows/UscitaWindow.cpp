/*
 * Shows the outbox as a list of rows and lets the user send, reopen or delete each message.
 * Requests go through Lavora, which runs an engine call on the job runner and brings its result
 * back to the interface thread. Riempi turns the engine's list into rows. Send, edit and delete
 * carry only an item's key, act on the engine, then call Riempi again, so a row is never patched
 * in place. The vivo_ flag ties these late replies to the window's life: a reply that finds it
 * gone or false does nothing.
 */
#include "ui/windows/UscitaWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <optional>
#include <utility>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WIsola.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"

namespace uscitawindow_detail {

// The Ignored width policy stops a long subject or recipient list from forcing the window wider:
// the label takes what room the row gives it. The tooltip carries the whole text for when it is
// cut.
QLabel* Tagliato(const QString& testo, double px, const char* chiave, int peso = 400) {
  auto* l = VelUi::Testo(testo, px, chiave, peso);
  l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  l->setToolTip(testo);
  return l;
}

QPushButton* Pulsante(const QString& testo, std::function<void()> clic) {
  auto* b = new QPushButton(testo);
  b->setFont(VelUi::Carattere(12.5));
  b->setStyleSheet(QStringLiteral("QPushButton{padding:3px 10px;}"));
  WAva::OnClick(b, std::move(clic));
  return b;
}

}  // namespace uscitawindow_detail

UscitaWindow::UscitaWindow(Ambiente ambiente, QWidget* proprietario)
    : QWidget(proprietario, Qt::Window), amb_(std::move(ambiente)) {
  namespace d = uscitawindow_detail;
  const QString titolo = VelQ(WTranslate::T("InUscitaTitolo", "Posta in uscita"));
  setWindowTitle(titolo + QStringLiteral(" · Velastro"));
  setWindowIcon(VelUi::Icona());
  setObjectName("velUscitaWindow");
  resize(760, 460);
  setMinimumSize(480, 280);
  WAva::Lega(this, WAvaRuolo::Sfondo, "VelSfondo");

  auto* corpo = new QWidget;
  auto* dock = new QVBoxLayout(corpo);
  dock->setContentsMargins(16, 4, 16, 16);
  dock->setSpacing(0);
  auto* scorri = new QScrollArea;
  // The inner widget follows the viewport's width, which the labels from Tagliato need, as they
  // ask for no width of their own.
  scorri->setWidgetResizable(true);
  scorri->setFrameShape(QFrame::NoFrame);
  auto* pila = new QWidget;
  righe_ = new QVBoxLayout(pila);
  righe_->setContentsMargins(0, 0, 0, 0);
  righe_->setSpacing(6);
  // This stretch keeps the rows packed at the top. It must stay the last item of the layout:
  // Riempi clears down to one item and inserts rows before it.
  righe_->addStretch(1);
  scorri->setWidget(pila);
  dock->addWidget(scorri, 1);

  auto* fondo = new QWidget;
  auto* h = new QHBoxLayout(fondo);
  h->setContentsMargins(0, 10, 0, 0);
  stato_ = VelUi::Testo(QString(), 12.5, "VelTestoTenue");
  stato_->setWordWrap(true);
  stato_->setObjectName("velUscitaStato");
  h->addWidget(stato_, 1);
  auto* chiudi = new QPushButton(VelQ(WTranslate::T("Chiudi", "Chiudi")));
  chiudi->setStyleSheet(QStringLiteral("QPushButton{padding:5px 12px;}"));
  WAva::OnClick(chiudi, [this] { close(); });
  h->addWidget(chiudi, 0, Qt::AlignRight | Qt::AlignVCenter);
  dock->addWidget(fondo);

  auto* esterno = new QVBoxLayout(this);
  esterno->setContentsMargins(12, 12, 12, 12);
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(titolo), corpo));
}

// Jobs may still be running or have replies queued. Lowering the flag first makes those replies
// return before they touch the window's members.
UscitaWindow::~UscitaWindow() { *vivo_ = false; }

void UscitaWindow::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // Only the first show centres the window on its parent and loads the list. Showing it again
  // after hiding keeps its position and rows.
  if (std::exchange(aperta_, true)) return;
  if (auto* p = parentWidget()) move(p->geometry().center() - rect().center());
  Riempi();
}

// The job captures no `this`, only copies, so it can outlive the window; `poi` may capture `this`
// because it is called only after the life check. Without an engine or a runner neither function
// runs. As a template defined in this source file, it can serve only callers here.
template <class R>
void UscitaWindow::Lavora(const char* nome, std::function<R(VelPosta&, std::stop_token)> lavoro,
                          std::function<void(R)> poi) {
  if (!amb_.Posta || !amb_.Worker) return;
  // The copied pointer keeps the engine alive until the job ends, even if the window is destroyed
  // meanwhile.
  auto posta = amb_.Posta;
  std::weak_ptr<bool> vivo = vivo_;
  // If Run throws WGiaChiuso, the request is dropped silently and `poi` is not called.
  try {
    (void)amb_.Worker->Run(
        0,
        [posta, vivo, lavoro = std::move(lavoro), poi = std::move(poi), n = std::string(nome)](std::stop_token st) {
          // Stays null when `lavoro` throws, and the posted reply then skips `poi`.
          std::shared_ptr<R> r;
          try {
            r = std::make_shared<R>(lavoro(*posta, st));
          } catch (...) {
            // A failure the engine did not foresee: logged; the window reloads what is there.
            VelLog::Errore(n, std::current_exception());
          }
          VelPosterUi::Posta(
              [vivo, poi, r] {
                // Checked here and not in the job: the window lives on this thread, so it cannot
                // be destroyed between the check and the start of `poi`.
                auto v = vivo.lock();
                if (!v || !*v) return;
                if (r) poi(std::move(*r));
              },
              0);
        },
        std::stop_token{}, std::string(nome));
  } catch (const WGiaChiuso&) {
  }
}

void UscitaWindow::Riempi() {
  Lavora<std::vector<VelVoceUscita>>(
      "elenco della posta in uscita", [](VelPosta& p, std::stop_token) { return p.VociInUscita(); },
      [this](std::vector<VelVoceUscita> voci) {
        // Stops at one item, the closing stretch. takeAt hands over the layout item but not its
        // widget, so each is disposed of separately; the widget goes through the event loop and
        // stays a child of the stack until then.
        while (righe_->count() > 1) {
          auto* item = righe_->takeAt(0);
          if (auto* w = item->widget()) w->deleteLater();
          delete item;
        }
        if (voci.empty()) {
          auto* vuota = VelUi::Testo(VelQ(WTranslate::T("UscitaVuota", "La Posta in uscita è vuota.")), 13,
                                     "VelTestoTenue");
          vuota->setObjectName("velUscitaVuota");
          righe_->insertWidget(0, vuota);
        }
        // Rows keep the engine's order: three items take positions 0, 1 and 2 and push the stretch
        // to 3. With an empty list the loop does nothing and the notice stays at 0.
        int i = 0;
        for (const auto& v : voci) righe_->insertWidget(i++, Riga(v));
        if (amb_.AggiornaInUscita) amb_.AggiornaInUscita();
        // Raised last, so that listeners find the new rows in place.
        Caricata.Solleva();
      });
}

// The first matching state wins: held, then blocked, then a set time, then waiting for the
// network. An item with no time, Tentativi at 2 and recipients "A", "" and "B" gives "appena c'è
// la rete · rifiutato dal server · A, B"; the blank one is skipped and leaves no stray comma.
std::string UscitaWindow::Dettagli(const VelVoceUscita& voce) {
  // A held item leaves neither at its time nor with the network: only when the user sends it. One
  // whose account is gone or off leaves neither: the note below the line says why.
  std::string t = voce.Trattenuta ? WTranslate::T("InvioInterrottoBreve", "invio interrotto")
                  : voce.Ferma    ? WTranslate::T("UscitaFermaBreve", "non può partire")
                  : voce.Quando   ? velformatodata::Formatta(voce.Quando->ALocale(), "EEE d MMM HH:mm")
                                  : WTranslate::T("AppenaCeLaRete", "appena c'è la rete");
  if (voce.Tentativi > 0) t += " · " + WTranslate::T("RifiutatoDalServer", "rifiutato dal server");
  // Each recipient isolated whole, so that a Latin address keeps its order on an Arabic line and a
  // name holding a comma stays one piece.
  std::string elenco;
  for (const auto& d : voce.Destinatari) {
    if (d.empty()) continue;
    if (!elenco.empty()) elenco += ", ";
    elenco += velisola::Isola(d);
  }
  return t + " · " + elenco;
}

std::string UscitaWindow::NotaTrattenuta() {
  return WTranslate::T("UscitaTrattenuta",
                       "L'invio si è interrotto e il server potrebbe averlo già ricevuto: controlla la Posta "
                       "inviata, poi invialo di nuovo con \"Invia ora\" o eliminalo.");
}

QWidget* UscitaWindow::Riga(const VelVoceUscita& voce) {
  namespace d = uscitawindow_detail;
  auto* riga = new QFrame;
  riga->setObjectName(QStringLiteral("velUscitaRiga"));
  riga->setProperty("velCoda", QString::fromStdString(voce.Coda));
  // The selector names the row's object, so the border does not spread to the labels, which are
  // frames too.
  riga->setStyleSheet(QStringLiteral("QFrame#velUscitaRiga{border:1px solid palette(mid);border-radius:4px;}"));
  WAva::Lega(riga, WAvaRuolo::Bordo, "VelBordo");
  auto* h = new QHBoxLayout(riga);
  h->setContentsMargins(10, 6, 10, 6);
  auto* testi = new QWidget;
  auto* v = new QVBoxLayout(testi);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  const std::string oggetto = voce.Oggetto.empty() ? WTranslate::T("SenzaOggetto", "(senza oggetto)") : voce.Oggetto;
  v->addWidget(d::Tagliato(VelQ(oggetto), 13.5, "VelTesto", 600));
  v->addWidget(d::Tagliato(VelQ(Dettagli(voce)), 12, "VelTestoTenue"));
  if (voce.Trattenuta) {
    riga->setProperty("velTrattenuta", true);
    auto* nota = VelUi::Testo(VelQ(NotaTrattenuta()), 12, "VelTesto", 600);
    nota->setWordWrap(true);
    nota->setObjectName("velUscitaTrattenuta");
    v->addWidget(nota);
  }
  // Independent of the held note above: an item with both states shows both lines.
  if (voce.Ferma) {
    riga->setProperty("velFerma", true);
    auto* nota = VelUi::Testo(VelQ(*voce.Ferma), 12, "VelTesto", 600);
    nota->setWordWrap(true);
    nota->setObjectName("velUscitaFerma");
    v->addWidget(nota);
  }
  h->addWidget(testi, 1, Qt::AlignVCenter);
  // The buttons need their own copy of the key, since `voce` belongs to a list that is gone once
  // the load's reply returns.
  const std::string coda = voce.Coda;
  auto* invia = d::Pulsante(VelQ(WTranslate::T("InviaOra", "Invia ora")), [this, coda] { InviaSubito(coda); });
  auto* modifica = d::Pulsante(VelQ(WTranslate::T("Modifica", "Modifica…")), [this, coda] { Riapri(coda); });
  auto* elimina = d::Pulsante(VelQ(WTranslate::T("Elimina", "Elimina")), [this, coda] { Togli(coda); });
  invia->setObjectName("velInviaOra");
  modifica->setObjectName("velModifica");
  elimina->setObjectName("velElimina");
  h->addSpacing(6);
  h->addWidget(invia, 0, Qt::AlignVCenter);
  h->addWidget(modifica, 0, Qt::AlignVCenter);
  h->addWidget(elimina, 0, Qt::AlignVCenter);
  return riga;
}

void UscitaWindow::Scrivi(const QString& testo) { stato_->setText(testo); }

void UscitaWindow::InviaSubito(const std::string& coda) {
  // Checked before the status changes, or "Invio in corso…" would stay with no reply to replace
  // it.
  if (!amb_.Posta) return;
  Scrivi(VelQ(WTranslate::T("InvioInCorso", "Invio in corso…")));
  // What the pass sent, and why the item did not go when it could not (its account gone or off):
  // that is no matter of the network.
  using Esito = std::pair<int32_t, std::optional<std::string>>;
  Lavora<Esito>(
      "invia ora dalla posta in uscita",
      [coda](VelPosta& p, std::stop_token st) {
        Esito e{p.InviaOraAsync(coda, st), std::nullopt};
        // Only when nothing was sent is the outbox read again for this item's reason. A result of
        // (0, reason) shows the reason; (0, none), also the case when the item is no longer
        // listed, shows the general queued text.
        if (e.first == 0)
          for (const auto& v : p.VociInUscita())
            if (v.Coda == coda) e.second = v.Ferma;
        return e;
      },
      [this](Esito e) {
        Scrivi(VelQ(e.first > 0  ? WTranslate::T("MessaggioInviato", "Messaggio inviato.")
                    : e.second ? *e.second
                               : Testi::InvioInCoda()));
        Riempi();
      });
}

// Ritira takes the message out of the outbox and returns it as a draft. No draft means it could
// not be taken back, and the status line says it has already left.
void UscitaWindow::Riapri(const std::string& coda) {
  Lavora<std::optional<VelBozza>>(
      "modifica dalla posta in uscita", [coda](VelPosta& p, std::stop_token st) { return p.Ritira(coda, st); },
      [this](std::optional<VelBozza> bozza) {
        if (bozza) {
          // The compose window is given this window's parent as owner when there is one, so that
          // destroying the outbox window does not destroy it too.
          QWidget* proprietario = parentWidget() ? parentWidget() : this;
          if (amb_.Riapri) amb_.Riapri(proprietario, std::move(*bozza));
        } else {
          Scrivi(VelQ(WTranslate::T("GiaPartito", "Troppo tardi: il messaggio è già partito.")));
        }
        Riempi();
      });
}

void UscitaWindow::Togli(const std::string& coda) {
  if (!amb_.Posta) return;
  const std::string elimina = WTranslate::T("Elimina", "Elimina");
  std::weak_ptr<bool> vivo = vivo_;
  VelConferma::Mostra(this, elimina, WTranslate::T("EliminaDaUscita", "Eliminare questo messaggio senza inviarlo?"),
                      elimina, [this, vivo, coda](bool si) {
                        // The answer arrives later, when the window may already be gone, so life
                        // is checked here before Lavora is called on it.
                        auto v = vivo.lock();
                        if (!si || !v || !*v) return;
                        // Deleting is the same withdrawal as in Riapri with the draft discarded.
                        // The item may leave while the question is open; the result is then false
                        // and the user is told it was too late.
                        Lavora<bool>(
                            "elimina dalla posta in uscita",
                            [coda](VelPosta& p, std::stop_token st) { return p.Ritira(coda, st).has_value(); },
                            [this](bool tolta) {
                              if (!tolta)
                                Scrivi(VelQ(WTranslate::T("GiaPartito", "Troppo tardi: il messaggio è già partito.")));
                              Riempi();
                            });
                      });
}
