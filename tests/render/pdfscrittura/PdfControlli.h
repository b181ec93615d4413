#pragma once
// What the writer's peer tests ask of qpdf and poppler's tools: a structural check, the document
// information, the image list, and a page rasterised to raw RGB pixels.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/peers/Peer.h"
#include "tests/support/VelTest.h"

namespace pdfcontrolli {

// The tools every writer peer test needs; call VEL_RICHIEDI_PEER on Presenti().
struct Strumenti {
  std::optional<std::filesystem::path> qpdf = velpeer::TrovaProgramma("qpdf");
  std::optional<std::filesystem::path> pdfinfo = velpeer::TrovaProgramma("pdfinfo");
  std::optional<std::filesystem::path> pdfimages = velpeer::TrovaProgramma("pdfimages");
  std::optional<std::filesystem::path> pdftoppm = velpeer::TrovaProgramma("pdftoppm");
  bool Presenti() const { return qpdf && pdfinfo && pdfimages && pdftoppm; }
};

// `qpdf --check`: exit code 0 and no warning.
inline void ControllaQpdf(const Strumenti& s, const std::filesystem::path& pdf) {
  std::string uscita;
  const int rc = velpeer::Esegui({s.qpdf->string(), "--check", pdf.string()}, &uscita);
  EXPECT_EQ(rc, 0) << uscita;
  EXPECT_NE(uscita.find("No syntax or stream encoding errors found"), std::string::npos) << uscita;
  EXPECT_EQ(uscita.find("WARNING"), std::string::npos) << uscita;
}

// pdfinfo's "Key: value" lines (values trimmed).
inline std::map<std::string, std::string> Pdfinfo(const Strumenti& s, const std::filesystem::path& pdf) {
  std::string uscita;
  EXPECT_EQ(velpeer::Esegui({s.pdfinfo->string(), "-isodates", pdf.string()}, &uscita), 0) << uscita;
  std::map<std::string, std::string> out;
  std::istringstream in(uscita);
  std::string riga;
  while (std::getline(in, riga)) {
    const size_t due = riga.find(':');
    if (due == std::string::npos) continue;
    size_t v = due + 1;
    while (v < riga.size() && riga[v] == ' ') ++v;
    out[riga.substr(0, due)] = riga.substr(v);
  }
  return out;
}

// One row of `pdfimages -list`.
struct Immagine {
  int pagina = 0;
  std::string tipo;  // "image" or "smask"
  int larghezza = 0, altezza = 0;
  std::string colore;
  int componenti = 0, bpc = 0;
  std::string codifica;
};

inline std::vector<Immagine> Pdfimages(const Strumenti& s, const std::filesystem::path& pdf) {
  std::string uscita;
  EXPECT_EQ(velpeer::Esegui({s.pdfimages->string(), "-list", pdf.string()}, &uscita), 0) << uscita;
  std::vector<Immagine> out;
  std::istringstream in(uscita);
  std::string riga;
  int n = 0;
  while (std::getline(in, riga)) {
    if (++n <= 2) continue;  // heading and rule
    std::istringstream r(riga);
    Immagine i;
    std::string num;
    r >> i.pagina >> num >> i.tipo >> i.larghezza >> i.altezza >> i.colore >> i.componenti >> i.bpc >> i.codifica;
    if (r) out.push_back(i);
  }
  return out;
}

// Raw RGB pixels of one page rasterised to exactly larghezza × altezza.
struct Raster {
  int larghezza = 0, altezza = 0;
  std::vector<uint8_t> rgb;
  const uint8_t* Pixel(int x, int y) const { return &rgb[(static_cast<size_t>(y) * larghezza + x) * 3]; }
};

inline Raster Rasterizza(const Strumenti& s, const std::filesystem::path& pdf, int pagina, int larghezza,
                         int altezza, const std::filesystem::path& cartella) {
  const auto prefisso = cartella / ("pagina" + std::to_string(pagina));
  std::string uscita;
  const std::string p = std::to_string(pagina);
  EXPECT_EQ(velpeer::Esegui({s.pdftoppm->string(), "-f", p, "-l", p, "-singlefile", "-scale-to-x",
                             std::to_string(larghezza), "-scale-to-y", std::to_string(altezza), pdf.string(),
                             prefisso.string()},
                            &uscita),
            0)
      << uscita;
  const std::string ppm = veltest::LeggiFile(prefisso.string() + ".ppm");
  Raster r;
  std::istringstream in(ppm);
  std::string magia;
  int massimo = 0;
  in >> magia >> r.larghezza >> r.altezza >> massimo;
  in.get();
  EXPECT_EQ(magia, "P6");
  const size_t inizio = static_cast<size_t>(in.tellg());
  r.rgb.assign(ppm.begin() + static_cast<std::ptrdiff_t>(inizio), ppm.end());
  EXPECT_EQ(r.rgb.size(), static_cast<size_t>(r.larghezza) * r.altezza * 3);
  return r;
}

}  // namespace pdfcontrolli
