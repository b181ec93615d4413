// The interface kit's gallery: opens every element of the kit (panel, buttons, icon buttons, the
// four dialogs, the about window and its shortcut list, the HTML view on a newsletter at two
// widths) and writes a screenshot of each into a folder. Used to look at the kit in light, dark and
// Arabic right to left, under Xvfb or offscreen:
//   vel_galleria <folder> <theme 1|2> [language]

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelIcone.h"
#include "ui/windows/AboutWindow.h"

// Builds one window of kit elements, then hands VelGalleriaUi a list of named steps, each
// returning the widget to capture. The steps share state through the locals of main, so their
// order matters: each dialog closes the one before it, and the shortcut list needs the about
// window made by the step above it. Exit code 2 means that the gallery could not be set up from
// its arguments.
int main(int argc, char** argv) {
  VelGalleriaUi g(argc, argv, "vel_galleria");
  if (!g) return 2;

  // A window of kit elements.
  QWidget finestra;
  finestra.setWindowTitle("Velastro · galleria");
  finestra.setWindowIcon(VelUi::Icona());
  finestra.resize(720, 360);
  auto* esterno = new QVBoxLayout(&finestra);
  esterno->setContentsMargins(12, 12, 12, 12);
  finestra.setAttribute(Qt::WA_StyledBackground);
  finestra.setProperty("velSfondo", "VelSfondo");
  auto* intestazione = new QWidget;
  // A plain QWidget does not paint its palette's Window colour unless this is on; without it the
  // dark header would not appear.
  intestazione->setAutoFillBackground(true);
  QPalette p = intestazione->palette();
  p.setColor(QPalette::Window, VelTheme::Notte);
  intestazione->setPalette(p);
  auto* riga = new QHBoxLayout(intestazione);
  const char* matita = "M3 17.25V21h3.75L17.81 9.94l-3.75-3.75L3 17.25zM20.71 7.04a1 1 0 0 0 0-1.41l-2.34-2.34a1 1 0 0 0-1.41 0l-1.83 1.83 3.75 3.75 1.83-1.83z";
  const char* freccia = "M12 4v10.17l-4.59-4.58L6 11l6 6 6-6-1.41-1.41L13 14.17V4z M5 19h14v2H5z";
  const char* ingranaggio = "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zm0 6a2 2 0 1 1 0-4 2 2 0 0 1 0 4z";
  // The empty braces here and below stand in the place of the click actions: the buttons are only
  // there to be looked at.
  riga->addWidget(VelIcone::Principale(matita, VelQ(WTranslate::T("TastoNuovo", "Nuovo messaggio")), {}, QString("Ctrl+N")));
  riga->addWidget(VelIcone::Secondario(freccia, VelQ(WTranslate::T("TastoRicevi", "Ricevi la posta")), {}, QString("F5")));
  riga->addStretch(1);
  riga->addWidget(VelIcone::Pulsante(ingranaggio, VelQ(WTranslate::T("Impostazioni", "Impostazioni")), {}));
  esterno->addWidget(intestazione);
  auto* corpo = new QWidget;
  auto* c = new QVBoxLayout(corpo);
  c->setContentsMargins(18, 4, 18, 18);
  c->addWidget(VelUi::Testo(VelQ(WTranslate::T("TemaChiaro", "Chiaro") + " · " + WTranslate::T("TemaScuro", "Scuro")), 13));
  c->addWidget(VelUi::Testo("Testo tenue 12 px", 12, "VelTestoTenue"));
  c->addWidget(VelUi::PulsantePrincipale(VelQ(WTranslate::T("Programma", "Programma")), {}));
  esterno->addWidget(VelUi::Pannello(VelUi::Maiuscolo(VelQ(WTranslate::T("Impostazioni", "Impostazioni"))), corpo));

  // The dialogs, each closed when the next one opens.
  QWidget* aperta = nullptr;
  // Closes the widget of the previous step and remembers the new one. With null it only closes,
  // which the steps that show a window of another kind use.
  auto apri = [&](QWidget* w) {
    if (aperta) aperta->close();
    aperta = w;
    return w;
  };
  std::unique_ptr<AboutWindow> about;
  const std::string html = VelGalleriaUi::FileSorgente("tests/ui/html/data/newsletter.html");
  // The HTML view on the newsletter, whole selected, at a width.
  std::unique_ptr<QScrollArea> area;
  auto newsletter = [&](int larghezza) {
    // The scroll area owns the view set into it, so dropping the old area also deletes the
    // newsletter of the previous width.
    area.reset();
    area = std::make_unique<QScrollArea>();
    area->setWidgetResizable(true);
    auto* vista = new WHtmlView;
    // Answers every image request with nothing, so the page is drawn without its pictures. It is
    // set before the HTML, to be in place when the page is loaded.
    vista->DatiImmagine = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    vista->ImpostaHtml(html);
    area->setWidget(vista);
    area->resize(larghezza, 900);
    area->show();
    // Lets the area be shown and laid out at its new width before the text is selected.
    QApplication::processEvents();
    vista->SelezionaTutto();
    return vista;
  };
  g.Mostra({
      {"kit", [&] { finestra.show(); return &finestra; }},
      {"conferma",
       [&] {
         return apri(VelConferma::Mostra(&finestra, WTranslate::T("TastoElimina", "Elimina"),
                                         "Eliminare le 3 mail selezionate?", WTranslate::T("TastoElimina", "Elimina"), {}));
       }},
      {"scegli",
       [&] {
         return apri(VelConferma::Scegli(&finestra, "Importa", "Da dove vuoi importare la posta?",
                                         {"Thunderbird", "Outlook", "Annulla"}, {}));
       }},
      {"domanda",
       [&] {
         // The check given to the dialog answers the name with an error text instead of accepting
         // it. The click made below, before the capture, is what brings that answer up.
         auto* d = VelDomanda::Chiedi(
             &finestra, "Nuova cartella", "Nome della cartella", "Fatture", "Crea",
             [](const std::string&, VelDomanda::Risposta r) { r(std::string("Esiste già una cartella con questo nome.")); }, {});
         d->findChild<QWidget*>("velCasella")->setFocus();
         // Takes the last button of the row as the confirming one; a change in the order of the
         // buttons would press another.
         d->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>().last()->click();
         return apri(d);
       }},
      {"dataora",
       [&] { return apri(ScegliDataOra::Chiedi(&finestra, WTempo::LocaleDaUtc(WOrologio::Sistema().UtcTicks()), {})); }},
      {"informazioni",
       [&] {
         apri(nullptr);
         // Kept in a variable of main and not passed to apri, so that it is still open when the
         // next step asks it for its shortcut list.
         about = std::make_unique<AboutWindow>(&finestra);
         about->show();
         return about.get();
       }},
      {"tasti", [&] { return apri(about->MostraTasti()); }},
      {"newsletter-420",
       [&] {
         apri(nullptr);
         return newsletter(420);
       }},
      {"newsletter-900", [&] { return newsletter(900); }},
  });
  return 0;
}
