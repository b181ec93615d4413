// The general section: language, start at log-in, the archive folder and its booked move, the
// imports, the full backup and its restore, the configuration export and import.

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "engine/posta/VelAllegati.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelConfigurazione.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "import/backup/VelBackup.h"
#include "import/backup/VelSpostaArchivio.h"
#include "ui/logica/VelGiriRegole.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelImpostazioniRegole.h"

namespace settingswindowgenerale {

// The message of a failure as the user reads it.
std::string Messaggio(const std::exception_ptr& e) {
  try {
    // Rethrowing is how the type behind an exception_ptr is reached. The pointer must not be null,
    // so callers come here only when a job has failed or from inside a catch.
    std::rethrow_exception(e);
  } catch (const WErrore& x) {
    return x.what();
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    // A thrown object of unknown type has no text to read, so the message is empty.
    return {};
  }
}

// Failures of input/output, access and invalid data: the ones the flows report.
bool DaMostrare(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const WAnnullato&) {
    // Tested before WErrore, so that a cancelled job stays silent even where its type is also a
    // WErrore.
    return false;
  } catch (const WErrore&) {
    return true;
  } catch (const std::filesystem::filesystem_error&) {
    return true;
  } catch (...) {
    // Other exceptions count as not to be shown, and this includes other standard ones. The
    // callers then leave the status text alone or clear it.
    return false;
  }
}

// The bar starts hidden, and the flow that uses it shows and hides it. Its scale runs from 0 to
// 1000, so the values passed to Riporta have to be on that scale.
QProgressBar* Barra() {
  auto* b = new QProgressBar;
  b->setObjectName("velBarraBackup");
  b->setRange(0, 1000);
  b->setValue(0);
  b->setTextVisible(false);
  b->setFixedHeight(6);
  b->setMaximumWidth(420);
  b->hide();
  return b;
}

// Lines widgets up from the leading edge; the stretch at the end takes the remaining width. The
// layout makes them children of the new widget, which then owns them.
QWidget* Riga(std::initializer_list<QWidget*> figli) {
  auto* w = new QWidget;
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  for (auto* f : figli) h->addWidget(f);
  h->addStretch(1);
  return w;
}

// Turns a button text into a heading: "Importa da Outlook…" becomes "Importa da Outlook". It takes
// off one ellipsis at the end, and a text without one comes back unchanged.
std::string SenzaPuntini(std::string testo) {
  const std::string puntini = "…";
  if (testo.size() >= puntini.size() && testo.compare(testo.size() - puntini.size(), puntini.size(), puntini) == 0)
    testo.resize(testo.size() - puntini.size());
  return testo;
}

// Bytes a backup of these paths reads: the total of its progress.
int64_t TotaleBackup(const VelPercorsiBackup& p) {
  // The two folders are measured whole and the two single files are added below. With 1000 bytes
  // in the folders, 20 in the settings file and no accounts file, the total is 1020.
  int64_t t = VelSpostaArchivio::Dimensione(p.Archivio) + VelSpostaArchivio::Dimensione(p.Calendari);
  for (const auto& f : {p.FileImpostazioni, p.FileAccount}) {
    // The error code form does not throw: a file that is missing or cannot be read adds nothing
    // and the sum goes on.
    std::error_code ec;
    const auto n = std::filesystem::file_size(f, ec);
    if (!ec) t += static_cast<int64_t>(n);
  }
  return t;
}

// Hands a progress value to the bar on the interface thread, only when it changed: a backup of
// many small files reports after each of them, and a post per file would cost more than the file.
void Riporta(const QPointer<QProgressBar>& barra, const std::shared_ptr<QPointer<SettingsWindow>>& vivo, int& ultimo,
             int valore) {
  // The caller keeps ultimo between calls and starts it at -1, so a first value of 0 still gets
  // through. The values 0, 0, 1 lead to two posts.
  if (valore == ultimo) return;
  ultimo = valore;
  VelPosterUi::Posta(
      [barra, vivo, valore] {
        // Tested inside the post, on the interface thread, because the page or the window may go
        // away between the report and this moment.
        if (*vivo && barra) barra->setValue(valore);
      },
      0);
}

}  // namespace settingswindowgenerale

