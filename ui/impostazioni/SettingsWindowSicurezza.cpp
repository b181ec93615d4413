// The security section: where the program connects and keeps secrets, the two security switches,
// the OpenPGP key block and the S/MIME certificate block, the password prompt and the pickers they
// use. Every store and key-ring call runs on the job runner at priority 0; the blocks update on the
// interface thread, and a refresh started by an older page fills only that page.

#include <QCheckBox>
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WErrore.h"
#include "ui/impostazioni/SettingsWindow.h"
#include "ui/impostazioni/VelElencoRighe.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/kit/WAva.h"
#include "ui/logica/VelSicurezzaUi.h"

namespace settingswindowsicurezza {

QLabel* Intestazione(const std::string& testo) {
  auto* l = VelUi::Testo(VelQ(testo), 12.5, "VelTesto", 600);
  l->setContentsMargins(0, 6, 0, 0);
  return l;
}

// The result line: hidden while empty, red for a failure, green for a success.
void Esito(QLabel* riga, const std::optional<std::string>& testo, bool errore = true) {
  // Callers pass guarded pointers from job handlers; the line is null once its page has gone.
  if (!riga) return;
  // An import that went well returns no text, so this branch also wipes the message of the attempt
  // before it.
  if (!testo || testo->empty()) {
    riga->clear();
    riga->hide();
    return;
  }
  WAva::Stato(riga, errore ? "errore" : "riuscito");
  riga->setText(VelQ(*testo));
  riga->show();
}

QLabel* RigaEsito() {
  auto* l = VelUi::Testo({}, 12.5, nullptr);
  l->setObjectName("velEsito");
  l->setWordWrap(true);
  // Lets the user copy an error or a file path out of the line.
  l->setTextInteractionFlags(Qt::TextSelectableByMouse);
  l->hide();
  return l;
}

QWidget* FilaPulsanti(const std::vector<QWidget*>& figli) {
  auto* riga = new QWidget;
  auto* h = new QHBoxLayout(riga);
  h->setContentsMargins(0, 6, 0, 0);
  h->setSpacing(8);
  for (auto* f : figli) h->addWidget(f);
  // The stretch takes the spare width, so the buttons stay together at the leading edge.
  h->addStretch(1);
  return riga;
}

void Svuota(QLayout* l) {
  // takeAt hands over the layout item but not its widget, so the two are disposed of separately;
  // it returns null when the layout is empty, which ends the loop.
  while (QLayoutItem* i = l->takeAt(0)) {
    if (QWidget* w = i->widget()) {
      // Hidden at once, because deleteLater leaves the widget alive until the event loop runs, and
      // it would stay on screen over the new rows. The delay also lets a handler of that widget
      // finish first.
      w->hide();
      w->deleteLater();
    }
    delete i;
  }
}

// "Nome (*.a *.b)" for the pickers.
std::string Filtro(const std::string& nome, std::initializer_list<const char*> estensioni) {
  // For example the name "Certificato (.cer, .crt, .pem)" with its three endings gives
  // "Certificato (.cer, .crt, .pem) (*.cer *.crt *.pem)": the last brackets are the patterns, the
  // first ones belong to the text.
  std::string f = nome + " (";
  bool primo = true;
  for (const char* e : estensioni) {
    f += (primo ? "*" : " *") + std::string(e);
    primo = false;
  }
  return f + ")";
}

// What one refresh reads on the job runner, carried by value to the interface thread.
struct Certificati3 {
  // Indexed by the value of VelTipoCertificato: 0 the user's own, 1 the correspondents', 2 the
  // added authorities, in the order of the headings.
  std::vector<VelCertificatoVista> Tipi[3];
};

// One reading of the key ring together with the accounts, taken in a single job so the rows and
// the address box are filled from the same result.
struct Portachiavi {
  std::vector<VelChiaveVista> Chiavi;
  std::vector<VelChiaviPgp::Cambiata> Cambiate;  // keys that came for a known address, kept aside
  std::vector<std::pair<std::string, std::string>> Indirizzi;  // address and name of each enabled account
};

}  // namespace settingswindowsicurezza

// An exception pointer can only be read by throwing it again. A null pointer throws nothing and,
// like an exception not derived from std::exception, ends at the general message, so the caller
// gets a text in each case.
std::string SettingsWindow::Motivo(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return WTranslate::T("ErroreSconosciuto", "Errore sconosciuto.");
}

