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
      conOra ? icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kShort, WTranslate::Cultura())
             : icu::DateFormat::createDateInstance(icu::DateFormat::kShort, WTranslate::Cultura()));
  if (auto* s = dynamic_cast<icu::SimpleDateFormat*>(f.get())) {
    icu::UnicodeString u;
    std::string schema;
    s->toPattern(u).toUTF8String(schema);
    s->applyPattern(icu::UnicodeString::fromUTF8(AnnoPieno(schema, "y")));
  }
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
