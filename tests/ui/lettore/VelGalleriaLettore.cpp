// The reader's gallery: a newsletter in the reader pane at two widths, an invitation with its
// card, a message with attachments and the attachments catalogue, each written as a screenshot into
// a folder, over a small archive made in a temporary folder. Used to look at the reader in light,
// dark and Arabic right to left, under Xvfb or offscreen:
//   vel_galleria_lettore <folder> <theme 1|2> [language]

#include <QBuffer>
#include <QImage>
#include <QVBoxLayout>

#include "engine/core/VelWorker.h"
#include "engine/posta/VelPosta.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WBase64.h"
#include "mail/store/WMailStore.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/ui/support/VelGalleriaUi.h"
#include "ui/lettore/AllegatiWindow.h"
#include "ui/lettore/VelLettore.h"

namespace {

// Encodes a 320 × 200 image of one colour in memory; the buffer must be open for writing before
// save can fill it.
std::string VelGalleriaLettorePng(QColor c) {
  QImage i(320, 200, QImage::Format_RGB32);
  i.fill(c);
  QByteArray b;
  QBuffer buf(&b);
  buf.open(QIODevice::WriteOnly);
  i.save(&buf, "PNG");
  return b.toStdString();
}

}  // namespace

// Fills the archive first, then hands a list of named scenes to the gallery. Each scene brings the
// window into shape and returns the widget to capture. They share one pane and rely on running in
// the order written. An unusable command line ends with code 2.
int main(int argc, char** argv) {
  VelGalleriaUi g(argc, argv, "vel_galleria_lettore", {.Assesta = VelGalleriaUi::Giri(20, 5)});
  if (!g) return 2;

  velpostaprova::Profilo profilo;
  auto posta = std::shared_ptr<VelPosta>(profilo.Apri().release());
  VelWorker worker(2);
  VelSettings impostazioni;
  VelAmbienteLettore a;
  // The closure keeps its own share of the engine, which lasts until the context is cleared at the
  // end.
  a.Posta = [posta] { return posta; };
  a.Worker = &worker;
  a.Impostazioni = &impostazioni;
  // Answers that there is no preview, so no PDF is rendered here.
  a.AnteprimaPdf = [](std::span<const uint8_t>, int, int) { return std::optional<std::vector<uint8_t>>(); };
  VelLettore::Ambiente = std::move(a);

  const std::string html = VelGalleriaUi::FileSorgente("tests/ui/html/data/newsletter.html");
  // Stores raw message bytes in the INBOX and returns the new message's id, by which the scenes
  // read it back.
  auto salva = [&](const std::string& byte) {
    return posta->Archivio().Salva("io@esempio.test", {"INBOX"}, byte, 0, WMailFlags::Nessuno, false).Id;
  };
  const std::string testa = "From: Notizie <notizie@esempio.test>\r\nTo: io@esempio.test\r\nDate: Thu, 17 Dec 2026 09:15:00 +0100\r\n";
  const int32_t notizie = salva(testa + "Subject: Le novità di dicembre\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html);
  std::string allegati = testa +
                         "Subject: Foto della gita\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
                         "--XX\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nEcco le foto.\r\n";
  const std::pair<const char*, QColor> foto[] = {{"lago.png", QColor(40, 120, 200)}, {"bosco.png", QColor(40, 160, 80)},
                                                 {"tramonto.png", QColor(230, 120, 40)}};
  // One base64 image part per colour. Each part starts at its own "--XX" line, so the text before
  // it has to end with a line break.
  for (const auto& [nome, colore] : foto)
    allegati += std::string("--XX\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"") +
                nome + "\"\r\n\r\n" + CodificaBase64(VelGalleriaLettorePng(colore)) + "\r\n";
  // A two-byte body is enough for an attachment that is not an image; "--XX--" then closes the
  // whole message.
  allegati += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"fattura.exe\"\r\n\r\nMZ\r\n--XX--\r\n";
  const int32_t gita = salva(allegati);

  // An invitation with the user's answer pending.
  auto invito = posta->Leggi(gita);
  auto vista = std::make_shared<VelMessaggioVista>();
  vista->Oggetto = "Riunione di reparto";
  vista->Da = "Capo <capo@esempio.test>";
  vista->A = "io@esempio.test";
  vista->Testo = "Ci vediamo giovedì.";
  // The invitation is built by hand and not stored, so it takes the id of a message that is.
  vista->Id = gita;
  vista->Data = invito->Data;
  vista->Invito = VelInvito{};
  vista->Invito->Metodo = "REQUEST";
  vista->Invito->Titolo = "Riunione di reparto";
  vista->Invito->Luogo = "Sala 2";
  vista->Invito->Organizzatore = "capo@esempio.test";
  vista->Invito->Inizio = WTempo::Ticks(WDataCivile{2026, 12, 17, 10, 0, 0, 0});
  vista->Invito->Fine = WTempo::Ticks(WDataCivile{2026, 12, 17, 11, 30, 0, 0});
  vista->Invito->MioStato = "TENTATIVE";

  QWidget finestra;
  auto* l = new QVBoxLayout(&finestra);
  auto* lettore = new VelLettore;
  l->addWidget(lettore);
  g.Mostra({
      {"lettore-newsletter-480",
       [&] {
         finestra.show();
         // Shown once; the 960 scene that follows only widens the window around the same message.
         lettore->Mostra(posta->Leggi(notizie));
         finestra.resize(480, 760);
         return &finestra;
       }},
      {"lettore-newsletter-960",
       [&] {
         finestra.resize(960, 760);
         return &finestra;
       }},
      {"lettore-invito",
       [&] {
         lettore->Mostra(vista);
         return &finestra;
       }},
      {"lettore-allegati",
       [&] {
         lettore->Mostra(invito);
         // Thumbnails are made in the background; capturing before the count is back to zero would
         // show gaps.
         VelGalleriaUi::Attendi([&] { return lettore->MiniatureInCorso() == 0; });
         return &finestra;
       }},
      {"catalogo-allegati",
       [&] {
         auto* catalogo = g.Apri([] { return new AllegatiWindow; });
         // The catalogue fills after it opens, so the picture waits for its first entries.
         VelGalleriaUi::Attendi([&] { return !catalogo->Mostrati().empty(); });
         return catalogo;
       }},
  });
  // Jobs stop first, because they use the context and the engine released next.
  worker.Dispose();
  VelLettore::Ambiente = {};
  posta->Dispose();
  return 0;
}