// Builds the sections in order and starts no flow itself. The buttons hand their status labels to
// the flow methods, which write to them as long as the page exists.
QWidget* SettingsWindow::CostruisciGenerale() {
  namespace g = settingswindowgenerale;
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());

  // Language.
  v->addWidget(Titolo(WTranslate::T("ImpLingua", "Lingua")));
  auto* lingua = new QComboBox;
  lingua->setObjectName("velLingua");
  lingua->setFixedWidth(280);
  // Falls back to the bare language code when the list of languages has no name for the system's
  // one.
  std::string sistema = c_.LinguaSistema;
  for (const auto& [codice, nome] : VelLingua::Lingue())
    if (codice == c_.LinguaSistema) sistema = nome;
  // Entry 0 stands for the system language and the others follow in the order of Lingue().
  // CodiciLingua and IndiceLingua must use the same order, since the handler below turns an index
  // straight into a code.
  lingua->addItem(VelQ(Testi::F(WTranslate::T("LinguaSistema", "Come il sistema ({0})"), sistema)));
  for (const auto& [codice, nome] : VelLingua::Lingue()) lingua->addItem(VelQ(nome));
  // Set before the signal is connected, so showing the stored language does not count as a choice
  // by the user.
  lingua->setCurrentIndex(VelImpostazioniRegole::IndiceLingua(c_.Settings->Lingua()));
  auto* riavvia = new QPushButton(VelQ(WTranslate::T("RiavviaOra", "Riavvia ora")));
  riavvia->setObjectName("velRiavviaLingua");
  riavvia->hide();
  WAva::OnClick(riavvia, [this] {
    if (c_.Riavvia) c_.Riavvia();
  });
  // The restart button is the context of the connection, so Qt drops the connection when the
  // button is destroyed.
  connect(lingua, &QComboBox::currentIndexChanged, riavvia, [this, riavvia](int i) {
    const auto codici = VelImpostazioniRegole::CodiciLingua();
    // The box reports -1 when it has no selection; that and any index past the end fall back to
    // the first code. The list of codes must therefore not be empty.
    const std::string codice = codici[static_cast<size_t>(i >= 0 && i < static_cast<int>(codici.size()) ? i : 0)];
    c_.Settings->ImpostaLingua(codice);
    // The setting is read back after being stored and compared with the language in use, so a
    // later choice can also hide the button again.
    riavvia->setVisible(VelImpostazioniRegole::RiavvioNecessario(c_.Settings->Lingua(), c_.LinguaSistema, c_.LinguaInUso));
  });
  v->addWidget(g::Riga({lingua, riavvia}));
  v->addWidget(Nota(WTranslate::T("ImpLinguaNota", "La lingua di menu, finestre, date e numeri. Si applica al prossimo avvio.")));

  // Start at log-in.
  v->addWidget(AvvioAccesso());

  // The archive folder.
  v->addWidget(Titolo(WTranslate::T("ImpArchivio", "Cartella della posta")));
  auto* cartella = Nota(VelPaths::CartellaArchivio(*c_.Settings));
  cartella->setObjectName("velCartellaArchivio");
  v->addWidget(cartella);
  // Created before the button, whose handler needs it, but added to the page after it.
  auto* statoSposta = Nota("");
  statoSposta->setObjectName("velStatoSpostamento");
  auto* cambia = new QPushButton(VelQ(WTranslate::T("CambiaCartella", "Cambia cartella…")));
  cambia->setObjectName("velCambiaCartella");
  WAva::OnClick(cambia, [this, statoSposta] { CambiaCartella(statoSposta); });
  v->addWidget(g::Riga({cambia}));
  try {
    // A move booked earlier is still waiting in the data folder, so a page opened later shows it
    // again with its destination.
    if (const auto p = VelSpostaArchivio::InAttesa(c_.CartellaDati))
      statoSposta->setText(VelQ(WTranslate::T("SpostamentoAlProssimoAvvio", "La posta verrà spostata al prossimo avvio di Velastro.") +
                                "\n" + p->A.value_or("")));
  } catch (...) {
    // An unreadable booking shows nothing here; the start that carries it out reports it.
  }
  v->addWidget(statoSposta);

  // Imports.
  const std::string thunderbird = WTranslate::T("ImportaThunderbird", "Importa da Thunderbird…");
  v->addWidget(Titolo(g::SenzaPuntini(thunderbird)));
  auto* importaT = new QPushButton(VelQ(thunderbird));
  importaT->setObjectName("velImportaThunderbird");
  WAva::OnClick(importaT, [this] {
    // The import opens only with a mail engine and a hook to open it. The callback passed is empty
    // because this page has nothing to refresh afterwards.
    if (Posta() && c_.ApriImportThunderbird) c_.ApriImportThunderbird(this, [] {});
  });
  v->addWidget(g::Riga({importaT}));
  const std::string outlook = WTranslate::T("ImportaOutlook", "Importa da Outlook…");
  v->addWidget(Titolo(g::SenzaPuntini(outlook)));
  auto* importaO = new QPushButton(VelQ(outlook));
  importaO->setObjectName("velImportaOutlook");
  WAva::OnClick(importaO, [this] {
    if (Posta() && c_.ApriImportOutlook) c_.ApriImportOutlook(this, [] {});
  });
  v->addWidget(g::Riga({importaO}));

  // Backup and restore.
  v->addWidget(Titolo(WTranslate::T("Backup", "Backup e trasferimento su un altro computer")));
  v->addWidget(Nota(WTranslate::T(
      "BackupNota",
      "Un unico file .zip con tutta la posta, la rubrica, i calendari, le impostazioni e gli account. Le password non "
      "ci sono: restano nel deposito sicuro di questo computer; sull'altro si rimettono una volta in Impostazioni → "
      "Account.")));
  // Export and restore share this bar and the label below it. That works because the flow count
  // keeps the two from running at once.
  auto* barra = g::Barra();
  auto* statoBackup = Nota("");
  statoBackup->setObjectName("velStatoBackup");
  auto* esporta = VelUi::PulsantePrincipale(VelQ(WTranslate::T("BackupEsporta", "Esporta tutto…")), {});
  esporta->setObjectName("velBackupEsporta");
  WAva::OnClick(esporta, [this, barra, statoBackup] { EsportaTutto(barra, statoBackup); });
  auto* ripristina = new QPushButton(VelQ(WTranslate::T("BackupRipristina", "Ripristina da un backup…")));
  ripristina->setObjectName("velBackupRipristina");
  WAva::OnClick(ripristina, [this, barra, statoBackup] { RipristinaBackup(barra, statoBackup); });
  v->addWidget(g::Riga({esporta, ripristina}));
  v->addWidget(barra);
  v->addWidget(statoBackup);

  // Configuration export and import.
  const std::string esportaTesto = WTranslate::T("ImpEsporta", "Esporta la configurazione…");
  v->addWidget(Titolo(g::SenzaPuntini(esportaTesto)));
  v->addWidget(Nota(WTranslate::T(
      "ImpEsportaNota", "Impostazioni e account in un file, per un altro PC. Le password non si esportano: andranno reinserite.")));
  auto* statoConfig = Nota("");
  statoConfig->setObjectName("velStatoConfigurazione");
  auto* esportaConfig = new QPushButton(VelQ(esportaTesto));
  esportaConfig->setObjectName("velImpEsporta");
  WAva::OnClick(esportaConfig, [this, statoConfig] { EsportaConfigurazione(statoConfig); });
  auto* importaConfig = new QPushButton(VelQ(WTranslate::T("ImpImporta", "Importa una configurazione…")));
  importaConfig->setObjectName("velImpImporta");
  WAva::OnClick(importaConfig, [this, statoConfig] { ImportaConfigurazione(statoConfig); });
  v->addWidget(g::Riga({esportaConfig, importaConfig}));
  v->addWidget(statoConfig);

  // While one of these flows runs (also one started by a page built before) the others wait.
  for (auto* p : {esporta, ripristina, esportaConfig, importaConfig}) {
    pulsantiFlussi_.emplace_back(p);
    // The count belongs to the window, not to the page. It goes up before the file dialog opens,
    // so a page built while a dialog is still up starts with these buttons disabled.
    p->setEnabled(flusso_ == 0);
  }
  return pagina;
}

