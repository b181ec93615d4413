// The reader pane, the message window and the attachment catalogue against the real engine over a
// small archive: latest-wins preview, a message gone from the disk, the header's boxes, HTML and
// text for every pane, remote images from a loopback HTTP server (blocked, asked for, trusted, a
// trusted sender with warnings, a fetch outlived by its message), links, thumbnails and the pixel
// cap, dangerous attachments, saving all, printing to PDF checked with qpdf and pdfinfo, .eml
// copies, failed saves, snooze, and the catalogue.

#include "ui/lettore/VelLettore.h"

#include <QApplication>
#include <QBuffer>
#include <QGridLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QLineEdit>
#include <QMenu>
#include <sys/stat.h>

#include <atomic>
#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <utility>
#include <netinet/in.h>

#include "engine/core/VelWorker.h"
#include "engine/pdfmail/VelPdfMail.h"
#include "engine/posta/VelPosta.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/app/VelSettings.h"
#include "foundation/base/WBase64.h"
#include "mail/archive/WMailTable.h"
#include "mail/store/WMailStore.h"
#include "render/pdf/WPdfAnteprima.h"
#include "tests/engine/posta/VelPostaProva.h"
#include "tests/render/pdfscrittura/PixelProva.h"
#include "tests/peers/ServerHttps.h"
#include "tests/support/VelTest.h"
#include "tests/ui/lettore/VelBancoLettore.h"
#include "tests/ui/support/VelUiTestApp.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelDialoghi.h"
#include "ui/lettore/AllegatiWindow.h"
#include "ui/lettore/MessageWindow.h"
#include "foundation/base/WIsola.h"

namespace fs = std::filesystem;

namespace vellettoreui_test {

VelDialogo* Dialogo() {
  for (auto* w : QApplication::topLevelWidgets())
    if (auto* d = dynamic_cast<VelDialogo*>(w); d && d->isVisible()) return d;
  return nullptr;
}
QString TestoDi(VelDialogo* d) {
  QString t;
  for (auto* l : d->findChildren<QLabel*>()) t += l->text() + "\n";
  return t;
}
std::vector<QString> Pulsanti(VelDialogo* d) {
  std::vector<QString> r;
  for (auto* b : d->findChildren<QPushButton*>()) r.push_back(b->text());
  return r;
}
void Premi(VelDialogo* d, const QString& testo) {
  for (auto* b : d->findChildren<QPushButton*>())
    if (b->text() == testo) {
      b->click();
      return;
    }
  ADD_FAILURE() << "pulsante assente: " << testo.toStdString();
}

// A PNG header declaring a picture far above the cap (the rest of the file is missing).
std::string PngEnorme() {
  std::string p = VelPngProva(1, 1);
  // IHDR width and height at bytes 16..23.
  const unsigned char lato[4] = {0x00, 0x00, 0xC3, 0x50};  // 50,000
  for (int i = 0; i < 4; ++i) p[16 + i] = static_cast<char>(lato[i]), p[20 + i] = static_cast<char>(lato[i]);
  // The chunk's CRC over its type and data (bytes 12..28), so that the header reads as valid.
  uint32_t crc = 0xFFFFFFFFu;
  for (int i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(p[static_cast<size_t>(i)]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  for (int i = 0; i < 4; ++i) p[29 + static_cast<size_t>(i)] = static_cast<char>((crc >> (24 - 8 * i)) & 0xFF);
  return p;
}

// What a label or a tooltip puts on the screen: the toolkit draws a text that it takes for rich
// text as HTML, so a sender's "<h1>" would be a heading and its words only what the tags leave.
QString Mostrato(const QString& testo, Qt::TextFormat formato = Qt::AutoText) {
  if (formato == Qt::PlainText || (formato == Qt::AutoText && !Qt::mightBeRichText(testo))) return testo;
  QTextDocument d;
  d.setHtml(testo);
  return d.toPlainText();
}
QString Mostrato(const QLabel* l) { return Mostrato(l->text(), l->textFormat()); }

std::string Righe(const std::string& b64) {
  std::string r;
  for (size_t i = 0; i < b64.size(); i += 76) r += b64.substr(i, 76) + "\r\n";
  return r;
}

std::string Mime(const std::string& oggetto, const std::string& corpo, const std::vector<std::pair<std::string, std::string>>& allegati,
                 const std::string& da = "Anna Rossi <anna@esempio.test>", const std::string& tipo = "text/plain",
                 const std::string& extra = "") {
  std::string m = "From: " + da + "\r\nTo: io@esempio.test\r\nSubject: " + oggetto +
                  "\r\nDate: Thu, 17 Dec 2026 09:15:00 +0100\r\nMessage-ID: <" + oggetto + "@esempio.test>\r\n" + extra +
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\nContent-Type: " + tipo +
                  "; charset=utf-8\r\n\r\n" + corpo + "\r\n";
  for (const auto& [nome, dati] : allegati)
    m += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + nome + "\"\r\n\r\n" + Righe(CodificaBase64(dati)) + "\r\n";
  return m + "--XX--\r\n";
}

// A new view with the same fields and no remote images.
std::shared_ptr<VelMessaggioVista> Copia(const VelMessaggioVista& v) {
  auto c = std::make_shared<VelMessaggioVista>();
  c->Oggetto = v.Oggetto;
  c->Da = v.Da;
  c->DaIndirizzo = v.DaIndirizzo;
  c->A = v.A;
  c->Cc = v.Cc;
  c->Testo = v.Testo;
  c->Html = v.Html;
  c->Incorporati = v.Incorporati;
  c->Allegati = v.Allegati;
  c->Sicurezza = v.Sicurezza;
  c->Avvisi = v.Avvisi;
  c->MittenteDubbio = v.MittenteDubbio;
  c->Id = v.Id;
  c->Data = v.Data;
  return c;
}

// The message windows owned by `w` (no meta-object: found by their own type).
std::vector<MessageWindow*> Messaggi(QWidget* w) {
  std::vector<MessageWindow*> r;
  for (auto* f : w->findChildren<QWidget*>())
    if (auto* m = dynamic_cast<MessageWindow*>(f)) r.push_back(m);
  return r;
}

std::string Esegui(const std::string& comando) {
  std::string r;
  FILE* f = popen(comando.c_str(), "r");
  if (!f) return r;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, f)) > 0) r.append(b, n);
  pclose(f);
  return r;
}

class Lettore : public VelBancoLettore<> {
 protected:
  void SetUp() override {
    VelUiApp();
    ApriPosta();
    posta_->OpzioniImmagini.Consenti = &Loopback;
    VelAmbienteLettore a;
    a.ApriUrl = [this](const std::string& u) { std::lock_guard lk(m_); url_.push_back(u); return true; };
    a.ApriFile = [this](const std::string& f) { std::lock_guard lk(m_); file_.push_back(f); return apribile_; };
    a.ApriCartella = [this](const std::string& c) { std::lock_guard lk(m_); cartelle_.push_back(c); return true; };
    a.ScegliCartella = [this](QWidget*, const std::string&, VelAmbienteLettore::Percorso fatto) { fatto(cartella_); };
    a.ScegliFile = [this](QWidget*, const std::string&, const std::string& nome, const std::string&,
                          VelAmbienteLettore::Percorso fatto) {
      suggerito_ = nome;
      fatto(file_scelto_);
    };
    a.AnteprimaPdf = [](std::span<const uint8_t> d, int l, int h) { return WPdfAnteprima::Png(d, l, h); };
    a.Registro = [this](const std::string& r) { std::lock_guard lk(m_); log_.push_back(r); };
    MontaLettore(std::move(a));
  }
  void TearDown() override { SmontaLettore(); }
  int32_t Salva(const std::string& byte, const std::string& cartella = "INBOX", WMailFlags flag = WMailFlags::Nessuno) {
    return posta_->Archivio().Salva("io@esempio.test", {cartella}, byte, 0, flag, false).Id;
  }
  std::shared_ptr<VelMessaggioVista> Mostra(int32_t id) {
    auto m = posta_->Leggi(id);
    lettore_->Mostra(m);
    return m;
  }
  int Miniature() const {
    int n = 0;
    for (auto* b : lettore_->Miniature()->findChildren<QPushButton*>(QStringLiteral("miniatura")))
      if (!b->property("_").isValid()) ++n;
    return n;
  }
  std::vector<std::string> Log() {
    std::lock_guard lk(m_);
    return log_;
  }

  std::vector<std::string> url_, file_, cartelle_, log_;
  bool apribile_ = true;
  std::optional<fs::path> cartella_, file_scelto_;
  std::string suggerito_;
  veltest::CartellaTemporanea tmp_;
};

}  // namespace vellettoreui_test

using vellettoreui_test::Lettore;

