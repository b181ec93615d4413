#pragma once
// Desktop notifications and reminder sounds through short-lived external programs, without any
// desktop library: "notify-send" (clickable with -A/--wait, or plain), the notification service
// through "gdbus", and "canberra-gtk-play", "paplay" or "pw-play" with the freedesktop sound theme.
//
// Programs are started directly (no shell), each argument passed as one argument, and every child
// is reaped by a watcher of its own, also the ones left running after the bounded waits. Both
// services keep no state besides the subscribers of Cliccata and may be called from any thread;
// Mostra blocks for at most 700 + 400 + 400 ms, Suona for at most 3 × 400 ms.

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordImpostazioni.h"  // VelSuono

class VelNotifiche {
 public:
  // The payload of a notification the user activated; raised on the watcher's thread.
  static inline WEvento<std::string> Cliccata;

  // The bounded waits: for the clickable notify-send to fail at once, and for any other program.
  // Tests lengthen them, so that a slow stub program is never taken for one still running.
  struct Attese {
    std::chrono::milliseconds Clic{700};
    std::chrono::milliseconds Breve{400};
  };
  static void ImpostaAttese(Attese attese);
  static Attese AtteseAttuali();

  static constexpr size_t MassimoTitolo = 63;
  static constexpr size_t MassimoTesto = 255;

  // True when a program accepted the notification: notify-send (clickable when there is a
  // payload), else the notification service through gdbus (no click). Both texts are cleaned
  // (Pulisci) and the body is written as markup (Marcatura).
  static bool Mostra(std::string_view titolo, std::string_view testo, const std::optional<std::string>& payload);
  static void Clic(const std::optional<std::string>& payload);
  // notify-send with cleaned texts; throws WErroreAvvio when the clickable form cannot start.
  static bool Linux(const std::string& titolo, const std::string& testo, const std::optional<std::string>& payload);
  // Control characters but the line feed (and the line and paragraph separators) become spaces, the
  // direction controls a sender can write (embeddings and overrides U+202A..U+202E, isolates
  // U+2066..U+2069) go, white space at both ends goes, and a text longer than `massimo` UTF-16 units
  // is cut to massimo − 1 followed by "…".
  static std::string Pulisci(std::string_view testo, size_t massimo);
  // The text as the markup a notification's body is read as: "&", "<" and ">" as entities, so that
  // a sender's name or a subject like "<b>Banca</b>" or "<a href=…>" shows as written. The summary
  // is plain text for the notification service and is passed without this.
  static std::string Marcatura(std::string_view testo);
  // The GVariant text of a string ('…' with \\, \' and control characters escaped), so that gdbus
  // shows the text as written.
  static std::string GVariantTesto(std::string_view testo);

  // One started clickable notify-send and its payload; Esegui reads the program's output to its end
  // and raises the click when it is "default".
  class AttesaClicLinux {
   public:
    struct Processo;
    AttesaClicLinux(std::shared_ptr<Processo> processo, int uscita, std::optional<std::string> payload);
    ~AttesaClicLinux();
    AttesaClicLinux(const AttesaClicLinux&) = delete;
    AttesaClicLinux& operator=(const AttesaClicLinux&) = delete;
    void Esegui();

   private:
    std::shared_ptr<Processo> processo_;
    int uscita_;
    std::optional<std::string> payload_;
  };
};