// Builds the check box for starting at log-in. The system is changed first and the setting follows
// only if that worked, so a refusal leaves the stored value alone and turns the box back.
QWidget* SettingsWindow::AvvioAccesso() {
  auto* w = new QWidget;
  auto* v = new QVBoxLayout(w);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(8);
  v->addWidget(Titolo(WTranslate::T("AvvioAccessoTitolo", "Avvio")));
  auto* stato = Nota(c_.Settings->AvvioAccesso() ? WTranslate::T("AvvioAccessoAcceso", "Velastro partirà al prossimo accesso.")
                                                 : std::string());
  stato->setObjectName("velStatoAvvio");
  // True while the code itself turns the box back, so that the callback can tell this from a
  // click.
  auto ritorno = std::make_shared<bool>(false);
  // An empty holder, filled after Scelta returns: the callback needs the box, but the box does not
  // exist yet when the callback is written.
  auto pc = std::make_shared<QPointer<QCheckBox>>();
  auto* c = Scelta(WTranslate::T("AvvioAccesso", "Avvia Velastro all'accesso al computer"), c_.Settings->AvvioAccesso(),
                   [this, stato, ritorno, pc](bool acceso) {
                     // Without this test, turning the box back would ask the system for the
                     // opposite change.
                     if (*ritorno) return;
                     std::string ragione;
                     // On failure ragione carries the reason, which goes both to the log and to
                     // the status text.
                     if (c_.AvvioAccesso(acceso, ragione)) {
                       c_.Settings->ImpostaAvvioAccesso(acceso);
                       stato->setText(acceso ? VelQ(WTranslate::T("AvvioAccessoAcceso", "Velastro partirà al prossimo accesso.")) : QString());
                       return;
                     }
                     VelLog::Info("avvio all'accesso non cambiato: " + ragione);
                     stato->setText(VelQ(Testi::F(
                         WTranslate::T("AvvioAccessoErrore", "Il sistema non ha permesso di cambiare l'avvio: {0}"), ragione)));
                     // Turned back once the box's own change has ended, without running this again.
                     QTimer::singleShot(0, this, [pc, ritorno, acceso] {
                       // The timer fires on a later turn of the event loop, when the page may
                       // already have been replaced. The flag is raised just around setChecked
                       // because the box signals its change before that call returns.
                       if (!*pc) return;
                       *ritorno = true;
                       (*pc)->setChecked(!acceso);
                       *ritorno = false;
                     });
                   });
  c->setObjectName("velAvvioAccesso");
  *pc = c;
  v->addWidget(c);
  v->addWidget(Nota(WTranslate::T(
      "AvvioAccessoNota",
      "Velastro si apre ridotto a icona quando entri nel tuo utente: scarica la posta e avvisa dei messaggi nuovi "
      "senza mettersi davanti. Vale solo per il tuo utente e non chiede diritti di amministratore.")));
  v->addWidget(stato);
  return w;
}

