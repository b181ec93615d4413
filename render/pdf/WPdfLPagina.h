#pragma once
// What the document hands the page interpreter about the first page.

#include <array>
#include <memory>

#include "render/pdf/WPdfLValori.h"

struct WPdfLPagina {
  std::shared_ptr<WPdfLDiz> Diz;       // the page dictionary
  std::shared_ptr<WPdfLDiz> Risorse;   // never null: an empty dictionary when none was found
  std::array<double, 4> Box{0, 0, 612, 792};  // left, bottom, right, top
  WPdfLByte Contenuto;                 // the concatenated, decoded content streams
  int Rotazione = 0;                   // 0, 90, 180 or 270
};
