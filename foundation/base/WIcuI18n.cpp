/*
 * Opens ICU's library at run time and fills one table of function pointers from it. The first call
 * of Funzioni() does the loading, and its outcome, good or bad, is kept for the life of the
 * process. The table is all or nothing, so callers need to test only the pointer they get back.
 * The closers at the end go through the same table.
 */
#include "foundation/base/WIcuI18n.h"

#include <dlfcn.h>

#include <string>

namespace wicui18n_detail {

// The library's exported names carry its version ("ucol_open_72"): the headers' own renaming
// macros give them, spelled out.
#define VEL_ICU_TESTO_(x) #x
// Two steps are needed: the inner macro's # would quote its argument unexpanded, giving
// "ucol_open" instead of "ucol_open_72".
#define VEL_ICU_TESTO(x) VEL_ICU_TESTO_(x)

template <typename F>
bool Risolvi(void* libreria, const char* nome, F& f) {
  f = reinterpret_cast<F>(::dlsym(libreria, nome));
  return f != nullptr;
}

// The C++ name of icu::TimeZone::createTimeZone(const icu::UnicodeString&) in the versioned
// namespace of the headers ("_ZN6icu_728TimeZone14createTimeZoneERKNS_13UnicodeStringE").
std::string NomeCreaZona() {
  const std::string spazio = VEL_ICU_TESTO(U_ICU_NAMESPACE);
  // The mangled name puts each part's length before it: "icu_72" has 6 characters and becomes
  // "6icu_72".
  return "_ZN" + std::to_string(spazio.size()) + spazio + "8TimeZone14createTimeZoneERKNS_13UnicodeStringE";
}

WIcuI18n Carica() {
  // The major version comes from the headers, so the library opened matches the versioned names
  // looked up in it.
  void* l = ::dlopen("libicui18n.so." VEL_ICU_TESTO(U_ICU_VERSION_MAJOR_NUM), RTLD_NOW | RTLD_LOCAL);
  if (!l) return {};
  WIcuI18n f;
#define VEL_ICU_RISOLVI(campo, funzione) Risolvi(l, VEL_ICU_TESTO(funzione), f.campo)
  const bool tutte =
      VEL_ICU_RISOLVI(ColApri, ucol_open) && VEL_ICU_RISOLVI(ColChiudi, ucol_close) &&
      VEL_ICU_RISOLVI(ColForza, ucol_setStrength) && VEL_ICU_RISOLVI(ColConfrontaUtf8, ucol_strcollUTF8) &&
      VEL_ICU_RISOLVI(DatApri, udat_open) && VEL_ICU_RISOLVI(DatChiudi, udat_close) &&
      VEL_ICU_RISOLVI(DatFormatta, udat_format) && VEL_ICU_RISOLVI(DatSchema, udat_toPattern) &&
      VEL_ICU_RISOLVI(DatApplicaSchema, udat_applyPattern) && VEL_ICU_RISOLVI(NumApri, unum_open) &&
      VEL_ICU_RISOLVI(NumChiudi, unum_close) && VEL_ICU_RISOLVI(NumFormatta, unum_formatInt64) &&
      VEL_ICU_RISOLVI(NumFormattaDecimale, unum_formatDouble) &&
      VEL_ICU_RISOLVI(NumAttributo, unum_setAttribute) && VEL_ICU_RISOLVI(ReApri, uregex_open) &&
      VEL_ICU_RISOLVI(ReClona, uregex_clone) && VEL_ICU_RISOLVI(ReChiudi, uregex_close) &&
      VEL_ICU_RISOLVI(ReTesto, uregex_setText) && VEL_ICU_RISOLVI(ReLimite, uregex_setTimeLimit) &&
      VEL_ICU_RISOLVI(ReProssimo, uregex_findNext) && VEL_ICU_RISOLVI(ReInizio, uregex_start) &&
      VEL_ICU_RISOLVI(ReFine, uregex_end) && VEL_ICU_RISOLVI(ReGruppo, uregex_group) &&
      VEL_ICU_RISOLVI(ReGruppi, uregex_groupCount) && VEL_ICU_RISOLVI(ReNumeroGruppo, uregex_groupNumberFromName) &&
      Risolvi(l, NomeCreaZona().c_str(), f.CreaZona);
#undef VEL_ICU_RISOLVI
  // One missing function discards the whole table, which leaves ColApri null; Funzioni() tests
  // that one pointer on behalf of all.
  return tutte ? f : WIcuI18n{};
}

}  // namespace wicui18n_detail

const WIcuI18n* WIcuI18n::Funzioni() {
  static const WIcuI18n funzioni = wicui18n_detail::Carica();
  return funzioni.ColApri ? &funzioni : nullptr;
}

// Relies on a non-null handle having been made through the loaded table, so Funzioni() is not null
// here; the other closers do the same.
void WIcuChiudiCollatore::operator()(UCollator* c) const {
  if (c) WIcuI18n::Funzioni()->ColChiudi(c);
}
void WIcuChiudiData::operator()(UDateFormat* f) const {
  if (f) WIcuI18n::Funzioni()->DatChiudi(f);
}
void WIcuChiudiNumero::operator()(UNumberFormat* f) const {
  if (f) WIcuI18n::Funzioni()->NumChiudi(f);
}
void WIcuChiudiEspressione::operator()(URegularExpression* r) const {
  if (r) WIcuI18n::Funzioni()->ReChiudi(r);
}
