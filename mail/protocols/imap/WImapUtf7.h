#pragma once
// Modified UTF-7 of IMAP folder names (RFC 3501 section 5.1.3): the rest of the program only ever
// sees ordinary text.

#include <string>
#include <string_view>

struct WImapUtf7 {
  // "&" becomes "&-"; printable ASCII is copied; each run of other characters becomes "&" + the
  // base64 of its UTF-16BE form (no padding, "/" written ",") + "-".
  static std::string Codifica(std::string_view testo);
  // The reverse; a "&" without a later "-" and a segment that is not valid base64 stay as received.
  static std::string Decodifica(std::string_view testo);
};
