#pragma once
// Which bytes an image source of a shown HTML document may have: "cid:" references and remote
// addresses only through the owner's callback (remote ones only when the owner allows them),
// "data:image/...;base64," addresses decoded here, nothing for any other source. The view never
// fetches anything itself.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The owner's answer for a source: bytes already at hand, or none.
using WDatiImmagine = std::function<std::optional<std::string>(std::string_view sorgente)>;

class WHtmlSorgenti {
 public:
  static std::optional<std::string> Byte(std::string_view sorgente, bool remoteConsentite,
                                         const WDatiImmagine& dati);
};

// The image decode budget of one shown document. Each image may claim at most PixelImmagine
// pixels (a larger one is no image at all); all the images of the document together at most
// Pixel pixels and Byte bytes of image data, counted in the order they are first asked for. An
// image past the budget is shown as a placeholder of its size: one mail cannot make the reader
// decode gigabytes, however many images it carries.
class WBudgetImmagini {
 public:
  static constexpr int64_t PixelImmagine = 25'000'000;
  static constexpr int64_t PixelDocumento = 100'000'000;
  static constexpr int64_t ByteDocumento = 32ll * 1024 * 1024;

  enum class Esito { Ammessa, Enorme, OltreBudget };

  int64_t Pixel = PixelDocumento;
  int64_t Byte = ByteDocumento;

  // Books an image of that declared size and that many bytes of data, when it fits.
  Esito Ammetti(int64_t larghezza, int64_t altezza, int64_t byte);
  int64_t PixelUsati() const { return pixelUsati_; }
  int64_t ByteUsati() const { return byteUsati_; }
  // A new document (or the same one laid out again from scratch).
  void Azzera() { pixelUsati_ = byteUsati_ = 0; }

 private:
  int64_t pixelUsati_ = 0;
  int64_t byteUsati_ = 0;
};
