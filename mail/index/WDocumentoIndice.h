#pragma once
// What the full-text index reads from one message: the sender, the recipients, the subject, the
// message's index text and its attachment names. WMailIndex::Documento fills it from a parsed
// message; tests and tools may fill it by hand.

#include <optional>
#include <string>
#include <vector>

struct WIndirizzoIndice {
  std::string Nome;        // display name, decoded; may be empty
  std::string Indirizzo;   // the address itself
};

struct WDocumentoIndice {
  std::optional<WIndirizzoIndice> Mittente;
  std::vector<WIndirizzoIndice> A;
  std::vector<WIndirizzoIndice> Cc;
  std::vector<WIndirizzoIndice> Ccn;
  std::string Oggetto;                // decoded subject
  std::string Testo;                  // the message's text for the index (plain text of the body)
  std::vector<std::string> Allegati;  // one entry per attachment: its name (may be empty)
};