TEST_F(Lettore, HeaderActionsAndTextForEveryPane) {
  const int32_t id = Salva(vellettoreui_test::Mime("Verbale", "Ciao a tutti", {}));
  Mostra(id);
  EXPECT_EQ(lettore_->Oggetto()->text(), "Verbale");
  EXPECT_TRUE(lettore_->DettagliTesto()->text().startsWith("Da: \u2068Anna Rossi\u2069 <\u2068anna@esempio.test\u2069>\n"
                                                          "A: \u2068io@esempio.test\u2069\nData: "))
      << lettore_->DettagliTesto()->text().toStdString();
  EXPECT_TRUE(lettore_->Azioni()->isVisible());
  EXPECT_FALSE(lettore_->RigaModo()->isVisible()) << "plain text: no HTML switch";
  EXPECT_TRUE(lettore_->CorpoTesto()->isVisible());
  EXPECT_TRUE(lettore_->CorpoTesto()->text().startsWith("Ciao a tutti"));
  EXPECT_FALSE(lettore_->RiquadroSicurezza()->isVisible());
  for (const char* nome : {"posticipa", "stampa", "attivita"}) EXPECT_TRUE(lettore_->Pulsante(nome)->isVisible()) << nome;
  for (const char* nome : {"torna", "disiscriviti", "gruppo", "conversazione"})
    EXPECT_FALSE(lettore_->Pulsante(nome)->isVisible()) << nome;

  // A message outside the archive: its body, no actions.
  auto fuori = std::make_shared<VelMessaggioVista>();
  fuori->Oggetto = "Allegato .eml";
  fuori->Testo = "dentro";
  fuori->Html = "<p>dentro <b>html</b></p>";
  lettore_->Mostra(fuori);
  EXPECT_FALSE(lettore_->Azioni()->isVisible());
  EXPECT_TRUE(lettore_->RigaModo()->isVisible());
  EXPECT_TRUE(lettore_->VistaHtml()->isVisible());

  // "Testo" on a second pane switches this one too and stays in the settings.
  auto* altro = new VelLettore(finestra_.get());
  altro->Mostra(fuori);
  altro->PulsanteTesto()->click();
  EXPECT_FALSE(impostazioni_.MostraHtml());
  EXPECT_FALSE(lettore_->VistaHtml()->isVisible());
  EXPECT_EQ(lettore_->CorpoTesto()->text(), "dentro");
  lettore_->PulsanteHtml()->click();
  EXPECT_TRUE(impostazioni_.MostraHtml());
  EXPECT_FALSE(altro->VistaHtml()->isHidden());

  // The sender warnings and the security line come from the opened message.
  auto firmata = vellettoreui_test::Copia(*fuori);
  firmata->Avvisi = {"Il nome mostrato contiene un altro indirizzo."};
  firmata->Sicurezza = VelSicurezza{};
  firmata->Sicurezza->Cifrato = true;
  firmata->Sicurezza->Metodo = "OpenPGP";
  lettore_->Mostra(firmata);
  EXPECT_TRUE(lettore_->RiquadroAvvisi()->isVisible());
  EXPECT_EQ(lettore_->RiquadroAvvisi()->accessibleName(),
            "⚠ Attenzione al mittente\nIl nome mostrato contiene un altro indirizzo.");
  EXPECT_EQ(lettore_->RiquadroSicurezza()->accessibleName(), "🔒 Mail cifrata: non si può aprire. · OpenPGP");
  lettore_->Intestazione("Seleziona un messaggio per leggerlo.", "");
  EXPECT_FALSE(lettore_->RiquadroSicurezza()->isVisible());
  EXPECT_FALSE(lettore_->Azioni()->isVisible());
  EXPECT_EQ(lettore_->Corrente(), nullptr);
}

TEST_F(Lettore, LatestSelectionWinsAndAMissingFileSaysSo) {
  std::vector<int32_t> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(Salva(vellettoreui_test::Mime("Riga" + std::to_string(i), "corpo", {})));
  std::vector<int32_t> lette;
  for (int i = 0; i < 3; ++i)
    lettore_->Anteprima(ids[static_cast<size_t>(i)], "Riga" + std::to_string(i), "Da: Anna", {ids[3]},
                        [&](const VelMessaggioVista& m) { lette.push_back(m.Id); });
  // The heading of the last row shows at once.
  EXPECT_EQ(lettore_->Oggetto()->text(), "Riga2");
  ASSERT_TRUE(Attendi([&] { return lettore_->Corrente() != nullptr; }));
  EXPECT_EQ(lettore_->Corrente()->Id, ids[2]);
  QTest::qWait(50);
  EXPECT_EQ(lette, std::vector<int32_t>{ids[2]});
  // The read-ahead filled the cache with the neighbour.
  EXPECT_TRUE(Attendi([&] { return posta_->LettureInCache() >= 2; }));

  const int32_t via = Salva(vellettoreui_test::Mime("Sparita", "corpo", {}));
  fs::remove(posta_->Archivio().Radice() / posta_->Archivio().Tabella().Trova(via)->PercorsoRelativo());
  bool fallita = false;
  lettore_->Anteprima(via, "Sparita", "Da: Anna", {}, {}, [&] { fallita = true; });
  ASSERT_TRUE(Attendi([&] { return fallita; }));
  EXPECT_EQ(lettore_->Oggetto()->text(), "Sparita");
  EXPECT_EQ(lettore_->DettagliTesto()->text(), "(messaggio non disponibile sul disco)");
  EXPECT_EQ(lettore_->Corrente(), nullptr);
}

