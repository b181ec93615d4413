#pragma once
// The check made before a link of a message is opened: whether it may open in the browser, and what
// to warn about (a text that shows another site than the one the link leads to, a scheme other than
// web or mail, an address that is not one).

#include <optional>
#include <string>
#include <string_view>

struct VelEsitoLink {
  bool Apribile = false;
  std::optional<std::string> Avviso;
  std::string Destinazione;  // the link target, trimmed
  bool operator==(const VelEsitoLink&) const = default;
};

struct VelLink {
  // `href` is the link's target, `testo` the text it shows. Never throws.
  static VelEsitoLink Controlla(std::string_view href, std::string_view testo);
  // Whether two hosts are the same domain: equal once lower-cased and without a leading "www.", or
  // one a subdomain of the other.
  static bool StessoDominio(std::string_view a, std::string_view b);
};
