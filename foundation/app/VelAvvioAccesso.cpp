/*
 * Keeps the log-in entry in step with the setting and warms up ICU's converters once per process.
 * The short forms of Imposta and Allinea find the running executable and pass it to the longer
 * ones; Allinea reads the entry's present command and goes through Imposta only when that must
 * change. The entry object is built anew by Voce on each call.
 */
#include "foundation/app/VelAvvioAccesso.h"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "foundation/app/VelLog.h"
#include "foundation/app/VelPaths.h"

namespace fs = std::filesystem;

namespace {

bool ContieneSenzaMaiuscole(const std::string& testo, const std::string& parte) {
  icu::UnicodeString t = icu::UnicodeString::fromUTF8(testo);
  icu::UnicodeString p = icu::UnicodeString::fromUTF8(parte);
  t.foldCase();
  p.foldCase();
  return t.indexOf(p) >= 0;
}

}  // namespace

WAvvioAccesso VelAvvioAccesso::Voce() {
  if (VelPaths::Profilo()) return WAvvioAccesso("Velastro", fs::path(VelPaths::CartellaConfig()) / "autostart");
  return WAvvioAccesso("Velastro");
}

std::optional<std::string> VelAvvioAccesso::Eseguibile() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p.native();
}

bool VelAvvioAccesso::Imposta(bool acceso, std::string& ragione) { return Imposta(acceso, ragione, Eseguibile()); }

bool VelAvvioAccesso::Imposta(bool acceso, std::string& ragione, const std::optional<std::string>& eseguibile) {
  WAvvioAccesso voce = Voce();
  // Removal comes before the path check, so the entry can be switched off even when the executable
  // is unknown.
  if (!acceso) return voce.Togli(ragione);
  if (!eseguibile) {
    ragione = "program path unknown";
    return false;
  }
  return voce.Installa(*eseguibile, {"--accesso"}, ragione);
}

void VelAvvioAccesso::Allinea(bool avvioAccesso) {
  Allinea(avvioAccesso, Eseguibile(), [](std::string_view t) { VelLog::Info(t); });
}

void VelAvvioAccesso::Allinea(bool avvioAccesso, const std::optional<std::string>& eseguibile,
                              const std::function<void(std::string_view)>& registro) {
  if (!avvioAccesso || !eseguibile) return;
  WAvvioAccesso voce = Voce();
  auto comando = voce.Comando();
  // A substring test, since the command also carries "--accesso": "/usr/bin/velastro --accesso"
  // contains "/usr/bin/velastro" and is kept, while a program now running from "/opt/velastro"
  // gets its entry rewritten. An entry without a command is rewritten too.
  if (comando && ContieneSenzaMaiuscole(*comando, *eseguibile)) return;
  std::string ragione;
  if (Imposta(true, ragione, eseguibile))
    registro("avvio all'accesso: voce aggiornata (" + voce.Dove().native() + ")");
  else
    registro("avvio all'accesso non aggiornato: " + ragione);
}

namespace {
std::atomic<bool> avvioFatto{false};
}  // namespace

bool VelAvvio::Iniziato() noexcept { return avvioFatto.load(); }

void VelAvvio::Init() {
  static std::once_flag una;
  std::call_once(una, [] {
    // Set before the converters load, so Iniziato can already be true while another thread is
    // still inside this block.
    avvioFatto.store(true);
    // ICU carries the code pages in its data; loading the converter list once makes the first
    // decoding of a legacy message as quick as the later ones.
    UErrorCode e = U_ZERO_ERROR;
    ucnv_countAvailable();
    UConverter* c = ucnv_open("windows-1252", &e);
    if (c) ucnv_close(c);
  });
}
