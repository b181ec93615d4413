#pragma once
// The time zones of one calendar object: the UTC offset in force at a wall-clock reading of a
// zone named by a TZID. Definitions carried by the object (VTIMEZONE) come first, through
// transition tables computed from their observances; then the system zone database (ICU), with a
// vendor prefix or quotes around the TZID tolerated; last the local zone.
//
// Transition tables are shared by the whole process in one bounded cache (least recently used
// tables leave first); each table is computed once even when many threads ask for it at the same
// time, and outside the cache's own lock. A resolver itself is used by one thread at a time.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WAscii.h"
#include "groupware/calendar/WRecurrenceRule.h"

#include <unicode/uversion.h>
U_NAMESPACE_BEGIN
class BasicTimeZone;
U_NAMESPACE_END

class WICalComponente;

struct WCalConfrontoNoCase {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

class WCalFusi {
 public:
  struct Osservanza {
    int64_t Inizio = 0;  // wall-clock reading of DTSTART
    int32_t Da = 0;      // TZOFFSETFROM, seconds
    int32_t A = 0;       // TZOFFSETTO, seconds
    std::shared_ptr<const WRecurrenceRule> Regola;
    std::shared_ptr<const std::vector<int64_t>> Date;
    bool operator==(const Osservanza& o) const noexcept {
      return Inizio == o.Inizio && Da == o.Da && A == o.A && Regola == o.Regola && Date == o.Date;
    }
  };
  struct Inizio {
    int64_t Istante = 0;
    int Ordine = 0;
    int32_t Scarto = 0;
    int32_t Da = 0;  // the observance's TZOFFSETFROM
    bool operator==(const Inizio&) const = default;
  };
  struct Cambi {
    std::vector<int64_t> Istanti;  // ascending wall-clock readings, in the offset before each change
    std::vector<int32_t> Scarti;   // seconds, from each change on
    std::vector<int32_t> Prima;    // seconds, before each change (the first one's TZOFFSETFROM)
    int64_t Fino = 0;              // exclusive end of the table
  };

  WCalFusi() = default;
  // A resolver with every VTIMEZONE child of the component.
  static WCalFusi Da(const WICalComponente& calendario);
  // Registers one VTIMEZONE (ignored without TZID or without a usable observance).
  void Aggiungi(const WICalComponente& vtimezone);

  // An offset text ("+0100", "-0500", "+053000") in seconds, or none.
  static std::optional<int32_t> Scarto(std::string_view testo);
  // The offset in seconds in force in that zone at that wall-clock reading. Never fails. Whether the
  // zone comes from a definition or from the system, a reading that occurs twice is its first
  // occurrence and a skipped one is read with the offset before the gap (as RFC 5545 asks).
  int32_t Scarto(std::string_view tzid, int64_t muro);
  // The transition table of a registered definition, reaching at least one day past muro.
  std::shared_ptr<const Cambi> CambiFinoA(std::string_view tzid, const std::vector<Osservanza>& osservanze,
                                          int64_t muro);
  // The system zone for a TZID, or null (remembered per resolver, misses too).
  std::shared_ptr<const icu::BasicTimeZone> Sistema(std::string_view tzid);
  static int ConfrontaInizi(const Inizio& a, const Inizio& b) noexcept;

  const std::map<std::string, std::vector<Osservanza>, WCalConfrontoNoCase>& Osservanze() const noexcept {
    return osservanze_;
  }
  const std::map<std::string, std::string, WCalConfrontoNoCase>& Impronte() const noexcept { return impronte_; }

  // A VTIMEZONE for a TZID that names a system zone (with the same tolerance as Scarto), else the
  // local zone under that TZID (the zone such a value is read in without a definition), with the
  // rules in force from the reading `daMuro` on. None only when ICU cannot write the zone.
  // The same component is handed out again for the same zone and year: callers must not change it.
  static std::shared_ptr<WICalComponente> Definizione(std::string_view tzid, int64_t daMuro);

  // The offset of a system zone at a wall-clock reading of that zone (a repeated reading and a
  // skipped one both get the offset before the change), in seconds.
  static int32_t ScartoSistema(const icu::BasicTimeZone& zona, int64_t muro);
  // The local zone's offset at a local reading, same rules, in seconds.
  static int32_t ScartoLocale(int64_t muro);

  // For tests and measurements: how many transition tables this process has computed, and the
  // cache's bound (changing it empties the cache).
  static int64_t TabelleCalcolate() noexcept;
  static void CapacitaCache(size_t tabelle);

 private:
  static std::shared_ptr<WICalComponente> ScriviDefinizione(std::string_view tzid, int64_t daMuro);

  std::map<std::string, std::vector<Osservanza>, WCalConfrontoNoCase> osservanze_;
  std::map<std::string, std::string, WCalConfrontoNoCase> impronte_;
  std::map<std::string, std::shared_ptr<const icu::BasicTimeZone>, WCalConfrontoNoCase> zoneSistema_;
};
