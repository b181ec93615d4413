/*
 * Builds a PDF in memory from pages and images. Each page appends drawing operators to its own
 * text, converting millimetres to points and turning y upwards, while the document names the
 * images and keeps them alive. ToBytes then lays out images, resources, pages and catalogue
 * through a writer and keeps the result, so anything drawn or set after a successful call no
 * longer reaches the output.
 */
#include "render/pdfscrittura/WPdfDoc.h"

#include <cstdio>
#include <cstdlib>

namespace wpdfdoc_locali {

std::string Componenti(WPdfColor c) {
  return WPdfFmt::Num(c.R / 255.0) + " " + WPdfFmt::Num(c.G / 255.0) + " " + WPdfFmt::Num(c.B / 255.0);
}

WPdfPtr Nome(std::string n) { return std::make_shared<WPdfName>(std::move(n)); }

}  // namespace wpdfdoc_locali

std::string WPdfColor::ToFillOp() const { return wpdfdoc_locali::Componenti(*this) + " rg"; }
std::string WPdfColor::ToStrokeOp() const { return wpdfdoc_locali::Componenti(*this) + " RG"; }

// ---- pages ----

WPdfPage::WPdfPage(WPdfDoc& doc, double larghezza, double altezza, int numero)
    : Width(larghezza), Height(altezza), Number(numero), doc_(doc) {
  content_.reserve(8'192);
}

void WPdfPage::Riga(std::string_view operatore) {
  content_ += operatore;
  content_ += '\n';
}

// The field keeps millimetres and the operator gets points, so AddPage can pass the field to the
// next page without converting back.
void WPdfPage::SetLineWidth(double mm) {
  LineWidth = mm;
  Riga(WPdfFmt::Num(mm * kWPdfPuntiPerMm) + " w");
}

void WPdfPage::SetFillColor(WPdfColor c) {
  FillColor = c;
  Riga(c.ToFillOp());
}

void WPdfPage::SetDrawColor(WPdfColor c) {
  StrokeColor = c;
  Riga(c.ToStrokeOp());
}

// The cm matrix stretches the image's unit square to the wanted size and moves its lower-left
// corner into place, hence y + height. On a 297 mm page, y 10 and height 20 put that corner at 267
// mm, about 756.85 points. The q and Q pair keeps the matrix from affecting later drawing.
void WPdfPage::DrawImage(const std::shared_ptr<WPdfImage>& img, double x, double y, double width, double height) {
  if (!img) throw WPdfErrore(WPdfErrore::Genere::ArgomentoNullo, "WPdfPage: immagine mancante (img)");
  // Must come before the name is looked up below, because an unregistered image has an empty name.
  doc_.UseImage(img);
  Riga("q");
  Riga(WPdfFmt::Num(width * kWPdfPuntiPerMm) + " 0 0 " + WPdfFmt::Num(height * kWPdfPuntiPerMm) + " " +
       WPdfFmt::Num(x * kWPdfPuntiPerMm) + " " + WPdfFmt::Num(ToPtY(y + height)) + " cm");
  Riga("/" + doc_.GetImageResName(*img) + " Do");
  Riga("Q");
}

// ---- the document ----

WPdfDoc::WPdfDoc(double larghezza, double altezza) : DefaultWidth(larghezza), DefaultHeight(altezza) {}

WPdfPage& WPdfDoc::AddPage() { return AddPage(DefaultWidth, DefaultHeight); }

WPdfPage& WPdfDoc::AddPage(double larghezza, double altezza) {
  // Taken before current_ moves on. The pointer survives the growth of pages_ because the vector
  // holds unique_ptrs, not the pages themselves.
  WPdfPage* prima = current_;
  pages_.push_back(std::make_unique<WPdfPage>(*this, larghezza, altezza, static_cast<int>(pages_.size()) + 1));
  current_ = pages_.back().get();
  if (prima) {
    // The setters are used rather than plain assignments because each page's content starts from
    // the default graphics state and needs the operators written into it.
    current_->SetLineWidth(prima->LineWidth);
    current_->SetDrawColor(prima->StrokeColor);
    current_->SetFillColor(prima->FillColor);
  }
  return *current_;
}

std::shared_ptr<WPdfImage> WPdfDoc::AddImage(std::span<const uint8_t> dati) {
  std::shared_ptr<WPdfImage> img = WPdfImage::FromBytes(dati);
  RegisterImage(img);
  return img;
}

void WPdfDoc::RegisterImage(const std::shared_ptr<WPdfImage>& img) {
  images_.push_back(img);
  img->ResName = "Im" + std::to_string(images_.size());
  // The key is the image's address, which stays valid because images_ shares ownership.
  nomi_[img.get()] = img->ResName;
}

void WPdfDoc::UseImage(const std::shared_ptr<WPdfImage>& img) {
  if (!nomi_.contains(img.get())) RegisterImage(img);
}

std::string WPdfDoc::GetImageResName(const WPdfImage& img) const {
  const auto it = nomi_.find(&img);
  return it == nomi_.end() ? std::string() : it->second;
}

std::string WPdfDoc::FormatPdfDate(const WDataOraOffset& ora) {
  const WDataCivile c = WTempo::Civile(ora.Ticks);
  // The sign is written separately, so hours and minutes are split from the absolute value: -330
  // gives -05'30', not two negative numbers.
  const int offset = std::abs(ora.OffsetMinuti);
  char t[48];
  std::snprintf(t, sizeof t, "(D:%04d%02d%02d%02d%02d%02d%c%02d'%02d')", c.Anno, c.Mese, c.Giorno, c.Ora,
                c.Minuto, c.Secondo, ora.OffsetMinuti >= 0 ? '+' : '-', offset / 60, offset % 60);
  return t;
}

const WPdfByte& WPdfDoc::ToBytes() {
  if (bytes_) return *bytes_;
  if (pages_.empty()) AddPage();
  WPdfWriter w;
  try {
    bytes_ = Serializza(w);
  } catch (...) {
    // The image streams outlive this attempt: give their numbers back so that a later call
    // numbers and writes them again.
    for (const WPdfPtr& o : w.Oggetti()) o->Number = 0;
    // bytes_ is still empty here, so the next call serialises again.
    throw;
  }
  return *bytes_;
}

// Registers the objects and links them by reference. The page tree is registered before the pages,
// since each names it as Parent, and receives Kids and Count only after the loop has collected
// them.
WPdfByte WPdfDoc::Serializza(WPdfWriter& w) {
  // One image with more than 8 bits per component raises the version of the whole file.
  bool sedici = false;
  for (const auto& img : images_) {
    // Runs before the loop below takes a reference to each image's Stream.
    img->Build(w);
    sedici = sedici || img->BitsPerComponent > 8;
  }

  auto risorse = std::make_shared<WPdfDict>();
  auto procSet = std::make_shared<WPdfArr>();
  for (const char* n : {"PDF", "Text", "ImageB", "ImageC", "ImageI"}) procSet->Add(wpdfdoc_locali::Nome(n));
  risorse->Set("ProcSet", procSet);
  if (!images_.empty()) {
    auto xobj = std::make_shared<WPdfDict>();
    for (const auto& img : images_) xobj->Set(img->ResName, w.Ref(img->Stream));
    risorse->Set("XObject", xobj);
  }
  w.Register(risorse);

  auto albero = std::make_shared<WPdfDict>();
  albero->SetName("Type", "Pages");
  w.Register(albero);

  auto figli = std::make_shared<WPdfArr>();
  for (const auto& pagina : pages_) {
    auto contenuto = std::make_shared<WPdfStream>();
    contenuto->Compress = CompressPageContents;
    contenuto->SetText(pagina->GetContent());
    w.Register(contenuto);
    auto diz = std::make_shared<WPdfDict>();
    diz->SetName("Type", "Page").Set("Parent", w.Ref(albero));
    auto box = std::make_shared<WPdfArr>();
    box->AddNum(0).AddNum(0).AddNum(pagina->Width * kWPdfPuntiPerMm).AddNum(pagina->Height * kWPdfPuntiPerMm);
    diz->Set("MediaBox", box).Set("Resources", w.Ref(risorse)).Set("Contents", w.Ref(contenuto));
    figli->Add(w.Ref(diz));
    // Leaves the page pointing at the objects made for it, readable by callers after ToBytes.
    pagina->ContentStream = contenuto;
    pagina->PageDict = diz;
  }
  albero->Set("Kids", figli).SetNum("Count", static_cast<double>(pages_.size()));

  auto catalogo = std::make_shared<WPdfDict>();
  catalogo->SetName("Type", "Catalog").Set("Pages", w.Ref(albero));

  const auto info = Informazioni(Title, Author, Subject, Keywords, Creator, *Orologio);

  // 16 bits per component came with PDF 1.5.
  return w.Build(catalogo, info, sedici ? "1.5" : "1.4");
}

std::shared_ptr<WPdfDict> WPdfDoc::Informazioni(std::string_view titolo, std::string_view autore,
                                                std::string_view soggetto, std::string_view parole,
                                                std::string_view creatore, const WOrologio& orologio) {
  auto info = std::make_shared<WPdfDict>();
  // Leaves out a key whose text is empty; Creator does not pass through here and is written even
  // when empty.
  auto testo = [&info](const char* chiave, std::string_view valore) {
    if (!valore.empty()) info->Set(chiave, std::make_shared<WPdfStr>(std::string(valore)));
  };
  testo("Title", titolo);
  testo("Author", autore);
  testo("Subject", soggetto);
  testo("Keywords", parole);
  info->Set("Creator", std::make_shared<WPdfStr>(std::string(creatore)));
  info->Set("Producer", std::make_shared<WPdfStr>("WLIB_PDFN_NET_10 - Orvesi Ingegneria"));
  // The clock is read once, so both dates are identical.
  const std::string data = FormatPdfDate(WDataOraOffset::LocaleDaUtc(orologio.UtcTicks()));
  info->Set("CreationDate", std::make_shared<WPdfRaw>(data));
  info->Set("ModDate", std::make_shared<WPdfRaw>(data));
  return info;
}
