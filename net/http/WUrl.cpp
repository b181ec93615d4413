/*
 * Encodes and decodes web address text byte by byte, and splits or resolves whole addresses. Both
 * encoders go through Codifica and differ only in how they write a space. CredenzialiAmmesse
 * decides on the result of OrigineDi, so what that refuses gets no credentials either. Only
 * Risolvi uses libcurl, with a handle of its own for each call. The functions keep no state
 * between calls.
 */
#include "net/http/WUrl.h"

#include <curl/curl.h>

#include "foundation/base/WAscii.h"
#include "foundation/base/WUtf16.h"

namespace {

constexpr char kEsa[] = "0123456789ABCDEF";

bool NonRiservato(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int ValoreEsa(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The loop variable is unsigned so that c >> 4 stays within 0..15 as an index into kEsa. A "+" in
// the data is always escaped to "%2B", so it cannot be confused with a space written as "+".
// Example: the UTF-8 bytes C3 A8 become "%C3%A8".
void Codifica(std::string& out, std::string_view s, bool spazioPiu) {
  for (unsigned char c : s) {
    if (NonRiservato(c)) {
      out.push_back(static_cast<char>(c));
    } else if (spazioPiu && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kEsa[c >> 4]);
      out.push_back(kEsa[c & 0xF]);
    }
  }
}

}  // namespace

std::string WUrl::CodificaDato(std::string_view testo) {
  std::string out;
  out.reserve(testo.size());
  Codifica(out, testo, false);
  return out;
}

std::string WUrl::CodificaModulo(const std::vector<std::pair<std::string, std::string>>& campi) {
  std::string out;
  for (const auto& [nome, valore] : campi) {
    // Works even when the first name is empty, because each pair adds at least its "=". Example:
    // {"a b", "1&2"} gives "a+b=1%262".
    if (!out.empty()) out.push_back('&');
    Codifica(out, nome, true);
    out.push_back('=');
    Codifica(out, valore, true);
  }
  return out;
}

std::string WUrl::Decodifica(std::string_view testo) {
  std::string out;
  out.reserve(testo.size());
  size_t i = 0;
  while (i < testo.size()) {
    if (testo[i] != '%') {
      out.push_back(testo[i++]);
      continue;
    }
    // A run of escapes: decode it whole, then keep the escapes of bytes that are not valid UTF-8.
    std::string byte;
    // Where each decoded byte's escape starts in testo, so that an invalid byte can be put back
    // exactly as written, hex case included.
    std::vector<size_t> inizi;
    size_t j = i;
    while (j + 2 < testo.size() && testo[j] == '%' && ValoreEsa(testo[j + 1]) >= 0 && ValoreEsa(testo[j + 2]) >= 0) {
      byte.push_back(static_cast<char>(ValoreEsa(testo[j + 1]) * 16 + ValoreEsa(testo[j + 2])));
      inizi.push_back(j);
      j += 3;
    }
    // A "%" without two hex digits after it, as in "100%", is copied as plain text.
    if (byte.empty()) {
      out.push_back(testo[i++]);
      continue;
    }
    size_t k = 0;
    while (k < byte.size()) {
      char32_t cp = 0;
      size_t n = WUtf16::Sequenza(byte, k, cp);
      if (n == 0) {
        // For "%C3%A8%FF" the first two bytes are emitted decoded, then FF is not valid UTF-8 and
        // its "%FF" is copied from offset 6.
        out.append(testo.substr(inizi[k], 3));
        ++k;
      } else {
        out.append(byte, k, n);
        k += n;
      }
    }
    i = j;
  }
  return out;
}

std::optional<WUrl::Origine> WUrl::OrigineDi(std::string_view url) {
  Origine o;
  if (WAscii::IniziaCon(url, "https://")) {
    o.Schema = "https";
    o.Porta = 443;
    url.remove_prefix(8);
  } else if (WAscii::IniziaCon(url, "http://")) {
    o.Schema = "http";
    o.Porta = 80;
    url.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string_view autorita = url.substr(0, url.find_first_of("/?#"));
  if (autorita.empty() || autorita.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = autorita, porta;
  if (autorita.front() == '[') {
    size_t chiusa = autorita.find(']');
    if (chiusa == std::string_view::npos) return std::nullopt;
    // The brackets stay in the host, and the colons inside them are never taken for the port
    // separator.
    host = autorita.substr(0, chiusa + 1);
    std::string_view resto = autorita.substr(chiusa + 1);
    if (!resto.empty()) {
      if (resto.front() != ':') return std::nullopt;
      porta = resto.substr(1);
    }
  } else if (size_t due = autorita.rfind(':'); due != std::string_view::npos) {
    host = autorita.substr(0, due);
    porta = autorita.substr(due + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (!porta.empty()) {
    // Five digits at most keep p within 99999, so the sum cannot overflow before the range check.
    if (porta.size() > 5) return std::nullopt;
    int p = 0;
    for (char c : porta) {
      if (c < '0' || c > '9') return std::nullopt;
      p = p * 10 + (c - '0');
    }
    if (p < 1 || p > 65535) return std::nullopt;
    o.Porta = p;
  }
  o.Host = WAscii::Minuscolo(host);
  return o;
}

bool WUrl::CredenzialiAmmesse(std::string_view url) {
  auto o = OrigineDi(url);
  if (!o) return false;
  if (o->Schema == "https") return true;
  if (o->Host == "localhost" || o->Host == "[::1]") return true;
  // A dotted-quad in 127.0.0.0/8 only: "127.0.0.1.example.test" is a name anyone can point anywhere.
  if (o->Host.rfind("127.", 0) != 0) return false;
  int punti = 0;
  for (char c : o->Host) {
    if (c == '.') {
      ++punti;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return punti == 3;
}

namespace wurl {

struct UrlCurl {
  // Owned by this object, hence no copies, which would free it twice. It can be null when memory
  // runs out, so Risolvi tests it first.
  CURLU* h = curl_url();
  ~UrlCurl() { curl_url_cleanup(h); }
  UrlCurl() = default;
  UrlCurl(const UrlCurl&) = delete;
  UrlCurl& operator=(const UrlCurl&) = delete;
};

}  // namespace wurl

std::optional<std::string> WUrl::Risolvi(std::string_view base, std::string_view riferimento) {
  wurl::UrlCurl u;
  if (!u.h) return std::nullopt;
  std::string b(base), r(riferimento);
  // c_str() would silently cut the text at an embedded NUL.
  if (b.find('\0') != std::string::npos || r.find('\0') != std::string::npos) return std::nullopt;
  // An absolute reference stands alone; a relative one needs an absolute base.
  if (curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    if (curl_url_set(u.h, CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  }
  char* out = nullptr;
  if (curl_url_get(u.h, CURLUPART_URL, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  // libcurl allocated the text, so it is copied and then released with curl_free.
  std::string s(out);
  curl_free(out);
  return s;
}
