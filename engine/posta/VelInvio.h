#pragma once
// The values of the sending side of the mail engine: the outcome of a send, one row of the outbox
// window, one woken snoozed message, a composed message, the choice of protection and the reply
// templates. The drafts and outbox records themselves are stored forms (foundation/schema).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordUscita.h"

// The connection failed after the whole message had been handed to the server and before its
// verdict came: the server may have taken it. Never retried by itself (it could go out twice).
class VelInvioIncerto : public WErrore {
 public:
  explicit VelInvioIncerto(std::string messaggio) : WErrore(std::move(messaggio)) {}
  VEL_ERRORE("VelInvioIncerto", VelInvioIncerto)
};

enum class VelEsitoInvio : int32_t {
  Inviato = 0,      // delivered
  InCoda = 1,       // parked in the outbox after a network failure
  Errore = 2,       // not sent: the check failed or the server refused it for good
  Programmato = 3,  // held back in the outbox by the send delay or a chosen time
};

struct VelRisultatoInvio {
  VelEsitoInvio Esito = VelEsitoInvio::Errore;
  std::string Messaggio;
  std::optional<std::string> Coda;  // the outbox item's base name (Programmato only)
  std::optional<WDataOra> Quando;   // local time the item will go (Programmato only)
  bool operator==(const VelRisultatoInvio&) const = default;
};

// One row of the outbox window.
struct VelVoceUscita {
  std::string Coda;
  std::string Oggetto;
  // Each recipient as the user reads it (the name, else the address), one item each: a name may
  // hold a comma ("Rossi, Mario").
  std::vector<std::string> Destinatari;
  std::optional<WDataOra> Quando;  // local
  int32_t Tentativi = 0;
  // Held for the user: a send was cut off once the transaction had begun, so the server may have
  // the message; no pass sends it again by itself.
  bool Trattenuta = false;
  // Why the item cannot leave as it is, for the user: its account is gone (removed, or missing from
  // a restored list) or switched off. Nothing: it may go.
  std::optional<std::string> Ferma = std::nullopt;
  bool operator==(const VelVoceUscita&) const = default;
};

// A snoozed message that came back.
struct VelRisveglio {
  int32_t Id = 0;
  std::string Oggetto;
  std::string Da;
  std::string Cartella;
  bool operator==(const VelRisveglio&) const = default;
};

// A message built for sending or storing: its bytes, the envelope recipients and the sender.
// An encrypted message names the keys of everyone it is encrypted to, so Bcc recipients get copies
// of their own (`CopieCcn`: envelope address and bytes), each encrypted to that recipient alone (and
// the sender), and `Destinatari` then lists only the recipients the main message goes to.
struct VelMessaggioComposto {
  std::string Byte;
  std::vector<std::string> Destinatari;
  std::string Mittente;
  std::vector<std::pair<std::string, std::string>> CopieCcn;
};

// Which protection serves a draft: an error text (none when possible), whether it is possible, and
// the method (0 OpenPGP, 1 S/MIME).
struct VelMetodoProtezione {
  std::optional<std::string> Errore;
  bool Ok = false;
  int32_t Metodo = 0;
  bool operator==(const VelMetodoProtezione&) const = default;
};

// The user's reply templates. Stateless.
struct VelModelli {
  // "{nome}", "{data}", "{ora}" and "{mittente}" replaced one after the other, ignoring case.
  static std::string Compila(std::string_view testo, std::string_view destinatario, std::string_view mittente,
                             const WDataOra& data);
  // The first name to greet in an address list as typed.
  static std::string PrimoNome(std::string_view destinatario);
};
