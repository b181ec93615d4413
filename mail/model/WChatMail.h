#pragma once
// Chat over mail: ordinary messages marked with "Chat-Version", with the group identifier and name
// of a group conversation in headers of their own. Helpers to read those headers, start a group,
// strip a chat body down to its new text and fill the subject. Pure functions, any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/model/WMimeHeaders.h"

struct WMailChat {
  // Header-name prefixes that must also travel inside an encrypted or signed part: "Chat-".
  static const std::vector<std::string>& PrefissiProtetti();

  // "Chat-Group-ID", trimmed; nothing when missing or empty.
  static std::optional<std::string> Gruppo(const WMimeHeaders& intestazioni);
  // "Chat-Group-Name" with encoded words decoded, trimmed; nothing when missing or empty.
  static std::optional<std::string> NomeGruppo(const WMimeHeaders& intestazioni);
  // A new group identifier: 12 secure random bytes in URL-safe base64 (16 characters, no "=").
  static std::string NuovoGruppo();
  // The new text of a chat message: signature cut, leading quotation and blank lines dropped
  // (unless nothing else is left), trimmed.
  static std::string Pulisci(std::optional<std::string_view> corpo);
  // The subject, or "Message from " and the sender's name when the subject is missing or empty.
  static std::string Oggetto(std::string_view nomeMittente, std::optional<std::string_view> oggetto);
};