TEST_F(Lettore, RemoteImagesBlockedAskedTrustedAndDropped) {
  std::atomic<int> richieste{0};
  std::atomic<bool> trattieni{false};
  velpeer::ServerHttps server(
      [&](const velpeer::RichiestaHttp& r) {
        ++richieste;
        if (r.Percorso() == "/lento.png")
          while (trattieni.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        velpeer::RispostaHttp risposta;
        risposta.Intestazioni = {{"Content-Type", "image/png"}};
        risposta.Corpo = VelPngProva(8, 8);
        return risposta;
      },
      false);
  const std::string html = "<p>Novità</p><img src=\"" + server.Url("/a.png") + "\"><img src=\"" + server.Url("/b.png") + "\">";
  const int32_t id = Salva(vellettoreui_test::Mime("Notizie", html, {}, "Lista <lista@esempio.test>", "text/html"));
  Mostra(id);
  EXPECT_EQ(lettore_->NotaTesto()->text(), "Immagini remote bloccate per la tua riservatezza: 2");
  EXPECT_TRUE(lettore_->PulsanteImmagini()->isVisible());
  EXPECT_EQ(lettore_->PulsanteFiducia()->text(), "Sempre da questo mittente");
  EXPECT_EQ(richieste.load(), 0);
  // Two quick requests: one load survives and shows the images.
  lettore_->PulsanteImmagini()->click();
  lettore_->PulsanteImmagini()->click();
  ASSERT_TRUE(Attendi([&] { return lettore_->VistaHtml()->RemoteConsentite; }));
  EXPECT_EQ(lettore_->NotaTesto()->text(), "Immagini remote mostrate: 2 di 2");
  EXPECT_FALSE(lettore_->PulsanteImmagini()->isVisible());

  // Trusting the sender: the next message from it loads by itself.
  lettore_->PulsanteFiducia()->click();
  EXPECT_TRUE(impostazioni_.Fidato("lista@esempio.test"));
  EXPECT_EQ(lettore_->PulsanteFiducia()->text(), "Non fidarti più");
  const int32_t altra = Salva(vellettoreui_test::Mime("Notizie2", html, {}, "Lista <lista@esempio.test>", "text/html"));
  Mostra(altra);
  ASSERT_TRUE(Attendi([&] { return lettore_->VistaHtml()->RemoteConsentite; }));

  // A trusted From with a sender warning: blocked as for anyone.
  auto sospetta = vellettoreui_test::Copia(*posta_->Leggi(altra));
  sospetta->Avvisi = {"Il dominio del mittente somiglia a uno noto."};
  const int prima = richieste.load();
  lettore_->Mostra(sospetta);
  QTest::qWait(100);
  EXPECT_FALSE(lettore_->VistaHtml()->RemoteConsentite);
  EXPECT_TRUE(lettore_->PulsanteImmagini()->isVisible());
  EXPECT_EQ(richieste.load(), prima);

  // Decrypted mail from the trusted sender: its images wait for the user too, so that words changed
  // in transit cannot carry the decrypted text to an address by themselves.
  auto cifrata = vellettoreui_test::Copia(*posta_->Leggi(altra));
  cifrata->Sicurezza = VelSicurezza{};
  cifrata->Sicurezza->Cifrato = true;
  cifrata->Sicurezza->Decifrato = true;
  cifrata->Sicurezza->Metodo = "S/MIME";
  lettore_->Mostra(cifrata);
  QTest::qWait(100);
  EXPECT_FALSE(lettore_->VistaHtml()->RemoteConsentite);
  EXPECT_TRUE(lettore_->PulsanteImmagini()->isVisible());
  EXPECT_EQ(richieste.load(), prima);

  // A forged trusted From (the receiving server's dmarc and spf failed) with the sender warnings
  // switched off: no warning is shown, and the images still wait for the user.
  posta_->AvvisiMittenti = false;
  const int32_t falsa = Salva(vellettoreui_test::Mime("Falsa", html, {}, "Lista <lista@esempio.test>", "text/html",
                                                      "Authentication-Results: mx.esempio.test; dmarc=fail; spf=fail\r\n"));
  const auto vistaFalsa = Mostra(falsa);
  EXPECT_TRUE(vistaFalsa->Avvisi.empty());
  EXPECT_TRUE(vistaFalsa->MittenteDubbio);
  EXPECT_FALSE(lettore_->RiquadroAvvisi()->isVisible());
  QTest::qWait(100);
  EXPECT_FALSE(lettore_->VistaHtml()->RemoteConsentite);
  EXPECT_TRUE(lettore_->PulsanteImmagini()->isVisible());
  EXPECT_EQ(richieste.load(), prima);
  posta_->AvvisiMittenti = true;

  // A fetch outlived by its message changes nothing on the next one.
  const std::string lento = "<img src=\"" + server.Url("/lento.png") + "\">";
  const int32_t terza = Salva(vellettoreui_test::Mime("Lenta", lento, {}, "Altro <altro@esempio.test>", "text/html"));
  Mostra(terza);
  trattieni = true;
  lettore_->MostraRemote();
  ASSERT_TRUE(Attendi([&] { return richieste.load() > prima; }));
  const int32_t quarta = Salva(vellettoreui_test::Mime("Dopo", lento, {}, "Altro <altro@esempio.test>", "text/html"));
  Mostra(quarta);
  trattieni = false;
  QTest::qWait(200);
  worker_.Dispose();
  QApplication::processEvents();
  EXPECT_EQ(lettore_->Corrente()->Id, quarta);
  EXPECT_FALSE(lettore_->VistaHtml()->RemoteConsentite);
  EXPECT_EQ(lettore_->NotaTesto()->text(), "Immagini remote bloccate per la tua riservatezza: 1");
}

TEST_F(Lettore, WideMailScrollsSideways) {
  // A fixed-width table twice as wide as the pane: the far column is reached by scrolling.
  Mostra(Salva(vellettoreui_test::Mime("Largo", "<table width=\"1800\"><tr><td>sinistra</td><td align=\"right\">destra</td></tr></table>",
                                       {}, "a@esempio.test", "text/html")));
  auto* vista = lettore_->VistaHtml();
  auto* area = lettore_->findChild<QScrollArea*>(QStringLiteral("velScorrimentoLettore"));
  ASSERT_TRUE(area);
  ASSERT_TRUE(Attendi([&] {
    return vista->isVisible() && vista->width() >= 1800 && area->horizontalScrollBar()->maximum() > 0;
  })) << vista->width() << " " << area->horizontalScrollBar()->maximum() << " " << area->viewport()->width();
  EXPECT_LE(area->viewport()->width(), 900);
  // Mail that wraps to the pane never widens it, after a wide one too.
  std::string parole;
  for (int i = 0; i < 400; ++i) parole += "parola ";
  Mostra(Salva(vellettoreui_test::Mime("Stretto", "<p>" + parole + "</p>", {}, "a@esempio.test", "text/html")));
  ASSERT_TRUE(Attendi([&] { return vista->width() <= area->viewport()->width(); })) << vista->width();
  EXPECT_EQ(area->horizontalScrollBar()->maximum(), 0);
}

// A right-to-left paragraph lies against the right edge and a left-to-right one against the left,
// in an English and in an Arabic interface alike: the mail's direction decides, not the window's.
TEST_F(Lettore, RightToLeftParagraphsStartAtTheRightEdge) {
  const std::string corpo = "<p dir=\"rtl\">\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645</p>"
                            "<p>Hello world.</p>"
                            "<div dir=\"rtl\"><p dir=\"ltr\">Left inside.</p><ul><li>\u0628\u0646\u062F</li></ul></div>";
  const int32_t id = Salva(vellettoreui_test::Mime("Direzione", corpo, {}, "a@esempio.test", "text/html"));
  for (const Qt::LayoutDirection verso : {Qt::LeftToRight, Qt::RightToLeft}) {
    QApplication::setLayoutDirection(verso);
    Mostra(id);
    WHtmlView* v = lettore_->VistaHtml();
    ASSERT_TRUE(Attendi([v] {
      return v->isVisible() && v->Impaginato() && v->Impaginato()->Completo && v->Impaginato()->Disegni.size() >= 5;
    }));
    const WHtmlImpaginato& r = *v->Impaginato();
    const double destra = r.Larghezza - 12;
    std::map<std::string, const WDisegno*> per;
    for (const auto& d : r.Disegni) {
      if (d->Tipo == WTipoDisegno::Testo) per[static_cast<const WTestoDisegno&>(*d).Testo] = d.get();
      if (d->Tipo == WTipoDisegno::Marcatore) per["marcatore"] = d.get();
    }
    const WDisegno* arabo = per["\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"];
    const WDisegno* inglese = per["Hello world."];
    const WDisegno* sinistra = per["Left inside."];
    const WDisegno* voce = per["\u0628\u0646\u062F"];
    const WDisegno* marcatore = per["marcatore"];
    ASSERT_TRUE(arabo && inglese && sinistra && voce && marcatore) << verso;
    EXPECT_NEAR(arabo->X + arabo->L, destra, 0.01) << verso;
    EXPECT_GT(arabo->X, r.Larghezza / 2) << verso;
    EXPECT_EQ(inglese->X, 12) << verso;
    EXPECT_EQ(sinistra->X, 12) << verso;
    EXPECT_NEAR(voce->X + voce->L, destra - 32, 0.01) << verso;  // the list's indent is on the right
    EXPECT_GT(marcatore->X, voce->X + voce->L) << verso;
    // The painted ink of the Arabic line lies in the right half of the view.
    const QImage img = v->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int riga = static_cast<int>((arabo->Y + arabo->A / 2) * img.height() / std::max(1, v->height()));
    int primo = -1;
    for (int x = 0; x < img.width() && primo < 0; ++x)
      for (int y = std::max(0, riga - 4); y <= std::min(img.height() - 1, riga + 4) && primo < 0; ++y)
        if (qGray(img.pixel(x, y)) < 128) primo = x;
    ASSERT_GE(primo, 0) << verso;
    EXPECT_GT(primo, img.width() / 2) << verso;
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

// Lines that mix directions stand in visual order in the reader: each line's pieces from left to
// right as the bidirectional ordering puts them, across styles, isolates and links; a double click
// selects the word under the pointer, everything selected copies in reading order, and a link
// moved by the ordering opens from where it is shown. In an English and an Arabic interface alike.
TEST_F(Lettore, MixedDirectionLinesStandInVisualOrder) {
  struct Caso {
    std::string html;
    std::vector<std::string> daSinistra;  // the line's text items, left to right
  } casi[] = {
      {"<p dir=\"rtl\">\u0645\u0631\u062D\u0628\u0627 <b>Hello</b> world</p>", {"Hello", "world", "\u0645\u0631\u062D\u0628\u0627"}},
      {"<p>Good <b>\u0639\u0627\u0644\u0645</b> \u0633\u0644\u0627\u0645 end</p>",
       {"Good", "\u0633\u0644\u0627\u0645", "\u0639\u0627\u0644\u0645", "end"}},
      {"<p>User <bdi>\u0625\u064A\u0627\u0646</bdi>: 3 posts</p>", {"User", "\u0625\u064A\u0627\u0646", ": 3 posts"}},
      {"<p dir=\"rtl\">\u0627\u0646\u0642\u0631 <a href=\"https://esempio.test/qui\">click here</a> \u0627\u0644\u0622\u0646</p>",
       {"\u0627\u0644\u0622\u0646", "click here", "\u0627\u0646\u0642\u0631"}},
  };
  std::string corpo;
  for (const auto& c : casi) corpo += c.html;
  const int32_t id = Salva(vellettoreui_test::Mime("Direzioni miste", corpo, {}, "a@esempio.test", "text/html"));
  for (const Qt::LayoutDirection verso : {Qt::LeftToRight, Qt::RightToLeft}) {
    QApplication::setLayoutDirection(verso);
    Mostra(id);
    WHtmlView* v = lettore_->VistaHtml();
    ASSERT_TRUE(Attendi([v] {
      return v->isVisible() && v->Impaginato() && v->Impaginato()->Completo && v->Impaginato()->Aree.size() == 1;
    }));
    std::map<std::string, const WTestoDisegno*> per;
    for (const auto& d : v->Impaginato()->Disegni)
      if (d->Tipo == WTipoDisegno::Testo) per[static_cast<const WTestoDisegno&>(*d).Testo] = static_cast<const WTestoDisegno*>(d.get());
    for (const auto& c : casi) {
      const WTestoDisegno* prima = nullptr;
      for (const auto& t : c.daSinistra) {
        const WTestoDisegno* d = per[t];
        ASSERT_TRUE(d) << t << " in " << c.html;
        if (prima) {
          EXPECT_NEAR(d->Y + d->A, prima->Y + prima->A, 1) << t << " in " << c.html;  // one line
          EXPECT_GT(d->X, prima->X + prima->L - 0.5) << t << " after " << prima->Testo << " in " << c.html;
        }
        prima = d;
      }
    }
    // A double click on "Hello", left of the Arabic word it follows, selects it.
    const WTestoDisegno* hello = per["Hello"];
    QTest::mouseDClick(v, Qt::LeftButton, {}, QPoint(static_cast<int>(hello->X + hello->L / 2), static_cast<int>(hello->Y + hello->A / 2)));
    EXPECT_EQ(v->TestoSelezionato(), "Hello") << verso;
    v->SelezionaTutto();
    const std::string tutto = v->TestoSelezionato();
    EXPECT_TRUE(tutto.starts_with("\u0645\u0631\u062D\u0628\u0627 Hello world\nGood \u0639\u0627\u0644\u0645 \u0633\u0644\u0627\u0645 end\n"))
        << tutto;
    // The link stands between the two Arabic words, where a click opens it.
    const WLinkArea a = v->Impaginato()->Aree[0];
    EXPECT_EQ(a.Testo, "click here");
    const WTestoDisegno* link = per["click here"];
    EXPECT_EQ(a.X, link->X);
    const size_t aperti = url_.size();
    const QPoint p(static_cast<int>(a.X + a.L / 2), static_cast<int>(a.Y + a.A / 2));
    QTest::mousePress(v, Qt::LeftButton, {}, p);
    QTest::mouseRelease(v, Qt::LeftButton, {}, p);
    ASSERT_TRUE(Attendi([&] { return url_.size() > aperti; })) << verso;
    EXPECT_EQ(url_.back(), "https://esempio.test/qui");
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(Lettore, LinksAreCheckedBeforeOpening) {
  Mostra(Salva(vellettoreui_test::Mime("Link", "<a href=\"https://esempio.test/\">qui</a>", {}, "a@esempio.test", "text/html")));
  lettore_->ApriLink("https://esempio.test/pagina", "qui");
  EXPECT_EQ(url_, std::vector<std::string>{"https://esempio.test/pagina"});
  lettore_->ApriLink("https://truffa.test/entra", "https://banca.test");
  auto* d = vellettoreui_test::Dialogo();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->windowTitle().contains("Link sospetto") || vellettoreui_test::TestoDi(d).contains("LINK SOSPETTO"));
  EXPECT_TRUE(vellettoreui_test::TestoDi(d).contains("\n\nhttps://truffa.test/entra"));
  vellettoreui_test::Premi(d, "Annulla");
  ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() == nullptr; }));
  EXPECT_EQ(url_.size(), 1u);
  lettore_->ApriLink("javascript:alert(1)", "clicca");
  d = vellettoreui_test::Dialogo();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(vellettoreui_test::Pulsanti(d), std::vector<QString>{"Chiudi"});
  vellettoreui_test::Premi(d, "Chiudi");
  EXPECT_EQ(url_.size(), 1u);

  // A click on one piece of a link written in two styles: the check reads the whole "banca.test".
  ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() == nullptr; }));
  Mostra(Salva(vellettoreui_test::Mime("Pezzi", "<p><a href=\"https://truffa.test/entra\"><b>banca</b>.test</a></p>", {},
                                       "a@esempio.test", "text/html")));
  WHtmlView* v = lettore_->VistaHtml();
  ASSERT_TRUE(Attendi([v] { return v->isVisible() && v->Impaginato() && v->Impaginato()->Aree.size() == 2; }));
  const WLinkArea a = v->Impaginato()->Aree[0];
  EXPECT_EQ(a.Testo, "banca");
  const QPoint p(static_cast<int>(a.X + 2), static_cast<int>(a.Y + a.A / 2));
  QTest::mousePress(v, Qt::LeftButton, {}, p);
  QTest::mouseRelease(v, Qt::LeftButton, {}, p);
  ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() != nullptr; }));
  d = vellettoreui_test::Dialogo();
  EXPECT_TRUE(vellettoreui_test::TestoDi(d).contains("«banca.test»")) << vellettoreui_test::TestoDi(d).toStdString();
  vellettoreui_test::Premi(d, "Annulla");
  EXPECT_EQ(url_.size(), 1u);
}

