#pragma once
// Dates and times written for people in the interface culture: the long date, the short time, the
// full date and time, and a pattern of the caller's.

#include <unicode/datefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>
#include <string_view>

#include "foundation/app/WTranslate.h"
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

inline std::string Formatta(const WDataOra& locale, Stile stile) {
  std::unique_ptr<icu::DateFormat> f;
  switch (stile) {
    case Stile::DataLunga:
      f.reset(icu::DateFormat::createDateInstance(icu::DateFormat::kFull, WTranslate::Cultura()));
      break;
    case Stile::OraCorta:
      f.reset(icu::DateFormat::createTimeInstance(icu::DateFormat::kShort, WTranslate::Cultura()));
      break;
    case Stile::DataOraCompleta:
      f.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kFull, icu::DateFormat::kMedium,
                                                      WTranslate::Cultura()));
      break;
  }
  return Testo(f.get(), locale);
}

// An ICU pattern ("EEE d MMM, HH:mm") in the interface culture.
inline std::string Formatta(const WDataOra& locale, std::string_view schema) {
  UErrorCode e = U_ZERO_ERROR;
  icu::SimpleDateFormat f(icu::UnicodeString::fromUTF8(icu::StringPiece(schema.data(), int32_t(schema.size()))),
                          WTranslate::Cultura(), e);
  if (U_FAILURE(e)) return {};
  return Testo(&f, locale);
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
