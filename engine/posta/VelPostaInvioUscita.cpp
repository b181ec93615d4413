// Engine family: sending and the outbox (the contract is in the header). This file: the outbox.
// "<archive>/.wmail/uscita" holds one pair per waiting message, "<base>.eml" (the bytes
// as they will go) and "<base>.json" (its delivery record). The ".eml" is written before the ".json",
// each atomically and synced, and only ".json" files are listed, so a pair is never seen half made.
//
// Crash safety of a delivery: once connected and signed in, right before the first command of the
// transaction (MAIL FROM, the JMAP submission, the Graph send), a marker "<base>.invio" is written
// (synced); it goes once the outcome is recorded. A send that dies before it never reached a
// server as a message and is simply tried again. A marker found by a later pass means that
// the process died while the server may already have taken the message: the pair is then neither
// sent again automatically nor dropped, but held ("<base>.interrotto") with a notice, until the user
// sends it now or withdraws it. A pair the server refused for good waits for the user likewise.

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <vector>

#include "engine/posta/VelPostaInvio.h"

#include "engine/posta/IVelViciniInvio.h"
#include "engine/posta/VelAutoConfig.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WFileAtomico.h"
#include "foundation/base/WIsola.h"
#include "foundation/base/WLog.h"
#include "mail/model/WMailComposer.h"
#include "mail/model/WMailMessage.h"
#include "mail/protocols/smtp/WSmtpClient.h"
#include "mail/store/WMailStore.h"
#include "net/conn/WConnessione.h"

namespace velpostauscita_detail {

std::string PercheNonPartita(const WErrore& e, const VelAccount* account);

constexpr const char* kMarcaInvio = ".invio";
constexpr const char* kMarcaInterrotto = ".interrotto";

std::filesystem::path Con(const std::filesystem::path& json, const char* estensione) {
  auto p = json;
  p.replace_extension(estensione);
  return p;
}

void Togli(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

bool Esiste(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// The record files of the outbox, sorted by path (queuing order).
std::vector<std::filesystem::path> Record(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> r;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), fine; !ec && it != fine; it.increment(ec))
    if (it->path().extension() == ".json" && it->is_regular_file(ec)) r.push_back(it->path());
  std::sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return a.native() < b.native(); });
  return r;
}

