#pragma once
// What the reading family asks of the rest of the mail engine while it builds an opened message's
// view: the calendar invitation it carries (the invitation family's answer), the newsgroups a reply
// goes to (the newsgroup family's), and the sender checks and the way to leave a mailing list (the
// sender-check family's). The engine object fills it; a test may hand in its own.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/posta/VelLettura.h"
#include "mail/model/WAvvisiMittente.h"
#include "mail/model/WMailMessage.h"

class IVelViciniLettura {
 public:
  virtual ~IVelViciniLettura() = default;
  // The invitation a stored message carries, or nothing.
  virtual std::optional<VelInvito> InvitoDi(int32_t id, const WMailMessage& messaggio) = 0;
  // The newsgroups a reply to an article stored in `cartella` goes to, or nothing.
  virtual std::optional<std::string> GruppiDi(const WMailMessage& messaggio, const std::string& cartella) = 0;
  virtual std::vector<WMailAvvisoMittente> SospettiMittente(const WMailMessage& messaggio) = 0;
  // The warnings to show for those checks (none when they are switched off).
  virtual std::vector<std::string> TestiAvvisi(const WMailMessage& messaggio,
                                               const std::vector<WMailAvvisoMittente>& sospetti) = 0;
  virtual std::optional<VelDisiscrizione> Disiscrizione(const WMailMessage& messaggio) = 0;
};
