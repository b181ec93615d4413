// Engine family: invitations (the contract is in the header).

#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelPostaInviti.h"

#include "engine/posta/IVelViciniInviti.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WUtf16.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/store/WMailStore.h"

namespace velpostainviti_detail {

// Returns empty when the attachment's content cannot be read as an invitation, so callers treat a
// broken file as no invitation at all.
std::optional<WCalInvito> Analizza(const WMailAllegato& parte) {
  const std::string testo(parte.Dati.begin(), parte.Dati.end());
  try {
    return WCalInvito::Analizza(WUtf16::Ripulisci(testo));
  } catch (const WErrore& e) {
    // These four kinds mean bad content. Any other failure is rethrown and reaches the caller.
    if (e.Tipo() == WTipoErrore::DatiNonValidi || e.Tipo() == WTipoErrore::Formato ||
        e.Tipo() == WTipoErrore::Argomento || e.Tipo() == WTipoErrore::FuoriIntervallo)
      return std::nullopt;
    throw;
  }
}

}  // namespace velpostainviti_detail

namespace vpinv = velpostainviti_detail;

VelPostaInviti::VelPostaInviti(WMailStore& archivio, const WOrologio& orologio, IVelViciniInviti& vicini)
    : archivio_(archivio), orologio_(orologio), vicini_(vicini) {}

// The first match wins, by media type or by file name, so an .ics attached under a generic type is
// still found. The result is an index into Allegati and holds only for this same message.
std::optional<int32_t> VelPostaInviti::AllegatoCalendario(const WMailMessage& messaggio) {
  for (size_t i = 0; i < messaggio.Allegati.size(); ++i) {
    const auto& a = messaggio.Allegati[i];
    // The length test runs first because size() - 4 is unsigned and would wrap on a shorter name.
    // "a.ics" has 5 characters, so the last four, from position 1, are compared.
    const bool ics = a.Nome.size() > 3 && WAscii::Uguali(std::string_view(a.Nome).substr(a.Nome.size() - 4), ".ics");
    if (WAscii::Uguali(a.TipoMedia, "text/calendar") || ics) return static_cast<int32_t>(i);
  }
  return std::nullopt;
}

// The message comes from the caller; id serves only to find its folder, and so the user's account,
// and to name the mail in the log. Without a record or an account the invitation is still
// described, just without the user's address and status.
std::optional<VelInvito> VelPostaInviti::InvitoDi(int32_t id, const WMailMessage& messaggio) {
  const auto indice = AllegatoCalendario(messaggio);
  if (!indice) return std::nullopt;
  auto invito = vpinv::Analizza(messaggio.Allegati[static_cast<size_t>(*indice)]);
  // PUBLISH announces an event without asking for an answer, so it does not count as an
  // invitation.
  if (!invito || invito->Metodo == "PUBLISH") return std::nullopt;
  std::optional<std::string> mio;
  if (auto record = archivio_.Tabella().Trova(id))
    if (auto account = vicini_.AccountPer(record->Cartella)) mio = account->Indirizzo;
  std::optional<std::string> stato;
  if (auto cal = vicini_.Calendario(); cal && mio) stato = cal->MioStato(invito->Evento().Uid, *mio);
  try {
    // An invitation can parse and still be refused here; that is logged and ends as no invitation.
    return invito->Descrivi(*indice, mio, stato);
  } catch (const WArgomentoNonValido& e) {
    WLog::Log("invito della mail " + std::to_string(id) + " illeggibile: " + e.Messaggio());
    return std::nullopt;
  }
}

