#pragma once
// Dates and times written for people in the interface culture: the long date, the short time, the
// full date and time, and a pattern of the caller's. Formatta and DataBreve reach ICU's formats
// through the library loaded at its first use (foundation/base/WIcuI18n.h), so the engine's code
// does not make a process load it at start; Breve and Testo hand the interface an ICU formatter to
// keep.

#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <string_view>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WIcuI18n.h"
#include "foundation/base/WTempo.h"

namespace velformatodata {

enum class Stile { DataLunga, OraCorta, DataOraCompleta };

// `locale`: a local clock time (its ticks are read as local time).
inline UDate Istante(const WDataOra& locale) {
  const int64_t utc = locale.Tipo == WTipoData::Utc ? locale.Ticks : WTempo::UtcDaLocale(locale.Ticks);
  return static_cast<UDate>((utc - TicksEpocaUnix) / TicksPerMillisecondo);
}

inline std::string Testo(const icu::DateFormat* f, const WDataOra& locale) {
  if (!f) return {};
  icu::UnicodeString u;
  f->format(Istante(locale), u);
  std::string r;
  u.toUTF8String(r);
  return r;
}

// A formatter of the interface culture: ICU's styles of the time and the date (UDAT_NONE: not
// shown), or with both UDAT_PATTERN, `schema`. Null when ICU cannot give one.
inline std::unique_ptr<UDateFormat, WIcuChiudiData> Apri(UDateFormatStyle ora, UDateFormatStyle data,
                                                         std::string_view schema = {}) {
  const WIcuI18n* i18n = WIcuI18n::Funzioni();
  if (!i18n) return nullptr;
  const icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(schema.data(), int32_t(schema.size())));
  UErrorCode e = U_ZERO_ERROR;
  std::unique_ptr<UDateFormat, WIcuChiudiData> f(i18n->DatApri(ora, data, WTranslate::NomeCultura().c_str(), nullptr, 0,
                                                               ora == UDAT_PATTERN ? s.getBuffer() : nullptr,
                                                               ora == UDAT_PATTERN ? s.length() : 0, &e));
  if (U_FAILURE(e)) return nullptr;
  return f;
}

// The text of an instant (milliseconds since 1970 UTC) by a formatter of Apri.
inline std::string Testo(const UDateFormat* f, UDate istante) {
  if (!f) return {};
  const WIcuI18n& i18n = *WIcuI18n::Funzioni();
  UErrorCode e = U_ZERO_ERROR;
  std::u16string u(128, u'\0');
  int32_t n = i18n.DatFormatta(f, istante, u.data(), int32_t(u.size()), nullptr, &e);
  if (e == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    u.assign(size_t(n), u'\0');
    e = U_ZERO_ERROR;
    n = i18n.DatFormatta(f, istante, u.data(), n, nullptr, &e);
  }
  if (U_FAILURE(e) || n < 0) return {};
  std::string r;
  icu::UnicodeString(false, u.data(), n).toUTF8String(r);
  return r;
}

inline std::string Testo(const UDateFormat* f, const WDataOra& locale) { return Testo(f, Istante(locale)); }

inline std::string Formatta(const WDataOra& locale, Stile stile) {
  switch (stile) {
    case Stile::DataLunga:
      return Testo(Apri(UDAT_NONE, UDAT_FULL).get(), locale);
    case Stile::OraCorta:
      return Testo(Apri(UDAT_SHORT, UDAT_NONE).get(), locale);
    case Stile::DataOraCompleta:
      return Testo(Apri(UDAT_MEDIUM, UDAT_FULL).get(), locale);
  }
  return {};
}

// An ICU pattern ("EEE d MMM, HH:mm") in the interface culture.
inline std::string Formatta(const WDataOra& locale, std::string_view schema) {
  return Testo(Apri(UDAT_PATTERN, UDAT_PATTERN, schema).get(), locale);
}

// The year written in full in a date pattern (ICU's or Qt's letters: a run of "y" outside quotes):
// the cultures' short forms write two digits, which leave a mail of 2099 looking like one of 1999.
// `pieno` is the letters of a full year ("y" for ICU, "yyyy" for Qt).
inline std::string AnnoPieno(std::string_view schema, std::string_view pieno) {
  std::string r;
  bool citato = false;
  for (size_t i = 0; i < schema.size();) {
    if (schema[i] == '\'') {
      citato = !citato;
      r += schema[i++];
      continue;
    }
    if (citato || schema[i] != 'y') {
      r += schema[i++];
      continue;
    }
    size_t j = i;
    while (j < schema.size() && schema[j] == 'y') ++j;
    r += j - i == 2 ? std::string(pieno) : std::string(schema.substr(i, j - i));
    i = j;
  }
  return r;
}

// The short date, or the short date and time, of the interface culture with the year in full.
inline std::unique_ptr<icu::DateFormat> Breve(bool conOra) {
  std::unique_ptr<icu::DateFormat> f(
      conOra ? icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort,
                                                       WTranslate::Cultura())
             : icu::DateFormat::createDateInstance(icu::DateFormat::kShort, WTranslate::Cultura()));
  if (auto* s = dynamic_cast<icu::SimpleDateFormat*>(f.get())) {
    icu::UnicodeString u;
    std::string schema;
    s->toPattern(u).toUTF8String(schema);
    s->applyPattern(icu::UnicodeString::fromUTF8(AnnoPieno(schema, "y")));
  }
  return f;
}

// Breve's format through Apri: the short date (with `conOra`, and time) with the year in full.
inline std::unique_ptr<UDateFormat, WIcuChiudiData> DataBreve(bool conOra) {
  auto f = Apri(conOra ? UDAT_SHORT : UDAT_NONE, UDAT_SHORT);
  if (!f) return f;
  const WIcuI18n& i18n = *WIcuI18n::Funzioni();
  UErrorCode e = U_ZERO_ERROR;
  std::u16string u(128, u'\0');
  int32_t n = i18n.DatSchema(f.get(), false, u.data(), int32_t(u.size()), &e);
  if (e == U_BUFFER_OVERFLOW_ERROR && n > 0) {
    u.assign(size_t(n), u'\0');
    e = U_ZERO_ERROR;
    n = i18n.DatSchema(f.get(), false, u.data(), n, &e);
  }
  // Only a pattern format has a pattern (as Breve, which changes only those).
  if (U_FAILURE(e) || n < 0) return f;
  std::string schema;
  icu::UnicodeString(false, u.data(), n).toUTF8String(schema);
  const icu::UnicodeString pieno = icu::UnicodeString::fromUTF8(AnnoPieno(schema, "y"));
  i18n.DatApplicaSchema(f.get(), false, pieno.getBuffer(), pieno.length());
  return f;
}

// `formato` with its first "{0...}" placeholder (a format after a colon included) replaced.
inline std::string Sostituisci(std::string formato, std::string_view valore) {
  const size_t a = formato.find("{0");
  if (a == std::string::npos) return formato;
  const size_t b = formato.find('}', a);
  if (b == std::string::npos) return formato;
  formato.replace(a, b - a + 1, valore);
  return formato;
}

}  // namespace velformatodata
