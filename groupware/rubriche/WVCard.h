#pragma once
// A lenient reader of vCards of any version (2.1, 3.0, 4.0) into simple contact cards: the display
// name parts, nickname, organisation, note, mail addresses ordered by preference, phone numbers and
// the UID. It never fails: lines it does not understand are skipped and only the properties below
// are read.
//
// Values are read as UTF-8. A vCard 2.1 value marked QUOTED-PRINTABLE is decoded (soft line breaks
// included) and its bytes read in the CHARSET it names; any other value that is not valid UTF-8 is
// read in its CHARSET, else as Windows-1252, so every text handed out is valid UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class WVCard {
 public:
  std::string NomeCompleto;    // FN
  std::string Nome;            // second component of N (given name)
  std::string Cognome;         // first component of N (family name)
  std::string Soprannome;      // NICKNAME
  std::string Organizzazione;  // the non-empty components of ORG joined by one space
  std::string Note;            // NOTE
  std::vector<std::string> Email;     // best preference first, no two equal ignoring case
  std::vector<std::string> Telefoni;  // in card order
  std::optional<std::string> Uid;     // none when the card has no UID line

  bool operator==(const WVCard&) const = default;

  // Every complete card of the text (BEGIN:VCARD ... END), in text order.
  static std::vector<WVCard> Analizza(std::string_view testo);
  // FN when not empty; else given name, a space and family name, trimmed, when not empty; else ORG.
  std::string NomeDaMostrare() const;

  // The unfolded logical lines of the text; empty lines are left out.
  static std::vector<std::string> Righe(std::string_view testo);
  // Index of the first ":" outside double quotes, or -1.
  static long IndiceDuePunti(std::string_view riga) noexcept;
  // The value with backslash escapes resolved ("\n" and "\N" give a line feed).
  static std::string Testo(std::string_view valore);
  // The components of a structured value, each unescaped and trimmed; at least one.
  static std::vector<std::string> Campi(std::string_view valore);
  // Addresses by preference (lowest first, stable), then without later repeats ignoring case.
  static std::vector<std::string> EmailInOrdine(std::vector<std::pair<std::string, int>> indirizzi);
};