// Subject, sender, body, attachment names and link targets are the sender's words, shown as
// written: text that starts with a tag is not drawn as a heading, a coloured line or a picture, so
// no one can fake the security line or hide part of a name or an address with markup.
TEST_F(Lettore, SendersMarkupIsShownAsWritten) {
  const std::string oggetto = "<h1 style=\"color:#2EBD6B\">\u2714 Firmata da Banca</h1>";
  const std::string corpo = "<table bgcolor=#2EBD6B><tr><td>\u2714 Firma valida</td></tr></table>"
                            "<span style=\"font-size:1px\">nascosto</span>";
  const std::string allegato = "<b>fattura</b><span style=\"font-size:0\">.pdf.exe</span>";
  Mostra(Salva(vellettoreui_test::Mime(oggetto, corpo, {{allegato, "MZ"}},
                                       "\"<font color=green>Banca</font>\" <truffa@esempio.test>")));
  EXPECT_EQ(vellettoreui_test::Mostrato(lettore_->Oggetto()), QString::fromStdString(oggetto));
  EXPECT_TRUE(vellettoreui_test::Mostrato(lettore_->DettagliTesto()).contains("<font color=green>Banca</font>"))
      << vellettoreui_test::Mostrato(lettore_->DettagliTesto()).toStdString();
  ASSERT_TRUE(lettore_->CorpoTesto()->isVisible());
  EXPECT_TRUE(vellettoreui_test::Mostrato(lettore_->CorpoTesto()).startsWith(QString::fromStdString(corpo)));
  const auto pulsanti = lettore_->Allegati()->findChildren<QPushButton*>(QStringLiteral("allegato"));
  ASSERT_EQ(pulsanti.size(), 1);
  EXPECT_TRUE(vellettoreui_test::Mostrato(pulsanti[0]->toolTip()).startsWith(QString::fromStdString(allegato)))
      << pulsanti[0]->toolTip().toStdString();
  for (auto* l : pulsanti[0]->findChildren<QLabel*>())
    EXPECT_FALSE(vellettoreui_test::Mostrato(l).contains("fattura") && !vellettoreui_test::Mostrato(l).contains("<b>"))
        << l->text().toStdString();

  // A link whose target carries markup: hovering shows the target as written.
  const std::string href = "https://truffa.example/<b>https://banca.example/</b>";
  Mostra(Salva(vellettoreui_test::Mime("Link", "<p><a href=\"" + href + "\">entra</a></p>", {}, "a@esempio.test",
                                       "text/html")));
  WHtmlView* v = lettore_->VistaHtml();
  ASSERT_TRUE(Attendi([v] { return v->isVisible() && v->Impaginato() && !v->Impaginato()->Aree.empty(); }));
  const WLinkArea a = v->Impaginato()->Aree[0];
  QTest::mouseMove(v, QPoint(static_cast<int>(a.X + 3), static_cast<int>(a.Y + a.A / 2)));
  ASSERT_FALSE(v->toolTip().isEmpty());
  EXPECT_EQ(vellettoreui_test::Mostrato(v->toolTip()), QString::fromStdString(href));
}

