// The main window's start-up sequence, fetching and periodic jobs.

#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QStackedWidget>

#include <cmath>
#include <future>

#include "engine/posta/VelPosta.h"
#include "engine/posta/VelPostaInvitiCalendario.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSegreti.h"
#include "foundation/app/WTranslate.h"
#include "foundation/schema/VelFileMessiDaParte.h"
#include "groupware/calremoto/WCalRemoto.h"
#include "groupware/calservizio/VelCalendario.h"
#include "import/backup/VelBackup.h"
#include "import/outlook/VelImportaOutlook.h"
#include "import/thunderbird/VelImportaThunderbird.h"
#include "groupware/chat/VelIrc.h"
#include "groupware/chat/VelMatrix.h"
#include "groupware/chat/VelTeams.h"
#include "groupware/chat/VelXmpp.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "net/http/WHttp.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "foundation/base/WIsola.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"

namespace mainwindowavvio_detail {

// Isolated: a failure's text (Italian, often with a path) keeps its own order inside an Arabic line.
std::string Messaggio(std::exception_ptr e) { return velisola::Isola(VelMessaggioDi(e)); }

QString Ms(qint64 ms) { return QString::number(ms); }

// "Pronto · {0:N0} messaggi in {1:0} ms": the count with the culture's grouping.
QString TestoPronto(int messaggi, qint64 ms) {
  QString t = VelQ(WTranslate::T("StatoPronto", "Pronto · {0:N0} messaggi in {1:0} ms"));
  // The marker is matched letter for letter, so a translation has to keep the spellings {0:N0} and
  // {1:0}; any other form would stay visible in the status line.
  t.replace(QStringLiteral("{0:N0}"), QLocale().toString(messaggi));
  // The culture's digits for both numbers (an Arabic count beside Latin milliseconds reads wrong).
  QLocale cifre;
  // Only grouping is switched off here: with an Italian locale 12345 messages read "12.345" while
  // 1234 ms read "1234".
  cifre.setNumberOptions(cifre.numberOptions() | QLocale::OmitGroupSeparator);
  t.replace(QStringLiteral("{1:0}"), cifre.toString(ms));
  return t;
}

// The mail engine over the network edges of the application.
VelPosta::Opzioni OpzioniPosta() {
  VelPosta::Opzioni o;
  o.Google = App::FornitoreGoogle();
  o.Microsoft = App::FornitoreMicrosoft();
  o.ApriBrowser = &App::ApriPaginaAccesso;
  // A client of its own is built just when a CA file is configured, and the 100-second request
  // limit belongs to that client. Otherwise o.Http keeps the default of the options.
  if (!App::Rete.FileCa.empty()) {
    WHttp::Opzioni h;
    h.TempoRichiesta = std::chrono::seconds(100);
    h.FileCa = App::Rete.FileCa;
    o.Http = std::make_shared<WHttp>(h);
  }
  return o;
}

// The calendar service gets the sign-in registrations, the page opener and the explanation of a
// refused Microsoft sign-in the mail engine has.
void PreparaCalendario(VelCalendario& cal, IVelSegreti* segreti) {
  WCalRemoto::Opzioni o;
  // Empty: the system's authorities (libcurl's own bundle), as for the mail engine.
  if (!App::Rete.FileCa.empty()) o.Http.FileCa = App::Rete.FileCa;
  if (!App::Rete.BaseGraph.empty()) o.BaseGraph = App::Rete.BaseGraph;
  // The options are moved away here, so the CA file and the Graph base have to be in them before
  // this call.
  cal.ImpostaRemoto(std::make_shared<WCalRemoto>(segreti, App::FornitoreGoogle(), App::FornitoreMicrosoft(), std::move(o)));
  if (!App::Rete.RadiceGoogle.empty()) cal.RadiceGoogle = App::Rete.RadiceGoogle;
  cal.ApriBrowser = &App::ApriPaginaAccesso;
  cal.ApriBrowserToDo = &App::ApriPaginaAccesso;
  cal.SpiegaOAuth = &VelPosta::SpiegaOAuth;
}

// What the engine gets from the layers above it: the profile backup writer of "Esporta tutto…" and
// the importers' memory of what they brought in, forgotten with the local archive it went to (so
// that importing again brings it back).
void Allaccia(VelPosta& posta) {
  // Adapts the engine's one-number progress to the writer's two-number one: the second number is
  // dropped. The inner lambda refers to the avanzamento parameter and is therefore valid only
  // during this call; an empty avanzamento is allowed and simply reports nothing.
  posta.EsportaBackup = [](const std::filesystem::path& destinazione, const VelPercorsiBackup& percorsi, int32_t mail,
                           int32_t account, const std::function<void(int64_t)>& avanzamento, std::stop_token st) {
    return VelBackup::Esporta(
        destinazione, percorsi, mail, account,
        [&avanzamento](int64_t fatti, int64_t) {
          if (avanzamento) avanzamento(fatti);
        },
        st);
  };
  // The callback is stored inside the engine it points to, hence the plain pointer: a shared_ptr
  // here would make the engine own itself and never be freed. An origin other than the two names
  // below does nothing.
  posta.DimenticaOrigine = [p = &posta](const std::string& origine) {
    if (origine == "Thunderbird")
      VelImportaThunderbird(*p).DimenticaImportazioni();
    else if (origine == "Outlook")
      VelImportaOutlook(*p).DimenticaImportazioni();
  };
}

}  // namespace mainwindowavvio_detail

