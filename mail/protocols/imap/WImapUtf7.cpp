/*
 * Converts mailbox names between UTF-8 and the modified UTF-7 of IMAP, going through UTF-16 for
 * whatever is not printable ASCII.
 */
#include "mail/protocols/imap/WImapUtf7.h"

#include "foundation/base/WUtf16.h"
#include "foundation/base/WBase64.h"

std::string WImapUtf7::Codifica(std::string_view testo) {
  std::u16string u = WUtf16::DaUtf8(testo);
  std::string r;
  size_t i = 0;
  while (i < u.size()) {
    char16_t c = u[i];
    if (c == u'&') {
      r += "&-";
      ++i;
    } else if (c >= 32 && c <= 126) {
      r += static_cast<char>(c);
      ++i;
    } else {
      std::string be;
      // Gathers the whole run as big-endian bytes; both halves of a surrogate pair fall outside
      // the range and stay together. For example, U+00E9 gives 00 E9, Base64 "AOk=", and finally
      // "&AOk-".
      while (i < u.size() && !(u[i] >= 32 && u[i] <= 126)) {
        be.push_back(static_cast<char>(u[i] >> 8));
        be.push_back(static_cast<char>(u[i] & 0xFF));
        ++i;
      }
      std::string b = CodificaBase64(be);
      while (!b.empty() && b.back() == '=') b.pop_back();
      for (char& ch : b)
        if (ch == '/') ch = ',';
      r += '&';
      r += b;
      r += '-';
    }
  }
  return r;
}

std::string WImapUtf7::Decodifica(std::string_view testo) {
  if (testo.find('&') == std::string_view::npos) return std::string(testo);
  std::string r;
  size_t i = 0;
  while (i < testo.size()) {
    char c = testo[i];
    if (c != '&') {
      r += c;
      ++i;
      continue;
    }
    size_t meno = testo.find('-', i + 1);
    // A shift that is never closed is kept as written, up to the end.
    if (meno == std::string_view::npos) {
      r.append(testo.substr(i));
      break;
    }
    if (meno == i + 1) {
      r += '&';
      i = meno + 1;
      continue;
    }
    // Undoes the encoder's changes before decoding: commas become slashes and the padding returns,
    // so "AOk" becomes "AOk=".
    std::string b(testo.substr(i + 1, meno - i - 1));
    for (char& ch : b)
      if (ch == ',') ch = '/';
    while (b.size() % 4 != 0) b += '=';
    auto byte = DecodificaBase64(b);
    if (!byte) {
      // Undecodable Base64 stays in the result unchanged, with its "&" and "-".
      r.append(testo.substr(i, meno - i + 1));
    } else {
      std::u16string u;
      for (size_t k = 0; k + 1 < byte->size(); k += 2)
        u += static_cast<char16_t>((uint8_t((*byte)[k]) << 8) | uint8_t((*byte)[k + 1]));
      r += WUtf16::AUtf8(u);
      // An odd last byte is half a unit, which the loop skips; U+FFFD marks it.
      if (byte->size() % 2) r += "\xEF\xBF\xBD";
    }
    i = meno + 1;
  }
  return r;
}
