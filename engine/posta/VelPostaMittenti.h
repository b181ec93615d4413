#pragma once
// Engine family: sender checks.
// Owns the sender warnings of an opened message (failed sender authentication, a display name that
// shows another address, a contact's name from an unknown address, a look-alike domain), the
// forgotten-attachment check of a draft and leaving a mailing list (the one-click request, the
// unsubscribe mail, or the sender's page). Its state is the list of known correspondents the
// checks compare with: built from the contacts' address pool (entries seen more than once) and
// kept until the pool is built again.
// Lock: notiM_ guards only that list and the pool it came from; it is never held while the list is
// built, across the network or around a neighbour's call.
// Core parts used: the archive's record table, the settings "sender warnings" and "attachment
// check", the one-click HTTP client and the destinations it may reach (both set by the program or
// a test before use); its neighbours (accounts, the contacts' pool, opening a message, the account
// of a folder, the unsubscribe mail) through IVelViciniMittenti.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "engine/posta/VelContatto.h"
#include "engine/posta/VelLettura.h"
#include "foundation/schema/VelRecordUscita.h"
#include "mail/model/WAvvisiMittente.h"
#include "mail/model/WMailMessage.h"

class IVelViciniMittenti;
class WHttp;
class WMailStore;

class VelPostaMittenti {
 public:
  using Consenti = std::function<bool(const sockaddr*, socklen_t)>;
  // `avvisi`, `controlloAllegati`: the settings, read at every call. `http`, `consenti`: the
  // one-click client (null: a new one, 30 s, "Velastro/<version>") and the destinations it may
  // reach (null: public addresses only), read at every unsubscribe.
  VelPostaMittenti(WMailStore& archivio, const std::atomic<bool>& avvisi, const std::atomic<bool>& controlloAllegati,
                   const std::shared_ptr<WHttp>& http, const Consenti& consenti, IVelViciniMittenti& vicini);
  VelPostaMittenti(const VelPostaMittenti&) = delete;
  VelPostaMittenti& operator=(const VelPostaMittenti&) = delete;

  // The warnings as the reader shows them: none when the setting is off.
  std::vector<std::string> AvvisiMittente(const WMailMessage& messaggio);
  // What the checks found, whatever the setting; none for one's own addresses.
  std::vector<WMailAvvisoMittente> SospettiMittente(const WMailMessage& messaggio);
  // The user's texts of what the checks found (none when the setting is off).
  std::vector<std::string> TestiAvvisi(const WMailMessage& messaggio, const std::vector<WMailAvvisoMittente>& sospetti);
  // The known correspondents (the pool's entries seen more than once).
  std::shared_ptr<const WMailNoti> Noti();
  // Whether an address is one of the accounts' own (ignoring case).
  bool DaUnMioAccount(std::string_view indirizzo) const;
  // The word of the text that speaks of an attachment the draft does not have, or nothing.
  std::optional<std::string> AllegatoDimenticato(const VelBozza& bozza) const;
  // How a message offers to leave its list: one click, a mail, a page; nothing when it does not.
  static std::optional<VelDisiscrizione> Disiscrizione(const WMailMessage& messaggio);
  // Leaves the list the message came from: the one-click request first, else the unsubscribe mail,
  // else the sender's page. WNonTrovato "mail <id>" without a record.
  VelEsitoDisiscrizione DisiscriviAsync(int32_t id, std::stop_token st);

 private:
  WMailStore& archivio_;
  const std::atomic<bool>& avvisi_;
  const std::atomic<bool>& controlloAllegati_;
  const std::shared_ptr<WHttp>& http_;
  const Consenti& consenti_;
  IVelViciniMittenti& vicini_;

  std::mutex notiM_;
  std::shared_ptr<const WMailNoti> noti_;
  std::shared_ptr<const std::vector<VelContatto>> notiDa_;
};