// Leads from the choice of a folder to a booked move: check and measure on the worker, ask, book,
// then offer a restart. No mail is moved here, and until the booking an exit at any step leaves
// things as they were.
void SettingsWindow::CambiaCartella(QLabel* statoGrezzo) {
  // The steps below run at later times, between dialogs and a job, so the label is held by a
  // pointer that becomes null when the page goes.
  QPointer<QLabel> stato(statoGrezzo);
  const std::string titolo = WTranslate::T("ImpArchivio", "Cartella della posta");
  c_.Scegli(this, Selettore::Cartella, titolo, {}, [this, stato](std::optional<std::string> scelta) {
    if (!scelta || scelta->empty() || !c_.Worker) return;
    // Read once and passed along the chain, so that the check, the size and the booking all refer
    // to the same current folder.
    const std::string attuale = VelPaths::CartellaArchivio(*c_.Settings);
    const std::string nuova = *scelta;
    VelLavoroUi(
        *c_.Worker, 0, this,
        [attuale, nuova](std::stop_token) -> std::pair<std::optional<std::string>, int64_t> {
          // A refusal comes back as an ordinary value: the reason in the first half and 0 in the
          // second, without measuring anything. An accepted folder gives no reason and the size of
          // the present archive, as in {none, 5000}.
          if (auto no = VelSpostaArchivio::Controlla(attuale, nuova)) return {no, 0};
          return {std::nullopt, VelSpostaArchivio::Dimensione(attuale)};
        },
        [this, stato, attuale, nuova](VelEsitoUi<std::pair<std::optional<std::string>, int64_t>> e) {
          // An exception means that the check or the measuring itself failed, unlike a refusal,
          // which is handled below. Kinds not meant for the user leave the label unchanged.
          if (e.Errore) {
            if (stato && settingswindowgenerale::DaMostrare(e.Errore))
              stato->setText(VelQ(settingswindowgenerale::Messaggio(e.Errore)));
            return;
          }
          if (e.Valore->first) {
            if (stato) stato->setText(VelQ(*e.Valore->first));
            return;
          }
          const std::string titoloSp = WTranslate::T("TitoloSpostamento", "Cartella della posta");
          const std::string domanda = Testi::F(
              WTranslate::T("CambiaCartellaDomanda",
                            "La posta ({0}) verrà spostata in:\n{1}\n\nLo spostamento avviene al riavvio di Velastro, con "
                            "l'avanzamento a schermo. Sullo stesso disco è immediato; su un altro disco i file si copiano, si "
                            "controllano e solo dopo si tolgono dalla cartella di adesso. Se qualcosa va storto la posta "
                            "resta dov'è."),
              VelAllegati::Dimensione(e.Valore->second), nuova);
          // The size and the new path are in the question because measuring ended before it was
          // asked. The job is over by now, so the worker is free while the user decides.
          VelConferma::Mostra(this, titoloSp, domanda, WTranslate::T("Sposta", "Sposta"), [this, stato, attuale, nuova, titoloSp](bool si) {
            if (!si) return;
            try {
              // Writes the booking into the data folder, the same folder where CostruisciGenerale
              // looks for one. If it throws, the reason goes to the label and no restart is
              // offered.
              VelSpostaArchivio::Prenota(c_.CartellaDati, attuale, nuova);
            } catch (const std::exception& x) {
              if (stato) stato->setText(VelQ(x.what()));
              return;
            }
            VelConferma::Scegli(this, titoloSp,
                                WTranslate::T("SpostamentoPronto", "Lo spostamento è prenotato: si fa riavviando Velastro."),
                                {WTranslate::T("RiavviaOra", "Riavvia ora"), WTranslate::T("Dopo", "Dopo"),
                                 WTranslate::T("AnnullaSpostamento", "Annulla lo spostamento")},
                                [this, stato, nuova](int scelta2) {
                                  // The answer is the position of the button in the list above: 0
                                  // restarts now, 1 waits, 2 cancels. Any other number is treated
                                  // like 1, and the booking stays.
                                  if (scelta2 == 0) {
                                    if (c_.Riavvia) c_.Riavvia();
                                  } else if (scelta2 == 2) {
                                    VelSpostaArchivio::Annulla(c_.CartellaDati);
                                    if (stato) stato->setText(VelQ(WTranslate::T("SpostamentoAnnullato", "Spostamento annullato.")));
                                  } else if (stato) {
                                    stato->setText(VelQ(WTranslate::T("SpostamentoAlProssimoAvvio",
                                                                      "La posta verrà spostata al prossimo avvio di Velastro.") +
                                                        "\n" + nuova));
                                  }
                                });
          });
        });
  });
}