// What the early opening hands over: the secrets it read (or the failure to read them), the engine,
// and the INBOX's rows with the order they were read in.
struct MainWindow::AperturaAnticipata {
  // What the job returns when it does not throw. With ErroreSegreti set, Posta is null and must
  // not be used; otherwise Posta is set, and Inbox is empty if reading it failed or gave nothing.
  struct Esito {
    std::shared_ptr<IVelSegreti> Segreti;
    std::exception_ptr ErroreSegreti;
    std::shared_ptr<VelPosta> Posta;
    std::optional<std::pair<std::string, RigheElenco>> Inbox;
  };
  // Both paths are compared with the current ones in Avvia, so that an opening made for another
  // profile or archive folder is not used.
  std::string FileAccount, Archivio;
  std::shared_ptr<IVelSegreti> Segreti;  // those it was given (none: it reads the system's)
  // The view the rows were read for. AvviaAnticipata compares these three with the state at its
  // own time, because the user's settings may have changed while the job ran.
  bool Conversazioni = false;
  VelColonna Ordina = VelColonna::Data;
  bool Discendente = true;
  // A std::future can only be moved; behind a shared pointer it can be captured by the waiting
  // job, which also keeps it alive. Its get() may be called once.
  std::shared_ptr<std::future<Esito>> Futuro;
};

// Starts opening the archive on the worker ahead of Avvia, which later picks up the result from
// anticipata_. The paths, view settings and sort order are read here, on the caller's thread, and
// the job works on copies of them. A null result means the worker was already closed, and Avvia
// then takes its ordinary route.
std::shared_ptr<MainWindow::AperturaAnticipata> MainWindow::AnticipaApertura() {
  auto a = std::make_shared<AperturaAnticipata>();
  a->FileAccount = VelPaths::CartellaConfig() + "/accounts.json";
  a->Archivio = VelPaths::CartellaArchivio(App::Settings());
  a->Segreti = App::Segreti;
  a->Conversazioni = App::Settings().PerConversazione();
  a->Ordina = App::StatoUi.Ordina;
  a->Discendente = App::StatoUi.Discendente;
  try {
    a->Futuro = std::make_shared<std::future<AperturaAnticipata::Esito>>(App::Worker().Run(
        1,
        [fileAccount = a->FileAccount, archivio = a->Archivio, segreti = App::Segreti,
         cartella = VelPaths::CartellaConfig() + "/segreti", conversazioni = a->Conversazioni, ordina = a->Ordina,
         discendente = a->Discendente](std::stop_token) {
          AperturaAnticipata::Esito e;
          e.Segreti = segreti;
          // Secrets already supplied by the application win; the system's are opened only when
          // there are none.
          if (!e.Segreti) {
            try {
              e.Segreti = VelSegreti::PerSistema(cartella);
            } catch (...) {
              // Kept as a value instead of thrown, so that AvviaAnticipata can report the step as
              // "segreti"; an exception from opening the engine below is reported as "archivio".
              e.ErroreSegreti = std::current_exception();
              return e;
            }
          }
          e.Posta = std::make_shared<VelPosta>(fileAccount, archivio, *e.Segreti, mainwindowavvio_detail::OpzioniPosta());
          mainwindowavvio_detail::Allaccia(*e.Posta);
          // The INBOX the tree will most likely open, read now: a failure only leaves it to the
          // opening.
          try {
            e.Inbox = LeggiInboxProbabile(*e.Posta, conversazioni, ordina, discendente);
          } catch (...) {
            VelLog::Errore("lettura anticipata della posta in arrivo", std::current_exception());
          }
          return e;
        },
        std::string("apertura dell'archivio")));
  } catch (const WGiaChiuso&) {
    return nullptr;
  }
  return a;
}