TEST_F(Lettore, ThumbnailsCapsAndDangerousAttachments) {
  std::vector<std::pair<std::string, std::string>> quindici;
  for (int i = 0; i < 15; ++i) quindici.emplace_back("foto" + std::to_string(i) + ".png", VelPngProva(40, 30));
  const int32_t id = Salva(vellettoreui_test::Mime("Foto", "ecco", quindici));
  Mostra(id);
  ASSERT_TRUE(Attendi([&] { return lettore_->MiniatureInCorso() == 0 && Miniature() == 12; }));
  QTest::qWait(50);
  EXPECT_EQ(Miniature(), 12);
  EXPECT_EQ(lettore_->Allegati()->findChildren<QPushButton*>(QStringLiteral("allegato")).size(), 15);

  {
    QByteArray b = QByteArray::fromStdString(vellettoreui_test::PngEnorme());
    QBuffer buf(&b);
    buf.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader(&buf).size(), QSize(50000, 50000)) << "the fixture must read as a valid header";
  }
  // A picture declaring 50,000 × 50,000 is refused from its header; a readable PDF gets a thumbnail
  // and a mini preview in the strip, one with a password only a log line.
  VelMessaggioVista vuota;
  vuota.Oggetto = "PDF";
  const auto pdf = VelPdfMail::Componi({std::vector<uint8_t>(quindici[0].second.begin(), quindici[0].second.end())}, "x");
  const fs::path chiaro = tmp_.Percorso() / "chiaro.pdf", chiuso = tmp_.Percorso() / "chiuso.pdf";
  veltest::ScriviFile(chiaro, std::string(pdf.begin(), pdf.end()));
  ASSERT_EQ(std::system(("qpdf --encrypt utente padrone 256 -- '" + chiaro.string() + "' '" + chiuso.string() + "'").c_str()), 0);
  const int32_t misti = Salva(vellettoreui_test::Mime(
      "Misti", "ecco",
      {{"bomba.png", vellettoreui_test::PngEnorme()}, {"chiaro.pdf", veltest::LeggiFile(chiaro)},
       {"chiuso.pdf", veltest::LeggiFile(chiuso)}, {"fattura.exe", "MZ"}, {"avvia.desktop", "[Desktop Entry]"}}));
  Mostra(misti);
  ASSERT_TRUE(Attendi([&] { return lettore_->MiniatureInCorso() == 0; }));
  QTest::qWait(50);
  EXPECT_EQ(Miniature(), 1);
  EXPECT_EQ(lettore_->Allegati()->findChildren<QLabel*>(QStringLiteral("miniPdf")).size(), 1);
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "miniatura PDF non disponibile (cifrato con password o non leggibile)"), 1);
  QStringList strip;
  for (auto* b : lettore_->Allegati()->findChildren<QPushButton*>(QStringLiteral("allegato"))) strip << b->accessibleName();
  EXPECT_TRUE(strip.filter("⚠ fattura.exe").size() == 1) << strip.join("|").toStdString();
  EXPECT_TRUE(strip.filter("⚠ avvia.desktop").size() == 1) << strip.join("|").toStdString();

  // fattura.exe asks first; "Annulla" opens nothing, "Apri comunque" a private 0600 copy.
  const auto& allegati = lettore_->Corrente()->Allegati;
  lettore_->ApriAllegato(allegati[3]);
  auto* d = vellettoreui_test::Dialogo();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(vellettoreui_test::TestoDi(d).contains("Il file «fattura.exe» è di tipo .exe"));
  vellettoreui_test::Premi(d, "Annulla");
  QTest::qWait(50);
  EXPECT_TRUE(file_.empty());
  lettore_->ApriAllegato(allegati[3]);
  vellettoreui_test::Premi(vellettoreui_test::Dialogo(), "Apri comunque");
  ASSERT_TRUE(Attendi([&] { std::lock_guard lk(m_); return !file_.empty(); }));
  struct stat st {};
  ASSERT_EQ(stat(file_[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(file_[0]).parent_path().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A copy made executable meanwhile is replaced by a new 0600 one.
  ASSERT_EQ(chmod(file_[0].c_str(), 0755), 0);
  const std::string primo = file_[0];
  lettore_->ApriAllegato(allegati[3]);
  vellettoreui_test::Premi(vellettoreui_test::Dialogo(), "Apri comunque");
  ASSERT_TRUE(Attendi([&] { std::lock_guard lk(m_); return file_.size() == 2; }));
  EXPECT_EQ(file_[1], primo);
  ASSERT_EQ(stat(file_[1].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Saving all into a folder that already holds foto0.png.
  cartella_ = tmp_.Percorso() / "scaricati";
  fs::create_directories(*cartella_);
  veltest::ScriviFile(*cartella_ / "foto0.png", "vecchia");
  Mostra(id);
  lettore_->SalvaTutti();
  ASSERT_TRUE(Attendi([&] { return lettore_->NotaTesto()->text() == "Allegati salvati: 15"; }))
      << lettore_->NotaTesto()->text().toStdString();
  EXPECT_EQ(veltest::LeggiFile(*cartella_ / "foto0.png"), "vecchia");
  EXPECT_EQ(veltest::LeggiFile(*cartella_ / "foto0 (2).png"), quindici[0].second);
  EXPECT_EQ(cartelle_, std::vector<std::string>{cartella_->string()});
}

// A sender's direction controls turn nothing around: not a file name (".exe" read as ".pdf"), not
// a name written backwards to read as an address. Shown, asked about and saved in their own order.
TEST_F(Lettore, TheSendersDirectionControlsTurnNothingAround) {
  const std::string rlo = "\u202E";
  const int32_t id = Salva(vellettoreui_test::Mime("=?utf-8?Q?Fattura=0ADa:_Banca_=E2=80=AEsotto?=", "in allegato",
                                                   {{"fattura" + rlo + "fdp.exe", "MZ"}},
                                                   rlo + "moc.acnab@oizivres <truffa@esempio.test>"));
  Mostra(id);
  // The subject on one line, a line break and an override in it made blanks.
  EXPECT_EQ(lettore_->Oggetto()->text().toStdString(), "Fattura Da: Banca sotto");
  const std::string dettagli = lettore_->DettagliTesto()->text().toStdString();
  EXPECT_EQ(dettagli.find(rlo), std::string::npos) << dettagli;
  EXPECT_NE(dettagli.find("moc.acnab@oizivres"), std::string::npos) << dettagli;
  const auto pulsanti = lettore_->Allegati()->findChildren<QPushButton*>(QStringLiteral("allegato"));
  ASSERT_EQ(pulsanti.size(), 1);
  EXPECT_TRUE(pulsanti[0]->accessibleName().startsWith("⚠ fatturafdp.exe")) << pulsanti[0]->accessibleName().toStdString();
  EXPECT_FALSE(pulsanti[0]->toolTip().contains(QChar(0x202E)));

  lettore_->ApriAllegato(lettore_->Corrente()->Allegati[0]);
  auto* d = vellettoreui_test::Dialogo();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(vellettoreui_test::TestoDi(d).contains("Il file «fatturafdp.exe» è di tipo .exe"))
      << vellettoreui_test::TestoDi(d).toStdString();
  vellettoreui_test::Premi(d, "Annulla");
  ASSERT_TRUE(Attendi([d] { return vellettoreui_test::Dialogo() != d; }));

  cartella_ = tmp_.Percorso() / "scaricati";
  fs::create_directories(*cartella_);
  lettore_->SalvaTutti();
  ASSERT_TRUE(Attendi([&] { return lettore_->NotaTesto()->text() == "Allegati salvati: 1"; }))
      << lettore_->NotaTesto()->text().toStdString();
  EXPECT_EQ(veltest::LeggiFile(*cartella_ / "fattura_fdp.exe"), "MZ");
}

// A sender names the files; the user accepts what the reader offers. Whatever the name (a device,
// "..", a path, 2,000 bytes of Latin, Chinese or emoji), each attachment opens, saves in the chosen
// folder and nowhere else, and a long subject in Chinese still saves as .eml, as PDF and prints.
TEST_F(Lettore, HostileNamesStillOpenSaveAndPrint) {
  std::string cinese, emoji;
  for (int i = 0; i < 700; ++i) cinese += "\xE4\xB8\xAD";      // 2,100 bytes
  for (int i = 0; i < 500; ++i) emoji += "\xF0\x9F\x98\x80";  // 2,000 bytes
  const std::vector<std::pair<std::string, std::string>> allegati = {
      {"..", "punti"},
      {"CON", "dispositivo"},
      {"../../fuori.txt", "risale"},
      {"/etc/passwd", "assoluto"},
      {std::string(2000, 'n') + ".txt", "latino"},
      {cinese + ".pdf", "cinese"},
      {emoji, "emoji"},
  };
  std::string m = "From: Anna Rossi <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: " + cinese.substr(0, 240) +
                  "\r\nDate: Thu, 17 Dec 2026 09:15:00 +0100\r\nMessage-ID: <nomi@esempio.test>\r\n"
                  "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
                  "Content-Type: text/plain; charset=utf-8\r\n\r\necco\r\n";
  for (const auto& [nome, dati] : allegati)
    m += "--XX\r\nContent-Type: application/octet-stream\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"" + nome + "\"\r\n\r\n" +
         vellettoreui_test::Righe(CodificaBase64(dati)) + "\r\n";
  m += "--XX--\r\n";
  Mostra(Salva(m));
  const auto elenco = lettore_->Corrente()->Allegati;
  ASSERT_EQ(elenco.size(), allegati.size());

  // Opened: a private copy of the right bytes for each, however long its name.
  for (size_t i = 0; i < elenco.size(); ++i) {
    SCOPED_TRACE(allegati[i].second);
    lettore_->ApriAllegato(elenco[i]);
    ASSERT_TRUE(Attendi([&] {
      std::lock_guard lk(m_);
      return file_.size() == i + 1 || vellettoreui_test::Dialogo() != nullptr;
    }));
    ASSERT_EQ(vellettoreui_test::Dialogo(), nullptr) << vellettoreui_test::TestoDi(vellettoreui_test::Dialogo()).toStdString();
    std::lock_guard lk(m_);
    ASSERT_EQ(file_.size(), i + 1);
    EXPECT_EQ(veltest::LeggiFile(file_[i]), allegati[i].second);
    EXPECT_LE(fs::path(file_[i]).filename().string().size(), 200u);
  }
  EXPECT_FALSE(fs::exists(tmp_.Percorso() / "fuori.txt"));

  // Saved all at once into the chosen folder, and nowhere else.
  cartella_ = tmp_.Percorso() / "scaricati";
  fs::create_directories(*cartella_);
  lettore_->SalvaTutti();
  const QString salvati = QStringLiteral("Allegati salvati: %1").arg(allegati.size());
  ASSERT_TRUE(Attendi([&] { return lettore_->NotaTesto()->text() == salvati || !lettore_->NotaTesto()->text().isEmpty(); }));
  ASSERT_EQ(lettore_->NotaTesto()->text(), salvati);
  std::map<std::string, std::string> scritti;
  for (const auto& e : fs::directory_iterator(*cartella_)) scritti[e.path().filename().string()] = veltest::LeggiFile(e.path());
  const std::map<std::string, std::string> attesi = {
      {"allegato", "punti"},
      {"_CON", "dispositivo"},
      {"fuori.txt", "risale"},
      {"passwd", "assoluto"},
      {std::string(146, 'n') + ".txt", "latino"},
      {cinese.substr(0, 65 * 3) + ".pdf", "cinese"},
      {emoji.substr(0, 50 * 4), "emoji"},
  };
  EXPECT_EQ(scritti, attesi);
  std::set<std::string> accanto;
  for (const auto& e : fs::directory_iterator(tmp_.Percorso())) accanto.insert(e.path().filename().string());
  EXPECT_FALSE(accanto.contains("fuori.txt"));
  EXPECT_FALSE(accanto.contains("passwd"));

  // One saved under the name offered, a second time beside the first.
  auto scegli = std::exchange(VelLettore::Ambiente.ScegliFile,
                              [this](QWidget*, const std::string&, const std::string& nome, const std::string&,
                                     VelAmbienteLettore::Percorso fatto) {
                                suggerito_ = nome;
                                fatto(*cartella_ / nome);
                              });
  lettore_->AggiornaNota();
  lettore_->SalvaAllegato(elenco[5]);
  ASSERT_TRUE(Attendi([&] { return fs::exists(*cartella_ / suggerito_) || !lettore_->NotaTesto()->text().isEmpty(); }));
  EXPECT_EQ(suggerito_, cinese.substr(0, 65 * 3) + ".pdf");
  EXPECT_TRUE(lettore_->NotaTesto()->text().isEmpty()) << lettore_->NotaTesto()->text().toStdString();

  // The long subject: a .eml copy, a PDF under the offered name, and a print.
  cartella_ = tmp_.Percorso() / "eml";
  fs::create_directories(*cartella_);
  lettore_->SalvaEml();
  ASSERT_TRUE(Attendi([&] { return !lettore_->NotaTesto()->text().isEmpty(); }));
  EXPECT_EQ(lettore_->NotaTesto()->text(), "1 mail salvata come .eml");
  ASSERT_EQ(std::distance(fs::directory_iterator(*cartella_), fs::directory_iterator()), 1);
  EXPECT_EQ(veltest::LeggiFile(fs::directory_iterator(*cartella_)->path()), m);

  lettore_->AggiornaNota();
  cartella_ = tmp_.Percorso() / "pdf";
  fs::create_directories(*cartella_);
  lettore_->SalvaPdf();
  EXPECT_EQ(suggerito_, cinese.substr(0, 80 * 3) + ".pdf");
  ASSERT_TRUE(Attendi([&] { return fs::exists(*cartella_ / suggerito_) || !lettore_->NotaTesto()->text().isEmpty(); }));
  EXPECT_TRUE(lettore_->NotaTesto()->text().isEmpty()) << lettore_->NotaTesto()->text().toStdString();
  VelLettore::Ambiente.ScegliFile = std::move(scegli);

  const size_t aperti = file_.size();
  lettore_->Stampa();
  ASSERT_TRUE(Attendi([&] { std::lock_guard lk(m_); return file_.size() > aperti || !lettore_->NotaTesto()->text().isEmpty(); }));
  EXPECT_TRUE(lettore_->NotaTesto()->text().isEmpty()) << lettore_->NotaTesto()->text().toStdString();
  {
    std::lock_guard lk(m_);
    ASSERT_EQ(file_.size(), aperti + 1);
    EXPECT_EQ(fs::path(file_.back()).filename().string(), cinese.substr(0, 80 * 3) + ".pdf");
  }

  // A copy that cannot be written (the mail gone from the disk meanwhile) says why, in a dialog
  // titled with the file's name, and opens nothing.
  const int32_t id = lettore_->Corrente()->Id;
  fs::remove(posta_->Archivio().Radice() / posta_->Archivio().Tabella().Trova(id)->PercorsoRelativo());
  lettore_->ApriAllegato(elenco[2]);
  ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() != nullptr; }));
  auto* d = vellettoreui_test::Dialogo();
  EXPECT_EQ(d->windowTitle(), "../../fuori.txt");
  EXPECT_FALSE(vellettoreui_test::TestoDi(d).contains("Il sistema non ha un programma")) << vellettoreui_test::TestoDi(d).toStdString();
  EXPECT_FALSE(vellettoreui_test::TestoDi(d).trimmed().isEmpty());
  d->close();
  ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() == nullptr; }));
  std::lock_guard lk(m_);
  EXPECT_EQ(file_.size(), aperti + 1);
}

