#pragma once
// The one parsed form of a message that the rest of the system reads: addresses, subject, date and
// identifiers, text and HTML bodies, attachments and inline parts, and the problems met while
// parsing. Parsing never fails: a message that cannot be parsed still comes back, with its raw text
// as body and the reason in Errori. A finished message is read-only and may be shared between threads.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WTempo.h"
#include "mail/model/WMailAddress.h"
#include "mail/model/WMimePart.h"

// One attachment or inline part.
struct WMailAllegato {
  std::string Nome;
  std::string TipoMedia = "application/octet-stream";
  std::optional<std::string> ContentId;  // without angle brackets
  std::vector<uint8_t> Dati;             // decoded bytes

  // "<Nome> (<TipoMedia>, <bytes> byte)"
  std::string ToString() const;
  bool operator==(const WMailAllegato&) const = default;
};

// What a leaf of the MIME tree becomes in a parsed message.
enum class WUsoParte { Testo, Html, Allegato, Incorporato };

class WMailMessage {
 public:
  std::optional<WMailAddress> Da;
  std::vector<WMailAddress> A, Cc, Ccn, RispondiA;
  std::string Oggetto;  // decoded and trimmed; empty when missing
  std::optional<WDataOraOffset> Data;
  std::optional<std::string> MessageId, InRispostaA;  // without angle brackets
  std::vector<std::string> Riferimenti;
  std::optional<std::string> Testo;
  std::optional<std::string> Html;
  std::vector<WMailAllegato> Allegati;
  std::vector<WMailAllegato> Incorporati;  // inline parts referred to by Content-ID
  std::vector<std::string> Errori;         // in the order met
  // The root of the MIME tree; null after AnalizzaIntestazioni. Shares the parsed buffer.
  std::shared_ptr<const WMimePart> Radice;
  // True when the parse broke off and Testo is the raw message text.
  bool SoloGrezzo = false;

  // Parses a whole message. The view stays referenced by the part tree.
  static WMailMessage Analizza(const WVistaByte& messaggio, const WMimeLimiti& limiti = {});
  // Convenience: copies the bytes into a new shared buffer first.
  static WMailMessage Analizza(std::string_view messaggio) { return Analizza(WVistaByte::Copia(messaggio)); }
  // The same parse with attachments and inline parts listed but not decoded (Dati empty, so no
  // "allegato non decodificabile" either): for readers that want only the texts and the parts' names.
  static WMailMessage AnalizzaSenzaDati(const WVistaByte& messaggio, const WMimeLimiti& limiti = {});
  // Parses only the header block: header properties and Errori.
  static WMailMessage AnalizzaIntestazioni(const void* dati, size_t n);
  static WMailMessage AnalizzaIntestazioni(std::string_view b) { return AnalizzaIntestazioni(b.data(), b.size()); }

  // Testo when present, else Html as plain text, else an empty text.
  std::string TestoPerIndice() const;

  // The name given to a part without file name, by media type ("allegato.bin" for any other).
  static const char* NomePredefinito(std::string_view tipoMedia) noexcept;

  // The leaves of a MIME tree in body order (split multiparts walked, depth first): the parts
  // Analizza turns into texts, attachments and inline parts.
  static std::vector<const WMimePart*> Foglie(const WMimePart& radice);
  // What Analizza makes of a leaf, and the name an attachment or inline part gets.
  static WUsoParte Uso(const WMimePart& foglia);
  static std::string NomeAllegato(const WMimePart& foglia);

 private:
  static WMailMessage AnalizzaTutto(const WVistaByte& messaggio, const WMimeLimiti& limiti, bool dati);
};
