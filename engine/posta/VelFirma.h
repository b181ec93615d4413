#pragma once
// HTML signatures: a signature made from an image file or an HTML file (images inlined as data
// addresses, active content removed), and the HTML body of a message written with one, whose
// images travel as related parts. Stateless; any thread.
//
// Also the program's fixed regular expressions for HTML handled as text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WEspressione.h"

struct VelEspressioni {
  static const WEspressione& Lingua();           // the language of a manual page
  static const WEspressione& Corpo();            // the content of the body element
  static const WEspressione& Pericolosi();       // active elements with their content
  static const WEspressione& Chiusi();           // tags of active or structural elements
  static const WEspressione& Eventi();           // event attributes with their values
  static const WEspressione& JavaScript();       // quoted script addresses in href and src
  static const WEspressione& ImmagineLocale();   // an img tag's src: groups prima, src, dopo
  static const WEspressione& DatiIncorporati();  // a base64 data image: groups tipo, dati
  static const WEspressione& SembraIndirizzo();  // a text that looks like a web address
};

// A signature made from a file: the HTML, or the user's text of what was wrong.
struct VelEsitoFirma {
  std::optional<std::string> Html;
  std::optional<std::string> Errore;
};

// An image of the signature carried as a related part of the message.
struct VelImmagineFirma {
  std::string ContentId;
  std::string TipoMedia;  // lower case
  std::string Byte;
  bool operator==(const VelImmagineFirma&) const = default;
};

struct VelFirmaComposta {
  bool Fatto = false;
  std::string Html;
  std::vector<VelImmagineFirma> Immagini;
};

struct VelFirma {
  static constexpr int64_t MassimoImmagine = 524'288;
  static constexpr int64_t MassimoFileHtml = 1'048'576;
  // The file extensions a signature image may have, in the order the file picker offers them.
  static const std::vector<std::string>& Estensioni();

  // "image/png", "image/jpeg", "image/gif" or "image/webp" by the name's extension; nothing else.
  static std::optional<std::string> TipoImmagine(const std::filesystem::path& percorso);
  static VelEsitoFirma DaImmagine(const std::filesystem::path& percorso);
  // The file cleaned; its local images (inside its own folder only) inlined.
  static VelEsitoFirma DaFileHtml(const std::filesystem::path& percorso);
  // Removes active content: the pattern steps, then only allowed elements, attributes and addresses,
  // and no remote reference (images and CSS addresses other than data images, cid: and relative ones).
  static std::string Pulisci(std::string_view html);
  // The HTML body of a draft whose text still holds the signature block, with the HTML signature in
  // the block's place and its data images turned into related parts. Not done when the HTML
  // signature or the block is empty, or the user removed or edited the block in the text. The HTML
  // signature is cleaned of remote references again first.
  static VelFirmaComposta Componi(std::string_view testo, std::string_view bloccoFirma, std::string_view firmaHtml);
  // Plain text as HTML lines, "> " quote levels as blockquotes.
  static void Paragrafi(std::string& destinazione, std::string_view testo);
};
