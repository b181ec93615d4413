// The windows that libraries below the main window build, plugged into its seams: the calendar and
// task views, the settings (with the writing section), the compose window and the archive-move
// window shown instead of the main window when a move is booked.

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "ui/principale/VelCollegamenti.h"
#include "engine/posta/VelPosta.h"
#include "ui/account/AccountWindow.h"
#include "ui/account/CollegaWindows.h"
#include "ui/account/ImportWindow.h"
#include "ui/calendario/AttivitaVista.h"
#include "ui/calendario/CalendarioVista.h"
// --- chat, news and assistant confirmation ---
#include "ui/chat/ChatAccountWindows.h"
#include "ui/chat/ChatVista.h"
#include "ui/chat/McpConfermaWindow.h"
#include "ui/chat/NewsWindow.h"
// --- end chat, news and assistant confirmation ---
#include "ui/composizione/ComposeWindow.h"
#include "ui/composizione/PaginaScrittura.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/SpostaArchivioWindow.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/lettore/AllegatiWindow.h"
#include "ui/lettore/VelLettore.h"
#include "ui/windows/SpazioWindow.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindow.h"
#include "ui/principale/VelAsincrono.h"
// rounds, outbox and tools
#include "foundation/app/VelInfo.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "ui/calendario/EventoWindow.h"
#include "ui/calendario/PromemoriaWindow.h"
#include "ui/windows/UscitaWindow.h"

namespace collegamenti_detail {

// The calendar views' context: it holds references, so it lives as long as the program, with the
// service it refers to. A service made again (another main window's start-up) gets a context of
// its own; the earlier ones stay for the views that may still use them.
VelContestoCalendario* ContestoCalendario() {
  // Retired contexts, each paired with the service it refers to. A pair destroys its second member
  // first, so a context goes before the service whose reference it holds.
  static std::vector<std::pair<std::shared_ptr<VelCalendario>, std::unique_ptr<VelContestoCalendario>>> fatti;
  static std::unique_ptr<VelContestoCalendario> c;
  static std::shared_ptr<VelCalendario> di;
  // Moving the pair out leaves the context empty, which is what makes the next block build a new
  // one. If the service has become null, nothing is built and the function returns null, so
  // callers have to test the result.
  if (c && di != App::Calendario) fatti.emplace_back(std::move(di), std::move(c));
  if (!c && App::Calendario) {
    // Ownership of the service is taken together with the context, because the context itself
    // keeps just a reference. The copy also serves to notice, at the next call, that
    // App::Calendario has changed.
    di = App::Calendario;
    c.reset(new VelContestoCalendario{
        *App::Calendario, App::Worker(), WOrologio::Sistema(), &App::Settings(),
        [](QWidget* p) {
          if (!App::Calendario) return;
          auto* d = CollegaCalendarioWindow::Apri(p, *App::Calendario, App::Worker());
          // A calendar connected again takes its problem off the status line at once.
          if (d) QObject::connect(d, &QDialog::accepted, [] { MainWindow::AggiornaGuastoCalendari(); });
        },
        [](QWidget* p) {
          if (App::Calendario) CollegaAttivitaWindow::Apri(p, *App::Calendario, App::Worker());
        },
        // ---- reader: the mail a task was made from ----
        [](const std::string& messageId) { AllegatiWindow::ApriMailDaMessageId(QApplication::activeWindow(), messageId); }});
  }
  return c.get();
}

// Collects what a compose window needs from the program. The owner is held through a QPointer
// because the callbacks may run after it has closed.
ComposeWindow::Ambiente AmbienteScrittura(QWidget* proprietario) {
  ComposeWindow::Ambiente a;
  a.Posta = App::Posta;
  a.Worker = &App::Worker();
  a.Impostazioni = &App::Settings();
  a.Stato = &App::StatoUi;
  QPointer<QWidget> principale(proprietario);
  // Writes on the owner's status line when the owner is a main window. The cast gives null both
  // for a window of another type and for one already destroyed, and the text is then dropped.
  auto stato = [principale](const std::string& testo) {
    if (auto* m = dynamic_cast<MainWindow*>(principale.data())) m->Stato(VelQ(testo));
  };
  // A mail queued from a window that is not the main one still has to reach a main window, so the
  // current one is tried when the owner is of another type or gone.
  a.InvioProgrammato = [principale, stato](const VelRisultatoInvio& r) {
    // The main window offers "Annulla invio" and counts the outbox.
    if (auto* m = dynamic_cast<MainWindow*>(principale.data()))
      m->InvioProgrammato(r);
    else if (MainWindow::Corrente)
      MainWindow::Corrente->InvioProgrammato(r);
    else
      stato(r.Messaggio);
  };
  a.StatoPrincipale = stato;
  // The settings opener is looked up when it is called, so the environment does not depend on the
  // order in which the seams are filled.
  a.GestisciModelli = [](QWidget* p) {
    if (MainWindow::Finestre.Impostazioni) MainWindow::Finestre.Impostazioni(p, "Scrittura");
  };
  return a;
}

}  // namespace collegamenti_detail