// Begins the start-up by one of three routes that meet again in ArchivioAperto: the opening made
// ahead, the engine with secrets already present, or secrets first and engine after. The early
// opening counts only if both paths still match and App::Segreti is unset or the very object it
// was given; secrets set after it began, for example, make it unusable. Taking it out of
// anticipata_ means it is tried once, whatever the outcome.
void MainWindow::Avvia() {
  using namespace mainwindowavvio_detail;
  Stato(VelQ(WTranslate::T("Caricamento", "Caricamento dell'archivio…")));
  // Started once here; ArchivioAperto and DopoAlbero both log the time elapsed since this point.
  cronometro_.start();
  // Opened ahead for this profile: taken as it is.
  if (auto a = std::exchange(anticipata_, nullptr);
      a && a->FileAccount == VelPaths::CartellaConfig() + "/accounts.json" &&
      a->Archivio == VelPaths::CartellaArchivio(App::Settings()) && (!App::Segreti || App::Segreti == a->Segreti)) {
    AvviaAnticipata(std::move(a));
    return;
  }
  if (App::Segreti) {
    AvviaPosta();
    return;
  }
  const std::string cartella = VelPaths::CartellaConfig() + "/segreti";
  // The engine needs the secrets to exist, so AvviaPosta is called from the result handler, after
  // App::Segreti has been set, and not right after this call.
  VelDopo(
      App::Worker(), 1, this, [cartella](std::stop_token) { return VelSegreti::PerSistema(cartella); },
      [this](std::shared_ptr<IVelSegreti> s) {
        App::Segreti = std::move(s);
        AvviaPosta();
      },
      [this](std::exception_ptr e) { FallitoAvvio("segreti", e); });
}

// End of the line for a start that failed at the secrets or the archive: nothing after it
// continues the sequence. AvvioFinito is raised here too, with the failure text, so whoever waits
// for the start is released on failure as well as on success.
void MainWindow::FallitoAvvio(const std::string& passo, std::exception_ptr e) {
  using namespace mainwindowavvio_detail;
  // The start cannot go on without the archive: the failure is shown, never an endless loading.
  VelLog::Errore("avvio non riuscito (" + passo + ")", e);
  const QString testo = VelQ(WTranslate::Formatta(WTranslate::T("AvvioNonRiuscito", "Avvio non riuscito: {0}"),
                                                  Messaggio(e)));
  Stato(testo);
  caricamento_->setText(testo);
  ospiteAlbero_->setCurrentWidget(caricamento_);
  VelConferma::Mostra(this, WTranslate::T("TitoloAvvio", "Avvio di Velastro"), testo.toStdString(), std::nullopt,
                      [](bool) {});
  AvvioFinito.Solleva(testo.toStdString());
}

// Opens the engine on the worker. App::Segreti must be set by now, since the job dereferences it;
// the job holds its own shared pointer and copies of the paths, so it does not read the window.
void MainWindow::AvviaPosta() {
  const std::string fileAccount = VelPaths::CartellaConfig() + "/accounts.json";
  const std::string archivio = VelPaths::CartellaArchivio(App::Settings());
  auto segreti = App::Segreti;
  VelDopo(
      App::Worker(), 1, this,
      [fileAccount, archivio, segreti](std::stop_token) {
        auto posta = std::make_shared<VelPosta>(fileAccount, archivio, *segreti, mainwindowavvio_detail::OpzioniPosta());
        mainwindowavvio_detail::Allaccia(*posta);
        return posta;
      },
      [this, archivio](std::shared_ptr<VelPosta> posta) { ArchivioAperto(std::move(posta), archivio); },
      [this](std::exception_ptr e) { FallitoAvvio("archivio", e); });
}

