#pragma once
// Engine family: IDLE listening.
// Owns one extra IMAP connection per enabled IMAP account that waits on INBOX with IDLE and starts
// a synchronisation pass as soon as the server reports news: the listeners of the last start (their
// threads and cancellation), the count of those running, and the passes they started (each on a
// thread of its own, joined at disposal).
// Locks: ascoltoM_ is held by AvviaAscolto, FermaAscolto and Chiudi for their whole run (the
// account snapshot is taken before it); giriAscoltoM_ guards the started passes. Neither is held
// across an event or together with another engine lock; a listener raises NovitaDalServer with no
// lock held.
// Core parts used: the secret store, the engine's clock, the NovitaDalServer event, the IDLE
// renewal period and the longest pause between reconnections; its neighbours (the account
// snapshots, the connection family's client, sign-in and failure kinds, the pass it starts)
// through IVelViciniAscolto.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordAccount.h"

class IVelSegreti;
class IVelViciniAscolto;
class WOrologio;

class VelPostaAscolto {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    IVelSegreti& Segreti;
    const WOrologio& Orologio;
    WEvento<const std::string&>& NovitaDalServer;  // the account's address
    // How long one IDLE lasts before it is renewed, and the longest pause before a reconnection.
    const std::chrono::milliseconds& CicloIdle;
    const std::chrono::milliseconds& AttesaMassimaAscolto;
  };
  VelPostaAscolto(Nucleo nucleo, IVelViciniAscolto& vicini);
  VelPostaAscolto(const VelPostaAscolto&) = delete;
  VelPostaAscolto& operator=(const VelPostaAscolto&) = delete;

  // Stops the running listeners, then starts one for every enabled IMAP account of the list, in
  // its order, each on a thread of its own. Does nothing once closed.
  void AvviaAscolto();
  // Asks every listener to stop and waits for them, at most 5 seconds in all; the connections of
  // those still running then are closed, which ends whatever wait they are in, and they are joined.
  void FermaAscolto();
  // The listener of one account, until the token stops: EXAMINE INBOX and IDLE renewed every
  // CicloIdle; news raises NovitaDalServer and starts a pass; network failures reconnect after a
  // pause of 15 s doubled up to AttesaMassimaAscolto (timed on the engine's clock). Ends by itself
  // without a secret or when the server has no IDLE; other failures propagate.
  void AscoltaAsync(const VelAccount& account, std::stop_token st);
  // Listeners started and not yet ended.
  [[nodiscard]] size_t AscoltiInCorso() const;
  // At disposal: the listeners stop, then the passes they started (their token stops) are joined;
  // no listener or pass starts afterwards. Idempotent.
  void Chiudi();

 private:
  struct Ascolti;      // the listeners of one AvviaAscolto: their threads and cancellation
  struct GiriAscolto;  // the passes listeners started, joined at disposal
  // The listener with a second token that, once stopped, closes its current connection.
  void Ascolta(const VelAccount& account, std::stop_token st, std::stop_token chiusura);
  void FermaAscoltoSottoLock();
  void AvviaGiroDaAscolto();

  Nucleo n_;
  IVelViciniAscolto& vicini_;

  std::mutex ascoltoM_;  // held by AvviaAscolto, FermaAscolto and Chiudi for their whole run
  std::shared_ptr<Ascolti> ascolti_;
  bool ascoltoChiuso_ = false;
  std::atomic<int32_t> ascoltiAttivi_{0};
  std::mutex giriAscoltoM_;
  std::shared_ptr<GiriAscolto> giriAscolto_;
};
