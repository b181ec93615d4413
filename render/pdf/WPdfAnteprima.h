#pragma once
// The PDF reader's entry point: the first page of a PDF file as a PNG picture scaled to fit a box.
//
// `Png` runs in the calling process. `PngIsolato` runs the same rendering in a helper process (the
// program's own executable in its hidden mode "--anteprima-pdf") under a memory limit and a
// deadline, so that a hostile file that crashes the renderer, exhausts memory or runs forever
// costs only the preview.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "render/pdf/WPdfLPagina.h"

class WPdfLDocumento;

// How the helper process of a preview is run.
struct WPdfAnteprimaLimiti {
  std::string Eseguibile = "/proc/self/exe";
  std::chrono::milliseconds Tempo{15'000};
  uint64_t Memoria = 1'536ull * 1024 * 1024;  // address space of the helper
};

class WPdfAnteprima {
 public:
  // The hidden process mode of the executable: reads a PDF on standard input, writes the PNG on
  // standard output. Arguments: the mode, the maximum width, the maximum height.
  static constexpr const char* kModo = "--anteprima-pdf";
  // Pixels a preview may have; a larger box is refused as a bad argument.
  static constexpr int64_t kPixelMassimi = 100'000'000;

  // The PNG bytes of the first page fitted into the box, or nullopt when the file cannot be shown
  // or its drawing runs past the helper's time limit (WPdfAnteprimaLimiti::Tempo from the call):
  // a preview drawn in this process never runs for ever either.
  static std::optional<std::vector<uint8_t>> Png(std::span<const uint8_t> dati, int larghezzaMassima,
                                                 int altezzaMassima);
  // As Png with the deadline given (nullopt once it has passed).
  static std::optional<std::vector<uint8_t>> Png(std::span<const uint8_t> dati, int larghezzaMassima,
                                                 int altezzaMassima, std::chrono::steady_clock::time_point scadenza);
  // Renders one page into a PNG; past the deadline (when given) it throws WTempoScaduto.
  static std::vector<uint8_t> Disegna(WPdfLDocumento& documento, const WPdfLPagina& pagina,
                                      int larghezzaMassima, int altezzaMassima,
                                      std::optional<std::chrono::steady_clock::time_point> scadenza = std::nullopt);
  // The picture's size in pixels and the scale from points, for a page in a box.
  static void Dimensioni(const WPdfLPagina& pagina, int larghezzaMassima, int altezzaMassima,
                         int& larghezza, int& altezza, double& scala);

  // As Png, in a helper process; a crash, a time-out or memory exhaustion gives nullopt.
  static std::optional<std::vector<uint8_t>> PngIsolato(std::span<const uint8_t> dati,
                                                        int larghezzaMassima, int altezzaMassima,
                                                        const WPdfAnteprimaLimiti& limiti = {});
  // The helper mode's body: ends the process with code 0 when a picture was written, 1 when the
  // file gives none, 3 when rendering failed; returns 2 for bad arguments or input.
  static int ModoAiutante(int argc, char** argv);
};
