// Engine family: IDLE listening (the contract is in the header).
//
// Threads. Every listener runs on a thread of its own (a VelAttivitaLunga), so that its blocking
// socket never holds a loop of the job runner. A listener honours its token in every wait; the
// only waits that do not follow it are the end of an IDLE (DONE) and the LOGOUT, which are bounded
// by the command time limit. FermaAscolto gives the listeners 5 seconds to end by themselves, then
// closes their connections, which ends those waits at once, and joins them: no listener outlives
// the engine. The passes started on news run on threads of their own as well and are joined when
// the engine is disposed.

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "engine/core/VelAttivitaLunga.h"
#include "engine/posta/IVelViciniAscolto.h"
#include "engine/posta/VelPostaAscolto.h"
#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WTempo.h"
#include "foundation/base/WLog.h"
#include "mail/protocols/imap/WImapClient.h"

namespace velpostaidle_detail {

constexpr std::chrono::milliseconds kPausaIniziale = std::chrono::seconds(15);
constexpr std::chrono::milliseconds kAttesaFermata = std::chrono::seconds(5);

// The listening connection only ever sees a capability list, the EXAMINE of INBOX and the updates
// of an IDLE: much tighter limits than a download's keep a hostile server's lines small.
WImapLimiti LimitiAscolto() {
  WImapLimiti l;
  l.RigaMassima = 1024 * 1024;
  l.LetteraleMassimo = 1024 * 1024;
  l.RispostaMassima = 4 * 1024 * 1024;
  l.StrutturaMassima = 16 * 1024 * 1024;
  l.ComandoMassimo = 16 * 1024 * 1024;
  return l;
}

// A stop source with a stop state of its own, made here and returned rather than declared where it
// is used: GCC 12 at -Og takes libstdc++'s default constructor, which hands the new object by
// reference to its state's constructor, for a read of the uninitialised local.
std::stop_source NuovaSorgente() { return std::stop_source(); }

}  // namespace velpostaidle_detail

struct VelPostaAscolto::Ascolti {
  // Stopped by FermaAscolto: every listener of the group ends.
  std::stop_source AnnullamentoAscolto;
  // Stopped when the 5 seconds have passed: the listeners' connections are closed.
  std::stop_source Chiusura;
  std::mutex M;
  std::condition_variable Finito;
  int32_t Attivi = 0;  // under M
  std::vector<std::unique_ptr<VelAttivitaLunga>> Compiti;
};

struct VelPostaAscolto::GiriAscolto {
  bool Chiuso = false;
  std::vector<std::unique_ptr<VelAttivitaLunga>> Giri;
};

// ---------------------------------------------------------------------------------------------
// Starting and stopping

VelPostaAscolto::VelPostaAscolto(Nucleo nucleo, IVelViciniAscolto& vicini) : n_(nucleo), vicini_(vicini) {}

void VelPostaAscolto::AvviaAscolto() {
  // The snapshot is taken before the listening lock: no two engine locks are held together.
  const std::vector<std::shared_ptr<const VelAccount>> elenco = vicini_.Account();
  std::lock_guard op(ascoltoM_);
  FermaAscoltoSottoLock();
  if (ascoltoChiuso_) return;
  auto gruppo = std::make_shared<Ascolti>();
  Ascolti* g = gruppo.get();  // the group outlives its threads: FermaAscolto joins them first
  for (const auto& account : elenco) {
    if (!account->Attivo || account->Protocollo != VelProtocollo::Imap) continue;
    {
      std::lock_guard lk(g->M);
      ++g->Attivi;
    }
    ++ascoltiAttivi_;
    g->Compiti.push_back(std::make_unique<VelAttivitaLunga>(
        "idle " + account->Indirizzo, [this, g, account](std::stop_token proprio) {
          struct Fine {
            VelPostaAscolto* posta;
            Ascolti* g;
            ~Fine() {
              --posta->ascoltiAttivi_;
              {
                std::lock_guard lk(g->M);
                --g->Attivi;
              }
              g->Finito.notify_all();
            }
          } fine{this, g};
          // The listener stops with the group or with its own thread.
          std::stop_source unito = velpostaidle_detail::NuovaSorgente();
          std::stop_callback daGruppo(g->AnnullamentoAscolto.get_token(), [&unito] { unito.request_stop(); });
          std::stop_callback daFilo(proprio, [&unito] { unito.request_stop(); });
          Ascolta(*account, unito.get_token(), g->Chiusura.get_token());
        }));
  }
  ascolti_ = std::move(gruppo);
}

void VelPostaAscolto::FermaAscolto() {
  std::lock_guard op(ascoltoM_);
  FermaAscoltoSottoLock();
}

