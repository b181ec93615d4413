// Screenshots of the compose window (a message with attachment chips and their thumbnails, one
// photo and one PDF page drawn by the preview helper; a newsgroup post), of the writing section of
// the settings and of the template editor, written into a folder. Used to look at them in light,
// dark and Arabic right to left, under Xvfb or offscreen:
//   vel_galleria_scrittura <folder> <theme 1|2> [language]

#include <QApplication>
#include <QDir>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/app/VelLingua.h"
#include "foundation/app/VelSettings.h"
#include "foundation/app/WTranslate.h"
#include "render/pdf/WPdfAnteprima.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/composizione/PaginaScrittura.h"
#include "ui/kit/VelPosterUi.h"
#include "ui/kit/VelTheme.h"
#include "ui/kit/VelUi.h"

namespace {

namespace fs = std::filesystem;

QString VelGalleriaScritturaCartella;

class VelGalleriaScritturaSegreti : public IVelSegreti {
 public:
  void Salva(const std::string&, const std::string&) override {}
  std::optional<std::string> Leggi(const std::string&) override { return std::nullopt; }
  void Elimina(const std::string&) override {}
};

template <class F>
void VelGalleriaScritturaAttendi(F fatto) {
  const auto fine = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!fatto() && std::chrono::steady_clock::now() < fine) QApplication::processEvents(QEventLoop::AllEvents, 10);
}

void VelGalleriaScritturaSalva(QWidget* w, const char* nome) {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  w->grab().save(VelGalleriaScritturaCartella + "/" + nome + ".png");
  std::printf("%s\n", nome);
}

