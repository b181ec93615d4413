// IDLE (RFC 2177): wait on the selected folder for news, at most for a given time.

#include "foundation/base/WAscii.h"
#include "mail/protocols/imap/WImapClient.h"

WImapFineIdle WImapClient::IdleAsync(std::chrono::milliseconds durata, std::stop_token st) {
  if (!HaCapacita("IDLE")) throw WImapException("il server non offre IDLE");
  Turno turno(*this, st);
  const auto& s = turno.Corrente();

  auto limite = [&] {
    s->connessione->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  };
  std::string tag = NuovoTag();
  WImapFineIdle esito = WImapFineIdle::Scaduto;
  // After the continuation, reads run without the caller's token: a time-out there is a time-out.
  bool senzaToken = false;
  try {
    limite();
    ScriviRigaAsync(*s, tag + " IDLE", st, true);
    WImapRisposta prima = LeggiRispostaAsync(*s, st);
    if (prima.Tag != "+") {
      // Untagged data before the continuation: the completion is still to come; out of step.
      if (prima.Tag != tag) Chiudi();
      throw WImapException("IDLE rifiutato", prima.Riga);
    }

    // The wait itself has no time limit: the duration ends it. Once a response starts to arrive,
    // reading it is bounded by TempoLimite like any exchange.
    senzaToken = true;
    auto fine = WOrologioRete::now() + durata;
    bool finito = false;
    for (;;) {
      s->connessione->ImpostaScadenza(std::nullopt);
      if (s->lettore->InAttesa() == 0 && !s->connessione->AttendiLeggibile(st, fine)) {
        esito = st.stop_requested() ? WImapFineIdle::Annullato : WImapFineIdle::Scaduto;
        break;
      }
      limite();
      WImapRisposta r = LeggiRispostaAsync(*s, {});
      if (r.Stato() == "BYE") {
        Chiudi();
        throw WImapException("il server ha chiuso la connessione", r.Riga);
      }
      if (r.Tag == tag) {
        // The server ended the IDLE on its own: nothing left to end with DONE.
        if (r.Stato() != "OK") throw WImapException("IDLE terminato con errore", r.Riga);
        finito = true;
        break;
      }
      if (r.Parti.size() >= 2) {
        std::string parola = WAscii::Maiuscolo(r.Parti[1].Testo);
        if (parola == "EXISTS" || parola == "EXPUNGE" || parola == "FETCH" || parola == "RECENT") {
          esito = WImapFineIdle::Novita;
          break;
        }
      }
    }
    if (!finito) {
      // DONE and its completion are not reached by the caller's cancellation.
      limite();
      ScriviRigaAsync(*s, "DONE", {}, true);
      for (;;) {
        WImapRisposta r = LeggiRispostaAsync(*s, {});
        if (r.Tag != tag) continue;
        if (r.Stato() != "OK") throw WImapException("IDLE terminato con errore", r.Riga);
        break;
      }
    }
  } catch (const WImapException&) {
    throw;
  } catch (...) {
    Fallimento(st, !senzaToken);
  }
  return esito;
}