// Waits for the early job inside another worker job, so that the window's thread does not block on
// get(). Since get() empties the future, an AperturaAnticipata can be passed here only once.
void MainWindow::AvviaAnticipata(std::shared_ptr<AperturaAnticipata> apertura) {
  VelDopo(
      App::Worker(), 1, this, [futuro = apertura->Futuro](std::stop_token) { return futuro->get(); },
      [this, apertura](AperturaAnticipata::Esito e) {
        // Must come first: in this case the result has no engine to hand on.
        if (e.ErroreSegreti) {
          FallitoAvvio("segreti", e.ErroreSegreti);
          return;
        }
        if (!App::Segreti) App::Segreti = std::move(e.Segreti);
        // Its rows serve the tree's opening of that folder when nothing else claimed the list
        // meanwhile and its order is still the one they were read in.
        if (e.Inbox && !cartellaAperta_ && !Prova.Elenco && !Prova.Albero &&
            apertura->Conversazioni == App::Settings().PerConversazione() && apertura->Ordina == App::StatoUi.Ordina &&
            apertura->Discendente == App::StatoUi.Discendente) {
          auto p = std::make_shared<Precarico>();
          p->Percorso = std::move(e.Inbox->first);
          p->Conversazioni = apertura->Conversazioni;
          p->Ordina = apertura->Ordina;
          p->Discendente = apertura->Discendente;
          p->Righe = std::move(e.Inbox->second);
          precarico_ = std::move(p);
        } else if (e.Inbox) {
          Libera(std::move(e.Inbox->second));
        }
        // The archive path is the one the engine was really opened on, not one computed again from
        // the settings.
        ArchivioAperto(std::move(e.Posta), apertura->Archivio);
      },
      [this](std::exception_ptr e) { FallitoAvvio("archivio", e); });
}

// Meeting point of all the routes. App::Posta is set before anything else because the steps below
// work through it, and the calendar comes last because its completion carries the start on to
// Collega.
void MainWindow::ArchivioAperto(std::shared_ptr<VelPosta> posta, const std::string& archivio) {
  VelLog::Info("avvio: archivio aperto in " + std::to_string(cronometro_.elapsed()) + " ms");
  App::Posta = std::move(posta);
  // Rows kept by AvviaAnticipata are already in precarico_; reading the INBOX again would be
  // wasted work.
  if (!precarico_) PrecaricaInbox();
  if (Finestre.AvviaPonte) Finestre.AvviaPonte(archivio);
  App::Posta->ImpostaEtichette(App::Settings().Etichette());
  AvviaCalendario();
}

// Opens the calendar service on the worker, then goes on to Collega whether that worked or not. On
// failure App::Calendario is not assigned, which is why later steps test it before use.
void MainWindow::AvviaCalendario() {
  const std::string cartella = VelPaths::CartellaDatiPredefinita() + "/calendario";
  auto segreti = App::Segreti;
  VelDopo(
      App::Worker(), 1, this,
      [cartella, segreti](std::stop_token) {
        auto c = std::make_shared<VelCalendario>(cartella, segreti.get());
        mainwindowavvio_detail::PreparaCalendario(*c, segreti.get());
        return c;
      },
      [this](std::shared_ptr<VelCalendario> c) {
        App::Calendario = std::move(c);
        CollegaModificheCalendario();
        // Invitations in mail reach the calendar through the engine.
        if (App::Posta) App::Posta->ImpostaCalendario(std::make_shared<VelCalendarioDellaPosta>(App::Calendario));
        QPointer<MainWindow> io(this);
        // The mark is taken as the event fires, before posting and batching delay the text, so it
        // tells when the message arose and not when it is shown. The window is checked again at
        // each stage, as it may be destroyed between the post and the flush.
        const auto id = App::Calendario->StatoSincronizzazione.Iscrivi([io, ordine = ordineStato_](std::string testo) {
          VelPosterUi::Posta(
              [io, testo, marca = ordine.Adesso()] {
                if (io) io->batcher_->Imposta("stato", [io, testo, marca] {
                  if (io) io->StatoRiferito(VelQ(testo), marca);
                });
              },
              0);
        });
        auto cal = App::Calendario;
        // The closure shares ownership of the service, so the subscription can still be cancelled
        // if App::Calendario has been replaced or cleared by then.
        disiscrivi_.push_back([cal, id] { cal->StatoSincronizzazione.Cancella(id); });
        Collega();
      },
      [this](std::exception_ptr e) {
        // Mail does not need the calendar: the start goes on without it.
        VelLog::Errore("calendario non disponibile", e);
        Collega();
      });
}

