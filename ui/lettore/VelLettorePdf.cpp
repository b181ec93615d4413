// Printing and saving a message as PDF: the printable HTML laid out off screen at the width its
// content needs, cut into page slices that end on a blank row where one lies in a page's lowest
// fifth, each slice a 150 dpi PNG, bound into an A4 PDF on the job runner.

#include <QApplication>
#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPointer>

#include <cmath>

#include "engine/core/VelWorker.h"
#include "engine/pdfmail/VelPdfMail.h"
#include "foundation/app/VelApri.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAtomicFile.h"
#include "render/html/WHtmlLayout.h"
#include "ui/html/WHtmlView.h"
#include "ui/kit/VelLavoroUi.h"
#include "ui/lettore/VelLettore.h"
#include "ui/lettore/VelLettoreAiuti.h"
#include "ui/logica/VelLettoreRegole.h"

namespace vellettorepdf_detail {

// Gives the view a size without letting a later resize event lay it out again at that width.
void Misura(WHtmlView& v, int larghezza, int altezza) {
  v.resize(larghezza, std::max(1, altezza));
  v.setAttribute(Qt::WA_PendingResizeEvent, false);
}

// The view's rows [cima, cima + altezza) at `scala`, on white.
QImage Disegna(WHtmlView& v, double cima, double larghezza, double altezza, double scala) {
  const int w = std::max(1, static_cast<int>(std::ceil(larghezza * scala)));
  const int h = std::max(1, static_cast<int>(std::ceil(altezza * scala)));
  QImage i(w, h, QImage::Format_ARGB32);
  i.fill(Qt::white);
  QPainter p(&i);
  p.scale(scala, scala);
  p.translate(0, -(cima - std::floor(cima)));
  v.render(&p, QPoint(0, 0),
           QRegion(0, static_cast<int>(std::floor(cima)), static_cast<int>(std::ceil(larghezza)),
                   static_cast<int>(std::ceil(altezza)) + 1),
           QWidget::DrawChildren);
  p.end();
  return i;
}

VelPixel Pixel(const QImage& i) {
  return {i.constBits(), i.width(), i.height(), static_cast<int>(i.bytesPerLine())};
}

}  // namespace vellettorepdf_detail