// An unknown id throws, while a missing invitation or account comes back as an error result. The
// calendar takes the answer before the reply is sent, and nothing here takes it back if sending
// fails.
VelRisultatoInvio VelPostaInviti::RispondiInvitoAsync(int32_t id, const std::string& risposta, std::stop_token st) {
  const auto record = archivio_.Tabella().Trova(id);
  if (!record) throw WNonTrovato("mail " + std::to_string(id));
  const WMailMessage m = vicini_.Apri(id);
  const auto descritto = InvitoDi(id, m);
  if (!descritto)
    return {VelEsitoInvio::Errore, WTranslate::T("NessunInvito", "Nessun invito in questo messaggio."), std::nullopt,
            std::nullopt};
  // InvitoDi gives only a description; the calendar and the reply need the whole parsed
  // invitation, so the same attachment is parsed again.
  auto invito = vpinv::Analizza(m.Allegati.at(static_cast<size_t>(descritto->Allegato)));
  if (!invito)
    return {VelEsitoInvio::Errore, WTranslate::T("NessunInvito", "Nessun invito in questo messaggio."), std::nullopt,
            std::nullopt};
  const std::shared_ptr<const VelAccount> account = vicini_.AccountDelMessaggio(record->Cartella, m);
  if (!account)
    return {VelEsitoInvio::Errore,
            WTranslate::T("NessunAccountRisposta", "Nessun account con cui rispondere."), std::nullopt,
            std::nullopt};
  // Without a calendar this step is skipped and the reply still goes out.
  if (auto cal = vicini_.Calendario()) cal->ApplicaInvito(*invito, account->Indirizzo, risposta);
  const WCalEvento& evento = invito->Evento();
  // With no organiser address there is nobody to answer: the result is Inviato although no mail
  // leaves.
  if (!evento.Organizzatore || evento.Organizzatore->Email.empty())
    return {VelEsitoInvio::Inviato, WTranslate::T("EventoAggiornato", "Evento aggiornato nel calendario."),
            std::nullopt, std::nullopt};

  std::string parola, testo;
  if (risposta == "ACCEPTED") {
    parola = WTranslate::T("InvitoAccettatoOggetto", "Accettato");
    testo = WTranslate::T("InvitoAccettatoTesto", "{0} ha accettato l'invito «{1}».");
  } else if (risposta == "TENTATIVE") {
    parola = WTranslate::T("InvitoForseOggetto", "Forse");
    testo = WTranslate::T("InvitoForseTesto", "{0} ha risposto forse all'invito «{1}».");
  } else {
    // Any value other than ACCEPTED and TENTATIVE is worded as a refusal, while risposta itself
    // goes unchanged to the calendar and the ICS reply.
    parola = WTranslate::T("InvitoRifiutatoOggetto", "Rifiutato");
    testo = WTranslate::T("InvitoRifiutatoTesto", "{0} ha rifiutato l'invito «{1}».");
  }
  const std::string nome = account->Nome.empty() ? account->Indirizzo : account->Nome;
  VelBozza b;
  b.AccountId = account->Id;
  b.A = WMailComposer::IndirizzoLeggibile(WMailAddress{evento.Organizzatore->Nome, evento.Organizzatore->Email});
  // For Anna accepting "Riunione" the subject is "Accettato: Riunione" and the body "Anna ha
  // accettato l'invito «Riunione».".
  b.Oggetto = parola + ": " + evento.Titolo;
  b.Testo = Testi::F(testo, nome, evento.Titolo);
  b.CalendarioIcs = WCalInvito::Risposta(*invito, account->Indirizzo,
                                         account->Nome.empty() ? std::nullopt : std::optional(account->Nome), risposta,
                                         orologio_.UtcTicks());
  b.CalendarioMetodo = "REPLY";
  b.InRispostaA = m.MessageId;
  return vicini_.InviaAsync(b, st);
}

VelEsitoAnnullamento VelPostaInviti::TogliInvitoAnnullato(int32_t id) {
  const auto cal = vicini_.Calendario();
  if (!cal) return VelEsitoAnnullamento::Nessuno;
  const WMailMessage m = vicini_.Apri(id);
  const auto descritto = InvitoDi(id, m);
  if (!descritto || descritto->Metodo != "CANCEL") return VelEsitoAnnullamento::Nessuno;
  auto invito = vpinv::Analizza(m.Allegati.at(static_cast<size_t>(descritto->Allegato)));
  if (!invito) return VelEsitoAnnullamento::Nessuno;
  const std::string uid = invito->Evento().Uid;
  // The organiser is taken from the event already in the calendar, because the sender and the
  // attachment's organiser both arrive with the message and could name anyone.
  const auto organizzatore = cal->OrganizzatoreDi(uid);
  if (!organizzatore || organizzatore->empty()) {
    WLog::Log("annullamento di " + uid + " non applicato: nessuna riunione con organizzatore nel calendario");
    return VelEsitoAnnullamento::Nessuno;
  }
  const std::string mittente = m.Da ? vellettura_testo::Minuscolo(m.Da->Indirizzo) : std::string();
  const auto& suo = invito->Evento().Organizzatore;
  // Sender and attachment must both match the stored organiser, ignoring case. If Anna organised
  // the meeting, a mail from Bruno is refused even when its attachment names Anna; a missing
  // sender or organiser is refused too.
  if (mittente.empty() || !vellettura_testo::UgualiSenzaMaiuscole(mittente, *organizzatore) || !suo ||
      !vellettura_testo::UgualiSenzaMaiuscole(suo->Email, *organizzatore)) {
    WLog::Log("annullamento di " + uid + " ignorato: il mittente non è l'organizzatore della riunione");
    vicini_.Notifica(WTranslate::T("AnnullamentoNonDallOrganizzatore",
                           "L'annullamento non viene dall'organizzatore della riunione: l'evento resta nel "
                           "calendario."));
    return VelEsitoAnnullamento::NonOrganizzatore;
  }
  cal->ApplicaAnnullamento(*invito, descritto->MioIndirizzo.value_or(""), mittente);
  return VelEsitoAnnullamento::Applicato;
}
