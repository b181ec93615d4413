// The main window's rounds: the outgoing-mail controls with the 15-second check, the undo of a
// delayed send, snoozed mail coming back, the new-mail notice, reminders, the fetch with one
// calendar pass at a time, and the update checks with the update button.

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <malloc.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "foundation/schema/VelRecordImpostazioni.h"
#include "groupware/calservizio/VelCalendario.h"
#include "groupware/calservizio/VelNotifiche.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "foundation/base/WIsola.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"
#include "ui/windows/AboutWindow.h"

namespace mainwindowgiri_detail {

// The calendar pass runs once at a time, whoever asks for it.
VelPassoUnico& PassoCalendari() {
  static VelPassoUnico p;
  return p;
}

void Ignora(std::exception_ptr) {}

// The status dot of a failure: the folder tree's warning colour.
const QColor kColoreGuasto(0xF0, 0x8C, 0x00);

// Runs `f` on the interface thread against the open main window, if one is still there.
void SullaPrincipale(std::function<void(MainWindow&)> f) {
  VelPosterUi::Posta(
      [f = std::move(f)] {
        if (MainWindow::Corrente) f(*MainWindow::Corrente);
      },
      Qt::NormalEventPriority);
}

// The passes started by local changes: the calendars and lists waiting for one, and whether a
// thread is working them off.
struct DopoModifiche {
  std::mutex m;
  std::set<std::string> calendari, elenchi;
  bool inCorso = false;
};
DopoModifiche& Modifiche() {
  static DopoModifiche d;
  return d;
}

void AvviaDopoModifiche(std::shared_ptr<VelCalendario> cal) {
  App::SuFilo("giro dopo una modifica", [cal](std::stop_token st) {
    auto& d = Modifiche();
    for (;;) {
      std::set<std::string> calendari, elenchi;
      {
        std::lock_guard lk(d.m);
        if ((d.calendari.empty() && d.elenchi.empty()) || st.stop_requested()) {
          d.inCorso = false;
          return;
        }
        calendari.swap(d.calendari);
        elenchi.swap(d.elenchi);
      }
      try {
        for (const auto& id : calendari) (void)cal->SincronizzaCalendarioAsync(id, st);
        if (!calendari.empty()) MainWindow::AggiornaGuastoCalendari();
        for (const auto& id : elenchi) cal->SincronizzaElencoAsync(id, st);
      } catch (...) {
        VelLog::Errore("sincronizzazione dopo una modifica", std::current_exception());
      }
    }
  });
}

void Modificato(const std::shared_ptr<VelCalendario>& cal, const std::string& id, bool elenco) {
  auto& d = Modifiche();
  {
    std::lock_guard lk(d.m);
    (elenco ? d.elenchi : d.calendari).insert(id);
    if (d.inCorso) return;  // the running thread takes it on its next turn
    d.inCorso = true;
  }
  AvviaDopoModifiche(cal);
}

QPushButton* PulsanteStato(const QString& testo, const char* nome) {
  auto* b = new QPushButton(testo);
  b->setObjectName(nome);
  b->setFont(VelUi::Carattere(12));
  b->hide();
  return b;
}

}  // namespace mainwindowgiri_detail

// ---- set-up ----

