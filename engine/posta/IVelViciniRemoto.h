#pragma once
// What the family of JMAP and Graph accounts asks of the rest of the mail engine: the sign-in
// family's access tokens, its forgetting of a refused one and its text of a sign-in failure; the
// id-map family's message-id maps, folder-id maps and their writer locks; the status line; the
// problem text of an account; and the special folders under an account root. The engine object
// fills it; a test may hand in its own.

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelCartelleSpeciali.h"
#include "engine/posta/VelMappaRemota.h"
#include "foundation/schema/VelRecordAccount.h"

class IVelViciniRemoto {
 public:
  virtual ~IVelViciniRemoto() = default;
  // An access token for the account from its refresh token (renewed when near its end).
  virtual std::string TokenAccessoAsync(const VelAccount& account, const std::string& rinnovo, std::stop_token st) = 0;
  // Forgets the account's cached access token (the server refused it).
  virtual void DimenticaAccesso(const VelAccount& account) = 0;
  // The user's text of a sign-in failure's message.
  virtual std::string SpiegaOAuth(const std::string& messaggio) = 0;
  // The account's message-id map (cached for the engine's life), a fresh copy of its folder-id
  // map, and the lock a writer of that map holds from reading to saving.
  virtual std::shared_ptr<VelMappaRemota> Mappa(const VelAccount& account) = 0;
  virtual VelCartelleRemote Cartelle(const VelAccount& account) = 0;
  virtual std::mutex& ScrittoreCartelle(const VelAccount& account) = 0;
  // A line of the status bar.
  virtual void Notifica(const std::string& testo) = 0;
  // Sets or clears the account's problem text.
  virtual void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo) = 0;
  // Tells the user which folders' changes the account's last replay gave up (none: clears it).
  virtual void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle) = 0;
  // The special folders (use → path) under an account root.
  virtual VelMappaSpeciali CartelleSpecialiDi(const std::string& radice) = 0;
};
