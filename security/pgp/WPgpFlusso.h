#pragma once
// The lowest layer of the OpenPGP engine (RFC 4880): packets, MPIs, big-endian integers and ASCII
// armour with the cleartext signature framework. Everything here is stateless.
//
// Failures: WPgpException with an Italian message shown as it is; reading past the end of a buffer
// where no message of its own applies throws WFuoriIntervallo (the "range error"), which callers
// tell apart from WPgpException.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WErrore.h"

// Octets as the OpenPGP engine passes them around.
using WPgpByte = std::vector<uint8_t>;

// The one failure type of the OpenPGP engine: an Italian message for the user, nothing else.
class WPgpException : public WErrore {
 public:
  explicit WPgpException(std::string messaggio)
      : WErrore(std::move(messaggio), WTipoErrore::DatiNonValidi) {}
  VEL_ERRORE("WPgpException", WPgpException)
};

// Throws the range error of the engine (a field runs past the end of its packet).
[[noreturn]] void WPgpFuoriIntervallo();

// Packet tags as RFC 4880 numbers them; any other value a header carries is kept as it is.
enum class WPgpTag : uint8_t {
  Pkesk = 1,
  Firma = 2,
  Skesk = 3,
  UnPassaggio = 4,
  ChiaveSegreta = 5,
  ChiavePubblica = 6,
  SottochiaveSegreta = 7,
  Compresso = 8,
  Sed = 9,
  Marcatore = 10,
  Letterale = 11,
  Fiducia = 12,
  IdUtente = 13,
  SottochiavePubblica = 14,
  AttributoUtente = 17,
  Seipd = 18,
  Mdc = 19,
  Aead = 20,  // AEAD-encrypted data: read only
  Imbottitura = 21,
};

// One packet: its tag and its body without header.
struct WPgpPacchetto {
  WPgpTag Tag{};
  WPgpByte Corpo;
  bool operator==(const WPgpPacchetto&) const = default;
};

// A packet read in place: its body is a view into the data that was read or, for a body sent in
// partial chunks, into its own joined copy. Valid while that data lives.
struct WPgpVista {
  WPgpTag Tag{};
  std::span<const uint8_t> Corpo;
  std::shared_ptr<const WPgpByte> Unito;  // the joined chunks, when there were several
};

struct WPgpFlusso {
  // As Leggi, without copying the bodies (same failures).
  static std::vector<WPgpVista> LeggiViste(std::span<const uint8_t> dati);
  // Every packet of the bytes, in order (old and new headers, partial lengths). Throws
  // WPgpException "pacchetto OpenPGP non valido" / "pacchetto troncato", or the range error when
  // length octets are cut off; nothing is returned on failure.
  static std::vector<WPgpPacchetto> Leggi(std::span<const uint8_t> dati);
  static std::vector<WPgpPacchetto> Leggi(const WPgpByte& dati) { return Leggi(std::span<const uint8_t>(dati)); }
  // One packet in the new format with a definite length.
  static WPgpByte Scrivi(WPgpTag tag, std::span<const uint8_t> corpo);
  // Appends the new-format header of a packet whose body has `lunghezza` octets.
  static void ScriviIntestazione(WPgpByte& uscita, WPgpTag tag, size_t lunghezza);
  // Appends one packet to `uscita` (same form as Scrivi).
  static void ScriviIn(WPgpByte& uscita, WPgpTag tag, std::span<const uint8_t> corpo);
  // Reads one MPI at `pos` and advances past it; the value octets exactly as stored.
  // Throws "MPI troncato" when the count or the octets are missing.
  static WPgpByte Mpi(std::span<const uint8_t> dati, size_t& pos);
  // Writes the value octets as an MPI (leading zero octets skipped, the last one kept).
  static void ScriviMpi(WPgpByte& uscita, std::span<const uint8_t> valore);
  // The big-endian value fitted to exactly n octets (leading octets dropped or zeros added).
  static WPgpByte Lungo(std::span<const uint8_t> valore, size_t n);
  // 32-bit big-endian value at pos (advances); range error when short.
  static uint32_t U32(std::span<const uint8_t> dati, size_t& pos);
  static void ScriviU32(WPgpByte& uscita, uint32_t valore);
  // One octet at pos (advances); range error when short.
  static uint8_t U8(std::span<const uint8_t> dati, size_t& pos);
  // n octets at pos (advances); range error when short.
  static WPgpByte Parte(std::span<const uint8_t> dati, size_t& pos, size_t n);
};

// A decoded armour block: its type ("MESSAGE", "SIGNATURE", ...) and its bytes.
struct WPgpBlocco {
  std::string Tipo;
  WPgpByte Dati;
};

// A cleartext-signed message taken apart.
struct WPgpInChiaro {
  bool Trovato = false;
  std::string Testo;
  WPgpByte Firma;
};

struct WPgpArmatura {
  // The first armour block (of `tipo` when given; "SIGNED MESSAGE" headers are passed over).
  // Failures: "blocco OpenPGP senza fine", "armatura non valida", "checksum dell'armatura non
  // valido" (a checksum line that does not match), "nessun blocco OpenPGP".
  static WPgpBlocco Decodifica(std::string_view testo, std::optional<std::string_view> tipo = std::nullopt);
  // The armoured text (CR LF line ends, 64 characters a line, checksum line).
  static std::string Codifica(std::string_view tipo, std::span<const uint8_t> dati);
  // The 24-bit armour checksum of RFC 4880 section 6.1.
  static uint32_t Crc24(std::span<const uint8_t> dati);
  // A cleartext-signed message: its signed text (dash escaping removed) and signature bytes.
  static WPgpInChiaro InChiaro(std::string_view testo);
};

// Helpers for octets from and to text.
inline WPgpByte PgpByte(std::string_view s) { return WPgpByte(s.begin(), s.end()); }
inline std::string PgpTesto(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }
