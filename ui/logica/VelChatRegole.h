#pragma once
// The rules of the chat tab, the chat account windows and the newsgroup servers window that need no
// toolkit: the checks of what the user types (person and room addresses, ports), the port that
// follows a change of security, the addresses of a new chat, the day lines between chat bubbles and
// the order of the conversation list.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WTempo.h"

struct VelChatRegole {
  // A port box read as a whole decimal number: surrounding white space and one leading sign
  // allowed; anything else (letters, an empty box, a number beyond 32 bits) gives 0.
  static int32_t Porta(std::string_view testo);

  // The IRC port box after SSL/TLS was switched: "6697" with TLS, "6667" without, when the box holds
  // "6697", "6667" or nothing; none when the user's own port stays.
  static std::optional<std::string> PortaIrc(std::string_view attuale, bool tls);
  // The news port box after the security choice changed (0 SSL/TLS, 1 STARTTLS, 2 none): "563" for
  // 0 and "119" otherwise, when the box holds exactly "563", "119" or nothing; none otherwise.
  static std::optional<std::string> PortaNews(std::string_view attuale, int sicurezza);
  // The news server form: the port when the trimmed host is not empty and the port box holds a
  // whole number from 1 to 65,535; none otherwise.
  static std::optional<int32_t> ServerNewsValido(std::string_view host, std::string_view porta);

  // A person or room address for XMPP: it holds "@" and its first "@" is not its first character.
  static bool JidValido(std::string_view testo);
  // A Matrix room: it begins with "#" or "!" and holds ":".
  static bool StanzaMatrixValida(std::string_view testo);
  // A Teams address: it holds "@".
  static bool IndirizzoTeamsValido(std::string_view testo);

  // The addresses typed for a new chat: split at commas, semicolons and blanks, trimmed, empty
  // pieces dropped, only those holding "@" kept, in order.
  static std::vector<std::string> IndirizziNuovaChat(std::string_view testo);
  // Recipients as the confirmation of an assistant's mail shows them: each real address first, its
  // display name after it in parentheses ("real@evil.test (a@b.test)"), names on one line; a text
  // that holds no address is shown on one line as it is.
  static std::string DestinatariReali(std::string_view elenco);

  // The participants shown under a conversation's name: those that are not one of the user's own
  // addresses (compared ignoring case), joined by ", ".
  static std::string AltriPartecipanti(const std::vector<std::string>& partecipanti,
                                       const std::vector<std::string>& mieiIndirizzi);

  // The day lines of a conversation, given the local times of its messages in display order: for
  // each message, the day (local midnight ticks) of the line that goes before it, or none. The
  // first dated message gets a line, and so does every dated message whose day differs from that
  // of the previous dated message; messages without a time get none.
  static std::vector<std::optional<int64_t>> RigheGiorno(const std::vector<std::optional<WDataOra>>& date);

  // The article count of a newsgroup row: last - first + 1, or 0 when that is not positive.
  static int64_t ArticoliGruppo(int64_t primo, int64_t ultimo);

  // Whether conversation a goes before b in the list: newest first, a conversation without a time
  // counting as the newest possible.
  static bool PiuRecentePrima(const std::optional<WDataOra>& a, const std::optional<WDataOra>& b);
};
