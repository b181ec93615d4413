// Writes the word splitter's tables (mail/index/WTokenizer.h, WTokenizer::Tabelle_) as a source file
// of constant data, from the ICU the program is built with:
//   vel_genera_tabelle_parole <output.cpp>
// Run by the build. The tables then sit in the program's read-only data: a process pages in only the
// parts its text touches, and never asks ICU for a character's category, case or decomposition.
//
// parola[c]: c is a UTF-16 unit of category Lu, Ll, Lt, Lm, Lo or Nd (never a surrogate).
// piega[c]:  below U+0250 the lower case (ASCII by hand), replaced by the first unit of its
//            canonical decomposition when that is a word character below U+0250, and five letters
//            without a decomposition set by hand; from U+0250 up the simple lower-case mapping (when
//            it stays in the BMP), else c itself.

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct Tabelle {
  char16_t piega[65536];
  bool parola[65536];
};

UBool Rango(const void* contesto, UChar32 inizio, UChar32 fine, UCharCategory tipo) {
  auto* t = static_cast<Tabelle*>(const_cast<void*>(contesto));
  if (inizio >= 0x10000) return false;
  switch (tipo) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
      for (UChar32 c = inizio; c < fine && c < 0x10000; ++c) t->parola[c] = !(c >= 0xD800 && c <= 0xDFFF);
      break;
    default:
      break;
  }
  return true;
}

bool Costruisci(Tabelle& t) {
  for (uint32_t c = 0; c < 65536; ++c) {
    t.parola[c] = false;
    t.piega[c] = static_cast<char16_t>(c);
  }
  u_enumCharTypes(&Rango, &t);
  UErrorCode errore = U_ZERO_ERROR;
  icu::UnicodeSet casi;
  casi.applyIntPropertyValue(UCHAR_CHANGES_WHEN_CASEMAPPED, 1, errore);
  if (U_FAILURE(errore)) return false;
  for (int32_t r = 0; r < casi.getRangeCount(); ++r)
    for (UChar32 c = casi.getRangeStart(r); c <= casi.getRangeEnd(r) && c < 0x10000; ++c) {
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const UChar32 minuscola = u_tolower(c);
      if (minuscola <= 0xFFFF) t.piega[c] = static_cast<char16_t>(minuscola);
    }
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(err);
  if (U_FAILURE(err)) return false;
  for (uint32_t c = 0; c < 0x250; ++c) {
    char16_t minuscola;
    if (c < 0x80)
      minuscola = (c >= 'A' && c <= 'Z') ? static_cast<char16_t>(c + 32) : static_cast<char16_t>(c);
    else
      minuscola = static_cast<char16_t>(u_tolower(static_cast<UChar32>(c)));
    char16_t risultato = minuscola;
    UErrorCode e = U_ZERO_ERROR;
    const icu::UnicodeString d = nfd->normalize(icu::UnicodeString(static_cast<UChar>(minuscola)), e);
    if (U_FAILURE(e)) return false;
    if (d.length() > 0) {
      const char16_t primo = d.charAt(0);
      if (primo < 0x250 && t.parola[primo]) risultato = primo;
    }
    t.piega[c] = risultato;
  }
  // Letters without a canonical decomposition that readers still expect to match their base.
  t.piega[0x00DF] = u's';
  t.piega[0x00C6] = u'a';
  t.piega[0x00E6] = u'a';
  t.piega[0x00D8] = u'o';
  t.piega[0x00F8] = u'o';
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "uso: %s <file.cpp>\n", argv[0]);
    return 2;
  }
  auto t = std::make_unique<Tabelle>();
  if (!Costruisci(*t)) {
    std::fprintf(stderr, "vel_genera_tabelle_parole: ICU non ha dato le proprietà dei caratteri\n");
    return 1;
  }
  std::string s;
  s.reserve(700000);
  s += "// Written by vel_genera_tabelle_parole from ICU " U_ICU_VERSION " (Unicode " U_UNICODE_VERSION
       "): do not edit.\n#include \"mail/index/WTokenizer.h\"\n\n"
       "constinit const WTokenizer::Tabelle_ WTokenizer::tabelle_ = {\n{";
  char buf[16];
  for (uint32_t c = 0; c < 65536; ++c) {
    std::snprintf(buf, sizeof buf, "%s%u,", c % 24 == 0 ? "\n" : "", static_cast<unsigned>(t->piega[c]));
    s += buf;
  }
  s += "},\n{";
  for (uint32_t c = 0; c < 65536; ++c) {
    if (c % 64 == 0) s += '\n';
    s += t->parola[c] ? "1," : "0,";
  }
  s += "}};\n";
  // Written beside and renamed: an interrupted build leaves no half file behind.
  const std::string provvisorio = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(provvisorio.c_str(), "wb");
  if (!f || std::fwrite(s.data(), 1, s.size(), f) != s.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "vel_genera_tabelle_parole: non riesco a scrivere %s\n", provvisorio.c_str());
    return 1;
  }
  if (std::rename(provvisorio.c_str(), argv[1]) != 0) {
    std::fprintf(stderr, "vel_genera_tabelle_parole: non riesco a scrivere %s\n", argv[1]);
    return 1;
  }
  return 0;
}