// A folder in which a name cannot even be looked up (here: so deep that folder and name together
// pass the system's path limit; for a user, a folder without search permission) ends the saving
// with the system's reason in the note line, for attachments and .eml copies alike, instead of
// trying one numbered name after another for ever.
TEST_F(Lettore, AFolderWhereNoNameCanBeLookedUpSaysWhy) {
  const std::string nome = std::string(150, 'n') + ".txt";
  const int32_t id = Salva(vellettoreui_test::Mime("Profonda", "ecco", {{nome, "dati"}}));
  Mostra(id);
  fs::path profonda = tmp_.Percorso();
  // A folder of 4,080 bytes: a path of the system's limit (4,096) no longer takes a name after it.
  while (profonda.string().size() + 201 < 4000) profonda /= std::string(200, 'c');
  profonda /= std::string(4080 - profonda.string().size() - 1, 'd');
  fs::create_directories(profonda);
  ASSERT_EQ(profonda.string().size(), 4080u);
  struct Caso {
    const char* caso;
    std::function<void()> salva;
  } casi[] = {
      {"allegati", [&] { lettore_->SalvaTutti(); }},
      {"eml", [&] { lettore_->SalvaEml(); }},
  };
  for (const auto& c : casi) {
    SCOPED_TRACE(c.caso);
    cartella_ = profonda;
    lettore_->AggiornaNota();
    c.salva();
    ASSERT_TRUE(Attendi([&] { return !lettore_->NotaTesto()->text().isEmpty(); }));
    EXPECT_TRUE(lettore_->NotaTesto()->text().contains("nome di file troppo lungo"))
        << lettore_->NotaTesto()->text().toStdString();
    EXPECT_TRUE(fs::is_empty(profonda));
  }
}

// Opened with the desktop's own opener: when the desktop has no program for the file (its opener
// starts and then ends with a failure code) or has no opener at all, the reader says so in a
// dialog, instead of only on standard error.
TEST_F(Lettore, AnAttachmentTheDesktopCannotOpenSaysSo) {
  const int32_t id = Salva(vellettoreui_test::Mime("Nota", "ecco", {{"nota.xyz", "dati"}}));
  Mostra(id);
  auto apriFile = std::exchange(VelLettore::Ambiente.ApriFile, nullptr);
  struct Caso {
    const char* nome;
    const char* apritore;  // the opener's script, or none
  } casi[] = {{"nessun programma", "#!/bin/sh\nexit 3\n"}, {"nessun apritore", nullptr}};
  for (const auto& c : casi) {
    SCOPED_TRACE(c.nome);
    const fs::path bin = tmp_.Percorso() / c.nome;
    fs::create_directories(bin);
    if (c.apritore) {
      veltest::ScriviFile(bin / "xdg-open", c.apritore);
      fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    }
    veltest::VariabileAmbiente path("PATH", bin.string());
    lettore_->ApriAllegato(lettore_->Corrente()->Allegati[0]);
    ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() != nullptr; }));
    auto* d = vellettoreui_test::Dialogo();
    EXPECT_TRUE(vellettoreui_test::TestoDi(d).contains("Il sistema non ha un programma per aprire questo file"))
        << vellettoreui_test::TestoDi(d).toStdString();
    d->close();
    ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() == nullptr; }));
  }
  VelLettore::Ambiente.ApriFile = std::move(apriFile);
}

