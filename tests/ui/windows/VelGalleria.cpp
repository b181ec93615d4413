// The interface kit's gallery: opens every element of the kit (panel, buttons, icon buttons, the
// four dialogs, the about window and its shortcut list, the HTML view on a newsletter at two
// widths) and writes a screenshot of each into a folder. Used to look at the kit in light, dark and
// Arabic right to left, under Xvfb or offscreen:
//   vel_galleria <folder> <theme 1|2> [language]

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "foundation/app/VelLingua.h"
#include "foundation/app/WTranslate.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/kit/VelIcone.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"
#include "ui/windows/AboutWindow.h"

namespace {

QString VelGalleriaCartella;

void Salva(QWidget* w, const char* nome) {
  QApplication::processEvents();
  w->grab().save(VelGalleriaCartella + "/" + nome + ".png");
  std::printf("%s\n", nome);
}

std::string VelGalleriaLeggi(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: vel_galleria <cartella> <tema 1|2> [lingua]\n");
    return 2;
  }
  QApplication app(argc, argv);
  const std::string lingua = argc > 3 ? argv[3] : "it";
  WTranslate::Imposta(lingua, [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  VelTheme::Registra(&app);
  VelTheme::Applica(std::atoi(argv[2]));
  VelPosterUi::Installa();
  VelGalleriaCartella = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(VelGalleriaCartella);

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
  intestazione->setAutoFillBackground(true);
  QPalette p = intestazione->palette();
  p.setColor(QPalette::Window, VelTheme::Notte);
  intestazione->setPalette(p);
  auto* riga = new QHBoxLayout(intestazione);
  const char* matita = "M3 17.25V21h3.75L17.81 9.94l-3.75-3.75L3 17.25zM20.71 7.04a1 1 0 0 0 0-1.41l-2.34-2.34a1 1 0 0 0-1.41 0l-1.83 1.83 3.75 3.75 1.83-1.83z";
  const char* freccia = "M12 4v10.17l-4.59-4.58L6 11l6 6 6-6-1.41-1.41L13 14.17V4z M5 19h14v2H5z";
  const char* ingranaggio = "M12 8a4 4 0 1 0 0 8 4 4 0 0 0 0-8zm0 6a2 2 0 1 1 0-4 2 2 0 0 1 0 4z";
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
  finestra.show();
  Salva(&finestra, "kit");

  auto* m = VelConferma::Mostra(&finestra, WTranslate::T("TastoElimina", "Elimina"), "Eliminare le 3 mail selezionate?",
                                WTranslate::T("TastoElimina", "Elimina"), {});
  Salva(m, "conferma");
  m->close();
  auto* s = VelConferma::Scegli(&finestra, "Importa", "Da dove vuoi importare la posta?", {"Thunderbird", "Outlook", "Annulla"}, {});
  Salva(s, "scegli");
  s->close();
  auto* d = VelDomanda::Chiedi(&finestra, "Nuova cartella", "Nome della cartella", "Fatture", "Crea",
                               [](const std::string&, VelDomanda::Risposta r) { r(std::string("Esiste già una cartella con questo nome.")); }, {});
  d->findChild<QWidget*>("velCasella")->setFocus();
  d->findChild<QWidget*>("velPulsanti")->findChildren<QPushButton*>().last()->click();
  Salva(d, "domanda");
  d->close();
  auto* o = ScegliDataOra::Chiedi(&finestra, WTempo::LocaleDaUtc(WOrologio::Sistema().UtcTicks()), {});
  Salva(o, "dataora");
  o->close();
  AboutWindow about(&finestra);
  about.show();
  Salva(&about, "informazioni");
  auto* tasti = about.MostraTasti();
  Salva(tasti, "tasti");
  tasti->close();

  const char* sorgente = std::getenv("VELASTRO_SOURCE_DIR");
  const std::string html = VelGalleriaLeggi(std::string(sorgente ? sorgente : ".") + "/tests/ui/html/data/newsletter.html");
  for (int larghezza : {420, 900}) {
    QScrollArea area;
    area.setWidgetResizable(true);
    auto* vista = new WHtmlView;
    vista->DatiImmagine = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    vista->ImpostaHtml(html);
    area.setWidget(vista);
    area.resize(larghezza, 900);
    area.show();
    QApplication::processEvents();
    vista->SelezionaTutto();
    Salva(vista, larghezza == 420 ? "newsletter-420" : "newsletter-900");
  }
  return 0;
}