bool CodaValida(std::string_view coda) {
  if (coda.size() != 26 || coda[17] != '-') return false;
  for (size_t i = 0; i < coda.size(); ++i) {
    if (i == 17) continue;
    const char c = coda[i];
    const bool cifra = c >= '0' && c <= '9';
    if (i < 17 ? !cifra : !(cifra || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string Unisci(const std::vector<std::string>& v) {
  std::string r;
  for (const auto& s : v) {
    if (!r.empty()) r += ", ";
    r += s;
  }
  return r;
}

// The notice of a pair held because the server may already have it.
std::string TestoInterrotta(const std::string& oggetto) {
  return Testi::F(WTranslate::T("UscitaInterrotta",
                                "L'invio di un messaggio in uscita si è interrotto e il server potrebbe averlo già "
                                "ricevuto: controlla la Posta inviata, poi invialo di nuovo o ritiralo ({0})."),
                  velisola::Isola(oggetto));
}

// The account an item names, for the user: its stored sender address, else its id; isolated, so
// that a Latin address keeps its order inside an Arabic sentence.
std::string NomeAccount(const VelInUscita& voce, const VelAccount* account) {
  if (account && !account->Indirizzo.empty()) return velisola::Isola(account->Indirizzo);
  return velisola::Isola(voce.Mittente.empty() ? voce.AccountId : voce.Mittente);
}

}  // namespace velpostauscita_detail

namespace vpu = velpostauscita_detail;

std::optional<std::string> VelPostaInvio::Ferma(const VelInUscita& voce, bool perStato) {
  const auto account = vicini_.AccountDaId(voce.AccountId);
  if (account && account->Attivo) return std::nullopt;
  const std::string nome = vpu::NomeAccount(voce, account.get());
  if (!account)
    return Testi::F(perStato ? WTranslate::T("UscitaFermaSenzaAccount",
                                             "Un messaggio in uscita non può partire: l'account {0} non c'è più. Aprilo "
                                             "dalla Posta in uscita con \"Modifica…\" per scegliere un altro account, "
                                             "oppure eliminalo.")
                             : WTranslate::T("UscitaSenzaAccount",
                                             "Non può partire: l'account {0} non c'è più. Aprilo con \"Modifica…\" per "
                                             "scegliere un altro account, oppure eliminalo."),
                    nome);
  return Testi::F(perStato ? WTranslate::T("UscitaFermaAccountSpento",
                                           "Un messaggio in uscita non può partire: l'account {0} è disattivato. "
                                           "Riattivalo nelle impostazioni, oppure apri il messaggio dalla Posta in "
                                           "uscita con \"Modifica…\" per scegliere un altro account.")
                           : WTranslate::T("UscitaAccountSpento",
                                           "Non può partire: l'account {0} è disattivato. Riattivalo nelle impostazioni, "
                                           "oppure aprilo con \"Modifica…\" per scegliere un altro account."),
                  nome);
}

std::optional<std::string> VelPostaInvio::PrimoFermo() {
  for (const auto& json : vpu::Record(CartellaUscita()))
    if (auto voce = LeggiVoce(json); voce && vpu::Esiste(vpu::Con(json, ".eml")))
      if (auto f = Ferma(*voce, true)) return f;
  return std::nullopt;
}

void VelPostaInvio::DiciFermo(const std::optional<std::string>& guasto, const std::optional<std::string>& fermo,
                              bool inviati) {
  bool detto;
  {
    std::lock_guard lk(fermoM_);
    detto = fermoDetto_.has_value();
    if (fermo && !guasto && fermoDetto_ != fermo)
      WLog::Log("posta in uscita ferma: " + velisola::SenzaDirezioni(*fermo));
    fermoDetto_ = guasto ? std::nullopt : fermo;
  }
  if (guasto)
    vicini_.SegnaProblemaInvio(guasto);
  else if (fermo)
    vicini_.SegnaProblemaInvio(fermo);
  else if (inviati || detto)
    vicini_.SegnaProblemaInvio(std::nullopt);
}

// Why a message could not leave over the network, in the interface language: the connection
// layer's own texts are for the log.
std::string velpostauscita_detail::PercheNonPartita(const WErrore& e, const VelAccount* account) {
  if (e.Tipo() == WTipoErrore::TempoScaduto) return WTranslate::T("ServerNonRisponde", "Il server non risponde.");
  const bool tls = dynamic_cast<const WErroreTls*>(&e) != nullptr;
  if ((tls || (e.Tipo() == WTipoErrore::Rete && !dynamic_cast<const WErroreCertificato*>(&e))) && account &&
      account->Protocollo != VelProtocollo::Jmap && account->Protocollo != VelProtocollo::Graph) {
    std::string host = account->ServerSmtp;
    if (host.empty()) host = VelAutoConfig::Indovina(account->Indirizzo).ServerSmtp;
    if (!host.empty() && tls)
      return Testi::F(WTranslate::T("TlsNonRiuscita", "Connessione sicura con {0} non riuscita: controlla la porta e la "
                                                      "sicurezza (SSL/TLS o STARTTLS)."),
                      host);
    if (!host.empty()) return Testi::F(WTranslate::T("ServerNonRaggiungibile", "Server {0} non raggiungibile."), host);
  }
  return e.Messaggio();
}

std::filesystem::path VelPostaInvio::CartellaUscita() const {
  return n_.Archivio.Radice() / WMailStore::CartellaDati / "uscita";
}

int32_t VelPostaInvio::InUscita() const { return static_cast<int32_t>(vpu::Record(CartellaUscita()).size()); }

int32_t VelPostaInvio::InUscitaDi(const std::string& idAccount) const {
  int32_t n = 0;
  for (const auto& json : vpu::Record(CartellaUscita()))
    if (auto voce = LeggiVoce(json); voce && voce->AccountId == idAccount) ++n;
  return n;
}

std::string VelPostaInvio::MettiInUscita(const VelInUscita& voce, const std::string& dati, bool trattenuta) {
  const auto dir = CartellaUscita();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
  }
  const std::string base = VelUscitaFile::NuovaRadice(n_.Orologio.UtcTicks());
  WFileAtomico::ScriviByte(dir / (base + ".eml"), dati);
  if (n_.DopoEmlUscita) n_.DopoEmlUscita(dir / (base + ".eml"));
  if (trattenuta) WFileAtomico::ScriviByte(dir / (base + vpu::kMarcaInterrotto), std::string_view());
  VelUscitaFile::Scrivi(dir / (base + ".json"), voce);
  n_.PostaCambiata.Solleva();
  return base;
}

void VelPostaInvio::TogliDaUscita(const std::string& coda) {
  const auto json = CartellaUscita() / (coda + ".json");
  vpu::Togli(json);
  vpu::Togli(vpu::Con(json, ".eml"));
  vpu::Togli(vpu::Con(json, vpu::kMarcaInterrotto));
  n_.PostaCambiata.Solleva();
}

void VelPostaInvio::LiberaInUscita(const std::string& coda) {
  vpu::Togli(CartellaUscita() / (coda + vpu::kMarcaInterrotto));
}

std::optional<VelInUscita> VelPostaInvio::LeggiVoce(const std::filesystem::path& percorso) {
  return VelUscitaFile::Leggi(percorso);
}

int32_t VelPostaInvio::InviaInUscitaAsync(std::stop_token st, bool soloProgrammati) {
  std::error_code ec;
  if (!std::filesystem::is_directory(CartellaUscita(), ec)) return 0;
  if (st.stop_requested()) throw WAnnullato("operazione annullata");
  if (!n_.CancelloUscita.Prova()) return 0;
  VelSospensione gate(n_.CancelloUscita);
  return GiroUscita(soloProgrammati, std::nullopt, st);
}

int32_t VelPostaInvio::GiroUscitaAsync(bool soloProgrammati, std::stop_token st) {
  return GiroUscita(soloProgrammati, std::nullopt, st);
}

int32_t VelPostaInvio::GiroUscita(bool soloProgrammati, const std::optional<std::string>& sbloccata, std::stop_token st) {
  int32_t inviati = 0;
  std::set<std::string> fermi;  // accounts whose server could not be reached in this pass
  // Bcc copies whose message was still queued when they came up: looked at again once the others
  // have been through, so that a message and its copies leave in one pass.
  std::vector<std::filesystem::path> rimandate;
  std::optional<std::string> guasto;  // the last delivery failure of this pass
  std::optional<std::string> fermo;   // the first item whose account is gone or switched off
  // Messages that left with some recipients refused: said after the pass's summary, so the last
  // word of the pass names the addresses that will not get them.
  std::vector<std::string> parziali;
  auto tratta = [&](const std::filesystem::path& json, bool ultimaVolta) {
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    const auto eml = vpu::Con(json, ".eml");
    const std::string base = json.stem().string();
    auto voce = LeggiVoce(json);
    if (!voce || !vpu::Esiste(eml)) return;
    // Due or not, it cannot go: said every pass until the user takes it back or its account returns.
    if (auto f = Ferma(*voce, true)) {
      if (!fermo) fermo = std::move(f);
      return;
    }
    if (fermi.contains(voce->AccountId)) return;
    const int64_t adesso = n_.Orologio.UtcTicks();
    bool dovuta = voce->NonPrima ? adesso >= voce->NonPrima->AUtc().Ticks : !soloProgrammati;
    if (voce->CopiaDi) {
      // A copy never leaves before its message; once that has gone, the copy follows at once.
      if (vpu::CodaValida(*voce->CopiaDi) && vpu::Esiste(CartellaUscita() / (*voce->CopiaDi + ".json"))) {
        if (!ultimaVolta) rimandate.push_back(json);
        return;
      }
      dovuta = voce->NonPrima.has_value() || !soloProgrammati;
    }
    if (!dovuta) return;
    const bool scelta = sbloccata && *sbloccata == base;
    const auto marcaInvio = vpu::Con(json, vpu::kMarcaInvio);
    const auto marcaInterrotto = vpu::Con(json, vpu::kMarcaInterrotto);
    if (!scelta) {
      if (vpu::Esiste(marcaInvio)) {
        WFileAtomico::Rinomina(marcaInvio, marcaInterrotto);
        vicini_.Notifica(vpu::TestoInterrotta(voce->Oggetto));
        return;
      }
      if (vpu::Esiste(marcaInterrotto) || voce->Tentativi > 0) return;
    } else {
      vpu::Togli(marcaInterrotto);
    }
    auto letti = WFileAtomico::LeggiByte(eml);
    if (!letti) return;
    std::string dati = std::move(*letti);
    if (voce->Programmato) dati = WMailComposer::CambiaData(dati, WDataOraOffset::LocaleDaUtc(adesso));
    auto segna = [&] { WFileAtomico::ScriviByte(marcaInvio, std::string_view()); };
    auto consegnata = [&] {
      vpu::Togli(json);
      vpu::Togli(eml);
      vpu::Togli(marcaInvio);
      ++inviati;
    };
    try {
      SpedisciAsync(*voce, dati, st, segna);
      consegnata();
    } catch (const WSmtpIncompleto& e) {
      // The others' item first: a process killed in between leaves this one held, not lost.
      parziali.push_back(AccodaRimasti(*voce, dati, e));
      consegnata();
    } catch (const WSmtpParziale& e) {
      consegnata();
      parziali.push_back(veltestiposta::InviatoMaRifiutati(e.Rifiutati()));
    } catch (const VelInvioIncerto&) {
      // The server may have it: held for the user, never sent again by itself.
      WFileAtomico::Rinomina(marcaInvio, marcaInterrotto);
      fermi.insert(voce->AccountId);
      guasto = vpu::TestoInterrotta(voce->Oggetto);
      vicini_.Notifica(*guasto);
    } catch (const WErrore& e) {
      const auto* smtp = dynamic_cast<const WSmtpException*>(&e);
      if (smtp && smtp->Permanente()) {
        voce->Tentativi += 1;
        VelUscitaFile::Scrivi(json, *voce);
        vpu::Togli(marcaInvio);
        guasto = Testi::F(Testi::UscitaRifiutato(), e.Messaggio());
        vicini_.Notifica(*guasto);
        return;
      }
      vpu::Togli(marcaInvio);
      if (e.Tipo() == WTipoErrore::Annullato && st.stop_requested()) throw;
      fermi.insert(voce->AccountId);
      if (ErroreDiRete(e, st)) {
        if (voce->NonPrima) {
          voce->NonPrima.reset();
          VelUscitaFile::Scrivi(json, *voce);
        }
        WLog::Log(std::string("invio rimandato, messaggio nella Posta in uscita: ") + e.NomeTipo() + ": " +
                  e.Messaggio());
        guasto = Testi::F(WTranslate::T("InvioRimandato", "Invio non riuscito, il messaggio resta nella Posta in uscita: {0}"),
                          vpu::PercheNonPartita(e, vicini_.AccountDaId(voce->AccountId).get()));
        return;
      }
      // Another failure of this account (a JMAP or Graph refusal, say) holds back only its own pairs.
      guasto = Testi::F(Testi::UscitaRifiutato(), e.Messaggio());
      vicini_.Notifica(*guasto);
    }
  };
  for (const auto& json : vpu::Record(CartellaUscita())) tratta(json, false);
  for (const auto& json : rimandate) tratta(json, true);
  DiciFermo(guasto, fermo, inviati > 0);
  if (inviati > 0) {
    const std::string testo =
        inviati == 1 ? WTranslate::T("InviatoUscita", "Inviato il messaggio in uscita")
                     : WTranslate::P("InviatiUscita", inviati, "Inviato {0} messaggio in uscita", "Inviati {0} messaggi in uscita", Testi::N0(inviati));
    vicini_.Notifica(testo);
    for (const auto& p : parziali) vicini_.Notifica(p);
    n_.PostaCambiata.Solleva();
  }
  return inviati;
}

std::string VelPostaInvio::Leggibile(const WMailAddress& indirizzo) {
  return indirizzo.Nome.empty() ? indirizzo.Indirizzo : indirizzo.Nome;
}

int VelPostaInvio::PrimaAPartire(const VelVoceUscita& a, const VelVoceUscita& b) {
  if (!a.Quando && !b.Quando) return a.Coda < b.Coda ? -1 : (a.Coda == b.Coda ? 0 : 1);
  if (!a.Quando) return -1;
  if (!b.Quando) return 1;
  return a.Quando->Ticks < b.Quando->Ticks ? -1 : (a.Quando->Ticks == b.Quando->Ticks ? 0 : 1);
}

std::vector<VelVoceUscita> VelPostaInvio::VociInUscita() {
  std::vector<VelVoceUscita> r;
  for (const auto& json : vpu::Record(CartellaUscita())) {
    auto voce = LeggiVoce(json);
    if (!voce) continue;
    VelVoceUscita v;
    v.Coda = json.stem().string();
    v.Oggetto = voce->Oggetto;
    if (voce->Bozza) {
      for (const auto& a : WMailAddress::Elenco(voce->Bozza->A + "," + voce->Bozza->Cc))
        v.Destinatari.push_back(Leggibile(a));
    } else {
      v.Destinatari = voce->Destinatari;
    }
    if (voce->NonPrima) v.Quando = voce->NonPrima->ALocale();
    v.Tentativi = voce->Tentativi;
    v.Ferma = Ferma(*voce, false);
    // A sending marker while no pass runs is one a killed process left: the next pass holds it.
    v.Trattenuta = vpu::Esiste(vpu::Con(json, vpu::kMarcaInterrotto)) ||
                   (vpu::Esiste(vpu::Con(json, vpu::kMarcaInvio)) && n_.CancelloUscita.Libero());
    r.push_back(std::move(v));
  }
  std::stable_sort(r.begin(), r.end(), [](const auto& a, const auto& b) { return PrimaAPartire(a, b) < 0; });
  return r;
}

VelBozza VelPostaInvio::BozzaDa(const VelInUscita& voce, const std::filesystem::path& percorsoEml) {
  VelBozza b;
  b.AccountId = voce.AccountId;
  b.Oggetto = voce.Oggetto;
  b.Risposta = voce.Risposta;
  b.Inoltro = voce.Inoltro;
  std::optional<std::string> byte;
  try {
    byte = WFileAtomico::LeggiByte(percorsoEml);
  } catch (const WErrore&) {
  }
  if (!byte) {
    b.A = vpu::Unisci(voce.Destinatari);
    return b;
  }
  const WMailMessage m = WMailMessage::Analizza(*byte);
  b.A = veltestiposta::Leggibili(m.A);
  b.Cc = veltestiposta::Leggibili(m.Cc);
  // As an opened stored draft: line feeds only, without the last one the message added.
  b.Testo = veltestiposta::SoloLf(m.TestoPerIndice());
  if (b.Testo.ends_with('\n')) b.Testo.pop_back();
  b.InRispostaA = m.InRispostaA;
  b.Riferimenti = m.Riferimenti;
  // A copy for some of the message's recipients only (the others have it): the draft goes back to
  // those alone, so that sending it again reaches nobody twice.
  if (voce.CopiaDi) {
    b.A = vpu::Unisci(voce.Destinatari);
    b.Cc.clear();
  }
  return b;
}

std::optional<VelBozza> VelPostaInvio::Ritira(const std::string& coda, std::stop_token st) {
  if (!vpu::CodaValida(coda)) return std::nullopt;
  n_.CancelloUscita.Attendi(st);
  VelSospensione gate(n_.CancelloUscita);
  const auto json = CartellaUscita() / (coda + ".json");
  auto voce = LeggiVoce(json);
  if (!voce) return std::nullopt;
  const auto eml = vpu::Con(json, ".eml");
  VelBozza bozza = voce->Bozza ? *voce->Bozza : BozzaDa(*voce, eml);
  auto togliCoppia = [](const std::filesystem::path& j) {
    vpu::Togli(j);
    vpu::Togli(vpu::Con(j, ".eml"));
    vpu::Togli(vpu::Con(j, vpu::kMarcaInvio));
    vpu::Togli(vpu::Con(j, vpu::kMarcaInterrotto));
  };
  // The separate Bcc copies of the message go with it.
  for (const auto& altra : vpu::Record(CartellaUscita()))
    if (auto v = LeggiVoce(altra); v && v->CopiaDi == coda) togliCoppia(altra);
  togliCoppia(json);
  bool detto;
  {
    std::lock_guard lk(fermoM_);
    detto = fermoDetto_.has_value();
  }
  // The send problem it caused goes with it, or names the next item that cannot leave.
  if (detto) DiciFermo(std::nullopt, PrimoFermo(), false);
  gate.Rilascia();
  n_.PostaCambiata.Solleva();
  return bozza;
}

int32_t VelPostaInvio::InviaOraAsync(const std::string& coda, std::stop_token st) {
  std::error_code ec;
  if (!std::filesystem::is_directory(CartellaUscita(), ec)) return 0;
  std::optional<std::string> scelta;
  {
    n_.CancelloUscita.Attendi(st);
    VelSospensione gate(n_.CancelloUscita);
    if (vpu::CodaValida(coda)) {
      const auto json = CartellaUscita() / (coda + ".json");
      if (auto voce = LeggiVoce(json)) {
        scelta = coda;
        if (voce->NonPrima) {
          voce->NonPrima = WDataOra::Utc(n_.Orologio.UtcTicks());
          VelUscitaFile::Scrivi(json, *voce);
        }
      }
    }
  }
  if (!n_.CancelloUscita.Prova()) return 0;
  VelSospensione gate(n_.CancelloUscita);
  return GiroUscita(false, scelta, st);
}
