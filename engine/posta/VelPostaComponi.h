#pragma once
// Engine family: composing and replies.
// Owns the drafts the compose window starts from (a new message, a reply to the sender or to all,
// a forward, a message from a mailto: link), the plain-text signature block and its swap when the
// sender changes, the pre-send check, the choice between OpenPGP and S/MIME and the message bytes
// of a draft (for sending, or as the stored copy). No network.
// Lock: none; it keeps no state of its own. The security stores guard their keys themselves.
// Core parts used: the archive's record table, the security stores (keys and certificates) and the
// user's settings for signing by default, quoting in replies and Autocrypt; its neighbours (the
// accounts, the signatures, the reading family's opened message, the newsgroup family's presence)
// through IVelViciniComponi.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelInvio.h"
#include "engine/posta/VelMailto.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordUscita.h"

class IVelCertificati;
class IVelChiaviPgp;
class IVelViciniComponi;
class WMailMessage;
class WMailStore;

class VelPostaComponi {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    WMailStore& Archivio;
    IVelCertificati& Certificati;
    IVelChiaviPgp& ChiaviPgp;
    // The user's settings, read at every use.
    const std::atomic<bool>& FirmaSempre;
    const std::atomic<bool>& CitaNelleRisposte;
    const std::atomic<bool>& AutocryptAttivo;
  };
  VelPostaComponi(Nucleo nucleo, IVelViciniComponi& vicini);
  VelPostaComponi(const VelPostaComponi&) = delete;
  VelPostaComponi& operator=(const VelPostaComponi&) = delete;

  // Replies, forwards and signature blocks. The account pointers may be null (no account).
  std::string FirmaTesto(const VelAccount* account) const;
  // "\n\n-- \n" and the signature text, or nothing when there is no signature text.
  std::string BloccoFirma(const VelAccount* account) const;
  bool FirmaPredefinita(const VelAccount* account);
  VelBozza NuovaBozza(const std::optional<std::string>& cartella);
  // A new message from a mailto: link of the message `daMessaggio` (its folder picks the account):
  // the link's recipients, subject and body, then the signature block; nothing else of the link.
  VelBozza DaMailto(const VelMailto& mailto, std::optional<int32_t> daMessaggio);
  std::string CambiaFirma(const std::string& testo, const std::string& vecchioAccountId,
                          const std::string& nuovoAccountId) const;
  // Throws WNonTrovato "mail <id>" when the message has no record.
  VelBozza Rispondi(int32_t id, bool tutti);
  VelBozza Inoltra(int32_t id);
  static std::string ConPrefisso(std::string_view prefisso, std::string_view oggetto);
  static std::string Citazione(const WMailMessage& messaggio);

  // Building outgoing messages.
  [[nodiscard]] std::optional<std::string> Controlla(const VelBozza& bozza);
  static std::vector<std::string> Destinatari(const VelBozza& bozza);
  static bool IndirizzoValido(std::string_view indirizzo);
  VelMetodoProtezione Metodo(const VelBozza& bozza, const VelAccount& account);
  bool PuoCifrare(const VelBozza& bozza);
  std::vector<std::string> SenzaChiave(const VelBozza& bozza);
  // The message of a draft; `perCopia` builds the stored copy (Bcc header, never protected).
  VelMessaggioComposto Componi(const VelBozza& bozza, bool perCopia);
  static std::string TipoMedia(std::string_view percorso);
  static std::string Estensione(std::string_view tipoMedia);

 private:
  Nucleo n_;
  IVelViciniComponi& vicini_;
};
