#pragma once
// ICU's internationalisation library (date and number formats, collation, regular expressions,
// time zones) loaded at its first use instead of at start-up. A process that never formats a date
// for people, sorts by a culture or matches a pattern (a pull, a search from a second process)
// then neither maps nor relocates it; in the program's window process it is already loaded (the
// toolkit links it) and the first use only looks its functions up. The functions are ICU's own C
// interface, called through the pointers below; `createTimeZone` is the one C++ entry point.
// Every pointer is set, or Funzioni() gives nullptr (the library or one of its functions is
// missing): callers then fall back as they would on an ICU error.

#include <unicode/ucol.h>
#include <unicode/udat.h>
#include <unicode/unum.h>
#include <unicode/uregex.h>
#include <unicode/uversion.h>

U_NAMESPACE_BEGIN
class TimeZone;
class UnicodeString;
U_NAMESPACE_END

struct WIcuI18n {
  decltype(&ucol_open) ColApri = nullptr;
  decltype(&ucol_close) ColChiudi = nullptr;
  decltype(&ucol_setStrength) ColForza = nullptr;
  decltype(&ucol_strcollUTF8) ColConfrontaUtf8 = nullptr;

  decltype(&udat_open) DatApri = nullptr;
  decltype(&udat_close) DatChiudi = nullptr;
  decltype(&udat_format) DatFormatta = nullptr;
  decltype(&udat_toPattern) DatSchema = nullptr;
  decltype(&udat_applyPattern) DatApplicaSchema = nullptr;

  decltype(&unum_open) NumApri = nullptr;
  decltype(&unum_close) NumChiudi = nullptr;
  decltype(&unum_formatInt64) NumFormatta = nullptr;
  decltype(&unum_formatDouble) NumFormattaDecimale = nullptr;
  decltype(&unum_setAttribute) NumAttributo = nullptr;

  decltype(&uregex_open) ReApri = nullptr;
  decltype(&uregex_clone) ReClona = nullptr;
  decltype(&uregex_close) ReChiudi = nullptr;
  decltype(&uregex_setText) ReTesto = nullptr;
  decltype(&uregex_setTimeLimit) ReLimite = nullptr;
  decltype(&uregex_findNext) ReProssimo = nullptr;
  decltype(&uregex_start) ReInizio = nullptr;
  decltype(&uregex_end) ReFine = nullptr;
  decltype(&uregex_group) ReGruppo = nullptr;
  decltype(&uregex_groupCount) ReGruppi = nullptr;
  decltype(&uregex_groupNumberFromName) ReNumeroGruppo = nullptr;

  // icu::TimeZone::createTimeZone: the zone of an id (ICU's "Etc/Unknown" zone for an unknown one).
  icu::TimeZone* (*CreaZona)(const icu::UnicodeString& id) = nullptr;

  // Loaded once, by the first caller (the others wait for it); never unloaded.
  static const WIcuI18n* Funzioni();
};

// The closers of the handles above, for std::unique_ptr (they do nothing with a null handle).
struct WIcuChiudiCollatore {
  void operator()(UCollator* c) const;
};
struct WIcuChiudiData {
  void operator()(UDateFormat* f) const;
};
struct WIcuChiudiNumero {
  void operator()(UNumberFormat* f) const;
};
struct WIcuChiudiEspressione {
  void operator()(URegularExpression* r) const;
};
