/*
 * Turns an opened message into printable HTML, binds page pictures into an A4 PDF and puts the
 * result where it can be printed. Html builds the markup; the pictures laid out from it go either
 * to Componi, which keeps the document in memory, or to Flusso, which writes page by page, and
 * both place them with the same margins and AltezzaPagina. The bytes then reach disk through
 * SalvaPerStampa or ScriviPerStampa. The one mutable thing shared between calls is the print
 * folder's path, guarded by a mutex and cleared at exit by a static object that the first
 * CartellaStampa creates.
 */
#include "engine/pdfmail/VelPdfMail.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "engine/posta/VelLettura.h"
#include "foundation/app/VelFormatoData.h"
#include "foundation/app/VelInfo.h"
#include "foundation/app/WTranslate.h"
#include "render/html/WHtmlSerializza.h"
#include "foundation/base/WAtomicFile.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"
#include "render/pdfscrittura/WPdfDoc.h"

namespace velpdfmail_locali {

// Millimetres on A4 (210 × 297): 15 + 180 leaves 15 on the right, and 15 + 270 leaves at least 12
// at the bottom.
constexpr double kMargine = 15;
constexpr double kLarghezza = 180;
constexpr double kAltezzaMassima = 270;

// Not recursive: CartellaStampa and SvuotaStampa both lock it, so neither may be called while it
// is held.
std::mutex& Blocco() {
  static std::mutex m;
  return m;
}

// The current print folder (empty before the first use), under Blocco().
std::filesystem::path& Cartella() {
  static std::filesystem::path p;
  return p;
}

// Empties the print folder when the process ends normally.
struct Pulizia {
  // The statics the destructor uses are made first, so they outlive it.
  Pulizia() {
    (void)Blocco();
    (void)Cartella();
  }
  ~Pulizia() {
    // An exception leaving a destructor would terminate the process during exit.
    try {
      VelPdfMail::SvuotaStampa();
    } catch (...) {
    }
  }
};

// A real folder of this user that nobody else can enter.
bool CartellaPrivata(const std::filesystem::path& p) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link standing in for the folder fails S_ISDIR. The
  // mask 077 rejects any group or other bit: 0700 passes, 0750 does not.
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace velpdfmail_locali

std::vector<uint8_t> VelPdfMail::Componi(const std::vector<std::vector<uint8_t>>& immagini, std::string_view titolo) {
  WPdfDoc doc(WPdfPageSize::A4());
  doc.Title = std::string(titolo);
  doc.Author.clear();
  doc.Creator = "Velastro " + VelInfo::Versione();
  const size_t n = std::min(immagini.size(), kPagineMassime);
  for (size_t i = 0; i < n; ++i) {
    WPdfPage& pagina = doc.AddPage();
    auto img = doc.AddImage(immagini[i]);
    pagina.DrawImage(img, velpdfmail_locali::kMargine, velpdfmail_locali::kMargine, velpdfmail_locali::kLarghezza,
                     AltezzaPagina(img->Width, img->Height));
  }
  if (doc.Pages().empty()) doc.AddPage();
  return doc.ToBytes();
}

double VelPdfMail::AltezzaPagina(int larghezza, int altezza) {
  // 1000 × 1400 pixels give 1400 · 180 / 1000 = 252 mm; 1000 × 2000 would give 360 and is held to
  // 270 while the width stays 180. Converting to double first avoids integer overflow, and max
  // keeps a zero width from dividing.
  return std::min(velpdfmail_locali::kAltezzaMassima,
                  static_cast<double>(altezza) * velpdfmail_locali::kLarghezza / std::max(1, larghezza));
}

VelPdfMail::Flusso::Flusso(std::ostream& uscita, std::string_view titolo) : pdf_(uscita, WPdfPageSize::A4()) {
  pdf_.Title = std::string(titolo);
  pdf_.Creator = "Velastro " + VelInfo::Versione();
}

bool VelPdfMail::Flusso::Pagina(const WPdfFlussoPagine::Immagine& immagine) {
  // Tested before anything is written, so a refused picture leaves the document intact and Chiudi
  // can still end it.
  if (static_cast<size_t>(pdf_.Pagine()) >= kPagineMassime) return false;
  pdf_.AggiungiPagina(immagine, velpdfmail_locali::kMargine, velpdfmail_locali::kMargine, velpdfmail_locali::kLarghezza,
                      AltezzaPagina(immagine.Larghezza, immagine.Altezza));
  return true;
}

void VelPdfMail::Flusso::Chiudi() { pdf_.Chiudi(); }

std::string VelPdfMail::NomeFile(std::string_view oggetto) {
  std::string s(WRifila(oggetto));
  // Works byte by byte: the replaced characters are all ASCII, so multi-byte UTF-8 letters pass
  // unchanged.
  for (char& c : s) {
    switch (c) {
      case '\0': case '/': case '"': case '*': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        break;
    }
  }
  // "Re: a/b." has become "Re_ a_b." here and ends as "Re_ a_b"; a subject of dots alone finds
  // nothing and falls back to "mail".
  const size_t inizio = s.find_first_not_of(" .");
  if (inizio == std::string::npos) {
    s.clear();
  } else {
    s = s.substr(inizio, s.find_last_not_of(" .") - inizio + 1);
  }
  if (s.empty()) s = "mail";
  // Cut before the extension is added, so a long subject never loses ".pdf".
  return std::string(WUtf16::Taglia(s, 80)) + ".pdf";
}

std::filesystem::path VelPdfMail::CartellaStampa() {
  // Built before the lock is taken, and its constructor only touches the two statics without
  // locking.
  static velpdfmail_locali::Pulizia pulizia;
  std::lock_guard g(velpdfmail_locali::Blocco());
  std::filesystem::path& cartella = velpdfmail_locali::Cartella();
  // Checked again on each call, since the folder may have been removed or its mode changed since
  // the last print.
  if (!cartella.empty() && velpdfmail_locali::CartellaPrivata(cartella)) return cartella;
  std::string modello = (std::filesystem::temp_directory_path() / "velastro-stampa-XXXXXX").string();
  // mkdtemp fills in the X's inside the string itself, hence the writable buffer. The path is
  // stored only after success.
  if (!mkdtemp(modello.data())) LanciaErrno(errno, modello);
  cartella = modello;
  return cartella;
}

void VelPdfMail::SvuotaStampa() {
  std::lock_guard g(velpdfmail_locali::Blocco());
  std::filesystem::path& cartella = velpdfmail_locali::Cartella();
  if (cartella.empty()) return;
  // With an error code, remove_all reports failure without throwing; the path is forgotten either
  // way, so the next print makes a new folder.
  std::error_code ec;
  std::filesystem::remove_all(cartella, ec);
  cartella.clear();
}

std::filesystem::path VelPdfMail::SalvaPerStampa(std::span<const uint8_t> pdf, std::string_view oggetto) {
  // The lambda holds a view, not a copy: the bytes must stay valid until ScriviPerStampa returns.
  return ScriviPerStampa(oggetto, [pdf](std::ostream& o) {
    o.write(reinterpret_cast<const char*>(pdf.data()), static_cast<std::streamsize>(pdf.size()));
  });
}

std::filesystem::path VelPdfMail::ScriviPerStampa(std::string_view oggetto,
                                                  const std::function<void(std::ostream&)>& scrittore) {
  // NomeFile leaves no slash, so a subject cannot lead outside the print folder.
  const std::filesystem::path percorso = CartellaStampa() / NomeFile(oggetto);
  // Never inherit the mode of an older file of that name: the print file is always 0600.
  std::error_code ec;
  std::filesystem::remove(percorso, ec);
  WAtomicFile::Scrivi(percorso, scrittore, true);
  return percorso;
}

void VelPdfMail::Riga(std::string& html, std::string_view etichetta, std::string_view valore) {
  html += "<tr><td style=\"padding-right:10px;color:#666\">";
  html += WHtmlSerializza::Codifica(etichetta);
  html += ":</td><td>";
  html += WHtmlSerializza::Codifica(valore);
  html += "</td></tr>";
}

std::string VelPdfMail::Html(const VelMessaggioVista& vista) {
  std::string h = "<div style=\"font-family:sans-serif;color:#000;background:#fff\">";
  h += "<div style=\"font-size:18px;font-weight:bold;margin-bottom:8px\">" + WHtmlSerializza::Codifica(vista.Oggetto) +
       "</div>";
  h += "<table style=\"font-size:13px;color:#333;margin-bottom:10px\">";
  Riga(h, WTranslate::T("CampoDa", "Da"), vista.Da);
  Riga(h, WTranslate::T("CampoA", "A"), vista.A);
  if (!vista.Cc.empty()) Riga(h, WTranslate::T("CampoCc", "Cc"), vista.Cc);
  if (vista.Data)
    Riga(h, WTranslate::T("ColData", "Data"),
         velformatodata::Formatta(*vista.Data, velformatodata::Stile::DataOraCompleta));
  if (!vista.Allegati.empty()) {
    // Joined unencoded, because Riga encodes the whole value once.
    std::string nomi;
    for (const auto& a : vista.Allegati) {
      if (!nomi.empty()) nomi += ", ";
      nomi += a.Nome;
    }
    Riga(h, WTranslate::T("Allegati", "Allegati"), nomi);
  }
  // The header block closes here, so the body follows it as a sibling and does not inherit its
  // styles.
  h += "</table><hr></div>";
  // A present HTML body wins over the text; plain text relies on pre-wrap to keep its line breaks.
  if (vista.Html)
    h += *vista.Html;
  else
    h += "<div style=\"font-family:sans-serif;font-size:14px;white-space:pre-wrap;color:#000\">" +
         WHtmlSerializza::Codifica(vista.Testo) + "</div>";
  return h;
}