void VelPostaAscolto::FermaAscoltoSottoLock() {
  std::shared_ptr<Ascolti> g = std::exchange(ascolti_, nullptr);
  if (!g) return;
  g->AnnullamentoAscolto.request_stop();
  int32_t restanti = 0;
  {
    std::unique_lock lk(g->M);
    g->Finito.wait_for(lk, velpostaidle_detail::kAttesaFermata, [&] { return g->Attivi == 0; });
    restanti = g->Attivi;
  }
  if (restanti > 0)
    WLog::Log("ascolto IDLE: " + std::to_string(restanti) + " in attesa dopo 5 s, chiudo le loro connessioni");
  // Whoever is still in a wait that the token does not reach (the end of an IDLE, a LOGOUT) is
  // woken by its connection closing; then every thread is joined.
  g->Chiusura.request_stop();
  for (auto& c : g->Compiti) c->Ferma();
}

size_t VelPostaAscolto::AscoltiInCorso() const { return static_cast<size_t>(std::max(ascoltiAttivi_.load(), 0)); }

// At disposal: the listeners, then the passes they started (their token stops), joined.
void VelPostaAscolto::Chiudi() {
  {
    std::lock_guard op(ascoltoM_);
    ascoltoChiuso_ = true;
    FermaAscoltoSottoLock();
  }
  std::shared_ptr<GiriAscolto> giri;
  {
    std::lock_guard lk(giriAscoltoM_);
    if (!giriAscolto_) giriAscolto_ = std::make_shared<GiriAscolto>();
    giriAscolto_->Chiuso = true;
    giri = giriAscolto_;
  }
  // No new pass is added once Chiuso is set, so the list is stable here.
  for (auto& g : giri->Giri) g->RichiediArresto();
  for (auto& g : giri->Giri) g->Ferma();
}

// ---------------------------------------------------------------------------------------------
// The passes started on news

void VelPostaAscolto::AvviaGiroDaAscolto() {
  std::lock_guard lk(giriAscoltoM_);
  if (!giriAscolto_) giriAscolto_ = std::make_shared<GiriAscolto>();
  if (giriAscolto_->Chiuso) return;
  auto& giri = giriAscolto_->Giri;
  // Passes that have ended are let go here, so the list holds only those still running.
  std::erase_if(giri, [](const std::unique_ptr<VelAttivitaLunga>& g) { return g->Finita(); });
  giri.push_back(
      std::make_unique<VelAttivitaLunga>("giro da IDLE", [this](std::stop_token st) { vicini_.GiroAsync(st); }));
}

// ---------------------------------------------------------------------------------------------
// One listener

void VelPostaAscolto::AscoltaAsync(const VelAccount& account, std::stop_token st) { Ascolta(account, st, {}); }

void VelPostaAscolto::Ascolta(const VelAccount& account, std::stop_token st, std::stop_token chiusura) {
  using velpostaidle_detail::kPausaIniziale;
  std::chrono::milliseconds pausa = kPausaIniziale;
  while (!st.stop_requested()) {
    const std::optional<std::string> segreto = n_.Segreti.Leggi(account.ChiaveSegreto());
    if (!segreto) return;
    auto client = vicini_.NuovoClient(account);
    client->Limiti = velpostaidle_detail::LimitiAscolto();
    std::chrono::steady_clock::time_point fino;
    {
      // Declared after the client, so it is gone before the client is.
      std::stop_callback chiudi(chiusura, [&client] { client->Chiudi(); });
      try {
        client->ConnettiAsync(account.ServerImap, account.PortaImap, account.Sicurezza, st);
        vicini_.AutenticaAsync(*client, account, *segreto, st);
        if (!client->HaCapacita("IDLE")) {
          WLog::Log(account.Indirizzo + ": il server non offre IDLE, resta il controllo periodico");
          client->LogoutAsync({});
          return;
        }
        client->SelezionaAsync("INBOX", true, st);
        WLog::Log(account.Indirizzo + ": in ascolto della Posta in arrivo (IDLE)");
        pausa = kPausaIniziale;
        bool avanti = true;
        while (avanti && !st.stop_requested()) {
          switch (client->IdleAsync(n_.CicloIdle, st)) {
            case WImapFineIdle::Novita:
              n_.NovitaDalServer.Solleva(account.Indirizzo);
              AvviaGiroDaAscolto();
              break;
            case WImapFineIdle::Scaduto:
              break;
            case WImapFineIdle::Annullato:
              avanti = false;
              break;
          }
        }
        client->LogoutAsync({});
        fino = n_.Orologio.Monotono() + pausa;
      } catch (const WErrore& e) {
        // After a stop every failure is the stop's doing (a closed connection included).
        if (st.stop_requested()) return;
        if (!vicini_.ErroreDiRete(e)) throw;
        // The pause is counted from here, before the line that announces it.
        fino = n_.Orologio.Monotono() + pausa;
        WLog::Log(account.Indirizzo + ": ascolto interrotto (" + e.NomeTipo() + "), nuovo tentativo tra " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(pausa).count()) + " s");
      }
    }
    client->Chiudi();
    if (!n_.Orologio.Attendi(fino, st)) return;
    pausa = std::min(pausa * 2, n_.AttesaMassimaAscolto);
  }
}