// Fills the static tables of callbacks through which the main window, the reader and the
// make-space window open things they do not link to. It must run before those callbacks are used.
// Most handlers read App::Posta when called and not now, so they follow a service that starts,
// stops or is replaced later.
void VelCollegaFinestre() {
  namespace cd = collegamenti_detail;
  auto& f = MainWindow::Finestre;
  // ---- mail commands: .eml and agenda through the reader's routines ----
  f.SalvaEml = [](QWidget* proprietario, std::vector<int32_t> ids, std::function<void(int)> fatto) {
    // The reader's routine also reports an optional text, which is not passed on: the caller gets
    // only the number of saved mails.
    VelLettore::SalvaComeEml(proprietario, std::move(ids), [fatto](int quante, std::optional<std::string>) {
      if (fatto) fatto(quante);
    });
  };
  f.MettiInAgenda = [](QWidget* proprietario, const RigaMessaggio& riga, int tipo) {
    // Made from the list row alone, without reading the message.
    VelMessaggioVista m;
    m.Id = riga.Id;
    m.Oggetto = riga.Oggetto;
    m.Da = riga.Da;
    // Zero ticks mean that the row has no date; the view's field then keeps its default instead of
    // receiving a false one.
    if (riga.Data.Ticks != 0) m.Data = riga.Data;
    VelLettore::MettiInAgendaAsync(proprietario, m, tipo);
  };
  // ---- the make-space window ----
  f.FareSpazio = [](QWidget* proprietario) {
    auto* w = new SpazioWindow(proprietario, App::Posta, App::Worker());
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
  };
  SpazioWindow::CercaNellaPosta = [](const std::string& testo) {
    // The answer tells the make-space window whether the search was taken over: without a visible
    // main window it is false and nothing has been started.
    MainWindow* m = MainWindow::Corrente;
    if (!m || !m->isVisible()) return false;
    m->CercaDaFuori(testo);
    return true;
  };
  SpazioWindow::ApriMail = [](QWidget* proprietario, int32_t id) { AllegatiWindow::ApriMail(proprietario, id); };
  f.AggiungiAccount = [](QWidget* proprietario) {
    if (App::Posta) AccountWindow::Apri(proprietario, *App::Posta, App::Worker(), std::nullopt, [](bool) {});
  };
  f.ImportaThunderbird = [](QWidget* proprietario) {
    if (App::Posta) ImportWindow::Apri(proprietario, *App::Posta, App::Worker());
  };
  f.ImportaOutlook = [](QWidget* proprietario, std::optional<std::string> file) {
    if (App::Posta) OutlookWindow::Apri(proprietario, *App::Posta, App::Worker(), std::move(file));
  };
  f.Calendario = [](QWidget* padre) -> QWidget* {
    auto* c = cd::ContestoCalendario();
    // Before the calendar service exists there is no context to build the view on. An empty widget
    // is returned in its place, so the caller gets something to put in its layout in either case.
    return c ? static_cast<QWidget*>(new CalendarioVista(*c, padre)) : new QWidget(padre);
  };
  f.Attivita = [](QWidget* padre) -> QWidget* {
    auto* c = cd::ContestoCalendario();
    return c ? static_cast<QWidget*>(new AttivitaVista(*c, padre)) : new QWidget(padre);
  };
  // The header search box on the calendar and tasks tabs: the views' own filters.
  f.CercaInVista = [](QWidget* vista, const std::string& testo) {
    // The tab's widget arrives as a plain QWidget, so its real type decides which filter gets the
    // text. The empty placeholder made when there is no calendar matches neither and ignores the
    // search.
    if (auto* c = dynamic_cast<CalendarioVista*>(vista))
      c->Cerca(testo);
    else if (auto* a = dynamic_cast<AttivitaVista*>(vista))
      a->Filtro(testo);
  };
  // Assembles the context of the settings window: pointers to shared services, plus callbacks for
  // whatever the window cannot open by itself.
  f.Impostazioni = [](QWidget* proprietario, const std::string& sezione) {
    SettingsWindow::Contesto c;
    c.Settings = &App::Settings();
    c.Posta = [] { return App::Posta.get(); };
    c.Worker = &App::Worker();
    c.ApriAccount = [](QWidget* p, std::optional<VelAccount> account, SettingsWindow::Chiuso chiuso) {
      if (!App::Posta) return;
      // The account window's yes-or-no result is dropped: the settings page is told that the
      // window closed whatever the outcome.
      AccountWindow::Apri(p, *App::Posta, App::Worker(), std::move(account), [chiuso](bool) {
        if (chiuso) chiuso();
      });
    };
    c.ApriImportThunderbird = [](QWidget* p, SettingsWindow::Chiuso chiuso) {
      if (!App::Posta) return;
      auto* w = ImportWindow::Apri(p, *App::Posta, App::Worker());
      // This window offers no closing callback here, so its destruction serves as the signal. The
      // same is done for the Outlook and address book windows.
      if (w && chiuso) QObject::connect(w, &QObject::destroyed, [chiuso] { chiuso(); });
    };
    c.ApriImportOutlook = [](QWidget* p, SettingsWindow::Chiuso chiuso) {
      if (!App::Posta) return;
      auto* w = OutlookWindow::Apri(p, *App::Posta, App::Worker(), std::nullopt);
      if (w && chiuso) QObject::connect(w, &QObject::destroyed, [chiuso] { chiuso(); });
    };
    c.ApriCollegaRubrica = [](QWidget* p, SettingsWindow::Chiuso chiuso) {
      auto* w = CollegaRubricaWindow::Apri(p, App::Posta.get(), App::Worker());
      if (w && chiuso) QObject::connect(w, &QObject::destroyed, [chiuso] { chiuso(); });
    };
    // The forced update check of "Controlla ora" (rounds).
    c.ControllaAggiornamenti = [](bool forza,
                                  std::function<void(std::optional<VelControlloAggiornamenti>)> esito) {
      // The callback is answered on the other path too, with no value: without a main window no
      // check can run, and the page must not be left waiting for a result.
      if (MainWindow::Corrente)
        MainWindow::Corrente->ControllaAggiornamenti(forza, std::move(esito));
      else if (esito)
        esito(std::nullopt);
    };
    // "Riavvia ora" after a language change, a booked archive move or a staged restore.
    c.Riavvia = [] { App::Riavvia(); };
    // HTML display on or off in every open reader at once.
    c.ModoHtml = [](bool html) { VelLettore::Modo(html); };
    // The writing page belongs to another library and is supplied as a factory under the section's
    // name, the same "Scrittura" that the compose window's template command asks for.
    c.PagineEsterne["Scrittura"] = [](SettingsWindow& w) {
      PaginaScrittura::Ambiente a;
      a.Impostazioni = &App::Settings();
      a.Worker = &App::Worker();
      a.Finestra = &w;
      QPointer<SettingsWindow> finestra(&w);
      a.Ricostruisci = [finestra] {
        // Rebuilt once the click that changed the templates is over.
        QTimer::singleShot(0, finestra.data(), [finestra] {
          if (finestra) finestra->Mostra("Scrittura");
        });
      };
      return PaginaScrittura::Crea(std::move(a));
    };
    // An empty section name means no particular page, so it is passed on as no value.
    auto* w = new SettingsWindow(std::move(c), sezione.empty() ? std::nullopt : std::optional<std::string>(sezione),
                                 proprietario);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
  };
  f.Scrivi = [](QWidget* proprietario, int tipo, std::optional<int32_t> id, const std::string& cartella) {
    if (!App::Posta) return;
    // The draft is built by the function given here, chosen by type: 1 and 2 reply, differing in
    // the flag given to Rispondi, and 3 forwards. Any other type, or one of these without a
    // message id, falls through to a new draft, started from the folder if one was named.
    ComposeWindow::ApriAsync(cd::AmbienteScrittura(proprietario), proprietario, [tipo, id, cartella](VelPosta& p) {
      if (tipo == 1 && id) return p.Rispondi(*id, false);
      if (tipo == 2 && id) return p.Rispondi(*id, true);
      if (tipo == 3 && id) return p.Inoltra(*id);
      return p.NuovaBozza(cartella.empty() ? std::nullopt : std::optional<std::string>(cartella));
    });
  };
  // --- chat, news and assistant confirmation ---
  // The confirmation opens over the visible main window (restored first when minimised).
  McpConfermaWindow::Principale = []() -> QWidget* {
    // A minimised window does not count as hidden, so it is found here as well; null means that no
    // main window is on screen.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (auto* m = dynamic_cast<MainWindow*>(w); m && !m->isHidden()) return m;
    return nullptr;
  };
  f.ConfermaInvio = [](const VelBozza& bozza, const std::string& mittente, const std::string& cliente) {
    return McpConfermaWindow::Chiedi(bozza, mittente, cliente);
  };
  f.News = [](QWidget* proprietario) {
    NewsWindow::Ambiente a;
    a.Posta = [] { return App::Posta.get(); };
    a.Worker = &App::Worker();
    QPointer<QWidget> principale(proprietario);
    // After a change of subscriptions the tree is refreshed, provided the owner is a main window
    // and still exists.
    a.CartelleCambiate = [principale] {
      if (auto* m = dynamic_cast<MainWindow*>(principale.data())) m->AggiornaCartelle(true);
    };
    NewsWindow::Apri(proprietario, std::move(a));
  };
  f.Chat = [](QWidget* padre) -> QWidget* {
    ChatVista::Ambiente a;
    a.Posta = App::Posta.get();
    a.Worker = &App::Worker();
    a.Fonti = App::FontiChat;
    return new ChatVista(std::move(a), padre);
  };
  f.AccountChat = [](QWidget* proprietario, const std::string& servizio) {
    // The service names are the keys used for the tools menu further down. A name that matches
    // none of them opens nothing.
    if (servizio == "irc") {
      IrcWindow::Apri(proprietario, {App::Irc, &App::Worker(), [] {
                                       // Gives the name of the first account that is actually
                                       // there, skipping null entries, or an empty string when
                                       // there is none or no mail service.
                                       if (App::Posta)
                                         for (const auto& a : App::Posta->Account())
                                           if (a) return a->Nome;
                                       return std::string();
                                     }});
    } else if (servizio == "xmpp") {
      XmppWindow::Apri(proprietario, {App::Xmpp, &App::Worker()});
    } else if (servizio == "matrix") {
      MatrixWindow::Apri(proprietario, {App::Matrix, &App::Worker()});
    } else if (servizio == "teams") {
      TeamsWindow::Apri(proprietario, {App::Teams, &App::Worker()});
    }
  };
  // --- end chat, news and assistant confirmation ---
  // ---- rounds, outbox and tools ----
  if (!MainWindow::Aggiornamenti) {
    // Built only if no earlier call or other code has supplied one. A failure is logged and leaves
    // the pointer null, so the program starts without the update service.
    try {
      MainWindow::Aggiornamenti = std::make_shared<VelAggiornamenti>(
          VelPaths::CartellaDatiPredefinita() + "/aggiornamenti", VelInfo::Versione());
    } catch (...) {
      VelLog::Errore("servizio degli aggiornamenti non disponibile", std::current_exception());
    }
  }
  f.Riprendi = [](QWidget* proprietario, VelBozza bozza) {
    if (!App::Posta) return;
    // The environment is tied to the current main window and not to the owner, since the owner may
    // be the outbox window, which has no status line of its own to write on. The owner still
    // becomes the compose window's parent.
    auto* w = new ComposeWindow(cd::AmbienteScrittura(MainWindow::Corrente), std::move(bozza), proprietario, true);
    w->show();
  };
  f.InUscita = [](QWidget* proprietario) {
    UscitaWindow::Ambiente a;
    a.Posta = App::Posta;
    a.Worker = &App::Worker();
    a.Riapri = [](QWidget* p, VelBozza bozza) {
      // Reopening a queued mail goes through the seam above, so the outbox window needs to know
      // nothing of how a compose window is set up.
      if (MainWindow::Finestre.Riprendi) MainWindow::Finestre.Riprendi(p, std::move(bozza));
    };
    a.AggiornaInUscita = [] {
      if (MainWindow::Corrente) MainWindow::Corrente->AggiornaInUscita();
    };
    auto* w = new UscitaWindow(std::move(a), proprietario);
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
  };
  f.PromemoriaUno = [](const VelPromemoria& p, std::function<void()> apri, std::function<void(int)> rimanda) {
    // Built without a parent, so a reminder does not depend on a main window being open; closing
    // it frees it.
    auto* w = new PromemoriaWindow(p, std::move(apri), std::move(rimanda));
    w->setAttribute(Qt::WA_DeleteOnClose);
    w->show();
  };
  f.QuandoPromemoria = [](const VelOccorrenza& o) { return PromemoriaWindow::Quando(o); };
  f.ApriEvento = [](QWidget* proprietario, const VelOccorrenza& o) {
    auto* c = cd::ContestoCalendario();
    if (!c) return;
    // The event is loaded by the function below, which posts its message to the interface thread.
    // By the time the message is delivered the owner may have closed, hence the guarded pointer.
    // The occurrence is captured by value for the same reason.
    QPointer<QWidget> chi(proprietario);
    EventoWindow::ApriAsync(proprietario, *c, [o, chi](VelCalendario& cal) {
      // For a repeating event the original start picks out the single occurrence; an event that
      // does not repeat has none, and 0 is passed.
      auto modello = cal.PerModifica(o.Calendario, o.Uid, o.Ricorrente, o.Ricorrente ? o.Originale : 0);
      // A reminder or its notice can outlive the event (deleted on the server meanwhile): the
      // status line says so instead of nothing opening.
      if (!modello)
        VelPosterUi::Posta(
            [chi] {
              if (auto* w = dynamic_cast<MainWindow*>(chi.data())) w->Stato(VelQ(VelCalendario::TestoEventoNonTrovato()));
            },
            0);
      return modello;
    });
  };
  f.FermanoInstallazione = [] {
    // Lists the open windows whose work an installation would interrupt, each with a flag that is
    // true for compose windows. Windows that are not visible are passed over.
    std::vector<std::pair<QWidget*, bool>> v;
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (!w->isVisible()) continue;
      if (dynamic_cast<ComposeWindow*>(w))
        v.emplace_back(w, true);
      else if (dynamic_cast<EventoWindow*>(w) || dynamic_cast<ImportWindow*>(w) || dynamic_cast<OutlookWindow*>(w) ||
               dynamic_cast<SpostaArchivioWindow*>(w))
        v.emplace_back(w, false);
    }
    // Compose windows first, as the user knows them.
    std::stable_partition(v.begin(), v.end(), [](const auto& x) { return x.second; });
    // The partition keeps the order inside each group: import, mail A, event, mail B comes out as
    // mail A, mail B, import, event.
    return v;
  };
  f.Strumenti["allegati"] = [](QWidget* proprietario) { (new AllegatiWindow(proprietario))->show(); };
  f.Strumenti["spazio"] = [](QWidget* proprietario) {
    if (MainWindow::Finestre.FareSpazio) MainWindow::Finestre.FareSpazio(proprietario);
  };
  // The tools menu's chat and news windows, from the chat library's openers above.
  f.Strumenti["news"] = [](QWidget* proprietario) {
    if (MainWindow::Finestre.News) MainWindow::Finestre.News(proprietario);
  };
  // One entry for each chat service, all leading to the same opener. Each handler owns a copy of
  // its key, because the loop variable is gone when the menu is used.
  for (const char* servizio : {"irc", "xmpp", "matrix", "teams"})
    f.Strumenti[servizio] = [chiave = std::string(servizio)](QWidget* proprietario) {
      if (MainWindow::Finestre.AccountChat) MainWindow::Finestre.AccountChat(proprietario, chiave);
    };
  f.ScriviNelGruppo = [](QWidget* proprietario, const std::string& gruppo) {
    if (!App::Posta) return;
    ComposeWindow::ApriAsync(cd::AmbienteScrittura(proprietario), proprietario, [gruppo](VelPosta& p) {
      // Starts as a plain new draft; setting the newsgroup field afterwards is what addresses it
      // to the group.
      VelBozza b = p.NuovaBozza(std::nullopt);
      b.Newsgroups = gruppo;
      return b;
    });
  };

  // Builds the window shown in place of the main one while a booked move runs. App::Spostamento
  // must be set before this is called, since it is dereferenced. The window is returned without
  // being shown, which is left to the caller.
  App::FinestraSpostamento = []() -> QWidget* {
    SpostaArchivioWindow::Opzioni o;
    o.Settings = &App::Settings();
    o.FileSettings = App::FileSettings();
    o.ApriPrincipale = [](const std::string& esito) {
      // A leading "!" marks a failed move: "!disk full" is stored as "disk full". The error is set
      // before the main window is created, so it is already there when that window starts. A
      // result without the mark is not stored.
      if (!esito.empty() && esito[0] == '!') App::ErroreSpostamento = esito.substr(1);
      auto* w = new MainWindow;
      w->setAttribute(Qt::WA_DeleteOnClose);
      w->show();
    };
    auto* w = new SpostaArchivioWindow(*App::Spostamento, std::move(o));
    return w;
  };

  // ---- reader pane, message window and attachments catalogue ----
  {
    VelAmbienteLettore a;
    // Asked at each use and returned as a shared pointer, so an open reader follows a replaced
    // service and keeps it alive while working with it.
    a.Posta = [] { return App::Posta; };
    a.Worker = &App::Worker();
    a.Impostazioni = &App::Settings();
    a.Stato = &App::StatoUi;
    a.Scrivi = [](QWidget* proprietario, std::function<VelBozza(VelPosta&)> costruttore) {
      if (App::Posta) ComposeWindow::ApriAsync(cd::AmbienteScrittura(proprietario), proprietario, std::move(costruttore));
    };
    a.Calendario = [] { return static_cast<const VelContestoCalendario*>(cd::ContestoCalendario()); };
    // ---- the reader's "Attività": the main window turns the mail into a task ----
    a.InAttivita = [](const VelMessaggioVista& m) {
      if (!MainWindow::Corrente) return;
      // The view holds the Message-ID bare; the task keeps it as the header writes it.
      const std::string id = m.MessageId && !m.MessageId->empty() ? "<" + *m.MessageId + ">" : "";
      MainWindow::Corrente->TrasformaInAttivita(m.Oggetto, id);
    };
    VelLettore::Ambiente = std::move(a);
  }
  f.Lettore = [](QWidget* padre) -> QWidget* {
    // The display mode is shared by the readers and is set before the new one is built, so that
    // the reader starts in the mode saved in the settings.
    VelLettore::ModoHtml = App::Settings().MostraHtml();
    return new VelLettore(padre);
  };
  f.Anteprima = [](QWidget* w, const RigaMessaggio* riga, std::vector<int32_t> vicini, std::function<void()> dimentica) {
    // The pane may be some other widget; in that case there is no reader to fill and nothing
    // happens.
    auto* l = dynamic_cast<VelLettore*>(w);
    if (!l) return;
    // No row means that no message is selected: the pane shows the hint and the call ends before
    // the row is read.
    if (!riga) {
      l->Intestazione(WTranslate::T("SelezionaMessaggio", "Seleziona un messaggio per leggerlo."), "");
      return;
    }
    std::string quando;
    // A row without a date leaves the text empty, and the heading then shows the label with
    // nothing after it.
    if (riga->Data.Ticks != 0) {
      const WDataCivile c = riga->Data.Civile();
      quando = QLocale()
                   .toString(QDateTime(QDate(c.Anno, c.Mese, c.Giorno), QTime(c.Ora, c.Minuto)),
                             QStringLiteral("dddd d MMMM yyyy, HH:mm"))
                   .toStdString();
    }
    const std::string sotto = WTranslate::T("ColDa", "Da") + ": " + riga->Da + "\n" + WTranslate::T("ColData", "Data") +
                              ": " + quando;
    // Decided now, from the row and the setting as they are at selection. The callback runs later,
    // when the row pointer may no longer be valid, so it carries only this flag and the id.
    const bool daSegnare = !riga->Letto && App::Settings().SegnaLettoAllApertura();
    const int32_t id = riga->Id;
    l->Anteprima(
        id, riga->Oggetto, sotto, std::move(vicini),
        [daSegnare, id](const VelMessaggioVista&) {
          auto posta = App::Posta;
          if (!daSegnare || !posta) return;
          // Marking as read is a side job: if the runner refuses it with a WErrore the mail is
          // still shown, and only the mark is not made.
          try {
            (void)App::Worker().Run(0, [posta, id](std::stop_token) { posta->SegnaApertaComeLetta(id); });
          } catch (const WErrore&) {
          }
        },
        std::move(dimentica));
  };
  f.ApriMessaggio = [](QWidget* proprietario, int32_t id) {
    auto posta = App::Posta;
    // The owner is also the guard of the job below, so without one the outcome would never be
    // delivered.
    if (!posta || !proprietario) return;
    // A saved draft is taken up again in the compose window; sending or saving replaces it.
    VelDopo(
        App::Worker(), 0, proprietario, [posta, id](std::stop_token) { return posta->EBozza(id); },
        [proprietario, id](bool bozza) {
          // The plain owner pointer can be used in this callback because VelDopo calls it only
          // while the guard, the same widget, still exists. An ordinary mail goes to the message
          // window.
          if (!bozza) {
            AllegatiWindow::ApriMail(proprietario, id);
            return;
          }
          ComposeWindow::ApriAsync(cd::AmbienteScrittura(proprietario), proprietario,
                                   [id](VelPosta& p) { return p.ApriBozza(id); });
        },
        [](std::exception_ptr e) { VelLog::Errore("apertura della mail", e); });
  };
}
