#pragma once
// The palette of the interface without the toolkit: the eight theme keys with their light and dark
// colours, the constant brand colours, the theme setting's names and cycle, and which labels of a
// message are shown in which order. The interface kit turns these into its style sheet.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/schema/VelRecordImpostazioni.h"

struct VelChiaveTema {
  const char* Nome;    // "VelSfondo", ...
  const char* Chiaro;  // "#EEF1F4"
  const char* Scuro;   // "#1E1F22"
};

// The colours of the kit's element states in one appearance, each "#RRGGBB". The style sheet and
// the palette take them from here, so that every state keeps a contrast of 3:1 (borders, focus
// indicators) or 4.5:1 (text) with what lies beside it.
struct VelColoriKit {
  const char* Fuoco;              // a focused field's border, focus frames, selected text's background
  const char* TestoFuoco;         // text on Fuoco
  const char* BordoCampo;         // a field's border at rest
  const char* BordoHover;         // a field's border under the pointer
  const char* SfondoDisattivato;  // a disabled field or button
  const char* TestoDisattivato;   // the text of a disabled element
  const char* Link;               // links on the window and on panels
  const char* TestoErrore;        // error lines
  const char* TestoAvviso;        // warnings
  const char* TestoRiuscito;      // lines that report a success
  const char* TestoPrincipale;    // text on the Accento → Viola gradient of the primary buttons
  const char* BordoSecondario;    // the border of the header's secondary button on Notte
};

// A label as shown on a message: its name and its colour "#RRGGBB".
struct VelEtichettaMostrata {
  std::string Nome;
  std::string Colore;
  bool operator==(const VelEtichettaMostrata&) const = default;
};

class VelTemaDati {
 public:
  // The eight keys, in their order.
  static const std::array<VelChiaveTema, 8>& Chiavi();
  // The colour of a key in the light (scuro false) or dark variant; none for an unknown key.
  static std::optional<std::string> Colore(std::string_view chiave, bool scuro);

  // The state colours of the light (scuro false) or dark kit.
  static const VelColoriKit& Kit(bool scuro);
  // The relative luminance of "#RRGGBB" (0 black to 1 white, as the accessibility guidelines
  // define it) and the contrast ratio of two colours (1 to 21, in either order). A text that is no
  // colour reads as black.
  static double Luminanza(std::string_view colore);
  static double Contrasto(std::string_view a, std::string_view b);

  static constexpr const char* Notte = "#0A1E2E";
  static constexpr const char* Viola = "#7F77DD";
  static constexpr const char* Ciano = "#00FFF0";
  static constexpr const char* Accento = "#30C0E0";
  static constexpr const char* Lilla = "#AFA9EC";
  static constexpr const char* Successo = "#2EBD6B";
  static constexpr const char* Errore = "#E5484D";
  static constexpr const char* Grigio = "#868E96";  // labels without a definition

  // Whether the automatic appearance is dark. The desktop's colour-scheme preference decides (the
  // freedesktop appearance setting: 1 dark, 2 light, 0 or none for no preference); without one, the
  // GTK theme's name (dark when it ends in "-dark" or ":dark", ignoring case; any other name is
  // light); without that, the desktop palette.
  static bool ScuroAutomatico(std::optional<uint32_t> schema, const std::optional<std::string>& temaGtk,
                              bool paletteScura);
  // The GTK theme named by a GTK "settings.ini" text ("gtk-theme-name" in its [Settings] group),
  // with ":dark" appended when "gtk-application-prefer-dark-theme" is on; none without a name
  // or a dark preference.
  static std::optional<std::string> TemaGtkDaIni(std::string_view testo);
  // The theme name that "gsettings get org.gnome.desktop.interface gtk-theme" printed ('Adwaita'
  // between quotes); none for an empty or unquoted answer.
  static std::optional<std::string> TemaGtkDaGsettings(std::string_view uscita);

  // 1 "Chiaro", 2 "Scuro", anything else "Automatico" (translated).
  static std::string Nome(int tema);
  // 0 → 1 → 2 → 0; any other value gives 0.
  static int Successivo(int tema);

  // The labels of a message: first the defined labels whose keyword the message holds (ignoring
  // case), in the order of the definitions; then the message's keywords without a definition, in
  // its own order, under their raw text in grey.
  static std::vector<VelEtichettaMostrata> Etichette(const std::vector<std::string>& parole,
                                                     const std::vector<VelEtichetta>& definizioni);
};
