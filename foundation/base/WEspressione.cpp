#include "foundation/base/WEspressione.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include "foundation/base/WErrore.h"

namespace wespressione_detail {

icu::UnicodeString DaUtf8(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string AUtf8(const icu::UnicodeString& u) {
  std::string s;
  u.toUTF8String(s);
  return s;
}

}  // namespace wespressione_detail

WEspressione::WEspressione(std::u16string_view schema, uint32_t opzioni, int32_t limite) : limite_(limite) {
  uint32_t flag = 0;
  if (opzioni & IgnoraMaiuscole) flag |= UREGEX_CASE_INSENSITIVE;
  if (opzioni & PuntoOvunque) flag |= UREGEX_DOTALL;
  UErrorCode e = U_ZERO_ERROR;
  UParseError pe{};
  schema_.reset(icu::RegexPattern::compile(
      icu::UnicodeString(schema.data(), static_cast<int32_t>(schema.size())), flag, pe, e));
  if (U_FAILURE(e) || !schema_)
    throw WArgomentoNonValido(std::string("espressione regolare non valida: ") + u_errorName(e));
}

WEspressione::~WEspressione() = default;

std::string WEspressione::Corrispondenza::Gruppo(int32_t numero) const {
  UErrorCode e = U_ZERO_ERROR;
  icu::UnicodeString g = m_.group(numero, e);
  return U_SUCCESS(e) ? wespressione_detail::AUtf8(g) : std::string();
}

std::string WEspressione::Corrispondenza::Gruppo(std::u16string_view nome) const {
  UErrorCode e = U_ZERO_ERROR;
  const int32_t n =
      m_.pattern().groupNumberFromName(icu::UnicodeString(nome.data(), static_cast<int32_t>(nome.size())), e);
  return U_SUCCESS(e) ? Gruppo(n) : std::string();
}

bool WEspressione::Trova(std::string_view testo) const { return Gruppi(testo).has_value(); }

std::optional<std::vector<std::string>> WEspressione::Gruppi(std::string_view testo) const {
  const icu::UnicodeString u = wespressione_detail::DaUtf8(testo);
  UErrorCode e = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(schema_->matcher(u, e));
  if (U_FAILURE(e) || !m) return std::nullopt;
  m->setTimeLimit(limite_, e);
  if (!m->find(e) || U_FAILURE(e)) return std::nullopt;
  std::vector<std::string> out;
  Corrispondenza c(*m);
  for (int32_t i = 0; i <= m->groupCount(); ++i) out.push_back(c.Gruppo(i));
  return out;
}

std::optional<std::string> WEspressione::Sostituisci(
    std::string_view testo, const std::function<std::string(const Corrispondenza&)>& sostituto) const {
  const icu::UnicodeString u = wespressione_detail::DaUtf8(testo);
  UErrorCode e = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(schema_->matcher(u, e));
  if (U_FAILURE(e) || !m) return std::nullopt;
  m->setTimeLimit(limite_, e);
  icu::UnicodeString out;
  int32_t fine = 0;
  while (m->find(e)) {
    if (U_FAILURE(e)) return std::nullopt;
    const int32_t inizio = m->start(e);
    const int32_t dopo = m->end(e);
    out.append(u, fine, inizio - fine);
    Corrispondenza c(*m);
    out.append(wespressione_detail::DaUtf8(sostituto(c)));
    fine = dopo;
  }
  if (U_FAILURE(e)) return std::nullopt;  // the time limit ran out
  out.append(u, fine, u.length() - fine);
  return wespressione_detail::AUtf8(out);
}