// Applies the settings, subscribes the window to the engine's events and loads the folder tree,
// whose completion calls DopoAlbero. App::Posta must be set. Each call adds new subscriptions, so
// it belongs once in a start, at the end of AvviaCalendario.
void MainWindow::Collega() {
  ApplicaImpostazioni();
  // Sets the starting point for reminders to now, before their timer begins to run.
  ultimoPromemoria_ = WDataOra::Adesso().Ticks;
  timerPromemoria_.start();
  auto posta = App::Posta;
  QPointer<MainWindow> io(this);
  auto* b = batcher_.get();
  const auto idStato = posta->Stato.Iscrivi([io, b, ordine = ordineStato_](const std::string& testo) {
    // The batcher outlives every flush it posts only while the window lives.
    if (!io) return;
    b->Imposta("stato", [io, testo, marca = ordine.Adesso()] {
      if (io) io->StatoRiferito(VelQ(testo), marca);
    });
  });
  // The value is stored under the lock on the thread that raised the event, and only a request to
  // redraw is posted. MostraAvanzamento reads whatever is newest by then: with 10, 20 and 30
  // arriving quickly, it may draw only 30. The shared holder is captured by itself, so storing
  // does not go through the window.
  const auto idAvanz = posta->Avanzamento.Iscrivi([io, a = avanzamento_](const std::optional<VelAvanzamento>& v) {
    {
      std::lock_guard lk(a->m);
      a->valore = v;
    }
    VelPosterUi::Posta(
        [io] {
          if (io) io->batcher_->Imposta("avanzamento", [io] {
            if (io) io->MostraAvanzamento();
          });
        },
        0);
  });
  const auto idPosta = posta->PostaCambiata.Iscrivi([io, b] {
    if (!io) return;
    b->Imposta("posta", [io] {
      if (!io) return;
      io->AggiornaCartelle(true);
      // An account's or the outbox's problem text changed with the mail.
      io->AggiornaGuastiPosta();
    });
  });
  // A change of accounts needs all three: the tree redrawn, a fetch for the new set, and the
  // listening started again. RiavviaAscolto checks the IDLE setting itself, so no test is needed
  // here.
  const auto idAccount = posta->AccountCambiati.Iscrivi([io] {
    VelPosterUi::Posta(
        [io] {
          if (!io) return;
          io->AggiornaCartelle(false);
          Ricevi(Richiesta::Cambio);
          io->RiavviaAscolto();
        },
        0);
  });
  const auto idNovita = posta->NovitaDalServer.Iscrivi([io, b, ordine = ordineStato_](const std::string& indirizzo) {
    if (!io) return;
    b->Imposta("stato", [io, indirizzo, marca = ordine.Adesso()] {
      if (io)
        io->StatoRiferito(VelQ(indirizzo + WTranslate::T("NovitaDalServer", ": novità dal server, sincronizzazione…")),
                          marca);
    });
  });
  // Holds the engine as well as the five ids, so that cancelling works on the same engine that was
  // subscribed to, even if App::Posta has changed. A new subscription above needs its id added
  // here.
  disiscrivi_.push_back([posta, idStato, idAvanz, idPosta, idAccount, idNovita] {
    posta->Stato.Cancella(idStato);
    posta->Avanzamento.Cancella(idAvanz);
    posta->PostaCambiata.Cancella(idPosta);
    posta->AccountCambiati.Cancella(idAccount);
    posta->NovitaDalServer.Cancella(idNovita);
  });
  CollegaGiri();
  // DopoAlbero is passed as the continuation, so the time it reports includes loading the tree.
  AggiornaCartelle(false, [this] { DopoAlbero(); });
}