// Chooses a file, then writes the backup on the worker with progress. The flow count goes up
// before the dialog opens, and each way out has to bring it down exactly once.
void SettingsWindow::EsportaTutto(QWidget* barraGrezza, QLabel* statoGrezzo) {
  VelPosta* posta = Posta();
  // The buttons are disabled during a flow, but the count is tested here as well, so a second flow
  // does not start whichever way this is called.
  if (!posta || !c_.Worker || flusso_ > 0) return;
  // The cast is unchecked: the widget must be the one made by Barra().
  QPointer<QProgressBar> barra(static_cast<QProgressBar*>(barraGrezza));
  QPointer<QLabel> stato(statoGrezzo);
  const std::string nome =
      VelImpostazioniRegole::NomeBackup(QDate::currentDate().toString("yyyy-MM-dd").toStdString());
  Flusso(+1);
  c_.Scegli(this, Selettore::Salva, WTranslate::T("BackupEsporta", "Esporta tutto…"), nome,
            [this, posta, barra, stato](std::optional<std::string> file) {
              // Cancelling the dialog ends the flow, which would otherwise keep the buttons
              // disabled.
              if (!file || file->empty()) return Flusso(-1);
              if (barra) {
                barra->setValue(0);
                barra->show();
              }
              if (stato)
                stato->setText(VelQ(WTranslate::T("BackupInCorso", "Scrivo il backup… (la sincronizzazione aspetta che finisca)")));
              // The paths are taken from the settings here, on the interface thread; the job gets
              // a copy and does not read the settings.
              const auto percorsi = VelPaths::Backup(*c_.Settings);
              const std::string destinazione = *file;
              auto vivo = vivo_;
              VelLavoroUi(
                  *c_.Worker, 0, this,
                  [posta, percorsi, destinazione, barra, vivo](std::stop_token st) {
                    // The installer waits for a backup being written.
                    VelLavoriInCorso::Biglietto biglietto(WTranslate::T("LavoroBackup", "il backup"));
                    // Measured inside the job because walking through the archive can take long.
                    // Progress needs this total from the first report on.
                    const int64_t totale = settingswindowgenerale::TotaleBackup(percorsi);
                    auto info = posta->EsportaTuttoAsync(
                        destinazione, percorsi,
                        [totale, barra, vivo, ultimo = -1](int64_t fatti) mutable {
                          // The lambda is mutable because it keeps the last value shown from one
                          // report to the next. Many small files fall within the same step of the
                          // bar, and those reports post nothing.
                          settingswindowgenerale::Riporta(barra, vivo, ultimo, VelImpostazioniRegole::Avanzamento(fatti, totale));
                        },
                        st);
                    std::error_code ec;
                    // A size that cannot be read becomes 0 and does not turn a backup already
                    // written into a failure.
                    const auto byte = std::filesystem::file_size(destinazione, ec);
                    return std::make_pair(info, ec ? int64_t{0} : static_cast<int64_t>(byte));
                  },
                  [this, barra, stato, destinazione](VelEsitoUi<std::pair<VelInfoBackup, int64_t>> e) {
                    // Comes before the tests on the widgets, since the flow has to end even if the
                    // page that started it is gone.
                    Flusso(-1);
                    if (barra) barra->hide();
                    if (!stato) return;
                    // Three outcomes: the summary, the reason of a failure worth showing, or an
                    // empty label. The last one removes the text saying that the backup is being
                    // written.
                    if (e.Valore)
                      stato->setText(VelQ(VelImpostazioniRegole::TestoBackupFatto(e.Valore->first, e.Valore->second, destinazione)));
                    else if (settingswindowgenerale::DaMostrare(e.Errore))
                      stato->setText(VelQ(Testi::BackupNonRiuscito() + " " + settingswindowgenerale::Messaggio(e.Errore)));
                    else
                      stato->clear();
                  });
            });
}