// A one-page PDF: a title band, a few text-like bars and a coloured box, on A4.
std::string VelGalleriaScritturaPdf() {
  const std::string contenuto =
      "0.16 0.35 0.62 rg 40 742 515 60 re f 0.2 0.2 0.2 rg 60 680 300 14 re f 60 650 420 10 re f "
      "60 630 400 10 re f 60 610 380 10 re f 0.9 0.55 0.1 rg 60 420 475 160 re f";
  std::string f = "%PDF-1.4\n";
  std::vector<size_t> off;
  auto oggetto = [&](const std::string& t) {
    off.push_back(f.size());
    f += std::to_string(off.size()) + " 0 obj\n" + t + "\nendobj\n";
  };
  oggetto("<< /Type /Catalog /Pages 2 0 R >>");
  oggetto("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  oggetto("<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << >> /MediaBox [0 0 595 842] >>");
  oggetto("<< /Length " + std::to_string(contenuto.size()) + " >>\nstream\n" + contenuto + "\nendstream");
  const size_t xref = f.size();
  f += "xref\n0 " + std::to_string(off.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : off) {
    char riga[32];
    std::snprintf(riga, sizeof riga, "%010zu 00000 n \n", o);
    f += riga;
  }
  f += "trailer\n<< /Size " + std::to_string(off.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
       "\n%%EOF\n";
  return f;
}

int VelGalleriaScritturaMiniature(QWidget* w) {
  int n = 0;
  for (auto* c : w->findChildren<QFrame*>("velChip"))
    for (auto* l : c->findChildren<QLabel*>())
      if (!l->pixmap().isNull()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  // The program is its own PDF preview helper, as the application is.
  if (argc >= 2 && std::strcmp(argv[1], WPdfAnteprima::kModo) == 0) return WPdfAnteprima::ModoAiutante(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "uso: vel_galleria_scrittura <cartella> <tema 1|2> [lingua]\n");
    return 2;
  }
  QApplication app(argc, argv);
  const std::string lingua = argc > 3 ? argv[3] : "it";
  WTranslate::Imposta(lingua, [](std::string_view c) { return VelLingua::File(c); });
  VelUi::ApplicaDirezione();
  VelTheme::Registra(&app);
  VelTheme::Applica(std::atoi(argv[2]));
  VelPosterUi::Installa();
  VelGalleriaScritturaCartella = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(VelGalleriaScritturaCartella);
  const fs::path base = fs::temp_directory_path() / ("galleria-scrittura-" + std::to_string(getpid()));
  fs::create_directories(base);
  VelGalleriaScritturaSegreti segreti;
  VelPosta posta(base / "accounts.json", base / "posta", segreti);
  VelAccount account;
  account.Indirizzo = "mario.rossi@ditta.it";
  account.Nome = "Mario Rossi";
  account.ServerImap = "imap.ditta.it";
  account.Utente = "mario";
  posta.Salva(account, "pw");
  VelWorker worker(2);
  VelSettings impostazioni;
  impostazioni.ImpostaModelli({VelModello{"Grazie", "Ciao {nome},\ngrazie per il messaggio del {data}.\n{mittente}"},
                               VelModello{"Fuori ufficio", "Sono fuori ufficio fino a lunedì."}});
  ComposeWindow::Ambiente amb;
  amb.Posta = &posta;
  amb.Worker = &worker;
  amb.Impostazioni = &impostazioni;

  // A photo: a sunset-like gradient with a disc.
  QImage foto(1600, 1200, QImage::Format_RGB32);
  {
    QPainter p(&foto);
    QLinearGradient g(0, 0, 0, 1200);
    g.setColorAt(0, QColor(40, 70, 140));
    g.setColorAt(0.6, QColor(240, 150, 60));
    g.setColorAt(1, QColor(60, 40, 30));
    p.fillRect(foto.rect(), g);
    p.setBrush(QColor(255, 220, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(800, 700), 180, 180);
  }
  foto.save(QString::fromStdString((base / "tramonto.jpg").string()), "JPG", 85);
  std::ofstream(base / "preventivo.pdf") << VelGalleriaScritturaPdf();
  std::ofstream(base / "note.txt") << "note";
  {
    VelBozza b;
    b.AccountId = account.Id;
    b.A = "Anna Bianchi <anna.bianchi@esempio.it>";
    b.Cc = "ufficio@ditta.it";
    b.Oggetto = "Preventivo e foto del sopralluogo";
    b.Testo =
        "Ciao Anna,\n\nti mando il preventivo e una foto del sopralluogo.\n\nA presto,\nMario\n\n-- \nMario "
        "Rossi\nDitta S.r.l.";
    b.FileAllegati = {(base / "tramonto.jpg").string(), (base / "preventivo.pdf").string(),
                      (base / "note.txt").string()};
    auto* w = new ComposeWindow(amb, b);
    w->show();
    VelGalleriaScritturaAttendi([&] { return VelGalleriaScritturaMiniature(w) == 2; });
    VelGalleriaScritturaSalva(w, "scrittura-allegati");
    delete w;
  }
  {
    VelBozza b;
    b.AccountId = account.Id;
    b.Newsgroups = "it.comp.os.linux";
    b.Oggetto = "Domanda sul kernel";
    b.Testo = "Buongiorno a tutti,\n\nqualcuno ha provato la nuova versione?\n";
    auto* w = new ComposeWindow(amb, b);
    w->show();
    VelGalleriaScritturaSalva(w, "scrittura-news");
    delete w;
  }
  {
    QWidget finestra;
    PaginaScrittura::Ambiente pa;
    pa.Impostazioni = &impostazioni;
    pa.Worker = &worker;
    pa.Finestra = &finestra;
    auto* area = new QScrollArea(&finestra);
    area->setWidgetResizable(true);
    area->setWidget(PaginaScrittura::Crea(pa));
    finestra.resize(760, 900);
    area->resize(760, 900);
    finestra.show();
    VelGalleriaScritturaSalva(area->widget(), "sezione-scrittura");
    ModelloWindow m(impostazioni.Modelli()[0], &finestra);
    m.show();
    VelGalleriaScritturaSalva(&m, "modello");
  }
  worker.Dispose();
  posta.Dispose();
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
