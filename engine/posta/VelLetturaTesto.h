#pragma once
// Small text rules the reading side of the engine shares: invariant lower and upper case, case-blind
// comparison and containment (simple case folding), and the folding that also ignores accents.

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <string>
#include <string_view>

namespace vellettura_testo {

inline std::string DaUnicode(const icu::UnicodeString& u) {
  std::string r;
  u.toUTF8String(r);
  return r;
}

inline icu::UnicodeString AUnicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Lower case under the root locale.
inline std::string Minuscolo(std::string_view s) {
  icu::UnicodeString u = AUnicode(s);
  u.toLower(icu::Locale::getRoot());
  return DaUnicode(u);
}

// The text with simple case folding (for comparisons that ignore case).
inline std::string Piegato(std::string_view s) {
  icu::UnicodeString u = AUnicode(s);
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return DaUnicode(u);
}

inline bool UgualiSenzaMaiuscole(std::string_view a, std::string_view b) { return Piegato(a) == Piegato(b); }

inline bool ContieneSenzaMaiuscole(std::string_view testo, std::string_view cercato) {
  return Piegato(testo).find(Piegato(cercato)) != std::string::npos;
}

// Folded and without non-spacing marks: "Caffè" and "caffe" compare equal.
inline std::string PiegatoSenzaAccenti(std::string_view s) {
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  icu::UnicodeString u = AUnicode(s);
  if (U_SUCCESS(err) && nfd) {
    icu::UnicodeString d = nfd->normalize(u, err);
    if (U_SUCCESS(err)) u = d;
  }
  icu::UnicodeString senza;
  for (int32_t i = 0; i < u.length();) {
    const UChar32 c = u.char32At(i);
    if (u_charType(c) != U_NON_SPACING_MARK) senza.append(c);
    i += U16_LENGTH(c);
  }
  senza.foldCase(U_FOLD_CASE_DEFAULT);
  return DaUnicode(senza);
}

// The text with its first character (a whole code point) upper-cased under the root locale.
inline std::string PrimaMaiuscola(std::string_view s) {
  if (s.empty()) return {};
  icu::UnicodeString u = AUnicode(s);
  const UChar32 c = u.char32At(0);
  const int32_t n = U16_LENGTH(c);
  icu::UnicodeString primo = u.tempSubString(0, n);
  primo.toUpper(icu::Locale::getRoot());
  return DaUnicode(primo) + DaUnicode(u.tempSubString(n));
}

}  // namespace vellettura_testo