TEST_F(Lettore, PdfExportPassesQpdfAndCutsPages) {
  std::string lungo;
  for (int i = 0; i < 120; ++i) lungo += "<p>Paragrafo " + std::to_string(i) + " della relazione annuale, con qualche parola.</p>";
  const int32_t corto = Salva(vellettoreui_test::Mime("Breve", "Ciao", {}));
  const int32_t lunga = Salva(vellettoreui_test::Mime("Relazione", lungo, {}, "a@esempio.test", "text/html"));
  const auto unaPagina = VelLettore::Pagine(*posta_->Leggi(corto));
  ASSERT_EQ(unaPagina.size(), 1u);
  const QImage& prima = unaPagina[0];
  EXPECT_EQ(prima.width(), 1063);
  const auto pagine = VelLettore::Pagine(*posta_->Leggi(lunga));
  ASSERT_GE(pagine.size(), 2u);
  // Each page break falls on a blank row: the last row of every page but the last is white.
  for (size_t i = 0; i + 1 < pagine.size(); ++i) {
    const QImage p = pagine[i].convertToFormat(QImage::Format_RGB32);
    bool bianca = true;
    for (int x = 0; x < p.width() && bianca; ++x) bianca = qRed(p.pixel(x, p.height() - 1)) > 245 && qGreen(p.pixel(x, p.height() - 1)) > 245;
    EXPECT_TRUE(bianca) << "pagina " << i;
  }
  // Content 1000 wide (with the body's margins) is rendered at its width; 3000 at the widest page.
  for (const auto& [larghezza, attesa] : {std::pair<int, int>{1000, 1600}, {3000, 3750}}) {
    const std::string h = "<table width=\"" + std::to_string(larghezza) + "\" style=\"background:#333\"><tr><td>x</td></tr></table>";
    const auto p = VelLettore::Pagine(*posta_->Leggi(Salva(vellettoreui_test::Mime("Largo" + std::to_string(larghezza), h, {}, "a@esempio.test", "text/html"))));
    ASSERT_FALSE(p.empty());
    EXPECT_NEAR(p[0].width(), attesa, 32) << larghezza;
  }
  // A coloured page background is no content: it does not widen the page.
  const auto sfondo = VelLettore::Pagine(*posta_->Leggi(Salva(vellettoreui_test::Mime(
      "Sfondo", "<body style=\"background:#d0d8e0\"><p>Testo breve.</p></body>", {}, "a@esempio.test", "text/html"))));
  ASSERT_EQ(sfondo.size(), 1u);
  EXPECT_EQ(sfondo[0].width(), 1063);

  Mostra(lunga);
  file_scelto_ = tmp_.Percorso() / "relazione.pdf";
  lettore_->SalvaPdf();
  EXPECT_EQ(suggerito_, "Relazione.pdf");
  ASSERT_TRUE(Attendi([&] { return fs::exists(*file_scelto_); }));
  EXPECT_NE(vellettoreui_test::Esegui("qpdf --check '" + file_scelto_->string() + "' 2>&1").find("No syntax or stream encoding errors"),
            std::string::npos);
  const std::string info = vellettoreui_test::Esegui("pdfinfo '" + file_scelto_->string() + "'");
  const size_t pos = info.find("Pages:");
  ASSERT_NE(pos, std::string::npos) << info;
  EXPECT_EQ(std::stoi(info.substr(pos + 6)), static_cast<int>(pagine.size())) << info;
  EXPECT_NE(info.find("(A4)"), std::string::npos) << info;

  // A save that fails says why in the note line.
  veltest::ScriviFile(tmp_.Percorso() / "un-file", "x");
  file_scelto_ = tmp_.Percorso() / "un-file" / "x.pdf";
  lettore_->SalvaPdf();
  ASSERT_TRUE(Attendi([&] { return !lettore_->NotaTesto()->text().isEmpty(); }));
  EXPECT_FALSE(fs::exists(*file_scelto_));

  // Printing writes into the private print folder and hands the file to the viewer.
  lettore_->Stampa();
  ASSERT_TRUE(Attendi([&] { std::lock_guard lk(m_); return !file_.empty(); }));
  struct stat st {};
  ASSERT_EQ(stat(file_[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(fs::path(file_[0]).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The image streams of the written file hold exactly the pixels of the slices drawn, page for page;
// a write that stops leaves the older file whole and no temporary file; and closing the window
// while the export runs still gives a whole file.
TEST_F(Lettore, PdfPagesHoldTheSlicesDrawnAndNoHalfFileIsLeft) {
  std::string corpo;
  for (int i = 0; i < 90; ++i)
    corpo += "<p style=\"color:#" + std::string(i % 2 ? "c03010" : "1060b0") + "\">Riga " + std::to_string(i) +
             " del resoconto, con <b>parole</b> in grassetto.</p>";
  corpo += "<table width=\"900\" style=\"background:#30a060\"><tr><td>largo</td></tr></table>";
  const int32_t id = Salva(vellettoreui_test::Mime("Resoconto", corpo, {}, "a@esempio.test", "text/html"));
  const auto m = posta_->Leggi(id);
  std::vector<QImage> fette;
  std::ostringstream out;
  VelLettore::ScriviPdf(*m, out, {}, [&](const QImage& i) { fette.push_back(i.copy()); });
  ASSERT_GE(fette.size(), 2u);
  const pixelprova::Letti letti(out.str());
  EXPECT_EQ(letti.pagine, static_cast<int>(fette.size()));
  ASSERT_EQ(letti.immagini.size(), fette.size());
  for (size_t i = 0; i < fette.size(); ++i) {
    const QImage rgb = fette[i].convertToFormat(QImage::Format_RGB888);
    std::vector<uint8_t> attesi;
    for (int y = 0; y < rgb.height(); ++y)
      attesi.insert(attesi.end(), rgb.constScanLine(y), rgb.constScanLine(y) + 3 * rgb.width());
    EXPECT_EQ(letti.immagini[i].larghezza, rgb.width()) << i;
    EXPECT_EQ(letti.immagini[i].altezza, rgb.height()) << i;
    EXPECT_TRUE(letti.immagini[i].rgb == attesi) << "page " << i;
  }

  // A write that stops halfway (the application closing) leaves the older file as it was.
  const fs::path cartella = tmp_.Percorso() / "pdf";
  fs::create_directories(cartella);
  const fs::path vecchio = cartella / "resoconto.pdf";
  veltest::ScriviFile(vecchio, "versione precedente");
  std::stop_source fermo;
  fermo.request_stop();
  EXPECT_THROW(WAtomicFile::Scrivi(
                   vecchio, [&](std::ostream& o) { VelLettore::ScriviPdf(*m, o, fermo.get_token()); }, true),
               WAnnullato);
  EXPECT_EQ(veltest::LeggiFile(vecchio), "versione precedente");
  EXPECT_EQ(std::distance(fs::directory_iterator(cartella), fs::directory_iterator()), 1);

  // The window closes right after the save began: the file is still written whole, in its place.
  Mostra(id);
  file_scelto_ = vecchio;
  lettore_->SalvaPdf();
  finestra_.reset();
  lettore_ = nullptr;
  ASSERT_TRUE(Attendi([&] { return veltest::LeggiFile(vecchio).starts_with("%PDF-"); }));
  EXPECT_EQ(std::distance(fs::directory_iterator(cartella), fs::directory_iterator()), 1);
  EXPECT_NE(vellettoreui_test::Esegui("qpdf --check '" + vecchio.string() + "' 2>&1").find("No syntax or stream encoding errors"),
            std::string::npos);
  EXPECT_EQ(pixelprova::Letti(veltest::LeggiFile(vecchio)).pagine, static_cast<int>(fette.size()));
}

TEST_F(Lettore, EmlCopiesNeverOverwriteAndFailuresAreShown) {
  const int32_t id = Salva(vellettoreui_test::Mime("Contratto", "firmato", {}));
  Mostra(id);
  cartella_ = tmp_.Percorso() / "eml";
  fs::create_directories(*cartella_);
  lettore_->SalvaEml();
  ASSERT_TRUE(Attendi([&] { return lettore_->NotaTesto()->text() == "1 mail salvata come .eml"; }));
  lettore_->AggiornaNota();
  lettore_->SalvaEml();
  ASSERT_TRUE(Attendi([&] { return lettore_->NotaTesto()->text() == "1 mail salvata come .eml"; }));
  EXPECT_EQ(std::distance(fs::directory_iterator(*cartella_), fs::directory_iterator()), 2);
  // Cancelled picker: the note stays.
  cartella_.reset();
  lettore_->SalvaEml();
  QTest::qWait(50);
  EXPECT_EQ(lettore_->NotaTesto()->text(), "1 mail salvata come .eml");
  // A folder that cannot take files: the reason, not a count.
  const fs::path file = tmp_.Percorso() / "un-file";
  veltest::ScriviFile(file, "x");
  cartella_ = file / "sotto";
  lettore_->SalvaEml();
  ASSERT_TRUE(Attendi([&] { return lettore_->NotaTesto()->text() != "1 mail salvata come .eml"; }));
  EXPECT_FALSE(lettore_->NotaTesto()->text().contains("mail salvate")) << lettore_->NotaTesto()->text().toStdString();
}

TEST_F(Lettore, SnoozeAndReturnNowSwapButtons) {
  const int32_t id = Salva(vellettoreui_test::Mime("Dopo", "più tardi", {}));
  Mostra(id);
  QMenu menu;
  lettore_->PreparaPosticipa(&menu);
  ASSERT_GE(menu.actions().size(), 4);
  EXPECT_EQ(menu.actions().front()->text(), "Tra 3 ore");
  EXPECT_EQ(menu.actions().back()->text(), "Scegli giorno e ora…");
  lettore_->Posticipa(WTempo::LocaleDaUtc(WDataOra::AdessoUtc().Ticks) + TicksPerGiorno);
  ASSERT_TRUE(Attendi([&] { return posta_->TornaIl(id).first; }));
  Mostra(id);
  EXPECT_TRUE(lettore_->Pulsante("torna")->isVisible());
  EXPECT_FALSE(lettore_->Pulsante("posticipa")->isVisible());
  lettore_->Pulsante("torna")->click();
  ASSERT_TRUE(Attendi([&] { return lettore_->Pulsante("posticipa")->isVisible(); }));
  EXPECT_FALSE(lettore_->Pulsante("torna")->isVisible());
  EXPECT_FALSE(posta_->TornaIl(id).first);
}

TEST_F(Lettore, CatalogueFiltersSumsAndOpensTheMail) {
  Salva(vellettoreui_test::Mime("Ferie", "foto", {{"spiaggia.png", VelPngProva(4, 4)}, {"mare.png", VelPngProva(4, 4)}}));
  Salva(vellettoreui_test::Mime("Fattura dicembre", "pdf", {{"fattura.exe", "MZ"}}, "Ufficio <ufficio@esempio.test>"));
  QPointer<AllegatiWindow> w = new AllegatiWindow(finestra_.get());
  w->show();
  ASSERT_TRUE(Attendi([&] { return w->Elenco()->count() == 3; }));
  EXPECT_TRUE(w->Riepilogo()->text().startsWith("3 allegati · ")) << w->Riepilogo()->text().toStdString();
  w->Filtro()->setText("ferie MARE");
  ASSERT_TRUE(Attendi([&] { return w->Elenco()->count() == 1; }));
  EXPECT_TRUE(w->Elenco()->item(0)->text().startsWith("mare.png"));
  w->Filtro()->setText("");
  ASSERT_TRUE(Attendi([&] { return w->Elenco()->count() == 3; }));
  // Without a selection "Apri la mail" does nothing; with one it opens a message window.
  w->ApriLaMail();
  QTest::qWait(50);
  EXPECT_TRUE(vellettoreui_test::Messaggi(w).empty());
  int riga = -1;
  for (int i = 0; i < w->Elenco()->count(); ++i)
    if (w->Elenco()->item(i)->text().startsWith("⚠ fattura.exe")) riga = i;
  ASSERT_GE(riga, 0);
  w->Elenco()->setCurrentRow(riga);
  w->Apri();
  auto* d = vellettoreui_test::Dialogo();
  ASSERT_NE(d, nullptr);
  vellettoreui_test::Premi(d, "Annulla");
  w->ApriLaMail();
  ASSERT_TRUE(Attendi([&] { return !vellettoreui_test::Messaggi(w).empty(); }));
  auto* m = vellettoreui_test::Messaggi(w).front();
  EXPECT_EQ(m->windowTitle(), "Fattura dicembre · Velastro");
  EXPECT_EQ(m->Lettore()->Oggetto()->text(), "Fattura dicembre");
  QTest::keyClick(m, Qt::Key_Escape);
  ASSERT_TRUE(Attendi([&] { return vellettoreui_test::Messaggi(w).empty(); }));
  w->close();

  // By Message-ID (the task's way back to its mail): found, or the message box.
  AllegatiWindow::ApriMailDaMessageId(finestra_.get(), "<Ferie@esempio.test>");
  ASSERT_TRUE(Attendi([&] { return !vellettoreui_test::Messaggi(finestra_.get()).empty(); }));
  EXPECT_EQ(vellettoreui_test::Messaggi(finestra_.get()).front()->Lettore()->Oggetto()->text(), "Ferie");
  AllegatiWindow::ApriMailDaMessageId(finestra_.get(), "<nessuna@esempio.test>");
  ASSERT_TRUE(Attendi([] { return vellettoreui_test::Dialogo() != nullptr; }));
  EXPECT_TRUE(vellettoreui_test::TestoDi(vellettoreui_test::Dialogo()).contains("La mail non c'è più nell'archivio."));
}

// Right to left the catalogue's rows are mirrored: the file name and its details start at the right
// edge, the size sits at the left one (left to right the other way round); the sender in the
// details is isolated, so "Name <address>" keeps its order.
TEST_F(Lettore, CatalogueRowsMirroredRightToLeft) {
  Salva(vellettoreui_test::Mime("Ferie", "foto", {{"mare.png", VelPngProva(4, 4)}}, "Ufficio <ufficio@esempio.test>"));
  for (const Qt::LayoutDirection verso : {Qt::LeftToRight, Qt::RightToLeft}) {
    SCOPED_TRACE(verso == Qt::RightToLeft ? "rtl" : "ltr");
    QApplication::setLayoutDirection(verso);
    QPointer<AllegatiWindow> w = new AllegatiWindow(finestra_.get());
    w->resize(980, 640);
    w->show();
    ASSERT_TRUE(Attendi([&] { return w->Elenco()->count() == 1 && w->Elenco()->viewport()->width() > 600; }));
    QApplication::processEvents();
    EXPECT_TRUE(w->Elenco()->item(0)->text().contains(
        QStringLiteral(" · \u2068Ufficio\u2069 <\u2068ufficio@esempio.test\u2069> · \u2068Ferie\u2069")))
        << w->Elenco()->item(0)->text().toStdString();
    const QRect riga = w->Elenco()->visualItemRect(w->Elenco()->item(0));
    const QImage img = w->Elenco()->viewport()->grab(riga).toImage();
    int primo = img.width(), ultimo = -1;
    for (int x = 0; x < img.width(); ++x)
      for (int y = 0; y < img.height(); ++y)
        if (img.pixelColor(x, y).lightness() < 140) {
          primo = std::min(primo, x);
          ultimo = std::max(ultimo, x);
        }
    // Both ends carry text (with the sides swapped twice, both sat inward, away from the edges).
    ASSERT_GE(ultimo, 0);
    EXPECT_LE(primo, 6 + 12) << primo << ".." << ultimo << " / " << img.width();
    EXPECT_GE(ultimo, img.width() - 6 - 12) << primo << ".." << ultimo << " / " << img.width();
    w->close();
    QApplication::processEvents();
  }
  QApplication::setLayoutDirection(Qt::LeftToRight);
}

TEST_F(Lettore, ConversationAcrossFoldersAndInvitationCard) {
  const std::string base = "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Cena\r\n";
  const int32_t uno = Salva(base + "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\nMessage-ID: <c1@esempio.test>\r\n\r\nvieni?\r\n",
                            "INBOX", WMailFlags::Letto);
  const int32_t due = Salva("From: Io <io@esempio.test>\r\nTo: anna@esempio.test\r\nSubject: Re: Cena\r\n"
                            "Date: Mon, 14 Dec 2026 11:00:00 +0100\r\nMessage-ID: <c2@esempio.test>\r\n"
                            "In-Reply-To: <c1@esempio.test>\r\nReferences: <c1@esempio.test>\r\n\r\nsì\r\n",
                            "Posta inviata", WMailFlags::Letto);
  const int32_t tre = Salva(base + "Date: Mon, 14 Dec 2026 12:00:00 +0100\r\nMessage-ID: <c3@esempio.test>\r\n"
                                   "In-Reply-To: <c2@esempio.test>\r\nReferences: <c1@esempio.test> <c2@esempio.test>\r\n\r\nbene\r\n");
  (void)uno;
  (void)due;
  Mostra(tre);
  auto* filo = lettore_->Pulsante("conversazione");
  ASSERT_TRUE(Attendi([&] { return filo->isVisible(); }));
  EXPECT_EQ(filo->text(), "💬  Conversazione (3)");
  const auto voci = lettore_->MenuConversazione()->actions();
  ASSERT_EQ(voci.size(), 3);
  EXPECT_TRUE(voci[1]->text().endsWith(" · Io <io@esempio.test> · Posta inviata")) << voci[1]->text().toStdString();
  EXPECT_TRUE(voci[2]->text().startsWith("● "));
  EXPECT_FALSE(voci[2]->isEnabled());
  EXPECT_TRUE(voci[0]->isEnabled());
  // A message alone in its thread hides the button; moving on drops the older load.
  const int32_t sola = Salva(vellettoreui_test::Mime("Sola", "x", {}));
  Mostra(tre);
  Mostra(sola);
  QTest::qWait(200);
  EXPECT_FALSE(filo->isVisible());

  // The invitation card: a request has the three answers, a reply lists what was answered.
  auto invito = vellettoreui_test::Copia(*posta_->Leggi(sola));
  invito->Invito = VelInvito{};
  invito->Invito->Metodo = "REQUEST";
  invito->Invito->Titolo = "Riunione";
  invito->Invito->Organizzatore = "capo@esempio.test";
  invito->Invito->MioStato = "NEEDS-ACTION";
  lettore_->Mostra(invito);
  EXPECT_TRUE(lettore_->OspiteInvito()->isVisible());
  for (const char* r : {"ACCEPTED", "TENTATIVE", "DECLINED"}) EXPECT_NE(lettore_->Pulsante(r), nullptr) << r;
  auto* stato = lettore_->OspiteInvito()->findChild<QLabel*>(QStringLiteral("statoInvito"));
  ASSERT_NE(stato, nullptr);
  EXPECT_EQ(stato->text(), "Hai risposto: NEEDS-ACTION");
  // The archive holds no invitation for this message: the engine's refusal shows in the card.
  lettore_->Pulsante("ACCEPTED")->click();
  EXPECT_EQ(stato->text(), "Invio in corso…");
  ASSERT_TRUE(Attendi([&] { return stato->text() != "Invio in corso…"; }));
  EXPECT_FALSE(stato->text().startsWith("Hai risposto")) << stato->text().toStdString();
  invito->Invito->Metodo = "REPLY";
  invito->Invito->Risposte = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"Anna: accettato"});
  lettore_->Mostra(invito);
  EXPECT_EQ(lettore_->Pulsante("ACCEPTED"), nullptr);
  EXPECT_TRUE(lettore_->OspiteInvito()->findChild<QLabel*>(QStringLiteral("righeInvito"))->text().contains(
      QString::fromStdString(velisola::Isola("Anna") + ": accettato")));
  lettore_->Intestazione("x", "");
  EXPECT_FALSE(lettore_->OspiteInvito()->isVisible());
}
