#pragma once
// A mailto: address (RFC 6068) read as the fields of a new message. The addresses before "?" and,
// of the header fields after it, only to, cc, bcc, subject and body are taken; every other field
// (In-Reply-To, Reply-To, From, attachments, any header at all) is ignored, so a link in a mail
// can neither add a header to the user's message nor attach one of the user's files. Values are
// percent-decoded as UTF-8; addresses and the subject are put on one line, the body keeps its
// line breaks and loses other control characters. Stateless; any thread.

#include <optional>
#include <string>
#include <string_view>

struct VelMailto {
  // A longer address is no address (a link cannot make the compose window hold megabytes).
  static constexpr size_t MassimoUrl = 65'536;

  std::string A;
  std::string Cc;
  std::string Ccn;
  std::string Oggetto;
  std::string Testo;
  bool operator==(const VelMailto&) const = default;

  // The fields of a "mailto:" address (scheme in any case, blanks around it ignored); nothing for
  // another scheme or an address longer than MassimoUrl.
  static std::optional<VelMailto> Analizza(std::string_view url);
};