// Reads the backup's description, asks with those details, then prepares the restore on the
// worker. What is prepared takes effect at the next start. No mail engine is asked for here,
// unlike in the export.
void SettingsWindow::RipristinaBackup(QWidget* barraGrezza, QLabel* statoGrezzo) {
  if (!c_.Worker || flusso_ > 0) return;
  QPointer<QProgressBar> barra(static_cast<QProgressBar*>(barraGrezza));
  QPointer<QLabel> stato(statoGrezzo);
  const std::string pulsante = WTranslate::T("BackupRipristina", "Ripristina da un backup…");
  Flusso(+1);
  c_.Scegli(this, Selettore::Apri, pulsante, {}, [this, barra, stato, pulsante](std::optional<std::string> file) {
    if (!file || file->empty()) return Flusso(-1);
    const std::string zip = *file;
    // This first job only reads, so a file that is not a valid backup is found out before the user
    // is asked anything.
    VelLavoroUi(
        *c_.Worker, 0, this, [zip](std::stop_token) { return VelBackup::Leggi(zip); },
        [this, barra, stato, pulsante, zip](VelEsitoUi<VelInfoBackup> e) {
          // Ends the flow before the message, and the message appears only for the kinds of
          // failure meant for the user.
          if (!e.Valore) {
            Flusso(-1);
            if (stato && settingswindowgenerale::DaMostrare(e.Errore))
              stato->setText(VelQ(settingswindowgenerale::Messaggio(e.Errore)));
            return;
          }
          const std::string titolo = settingswindowgenerale::SenzaPuntini(pulsante);
          VelConferma::Mostra(
              this, titolo, VelImpostazioniRegole::TestoDomandaRipristino(*e.Valore), WTranslate::T("Ripristina", "Ripristina"),
              [this, barra, stato, titolo, zip](bool si) {
                // The flow stays counted while the question is open, so a refusal has to close it
                // too.
                if (!si) return Flusso(-1);
                if (barra) {
                  barra->setValue(0);
                  barra->show();
                }
                if (stato) stato->setText(VelQ(WTranslate::T("BackupPreparo", "Preparo il ripristino…")));
                // Copied here for the job, which runs on another thread and should not reach into
                // the window.
                const std::string dati = c_.CartellaDati;
                auto vivo = vivo_;
                VelLavoroUi(
                    *c_.Worker, 0, this,
                    [zip, dati, barra, vivo](std::stop_token st) {
                      // The ticket lives until this function returns or throws, so it covers the
                      // whole preparation.
                      VelLavoriInCorso::Biglietto biglietto(
                          WTranslate::T("LavoroRipristino", "la preparazione del ripristino"));
                      return VelBackup::PreparaRipristino(
                          zip, dati,
                          [barra, vivo, ultimo = -1](int64_t fatti, int64_t totali) mutable {
                            // Here the total comes with each report, so nothing has to be measured
                            // in advance as in the export.
                            settingswindowgenerale::Riporta(barra, vivo, ultimo, VelImpostazioniRegole::Avanzamento(fatti, totali));
                          },
                          st);
                    },
                    [this, barra, stato, titolo](VelEsitoUi<VelInfoBackup> p) {
                      // The flow ends with the preparation. The last dialog therefore needs no
                      // further call to Flusso, whichever button is chosen.
                      Flusso(-1);
                      if (barra) barra->hide();
                      if (!p.Valore) {
                        if (stato)
                          stato->setText(settingswindowgenerale::DaMostrare(p.Errore)
                                             ? VelQ(Testi::BackupNonRiuscito() + " " + settingswindowgenerale::Messaggio(p.Errore))
                                             : QString());
                        return;
                      }
                      if (stato) stato->clear();
                      VelConferma::Scegli(
                          this, titolo, WTranslate::T("BackupPronto", "Il ripristino è pronto: si completa riavviando Velastro."),
                          {WTranslate::T("RiavviaOra", "Riavvia ora"), WTranslate::T("Dopo", "Dopo"),
                           WTranslate::T("AnnullaRipristino", "Annulla il ripristino")},
                          [this, stato](int scelta) {
                            // The answer follows the order of the buttons above: 0 restarts, 2
                            // discards what was prepared. The rest leave it in place for the next
                            // start.
                            if (scelta == 0) {
                              if (c_.Riavvia) c_.Riavvia();
                            } else if (scelta == 2) {
                              // Takes the same data folder that was given to PreparaRipristino,
                              // since that is where the prepared restore belongs.
                              VelBackup::AnnullaRipristino(c_.CartellaDati);
                              if (stato) stato->setText(VelQ(WTranslate::T("RipristinoAnnullato", "Ripristino annullato.")));
                            } else if (stato) {
                              stato->setText(VelQ(WTranslate::T("RipristinoAlProssimoAvvio",
                                                                "Il ripristino si completerà al prossimo avvio di Velastro.")));
                            }
                          });
                    });
              });
        });
  });
}

