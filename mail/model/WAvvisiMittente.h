#pragma once
// Two checks on messages. CitaAllegato looks in the text about to be sent for a word that announces
// an attachment (the reminder when none is attached). ControllaMittente looks at a received message
// for signs that the sender is not who they seem: failed authentication, an address written into the
// display name, a known contact's name with another address, a domain that imitates a known one.
// All functions are thread-safe; a WMailNoti must not change while it is read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "mail/model/WMailMessage.h"
#include "mail/model/WMimeHeaders.h"

enum class WMailSospetto : int32_t {
  AutenticazioneFallita = 0,
  NomeConAltroIndirizzo = 1,
  NomeDiUnContatto = 2,
  DominioSimile = 3,
};

struct WMailAvvisoMittente {
  WMailSospetto Motivo = WMailSospetto::AutenticazioneFallita;
  // The failing results, the address found in the name, the contact's usual address, or the known
  // domain that the sender's resembles.
  std::string Dettaglio;
  bool operator==(const WMailAvvisoMittente&) const = default;
};

// The known correspondents, built from the address book.
class WMailNoti {
 public:
  WMailNoti() = default;
  // Records an address (ignored with 2 characters or fewer, or without "@"), its domain, and the
  // normalised name when it has at least 5 characters and no "@" (the first address of a name stays).
  void Aggiungi(std::string_view nome, std::string_view indirizzo);
  // The first address seen with a normalised name, or nothing.
  std::optional<std::string> IndirizzoDi(std::string_view nomeNormale) const;
  bool ConosceIndirizzo(std::string_view indirizzo) const;
  bool ConosceDominio(std::string_view dominio) const;
  // Known domains (lower case) in the order they were added.
  const std::vector<std::string>& Domini() const noexcept { return domini_; }

 private:
  std::unordered_map<std::string, std::string> nomi_;
  std::unordered_set<std::string> indirizzi_;  // lower case
  std::vector<std::string> domini_;
  std::unordered_set<std::string> dominiVisti_;
};

struct WMailControlli {
  // The attachment-announcing word as written in the text, or nothing. The search stops at a
  // signature or quoted-message separator and skips quoted lines.
  static std::optional<std::string> CitaAllegato(std::string_view testo);
  // The warnings for a received message, in a fixed order; possibly none.
  static std::vector<WMailAvvisoMittente> ControllaMittente(const WMailMessage& messaggio, const WMailNoti& noti);
  // The domain of an address: after the last "@", trimmed, without trailing dots, lower case.
  static std::string Dominio(std::string_view indirizzo);

  // Steps, public for tests. Lines and words are UTF-16 (positions count UTF-16 units).
  static bool InizioParola(std::u16string_view riga, size_t posizione, std::u16string_view parola);
  static size_t LunghezzaParola(std::u16string_view riga, size_t posizione, std::u16string_view parola);
  static std::optional<std::string> Autenticazione(const WMimeHeaders& intestazioni);
  static std::optional<std::string> IndirizzoNelNome(std::string_view nome, std::string_view indirizzo);
  static std::string NomeNormale(std::string_view nome);
  static std::optional<std::string> DominioImitato(std::string_view dominio, const std::vector<std::string>& noti);
  // The registrable domain of a lower-case host (public suffix plus one label, by the public suffix
  // list: "bbc.co.uk" of "news.bbc.co.uk"); empty when the host is itself a public suffix.
  static std::string Registrabile(std::string_view dominio);
  // (label, suffix) of a domain.
  static std::pair<std::string, std::string> Parti(std::string_view dominio);
  static std::string Scheletro(std::string_view etichetta);
  static size_t Distanza(std::string_view a, std::string_view b);
};