// Shows the prompt and returns at once; the answer comes through esito when the dialog finishes.
// Cancelling or closing gives no value, while confirming an empty box gives an empty string, and
// the caller decides whether that is acceptable. The dialog deletes itself on closing, so the
// returned pointer must not be kept beyond that.
QDialog* SettingsWindow::ChiediPassword(QWidget* proprietario, const std::string& titolo, const std::string& nota,
                                        std::function<void(std::optional<std::string>)> esito, bool nuova) {
  // The width comes to 24 + 36 + 320 = 380, which leaves room for the boxes, fixed at 320 below.
  auto* d = new VelDialogo(proprietario, VelQ(titolo), 12 * 2 + 18 * 2 + 320, 10);
  d->setObjectName("velChiediPassword");
  d->setAttribute(Qt::WA_DeleteOnClose);
  d->Corpo()->addWidget(Nota(nota));
  auto casella = [d](const char* nome) {
    auto* box = new QLineEdit;
    box->setObjectName(nome);
    box->setEchoMode(QLineEdit::Password);
    // 8226 is the code point of the bullet, shown in place of each typed character.
    box->setStyleSheet("lineedit-password-character: 8226;");
    box->setFixedWidth(320);
    d->Corpo()->addWidget(box);
    return box;
  };
  auto* box = casella("velPassword");
  // A new passphrase is typed twice: a typo would make what it protects unreadable for good.
  QLineEdit* ripeti = nullptr;
  QLabel* diverse = nullptr;
  if (nuova) {
    d->Corpo()->addWidget(Testo(WTranslate::T("RipetiPassphrase", "Scrivila di nuovo")));
    ripeti = casella("velPasswordRipeti");
    // Its place is kept while empty, so nothing moves under the pointer when it shows.
    diverse = Nota("");
    diverse->setObjectName("velPassphraseDiverse");
    diverse->setFixedSize(320, diverse->fontMetrics().lineSpacing() * 2 + 2);
    diverse->setStyleSheet(QStringLiteral("color: %1;").arg(VelTheme::Errore.name()));
    d->Corpo()->addWidget(diverse);
  }
  // Shared between the confirmation, which fills it, and the finished handler, which empties it.
  // It stays without a value when the dialog is rejected, and that is how esito learns of a
  // cancel.
  auto confermato = std::make_shared<std::optional<std::string>>();
  auto conferma = [d, box, ripeti, diverse, confermato] {
    // Without a second box there is nothing to compare. On a difference the dialog stays open, and
    // only the repetition is cleared and gets the keyboard.
    if (ripeti && ripeti->text() != box->text()) {
      diverse->setText(VelQ(WTranslate::T("PassphraseDiverse", "Le due passphrase non sono uguali: scrivile di nuovo.")));
      ripeti->clear();
      ripeti->setFocus();
      return;
    }
    *confermato = box->text().toStdString();
    // Comes after the answer is stored, because accept emits finished and the handler reads the
    // answer there.
    d->accept();
  };
  auto* annulla = d->Pulsante(VelQ(WTranslate::T("Annulla", "Annulla")), [d] { d->reject(); });
  auto* ok = VelUi::PulsantePrincipale(VelQ(WTranslate::T("ConfermaPassword", "OK")), conferma);
  // Enter belongs to the boxes, connected below. An auto-default button would be pressed by it
  // too, and Enter in the first of two boxes would confirm instead of moving on.
  ok->setAutoDefault(false);
  d->Corpo()->addWidget(d->Pulsanti({annulla, ok}));
  if (ripeti) {
    // With two boxes Enter first leads to the repetition, and only there confirms.
    QObject::connect(box, &QLineEdit::returnPressed, d, [ripeti] { ripeti->setFocus(); });
    QObject::connect(ripeti, &QLineEdit::returnPressed, d, conferma);
  } else {
    QObject::connect(box, &QLineEdit::returnPressed, d, conferma);
  }
  // finished is emitted for both accept and reject, so this one handler clears the boxes and
  // reports the answer in either case.
  QObject::connect(d, &QDialog::finished, d, [box, ripeti, confermato, esito = std::move(esito)](int) {
    // The typed text leaves the window at once.
    box->clear();
    if (ripeti) ripeti->clear();
    auto t = std::move(*confermato);
    // Moving out of an optional leaves it holding a moved-from string, so it is emptied
    // explicitly. This happens before esito, which may open a further dialog or a picker.
    confermato->reset();
    if (esito) esito(std::move(t));
  });
  d->Apri();
  box->setFocus();
  // Asked for a second time once the event loop runs, after the events that opening the dialog has
  // queued. With the box as context the call is dropped if the box is gone by then.
  QTimer::singleShot(0, box, [box] { box->setFocus(); });
  return d;
}

// Puts the page together from fixed notes, the two switches and the two blocks. The blocks return
// at once with an empty list and fill it when their first job ends; the switches write straight to
// the settings and need no rebuild.
QWidget* SettingsWindow::CostruisciSicurezza() {
  QWidget* pagina = Sezione();
  auto* v = static_cast<QVBoxLayout*>(pagina->layout());
  VelSettings* s = c_.Settings;
  v->addWidget(Nota(WTranslate::T(
      "ImpSicurezzaNota",
      "Velastro non manda dati a nessuno: si collega solo ai server dei tuoi account, ai calendari che colleghi e, se lo "
      "chiedi, alle immagini delle mail. Password e token sono nel deposito sicuro del sistema.")));
  v->addWidget(Titolo(WTranslate::T("ImpDeposito", "Deposito delle password")));
  v->addWidget(Nota(WTranslate::T("DepositoLinux", "Portachiavi del desktop (libsecret) o file cifrato")));
  v->addWidget(Titolo(WTranslate::T("ImpChiaviPgp", "Chiavi OpenPGP (firma e cifratura)")));
  v->addWidget(Nota(WTranslate::T(
      "ImpChiaviPgpNota",
      "La tua chiave firma i messaggi e apre quelli cifrati per te; con le chiavi dei corrispondenti cifri per loro. "
      "Velastro la crea in un attimo e la tiene nel deposito sicuro: nessuna passphrase da ricordare. Funziona con "
      "GnuPG, Thunderbird, ProtonMail, Mailvelope.")));
  v->addWidget(ChiaviPgp());
  auto* autocrypt = Scelta(WTranslate::T("ImpAutocrypt", "Allega la mia chiave pubblica ai messaggi (Autocrypt)"),
                           s->Autocrypt(), [s](bool b) { s->ImpostaAutocrypt(b); });
  autocrypt->setObjectName("velAutocrypt");
  v->addWidget(autocrypt);
  v->addWidget(Titolo(WTranslate::T("ImpCertificati", "Certificati S/MIME (firma e cifratura)")));
  v->addWidget(Nota(WTranslate::T("ImpCertificatiNota",
                                  "Il tuo certificato (.p12 / .pfx, anche quello di firma digitale) firma i messaggi e apre "
                                  "quelli cifrati per te. La chiave privata resta nel deposito sicuro del sistema.")));
  v->addWidget(Certificati());
  auto* firma = Scelta(WTranslate::T("ImpFirmaSempre", "Firma sempre i messaggi (quando l'account ha un certificato)"),
                       s->FirmaSempre(), [s](bool b) { s->ImpostaFirmaSempre(b); });
  firma->setObjectName("velFirmaSempre");
  v->addWidget(firma);
  v->addWidget(Titolo(WTranslate::T("ImpMittentiFidati", "Mittenti fidati (immagini remote sempre mostrate)")));
  auto* lettura = new QPushButton(VelQ(WTranslate::T("ImpLettura", "Lettura") + "…"));
  lettura->setObjectName("velVaiLettura");
  WAva::OnClick(lettura, [this] {
    // The list follows the section (its row change shows the page).
    const auto& sezioni = Testi::Sezioni();
    // Looked up by its identifier, so the button still works if the sections change order. Without
    // a match the current section stays.
    for (size_t i = 0; i < sezioni.size(); ++i)
      if (sezioni[i] == "Lettura") elenco_->setCurrentRow(static_cast<int>(i));
  });
  v->addWidget(lettura, 0, Qt::AlignLeading);
  return pagina;
}