// Writes the settings and the accounts to a file on the worker. It follows the pattern of the full
// backup: count up, dialog, job, count down, but without a bar because there is no progress to
// report.
void SettingsWindow::EsportaConfigurazione(QLabel* statoGrezzo) {
  VelPosta* posta = Posta();
  if (!posta || !c_.Worker || flusso_ > 0) return;
  QPointer<QLabel> stato(statoGrezzo);
  Flusso(+1);
  c_.Scegli(this, Selettore::Salva, WTranslate::T("ImpEsporta", "Esporta la configurazione…"), "velastro-config.json",
            [this, posta, stato](std::optional<std::string> file) {
              if (!file || file->empty()) return Flusso(-1);
              const std::string percorso = *file;
              // The settings are copied here, on the interface thread; the job writes the copy.
              auto copia = std::make_shared<VelSettings>(*c_.Settings);
              VelLavoroUi(
                  *c_.Worker, 0, this,
                  [posta, percorso, copia](std::stop_token) {
                    std::vector<VelAccount> account;
                    // The engine hands out its accounts through pointers; they are copied into
                    // plain values for the writer.
                    for (const auto& a : posta->Account()) account.push_back(*a);
                    VelConfigurazione::Esporta(percorso, *copia, account);
                  },
                  [this, stato](VelEsitoUi<std::monostate> e) {
                    Flusso(-1);
                    if (!stato) return;
                    // The job returns nothing, so a present value just means that it ended without
                    // an exception. Unlike in the backup, the message of any failure is shown
                    // without the filter of DaMostrare.
                    stato->setText(e.Valore ? VelQ(WTranslate::T("ImpEsportato", "Configurazione esportata."))
                                            : VelQ(settingswindowgenerale::Messaggio(e.Errore)));
                  });
            });
}

