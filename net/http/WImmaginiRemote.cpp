/*
 * Fetches the images of a message through WHttp, with a few workers claiming addresses from one
 * shared counter. Each address is normalised by Indirizzo, then UnaAsync sends a capped request
 * whose header callback turns down non-images before their body is read. A failure of one image
 * ends as an empty result, while the caller's stop, a closed object or an unexpected error is
 * thrown and stops the sibling workers. Calls on one object share the client, the options and the
 * stop source chiusura_.
 */
#include "net/http/WImmaginiRemote.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace wimmaginiremote_detail {

std::shared_ptr<WHttp> ClientPredefinito() {
  WHttp::Opzioni o;
  o.UserAgent = "Mozilla/5.0";
  o.TempoConnessione = std::chrono::seconds(8);
  return std::make_shared<WHttp>(o);
}

// A stop source that also stops when either of two tokens does.
class ArrestoCongiunto {
 public:
  // Both callbacks touch s_, so s_ must stay declared before them: it is built first and destroyed
  // last. A token that is already stopped runs its callback inside this constructor.
  ArrestoCongiunto(std::stop_token a, std::stop_token b)
      : a_(a, [this] { s_.request_stop(); }), b_(b, [this] { s_.request_stop(); }) {}
  std::stop_token Token() const { return s_.get_token(); }

 private:
  std::stop_source s_;
  std::stop_callback<std::function<void()>> a_;
  std::stop_callback<std::function<void()>> b_;
};

}  // namespace wimmaginiremote_detail

WImmaginiRemote::WImmaginiRemote() : WImmaginiRemote(Opzioni{}) {}

WImmaginiRemote::WImmaginiRemote(Opzioni opzioni) : opzioni_(std::move(opzioni)) {
  if (!opzioni_.Http) opzioni_.Http = wimmaginiremote_detail::ClientPredefinito();
  if (!opzioni_.Consenti) opzioni_.Consenti = &WHttp::IndirizzoPubblico;
}

WImmaginiRemote::~WImmaginiRemote() { Dispose(); }

// Only asks for the stop and does not wait: running calls still use the members, so they must have
// returned before the object is destroyed. The source is not replaced, so closing is final.
void WImmaginiRemote::Dispose() { chiusura_.request_stop(); }

std::optional<std::string> WImmaginiRemote::Indirizzo(std::string_view indirizzo) {
  std::string_view t = WAscii::Rifila(indirizzo);
  std::string url = t.size() >= 2 && t.substr(0, 2) == "//" ? "https:" + std::string(t) : std::string(t);
  if (!WUrl::OrigineDi(url)) return std::nullopt;
  // Nothing that would have to be escaped to make a request line of it.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  return url;
}

