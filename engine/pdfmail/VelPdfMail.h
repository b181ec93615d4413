#pragma once
// A message as a printable PDF: its printable HTML, page images (PNG or JPEG bytes, or raw pixels
// written as they come; laid out and cut by the reader pane) bound into an A4 document, its file name made from the subject, and the private folder
// where the file for printing is written.
//
// Stateless apart from the print folder; every member may be called from any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "render/pdfscrittura/WPdfFlussoPagine.h"

class VelMessaggioVista;

struct VelPdfMail {
  // The printable HTML of an opened message: subject, header rows (sender, To, Cc when any, date
  // when known, attachment names when any) and the body, every value encoded. The message's own
  // HTML body is kept as it is: the HTML engine that lays it out drops active content.
  static std::string Html(const VelMessaggioVista& vista);
  // Appends one header row: the translated label, a colon and the encoded value.
  static void Riga(std::string& html, std::string_view etichetta, std::string_view valore);

  // Pages a composed document holds at most: further images are left out.
  static constexpr size_t kPagineMassime = 200;

  // The A4 PDF with one page per image, each drawn 15 mm from the left and top edges, 180 mm wide
  // and as high as its proportions ask, at most 270 mm. No image gives one empty page. The
  // document's title is `titolo`, its author empty, its creator "Velastro " and the version.
  // An image the writer cannot read throws its WPdfErrore.
  static std::vector<uint8_t> Componi(const std::vector<std::vector<uint8_t>>& immagini, std::string_view titolo);

  // The same document written as it goes, from pictures of raw pixels: each page's picture is
  // compressed straight into `uscita` (see WPdfFlussoPagine), placed as Componi places an image,
  // so that a long message needs the memory of one page. Used by one thread.
  class Flusso {
   public:
    Flusso(std::ostream& uscita, std::string_view titolo);
    // Adds the picture's page; false, with nothing written, once kPagineMassime pages exist.
    // Output failures propagate, and WPdfErrore for a picture without pixels.
    bool Pagina(const WPdfFlussoPagine::Immagine& immagine);
    // Ends the file (one empty page when none was added).
    void Chiudi();
    int Pagine() const { return pdf_.Pagine(); }

   private:
    WPdfFlussoPagine pdf_;
  };

  // The height in mm of an image w × h pixels drawn 180 mm wide, at most 270.
  static double AltezzaPagina(int larghezza, int altezza);

  // Writes the PDF into the print folder under NomeFile(oggetto), atomically and flushed to disk,
  // replacing a file of that name; returns its path. File-system failures propagate.
  static std::filesystem::path SalvaPerStampa(std::span<const uint8_t> pdf, std::string_view oggetto);
  // The same, with the file's bytes written by `scrittore` into a temporary file of the print folder
  // that replaces the named one only once whole; the writer's failure propagates and leaves nothing.
  static std::filesystem::path ScriviPerStampa(std::string_view oggetto,
                                               const std::function<void(std::ostream&)>& scrittore);

  // The PDF file name for a subject: trimmed, characters that cannot stand in a file name made
  // "_", blanks and dots cut at both ends, "mail" when nothing is left, at most 80 characters,
  // then ".pdf".
  static std::string NomeFile(std::string_view oggetto);

  // The process's print folder: a new folder of the system temporary folder that only the user
  // can enter (mode 0700, made once per process and again when it was removed). Print files
  // hold mail in clear, so the folder and its files are removed at normal process exit.
  static std::filesystem::path CartellaStampa();
  // Removes the print folder with its files now (also done at exit).
  static void SvuotaStampa();
};