// ---- S/MIME certificates ----

QWidget* SettingsWindow::Certificati() {
  namespace z = settingswindowsicurezza;
  // The block is a list container, three import buttons and a result line. Each import runs as a
  // job, shows its outcome on the line and then calls the refresh, which reads the store again and
  // rebuilds the rows; rows are not edited in place.
  auto* blocco = new QWidget;
  blocco->setObjectName("velCertificati");
  auto* v = new QVBoxLayout(blocco);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  auto* lista = new QWidget;
  lista->setObjectName("velElencoCertificati");
  auto* lv = new QVBoxLayout(lista);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(4);
  v->addWidget(lista);
  auto* mio = new QPushButton(VelQ(WTranslate::T("ImportaCertificato", "Importa il tuo certificato…")));
  mio->setObjectName("velImportaCertificato");
  auto* corrispondente = new QPushButton(
      VelQ(WTranslate::T("ImportaCertificatoCorrispondente", "Aggiungi certificato di un corrispondente…")));
  corrispondente->setObjectName("velImportaCorrispondente");
  auto* autorita = new QPushButton(VelQ(WTranslate::T("AggiungiAutorita", "Aggiungi autorità fidata…")));
  autorita->setObjectName("velAggiungiAutorita");
  v->addWidget(z::FilaPulsanti({mio, corrispondente, autorita}));
  auto* esito = z::RigaEsito();
  v->addWidget(esito);

  // Jobs, pickers and prompts can end after the page has been replaced; these pointers turn null
  // then and the handlers stop.
  QPointer<QWidget> pl(lista);
  QPointer<QLabel> pe(esito);
  // The refresh, shared by the buttons and the rows it builds.
  auto aggiorna = std::make_shared<std::function<void()>>();
  // Refreshes may end out of order on the job runner: only the latest fills the list.
  auto ultima = std::make_shared<int>(0);
  *aggiorna = [this, pl, ultima, aggiorna = std::weak_ptr<std::function<void()>>(aggiorna)] {
    // The refresh holds itself through a weak pointer only: a strong one inside its own closure
    // would be a cycle, and it would never be freed.
    if (!pl) return;
    // Emptied as soon as a refresh starts, so the old rows cannot be clicked while the job is
    // reading.
    z::Svuota(pl->layout());
    VelPosta* posta = Posta();
    if (!posta || !c_.Worker) return;
    // Each refresh takes the next number. If refresh 1 ends after refresh 2 has started, it finds
    // ultima at 2, differs from it and is dropped.
    const int questa = ++*ultima;
    VelLavoroUi(
        *c_.Worker, 0, pl,
        [posta](std::stop_token) {
          z::Certificati3 r;
          // Without a store the three lists stay empty and the page shows each heading with its
          // "none" line.
          if (auto* n = posta->Certificati().Negozio())
            for (int t = 0; t < 3; ++t) r.Tipi[t] = n->Elenco(static_cast<VelTipoCertificato>(t));
          return r;
        },
        [this, pl, aggiorna, ultima, questa](VelEsitoUi<z::Certificati3> e) {
          // The lock fails once the buttons holding the refresh have gone. When the job failed
          // there is no value either, and the list remains as the start of the refresh left it,
          // empty.
          auto rifai = aggiorna.lock();
          if (!pl || !e.Valore || !rifai || questa != *ultima) return;
          auto* l = static_cast<QVBoxLayout*>(pl->layout());
          z::Svuota(l);
          const std::string intestazioni[3] = {
              WTranslate::T("CertificatiMiei", "I tuoi certificati"),
              WTranslate::T("CertificatiCorrispondenti", "Certificati dei corrispondenti (presi dalle loro mail firmate)"),
              WTranslate::T("CertificatiAutorita", "Autorità fidate in più (oltre a quelle del sistema)")};
          // One clock reading for all rows, so the dimming and the text of a row judge expiry by
          // the same instant.
          const int64_t adesso = WDataOra::Adesso().Ticks;
          for (int t = 0; t < 3; ++t) {
            l->addWidget(z::Intestazione(intestazioni[t]));
            const auto& righe = e.Valore->Tipi[t];
            if (righe.empty()) {
              auto* n = Nota(WTranslate::T("NessunCertificato", "Nessuno."));
              n->setObjectName("velNessuno");
              l->addWidget(n);
            }
            for (const auto& c : righe) {
              auto* riga = new QWidget;
              riga->setObjectName(VelQ("velCertificato" + c.Impronta));
              auto* h = new QHBoxLayout(riga);
              h->setContentsMargins(0, 0, 0, 0);
              // An expired certificate stays listed and can be removed; it is only drawn in the
              // dimmer colour.
              const bool scaduto = VelSicurezzaUi::Scaduto(c.Scadenza, adesso);
              auto* testo = VelUi::Testo(VelQ(VelSicurezzaUi::RigaCertificato(c, adesso)), 12.5,
                                         scaduto ? "VelTestoTenue" : "VelTesto");
              testo->setObjectName("velTesto");
              testo->setWordWrap(true);
              h->addWidget(testo, 1, Qt::AlignVCenter);
              auto* rimuovi = new QPushButton(VelQ(WTranslate::T("Rimuovi", "Rimuovi")));
              rimuovi->setObjectName("velRimuovi");
              // The handler outlives this loop, so it takes copies of the fingerprint and the
              // kind, not a reference to the certificate.
              const std::string impronta = c.Impronta;
              const bool proprio = t == 0;
              // The row keeps the refresh weakly: it is created by the refresh and must not
              // prolong its life.
              WAva::OnClick(rimuovi, [this, impronta, proprio, rifai = std::weak_ptr(rifai), pl] {
                // Kept as a closure because it runs either straight away or after the question.
                // The mail engine and the worker are asked for again here, as time has passed
                // since the row was built.
                auto togli = [this, impronta, rifai, pl] {
                  VelPosta* p = Posta();
                  if (!p || !c_.Worker || !pl) return;
                  VelLavoroUi(
                      *c_.Worker, 0, pl,
                      [p, impronta](std::stop_token) {
                        if (auto* n = p->Certificati().Negozio()) n->Elimina(impronta);
                      },
                      [rifai](VelEsitoUi<std::monostate>) {
                        // Runs whether the removal went well or not, so the list shows what the
                        // store really holds afterwards.
                        if (auto f = rifai.lock()) (*f)();
                      });
                };
                if (!proprio) return togli();
                // An own certificate carries its private key: mail encrypted for it needs it.
                VelConferma::Mostra(this, WTranslate::T("Rimuovi", "Rimuovi"),
                                    WTranslate::T("EliminaCertificatoProprio",
                                                  "Togliere il tuo certificato? Le mail cifrate per lui non si potranno "
                                                  "più aprire, se non ne hai una copia."),
                                    WTranslate::T("Rimuovi", "Rimuovi"), [togli](bool si) {
                                      if (si) togli();
                                    });
              });
              h->addWidget(rimuovi, 0, Qt::AlignVCenter);
              l->addWidget(riga);
            }
          }
          // The rows have just been created, so the tab order is put right again once they are all
          // in place.
          VelElencoRighe::OrdinaTab(pagina_);
        });
  };
  // The refresh lives as long as the block's buttons hold it.
  auto importa = [this, pe, aggiorna](std::function<std::optional<std::string>(VelCertificati&)> chiamata) {
    VelPosta* posta = Posta();
    if (!posta || !c_.Worker || !pe) return;
    VelLavoroUi(
        *c_.Worker, 0, pe,
        [posta, chiamata](std::stop_token) -> std::optional<std::string> {
          auto* n = posta->Certificati().Negozio();
          // A missing store is reported as an error text, in the same form the import itself uses.
          if (!n) return WTranslate::T("ErroreSconosciuto", "Errore sconosciuto.");
          return chiamata(*n);
        },
        [pe, aggiorna](VelEsitoUi<std::optional<std::string>> e) {
          // Three outcomes: no text hides the line, a text is shown as the error, and an exception
          // is turned into a text by Motivo. The refresh follows in all three, so a success is
          // seen from the new row and not from a message.
          z::Esito(pe, e.Valore ? *e.Valore : std::optional<std::string>(Motivo(e.Errore)));
          (*aggiorna)();
        });
  };
  // The steps run in a chain of callbacks: pick the file, ask its password, start the job.
  // Cancelling either of the first two ends the chain without a message.
  WAva::OnClick(mio, [this, importa] {
    if (!Posta()) return;
    const std::string titolo = WTranslate::T("ImportaCertificato", "Importa il tuo certificato…");
    c_.Scegli(this, Selettore::Apri, titolo,
              z::Filtro(WTranslate::T("FiltroCertificatoPersonale", "Certificato con chiave (.p12, .pfx)"), {".p12", ".pfx"}),
              [v = vivo_, importa](std::optional<std::string> file) {
                // The picker may answer after the window has closed; the window is needed here as
                // the owner of the password prompt.
                if (!file || !*v) return;
                ChiediPassword(*v, WTranslate::T("PasswordCertificato", "Password del certificato"),
                               WTranslate::T("PasswordCertificatoNota", "La password con cui è stato esportato il file .p12 / .pfx."),
                               [importa, file = *file](std::optional<std::string> password) {
                                 // Only a cancel stops here. An empty password goes on to the
                                 // import, since a file can be exported with one.
                                 if (!password) return;
                                 importa([file, password = std::move(*password)](VelCertificati& n) {
                                   return n.ImportaPersonale(file, password);
                                 });
                               });
              });
  });
  // Both kinds of public certificate need no password and differ only in the type stored with
  // them; the button's own text serves as the picker's title.
  auto pubblico = [this, importa](QPushButton* b, VelTipoCertificato tipo) {
    WAva::OnClick(b, [this, b, tipo, importa] {
      if (!Posta()) return;
      c_.Scegli(this, Selettore::Apri, b->text().toStdString(),
                z::Filtro(WTranslate::T("FiltroCertificato", "Certificato (.cer, .crt, .pem)"), {".cer", ".crt", ".pem"}),
                [importa, tipo](std::optional<std::string> file) {
                  if (!file) return;
                  importa([file = *file, tipo](VelCertificati& n) { return n.ImportaPubblico(file, tipo); });
                });
    });
  };
  pubblico(corrispondente, VelTipoCertificato::Corrispondente);
  pubblico(autorita, VelTipoCertificato::Autorita);
  (*aggiorna)();
  return blocco;
}

