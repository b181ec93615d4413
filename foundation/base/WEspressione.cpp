/*
 * Compiles a pattern once through ICU's C functions and runs each search on a clone of it,
 * converting UTF-8 to UTF-16 and back. Ricerca prepares the clone with its text and time limit;
 * Gruppi and Sostituisci then step through matches and read them through Corrispondenza. The
 * constructor throws when the ICU function table is missing, which is why the other methods use
 * the table without testing it.
 */
#include "foundation/base/WEspressione.h"

#include <unicode/unistr.h>

#include "foundation/base/WErrore.h"
#include "foundation/base/WIcuI18n.h"

namespace wespressione_detail {

// Malformed UTF-8 does not fail here: ICU puts U+FFFD in place of the bad bytes.
icu::UnicodeString DaUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// A search of its own over `testo` (which must outlive it), under the time limit; null on an error.
std::unique_ptr<URegularExpression, WIcuChiudiEspressione> Ricerca(const WIcuI18n& i18n, URegularExpression* schema,
                                                                    const icu::UnicodeString& testo, int32_t limite) {
  UErrorCode e = U_ZERO_ERROR;
  std::unique_ptr<URegularExpression, WIcuChiudiEspressione> m(i18n.ReClona(schema, &e));
  if (U_FAILURE(e) || !m) return nullptr;
  // ICU functions do nothing when the status already holds a failure, so one check after both
  // calls is enough.
  i18n.ReTesto(m.get(), testo.getBuffer(), testo.length(), &e);
  i18n.ReLimite(m.get(), limite, &e);
  if (U_FAILURE(e)) return nullptr;
  return m;
}

}  // namespace wespressione_detail

WEspressione::WEspressione(std::u16string_view schema, uint32_t opzioni, int32_t limite) : limite_(limite) {
  const WIcuI18n* i18n = WIcuI18n::Funzioni();
  if (!i18n) throw WArgomentoNonValido("espressione regolare non valida: ICU non caricata");
  uint32_t flag = 0;
  if (opzioni & IgnoraMaiuscole) flag |= UREGEX_CASE_INSENSITIVE;
  if (opzioni & PuntoOvunque) flag |= UREGEX_DOTALL;
  UErrorCode e = U_ZERO_ERROR;
  UParseError pe{};
  schema_ = i18n->ReApri(schema.data(), static_cast<int32_t>(schema.size()), flag, &pe, &e);
  if (U_FAILURE(e) || !schema_) {
    // The destructor does not run when a constructor throws, so a handle must be closed here.
    WIcuChiudiEspressione()(schema_);
    throw WArgomentoNonValido(std::string("espressione regolare non valida: ") + u_errorName(e));
  }
}

WEspressione::~WEspressione() { WIcuChiudiEspressione()(schema_); }

std::string WEspressione::Corrispondenza::Gruppo(int32_t numero) const {
  const WIcuI18n& i18n = *WIcuI18n::Funzioni();
  UErrorCode e = U_ZERO_ERROR;
  // The first call has no buffer and only asks for the length; the overflow error is its normal
  // answer for a non-empty group.
  const int32_t n = i18n.ReGruppo(m_, numero, nullptr, 0, &e);
  if (e != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(e)) return {};
  if (n <= 0) return {};
  std::u16string g(static_cast<size_t>(n), u'\0');
  e = U_ZERO_ERROR;
  i18n.ReGruppo(m_, numero, g.data(), n, &e);
  if (U_FAILURE(e)) return {};
  std::string s;
  // Reads g in place without copying; false says that it need not end in a null character.
  icu::UnicodeString(false, g.data(), n).toUTF8String(s);
  return s;
}

std::string WEspressione::Corrispondenza::Gruppo(std::u16string_view nome) const {
  UErrorCode e = U_ZERO_ERROR;
  const int32_t n = WIcuI18n::Funzioni()->ReNumeroGruppo(m_, nome.data(), static_cast<int32_t>(nome.size()), &e);
  return U_SUCCESS(e) ? Gruppo(n) : std::string();
}

// A search that ran out of time also answers false.
bool WEspressione::Trova(std::string_view testo) const { return Gruppi(testo).has_value(); }

std::optional<std::vector<std::string>> WEspressione::Gruppi(std::string_view testo) const {
  const WIcuI18n& i18n = *WIcuI18n::Funzioni();
  const icu::UnicodeString u = wespressione_detail::DaUtf8(testo);
  auto m = wespressione_detail::Ricerca(i18n, schema_, u, limite_);
  if (!m) return std::nullopt;
  UErrorCode e = U_ZERO_ERROR;
  if (!i18n.ReProssimo(m.get(), &e) || U_FAILURE(e)) return std::nullopt;
  const int32_t gruppi = i18n.ReGruppi(m.get(), &e);
  if (U_FAILURE(e)) return std::nullopt;
  std::vector<std::string> out;
  Corrispondenza c(m.get());
  // ICU's count leaves out the whole match, hence the "<=": "(a)(b)" counts 2 and yields three
  // entries.
  for (int32_t i = 0; i <= gruppi; ++i) out.push_back(c.Gruppo(i));
  return out;
}

std::optional<std::string> WEspressione::Sostituisci(
    std::string_view testo, const std::function<std::string(const Corrispondenza&)>& sostituto) const {
  const WIcuI18n& i18n = *WIcuI18n::Funzioni();
  const icu::UnicodeString u = wespressione_detail::DaUtf8(testo);
  auto m = wespressione_detail::Ricerca(i18n, schema_, u, limite_);
  if (!m) return std::nullopt;
  UErrorCode e = U_ZERO_ERROR;
  icu::UnicodeString out;
  // End of the last match, up to which the text is already copied. Replacing digits with "#" in
  // "a1b2" appends "a", "#", then "b", "#", giving "a#b#".
  int32_t fine = 0;
  // Ends both when no match is left and when the search fails; only the status tells which.
  while (i18n.ReProssimo(m.get(), &e)) {
    if (U_FAILURE(e)) return std::nullopt;
    const int32_t inizio = i18n.ReInizio(m.get(), 0, &e);
    const int32_t dopo = i18n.ReFine(m.get(), 0, &e);
    if (U_FAILURE(e)) return std::nullopt;
    out.append(u, fine, inizio - fine);
    Corrispondenza c(m.get());
    out.append(wespressione_detail::DaUtf8(sostituto(c)));
    fine = dopo;
  }
  if (U_FAILURE(e)) return std::nullopt;  // the time limit ran out
  out.append(u, fine, u.length() - fine);
  std::string s;
  out.toUTF8String(s);
  return s;
}
