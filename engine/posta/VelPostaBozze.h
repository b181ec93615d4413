#pragma once
// Engine family: drafts.
// A draft is stored as a message in its account's Drafts folder (on the IMAP, JMAP or Graph server
// when it can be, always locally), exactly one stored copy per draft; the copy goes when the draft
// is sent. A draft meant to go out encrypted is never stored in clear: its stored copy is encrypted
// to the user's own OpenPGP key (else own S/MIME certificate) and opened again with it.
// Owns saving, removing, recognising and opening drafts. It keeps no state of its own (the
// stored copies are the archive's), so it has no lock.
// Core parts used: the archive (the record table, removals, the offline action log, folder paths),
// the secret store, the OpenPGP and S/MIME stores and the PostaCambiata event (raised with no lock
// held); its neighbours (accounts, special folders, composing, uploads, local store, opening)
// through IVelViciniBozze.

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/schema/VelRecordUscita.h"
#include "foundation/base/WEvento.h"

class IVelCertificati;
class IVelChiaviPgp;
class IVelSegreti;
class IVelViciniBozze;
class WMailStore;

class VelPostaBozze {
 public:
  VelPostaBozze(WMailStore& archivio, IVelSegreti& segreti, IVelChiaviPgp& chiaviPgp, IVelCertificati& certificati,
                WEvento<>& postaCambiata, IVelViciniBozze& vicini);
  VelPostaBozze(const VelPostaBozze&) = delete;
  VelPostaBozze& operator=(const VelPostaBozze&) = delete;

  // Stores the draft's copy (replacing its earlier one) and sets its BozzaId. Nothing on success,
  // else the user's text.
  std::optional<std::string> SalvaBozzaAsync(VelBozza& bozza, std::stop_token st);
  // Removes the draft's stored copy (with an offline deletion when it has a server uid).
  void TogliBozza(VelBozza& bozza);
  // Whether a stored message is a draft: its flag, or its folder is its account's Drafts folder.
  bool EBozza(int32_t id);
  // The draft a stored message holds. WNonTrovato "mail <id>" without a record.
  VelBozza ApriBozza(int32_t id);

 private:
  WMailStore& archivio_;
  IVelSegreti& segreti_;
  IVelChiaviPgp& chiaviPgp_;
  IVelCertificati& certificati_;
  WEvento<>& postaCambiata_;
  IVelViciniBozze& vicini_;
};
