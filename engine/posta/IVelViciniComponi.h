#pragma once
// What the composing family asks of the rest of the mail engine: the account snapshots, the
// user's signatures, the reading family's opened message, and whether newsgroup articles can be
// posted. The engine object fills it; a test may hand in its own.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "foundation/schema/VelRecordAccount.h"
#include "mail/model/WMailMessage.h"

class IVelViciniComponi {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  // A stored message opened for reading, and whether it came encrypted.
  struct Aperto {
    WMailMessage Messaggio;
    bool Cifrato = false;
  };
  virtual ~IVelViciniComponi() = default;
  virtual AccountPtr AccountDaId(const std::string& id) = 0;
  // The enabled account to write from for a folder path, else the first enabled one; null for none.
  virtual AccountPtr AccountPer(const std::optional<std::string>& cartella) = 0;
  // The account to answer or pass on message `m` of folder `cartella` from: AccountPer, and of two
  // accounts with its address the one whose name the message shows.
  virtual AccountPtr AccountDelMessaggio(const std::string& cartella, const WMailMessage& m) = 0;
  // The user's signature (plain text, HTML).
  virtual std::pair<std::string, std::string> Firme() = 0;
  // The stored message with its protection removed; the archive's errors propagate.
  virtual Aperto Apri(int32_t id) = 0;
  // Whether drafts for newsgroups can be posted (the newsgroup family checks them itself).
  virtual bool NewsDisponibili() = 0;
};
