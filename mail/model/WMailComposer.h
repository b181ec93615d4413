#pragma once
// Builds outgoing messages: RFC 5322 headers and a MIME body from a set of properties. The result is
// pure 7-bit ASCII with CR LF line ends, ready for SMTP, IMAP APPEND or the local archive.
//
// Values that would change the structure of the message (CR, LF or other control characters in an
// address, an identifier, a media type, an extra header or the calendar method; "<" or ">" inside an
// address) are refused with WArgomentoNonValido instead of being written: a header must never be
// injected through a value. Subjects and display names are never refused: what cannot be written
// as it is goes out as RFC 2047 encoded words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WTempo.h"
#include "mail/model/WMailAddress.h"

// One outgoing attachment. With a content identifier it is an inline part (an image the HTML body
// refers to with "cid:").
struct WMailAllegatoUscita {
  std::string Nome;
  std::string TipoMedia = "application/octet-stream";  // written unchanged
  std::vector<uint8_t> Dati;
  std::optional<std::string> ContentId;  // without angle brackets

  bool operator==(const WMailAllegatoUscita&) const = default;
};

class WMailComposer {
 public:
  WMailAddress Da;
  std::vector<WMailAddress> A, Cc, Ccn;
  std::optional<WMailAddress> RispondiA;
  std::string Oggetto;
  std::optional<std::string> Testo;
  std::optional<std::string> Html;
  std::vector<WMailAllegatoUscita> Allegati;
  std::optional<std::string> InRispostaA;
  std::vector<std::string> Riferimenti;  // with or without angle brackets
  // Filled with a new identifier by the first Componi when nothing; a set value is written unchanged.
  std::optional<std::string> MessageId;
  std::optional<std::string> Newsgroups;
  // Extra headers written in order; the caller encodes their values (see Parole).
  std::vector<std::pair<std::string, std::string>> Intestazioni;
  // When true the "Bcc" header is written into the message.
  bool IncludiCcn = false;
  WDataOraOffset Data = WDataOraOffset::Adesso();
  // A calendar part ("text/calendar; method=<MetodoCalendario>") added to the bodies.
  bool ConCalendario = false;
  std::optional<std::string> Calendario;
  std::string MetodoCalendario = "REQUEST";

  // Domain of generated Message-IDs when the sender's address has none.
  static inline std::string HostLocale = "velastro.localdomain";

  // The message bytes. Boundaries are new on every call; a generated MessageId is kept. Throws
  // WArgomentoNonValido for values that would inject headers (see above).
  std::string Componi();

  // The envelope recipients: trimmed addresses of A, then Cc, then Ccn, empty ones skipped, each
  // once (duplicates found ignoring case, first form kept).
  std::vector<std::string> TuttiDestinatari() const;

  // A header text made safe: unchanged when every character is printable ASCII, otherwise all of it
  // as "=?utf-8?B?...?=" words of at most 39 bytes each, cut between user-perceived characters.
  static std::string Parole(std::string_view testo);
  // Display form: "Nome <indirizzo>" (name quoted when it holds a special character), no encoding.
  static std::string IndirizzoLeggibile(const WMailAddress& indirizzo);
  // The same message with its "Date" header replaced (or added first when missing). Bytes outside
  // the header line are kept unchanged.
  static std::string CambiaData(std::string_view messaggio, const WDataOraOffset& data);
  static std::string DataIntestazione(const WDataOraOffset& data);
  static std::string Fuso(int32_t offsetMinuti);

  // Building blocks, public for the engine and for tests.
  // "Nome: valore" CR LF, folded before the last space that keeps a line within 78 characters.
  static std::string Intestazione(std::string_view nome, std::string_view valore);
  // Address form used in headers (names encoded or quoted as needed).
  static std::string Indirizzo(const WMailAddress& indirizzo);
  // Content headers, the empty line and the body of one text part (7bit or quoted-printable).
  static std::string TipoTesto(std::string_view tipoMedia, std::string_view testo);
  static bool TestoSemplice(std::string_view testoCrLf);
  static std::string QuotedPrintable(std::string_view byte);
  static std::string Base64(std::string_view byte);
  // Trimmed, and wrapped in "<" ">" unless it already begins with "<".
  static std::string ConParentesi(std::string_view id);
  static std::string NomeSemplice(std::string_view nome);
  static std::string NomeFile(std::string_view nome);
  static std::string Confine();

 private:
  std::string Corpo();
  static std::string Parte(const WMailAllegatoUscita& a);
  static std::string Alternativa(const std::vector<std::string>& parti);
};