void MainWindow::DopoAlbero() {
  using namespace mainwindowavvio_detail;
  const qint64 ms = cronometro_.elapsed();
  // Stays 0 if the count fails: the number is only for the status line and must not stop the
  // start.
  int messaggi = 0;
  try {
    messaggi = App::Posta->Archivio().Tabella().Conteggio();
  } catch (...) {
  }
  Stato(TestoPronto(messaggi, ms));
  VelLog::Info("avvio: elenco pronto in " + std::to_string(ms) + " ms");
  avvioRiuscito_ = true;

  // The calendar's first read, on a thread of its own; awaited after the upkeep.
  precarica_ = std::make_shared<std::optional<std::exception_ptr>>();
  if (auto cal = App::Calendario) {
    QPointer<MainWindow> io(this);
    // Three states: empty while the read is running, holding a null exception after success,
    // holding a real one after failure. It is written on the window's thread through the post
    // below, and FineAvvio looks at it.
    auto esito = precarica_;
    App::SuFilo("calendario", [cal, io, esito](std::stop_token) {
      std::exception_ptr e;
      try {
        cal->Precarica();
      } catch (...) {
        e = std::current_exception();
      }
      VelPosterUi::Posta(
          [io, esito, e] {
            if (!io) return;
            *esito = e;
            io->precaricaFinita_ = true;
            // Set only if the upkeep got to its last step first. The function is taken out before
            // it is called, so FineAvvio cannot run from it twice.
            if (io->dopoPrecarica_) std::exchange(io->dopoPrecarica_, {})();
          },
          0);
    });
  } else {
    // With no calendar there is nothing to wait for. Without this flag the last upkeep step would
    // park FineAvvio in dopoPrecarica_, where nothing would ever call it.
    precaricaFinita_ = true;
  }

  // The chat services, each over its folder of the data folder.
  if (App::Segreti) {
    const std::string dati = VelPaths::CartellaDatiPredefinita();
    // Each service is tried separately, so a failure in one is logged and the next still starts.
    // FontiChat receives a plain pointer, owned by the App member, and only after AvviaTutti
    // returned; a service that threw there is kept in its member but not listed.
    auto avvia = [&](auto& membro, auto crea, const char* nome) {
      try {
        membro = crea();
        membro->AvviaTutti();
        App::FontiChat.push_back(membro.get());
      } catch (...) {
        VelLog::Errore(std::string("chat non avviata: ") + nome, std::current_exception());
      }
    };
    auto& s = *App::Segreti;
    avvia(App::Irc, [&] { return std::make_shared<VelIrc>(dati + "/irc", s); }, "irc");
    avvia(App::Xmpp, [&] { return std::make_shared<VelXmpp>(dati + "/xmpp", s); }, "xmpp");
    avvia(App::Matrix, [&] { return std::make_shared<VelMatrix>(dati + "/matrix", s); }, "matrix");
    avvia(App::Teams, [&] { return std::make_shared<VelTeams>(dati + "/teams", s, App::FornitoreMicrosoft()); },
          "teams");
  }

  // Start-up messages, each shown once; both may be open together.
  if (App::ErroreSpostamento) {
    // The exchange clears the message, which keeps it from being shown again. Leading exclamation
    // marks are markers and not text: "!!abc" is shown as "abc".
    std::string t = *std::exchange(App::ErroreSpostamento, std::nullopt);
    while (!t.empty() && t.front() == '!') t.erase(0, 1);
    VelConferma::Mostra(this, WTranslate::T("TitoloSpostamento", "Cartella della posta"), t, std::nullopt, [](bool) {});
  }
  // A leading "!" marks a failed restore and the rest is the reason: "!disco pieno" gives
  // "Ripristino non riuscito: disco pieno". Without it, the text is the place where the earlier
  // data were put.
  if (App::Ripristinato) {
    std::string t = *std::exchange(App::Ripristinato, std::nullopt);
    // The title reuses a command's label, so its trailing ellipsis is cut off. In UTF-8 that
    // character takes three bytes, hence the 3: "Ripristina da un backup…" becomes "Ripristina da
    // un backup".
    std::string titolo = WTranslate::T("BackupRipristina", "Ripristina da un backup…");
    while (titolo.size() >= 3 && titolo.compare(titolo.size() - 3, 3, "…") == 0) titolo.resize(titolo.size() - 3);
    const std::string testo =
        !t.empty() && t.front() == '!'
            ? WTranslate::Formatta(WTranslate::T("RipristinoNonRiuscito", "Ripristino non riuscito: {0}"), t.substr(1))
            : WTranslate::Formatta(
                  WTranslate::T("RipristinoFatto", "Ripristino completato. I dati di prima sono in: {0}"), t);
    VelConferma::Mostra(this, titolo, testo, std::nullopt, [](bool) {});
  }
  Manutenzione(0);
}