std::optional<std::string> WImmaginiRemote::UnaAsync(std::string_view indirizzo, std::stop_token st) {
  auto url = Indirizzo(indirizzo);
  if (!url) return std::nullopt;
  // Tested after the address, so an unusable address yields nothing even on a closed object.
  if (chiusura_.stop_requested()) throw WOperazioneNonValida("scaricamento delle immagini già chiuso");
  wimmaginiremote_detail::ArrestoCongiunto arresto(st, chiusura_.get_token());
  WHttpRichiesta r;
  r.Url = *url;
  r.Intestazioni = {{"Accept", "image/*"}};
  r.TempoLimite = opzioni_.TempoPerImmagine;
  r.MaxCorpo = MassimoByte;
  r.MaxRedirect = 5;
  r.Protocolli = "http,https";
  r.Consenti = opzioni_.Consenti;
  // Returning false makes Esegui come back with SenzaCorpo set, which ends as an empty result
  // below.
  r.PrimaDelCorpo = [](int stato, const WHttpIntestazioni& intestazioni) {
    if (stato < 200 || stato > 299) return false;
    std::string tipo;
    for (const auto& [n, v] : intestazioni)
      if (WAscii::Uguali(n, "Content-Type")) {
        tipo = std::string(WAscii::Rifila(std::string_view(v).substr(0, v.find(';'))));
        break;
      }
    if (tipo.size() < 6 || !WAscii::IniziaCon(tipo, "image/")) return false;
    for (const auto& [n, v] : intestazioni)
      if (WAscii::Uguali(n, "Content-Length")) {
        uint64_t lunghezza = 0;
        for (char c : WAscii::Rifila(v)) {
          if (c < '0' || c > '9') return true;  // unreadable: the body's own size decides
          // Leaves before the next multiplication, so a long number cannot overflow: "99999999999"
          // is given up at 9999999 and then refused. Exactly 5242880 is accepted.
          if (lunghezza > MassimoByte) break;
          lunghezza = lunghezza * 10 + static_cast<uint64_t>(c - '0');
        }
        if (lunghezza > MassimoByte) return false;
        break;
      }
    return true;
  };
  try {
    WHttpRisposta risposta = opzioni_.Http->Esegui(r, arresto.Token());
    if (risposta.SenzaCorpo || !risposta.Successo()) return std::nullopt;
    return std::move(risposta.Corpo);
  } catch (const WAnnullato&) {
    // The joined token does not tell who asked for the stop, so both sources are looked at, the
    // caller's first.
    if (st.stop_requested()) throw;
    if (chiusura_.stop_requested()) throw WOperazioneNonValida("scaricamento delle immagini già chiuso");
    return std::nullopt;
  } catch (const WTempoScaduto&) {
    return std::nullopt;
  } catch (const WHttpException&) {
    return std::nullopt;
  } catch (const WErrore& e) {
    if (e.Tipo() == WTipoErrore::IO || e.Tipo() == WTipoErrore::Rete) return std::nullopt;
    throw;
  }
}

std::map<std::string, std::string> WImmaginiRemote::ScaricaAsync(const std::vector<std::string>& indirizzi,
                                                                 std::stop_token st) {
  std::vector<std::string> scelti;
  std::set<std::string> visti;
  for (const auto& i : indirizzi) {
    if (scelti.size() == MassimoIndirizzi) break;
    // Repeats are dropped before they count towards the limit, but an unusable address does take
    // one of the places.
    if (visti.insert(i).second) scelti.push_back(i);
  }
  std::map<std::string, std::string> risultato;
  std::mutex m;
  std::exception_ptr errore;
  std::atomic<size_t> prossimo{0};
  std::stop_source fermaTutti;
  wimmaginiremote_detail::ArrestoCongiunto arresto(st, fermaTutti.get_token());
  auto lavoro = [&] {
    for (;;) {
      // Each index is handed to exactly one worker; running past the end is how a worker learns
      // that it is finished.
      const size_t i = prossimo.fetch_add(1);
      if (i >= scelti.size()) return;
      try {
        // Needed because UnaAsync returns nothing for an unusable address without looking at the
        // token.
        if (st.stop_requested()) throw WAnnullato("operazione annullata");
        auto immagine = UnaAsync(scelti[i], arresto.Token());
        if (immagine) {
          std::lock_guard lk(m);
          risultato[scelti[i]] = std::move(*immagine);
        }
      } catch (...) {
        std::lock_guard lk(m);
        if (!errore) errore = std::current_exception();
        fermaTutti.request_stop();
        return;
      }
    }
  };
  {
    // The jthreads join when this block ends, so errore and risultato can be read afterwards
    // without the lock.
    std::vector<std::jthread> fili;
    const size_t n = std::min<size_t>(Contemporanei, scelti.size());
    // Starts at 1 because the calling thread works too: ten addresses mean three threads plus the
    // caller, one address means no thread.
    for (size_t k = 1; k < n; ++k) fili.emplace_back(lavoro);
    if (n > 0) lavoro();
  }
  if (errore) {
    // A stop asked by a sibling's failure shows in the others as a cancellation: the first failure
    // is the one that counts, and the caller's own cancellation stays a cancellation.
    if (st.stop_requested()) throw WAnnullato("operazione annullata");
    std::rethrow_exception(errore);
  }
  return risultato;
}
