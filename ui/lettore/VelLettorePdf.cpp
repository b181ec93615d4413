// Printing and saving a message as PDF, all on the job runner: the printable HTML laid out off
// screen at the width its content needs, cut into page slices that end on a blank row where one
// lies in a page's lowest fifth, each slice drawn once at 150 dpi and its pixels compressed straight
// into the file, which replaces its target only once whole.

#include <QImage>
#include <QPainter>
#include <QPointer>

#include <cmath>
#include <sstream>

#include "engine/core/VelWorker.h"
#include "engine/pdfmail/VelPdfMail.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "render/html/WHtmlLayout.h"
#include "ui/html/WHtmlFuoriSchermo.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/lettore/VelLettoreAiuti.h"
#include "ui/logica/VelLettoreRegole.h"

namespace vellettorepdf_detail {

// Rows of `altezza` layout units at `scala`, rounded up (at least 1); a height that came from a
// row count gives that count back.
int Righe(double altezza, double scala) { return std::max(1, static_cast<int>(std::ceil(altezza * scala - 1e-6))); }

// A white sheet on which fonts come out at the size the layout measured them.
QImage Foglio(int larghezza, int altezza) {
  QImage i(std::max(1, larghezza), std::max(1, altezza), QImage::Format_RGB32);
  i.setDotsPerMeterX(WHtmlFuoriSchermo::kPuntiPerMetro);
  i.setDotsPerMeterY(WHtmlFuoriSchermo::kPuntiPerMetro);
  return i;
}

// Paints the document's rows [cima, cima + altezza) at `scala` into the first `righe` rows of the
// sheet, on white (only the items reaching right of `oltre`, when given); the rows below are left
// alone.
void Disegna(WHtmlFuoriSchermo& d, QImage& foglio, double cima, double altezza, double scala, int righe,
             std::optional<double> oltre = std::nullopt) {
  QPainter p(&foglio);
  const QRect area(0, 0, foglio.width(), std::min(righe, foglio.height()));
  p.setClipRect(area);
  p.fillRect(area, Qt::white);
  p.scale(scala, scala);
  p.translate(0, -cima);
  d.Disegna(p, cima, cima + altezza, oltre);
}

VelPixel Pixel(const QImage& i, int righe) {
  return {i.constBits(), i.width(), std::min(righe, i.height()), static_cast<int>(i.bytesPerLine())};
}

// The page width: the document laid out in the column and painted at a quarter on a page as wide
// as the widest allowed, in bands of the probe's rows so that a long document needs no more memory
// than a short one; ink right of the column widens the page. Only items that reach near the
// column's edge can put ink beyond it (glyphs overhang their box by a few units at most), so only
// they are painted, and nothing when there are none.
double LarghezzaPagina(WHtmlFuoriSchermo& d, const std::stop_token& st) {
  constexpr double kScala = 0.25;
  constexpr int kRigheBanda = 1024;
  constexpr double kSporgenza = 8;
  double larghezza = VelLettoreRegole::kLarghezzaColonna;
  d.Impagina(larghezza);
  const double oltre = larghezza - kSporgenza;
  if (!d.Oltre(oltre)) return larghezza;
  const double alta = std::clamp(d.Impaginato() ? d.Impaginato()->Altezza : 1.0, 1.0, 40'000.0);
  const int righe = Righe(alta, kScala);
  QImage banda = Foglio(VelLettoreRegole::kLarghezzaSonda / 4, std::min(righe, kRigheBanda));
  for (int da = 0; da < righe && larghezza < VelLettoreRegole::kLarghezzaSonda; da += kRigheBanda) {
    if (st.stop_requested()) throw WAnnullato(WTranslate::T("PdfAnnullato", "Esportazione in PDF annullata"));
    const int n = std::min(kRigheBanda, righe - da);
    Disegna(d, banda, da / kScala, n / kScala, kScala, n, oltre);
    larghezza = std::max(larghezza, VelLettoreRegole::LarghezzaDaSonda(Pixel(banda, n), larghezza));
  }
  return larghezza;
}

}  // namespace vellettorepdf_detail

void VelLettore::ScriviPdf(const VelMessaggioVista& m, std::ostream& uscita, std::stop_token st,
                           const std::function<void(const QImage&)>& fetta) {
  namespace d = vellettorepdf_detail;
  // Only the message's own images: inline parts and remote ones already downloaded.
  WHtmlFuoriSchermo documento(VelPdfMail::Html(m), [&m](std::string_view s) -> std::optional<std::string> {
    auto b = m.Immagine(s);
    if (!b) return std::nullopt;
    return *b;
  });
  const double larghezza = d::LarghezzaPagina(documento, st);
  documento.Impagina(larghezza);
  const double totale = std::max(1.0, documento.Impaginato() ? documento.Impaginato()->Altezza : 1.0);
  const double scala = VelLettoreRegole::kScalaPagina;
  // One sheet, a page high, serves every slice in turn.
  QImage foglio = d::Foglio(d::Righe(larghezza, scala), d::Righe(VelLettoreRegole::AltezzaPagina(larghezza), scala));
  VelPdfMail::Flusso pdf(uscita, m.Oggetto);
  std::optional<double> disegnata;  // the top of the slice on the sheet
  auto disegna = [&](double cima, double altezza) {
    if (st.stop_requested()) throw WAnnullato(WTranslate::T("PdfAnnullato", "Esportazione in PDF annullata"));
    d::Disegna(documento, foglio, cima, altezza, scala, d::Righe(altezza, scala));
    disegnata = cima;
  };
  (void)VelLettoreRegole::Fette(
      totale, larghezza,
      [&](double cima, double altezza) {
        disegna(cima, altezza);
        const int riga = VelLettoreRegole::RigaBianca(d::Pixel(foglio, d::Righe(altezza, scala)));
        return riga < 0 ? altezza : (riga + 1) / scala;
      },
      [&](double cima, double altezza) {
        // A cut slice is already on the sheet: its rows above the cut are the page.
        if (disegnata != cima) disegna(cima, altezza);
        disegnata.reset();
        const int righe = std::min(d::Righe(altezza, scala), foglio.height());
        if (fetta) fetta(QImage(foglio.constBits(), foglio.width(), righe, foglio.bytesPerLine(), foglio.format()));
        (void)pdf.Pagina({foglio.constBits(), foglio.width(), righe, static_cast<size_t>(foglio.bytesPerLine()),
                          WPdfFlussoPagine::Pixel::Xrgb32});
      });
  pdf.Chiudi();
}

std::vector<QImage> VelLettore::Pagine(const VelMessaggioVista& m) {
  std::vector<QImage> pagine;
  std::ostringstream scarto;
  ScriviPdf(m, scarto, {}, [&pagine](const QImage& i) { pagine.push_back(i.copy()); });
  return pagine;
}

void VelLettore::PdfDi(std::shared_ptr<const VelMessaggioVista> m, std::optional<std::filesystem::path> dove,
                       std::function<void(std::optional<std::filesystem::path>, std::exception_ptr)> fatto) {
  if (!m || !Ambiente.Worker) return;
  VelLavoroUi(
      *Ambiente.Worker, 0, this,
      [m = std::move(m), dove = std::move(dove)](std::stop_token st) {
        const auto scrivi = [&](std::ostream& o) { ScriviPdf(*m, o, st); };
        if (!dove) return VelPdfMail::ScriviPerStampa(m->Oggetto, scrivi);
        WAtomicFile::Scrivi(*dove, scrivi, true);
        return *dove;
      },
      [fatto = std::move(fatto)](VelEsitoUi<std::filesystem::path> e) { fatto(std::move(e.Valore), e.Errore); },
      "pdf della mail");
}

void VelLettore::Stampa() {
  if (!corrente_ || !Ambiente.Worker) return;
  PdfDi(corrente_, std::nullopt,
        [guardia = QPointer<VelLettore>(this)](std::optional<std::filesystem::path> file, std::exception_ptr errore) {
          if (!guardia) return;
          if (errore || !file) {
            guardia->AggiornaNota(VelLettoreAiuti::Motivo(errore));
            return;
          }
          if (Ambiente.ApriFile) (void)Ambiente.ApriFile(file->string());
          else (void)VelApri::File(file->string());
        });
}

void VelLettore::SalvaPdf() {
  if (!corrente_ || !window() || !Ambiente.Worker) return;
  auto m = corrente_;
  VelLettoreAiuti::ScegliFile(
      window(), WTranslate::T("SalvaComePdf", "Salva come PDF…"), VelPdfMail::NomeFile(m->Oggetto), "PDF (*.pdf)",
      [guardia = QPointer<VelLettore>(this), m](std::optional<std::filesystem::path> dove) {
        if (!dove || !guardia) return;
        guardia->PdfDi(m, *dove, [guardia](std::optional<std::filesystem::path>, std::exception_ptr errore) {
          if (guardia && errore) guardia->AggiornaNota(VelLettoreAiuti::Motivo(errore));
        });
      });
}
