#pragma once
// What the invitation family asks of the rest of the mail engine: the reading family's opened
// message, the account that writes from a folder, the calendar service the main window set, the
// sending family's send path and the engine's status line. The engine object fills it; a test may
// hand in its own.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "engine/posta/VelInvio.h"
#include "foundation/schema/VelRecordAccount.h"

class IVelCalendario;
class WMailMessage;

class IVelViciniInviti {
 public:
  virtual ~IVelViciniInviti() = default;
  // The stored message as the reader opens it (protection removed); the archive's errors propagate.
  virtual WMailMessage Apri(int32_t id) = 0;
  // The enabled account to write from for a folder path, else the first enabled one; null for none.
  virtual std::shared_ptr<const VelAccount> AccountPer(const std::string& cartella) = 0;
  // The account to answer message `m` of folder `cartella` from: AccountPer, and of two accounts
  // with its address the one whose name the message shows.
  virtual std::shared_ptr<const VelAccount> AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) = 0;
  // The calendar service (null until the main window sets it).
  virtual std::shared_ptr<IVelCalendario> Calendario() = 0;
  // Sends a draft through the send path.
  virtual VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st) = 0;
  // Logs the text and shows it as the status line.
  virtual void Notifica(const std::string& testo) = 0;
};
