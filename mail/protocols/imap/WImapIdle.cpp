// IDLE (RFC 2177): wait on the selected folder for news, at most for a given time.

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "mail/protocols/imap/WImapClient.h"

namespace wimapidle_detail {

bool Numero(const WImapToken& t) {
  if (t.Tipo != WImapTipoToken::Atomo || t.Testo.empty() || t.Testo.size() > 10) return false;
  for (char c : t.Testo)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace wimapidle_detail

WImapEventoIdle WImapClient::EventoIdle(const WImapRisposta& r, std::string_view tag) {
  if (r.Tag == tag) return r.Stato() == "OK" ? WImapEventoIdle::Fine : WImapEventoIdle::FineConErrore;
  if (r.Tag != "*") return WImapEventoIdle::Altro;
  if (r.Stato() == "BYE") return WImapEventoIdle::Bye;
  // Only the numbered mailbox updates ("* 4 EXISTS") are news; a status text that happens to hold
  // one of the words ("* OK FETCH later") is not.
  if (r.Parti.size() >= 2 && wimapidle_detail::Numero(r.Parti[0])) {
    std::string parola = WAscii::Maiuscolo(r.Parti[1].Testo);
    if (parola == "EXISTS" || parola == "EXPUNGE" || parola == "FETCH" || parola == "RECENT")
      return WImapEventoIdle::Novita;
  }
  return WImapEventoIdle::Altro;
}

WImapFineIdle WImapClient::IdleAsync(std::chrono::milliseconds durata, std::stop_token st) {
  if (!HaCapacita("IDLE")) throw WImapException("il server non offre IDLE");
  Turno turno(*this, st);
  const auto& s = turno.Corrente();

  auto limite = [&] {
    s->connessione->ImpostaScadenza(WOrologioRete::now() + TempoLimite);
  };
  std::string tag = NuovoTag();
  WImapFineIdle esito = WImapFineIdle::Scaduto;
  // After the continuation, a time-out is a time-out, not a cancellation.
  bool senzaToken = false;
  try {
    limite();
    ScriviRigaAsync(*s, tag + " IDLE", st, true);
    // A server may report updates before its continuation (mail that came since the last
    // command): they are judged like those during the wait, and news among them ends the wait
    // as soon as it has begun.
    bool novitaPrima = false;
    for (;;) {
      WImapRisposta prima = LeggiRispostaAsync(*s, st);
      if (prima.Tag == "+") break;
      const WImapEventoIdle evento = EventoIdle(prima, tag);
      if (evento == WImapEventoIdle::Bye) {
        Chiudi();
        throw WImapException(WTranslate::T("ImapConnessioneChiusa", "il server ha chiuso la connessione"), prima.Riga);
      }
      if (evento == WImapEventoIdle::Novita) novitaPrima = true;
      if (evento == WImapEventoIdle::Altro && prima.Tag != "*") {
        // Another command's completion: out of step.
        Chiudi();
        throw WImapException("IDLE rifiutato", prima.Riga);
      }
      if (evento == WImapEventoIdle::Fine || evento == WImapEventoIdle::FineConErrore)
        throw WImapException("IDLE rifiutato", prima.Riga);
    }

    // The wait itself has no time limit: the duration ends it. Once a response starts to arrive,
    // reading it is bounded by TempoLimite like any exchange, and a stop in the middle of it closes
    // the connection (the rest of the response would reach the next command).
    senzaToken = true;
    const auto fine = WOrologioRete::now() + durata;
    bool finito = false;
    if (novitaPrima) esito = WImapFineIdle::Novita;
    while (!novitaPrima) {
      // Checked before every response, not only when the stream falls quiet: a server that never
      // stops sending must not hold the wait past its duration or past a stop.
      if (st.stop_requested()) {
        esito = WImapFineIdle::Annullato;
        break;
      }
      if (WOrologioRete::now() >= fine) {
        esito = WImapFineIdle::Scaduto;
        break;
      }
      s->connessione->ImpostaScadenza(std::nullopt);
      if (s->lettore->InAttesa() == 0 && !s->connessione->AttendiLeggibile(st, fine)) {
        esito = st.stop_requested() ? WImapFineIdle::Annullato : WImapFineIdle::Scaduto;
        break;
      }
      limite();
      // Each response is looked at and dropped: a long flood holds one response at a time.
      WImapRisposta r = LeggiRispostaAsync(*s, st);
      const WImapEventoIdle evento = EventoIdle(r, tag);
      if (evento == WImapEventoIdle::Bye) {
        Chiudi();
        throw WImapException(WTranslate::T("ImapConnessioneChiusa", "il server ha chiuso la connessione"), r.Riga);
      }
      if (evento == WImapEventoIdle::FineConErrore) throw WImapException("IDLE terminato con errore", r.Riga);
      if (evento == WImapEventoIdle::Fine) {
        // The server ended the IDLE on its own: nothing left to end with DONE.
        finito = true;
        break;
      }
      if (evento == WImapEventoIdle::Novita) {
        esito = WImapFineIdle::Novita;
        break;
      }
    }
    if (!finito) {
      // DONE and its completion are not reached by the caller's cancellation; TempoLimite bounds
      // them, whatever the server sends meanwhile.
      limite();
      ScriviRigaAsync(*s, "DONE", {}, true);
      for (;;) {
        WImapRisposta r = LeggiRispostaAsync(*s, {});
        const WImapEventoIdle evento = EventoIdle(r, tag);
        if (evento == WImapEventoIdle::Fine) break;
        if (evento == WImapEventoIdle::FineConErrore) throw WImapException("IDLE terminato con errore", r.Riga);
        if (evento == WImapEventoIdle::Bye) {
          Chiudi();
          throw WImapException(WTranslate::T("ImapConnessioneChiusa", "il server ha chiuso la connessione"), r.Riga);
        }
      }
    }
  } catch (const WImapException&) {
    throw;
  } catch (...) {
    Fallimento(st, !senzaToken);
  }
  return esito;
}
