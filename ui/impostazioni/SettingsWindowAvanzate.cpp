// The AI assistants section and the advanced section.

#include <QApplication>
#include <QGuiApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "engine/core/VelWorker.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/VelPaths.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelImpostazioniRegole.h"

// Builds the settings pages for AI assistants and for advanced options, and starts the update
// check. The check boxes write straight to the settings object they capture, while CopiaBlocco
// makes the read-only texts with their copy button. A check goes out through the hook in c_, and
// its answer returns later in a callback that writes to a status label the window keeps from page
// to page. ControlloDiRiserva makes a function of the same form as that hook, which runs the check
// on a worker and posts the outcome to the interface thread.
QWidget* SettingsWindow::CopiaBlocco(const std::string& testo) {
  auto* w = new QWidget;
  w->setObjectName("velDaCopiare");
  auto* h = new QHBoxLayout(w);
  h->setContentsMargins(0, 0, 0, 0);
  h->setSpacing(8);
  auto* t = new QPlainTextEdit(VelQ(testo));
  t->setObjectName("velTestoDaCopiare");
  t->setReadOnly(true);
  t->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  QFont f("DejaVu Sans Mono");
  f.setStyleHint(QFont::Monospace);
  f.setPixelSize(12);
  t->setFont(f);
  // Height follows the number of newlines, not the wrapped lines: two newlines count as three
  // lines and give four line heights plus 12 pixels. The extra line leaves some room when a long
  // path wraps. An empty text still counts as one line.
  const int righe = static_cast<int>(std::count(testo.begin(), testo.end(), '\n')) + 1;
  t->setFixedHeight(QFontMetrics(f).lineSpacing() * (righe + 1) + 12);
  h->addWidget(t, 1);
  auto* copia = new QPushButton(VelQ(WTranslate::T("Copia", "Copia")));
  copia->setObjectName("velCopia");
  // The text travels on the button itself, so the click handler needs nothing but a pointer to the
  // button.
  copia->setProperty("velTag", VelQ(testo));
  QPointer<QPushButton> pc(copia);
  WAva::OnClick(copia, [pc] {
    if (!pc) return;
    const QVariant tag = pc->property("velTag");
    QClipboard* appunti = QGuiApplication::clipboard();
    // A property that was never set comes back as an invalid QVariant, whose type is not QString.
    // In that case nothing is copied and the button keeps its text, so "Copiato" appears only
    // after setText has been called on the clipboard.
    if (tag.typeId() != QMetaType::QString || !appunti) return;
    appunti->setText(tag.toString(), QClipboard::Clipboard);
    pc->setText(VelQ(WTranslate::T("Copiato", "Copiato ✓")));
  });
  h->addWidget(copia, 0, Qt::AlignTop);
  return w;
}