// Runs the step with the given number; the handlers of steps 0 to 4 call it again with the next
// one, so these jobs never overlap. Step 5 ends the chain, and a new step must keep the numbers
// contiguous, because an unknown number stops silently without reaching FineAvvio.
void MainWindow::Manutenzione(int passo) {
  // Archive upkeep, one background job after the other. A failing step is logged and the start goes
  // on: without it there would be no fetch timer, no IDLE and no update check.
  auto posta = App::Posta;
  auto prossimo = [this, passo] { Manutenzione(passo + 1); };
  // Shared by steps 0 to 3: logs, shows the problem to the user and moves on. The log counts from
  // one, so a failure in case 0 appears as "passo 1".
  auto fallito = [this, passo](std::exception_ptr e) {
    VelLog::Errore("manutenzione dell'archivio, passo " + std::to_string(passo + 1), e);
    Guasto("manutenzione", WTranslate::Formatta(WTranslate::T("ManutenzioneNonRiuscita",
                                                              "Manutenzione dell'archivio non riuscita: {0}"),
                                                mainwindowavvio_detail::Messaggio(e)));
    Manutenzione(passo + 1);
  };
  switch (passo) {
    case 0:
      VelDopo(App::Worker(), 3, this, [posta](std::stop_token) { posta->PulisciAllegati(); }, prossimo, fallito);
      return;
    case 1:
      VelDopo(App::Worker(), 3, this, [posta](std::stop_token) { (void)posta->Riconcilia(true); }, prossimo, fallito);
      return;
    case 2:
      VelDopo(App::Worker(), 3, this, [posta](std::stop_token st) { (void)posta->AllineaIndice(st); }, prossimo,
              fallito);
      return;
    case 3:
      VelDopo(
          App::Worker(), 3, this, [posta](std::stop_token) { return posta->Archivio().CompletaAllegati(); },
          [posta, prossimo](int cambiati) {
            // Raised only if something changed, as the handler in Collega answers it by refreshing
            // the folders.
            if (cambiati > 0) posta->PostaCambiata.Solleva();
            prossimo();
          },
          fallito);
      return;
    case 4:
      // The watcher lists every folder of the archive as it starts (a folder of 100,000 messages
      // takes tens of milliseconds): on the worker, so that the window answers meanwhile.
      VelDopo(
          App::Worker(), 3, this, [posta](std::stop_token) { posta->AvviaOsservazione(); }, prossimo,
          [prossimo](std::exception_ptr e) {
            // Logged without a notice to the user, unlike the earlier steps; the chain still goes
            // on to step 5.
            VelLog::Errore("osservazione dell'archivio non avviata", e);
            prossimo();
          });
      return;
    case 5:
      // The last job is started but not awaited: its handlers do not continue the chain, and the
      // code after it runs at once.
      VelDopo(
          App::Worker(), 3, this, [posta](std::stop_token st) { return posta->CompletaDestinatari(st); },
          [this](bool cambiati) {
            if (cambiati) AggiornaCartelle(true);
          },
          [](std::exception_ptr e) { VelLog::Errore("eccezione in un lavoro in background", e); });
      // FineAvvio needs both the upkeep to have come this far and the calendar's first read to be
      // over. Whichever comes second runs it: this line, or the handler posted in DopoAlbero.
      if (precaricaFinita_)
        FineAvvio();
      else
        dopoPrecarica_ = [this] { FineAvvio(); };
      return;
    default:
      return;
  }
}

// Closes a successful start: first fetch, listening, fetch timer and update check, then the
// questions to the user, and last AvvioFinito.
void MainWindow::FineAvvio() {
  // The tests go from outside in: the holder exists, the read has ended, and it ended with an
  // exception. Only then is there something to log.
  if (precarica_ && *precarica_ && **precarica_) VelLog::Errore("lettura iniziale del calendario", **precarica_);
  auto posta = App::Posta;
  // Done before the first fetch below. Both results are discarded, so nothing is notified from
  // here, and a failure is logged without holding back the fetch or the timers.
  try {
    (void)posta->NuoveDaNotificare();
    (void)posta->RegoleSuNuove(App::Settings().Regole());
  } catch (...) {
    VelLog::Errore("avvio: segnalibri della posta nuova", std::current_exception());
  }
  // The text the start-up ended with, before the first fetch writes its progress over it.
  const std::string pronto = TestoStato().toStdString();
  Ricevi(Richiesta::Cambio);
  if (App::Settings().UsaIdle()) RiavviaAscolto();
  // Its interval was already set by ApplicaImpostazioni, called at the start of Collega.
  timerRicevi_.start();
  AvviaAggiornamenti();
  QPointer<MainWindow> io(this);
  // Whether there are no accounts is decided now, not when a dialog closes later. The import
  // window is used if one is hooked in, otherwise the Thunderbird proposal of this window.
  auto proponi = [io, senzaAccount = posta->Account().empty()] {
    if (!io || !senzaAccount) return;
    if (Finestre.ProponiImportazione)
      Finestre.ProponiImportazione(io);
    else
      io->ProponiThunderbird();
  };
  // State files found damaged at this start: the user learns what was set aside before anything
  // else is asked.
  if (const auto messi = VelFileMessiDaParte::Prendi(); !messi.empty()) {
    std::string elenco;
    for (const auto& nome : messi) elenco += (elenco.empty() ? "" : ", ") + nome;
    // The import proposal is passed as the dialog's continuation, so the two questions follow one
    // another instead of appearing together.
    VelConferma::Mostra(this, WTranslate::T("TitoloFileDanneggiati", "File danneggiati"),
                        WTranslate::Formatta(WTranslate::T("FileDanneggiati",
                                                           "All'avvio questi file di Velastro erano danneggiati: {0}. "
                                                           "Velastro è ripartito senza il loro contenuto; dove è stato "
                                                           "possibile ne ha messo da parte una copia accanto all'originale, "
                                                           "con «.bak» in fondo al nome."),
                                             elenco),
                        std::nullopt, [proponi](bool) { proponi(); });
  } else {
    proponi();
  }
  // The same event FallitoAvvio raises, here with the status text saved before the fetch;
  // avvioRiuscito_, set in DopoAlbero, tells the two outcomes apart.
  AvvioFinito.Solleva(pronto);
}

