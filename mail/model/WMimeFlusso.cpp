#include "mail/model/WMimeFlusso.h"

#include <array>

#include "mail/model/WMimeCharset.h"

namespace wmimeflusso_detail {

constexpr std::array<int8_t, 256> Alfabeto() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(a[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kAlfabeto = Alfabeto();

// Whether quoted-printable decoding of p[0, c) alone gives the start of the decoding of anything
// longer. An "=" reaches at most two bytes on (a hex pair) or over spaces, tabs and one CR to a line
// feed; no earlier "=" can reach past a byte that is none of those. So the cut is settled when the
// byte before it is not "=", space, tab or CR, and the byte before that is not "=" (its hex pair
// would be cut) unless the cut follows a line feed (then that "=" is a soft line break either way).
bool TaglioQp(const char* p, size_t c) {
  if (c == 0) return true;
  const char u = p[c - 1];
  if (u == '=' || u == ' ' || u == '\t' || u == '\r') return false;
  return c < 2 || p[c - 2] != '=' || u == '\n';
}

}  // namespace wmimeflusso_detail

WMimeFlusso::WMimeFlusso(std::string_view codifica)
    : tipo_(codifica == "base64"             ? Tipo::Base64
            : codifica == "quoted-printable" ? Tipo::Qp
                                             : Tipo::Copia) {}

void WMimeFlusso::Aggiungi(std::string_view pezzo, std::string& out) {
  if (pezzo.empty()) return;
  if (tipo_ == Tipo::Copia) {
    out.append(pezzo);
    return;
  }
  if (tipo_ == Tipo::Qp) {
    // Only the new bytes can hold a new settled cut: the ones held back had none.
    const size_t prima = sospeso_.size();
    std::string_view tutto = pezzo;
    if (prima > 0) {
      sospeso_.append(pezzo);
      tutto = sospeso_;
    }
    size_t c = tutto.size();
    while (c > prima && !wmimeflusso_detail::TaglioQp(tutto.data(), c)) --c;
    if (c == prima && !wmimeflusso_detail::TaglioQp(tutto.data(), c)) c = 0;
    if (c == 0) {
      if (prima == 0) sospeso_.assign(pezzo);
      return;
    }
    WMimeDecoder::QuotedPrintableIn(out, tutto.data(), c, false);
    if (prima > 0) sospeso_.erase(0, c);
    else sospeso_.assign(tutto.substr(c));
    return;
  }
  if (chiuso_) return;
  const auto* p = reinterpret_cast<const unsigned char*>(pezzo.data());
  const size_t n = pezzo.size();
  const size_t base = out.size();
  out.resize(base + (n / 4 + 2) * 3);
  char* o = out.data() + base;
  size_t k = 0, i = 0;
  const auto& t = wmimeflusso_detail::kAlfabeto;
  while (i < n) {
    if (tenuti_ == 0 && i + 4 <= n) {
      const int a = t[p[i]], b = t[p[i + 1]], c = t[p[i + 2]], d = t[p[i + 3]];
      if ((a | b | c | d) >= 0) {
        const uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
        o[k] = static_cast<char>(v >> 16);
        o[k + 1] = static_cast<char>((v >> 8) & 0xFF);
        o[k + 2] = static_cast<char>(v & 0xFF);
        k += 3;
        i += 4;
        continue;
      }
    }
    const unsigned char ch = p[i++];
    if (ch == '=') {
      chiuso_ = true;
      break;
    }
    const int v = t[ch];
    if (v < 0) continue;
    acc_ = (acc_ << 6) | static_cast<uint32_t>(v);
    if (++tenuti_ == 4) {
      o[k] = static_cast<char>(acc_ >> 16);
      o[k + 1] = static_cast<char>((acc_ >> 8) & 0xFF);
      o[k + 2] = static_cast<char>(acc_ & 0xFF);
      k += 3;
      acc_ = 0;
      tenuti_ = 0;
    }
  }
  out.resize(base + k);
}

void WMimeFlusso::Fine(std::string& out) {
  if (tipo_ == Tipo::Qp) {
    WMimeDecoder::QuotedPrintableIn(out, sospeso_.data(), sospeso_.size(), false);
    sospeso_.clear();
    return;
  }
  if (tipo_ != Tipo::Base64) return;
  if (tenuti_ == 2) {
    out.push_back(static_cast<char>(acc_ >> 4));
  } else if (tenuti_ == 3) {
    out.push_back(static_cast<char>(acc_ >> 10));
    out.push_back(static_cast<char>((acc_ >> 2) & 0xFF));
  }
  acc_ = 0;
  tenuti_ = 0;
}