// ---- OpenPGP keys ----

QWidget* SettingsWindow::ChiaviPgp() {
  namespace z = settingswindowsicurezza;
  // The block has the shape of the certificate one, plus the address box used to create a key. The
  // key-ring calls go through lavoro, and the handlers that change the ring end by calling the
  // refresh, which refills both the list and the address box.
  auto* blocco = new QWidget;
  blocco->setObjectName("velChiaviPgp");
  auto* v = new QVBoxLayout(blocco);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(6);
  auto* lista = new QWidget;
  lista->setObjectName("velElencoChiavi");
  auto* lv = new QVBoxLayout(lista);
  lv->setContentsMargins(0, 0, 0, 0);
  lv->setSpacing(4);
  v->addWidget(lista);
  auto* indirizzi = new QComboBox;
  indirizzi->setObjectName("velIndirizzoChiave");
  indirizzi->setMinimumWidth(260);
  auto* crea = new QPushButton(VelQ(WTranslate::T("CreaChiave", "Crea la mia chiave")));
  crea->setObjectName("velCreaChiave");
  auto* importa = new QPushButton(VelQ(WTranslate::T("ImportaChiave", "Importa chiave…")));
  importa->setObjectName("velImportaChiave");
  v->addWidget(z::FilaPulsanti({indirizzi, crea, importa}));
  auto* esito = z::RigaEsito();
  v->addWidget(esito);

  QPointer<QWidget> pl(lista);
  QPointer<QLabel> pe(esito);
  QPointer<QComboBox> pi(indirizzi);
  // The enabled accounts' addresses and names, as the last refresh read them.
  auto conti = std::make_shared<std::vector<std::pair<std::string, std::string>>>();
  auto aggiorna = std::make_shared<std::function<void()>>();
  // Runs a key-ring call on the job runner and hands its outcome back to this block.
  auto lavoro = [this, pe](auto chiamata, auto poi) {
    VelPosta* posta = Posta();
    if (!posta || !c_.Worker || !pe) return;
    VelLavoroUi(
        *c_.Worker, 0, pe,
        [posta, chiamata](std::stop_token) {
          auto* n = posta->ChiaviPgp().Negozio();
          // The result can be of any type and has no place for an error text, so a missing store
          // is thrown and reaches poi as its Errore.
          if (!n) throw WErrore(WTranslate::T("ErroreSconosciuto", "Errore sconosciuto."));
          return chiamata(*n);
        },
        std::function(poi));
  };
  // The number of the latest refresh; an earlier one that ends late is dropped, as in the
  // certificate block.
  auto ultima = std::make_shared<int>(0);
  // The list that had the keyboard before a refresh, to give it back to once rebuilt.
  auto ripresa = std::make_shared<QString>();
  *aggiorna = [this, pl, pi, conti, lavoro, pe, ultima, ripresa, w = std::weak_ptr<std::function<void()>>(aggiorna)] {
    if (!pl) return;
    // Matters only when the keyboard is inside the rows about to be removed. A refresh started
    // while an earlier one is still running finds it in the address box, skips this part and so
    // keeps the name already remembered.
    if (QWidget* f = QApplication::focusWidget(); f && pl->isAncestorOf(f)) {
      // Climbs from the focused control towards the container and remembers the name of the item
      // view it passes. A control in a changed-key row has no such view above it, so nothing is
      // remembered for it.
      for (QWidget* x = f; x && x != pl; x = x->parentWidget())
        if (dynamic_cast<VelElencoRighe*>(x)) *ripresa = x->objectName();
      // Away before the rows go: a hidden control with the keyboard would take it out of the window.
      if (pi) pi->setFocus(Qt::OtherFocusReason);
    }
    z::Svuota(pl->layout());
    const int questa = ++*ultima;
    // The engine pointer captured here can be used without a test in the job: lavoro starts the
    // job only after finding the engine itself.
    lavoro(
        [posta = Posta()](VelChiaviPgp& n) {
          z::Portachiavi r;
          r.Chiavi = n.Elenco();
          r.Cambiate = n.DaConfermare();
          // Disabled accounts are left out, so no key can be created here for their addresses.
          for (const auto& a : posta->Account())
            if (a && a->Attivo) r.Indirizzi.emplace_back(a->Indirizzo, a->Nome);
          return r;
        },
        [this, pl, pi, pe, conti, lavoro, w, ultima, questa, ripresa](VelEsitoUi<z::Portachiavi> e) {
          // Locked only as a test that the block still exists; the rows below take the weak
          // pointer, not this one.
          auto rifai = w.lock();
          if (!pl || !pi || !e.Valore || !rifai || questa != *ultima) return;
          *conti = e.Valore->Indirizzi;
          // Filled in the same order as the address box, so the index returned by
          // IndirizzoProposto is valid for both.
          std::vector<std::string> soli;
          pi->clear();
          for (const auto& [indirizzo, nome] : *conti) {
            soli.push_back(indirizzo);
            pi->addItem(VelQ(indirizzo));
          }
          const auto proposto = VelSicurezzaUi::IndirizzoProposto(soli, e.Valore->Chiavi);
          // -1 leaves the box without a choice, and the create button then does nothing.
          pi->setCurrentIndex(proposto ? static_cast<int>(*proposto) : -1);
          auto* l = static_cast<QVBoxLayout*>(pl->layout());
          z::Svuota(l);
          const int64_t adesso = WDataOra::Adesso().Ticks;
          // Moved only after the proposal above has read the keys. The vector is shared because
          // the item views build their rows later, long after this handler has returned; the
          // changed keys in e stay where they are and are read below.
          auto chiavi = std::make_shared<std::vector<VelChiaveVista>>(std::move(e.Valore->Chiavi));
          // Builds the row of one key; each heading's keys are one item view, with only the current
          // row a widget.
          auto costruisci = [this, lavoro, pe, w, adesso](const VelChiaveVista& k) -> QWidget* {
              auto* voce = new QWidget;
              // Must equal the name the item view computes for the same key further down.
              voce->setObjectName(VelQ("velChiave" + k.Impronta));
              auto* kv = new QVBoxLayout(voce);
              kv->setContentsMargins(0, 2, 0, 6);
              kv->setSpacing(1);
              auto* descrizione = VelUi::Testo(VelQ(VelSicurezzaUi::RigaChiave(k, adesso)), 12.5, "VelTesto");
              descrizione->setObjectName("velTesto");
              // One line: every row of the list has the same height; the whole line is its tip.
              descrizione->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
              descrizione->setToolTip(descrizione->text());
              kv->addWidget(descrizione);
              auto* impronta = VelUi::Testo(VelQ(VelSicurezzaUi::RigaImpronta(k)), 11.5, "VelTestoTenue");
              impronta->setObjectName("velImpronta");
              QFont mono = impronta->font();
              // The first family installed is used; the style hint asks for some fixed-width font
              // when none is there, so that the digits of fingerprints line up.
              mono.setFamilies({"Consolas", "Menlo", "DejaVu Sans Mono", "monospace"});
              mono.setStyleHint(QFont::Monospace);
              impronta->setFont(mono);
              impronta->setTextInteractionFlags(Qt::TextSelectableByMouse);
              // As with the description, a long fingerprint must not widen the page.
              impronta->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
              kv->addWidget(impronta);
              auto* esporta = new QPushButton(VelQ(WTranslate::T("EsportaChiave", "Esporta pubblica…")));
              esporta->setObjectName("velEsporta");
              // The order in this vector is the order on screen: export, then the backup for an
              // own key, then remove.
              std::vector<QWidget*> pulsanti{esporta};
              // A copy, as the row's handlers run after the reference k has gone out of use.
              const std::string fp = k.Impronta;
              WAva::OnClick(esporta, [this, fp, nome = VelSicurezzaUi::NomeFile(k, ".asc"), lavoro, pe] {
                c_.Scegli(this, Selettore::Salva, WTranslate::T("EsportaChiave", "Esporta pubblica…"), nome,
                          [fp, lavoro, pe](std::optional<std::string> file) {
                            if (!file) return;
                            // True is shown in green with the path. False means the key is no
                            // longer in the ring, and an exception brings its own reason; both are
                            // shown in red.
                            lavoro([fp, file = *file](VelChiaviPgp& n) { return n.SalvaPubblica(fp, file); },
                                   [pe, file = *file](VelEsitoUi<bool> scritta) {
                                     // A failed write never looks like success.
                                     if (scritta.Valore && *scritta.Valore)
                                       z::Esito(pe, Testi::F(WTranslate::T("ChiaveEsportata", "Chiave pubblica scritta in {0}."), file), false);
                                     else
                                       z::Esito(pe, Testi::F(WTranslate::T("ChiaveNonScritta", "Il file non è stato scritto: {0}"),
                                                             scritta.Valore ? WTranslate::T("ChiaveNonDisponibile",
                                                                                      "la chiave non è più nel portachiavi.")
                                                                      : Motivo(scritta.Errore)));
                                   });
                          });
              });
              // A backup holds the secret part, which exists only for the user's own keys.
              if (k.Propria) {
                auto* copia = new QPushButton(VelQ(WTranslate::T("CopiaChiave", "Copia di sicurezza…")));
                copia->setObjectName("velCopia");
                pulsanti.push_back(copia);
                WAva::OnClick(copia, [this, fp, nome = VelSicurezzaUi::NomeFile(k, "-segreta.asc"), lavoro, pe] {
                  // The passphrase is asked before the file, so cancelling it leaves no file
                  // chosen for nothing. The last argument, true, makes the prompt ask for it
                  // twice, because this passphrase is new.
                  ChiediPassword(
                      this, WTranslate::T("PassphraseCopia", "Passphrase per la copia"),
                      WTranslate::T("PassphraseCopiaNota", "Scegline una lunga: servirà per rimettere la chiave in Velastro o "
                                                           "in un altro programma. Velastro non la conserva."),
                      [v = vivo_, fp, nome, lavoro, pe](std::optional<std::string> passphrase) {
                        // An empty passphrase ends the backup like a cancel, so no copy is written
                        // without one.
                        if (!passphrase || passphrase->empty() || !*v) return;
                        (*v)->c_.Scegli(
                            *v, Selettore::Salva, WTranslate::T("CopiaChiave", "Copia di sicurezza…"), nome,
                            [fp, lavoro, pe, passphrase = std::move(*passphrase)](std::optional<std::string> file) {
                              if (!file) return;
                              // The same three outcomes as the public export, but false here can
                              // also mean that the passphrase of the key is missing from the
                              // store.
                              lavoro([fp, passphrase, file = *file](VelChiaviPgp& n) { return n.SalvaCopia(fp, passphrase, file); },
                                     [pe, file = *file](VelEsitoUi<bool> scritta) {
                                       if (scritta.Valore && *scritta.Valore)
                                         z::Esito(pe, Testi::F(WTranslate::T("CopiaScritta", "Copia di sicurezza scritta in {0}."), file), false);
                                       else
                                         z::Esito(pe, Testi::F(WTranslate::T("ChiaveNonScritta", "Il file non è stato scritto: {0}"),
                                                               scritta.Valore ? WTranslate::T("CopiaNonDisponibile",
                                                                                        "la chiave o la sua passphrase non sono più nel deposito.")
                                                                        : Motivo(scritta.Errore)));
                                     });
                            });
                      },
                      true);
                });
              }
              auto* rimuovi = new QPushButton(VelQ(WTranslate::T("Rimuovi", "Rimuovi")));
              rimuovi->setObjectName("velRimuovi");
              pulsanti.push_back(rimuovi);
              // Whether the key is the user's own is copied now, since it decides at the click
              // whether to ask first.
              WAva::OnClick(rimuovi, [this, fp, propria = k.Propria, lavoro, w] {
                auto togli = [fp, lavoro, w] {
                  lavoro(
                      [fp](VelChiaviPgp& n) {
                        n.Elimina(fp);
                        // The value carries no meaning: the call must return something for lavoro,
                        // and the handler refreshes without looking at it.
                        return true;
                      },
                      [w](VelEsitoUi<bool>) {
                        if (auto f = w.lock()) (*f)();
                      });
                };
                // A correspondent's key is removed without a question; nothing encrypted for the
                // user depends on it.
                if (!propria) return togli();
                VelConferma::Mostra(this, WTranslate::T("Rimuovi", "Rimuovi"),
                                    WTranslate::T("EliminaChiavePropria",
                                                  "Togliere la tua chiave? Le mail cifrate per lei non si potranno più aprire, "
                                                  "se non ne hai una copia."),
                                    WTranslate::T("Rimuovi", "Rimuovi"), [togli](bool si) {
                                      if (si) togli();
                                    });
              });
              auto* fila = new QWidget;
              auto* fh = new QHBoxLayout(fila);
              fh->setContentsMargins(0, 4, 0, 0);
              fh->setSpacing(6);
              for (auto* p : pulsanti) fh->addWidget(p);
              fh->addStretch(1);
              kv->addWidget(fila);
              return voce;
          };
          // Keys that came for an address whose key is known: shown first, with both fingerprints,
          // until the user takes the new one or keeps the old one.
          if (!e.Valore->Cambiate.empty()) {
            l->addWidget(z::Intestazione(WTranslate::T("ChiaviCambiate", "Chiavi cambiate da controllare")));
            // The rows of this part are plain widgets and not an item view, so each one is built
            // in full here.
            for (const auto& c : e.Valore->Cambiate) {
              auto* voce = new QWidget;
              voce->setObjectName(VelQ("velCambiata" + c.Indirizzo));
              auto* cv = new QVBoxLayout(voce);
              cv->setContentsMargins(0, 2, 0, 6);
              cv->setSpacing(1);
              auto* testo = VelUi::Testo(
                  VelQ(Testi::F(WTranslate::T("ChiaveCambiataPer",
                                              "{0}: è arrivata una chiave diversa da quella in uso. Non viene usata "
                                              "finché non la accetti: prima confronta l'impronta con il mittente."),
                                c.Indirizzo)),
                  12.5, "VelTesto");
              testo->setObjectName("velTesto");
              testo->setWordWrap(true);
              cv->addWidget(testo);
              // Both fingerprints go through the same formatting by way of a temporary key holding
              // nothing else, so the two lines can be compared group by group.
              auto impronta = [](const std::string& etichetta, const std::string& f) {
                VelChiaveVista k;
                k.Impronta = f;
                auto* x = VelUi::Testo(VelQ(etichetta + " " + k.ImprontaLeggibile()), 11.5, "VelTestoTenue");
                QFont mono = x->font();
                mono.setFamilies({"Consolas", "Menlo", "DejaVu Sans Mono", "monospace"});
                mono.setStyleHint(QFont::Monospace);
                x->setFont(mono);
                x->setTextInteractionFlags(Qt::TextSelectableByMouse);
                return x;
              };
              auto* prima = impronta(WTranslate::T("ImprontaInUso", "in uso:"), c.Prima);
              prima->setObjectName("velImprontaPrima");
              cv->addWidget(prima);
              auto* nuova = impronta(WTranslate::T("ImprontaNuova", "nuova:"), c.Nuova);
              nuova->setObjectName("velImprontaNuova");
              cv->addWidget(nuova);
              auto* accetta = new QPushButton(VelQ(WTranslate::T("AccettaChiaveNuova", "Usa la nuova")));
              accetta->setObjectName("velAccettaChiave");
              auto* rifiuta = new QPushButton(VelQ(WTranslate::T("TieniChiavePrima", "Tieni quella in uso")));
              rifiuta->setObjectName("velRifiutaChiave");
              // One handler serves both buttons; the flag of the pair is copied into it and tells
              // the job which way to go.
              for (auto [pulsante, si] : {std::pair{accetta, true}, std::pair{rifiuta, false}})
                WAva::OnClick(pulsante, [lavoro, w, indirizzo = c.Indirizzo, usaNuova = si] {
                  lavoro(
                      [indirizzo, usaNuova](VelChiaviPgp& n) {
                        // Both paths have to return bool for the job to have one result type. The
                        // value is not shown: the refresh that follows reads again which keys are
                        // still waiting.
                        if (usaNuova) return n.AccettaCambiata(indirizzo);
                        n.RifiutaCambiata(indirizzo);
                        return true;
                      },
                      [w](VelEsitoUi<bool>) {
                        if (auto f = w.lock()) (*f)();
                      });
                });
              auto* fila = new QWidget;
              auto* fh = new QHBoxLayout(fila);
              fh->setContentsMargins(0, 4, 0, 0);
              fh->setSpacing(6);
              fh->addWidget(accetta);
              fh->addWidget(rifiuta);
              fh->addStretch(1);
              cv->addWidget(fila);
              l->addWidget(voce);
            }
          }
          // Two passes over the same keys, the user's own first; a heading appears even when its
          // pass finds none.
          for (const bool proprie : {true, false}) {
            l->addWidget(z::Intestazione(proprie ? WTranslate::T("ChiaviMie", "Le tue chiavi")
                                                 : WTranslate::T("ChiaviAltri", "Chiavi dei corrispondenti")));
            // Row numbers of this heading mapped to places in chiavi. With the keys own, other,
            // own the first pass gives {0, 2}, so its row 1 is key 2, and the second pass gives
            // {1}.
            auto quali = std::make_shared<std::vector<size_t>>();
            for (size_t i = 0; i < chiavi->size(); ++i)
              if ((*chiavi)[i].Propria == proprie) quali->push_back(i);
            const bool qualcuna = !quali->empty();
            if (qualcuna) {
              // The three functions hold chiavi and quali by shared pointer, which keeps both
              // alive as long as the view may ask for a row. The row text uses the clock reading
              // of this refresh, like the built row.
              auto* elenco = new VelElencoRighe(
                  static_cast<int>(quali->size()),
                  [chiavi, quali, costruisci](int i) { return costruisci((*chiavi)[(*quali)[static_cast<size_t>(i)]]); },
                  [chiavi, quali](int i) { return VelQ("velChiave" + (*chiavi)[(*quali)[static_cast<size_t>(i)]].Impronta); },
                  [chiavi, quali, adesso](int i) {
                    return VelQ(VelSicurezzaUi::RigaChiave((*chiavi)[(*quali)[static_cast<size_t>(i)]], adesso));
                  });
              elenco->setObjectName(proprie ? "velChiaviMie" : "velChiaviAltri");
              // Tied to the object names given to the buttons in costruisci; Delete on an own key
              // therefore goes through the same question as a click.
              elenco->Tasto(Qt::Key_Return, "velEsporta");
              elenco->Tasto(Qt::Key_Delete, "velRimuovi");
              l->addWidget(elenco);
            }
            if (!qualcuna) {
              auto* n = Nota(WTranslate::T("NessunCertificato", "Nessuno."));
              n->setObjectName("velNessuno");
              l->addWidget(n);
            }
          }
          VelElencoRighe::OrdinaTab(pagina_);
          // Set only when a refresh took the keyboard away from a list; otherwise the focus is
          // left alone.
          if (!ripresa->isEmpty()) {
            VelElencoRighe* torna = VelElencoRighe::Trova(pl, *ripresa);
            // The remembered list no longer exists if its last key was removed, so another one is
            // looked for. If there is none, the keyboard stays in the address box.
            if (!torna) torna = VelElencoRighe::Trova(pl, {});
            // Forgotten once used, so that a later refresh does not pull the keyboard back here
            // while the user is elsewhere.
            ripresa->clear();
            if (torna) {
              // The rows may have changed, so the list opens at its first row and not at the one
              // that was current.
              torna->Apri(0);
              torna->setFocus(Qt::OtherFocusReason);
            }
          }
        });
  };

  WAva::OnClick(crea, [this, pi, pe, conti, lavoro, aggiorna] {
    // No address is selected when the box is empty or nothing was proposed.
    if (!Posta() || !pi || pi->currentIndex() < 0) return;
    const std::string indirizzo = pi->currentText().toStdString();
    std::string nome;
    // The box holds addresses alone, so the name for the key comes from the accounts of the last
    // refresh. The first match wins; without one the name stays empty.
    for (const auto& [a, n] : *conti)
      if (a == indirizzo) {
        nome = n;
        break;
      }
    // The line tells the outcome and the refresh follows in both cases. This button's handler
    // holds the refresh strongly, which is what keeps it alive for the weak pointers in the rows.
    lavoro([nome, indirizzo](VelChiaviPgp& n) { return n.Crea(nome, indirizzo); },
           [pe, indirizzo, aggiorna](VelEsitoUi<VelChiaveVista> e) {
             if (e.Valore)
               z::Esito(pe, Testi::F(WTranslate::T("ChiaveCreataPer", "Chiave creata per {0}."), indirizzo), false);
             else
               z::Esito(pe, Motivo(e.Errore));
             (*aggiorna)();
           });
  });
  // Runs in up to two jobs: the first looks whether the file holds secret keys, and the import
  // follows, with a prompt for the passphrase between them only if it does.
  WAva::OnClick(importa, [this, lavoro, pe, aggiorna] {
    if (!Posta()) return;
    c_.Scegli(
        this, Selettore::Apri, WTranslate::T("ImportaChiave", "Importa chiave…"),
        z::Filtro(WTranslate::T("FiltroChiavi", "Chiavi OpenPGP (.asc, .gpg, .pgp, .key)"), {".asc", ".gpg", ".pgp", ".key"}),
        [v = vivo_, lavoro, pe, aggiorna](std::optional<std::string> file) {
          if (!file) return;
          // The import step, shared by the path with a passphrase and the one without.
          auto fai = [lavoro, pe, aggiorna, file = *file](std::optional<std::string> passphrase) {
            lavoro(
                [file, passphrase](VelChiaviPgp& n) {
                  // The view points into the passphrase copied into this closure, which lives
                  // until the call has returned.
                  return n.Importa(file, passphrase ? std::optional<std::string_view>(*passphrase) : std::nullopt);
                },
                [pe, aggiorna](VelEsitoUi<std::optional<std::string>> e) {
                  z::Esito(pe, e.Valore ? *e.Valore : std::optional<std::string>(Motivo(e.Errore)));
                  (*aggiorna)();
                });
          };
          lavoro([file = *file](VelChiaviPgp& n) { return n.ContieneSegrete(file); },
                 [v, fai](VelEsitoUi<bool> e) {
                   // A file that cannot be examined is handed to the import as well, without a
                   // passphrase, so its failure is reported there and the user sees one message.
                   if (!e.Valore || !*e.Valore) return fai(std::nullopt);
                   // Tested only here, because the window is needed as the owner of the prompt;
                   // the path above uses the block's guarded pointers.
                   if (!*v) return;
                   ChiediPassword(*v, WTranslate::T("PassphraseChiave", "Passphrase della chiave"),
                                  WTranslate::T("PassphraseChiaveNota",
                                                "La passphrase con cui la chiave è protetta (quella di GnuPG o di Thunderbird)."),
                                  [fai](std::optional<std::string> passphrase) {
                                    // A cancel drops the import silently, while an empty
                                    // passphrase is passed on as typed.
                                    if (passphrase) fai(std::move(passphrase));
                                  });
                 });
        });
  });
  (*aggiorna)();
  return blocco;
}