// Brings the timer, calendar and engine in line with the settings. It can be called while the
// calendar or the engine is absent: those parts are skipped, and the timer interval is set in any
// case.
void MainWindow::ApplicaImpostazioni() {
  auto& s = App::Settings();
  // Minutes to milliseconds: 5 minutes give 300,000.
  timerRicevi_.setInterval(s.IntervalloControlloMinuti() * 60'000);
  if (auto cal = App::Calendario) cal->ImpostaPromemoriaPredefinito(s.PromemoriaPredefinitoMinuti());
  if (auto p = App::Posta) p->ApplicaImpostazioni(s);
  if (!App::Posta) return;
  const bool idle = s.UsaIdle();
  // Listening is touched only when the setting differs from what was last applied. While
  // idleApplicato_ is still empty, "on" starts it and "off" does nothing, since there is nothing
  // to stop; afterwards, a change from on to off asks the engine to stop.
  if (idleApplicato_ && *idleApplicato_ == idle) return;
  if (idle) {
    RiavviaAscolto();
  } else if (idleApplicato_) {
    idleApplicato_ = false;
    auto p = App::Posta;
    try {
      (void)App::Worker().Run(3, [p] { p->FermaAscolto(); });
    } catch (const WGiaChiuso&) {
    }
  }
}

// Starts listening without comparing with the previous state, which is what a change of accounts
// needs. With IDLE off it only records that and returns; it does not stop a listening already
// running, which is left to ApplicaImpostazioni.
void MainWindow::RiavviaAscolto() {
  auto p = App::Posta;
  if (!p) return;
  // Recorded before the job is queued, so that the next ApplicaImpostazioni with the same setting
  // finds nothing to do.
  idleApplicato_ = App::Settings().UsaIdle();
  if (!*idleApplicato_) return;
  try {
    (void)App::Worker().Run(3, [p] { p->AvviaAscolto(); });
  } catch (const WGiaChiuso&) {
  }
}

void MainWindow::ControllaPromemoria() { ControllaPromemoriaOra(); }

// Draws the latest progress. The value is copied under the lock and the widgets are updated after
// releasing it, so that the thread reporting progress does not wait for the drawing.
void MainWindow::MostraAvanzamento() {
  std::optional<VelAvanzamento> v;
  {
    std::lock_guard lk(avanzamento_->m);
    v = avanzamento_->valore;
  }
  if (!v) {
    progresso_->hide();
    return;
  }
  progresso_->show();
  // A measured bar needs a known total not yet reached: 30 of 120 fills a quarter and adds
  // "30/120" to the tooltip. A total of 0, or 120 of 120, falls to the busy bar below.
  if (v->Totale > 0 && v->Fatti < v->Totale) {
    barra_->setMaximum(v->Totale);
    barra_->setValue(v->Fatti);
    barra_->setToolTip(VelQ(v->Testo) + QStringLiteral(" · ") + QString::number(v->Fatti) + QStringLiteral("/") +
                       QString::number(v->Totale));
  } else {
    barra_->setMaximum(0);  // indeterminate
    barra_->setToolTip(VelQ(v->Testo));
  }
}

// Stores a value and draws it at once, without the batcher used by the engine's event. It touches
// widgets, so it must be called on the window's thread.
void MainWindow::AvanzamentoArrivato(const std::optional<VelAvanzamento>& a) {
  {
    std::lock_guard lk(avanzamento_->m);
    avanzamento_->valore = a;
  }
  MostraAvanzamento();
}
