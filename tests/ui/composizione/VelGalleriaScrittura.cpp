// Screenshots of the compose window (a message with attachment chips and their thumbnails, one
// photo and one PDF page drawn by the preview helper; a newsgroup post), of the writing section of
// the settings and of the template editor, written into a folder. Used to look at them in light,
// dark and Arabic right to left, under Xvfb or offscreen:
//   vel_galleria_scrittura <folder> <theme 1|2> [language]

#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "render/pdf/WPdfAnteprima.h"
#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/composizione/ComposeWindow.h"
#include "ui/composizione/PaginaScrittura.h"

namespace {

namespace fs = std::filesystem;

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
  VelGalleriaUi g(argc, argv, "vel_galleria_scrittura", {.Assesta = VelGalleriaUi::Giri(5)});
  if (!g) return 2;
  const fs::path& base = g.Base();
  VelGalleriaSegretiVuoti segreti;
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
  amb.Posta = std::shared_ptr<VelPosta>(std::shared_ptr<VelPosta>(), &posta);  // not owned: it outlives the windows
  amb.Worker = &worker;
  amb.Impostazioni = &impostazioni;

  // A photo: a sunset-like gradient with a disc.
  QImage foto(1600, 1200, QImage::Format_RGB32);
  {
    QPainter p(&foto);
    QLinearGradient sfumatura(0, 0, 0, 1200);
    sfumatura.setColorAt(0, QColor(40, 70, 140));
    sfumatura.setColorAt(0.6, QColor(240, 150, 60));
    sfumatura.setColorAt(1, QColor(60, 40, 30));
    p.fillRect(foto.rect(), sfumatura);
    p.setBrush(QColor(255, 220, 120));
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPoint(800, 700), 180, 180);
  }
  foto.save(QString::fromStdString((base / "tramonto.jpg").string()), "JPG", 85);
  std::ofstream(base / "preventivo.pdf") << VelGalleriaScritturaPdf();
  std::ofstream(base / "note.txt") << "note";
  // A message with three attachments, once the photo's and the PDF's thumbnails are drawn.
  VelBozza allegati;
  allegati.AccountId = account.Id;
  allegati.A = "Anna Bianchi <anna.bianchi@esempio.it>";
  allegati.Cc = "ufficio@ditta.it";
  allegati.Oggetto = "Preventivo e foto del sopralluogo";
  allegati.Testo =
      "Ciao Anna,\n\nti mando il preventivo e una foto del sopralluogo.\n\nA presto,\nMario\n\n-- \nMario "
      "Rossi\nDitta S.r.l.";
  allegati.FileAllegati = {(base / "tramonto.jpg").string(), (base / "preventivo.pdf").string(),
                           (base / "note.txt").string()};
  // A newsgroup post.
  VelBozza news;
  news.AccountId = account.Id;
  news.Newsgroups = "it.comp.os.linux";
  news.Oggetto = "Domanda sul kernel";
  news.Testo = "Buongiorno a tutti,\n\nqualcuno ha provato la nuova versione?\n";
  // The writing section in a window of its own.
  QWidget finestra;
  PaginaScrittura::Ambiente pa;
  pa.Impostazioni = &impostazioni;
  pa.Worker = &worker;
  pa.Finestra = &finestra;
  std::unique_ptr<ModelloWindow> modello;

  g.Mostra({
      {"scrittura-allegati",
       [&] {
         auto* w = g.Apri([&] { return new ComposeWindow(amb, allegati); });
         VelGalleriaUi::Attendi([&] { return VelGalleriaScritturaMiniature(w) == 2; });
         return w;
       }},
      {"scrittura-news", [&] { return g.Apri([&] { return new ComposeWindow(amb, news); }); }},
      {"sezione-scrittura",
       [&] {
         g.Chiudi();
         auto* area = new QScrollArea(&finestra);
         area->setWidgetResizable(true);
         area->setWidget(PaginaScrittura::Crea(pa));
         finestra.resize(760, 900);
         area->resize(760, 900);
         finestra.show();
         return area->widget();
       }},
      {"modello",
       [&] {
         modello = std::make_unique<ModelloWindow>(impostazioni.Modelli()[0], &finestra);
         modello->show();
         return modello.get();
       }},
  });
  modello.reset();
  worker.Dispose();
  posta.Dispose();
  return 0;
}