// Works in three steps: the worker reads the file, the settings are applied on the interface
// thread, and the worker then adds the accounts. The flow count stays up across both jobs.
void SettingsWindow::ImportaConfigurazione(QLabel* statoGrezzo) {
  VelPosta* posta = Posta();
  if (!posta || !c_.Worker || flusso_ > 0) return;
  QPointer<QLabel> stato(statoGrezzo);
  Flusso(+1);
  c_.Scegli(this, Selettore::Apri, WTranslate::T("ImpImporta", "Importa una configurazione…"), {},
            [this, posta, stato](std::optional<std::string> file) {
              if (!file || file->empty()) return Flusso(-1);
              const std::string percorso = *file;
              VelLavoroUi(
                  *c_.Worker, 0, this, [percorso](std::stop_token) { return VelConfigurazione::Leggi(percorso); },
                  [this, posta, stato](VelEsitoUi<VelConfigurazione::Letta> e) {
                    // Shared by the failures of reading, applying and importing. It ends the flow,
                    // so it may be called once at most, and each caller returns right after it.
                    auto fallito = [this, stato](const std::exception_ptr& x) {
                      Flusso(-1);
                      if (stato) stato->setText(VelQ(settingswindowgenerale::Messaggio(x)));
                    };
                    if (!e.Valore) return fallito(e.Errore);
                    try {
                      // The settings are optional in the file: without them this step is skipped
                      // and the accounts are still imported. Applying happens here and not in a
                      // job because the window uses the same settings object on this thread.
                      if (e.Valore->Impostazioni) VelConfigurazione::Applica(*e.Valore->Impostazioni, *c_.Settings);
                    } catch (...) {
                      // An exception leaving this callback would skip Flusso(-1) and keep the
                      // buttons disabled, so it is caught and treated like a failed job.
                      return fallito(std::current_exception());
                    }
                    // The result e ends with this callback while the second job runs later, so the
                    // accounts are moved into shared storage that the job keeps alive.
                    auto account = std::make_shared<std::vector<VelAccount>>(std::move(e.Valore->Account));
                    VelLavoroUi(
                        *c_.Worker, 0, this, [posta, account](std::stop_token) { return posta->ImportaAccount(*account); },
                        [this, stato, fallito](VelEsitoUi<int32_t> n) {
                          if (!n.Valore) return fallito(n.Errore);
                          // The success path ends the flow itself, since fallito does so only for
                          // failures.
                          Flusso(-1);
                          if (stato)
                            stato->setText(VelQ(WTranslate::P(
                                "ImpImportato", *n.Valore,
                                "Configurazione importata: {0} account aggiunto (manca la password: aprilo in "
                                "Impostazioni → Account).",
                                "Configurazione importata: {0} account aggiunti (manca la password: aprili in "
                                "Impostazioni → Account).",
                                Testi::N0(*n.Valore))));
                        });
                  });
            });
}
