#pragma once
// What the synchronisation pass, IDLE, the connections and the JMAP and Graph code use of the
// mailbox families (changes, special folders and labels): the replay of the queued offline actions,
// the special folders of a root and forgetting their cache, and the Gmail labels of a
// synchronisation. The engine object fills it and hands it out (VelPosta::ModifichePerGiro); a
// family of those parts takes it in its constructor, a test may hand in its own.

#include <stop_token>
#include <string>

#include "engine/posta/VelCartelleSpeciali.h"
#include "foundation/schema/VelRecordAccount.h"

class WImapClient;
class WImapSync;

class IVelModificheGiro {
 public:
  virtual ~IVelModificheGiro() = default;
  // Replays the queued actions now, unless a pass holds the gate (then it marks AzioniInAttesa).
  virtual void InviaAzioniAsync(std::stop_token st) = 0;
  // The replay itself, for the caller that holds the gate.
  virtual void MandaAzioniAsync(std::stop_token st) = 0;
  // The special folders of an account root, and forgetting every root's cached map.
  virtual VelMappaSpeciali CartelleSpecialiDi(const std::string& radice) = 0;
  virtual void DimenticaCartelleSpeciali() = 0;
  // Sets the Gmail label translation of a synchronisation.
  virtual void EtichetteGmail(WImapSync& sync) = 0;
  // Carries the account's labels to Gmail once, on a signed-in connection.
  virtual void PortaEtichetteSuGmail(VelAccount& account, WImapClient& client) = 0;
};
