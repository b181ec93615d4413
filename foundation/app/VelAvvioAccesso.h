#pragma once
// This program's log-in start entry: "Velastro.desktop" running the program's own executable with
// "--accesso" (the application then opens its main window minimised). With a profile folder set,
// the entry lives in "<configuration folder>/autostart" instead of the desktop's autostart folder.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/WAvvioAccesso.h"

struct VelAvvioAccesso {
  static WAvvioAccesso Voce();

  // Writes (on) or removes (off) the entry; false with the reason on failure ("program path
  // unknown" when the running executable cannot be found).
  [[nodiscard]] static bool Imposta(bool acceso, std::string& ragione);

  // At start: with the setting "AvvioAccesso" on, rewrites the entry unless its command already
  // names the running executable (compared ignoring case), and logs "avvio all'accesso: voce
  // aggiornata (<entry>)" or "avvio all'accesso non aggiornato: <reason>". With the setting off an
  // existing entry is left alone. The caller passes the setting's value.
  static void Allinea(bool avvioAccesso);

  // The same, with the executable and the log line's destination given (tests).
  [[nodiscard]] static bool Imposta(bool acceso, std::string& ragione, const std::optional<std::string>& eseguibile);
  static void Allinea(bool avvioAccesso, const std::optional<std::string>& eseguibile,
                      const std::function<void(std::string_view)>& registro);

  // The running executable's full path, or nullopt.
  static std::optional<std::string> Eseguibile();
};

// Start-up of the process before anything else.
struct VelAvvio {
  // Makes the legacy code pages (Windows-125x, Shift-JIS, GB2312, ...) available to every text
  // decoder; once per process, a second call does nothing.
  static void Init();
  // True once Init has run in this process.
  static bool Iniziato() noexcept;
};