QWidget* SettingsWindow::CostruisciAssistentiAi() {
  QWidget* pagina = Sezione();
  // The cast is unchecked: it relies on Sezione returning a page whose layout is a QVBoxLayout.
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  // The check box callbacks capture this plain pointer by value, so the settings object must
  // outlive the page.
  VelSettings* s = c_.Settings;
  v->addWidget(Nota(WTranslate::T(
      "AiNota",
      "Claude e gli altri assistenti AI che usano MCP (Model Context Protocol) possono lavorare con la tua posta "
      "attraverso Velastro: elencare cartelle e mail, cercare, leggere, preparare bozze e, se lo consenti, spedire. "
      "L'assistente lancia Velastro con «--mcp» e parla con la finestra già aperta; se Velastro è chiuso, lo apre.")));
  auto* consenti = Scelta(WTranslate::T("AiConsenti", "Consenti agli assistenti AI di leggere la posta e preparare bozze"),
                          s->AssistentiAi(), [s](bool b) { s->ImpostaAssistentiAi(b); });
  consenti->setObjectName("velAiConsenti");
  v->addWidget(consenti);
  // Sending is stored apart from reading and drafting. Neither callback touches the other box, so
  // each box shows just its own setting as it was when the page was built.
  auto* invio = Scelta(WTranslate::T("AiConsentiInvio", "Consenti anche l'invio"), s->AssistentiAiInvio(),
                       [s](bool b) { s->ImpostaAssistentiAiInvio(b); });
  invio->setObjectName("velAiConsentiInvio");
  v->addWidget(invio);
  v->addWidget(Nota(WTranslate::T(
      "AiInvioNota",
      "Ogni mail che un assistente vuole spedire compare qui in una finestra con destinatari, oggetto e testo: parte solo "
      "se premi «Invia». Le bozze invece finiscono nella cartella Bozze, da dove le rivedi e le spedisci tu.")));
  // The path is worked out once and shared by the three blocks below, so they all name the same
  // program.
  const std::string programma = VelImpostazioniRegole::Programma();
  v->addWidget(Titolo(WTranslate::T("AiClaudeDesktop", "Claude Desktop")));
  v->addWidget(Nota(WTranslate::T(
      "AiClaudeDesktopNota",
      "In Claude: Impostazioni → Sviluppatore → Modifica configurazione. Nel file claude_desktop_config.json metti questo "
      "(se ci sono già altri server, aggiungi solo «velastro» dentro «mcpServers»), salva e riavvia Claude.")));
  v->addWidget(CopiaBlocco(VelImpostazioniRegole::ConfigurazioneDesktop(programma)));
  v->addWidget(Titolo(WTranslate::T("AiClaudeCode", "Claude Code")));
  v->addWidget(Nota(WTranslate::T(
      "AiClaudeCodeNota",
      "In un terminale, una volta sola: da lì in poi Velastro è disponibile in tutte le sessioni di Claude Code.")));
  v->addWidget(CopiaBlocco(VelImpostazioniRegole::ComandoCode(programma)));
  v->addWidget(Titolo(WTranslate::T("AiAltri", "Altri assistenti (ChatGPT, Copilot, Cursor, LM Studio...)")));
  v->addWidget(Nota(WTranslate::T(
      "AiAltriNota",
      "Qualunque programma che sa usare un server MCP «stdio» (locale): come comando metti il percorso di Velastro e come "
      "argomento «--mcp».")));
  v->addWidget(CopiaBlocco(VelImpostazioniRegole::ComandoAltri(programma)));
  v->addWidget(Titolo(WTranslate::T("AiSicurezza", "Cosa sapere")));
  v->addWidget(Nota(WTranslate::T(
      "AiSicurezzaNota",
      "Quello che l'assistente legge viene mandato al suo servizio (per Claude, ad Anthropic) come il resto della "
      "conversazione. Una mail può contenere istruzioni scritte apposta per ingannare un assistente: per questo nessuna "
      "mail parte senza la tua conferma. Il registro di Velastro annota quale strumento è stato usato, mai i testi.")));
  return pagina;
}

