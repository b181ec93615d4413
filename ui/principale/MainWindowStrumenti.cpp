// The main window's tools menu, the feed and newsgroup commands of the folder menu, mail into a
// task and back, and the import proposals of a start without accounts.

#include <QAction>
#include <QMenu>
#include <QPushButton>

#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/WTranslate.h"
#include "groupware/calservizio/VelCalendario.h"
#include "import/outlook/VelImportaOutlook.h"
#include "import/thunderbird/VelImportaThunderbird.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelIcone.h"
#include "ui/kit/VelUi.h"
#include "ui/principale/App.h"
#include "ui/principale/MainWindowInterno.h"
#include "ui/principale/VelAsincrono.h"

namespace mainwindowstrumenti_detail {

// A wrench.
constexpr const char* kChiaveInglese =
    "M22.7,19L13.6,9.9C14.5,7.6 14,4.9 12.1,3C10.1,1 7.1,0.6 4.7,1.7L9,6L6,9L1.6,4.7C0.4,7.1 0.9,10.1 2.9,12.1C4.8,"
    "14 7.5,14.5 9.8,13.6L18.9,22.7C19.3,23.1 19.9,23.1 20.3,22.7L22.6,20.4C23.1,20 23.1,19.3 22.7,19Z";

// A failure that only means "nothing to propose": input/output, access refused, unreadable data.
bool DaRegistrare(std::exception_ptr e) {
  // An exception_ptr cannot be inspected directly, so the failure is thrown again here and sorted
  // by the handler that catches it.
  try {
    // Rethrowing a null exception_ptr is undefined behaviour; an empty one skips the throw and
    // ends at the final false.
    if (e) std::rethrow_exception(e);
  } catch (const WErrore& x) {
    // Something not found counts as nothing to propose too. The return sits inside the handler, so
    // a WErrore of another kind answers false from here.
    const auto t = x.Tipo();
    return t == WTipoErrore::IO || t == WTipoErrore::AccessoNegato || t == WTipoErrore::DatiNonValidi ||
           t == WTipoErrore::NonTrovato;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (...) {
  }
  // Reached with no exception or with one of a foreign type. Both import searches rethrow when
  // they get false, so an unexpected failure does not pass for an empty search.
  return false;
}

}  // namespace mainwindowstrumenti_detail

// ---- tools menu ----

QWidget* MainWindow::Strumenti() {
  namespace d = mainwindowstrumenti_detail;
  menuStrumenti_ = Segui(new QMenu(this));
  menuStrumenti_->setObjectName("velMenuStrumenti");
  // Adds one entry whose object name gives it a fixed handle apart from the translated text. The
  // action is moved into the connection and so lives as long as it does; the checked flag that
  // triggered carries is dropped.
  auto voce = [this](const QString& testo, const char* nome, std::function<void()> azione) {
    auto* a = menuStrumenti_->addAction(testo);
    a->setObjectName(nome);
    QObject::connect(a, &QAction::triggered, [azione = std::move(azione)] { azione(); });
  };
  // Builds a click handler for a window registered under a key. The table is searched at the click
  // and not while the menu is built, so an opener registered later still works, and a missing or
  // empty one makes the click do nothing. The keys must match those VelCollegaFinestre fills in.
  auto finestra = [this](const std::string& chiave) {
    return [this, chiave] {
      auto it = Finestre.Strumenti.find(chiave);
      if (it != Finestre.Strumenti.end() && it->second) it->second(this);
    };
  };
  voce(VelQ(WTranslate::T("TuttiGliAllegati", "Tutti gli allegati…")), "velAllegati", finestra("allegati"));
  voce(VelQ(WTranslate::T("FareSpazio", "Fare spazio…")), "velSpazio", finestra("spazio"));
  voce(VelQ(WTranslate::T("InUscitaTitolo", "Posta in uscita")), "velPostaInUscita", [this] { InUscitaClic(); });
  menuStrumenti_->addSeparator();
  voce(VelQ(WTranslate::T("AggiungiFeed", "Aggiungi un feed RSS…")), "velAggiungiFeed", [this] { AggiungiFeed(); });
  voce(VelQ(WTranslate::T("Newsgroup", "Newsgroup")) + QStringLiteral("…"), "velNews", finestra("news"));
  voce(VelQ(WTranslate::T("Irc", "IRC")) + QStringLiteral("…"), "velIrc", finestra("irc"));
  voce(QStringLiteral("XMPP…"), "velXmpp", finestra("xmpp"));
  voce(QStringLiteral("Matrix…"), "velMatrix", finestra("matrix"));
  voce(QStringLiteral("Microsoft Teams…"), "velTeams", finestra("teams"));
  // The click handler needs the button to place the menu, but the button does not exist until
  // Pulsante returns. Both share this holder, filled in just before the return; being a QPointer,
  // it reads null once the button is destroyed. The menu opens at the button's lower left corner.
  auto posto = std::make_shared<QPointer<QPushButton>>();
  auto* b = VelIcone::Pulsante(d::kChiaveInglese, VelQ(WTranslate::T("Strumenti", "Strumenti")), [this, posto] {
    if (auto* p = posto->data()) menuStrumenti_->popup(p->mapToGlobal(QPoint(0, p->height())));
  });
  b->setObjectName("velStrumenti");
  *posto = b;
  return b;
}

// ---- feeds and newsgroups ----

void MainWindow::AggiornaNotizie(bool forza) {
  // The local copy shares ownership, so the service outlives the job even if App::Posta is
  // replaced or cleared while the job runs.
  auto posta = App::Posta;
  if (!posta) return;
  struct Esito {
    int32_t Nuovi = 0;
    // The first feed that could not be read, with its problem: a failure never reads as an update.
    std::optional<std::string> Problema;
  };
  VelDopo(
      App::Worker(), 3, this,
      [posta, forza](std::stop_token st) {
        Esito e;
        // The update comes first, so the list read below holds the problems as this round left
        // them.
        e.Nuovi = posta->AggiornaNotizieAsync(forza, st);
        for (const auto& f : posta->FeedSeguiti())
          if (f.Problema) {
            // One problem is enough for the status: a feed "Blog" with the problem "timeout" gives
            // "Blog: timeout", and later failures are left out.
            e.Problema = f.Nome + ": " + *f.Problema;
            break;
          }
        return e;
      },
      [this, forza](const Esito& e) {
        // Only a forced round writes to the status line, even with 0 new articles; other rounds
        // finish without a message.
        if (forza)
          Stato(VelQ(WTranslate::P("FeedAggiornati", e.Nuovi, "Feed aggiornati: {0} articolo nuovo.",
                                   "Feed aggiornati: {0} articoli nuovi.", Testi::N0(e.Nuovi))));
        // Called after each round that ends, also with an empty problem, so the caller's view of
        // the feeds follows the latest result and not just the failures.
        Guasto("feed", e.Problema);
        if (e.Nuovi > 0) AggiornaCartelle(false);
      },
      // The feed's own problem reaches the menu's tooltip; the failure is kept in the log.
      [](std::exception_ptr e) { VelLog::Errore("aggiornamento dei feed", e); }, {}, std::string("feed"));
}

// The same scheme as AggiornaNotizie, except that the job returns just the count: a group's
// problem is read later, by VociFeedNews, from the server list.
void MainWindow::AggiornaNews(bool forza) {
  auto posta = App::Posta;
  if (!posta) return;
  VelDopo(
      App::Worker(), 3, this, [posta, forza](std::stop_token st) { return posta->AggiornaNewsAsync(forza, st); },
      [this, forza](int32_t nuovi) {
        if (forza)
          Stato(VelQ(WTranslate::P("NewsAggiornati", nuovi, "Newsgroup aggiornati: {0} articolo nuovo.",
                                   "Newsgroup aggiornati: {0} articoli nuovi.", Testi::N0(nuovi))));
        // Without new articles the folder tree has nothing to show, so it is left alone.
        if (nuovi > 0) AggiornaCartelle(false);
      },
      [](std::exception_ptr e) { VelLog::Errore("aggiornamento dei newsgroup", e); }, {}, std::string("newsgroup"));
}

// Runs in steps, each started by the end of the one before: ask for the address, read the feed on
// the worker, report the outcome, look up the new folder's path, open it. None of them blocks the
// window, so the window is held through a QPointer and tested again at each return.
void MainWindow::AggiungiFeed() {
  if (!App::Posta) return;
  const std::string titolo = WTranslate::T("AggiungiFeed", "Aggiungi un feed RSS…");
  QPointer<MainWindow> io(this);
  VelDomanda::Chiedi(
      this, titolo,
      WTranslate::T("IndirizzoFeed",
                    "Indirizzo del feed, del sito (Velastro cerca il feed nella pagina) o di un profilo Mastodon "
                    "(@utente@server)"),
      "", WTranslate::T("Aggiungi", "Aggiungi"), {}, [io, titolo](std::optional<std::string> indirizzo) {
        auto posta = App::Posta;
        // Ends here when the window has gone, the question was cancelled (no value), the text is
        // empty or the mail service is no longer there. The service is fetched again because time
        // has passed since the check at the top.
        if (!io || !indirizzo || indirizzo->empty() || !posta) return;
        io->Stato(VelQ(WTranslate::T("FeedInLettura", "Leggo il feed…")));
        const std::string a = *indirizzo;
        VelDopo(
            App::Worker(), 0, io, [posta, a](std::stop_token st) { return posta->AggiungiFeedAsync(a, st); },
            [io, posta, titolo](VelEsitoFeed esito) {
              if (!io) return;
              // The name is needed below to find the folder, so a result without one is treated as
              // a failure even when it reports no problem.
              if (esito.Problema || !esito.Nome || esito.Nome->empty()) {
                // Takes "Leggo il feed…" off the status line before the message opens; otherwise
                // it would stay there after the attempt has ended.
                io->Stato(QString());
                VelConferma::Mostra(io, titolo,
                                    esito.Problema.value_or(WTranslate::T(
                                        "FeedNonValido", "All'indirizzo non c'è un feed RSS o Atom valido.")),
                                    std::nullopt, [](bool) {});
                return;
              }
              io->Stato(VelQ(Testi::F(WTranslate::T("FeedAggiunto", "Feed «{0}» aggiunto: {1} articoli."),
                                      *esito.Nome, Testi::N0(esito.Articoli))));
              const std::string nome = *esito.Nome;
              // The result carries the feed's name but the tree works with paths, so a second job
              // turns one into the other. If it fails, the feed stays added and only the log
              // records it.
              VelDopo(
                  App::Worker(), 0, io, [posta, nome](std::stop_token) { return posta->CartellaFeed(nome); },
                  [io](std::string cartella) {
                    if (!io) return;
                    // The open folder is set before the refresh, so the refresh already runs with
                    // the new feed's folder as the current one.
                    io->cartellaAperta_ = cartella;
                    io->AggiornaCartelle(true);
                  },
                  [](std::exception_ptr e) { VelLog::Errore("cartella del feed", e); }, {},
                  std::string("cartella del feed"));
            },
            [io](std::exception_ptr e) {
              // An exception, unlike a problem carried in the result, is only logged; the status
              // line is cleared so that it does not go on announcing a read.
              VelLog::Errore("aggiungi un feed", e);
              if (io) io->Stato(QString());
            },
            {}, std::string("aggiungi un feed"));
      });
}

void MainWindow::TogliFeed(const VelCartellaVista& nodo) {
  auto posta = App::Posta;
  if (!posta) return;
  // A folder that belongs to no feed ends the command without a question.
  auto feed = posta->FeedDi(nodo.Percorso);
  if (!feed) return;
  const std::string titolo = WTranslate::T("SmettiDiSeguire", "Smetti di seguire…");
  const std::string testo =
      Testi::F(WTranslate::T("SmettiDiSeguireDomanda", "Smettere di seguire «{0}»? La cartella sparisce con i suoi {1} "
                                                       "articoli (sposta prima quelli da tenere)."),
               feed->Nome, Testi::N0(nodo.Totale));
  QPointer<MainWindow> io(this);
  // Copies, because the node is the caller's reference and may be gone when the answer arrives.
  // The name tells the service what to remove, the path tells the window which folder disappears.
  const std::string percorso = nodo.Percorso, nome = feed->Nome;
  VelConferma::Mostra(this, titolo, testo, titolo, [io, posta, percorso, nome](bool si) {
    if (!io || !si) return;
    VelDopo(
        App::Worker(), 0, io, [posta, nome](std::stop_token) { return posta->TogliFeed(nome); },
        [io, percorso](int32_t) {
          if (!io) return;
          // If the removed folder was the open one, the window must not keep pointing at it.
          // Another open folder stays as it is.
          if (io->cartellaAperta_ == percorso) io->cartellaAperta_.reset();
          io->AggiornaCartelle(true);
        },
        [](std::exception_ptr e) { VelLog::Errore("smetti di seguire", e); }, {}, std::string("smetti di seguire"));
  });
}

void MainWindow::DisiscrivitiDaQui(const VelCartellaVista& nodo) {
  auto posta = App::Posta;
  if (!posta) return;
  // The pair holds the server's id first and the group's name second; the question and the removal
  // use the name alone.
  auto gruppo = posta->GruppoDi(nodo.Percorso);
  if (!gruppo) return;
  const std::string titolo = WTranslate::T("DisiscrivitiGruppo", "Disiscriviti dal gruppo…");
  const std::string testo = Testi::F(
      WTranslate::T("DisiscrivitiGruppoDomanda",
                    "Smettere di seguire {0}? La cartella sparisce con i suoi articoli (sul server restano)."),
      gruppo->second);
  QPointer<MainWindow> io(this);
  const std::string percorso = nodo.Percorso, nome = gruppo->second;
  // Follows TogliFeed: nothing is touched until the user agrees, the removal runs on the worker,
  // and the open folder is cleared only if it was this group's.
  VelConferma::Mostra(this, titolo, testo, titolo, [io, posta, percorso, nome](bool si) {
    if (!io || !si) return;
    VelDopo(
        App::Worker(), 0, io, [posta, nome](std::stop_token) { return posta->Disiscriviti(nome); },
        [io, percorso](int32_t) {
          if (!io) return;
          if (io->cartellaAperta_ == percorso) io->cartellaAperta_.reset();
          io->AggiornaCartelle(true);
        },
        [](std::exception_ptr e) { VelLog::Errore("disiscriviti dal gruppo", e); }, {},
        std::string("disiscriviti dal gruppo"));
  });
}

// Adds to a folder's context menu the commands that suit it. What the folder is gets settled
// first, then VelVociPerCartella chooses the entries, so the choice of commands stays out of the
// code that builds them.
void MainWindow::VociFeedNews(QMenu* menu, const VelCartellaVista& nodo) {
  auto posta = App::Posta;
  if (!posta || !menu) return;
  const bool radice = VelRadiceFeed(nodo.Percorso);
  std::optional<VelFeed> feed;
  std::optional<std::pair<std::string, std::string>> gruppo;
  // The lookups come before anything is added: if one throws, the menu stays as the caller built
  // it, without a stray separator.
  try {
    // The feeds' root is not a feed itself, so it is not looked up and its update entry gets no
    // problem tooltip.
    if (!radice) feed = posta->FeedDi(nodo.Percorso);
    gruppo = posta->GruppoDi(nodo.Percorso);
  } catch (...) {
    VelLog::Errore("voci dei feed e dei gruppi", std::current_exception());
    return;
  }
  const VelVociFeedNews v = VelVociPerCartella(nodo.Percorso, feed.has_value(), gruppo.has_value());
  // A value equal to the default has no entry switched on, which is the case of an ordinary mail
  // folder; leaving now avoids a separator with nothing below it.
  if (v == VelVociFeedNews{}) return;
  menu->addSeparator();
  QPointer<MainWindow> io(this);
  // The entries' handlers run after this function has returned, so they hold a copy of the row and
  // not the caller's reference.
  const VelCartellaVista riga = nodo;
  // Returns null for an entry that is not wanted, so a caller that goes on to set a tooltip has to
  // test the result.
  auto voce = [&](bool mostra, const QString& testo, const char* nome, std::function<void()> azione) -> QAction* {
    if (!mostra) return nullptr;
    auto* a = menu->addAction(testo);
    a->setObjectName(nome);
    QObject::connect(a, &QAction::triggered, [azione = std::move(azione)] { azione(); });
    return a;
  };
  voce(v.AggiungiFeed, VelQ(WTranslate::T("AggiungiFeed", "Aggiungi un feed RSS…")), "velAggiungiFeed", [io] {
    if (io) io->AggiungiFeed();
  });
  if (auto* a = voce(v.AggiornaFeed, VelQ(WTranslate::T("AggiornaFeed", "Aggiorna i feed adesso")), "velAggiornaFeed", [io] {
        if (io) io->AggiornaNotizie(true);
      });
      a && feed && feed->Problema)
    a->setToolTip(VelQ(*feed->Problema));
  voce(v.SmettiDiSeguire, VelQ(WTranslate::T("SmettiDiSeguire", "Smetti di seguire…")), "velSmettiDiSeguire", [io, riga] {
    if (io) io->TogliFeed(riga);
  });
  if (gruppo) {
    const std::string nome = gruppo->second;
    voce(v.ScriviNelGruppo, VelQ(WTranslate::T("ScriviNelGruppo", "Scrivi nel gruppo…")), "velScriviNelGruppo", [io, nome] {
      if (io && Finestre.ScriviNelGruppo) Finestre.ScriviNelGruppo(io, nome);
    });
    auto* a = voce(v.AggiornaGruppi, VelQ(WTranslate::T("AggiornaGruppi", "Aggiorna i gruppi adesso")), "velAggiornaGruppi", [io] {
      if (io) io->AggiornaNews(true);
    });
    if (a) {
      // The same group name can exist on several servers, so the server's id is matched before the
      // name, and the tooltip shows the problem of this very subscription.
      for (const auto& s : posta->ServerDiNews())
        if (s.Id == gruppo->first)
          for (const auto& g : s.Gruppi)
            if (g.Nome == nome && g.Problema) a->setToolTip(VelQ(*g.Problema));
    }
    voce(v.DisiscrivitiGruppo, VelQ(WTranslate::T("DisiscrivitiGruppo", "Disiscriviti dal gruppo…")), "velDisiscrivitiGruppo",
         [io, riga] {
           if (io) io->DisiscrivitiDaQui(riga);
         });
  }
  // A QMenu does not show its actions' tooltips unless told to, and the problems set above would
  // stay invisible.
  menu->setToolTipsVisible(true);
}

// ---- mail and tasks ----

void MainWindow::TrasformaInAttivita(const std::string& oggetto, const std::string& messageId) {
  auto cal = App::Calendario;
  if (!cal) return;
  // Creating and saving run directly on the calling thread, so the status line reports a task that
  // has already been saved. A failure is logged and its text shown in the same place.
  try {
    VelAttivita a = cal->AttivitaDaMail(oggetto, messageId, std::nullopt);
    cal->SalvaAttivita(a);
    Stato(VelQ(Testi::F(WTranslate::T("AttivitaCreata", "Attività aggiunta: «{0}» (scheda Attività)."), a.Titolo)));
  } catch (const std::exception& e) {
    VelLog::Errore("mail in attività", std::current_exception());
    Stato(VelQ(e.what()));
  }
}

// ---- import proposals ----

void MainWindow::ProponiThunderbird() {
  namespace d = mainwindowstrumenti_detail;
  auto posta = App::Posta;
  // The order of the two tests matters: without a mail service the exchange is not evaluated, so
  // that call does not use up the single proposal. From the first call that gets past it, later
  // ones return at once.
  if (!posta || std::exchange(propostaFatta_, true)) return;
  const auto cartella = ProvaGiri.CartellaThunderbird;
  VelDopo(
      App::Worker(), 3, this,
      [posta, cartella](std::stop_token) -> std::optional<VelTrovatoTb> {
        try {
          return VelImportaThunderbird(*posta).Cerca(cartella);
        } catch (...) {
          // An expected failure becomes "nothing found", which lets the result handler go on to
          // Outlook. Any other is thrown again and reaches the empty error handler, so no proposal
          // follows.
          if (!d::DaRegistrare(std::current_exception())) throw;
          VelLog::Info("ricerca di Thunderbird non riuscita: " + VelMessaggioDi(std::current_exception()));
          return std::nullopt;
        }
      },
      [this, posta](std::optional<VelTrovatoTb> t) {
        // An account may have been added while the search was running, and then there is no longer
        // a reason to propose an import.
        if (!posta->Account().empty()) return;
        if (!t) {
          ProponiOutlook();
          return;
        }
        const std::string trovati =
            VelTrovatiThunderbird(t->Account, t->Contatti, t->Cartelle, VelAllegati::Dimensione(t->Byte));
        VelConferma::Scegli(
            this, WTranslate::T("TitoloImporta", "Importa da Thunderbird"),
            Testi::F(WTranslate::T("TrovatoThunderbird", "Su questo computer c'è Thunderbird: {0}.\n\nVuoi importarli "
                                                         "in Velastro? Thunderbird non viene modificato."),
                     trovati),
            {WTranslate::T("ImportaOra", "Importa…"), WTranslate::T("NonOra", "Non ora")}, [this](int scelta) {
              // Choices are counted from 0 in the order of the labels, so only "Importa…" opens
              // the window.
              if (scelta == 0 && Finestre.ImportaThunderbird) Finestre.ImportaThunderbird(this);
            });
      },
      [](std::exception_ptr) {}, {}, std::nullopt);
}

void MainWindow::ProponiOutlook(std::function<void()> fatto) {
  namespace d = mainwindowstrumenti_detail;
  auto posta = App::Posta;
  // The caller's callback must run here too, or a caller waiting for the search to end would go on
  // waiting.
  if (!posta) {
    if (fatto) fatto();
    return;
  }
  const auto cartella = ProvaGiri.CartellaOutlook;
  VelDopo(
      App::Worker(), 3, this,
      [posta, cartella](std::stop_token) -> std::optional<VelPropostaPst> {
        try {
          return VelImportaOutlook(*posta).Cerca(cartella);
        } catch (...) {
          if (!d::DaRegistrare(std::current_exception())) throw;
          VelLog::Info("ricerca dei file di Outlook non riuscita: " + VelMessaggioDi(std::current_exception()));
          return std::nullopt;
        }
      },
      [this, posta, fatto](std::optional<VelPropostaPst> p) {
        // Called before the result is examined: it marks the end of the search, not the user's
        // answer, and so it also runs when no proposal is made.
        if (fatto) fatto();
        if (!p || !posta->Account().empty()) return;
        const std::string trovati = VelTrovatiOutlook(p->Contenuto.Mail, p->Contenuto.Contatti);
        std::string testo = WTranslate::T("TrovatoOutlook",
                                          "Su questo computer c'è un file di dati di Outlook ({0}, {1}): {2}.\n\nVuoi "
                                          "importarlo in Velastro? Il file di Outlook non viene modificato.");
        // Only two values are passed, for {0} and {1}; the {2} left in the text is filled in by
        // the loop below.
        testo = Testi::F(testo, p->File.Nome, VelAllegati::Dimensione(p->File.Byte));
        // The search resumes after the inserted text, so that text is not scanned itself: with 10
        // bytes put in at position 50, the next search starts at 60.
        for (size_t i = testo.find("{2}"); i != std::string::npos; i = testo.find("{2}", i + trovati.size()))
          testo.replace(i, 3, trovati);
        VelConferma::Scegli(this, WTranslate::T("TitoloImportaOutlook", "Importa da Outlook"), testo,
                            {WTranslate::T("ImportaOra", "Importa…"), WTranslate::T("NonOra", "Non ora")},
                            [this, file = p->File.Percorso](int scelta) {
                              // The window opens on the file the proposal found.
                              if (scelta == 0 && Finestre.ImportaOutlook) Finestre.ImportaOutlook(this, file);
                            });
      },
      [fatto](std::exception_ptr) {
        if (fatto) fatto();
      },
      {}, std::nullopt);
}