void MainWindow::PreparaGiri() {
  namespace d = mainwindowgiri_detail;
  Corrente = this;
  disiscrivi_.push_back([this] {
    if (Corrente == this) Corrente = nullptr;
  });

  // The status bar's outgoing controls and the update button, before the version text.
  auto* barra = stato_ ? dynamic_cast<QHBoxLayout*>(stato_->parentWidget()->layout()) : nullptr;
  annullaInvio_ = d::PulsanteStato(VelQ(WTranslate::T("AnnullaInvio", "Annulla invio")), "velAnnullaInvio");
  WAva::OnClick(annullaInvio_, [this] { AnnullaInvio(); });
  inUscita_ = d::PulsanteStato(QString(), "velInUscita");
  WAva::OnClick(inUscita_, [this] { InUscitaClic(); });
  aggiornamento_ = d::PulsanteStato(QString(), "velAggiornamento");
  aggiornamento_->setStyleSheet(QStringLiteral("QPushButton{color:#FFFFFF;border:none;border-radius:6px;padding:3px "
                                               "10px;background:qlineargradient(x1:0,y1:0,x2:1,y2:0,stop:0 #7F77DD,"
                                               "stop:1 #30C0E0);}"));
  WAva::OnClick(aggiornamento_, [this] { Aggiorna(); });
  if (barra) {
    const int dove = std::max(0, barra->count() - 1);
    barra->insertSpacing(dove, 12);
    barra->insertWidget(dove, aggiornamento_, 0, Qt::AlignVCenter);
    barra->insertSpacing(dove, 12);
    barra->insertWidget(dove, inUscita_, 0, Qt::AlignVCenter);
    barra->insertSpacing(dove, 12);
    barra->insertWidget(dove, annullaInvio_, 0, Qt::AlignVCenter);
    barra->insertSpacing(dove, 12);
  }

  timerUscita_.setInterval(15'000);
  QObject::connect(&timerUscita_, &QTimer::timeout, [this] { ControlloUscita(); });
  timerUscita_.start();
  timerAnnullaInvio_.setSingleShot(true);
  QObject::connect(&timerAnnullaInvio_, &QTimer::timeout, [this] { FineAnnullaInvio(); });
  timerNotifica_.setSingleShot(true);
  timerNotifica_.setInterval(5'000);
  QObject::connect(&timerNotifica_, &QTimer::timeout, [this] { NotificaPostaNuova(); });
  timerAggiornamenti_.setInterval(3'600'000);
  QObject::connect(&timerAggiornamenti_, &QTimer::timeout, [this] { ControllaAggiornamenti(false); });

  // Clicks on desktop notices come on a watcher thread.
  QPointer<MainWindow> io(this);
  const auto id = VelNotifiche::Cliccata.Iscrivi([io](std::string payload) {
    VelPosterUi::Posta(
        [io, payload] {
          if (io && !io->ApriPostaNotificata(payload)) io->ApriEventoNotificato(payload);
        },
        0);
  });
  disiscrivi_.push_back([id] { VelNotifiche::Cliccata.Cancella(id); });
  if (auto a = Aggiornamenti) {
    const auto idPronto = a->DiventatoPronto.Iscrivi([io](const VelAggiornamentoPronto&) {
      VelPosterUi::Posta(
          [io] {
            if (io) io->MostraAggiornamentoPronto();
          },
          0);
    });
    disiscrivi_.push_back([a, idPronto] { a->DiventatoPronto.Cancella(idPronto); });
  }
}

void MainWindow::CollegaGiri() {
  // Reminders are looked for from here on (the reminder timer starts now).
  registroPromemoria_ = std::make_unique<VelRegistroPromemoria>(AdessoGiri());
  auto posta = App::Posta;
  if (!posta) return;
  QPointer<MainWindow> io(this);
  const auto id = posta->PostaCambiata.Iscrivi([io] {
    VelPosterUi::Posta(
        [io] {
          if (io) io->PostaArrivata();
        },
        0);
  });
  disiscrivi_.push_back([posta, id] { posta->PostaCambiata.Cancella(id); });
  AggiornaInUscita();
}

WDataOraOffset MainWindow::AdessoGiri() const {
  if (ProvaGiri.Orologio) return WDataOraOffset::LocaleDaUtc(ProvaGiri.Orologio->UtcTicks());
  return WDataOraOffset::Adesso();
}

void MainWindow::Notifica(const std::string& titolo, const std::string& testo, const std::string& payload) {
  // notify-send may take a moment to answer: never on the interface thread.
  App::SuFilo("notifica", [titolo, testo, payload](std::stop_token) {
    try {
      if (!VelNotifiche::Mostra(titolo, testo, payload)) VelLog::Info("notifica non mostrata: " + titolo);
    } catch (...) {
      VelLog::Errore("notifica", std::current_exception());
    }
  });
}

// ---- fetching ----

void MainWindow::Ricevi(Richiesta chi) {
  namespace d = mainwindowgiri_detail;
  auto posta = App::Posta;
  // The timer's fetch while another pass runs would only repeat it.
  if (chi == Richiesta::Orario && posta && !posta->SemaforoGiro.Libero()) return;
  if (auto cal = App::Calendario; cal && d::PassoCalendari().Prova()) {
    App::SuFilo("giro calendari", [cal](std::stop_token st) {
      try {
        cal->SincronizzaTuttoAsync(st);
        AggiornaGuastoCalendari();
      } catch (...) {
        VelLog::Errore("sincronizzazione dei calendari", std::current_exception());
        d::SullaPrincipale([t = VelMessaggioDi(std::current_exception())](MainWindow& w) { w.Guasto("calendari", t); });
      }
      d::PassoCalendari().Fine();
      // The task lists too (one pass at a time of their own).
      try {
        (void)cal->SincronizzaAttivitaAsync(st);
      } catch (...) {
        VelLog::Errore("sincronizzazione delle attivita'", std::current_exception());
      }
    });
  }
  if (!posta || posta->Account().empty()) return;
  App::SuFilo("giro posta", [posta, chi](std::stop_token st) {
    try {
      posta->SincronizzaTuttoAsync(st, chi != Richiesta::Utente);
      d::SullaPrincipale([](MainWindow& w) { w.AggiornaGuastiPosta(); });
      // The installer waits for the index being compacted.
      VelLavoriInCorso::Biglietto biglietto(WTranslate::T("LavoroCompattazione", "la compattazione dell'indice"));
      (void)posta->CompattaIndiceSeServe();
      // What the pass and the compaction freed, on every thread's arena, goes back to the system:
      // free() keeps every page but those at the top of a heap, and a window left open after a large
      // pull would hold them, unused, until the next one.
      malloc_trim(0);
    } catch (...) {
      VelLog::Errore("giro della posta", std::current_exception());
      if (!st.stop_requested())
        d::SullaPrincipale([t = VelMessaggioDi(std::current_exception())](MainWindow& w) { w.Guasto("posta", t); });
    }
  });
}

// ---- failures in the status bar ----

void MainWindow::Guasto(const std::string& fonte, const std::optional<std::string>& testo) {
  auto it = std::find_if(guasti_.begin(), guasti_.end(), [&](const auto& g) { return g.first == fonte; });
  std::optional<std::string> finito;
  if (!testo) {
    if (it == guasti_.end()) return;
    finito = it->second;
    guasti_.erase(it);
  } else {
    if (it != guasti_.end()) {
      if (it->second == *testo) return;
      guasti_.erase(it);
    }
    guasti_.emplace_back(fonte, *testo);  // the latest last
  }
  MostraGuasti(finito);
}

QColor MainWindow::ColorePunto() const {
  return guasti_.empty() ? VelTheme::Successo : mainwindowgiri_detail::kColoreGuasto;
}

void MainWindow::MostraGuasti(const std::optional<std::string>& finito) {
  if (punto_)
    punto_->setStyleSheet(QStringLiteral("background:%1;border-radius:4px;").arg(ColorePunto().name()));
  if (!stato_) return;
  QString tutti;
  for (const auto& [fonte, testo] : guasti_) {
    if (!tutti.isEmpty()) tutti += QLatin1Char('\n');
    tutti += VelQ(testo);
  }
  stato_->setToolTip(tutti);
  if (!guasti_.empty()) {
    ordineStato_.Scritto();
    ScriviStato(VelQ(guasti_.back().second));
  } else if (sospeso_) {
    ScriviStato(*std::exchange(sospeso_, std::nullopt));
  } else if (finito && TestoStato() == VelQ(*finito)) {
    // The failure over, with no later text to show: the line says how things stand now, not what
    // went wrong before (that stays in the log and, for an account, in its settings).
    ScriviStato(VelQ(WTranslate::T("Pronto", "Pronto")));
  }
}

void MainWindow::AggiornaGuastiPosta() {
  auto posta = App::Posta;
  if (!posta) return;
  std::optional<std::string> fetch;
  for (const auto& a : posta->Account()) {
    if (!a || !a->Attivo) continue;
    if (auto p = posta->Problema(a->Id)) {
      fetch = a->Indirizzo + ": " + *p;
      break;
    }
  }
  Guasto("posta", fetch);
  if (!fetch) Guasto("manutenzione", std::nullopt);
  // Changes the server refused or kept failing, put back as the server has them: said until a
  // later replay of the account gives up nothing.
  std::optional<std::string> scartate;
  for (const auto& a : posta->Account()) {
    if (!a || !a->Attivo) continue;
    if (auto s = posta->Scartate(a->Id)) {
      scartate = velisola::Isola(a->Indirizzo) + ": " + *s;
      break;
    }
  }
  Guasto("scartate", scartate);
  Guasto("invio", posta->ProblemaInvio());
}

void MainWindow::AggiornaGuastoCalendari() {
  auto cal = App::Calendario;
  if (!cal) return;
  std::optional<std::string> testo;
  for (const auto& c : cal->Calendari())
    if (c.Problema) {
      testo = Testi::F(WTranslate::T("CalendarioNonSincronizzato", "Calendario «{0}» non sincronizzato: {1}"), c.Nome,
                       *c.Problema);
      break;
    }
  mainwindowgiri_detail::SullaPrincipale([testo](MainWindow& w) { w.Guasto("calendari", testo); });
}

void MainWindow::CollegaModificheCalendario() {
  auto cal = App::Calendario;
  if (!cal) return;
  std::weak_ptr<VelCalendario> debole = cal;
  const auto idEventi = cal->ModificaLocale.Iscrivi([debole](const std::string& id) {
    if (auto c = debole.lock()) mainwindowgiri_detail::Modificato(c, id, false);
  });
  const auto idAttivita = cal->ModificaLocaleAttivita.Iscrivi([debole](const std::string& id) {
    if (auto c = debole.lock()) mainwindowgiri_detail::Modificato(c, id, true);
  });
  disiscrivi_.push_back([cal, idEventi, idAttivita] {
    cal->ModificaLocale.Cancella(idEventi);
    cal->ModificaLocaleAttivita.Cancella(idAttivita);
  });
}

// ---- outgoing mail ----

void MainWindow::InvioProgrammato(const VelRisultatoInvio& r) {
  Stato(VelQ(r.Messaggio));
  const WDataOra adesso = WDataOra::Locale(AdessoGiri().Ticks);
  if (auto attesa = VelAttesaAnnullaInvio(r, adesso)) {
    daAnnullare_ = r.Coda;
    annullaInvio_->show();
    timerAnnullaInvio_.stop();
    timerAnnullaInvio_.start(static_cast<int>(*attesa));
  }
  if (VelContaDopoInvio(r)) AggiornaInUscita();
}

void MainWindow::FineAnnullaInvio() {
  timerAnnullaInvio_.stop();
  annullaInvio_->hide();
  daAnnullare_.reset();
  SpedisciProgrammati();
}

void MainWindow::AnnullaInvio() {
  auto posta = App::Posta;
  if (!posta || !daAnnullare_) return;
  timerAnnullaInvio_.stop();
  annullaInvio_->hide();
  const std::string coda = *std::exchange(daAnnullare_, std::nullopt);
  VelDopo(
      App::Worker(), 0, this, [posta, coda](std::stop_token st) { return posta->Ritira(coda, st); },
      [this](std::optional<VelBozza> bozza) {
        if (!bozza) {
          Stato(VelQ(WTranslate::T("GiaPartito", "Troppo tardi: il messaggio è già partito.")));
          return;
        }
        Stato(VelQ(WTranslate::T("InvioAnnullato", "Invio annullato: il messaggio è di nuovo nella finestra di scrittura.")));
        if (Finestre.Riprendi) Finestre.Riprendi(this, std::move(*bozza));
        AggiornaInUscita();
      },
      [](std::exception_ptr e) { VelLog::Errore("annulla invio", e); }, {}, std::string("annulla invio"));
}

void MainWindow::AggiornaInUscita() {
  auto posta = App::Posta;
  if (!posta) return;
  VelDopo(
      App::Worker(), 3, this, [posta](std::stop_token) { return posta->InUscita(); },
      [this](int32_t n) {
        inUscita_->setText(VelQ(Testi::F(WTranslate::T("InUscitaN", "In uscita: {0}"), Testi::N0(n))));
        inUscita_->setVisible(n > 0);
      },
      mainwindowgiri_detail::Ignora, {}, std::string("conta posta in uscita"));
}

void MainWindow::SpedisciProgrammati() {
  auto posta = App::Posta;
  if (!posta) return;
  // The outbox is counted on the worker too: listing a full outbox takes milliseconds.
  VelDopo(
      App::Worker(), 3, this,
      [posta](std::stop_token st) { return posta->InUscita() == 0 ? 0 : posta->InviaInUscitaAsync(st, true); },
      [this](int32_t) { AggiornaInUscita(); },
      [this](std::exception_ptr e) {
        try {
          std::rethrow_exception(e);
        } catch (const WErrore& x) {
          const auto t = x.Tipo();
          if (t == WTipoErrore::IO || t == WTipoErrore::Annullato || t == WTipoErrore::OperazioneNonValida) {
            VelLog::Info(std::string("posta in uscita: ") + x.NomeTipo());
            AggiornaInUscita();
          }
        } catch (...) {
        }
      },
      {}, std::string("posta in uscita"));
}

void MainWindow::RisvegliaPosticipate() {
  auto posta = App::Posta;
  if (!posta || posta->QuantePosticipate() == 0) return;
  VelDopo(
      App::Worker(), 3, this, [posta](std::stop_token) { return posta->Risveglia(std::nullopt); },
      [this](std::vector<VelRisveglio> tornate) {
        auto avviso = VelAvvisoRisvegli(tornate);
        if (!avviso) return;
        // Shown whatever the new-mail notice setting is: the user asked for this moment.
        Notifica(avviso->Titolo, avviso->Testo, avviso->Payload);
        AggiornaCartelle(true);
      },
      mainwindowgiri_detail::Ignora, {}, std::string("mail posticipate"));
}

void MainWindow::SincronizzaAttivita() {
  auto cal = App::Calendario;
  if (!cal) return;
  const int64_t adesso = AdessoGiri().UtcTicks();
  if (ultimaAttivita_ && adesso - *ultimaAttivita_ < 15 * TicksPerMinuto) return;
  ultimaAttivita_ = adesso;
  VelDopo(
      App::Worker(), 3, this, [cal](std::stop_token st) { return cal->SincronizzaAttivitaAsync(st); }, [](bool) {},
      mainwindowgiri_detail::Ignora, {}, std::string("attivita' in rete"));
}

void MainWindow::ControlloUscita() {
  SpedisciProgrammati();
  RisvegliaPosticipate();
  AggiornaNotizie(false);
  AggiornaNews(false);
  SincronizzaAttivita();
  if (auto posta = App::Posta)
    VelDopo(
        App::Worker(), 3, this, [posta](std::stop_token st) { return posta->SincronizzaRubricheAsync(false, st); },
        [](int32_t) {}, [](std::exception_ptr e) { VelLog::Errore("rubriche in rete", e); }, {},
        std::string("rubriche in rete"));
}

void MainWindow::InUscitaClic() {
  if (Finestre.InUscita) Finestre.InUscita(this);
}

// ---- new-mail notice ----

void MainWindow::PostaArrivata() {
  // Every change starts the 5 s again: a burst gives one notice.
  timerNotifica_.stop();
  timerNotifica_.start();
}

void MainWindow::NotificaPostaNuova() {
  timerNotifica_.stop();
  auto posta = App::Posta;
  if (!posta) return;
  auto regole = App::Settings().Regole();
  VelDopo(
      App::Worker(), 3, this,
      [posta, regole](std::stop_token) {
        (void)posta->RegoleSuNuove(regole);
        return posta->NotificaPostaNuova();
      },
      [this](std::optional<VelNotificaPosta> n) {
        if (n && App::Settings().NotificaPostaNuova()) Notifica(n->Titolo, n->Testo, VelPayloadPosta(n->Cartella));
      },
      [](std::exception_ptr e) { VelLog::Errore("posta nuova", e); }, {}, std::string("posta nuova"));
}

bool MainWindow::ApriPostaNotificata(const std::string& payload) {
  auto cartella = VelCartellaDaPayload(payload);
  if (!cartella) return false;
  if (isMinimized()) showNormal();
  activateWindow();
  raise();
  MostraPosta();
  cartellaAperta_ = *cartella;
  AggiornaCartelle(true);
  return true;
}

// ---- reminders ----

void MainWindow::ControllaPromemoriaOra(std::function<void()> fatto) {
  auto cal = App::Calendario;
  if (!cal) {
    if (fatto) fatto();
    return;
  }
  const WDataOraOffset adesso = AdessoGiri();
  if (!registroPromemoria_) registroPromemoria_ = std::make_unique<VelRegistroPromemoria>(adesso);
  const auto intervallo = registroPromemoria_->Intervallo(adesso);
  const WDataOraOffset dal = intervallo.first, al = intervallo.second;
  // A put-off reminder comes back as the calendar holds it now: its event may have been renamed,
  // moved or deleted on the server since its pop-up was shown. The same key (calendar, UID, start
  // and alarm instant) brings it back with today's title and place; a moved or deleted event's
  // reminder does not come back (a moved one rings again at its own new time).
  std::vector<VelPromemoria> rimandati = registroPromemoria_->Dovuti(adesso);
  using Trovati = std::pair<std::vector<VelPromemoria>, std::vector<VelPromemoria>>;
  QPointer<MainWindow> io(this);
  VelDopo(
      App::Worker(), 3, this,
      [cal, dal, al, rimandati](std::stop_token) {
        Trovati r{cal->Promemoria(dal, al, true), {}};
        for (const auto& p : rimandati) {
          const std::string chiave = p.Chiave();
          const WDataOraOffset prima{p.Quando.Ticks - 1, p.Quando.OffsetMinuti};
          for (auto& ora : cal->Promemoria(prima, p.Quando, false))
            if (ora.Chiave() == chiave) {
              r.second.push_back(std::move(ora));
              break;
            }
        }
        return r;
      },
      [this, adesso, fatto](Trovati r) {
        auto mostra = registroPromemoria_->DaMostrare(r.first, adesso);
        for (auto& p : r.second) mostra.push_back(std::move(p));
        MostraPromemoria(mostra);
        if (fatto) fatto();
      },
      [io, rimandati, adesso, fatto](std::exception_ptr e) {
        VelLog::Errore("promemoria", e);
        // Kept for the next check rather than lost with this one.
        if (io)
          for (const auto& p : rimandati) io->registroPromemoria_->Rimanda(p, adesso);
        if (fatto) fatto();
      });
}

void MainWindow::MostraPromemoria(const std::vector<VelPromemoria>& mostra) {
  if (mostra.empty()) return;
  auto& s = App::Settings();
  if (VelRegistroPromemoria::Suona(mostra)) {
    const std::optional<std::string> suono = s.SuonoPromemoria();
    if (ProvaGiri.Suona)
      ProvaGiri.Suona(suono);
    else
      App::SuFilo("suono", [suono](std::stop_token) { (void)VelSuono::Suona(suono); });
  }
  QPointer<MainWindow> io(this);
  for (const auto& p : mostra) {
    if (s.NotificheSistema()) {
      const std::string chiave = p.Chiave();
      promemoriaNotificati_[chiave] = p.Occorrenza;
      const std::string quando = Finestre.QuandoPromemoria ? Finestre.QuandoPromemoria(p.Occorrenza) : "";
      Notifica(p.Occorrenza.Titolo, quando, chiave);
    }
    if (!Finestre.PromemoriaUno) {
      // A reminder window plugged in by key only: it decides open and snooze itself.
      if (Finestre.Promemoria) Finestre.Promemoria(this, {p.Chiave()});
      continue;
    }
    const VelOccorrenza o = p.Occorrenza;
    Finestre.PromemoriaUno(
        p,
        [io, o] {
          if (!io) return;
          io->MostraCalendario();
          if (Finestre.ApriEvento) Finestre.ApriEvento(io, o);
        },
        [io, p](int minuti) {
          if (io)
            io->registroPromemoria_->Rimanda(
                p, WDataOraOffset::LocaleDaUtc(io->AdessoGiri().UtcTicks() + minuti * TicksPerMinuto));
        });
  }
}

bool MainWindow::ApriEventoNotificato(const std::string& payload) {
  auto it = promemoriaNotificati_.find(payload);
  if (it == promemoriaNotificati_.end()) return false;
  if (isMinimized()) showNormal();
  activateWindow();
  MostraCalendario();
  if (Finestre.ApriEvento) Finestre.ApriEvento(this, it->second);
  return true;
}

// ---- updates ----

void MainWindow::AvviaAggiornamenti() {
  if (std::exchange(DopoAggiornamento, false)) {
    const std::string v = VelInfo::Leggibile(VelInfo::Versione());
    Stato(VelQ(Testi::F(WTranslate::T("AggiornatoAllaVersione", "Velastro è stato aggiornato alla versione {0}."),
                        velisola::Isola(v))));
    VelLog::Info("Velastro aggiornato alla versione " + v);
  }
  auto a = Aggiornamenti;
  if (!a) return;
  App::SuFilo("pulizia degli aggiornamenti", [a](std::stop_token) {
    try {
      a->Pulisci();
    } catch (...) {
      VelLog::Errore("pulizia degli aggiornamenti", std::current_exception());
    }
  });
  QPointer<MainWindow> io(this);
  QTimer::singleShot(60'000, this, [io] {
    if (io) io->ControllaAggiornamenti(false);
  });
  timerAggiornamenti_.start();
}

void MainWindow::ControllaAggiornamenti(bool forza,
                                        std::function<void(std::optional<VelControlloAggiornamenti>)> esito) {
  auto a = Aggiornamenti;
  auto& s = App::Settings();
  const WDataOraOffset adesso = AdessoGiri();
  if (!a || !VelControlloDovuto(forza, s.AggiornamentiAutomatici(), s.UltimoControlloAggiornamenti(), adesso)) {
    if (esito) esito(std::nullopt);
    return;
  }
  // The setter raises the change notice; the application saves the settings.
  if (s.UltimoControlloAggiornamenti() != adesso || !s.UltimoControlloAggiornamenti())
    s.ImpostaUltimoControlloAggiornamenti(adesso);
  const std::string lingua = WTranslate::Lingua();
  auto finito = std::make_shared<std::function<void(std::optional<VelControlloAggiornamenti>)>>(std::move(esito));
  QPointer<MainWindow> io(this);
  App::SuFilo("controllo degli aggiornamenti", [a, lingua, io, finito](std::stop_token st) {
    std::optional<VelControlloAggiornamenti> r;
    try {
      r = a->ControllaAsync(lingua, st);
    } catch (...) {
      VelLog::Errore("controllo degli aggiornamenti", std::current_exception());
    }
    VelPosterUi::Posta(
        [io, r, finito] {
          if (!io) return;
          if (r && r->Esito == VelEsitoAggiornamento::SoloAvviso) {
            io->modoSito_ = true;
            io->aggiornamento_->setText(VelQ(Testi::F(
                WTranslate::T("AggiornamentoDalSito", "Disponibile la versione {0}: scaricala dal sito"),
                velisola::Isola(VelInfo::Leggibile(r->Versione)))));
            io->aggiornamento_->setToolTip(VelQ(r->Note.empty() ? AboutWindow::Sito() : r->Note));
            io->aggiornamento_->show();
          }
          if (*finito) (*finito)(r);
        },
        0);
  });
}

void MainWindow::MostraAggiornamentoPronto() {
  auto a = Aggiornamenti;
  if (!a) return;
  auto pronto = a->Pronto();
  if (!pronto) return;
  modoSito_ = false;
  aggiornamento_->setText(VelQ(Testi::F(WTranslate::T("AggiornamentoPronto", "Aggiornamento pronto: {0} · Riavvia"),
                                        velisola::Isola(VelInfo::Leggibile(pronto->Versione)))));
  aggiornamento_->setToolTip(VelQ(pronto->Note));
  aggiornamento_->show();
}

void MainWindow::Aggiorna() {
  if (modoSito_) {
    if (ProvaGiri.ApriSito)
      ProvaGiri.ApriSito(AboutWindow::Sito());
    else
      (void)VelApri::Url(AboutWindow::Sito());
    return;
  }
  const std::string titolo = WTranslate::T("AggiornamentoTitolo", "Aggiornamento");
  // A message being written, an event being edited, an import or a move in its window: the user
  // ends them first. Compose windows are asked for as before; the others get a text of their own.
  if (Finestre.FermanoInstallazione) {
    for (auto [w, scrittura] : Finestre.FermanoInstallazione()) {
      QPointer<QWidget> finestra(w);
      const std::string testo =
          scrittura ? WTranslate::T("ChiudiScritturaPrimaDiAggiornare",
                                    "Prima di aggiornare chiudi i messaggi che stai scrivendo (invia o salva la "
                                    "bozza): poi premi di nuovo il pulsante.")
                    : WTranslate::T("ChiudiFinestrePrimaDiAggiornare",
                                    "Prima di aggiornare chiudi le finestre in cui stai lavorando (eventi, "
                                    "importazioni, spostamento dell'archivio): poi premi di nuovo il pulsante.");
      VelConferma::Mostra(this, titolo, testo, std::nullopt, [finestra](bool) {
        if (!finestra) return;
        if (finestra->isMinimized()) finestra->showNormal();
        finestra->raise();
        finestra->activateWindow();
      });
      return;
    }
  }
  const auto lavori = VelLavoriInCorso::Attivi();
  if (!lavori.empty()) {
    VelConferma::Mostra(this, titolo,
                        Testi::F(WTranslate::T("LavoroPrimaDiAggiornare",
                                               "Prima di aggiornare aspetta la fine di questo lavoro: {0}. Poi premi "
                                               "di nuovo il pulsante."),
                                 lavori.front()),
                        std::nullopt, [](bool) {});
    return;
  }
  auto a = Aggiornamenti;
  if (a && a->AvviaInstallazione()) {
    // The normal exit: settings saved, services closed; the installer takes over.
    if (ProvaGiri.Esci)
      ProvaGiri.Esci();
    else
      QApplication::exit(0);
    return;
  }
  Stato(VelQ(WTranslate::T("AggiornamentoNonAvviato", "L'aggiornamento non è partito: i dettagli sono nel registro.")));
}