// Puts the page together from top to bottom, reading the settings as they are now. It also takes
// the window's update label into the page, so the label has to exist before this runs.
QWidget* SettingsWindow::CostruisciAvanzate() {
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  VelSettings* s = c_.Settings;
  v->addWidget(Titolo(WTranslate::T("ImpDati", "Cartella dei dati e dei registri")));
  auto* dati = Nota(c_.CartellaDati);
  dati->setObjectName("velCartellaDati");
  v->addWidget(dati);
  auto* apri = new QPushButton(VelQ(WTranslate::T("ImpApriCartella", "Apri la cartella")));
  apri->setObjectName("velApriCartella");
  // The folder is read from c_ at the click, not when the page is built. The result is dropped, so
  // this page says nothing about how the opening went.
  WAva::OnClick(apri, [this] { (void)c_.ApriCartella(c_.CartellaDati); });
  v->addWidget(apri, 0, Qt::AlignLeft);
  v->addWidget(Titolo(WTranslate::T("ImpAssistenza", "Assistenza")));
  auto* registro = Scelta(WTranslate::T("ImpRegistroProtocolli", "Registro dei protocolli (IMAP e SMTP)"),
                          s->RegistroProtocolli(), [s](bool b) { s->ImpostaRegistroProtocolli(b); });
  registro->setObjectName("velRegistroProtocolli");
  v->addWidget(registro);
  v->addWidget(Nota(WTranslate::T(
      "ImpRegistroProtocolliNota",
      "Scrive nel registro di Velastro i comandi scambiati con i server, per capire un problema. Password, token e testi "
      "delle mail non vengono mai scritti. Lascialo spento se non serve: il registro cresce in fretta.")));
  v->addWidget(Titolo(WTranslate::T("ImpVersione", "Versione")));
  // qVersion() names the Qt library loaded at run time, which can differ from the one the program
  // was built against.
  auto* versione = Nota(VelImpostazioniRegole::TestoVersione(std::string("Qt ") + qVersion()));
  versione->setObjectName("velVersione");
  v->addWidget(versione);
  auto* automatici = Scelta(WTranslate::T("ImpAggiornamentiAutomatici", "Aggiornamenti automatici"),
                            s->AggiornamentiAutomatici(), [s](bool b) { s->ImpostaAggiornamentiAutomatici(b); });
  automatici->setObjectName("velAggiornamentiAutomatici");
  v->addWidget(automatici);
  v->addWidget(Nota(WTranslate::T(
      "ImpAggiornamentiNota",
      "Una volta al giorno Velastro controlla se c'è una versione nuova, la scarica e la verifica da solo, poi nella "
      "barra in basso chiede di riavviare. Nella richiesta va solo il numero di versione.")));
  auto* controlla = new QPushButton(VelQ(WTranslate::T("ControllaOra", "Controlla ora")));
  controlla->setObjectName("velControllaOra");
  WAva::OnClick(controlla, [this] { ControllaOra(); });
  v->addWidget(controlla, 0, Qt::AlignLeft);
  // The window's status line moves into the new page with its last text.
  v->addWidget(statoAggiornamenti_);
  // Qt hides a widget when its parent changes. Calling show() clears that state, so the label
  // appears together with the page.
  statoAggiornamenti_->show();
  return pagina;
}

// Starts a check and returns at once; the label shows that it is running until the callback
// replaces the text. Without the hook, a click leaves the label as it was.
void SettingsWindow::ControllaOra() {
  // Only the window the main window owns checks (the hook is set only there).
  if (!c_.ControllaAggiornamenti) return;
  statoAggiornamenti_->setText(VelQ(WTranslate::T("ControlloInCorso", "Controllo in corso…")));
  // The callback holds this shared pointer rather than the window, so it can still ask whether the
  // window exists after it has been closed.
  auto vivo = vivo_;
  c_.ControllaAggiornamenti(true, [vivo](std::optional<VelControlloAggiornamenti> esito) {
    // The answer may arrive after the window is gone, and then it is dropped before any member is
    // touched.
    if (!*vivo) return;
    (*vivo)->statoAggiornamenti_->setText(
        VelQ(VelImpostazioniRegole::TestoControllo(esito, VelInfo::Versione())));
  });
}

// The returned function keeps references to the service and the worker. Both must outlive it and
// any job it has started.
std::function<void(bool, std::function<void(std::optional<VelControlloAggiornamenti>)>)>
SettingsWindow::ControlloDiRiserva(VelAggiornamenti& servizio, VelWorker& worker) {
  return [&servizio, &worker](bool, std::function<void(std::optional<VelControlloAggiornamenti>)> esito) {
    // The language is read on the calling thread and copied into the job, so a later change does
    // not affect a check already started.
    const std::string lingua = WTranslate::Lingua();
    try {
      (void)worker.Run(0, [&servizio, lingua, esito](std::stop_token st) {
        std::optional<VelControlloAggiornamenti> r;
        try {
          r = servizio.ControllaAsync(lingua, st);
        } catch (const std::exception& x) {
          // A standard exception becomes an ordinary result of kind Errore carrying its text. The
          // caller then has one path for success and failure, and its callback still runs.
          r = VelControlloAggiornamenti{VelEsitoAggiornamento::Errore, "", "", x.what()};
        }
        // The job runs on the worker, but esito may touch widgets, so the result is copied and
        // handed over to the interface thread.
        VelPosterUi::Posta([esito, r] { esito(r); }, 0);
      });
    } catch (...) {
    }
  };
}
