#pragma once
// Engine family: connections.
// Owns how the engine opens and signs in its connections to mail servers: new unconnected IMAP,
// POP3 and SMTP clients with the command time limit, the account's certificate decision and (IMAP
// and SMTP, when the protocol log is on) the log; the sign-in of a connected IMAP or POP3 client
// (a password, or an OAuth2 access token renewed from the stored refresh token); the refusal to
// send a password in clear; and which failures are the server's or the network's.
// Lock: none; it keeps no state of its own. The settings it reads are the engine's (the time
// limit set before the clients are made, the protocol log an atomic flag).
// Core parts used: the command time limit, the protocol-log flag, whether a loopback server may
// take a password in clear; its neighbours (the certificate decision, the sign-in family's access
// tokens) through IVelViciniConnessioni.

#include <atomic>
#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/WImapSicurezza.h"
#include "net/conn/WConnessione.h"

class IVelViciniConnessioni;
class WErrore;
class WImapClient;
class WPop3Client;
class WSmtpClient;

class VelPostaConnessioni {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    const std::chrono::milliseconds& TempoLimiteComandi;
    const std::atomic<bool>& RegistroProtocolli;
    // A server on a loopback address may take a password without TLS.
    bool ChiaroConsentitoSuLoopback = true;
    // Largest message a POP3 client takes.
    const std::atomic<int64_t>* MessaggioPopMassimo = nullptr;
  };
  VelPostaConnessioni(Nucleo nucleo, IVelViciniConnessioni& vicini);
  VelPostaConnessioni(const VelPostaConnessioni&) = delete;
  VelPostaConnessioni& operator=(const VelPostaConnessioni&) = delete;

  // Whether a failure met while connecting to a server and talking with it is the server's or the
  // network's: IMAP refusals and protocol errors, OAuth2 sign-in failures, time-outs, input/output,
  // sockets (a refused certificate included) and HTTP requests. An account check turns these into
  // the user's text and an IDLE listener reconnects after them; anything else, a cancellation
  // among them, goes on.
  static bool ErroreDiRete(const WErrore& e);
  // A new unconnected IMAP client with the command time limit, the account's certificate decision
  // and, when the protocol log is on, its log.
  std::unique_ptr<WImapClient> NuovoClient(const VelAccount& account);
  // The protocol log of the account's connections, or nothing when it is off.
  WRegistro RegistroPer(const VelAccount& account, const std::string& protocollo) const;
  // Signs a connected client in: LOGIN with the password, or XOAUTH2 with an access token renewed
  // from the stored refresh token. A password is never sent over a connection without TLS unless
  // the account allows it (WErroreIO with the user's text otherwise).
  void AutenticaAsync(WImapClient& client, const VelAccount& account, const std::string& segreto, std::stop_token st);
  // A new unconnected POP3 client with the command time limit and the account's certificate
  // decision (never a protocol log).
  std::unique_ptr<WPop3Client> NuovoClientPop(const VelAccount& account);
  // Signs a connected POP3 client in: USER/PASS, or XOAUTH2 for OAuth accounts; never in clear
  // unless the account allows it.
  void AutenticaPopAsync(WPop3Client& client, const VelAccount& account, const std::string& segreto,
                         std::stop_token st);
  // A new unconnected SMTP client for the account's sending server `host`: the command time limit,
  // the account's certificate decision for that host and, when the protocol log is on, its log.
  std::unique_ptr<WSmtpClient> NuovoClientSmtp(const VelAccount& account, const std::string& host);
  // Throws when a password must not go to this server in clear.
  void ControllaChiaro(const VelAccount& account, WImapSicurezza sicurezza, const std::string& host) const;

 private:
  bool Loopback(const std::string& host) const;
  // The sign-in both protocols share; a token the server refuses (`Rifiuto`) is forgotten, so the
  // next connection renews it instead of offering it again.
  template <class Rifiuto, class Client>
  void Accedi(Client& client, const VelAccount& account, const std::string& segreto, std::stop_token st);

  Nucleo n_;
  IVelViciniConnessioni& vicini_;
};
