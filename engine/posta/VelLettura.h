#pragma once
// The records the reading side of the mail engine hands to the windows: the opened message, the
// result of a search, one message of a conversation, the rows of the attachment catalogue and of
// the storage analysis, and how a mailing-list message can be left. Immutable once built, except
// the remote images of an opened message, which are replaced whole (never changed in place).

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordStato.h"
#include "groupware/calendar/WCalInvito.h"
#include "mail/model/VelAllegato.h"
#include "mail/model/WMailMessage.h"
#include "security/stores/VelViste.h"

// How a mailing-list message can be left.
enum class VelModoDisiscrizione : int32_t {
  UnClic = 0,  // one-click POST to the sender's https address; Dove is its host
  Mail = 1,    // a mail to the list's unsubscribe address; Dove is that address
  Pagina = 2,  // the sender's own page, opened by the user; Dove is the absolute address
};

struct VelDisiscrizione {
  VelModoDisiscrizione Modo = VelModoDisiscrizione::UnClic;
  std::string Dove;
  bool operator==(const VelDisiscrizione&) const = default;
};

// The outcome of an unsubscription: whether it was made (or handed to the send path), the text to
// show, and a page the user may open instead.
struct VelEsitoDisiscrizione {
  bool Riuscita = false;
  std::string Messaggio;
  std::optional<std::string> Pagina;
  bool operator==(const VelEsitoDisiscrizione&) const = default;
};

// An opened message as the reader pane, the attachment window, the chat view and the assistant
// server show it. Shared between the read cache and every caller: apart from the remote images it
// never changes after it is built.
class VelMessaggioVista {
 public:
  // Image bytes by address or content key.
  using MappaImmagini = std::map<std::string, std::string>;

  std::string Oggetto;      // "(senza oggetto)" when the message has none
  std::string Da;           // "Name <address>", the bare address, or "" without From
  std::string DaIndirizzo;  // the sender's address in lower case, or ""
  std::string A;            // To addresses joined with ", "
  std::string Cc;
  std::string Testo;                // the text body, else the HTML body as text, else ""
  std::optional<std::string> Html;  // the HTML body as parsed
  // Inline parts with a Content-ID, by "cid:" + the Content-ID in lower case (the first part of a
  // key wins).
  MappaImmagini Incorporati;
  std::vector<VelAllegato> Allegati;  // in message order; Indice is what DatiAllegato takes
  std::optional<VelInvito> Invito;
  std::optional<VelSicurezza> Sicurezza;  // nothing for a message without OpenPGP or S/MIME
  std::vector<std::string> Avvisi;        // sender warnings, already worded (none when switched off)
  // Some sender check failed (failed authentication, an address in the name, ...): set whatever the
  // warnings setting, so that remote images never load by themselves for a forged trusted sender.
  bool MittenteDubbio = false;
  std::optional<VelDisiscrizione> Disiscrizione;
  std::optional<std::string> Gruppi;  // newsgroups a reply goes to (messages under "News")
  std::optional<std::string> MessageId;
  int32_t Id = 0;
  std::optional<WDataOra> Data;  // local time

  VelMessaggioVista();

  // The remote images downloaded for this view, by their address exactly as the HTML writes it.
  // Never null; the map handed out never changes (a download replaces it whole).
  std::shared_ptr<const MappaImmagini> ImmaginiRemote() const { return immagini_.load(); }
  void SostituisciImmaginiRemote(std::shared_ptr<const MappaImmagini> mappa) { immagini_.store(std::move(mappa)); }

  // The inline part a reference names: trimmed and lower-cased, looked up in Incorporati (so only a
  // "cid:" reference matches). Null when none; valid while this view lives.
  const std::string* Incorporato(std::string_view riferimento) const;
  // Incorporato, else the trimmed reference (case kept) among the remote images. The pointer keeps
  // the remote map it came from alive; for an inline part it is valid while this view lives.
  std::shared_ptr<const std::string> Immagine(std::string_view riferimento) const;

 private:
  std::atomic<std::shared_ptr<const MappaImmagini>> immagini_;
};

// A message opened for reading: the parsed message and the security verdict (nothing for a
// message without OpenPGP or S/MIME protection).
struct VelAperto {
  WMailMessage Messaggio;
  std::optional<VelSicurezza> Sicurezza;
};

// What ordering and counting a search hit needs: (has a date, its UTC ticks, id, read).
struct VelColonnaTrovata {
  bool ConData = false;
  int64_t Utc = 0;
  int32_t Id = 0;
  bool Letto = false;
};

// The result of a mail search.
struct VelEsitoRicerca {
  std::vector<RigaMessaggio> Righe;
  double Millisecondi = 0;
  std::optional<std::string> Errore;  // the parser's first problem
  bool Completa = true;               // every match is among Righe
  int32_t Trovati = 0;                // matches after every filter
};

// One message of a conversation across folders.
struct VelVoceConversazione {
  int32_t Id = 0;
  std::optional<WDataOra> Data;  // local
  std::string Da;
  std::string Oggetto;
  std::string Cartella;
  bool Letto = false;
  bool Corrente = false;  // the message whose conversation was asked for
  bool operator==(const VelVoceConversazione&) const = default;
};

// One attachment of the archive's attachment catalogue.
struct VelVoceAllegato {
  int32_t Id = 0;
  int32_t Indice = 0;
  std::string Nome;
  int64_t Byte = 0;
  std::string Impronta;  // the first 16 upper-case hexadecimal digits of the content's SHA-256
  std::optional<WDataOra> Data;
  std::string Da;
  std::string Oggetto;
  std::string Cartella;
  bool operator==(const VelVoceAllegato&) const = default;
};

// One of the largest messages.
struct VelMailGrande {
  int32_t Id = 0;
  int64_t Byte = 0;
  std::optional<WDataOra> Data;
  std::string Da;
  std::string Oggetto;
  std::string Cartella;
  bool operator==(const VelMailGrande&) const = default;
};

// A sender ranked by the space its messages take.
struct VelMittenteSpazio {
  std::string Indirizzo;
  std::string Nome;
  int32_t Mail = 0;
  int64_t Byte = 0;
  bool operator==(const VelMittenteSpazio&) const = default;
};

// The archive's messages and bytes, its largest messages and its heaviest senders, from one pass.
struct VelContiSpazio {
  int64_t Byte = 0;
  int32_t Mail = 0;
  std::vector<VelMailGrande> Grandi;
  std::vector<VelMittenteSpazio> Mittenti;
};

// An attachment stored in more than one message.
struct VelAllegatoDoppio {
  std::string Nome;
  int64_t Byte = 0;                  // one copy
  std::vector<int32_t> Mail;         // the distinct messages holding it, first seen first
  int64_t Spreco = 0;                // Byte x (messages - 1)
  bool operator==(const VelAllegatoDoppio&) const = default;
};

// Whether the main window offers to empty a folder, and as what.
enum class VelTipoSvuotabile : int32_t { Nessuna = 0, Cestino = 1, Indesiderata = 2 };

// One attachment of one message as the catalogue file keeps it.
struct VelVoceCatalogo {
  std::string Nome;
  std::string Impronta;
  int64_t Byte = 0;
  int32_t Indice = 0;
  bool operator==(const VelVoceCatalogo&) const = default;
};
