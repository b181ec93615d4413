#include "engine/posta/VelLink.h"

#include "engine/posta/VelFirma.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "mail/model/WAvvisiMittente.h"

namespace vellink_detail {

bool Lettera(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool Cifra(char c) { return c >= '0' && c <= '9'; }

struct Indirizzo {
  std::string Schema;  // lower case
  std::string Host;    // lower case; empty for schemes without an authority
};

// An absolute address: a scheme, ":", and for web addresses "//" and a host (user information
// before an "@" is passed over, as browsers do). Nothing for anything else.
std::optional<Indirizzo> Analizza(std::string_view s) {
  if (s.empty() || !Lettera(s.front())) return std::nullopt;
  size_t i = 0;
  while (i < s.size() && (Lettera(s[i]) || Cifra(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i == s.size() || s[i] != ':') return std::nullopt;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  Indirizzo r;
  r.Schema = WAscii::Minuscolo(s.substr(0, i));
  std::string_view resto = s.substr(i + 1);
  if (r.Schema == "http" || r.Schema == "https") {
    if (!resto.starts_with("//")) return std::nullopt;
    std::string_view autorita = resto.substr(2, resto.substr(2).find_first_of("/?#\\"));
    if (const size_t chiocciola = autorita.rfind('@'); chiocciola != std::string_view::npos)
      autorita.remove_prefix(chiocciola + 1);
    std::string_view host = autorita;
    if (!host.empty() && host.front() == '[') {
      const size_t chiusa = host.find(']');
      if (chiusa == std::string_view::npos) return std::nullopt;
      host = host.substr(0, chiusa + 1);
    } else if (const size_t due = host.rfind(':'); due != std::string_view::npos) {
      for (char c : host.substr(due + 1))
        if (!Cifra(c)) return std::nullopt;
      host = host.substr(0, due);
    }
    if (host.empty()) return std::nullopt;
    r.Host = WAscii::Minuscolo(host);
  }
  return r;
}

// One trailing dot removed: "banca.example." is the fully qualified form of "banca.example", and a
// text that ends a sentence with an address carries one.
std::string SenzaPuntoFinale(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  return std::string(host);
}

std::string Normalizza(std::string_view host) {
  std::string h = SenzaPuntoFinale(WAscii::Minuscolo(host));
  if (h.starts_with("www.")) h.erase(0, 4);
  return h;
}

}  // namespace vellink_detail

bool VelLink::StessoDominio(std::string_view a, std::string_view b) {
  const std::string x = vellink_detail::Normalizza(a);
  const std::string y = vellink_detail::Normalizza(b);
  if (x == y) return true;
  // A parent counts only when it is a registrable name: a text showing "co.uk" is not the domain
  // of every site below it.
  auto sotto = [](const std::string& lungo, const std::string& corto) {
    if (!lungo.ends_with("." + corto)) return false;
    std::string_view c = corto;
    while (!c.empty() && c.back() == '.') c.remove_suffix(1);
    return !WMailControlli::Registrabile(c).empty();
  };
  return sotto(x, y) || sotto(y, x);
}

VelEsitoLink VelLink::Controlla(std::string_view href, std::string_view testo) {
  VelEsitoLink r;
  r.Destinazione = std::string(WRifila(href));
  const auto destinazione = vellink_detail::Analizza(r.Destinazione);
  if (!destinazione) {
    r.Avviso = WTranslate::T("LinkNonValido", "Il link non è un indirizzo valido.");
    return r;
  }
  if (destinazione->Schema == "http" || destinazione->Schema == "https") {
    r.Apribile = true;
    std::string mostrato(WRifila(testo));
    if (VelEspressioni::SembraIndirizzo().Trova(mostrato)) {
      if (mostrato.find("://") == std::string::npos) mostrato = "http://" + mostrato;
      const auto visto = vellink_detail::Analizza(mostrato);
      if (visto && !StessoDominio(visto->Host, destinazione->Host)) {
        r.Avviso = Testi::F(WTranslate::T("LinkIngannevole",
                                          "Il link mostra «{0}» ma porta a «{1}». Potrebbe essere un tentativo di "
                                          "truffa."),
                            vellink_detail::SenzaPuntoFinale(visto->Host),
                            vellink_detail::SenzaPuntoFinale(destinazione->Host));
      }
    }
    return r;
  }
  if (destinazione->Schema == "mailto") return r;
  r.Avviso = Testi::F(WTranslate::T("LinkNonSicuro", "Il link usa un tipo di indirizzo non sicuro ({0})."),
                      destinazione->Schema);
  return r;
}
