#pragma once
// Small helpers for web addresses and form bodies shared by the services built on WHttp: RFC 3986
// percent-encoding of data strings, percent-decoding to UTF-8, form bodies, and the origin (scheme,
// host, port) of an absolute http(s) address.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct WUrl {
  // Every byte but letters, digits, "-", ".", "_" and "~" written as "%" and two upper-case hex digits.
  static std::string CodificaDato(std::string_view testo);
  // "%XX" escapes decoded; escapes whose bytes do not form valid UTF-8 are kept as written.
  static std::string Decodifica(std::string_view testo);
  // An "application/x-www-form-urlencoded" body: name=value pairs in order, joined with "&", each
  // encoded as a data string with spaces written as "+".
  static std::string CodificaModulo(const std::vector<std::pair<std::string, std::string>>& campi);

  struct Origine {
    std::string Schema;  // lower case: "http" or "https"
    std::string Host;    // lower case; an IPv6 literal keeps its brackets
    int Porta = 0;       // the explicit port, else 80 or 443
    bool operator==(const Origine&) const = default;
  };
  // The origin of an absolute "http://" or "https://" address (scheme in any case); nothing for
  // another scheme, an empty host, user information ("user@host") or a port that is not 1..65535.
  static std::optional<Origine> OrigineDi(std::string_view url);
  // True when credentials may travel to this address: https, or plain http to a loopback host
  // ("localhost", "[::1]" or 127.0.0.0/8).
  static bool CredenzialiAmmesse(std::string_view url);

  // A reference resolved against an absolute base (RFC 3986, through libcurl's URL parser); an
  // absolute reference stands alone. Nothing when either cannot be parsed or holds a NUL byte.
  [[nodiscard]] static std::optional<std::string> Risolvi(std::string_view base, std::string_view riferimento);
};
