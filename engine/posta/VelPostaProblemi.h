#pragma once
// Engine family: server certificates, problem texts and failure texts.
// Owns the last refused certificate of every host (key: the host in lower case), the problem text
// of every account and the text of why the last outbox pass could not deliver (all in memory
// only), the certificate decision of the engine's connections and the user's wording of a
// connection or sign-in failure.
// Locks: problemiM_ guards the problem texts, certificatiM_ the refused certificates; neither is
// ever held across a neighbour's call or an event, nor together with another engine lock.
// Core parts used: the PostaCambiata event (raised with no lock held); its neighbours (the stored
// accounts, the accepted certificate's save, the sign-in family's wording) through
// IVelViciniProblemi.

#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordAccount.h"
#include "net/conn/WConnessione.h"
#include "security/stores/VelViste.h"

class IVelViciniProblemi;
class WErrore;

class VelPostaProblemi {
 public:
  VelPostaProblemi(WEvento<>& postaCambiata, IVelViciniProblemi& vicini);
  VelPostaProblemi(const VelPostaProblemi&) = delete;
  VelPostaProblemi& operator=(const VelPostaProblemi&) = delete;

  // Problem texts.
  [[nodiscard]] std::optional<std::string> Problema(const std::string& idAccount) const;
  // Records (or with nothing clears) the account's problem; PostaCambiata only when it changed.
  void SegnaProblema(const VelAccount& account, const std::optional<std::string>& testo);
  // Why the last outbox pass could not deliver a message, until a later pass delivers one;
  // PostaCambiata only when it changed.
  [[nodiscard]] std::optional<std::string> ProblemaInvio() const;
  void SegnaProblemaInvio(const std::optional<std::string>& testo);
  // What the account's last replay of queued changes gave up (the server refused them, or kept
  // failing them, and the mail went back as the server has it): one text naming the folders
  // (archive paths), kept until a later replay of the account gives up nothing; PostaCambiata
  // only when it changed.
  [[nodiscard]] std::optional<std::string> Scartate(const std::string& idAccount) const;
  void SegnaScartate(const VelAccount& account, const std::vector<std::string>& cartelle);
  // The text for changes given up in `cartelle` (archive paths under the account's root).
  static std::string TestoScartate(const std::vector<std::string>& cartelle);

  // Failure texts: the user text for a connection or sign-in failure met on `account`. Never throws.
  std::string Spiega(const WErrore& errore, const VelAccount& account) const;
  std::string Spiega(const std::exception_ptr& errore, const VelAccount& account) const;

  // Server certificates. The last refused certificate of a host (ignoring case), or nothing; for
  // an account, that of its receiving server, else of its sending server.
  [[nodiscard]] std::optional<VelCertificato> CertificatoRifiutato(const std::string& host) const;
  [[nodiscard]] std::optional<VelCertificato> CertificatoRifiutato(const VelAccount& account) const;
  // The certificate decision for the connections of `account` to `host`: accepts what the chain
  // vouches for (forgetting an earlier refusal) or what the user accepted for the host on the
  // stored account (read again at every handshake; an account not stored is judged by the copy
  // given); records and refuses anything else.
  WConvalidaCertificato Convalida(const VelAccount& account, const std::string& host);
  // Why a certificate is refused, in the user's words (parts joined by "; ").
  static std::string ProblemaCertificato(const WCertificatoServer& certificato, int64_t adessoUnix);
  // Accepts a refused certificate for good: its fingerprint goes into the accepted certificates
  // under the host in lower case, on `account` and on the stored account with its Id (written to
  // "accounts.json"), and the refusal is forgotten.
  void AccettaCertificato(VelAccount& account, const VelCertificato& certificato);

 private:
  WEvento<>& postaCambiata_;
  IVelViciniProblemi& vicini_;

  mutable std::mutex problemiM_;
  std::map<std::string, std::string> problemi_;
  std::optional<std::string> problemaInvio_;
  std::map<std::string, std::string> scartate_;
  // Sets or clears (nothing) the account's text in one of the maps above, and tells the mail
  // changed when it did.
  void Segna(std::map<std::string, std::string>& testi, const std::string& id, const std::optional<std::string>& testo);

  mutable std::mutex certificatiM_;
  std::map<std::string, VelCertificato> rifiutati_;  // key: host in lower case
};
