/*
 * Reads the group headers of a chat message, makes new group identifiers, and reduces a chat body
 * to its new text. The functions share no state and need no order of calls. A blank header value
 * counts as absent, so a caller that gets a value has non-blank text.
 */
#include "mail/model/WChatMail.h"


#include "foundation/base/WCasuale.h"
#include "foundation/base/WErrore.h"
#include "mail/model/WMimeTesto.h"

const std::vector<std::string>& WMailChat::PrefissiProtetti() {
  static const std::vector<std::string> p{"Chat-"};
  return p;
}

std::optional<std::string> WMailChat::Gruppo(const WMimeHeaders& intestazioni) {
  const auto v = intestazioni.Valore("Chat-Group-ID");
  if (!v) return std::nullopt;
  const std::string_view t = detail::Trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> WMailChat::NomeGruppo(const WMimeHeaders& intestazioni) {
  const auto v = intestazioni.Valore("Chat-Group-Name");
  if (!v) return std::nullopt;
  const std::string d = WMimeHeaders::DecodificaParole(*v);
  const std::string_view t = detail::Trim(d);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string WMailChat::NuovoGruppo() {
  static constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char b[12];
  WCasuale::Riempi(b, sizeof b);
  std::string s;
  s.reserve(16);
  for (size_t i = 0; i < sizeof b; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes, so 12 bytes fill 16 characters
    // exactly. The bytes 0, 0, 65 give the indexes 0, 0, 1, 1, thus "AABB".
    const uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
    s += kAlfabeto[v >> 18];
    s += kAlfabeto[(v >> 12) & 63];
    s += kAlfabeto[(v >> 6) & 63];
    s += kAlfabeto[v & 63];
  }
  return s;
}

std::string WMailChat::Pulisci(std::optional<std::string_view> corpo) {
  if (!corpo || corpo->empty()) return {};
  std::string t;
  t.reserve(corpo->size());
  for (size_t i = 0; i < corpo->size(); ++i) {
    // Drops the CR of a CR LF pair, so that the searches below need to know only LF.
    if ((*corpo)[i] == '\r' && i + 1 < corpo->size() && (*corpo)[i + 1] == '\n') continue;
    t += (*corpo)[i];
  }
  if (t.starts_with("-- \n")) return {};
  if (const size_t firma = t.find("\n-- \n"); firma != std::string::npos) t.resize(firma);

  // The pieces are views into t, so t must not change from here on.
  std::vector<std::string_view> righe;
  for (size_t p = 0;;) {
    const size_t f = t.find('\n', p);
    righe.emplace_back(std::string_view(t).substr(p, f == std::string::npos ? std::string::npos : f - p));
    if (f == std::string::npos) break;
    p = f + 1;
  }
  size_t primo = 0;
  // From "> ciao", an empty line and "ok" only "ok" stays; quotations after the first new line are
  // kept.
  while (primo < righe.size() && ((!righe[primo].empty() && righe[primo][0] == '>') || detail::SoloSpazi(righe[primo])))
    ++primo;
  // A message that is nothing but a quotation keeps it.
  if (primo == righe.size()) primo = 0;
  std::string out;
  for (size_t i = primo; i < righe.size(); ++i) {
    if (i > primo) out += '\n';
    out += righe[i];
  }
  return std::string(detail::Trim(out));
}

std::string WMailChat::Oggetto(std::string_view nomeMittente, std::optional<std::string_view> oggetto) {
  if (oggetto && !oggetto->empty()) return std::string(*oggetto);
  return "Message from " + std::string(nomeMittente);
}