std::vector<std::vector<uint8_t>> VelLettore::Pagine(const VelMessaggioVista& m) {
  namespace d = vellettorepdf_detail;
  WHtmlView v;
  v.setAttribute(Qt::WA_DontShowOnScreen);
  v.DatiImmagine = [&m](std::string_view s) -> std::optional<std::string> {
    auto b = m.Immagine(s);
    if (!b) return std::nullopt;
    return *b;
  };
  v.ImpostaHtml(VelPdfMail::Html(m));
  // The width probe: laid out in the column, painted on a page as wide as the widest allowed.
  const int sonda = VelLettoreRegole::kLarghezzaSonda;
  d::Misura(v, sonda, 1);
  v.Impagina(VelLettoreRegole::kLarghezzaColonna);
  double alta = v.Impaginato() ? v.Impaginato()->Altezza : 1;
  alta = std::clamp(alta, 1.0, 40'000.0);
  d::Misura(v, sonda, static_cast<int>(std::ceil(alta)));
  double larghezza = VelLettoreRegole::kLarghezzaColonna;
  {
    const QImage prova = d::Disegna(v, 0, sonda, alta, 0.25);
    larghezza = VelLettoreRegole::LarghezzaDaSonda(d::Pixel(prova), larghezza);
  }
  // The page: laid out at that width.
  d::Misura(v, static_cast<int>(std::ceil(larghezza)), 1);
  v.Impagina(larghezza);
  const double totale = std::max(1.0, v.Impaginato() ? v.Impaginato()->Altezza : 1.0);
  d::Misura(v, static_cast<int>(std::ceil(larghezza)), static_cast<int>(std::min(std::ceil(totale), 16'000'000.0)));
  const double scala = VelLettoreRegole::kScalaPagina;
  const auto fette = VelLettoreRegole::Fette(totale, larghezza, [&](double cima, double altezza) {
    const QImage i = d::Disegna(v, cima, larghezza, altezza, scala);
    const int riga = VelLettoreRegole::RigaBianca(d::Pixel(i));
    return riga < 0 ? altezza : (riga + 1) / scala;
  });
  std::vector<std::vector<uint8_t>> pagine;
  for (const auto& [cima, altezza] : fette) {
    const QImage i = d::Disegna(v, cima, larghezza, altezza, scala);
    QByteArray png;
    QBuffer b(&png);
    b.open(QIODevice::WriteOnly);
    i.save(&b, "PNG");
    pagine.emplace_back(png.begin(), png.end());
  }
  return pagine;
}

void VelLettore::PdfDi(const VelMessaggioVista& m, std::function<void(std::vector<uint8_t>, std::exception_ptr)> fatto) {
  std::vector<std::vector<uint8_t>> pagine;
  try {
    pagine = Pagine(m);
  } catch (...) {
    fatto({}, std::current_exception());
    return;
  }
  if (!Ambiente.Worker) return;
  VelLavoroUi(
      *Ambiente.Worker, 0, this,
      [pagine = std::move(pagine), titolo = m.Oggetto](std::stop_token) { return VelPdfMail::Componi(pagine, titolo); },
      [fatto](VelEsitoUi<std::vector<uint8_t>> e) {
        if (e.Valore) fatto(std::move(*e.Valore), nullptr);
        else fatto({}, e.Errore);
      },
      "pdf della mail");
}

void VelLettore::Stampa() {
  if (!corrente_ || !Ambiente.Worker) return;
  auto m = corrente_;
  PdfDi(*m, [guardia = QPointer<VelLettore>(this), m](std::vector<uint8_t> pdf, std::exception_ptr errore) {
    if (!guardia) return;
    if (errore) {
      guardia->AggiornaNota(VelLettoreAiuti::Motivo(errore));
      return;
    }
    VelLavoroUi(
        *Ambiente.Worker, 0, guardia.data(),
        [pdf = std::move(pdf), oggetto = m->Oggetto](std::stop_token) { return VelPdfMail::SalvaPerStampa(pdf, oggetto); },
        [guardia](VelEsitoUi<std::filesystem::path> e) {
          if (!e.Valore) {
            guardia->AggiornaNota(VelLettoreAiuti::Motivo(e.Errore));
            return;
          }
          if (Ambiente.ApriFile) (void)Ambiente.ApriFile(e.Valore->string());
          else (void)VelApri::File(e.Valore->string());
        });
  });
}

void VelLettore::SalvaPdf() {
  if (!corrente_ || !window() || !Ambiente.Worker) return;
  auto m = corrente_;
  VelLettoreAiuti::ScegliFile(
      window(), WTranslate::T("SalvaComePdf", "Salva come PDF…"), VelPdfMail::NomeFile(m->Oggetto), "PDF (*.pdf)",
      [guardia = QPointer<VelLettore>(this), m](std::optional<std::filesystem::path> dove) {
        if (!dove || !guardia) return;
        guardia->PdfDi(*m, [guardia, dove](std::vector<uint8_t> pdf, std::exception_ptr errore) {
          if (!guardia) return;
          if (errore) {
            guardia->AggiornaNota(VelLettoreAiuti::Motivo(errore));
            return;
          }
          VelLavoroUi(
              *Ambiente.Worker, 0, guardia.data(),
              [pdf = std::move(pdf), dove](std::stop_token) {
                WAtomicFile::ScriviByte(*dove, std::span<const uint8_t>(pdf), true);
              },
              [guardia](VelEsitoUi<std::monostate> e) {
                if (e.Errore) guardia->AggiornaNota(VelLettoreAiuti::Motivo(e.Errore));
              });
        });
      });
}
