#pragma once
// Which bytes an image source of a shown HTML document may have: "cid:" references and remote
// addresses only through the owner's callback (remote ones only when the owner allows them),
// "data:image/...;base64," addresses decoded here, nothing for any other source. The view never
// fetches anything itself.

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
