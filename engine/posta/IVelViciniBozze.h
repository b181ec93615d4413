#pragma once
// What the draft family asks of the rest of the mail engine: the account snapshots, the special
// folders (the Drafts folder of an account or of an account root), the composing of a draft's
// stored copy, the sending family's upload and local store of a message, the JMAP and Graph
// accounts' draft upload, and the reading family's door to a stored message. The engine object
// fills it; a test may hand in its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordUscita.h"
#include "mail/archive/WMailRecord.h"
#include "mail/model/WMailFlags.h"
#include "mail/model/WMailMessage.h"

class IVelViciniBozze {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  // A stored message opened for reading, and whether it was encrypted and opened with the own keys.
  struct Aperta {
    WMailMessage Messaggio;
    bool Decifrata = false;
  };
  virtual ~IVelViciniBozze() = default;
  virtual std::vector<AccountPtr> Account() = 0;
  virtual AccountPtr AccountDaId(const std::string& id) = 0;
  virtual AccountPtr AccountDiRadice(const std::string& radice) = 0;
  // The enabled account to write from for a folder, else the first enabled one, else nothing.
  virtual AccountPtr AccountPer(const std::string& cartella) = 0;
  // The folder of a special use of an account (its own choice first), or nothing.
  virtual std::optional<std::string> CartellaSpecialeAccount(const VelAccount& account, const std::string& uso) = 0;
  // The folder of a special use under an account root, or nothing.
  virtual std::optional<std::string> CartellaSpecialeDi(const std::string& radice, const std::string& uso) = 0;
  // The bytes of the draft's stored copy (Bcc header, never protected).
  virtual std::string CopiaDaSalvare(const VelBozza& bozza) = 0;
  // Appends the message to an IMAP folder of the account; its server uid (0 when not known).
  virtual uint32_t AggiungiImap(const VelAccount& account, const std::string& segreto, const std::string& cartella,
                                const std::string& dati, WMailFlags flag, std::stop_token st) = 0;
  // Stores a JMAP or Graph account's draft on its server; its local uid (0: kept local only).
  virtual uint32_t BozzaRemotaAsync(const VelAccount& account, const std::string& segreto, const std::string& dati,
                                    std::stop_token st) = 0;
  // Stores the message in a local folder of the account.
  virtual WMailRecord SalvaInCartella(const VelAccount& account, const std::string& cartella, const std::string& dati,
                                      uint32_t uid, WMailFlags flag) = 0;
  virtual Aperta Apri(int32_t id) = 0;
};
