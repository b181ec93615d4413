#pragma once
// Engine family: account changes.
// Owns every change of the account list and of the accounts' secrets: the check of an account
// (sign-in and a folder listing for IMAP, the other kinds through their families), the add with a
// password, the save, the edit, the import, the SMTP password, enable and disable, the order, the
// removal (with or without the account's local archive) and the export of the whole profile; and
// the two account questions that need the archive or the secrets (mail stored, SMTP password).
// The refusal of a second account with an address already configured (ignoring case) lives here.
// Lock: none of its own; every change of the list runs under the account list's lock
// (VelElencoAccount::Cambia, which also writes "accounts.json"), never across the network. The
// AccountCambiati and PostaCambiata events are raised after that lock is released.
// Core parts used: the account list, the secret store, the archive (folders, the record table, the
// offline action log, the index save), the AccountCambiati and PostaCambiata events, the
// synchronisation gate and the backup writer; its neighbours (the connections' client, sign-in and
// failure kinds, the wording of failures, the checks of POP3, Graph and JMAP accounts, the
// suspension of the pass) through IVelViciniAccount.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "engine/posta/VelEsportatoreBackup.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordAccount.h"

class IVelSegreti;
class IVelViciniAccount;
class VelCancello;
class VelElencoAccount;
class WMailStore;

class VelPostaAccount {
 public:
  using AccountPtr = std::shared_ptr<const VelAccount>;
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    VelElencoAccount& Elenco;
    IVelSegreti& Segreti;
    WMailStore& Archivio;
    WEvento<>& AccountCambiati;  // the list, its order or a stored setting changed (after the file write)
    WEvento<>& PostaCambiata;    // an account's local archive was removed
    VelCancello& SemaforoGiro;
    // The backup writer (set by the program after construction; empty: no export).
    const VelEsportatoreBackup& EsportaBackup;
  };
  VelPostaAccount(Nucleo nucleo, IVelViciniAccount& vicini);
  VelPostaAccount(const VelPostaAccount&) = delete;
  VelPostaAccount& operator=(const VelPostaAccount&) = delete;

  // --- Questions that need the archive or the secrets ---
  // Messages stored under the account's root (0 for an unknown Id).
  int32_t MailInArchivio(const std::string& id);
  bool HaPasswordSmtp(const std::string& id) const;

  // --- Checks ---
  // Connects and signs in (nothing on success, else the user's text). Cancellation throws.
  std::optional<std::string> VerificaAsync(const VelAccount& account, const std::string& segreto, std::stop_token st);
  // The user's text when another account (another Id) has the address of `account`, ignoring case.
  [[nodiscard]] std::optional<std::string> IndirizzoGiaConfigurato(const VelAccount& account) const;

  // --- Changes ---
  // Checks the account with the password and stores both only when the check passes; the check's
  // text, or nothing on success.
  std::optional<std::string> AggiungiConPasswordAsync(VelAccount account, const std::string& password,
                                                      std::stop_token st);
  // Stores the secret, then the account (replacing the one with its Id, or appended). An address
  // another account has throws WOperazioneNonValida with the user's text, storing nothing.
  void Salva(const VelAccount& account, const std::string& segreto);
  // Stores an edited account, keeping its address, sign-in kind and label mark; checked first when
  // a new password or the receiving settings changed and it is enabled. Nothing on success, else
  // the user's text.
  std::optional<std::string> ModificaAsync(VelAccount modificato, const std::optional<std::string>& nuovaPassword,
                                           std::stop_token st);
  // Appends the accounts whose address is not yet present (ignoring case), each with a new Id.
  int32_t ImportaAccount(const std::vector<VelAccount>& accounts);
  // Stores the SMTP password (nothing or empty: removes it).
  void ImpostaPasswordSmtp(const std::string& id, const std::optional<std::string>& password);
  void ImpostaAttivo(const std::string& id, bool attivo);
  // One place up (passo < 0) or down (passo > 0); nothing at the ends.
  void SpostaAccount(const std::string& id, int32_t passo);
  // Removes the account and its secrets; with `ancheArchivio` also its local archive and its queued
  // actions, unless another account keeps the same root.
  void Elimina(const std::string& id);
  void Elimina(const std::string& id, bool ancheArchivio);
  // Waits for the synchronisation gate, saves the index and writes the backup while holding it.
  VelInfoBackup EsportaTuttoAsync(const std::filesystem::path& destinazione, const VelPercorsiBackup& percorsi,
                                  const std::function<void(int64_t)>& avanzamento, std::stop_token st);

 private:
  Nucleo n_;
  IVelViciniAccount& vicini_;
};
