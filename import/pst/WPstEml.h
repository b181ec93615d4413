#pragma once
// Turns messages of an Outlook data file into RFC 5322 / MIME bytes through the shared composer,
// grafting the stored transport headers back on when the file keeps them; tells mail from other
// items; and turns contact items into contact records.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/pst/WPstReader.h"

struct WPstContatto {
  std::string Nome;
  std::vector<std::string> Email;
  std::vector<std::string> Telefoni;
  std::string Organizzazione;
  std::string Soprannome;
  std::string Note;
  bool operator==(const WPstContatto&) const = default;
};

class WPstEml {
 public:
  // Whether the item is mail (notes, posts, meeting messages, reports), by its message class.
  static bool EPosta(const WPstMessaggio& m);
  // Bit 0: read; bit 8: flagged.
  static int Stato(const WPstMessaggio& m);
  // The first of the submit, delivery, creation and modification times that is set.
  static std::optional<WDataOra> Data(const WPstMessaggio& m);
  // The subject without the two-character prefix marker some stores keep.
  static std::string Oggetto(const WPstMessaggio& m);
  // The message bytes. Throws WErrore when the composer refuses the message.
  static std::string Eml(const WPstMessaggio& m);
  // The contact record of a contact item.
  static WPstContatto Contatto(WPstReader& reader, const WPstMessaggio& m);

  // The HTML body, or nothing.
  static std::optional<std::string> Html(const WPstMessaggio& m);
  // The stored headers with the composed MIME fields and body (see Eml).
  static std::string ConIntestazioniOriginali(std::string_view intestazioni, std::string_view composto);
  static std::string Smtp(const WPstMessaggio& m);
  static std::string SmtpDestinatario(const std::map<uint16_t, WPstValore>& riga);
  // "/" and control characters become "_"; trimmed and cut to 80 characters.
  static std::string NomeFile(std::string_view nome);
  static std::string TipoDaNome(std::string_view nome);
  // A named property of the contact address set, as trimmed text ("" when absent).
  static std::string Valore(WPstReader& reader, const WPstMessaggio& m, uint32_t lid);
  // The first e-mail address inside a text (a linear scan, never a backtracking pattern), or "".
  static std::string IndirizzoIn(std::string_view testo);
};
