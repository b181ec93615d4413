#pragma once
// What the chat services share: the connection state of an account, the chat source the chat view
// sees, the splitting of chat keys, and one account's connection loop (connect, sign in, follow,
// reconnect with growing waits).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/base/WAttesa.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WEvento.h"
#include "groupware/chat/VelChatRighe.h"

// The connection state of one chat account (every service uses it).
struct VelStatoIrc {
  bool Collegato = false;
  std::string Nick;                      // the name the account is connected under; "" when not
  std::optional<std::string> Problema;  // the failure that ended the last attempt
  bool operator==(const VelStatoIrc&) const = default;
};

// A chat source as the chat view sees it. Keys are "<Prefisso><account>|<conversation>".
class IVelFonteChat {
 public:
  virtual ~IVelFonteChat() = default;
  // Raised (on the raising thread) when chats, messages, counters or states may have changed.
  virtual WEvento<>& Cambiato() = 0;
  virtual const std::string& Prefisso() const = 0;
  // One row per conversation of every account.
  virtual std::vector<VelChat> ComeChat() = 0;
  // The conversation's last messages (at most 500), oldest first.
  virtual std::vector<VelMessaggioChat> Messaggi(const std::string& chiave) = 0;
  virtual bool SegnaLetta(const std::string& chiave) = 0;
  // Sends a text; none on success, else the text to show. Blocks: call it from a background job.
  virtual std::optional<std::string> ScriviAsync(const std::string& chiave, const std::string& testo,
                                                 std::stop_token st) = 0;
  virtual void Dispose() = 0;
};

struct VelChiaveChat {
  // Splits "<prefisso><account>|<conversation>": false when the key does not begin with the prefix
  // or holds no "|" after it. The conversation may hold further "|".
  [[nodiscard]] static bool Dividi(std::string_view prefisso, std::string_view chiave, std::string& account,
                                   std::string& conversazione);
  // The waits of the connection loop: 5 s after a first failure, doubled each time up to 120 s.
  static std::chrono::seconds Prossima(std::chrono::seconds attesa);
};

// One account's connection loop on a thread of its own. TClient is the protocol client; the loop
// owns the client of the current attempt and hands it out while it is signed in.
//
// Every failure of an attempt (whatever its kind) is caught: it becomes the state's problem, is
// logged as "<Etichetta>: scollegato (<kind>), nuovo tentativo tra <n> s", and the loop waits and
// tries again. Only the stop and a failure that Definitivo calls final (a sign-in the server no
// longer accepts) end the loop; the latter keeps its problem in the state and is logged as
// "<Etichetta>: scollegato (<kind>), serve un nuovo accesso".
template <class TClient>
class VelCollegamentoChat {
 public:
  struct Passi {
    std::string Etichetta;  // "IRC <host>", "XMPP <address>" ...
    // Connects and signs in under the token; the client is disposed by the loop afterwards.
    std::function<std::shared_ptr<TClient>(std::stop_token)> Apri;
    std::function<std::string(TClient&)> NomeCollegato;
    // The log text after "<Etichetta>: " once signed in; unset: "collegato come <NomeCollegato>".
    std::function<std::string(TClient&)> EtichettaCollegato;
    // After each sign-in: joins the saved channels or rooms.
    std::function<void(TClient&, std::stop_token)> Entra;
    // Reads one message and handles it; fails when the connection ends.
    std::function<void(TClient&, std::stop_token)> Ricevi;
    // Sends the goodbye (QUIT, the stream's end) without closing: the server answers by closing,
    // which ends the loop's read. No cancellation: Ferma bounds it.
    std::function<void(TClient&)> Congeda;
    std::function<void(TClient&)> Chiudi;
    std::function<void()> Cambiato;
    // The state's problem for a failure; unset: the failure's message.
    std::function<std::string(const WErrore&)> Problema;
    // True for a failure that no new attempt can mend; unset: none is.
    std::function<bool(const WErrore&)> Definitivo;
    std::function<void(const std::string&)> Log;
    // Waits the given time unless stopped; false when stopped.
    std::function<bool(std::stop_token, std::chrono::seconds)> Attendi;
    std::chrono::seconds PrimaAttesa{5};
  };

  explicit VelCollegamentoChat(Passi passi) : passi_(std::move(passi)) {}
  ~VelCollegamentoChat() { Ferma(); }
  VelCollegamentoChat(const VelCollegamentoChat&) = delete;
  VelCollegamentoChat& operator=(const VelCollegamentoChat&) = delete;

  void Parti() {
    thread_ = std::jthread([this](std::stop_token st) { Giro(st); });
  }

  // Stops the loop. A signed-in client first says goodbye and the loop waits, up to 2 s, for the
  // server to close the connection; then the stop ends whatever is left.
  void Ferma() {
    if (!thread_.joinable()) return;
    std::shared_ptr<TClient> client = Client();
    if (client && passi_.Congeda) {
      congedo_.store(true);
      std::thread congedo([client, this] {
        try {
          passi_.Congeda(*client);
        } catch (...) {
        }
      });
      bool finito = finito_.Attendi(std::stop_token{}, std::chrono::seconds(2));
      thread_.request_stop();
      if (!finito) passi_.Chiudi(*client);
      congedo.join();
    }
    thread_.request_stop();
    thread_.join();
  }

  VelStatoIrc Stato() const {
    std::lock_guard lk(m_);
    return stato_;
  }
  // The client while signed in, else null.
  std::shared_ptr<TClient> Client() const {
    std::lock_guard lk(m_);
    return stato_.Collegato ? client_ : nullptr;
  }

 private:
  void Imposta(VelStatoIrc s, std::shared_ptr<TClient> client) {
    std::lock_guard lk(m_);
    stato_ = std::move(s);
    client_ = std::move(client);
  }

  void Giro(std::stop_token st) {
    std::chrono::seconds attesa = passi_.PrimaAttesa;
    while (!st.stop_requested()) {
      std::shared_ptr<TClient> client;
      try {
        client = passi_.Apri(st);
        Imposta({true, passi_.NomeCollegato(*client), std::nullopt}, client);
        passi_.Log(passi_.Etichetta + ": " +
                   (passi_.EtichettaCollegato ? passi_.EtichettaCollegato(*client)
                                              : "collegato come " + passi_.NomeCollegato(*client)));
        attesa = passi_.PrimaAttesa;
        passi_.Entra(*client, st);
        passi_.Cambiato();
        for (;;) passi_.Ricevi(*client, st);
      } catch (...) {
        if (client) passi_.Chiudi(*client);
        if (st.stop_requested() || congedo_.load()) break;
        auto e = WErrore::Da(std::current_exception());
        std::string problema = !e ? std::string("errore sconosciuto")
                               : passi_.Problema ? passi_.Problema(*e)
                                                 : e->Messaggio();
        const bool definitivo = e && passi_.Definitivo && passi_.Definitivo(*e);
        Imposta({false, "", problema}, nullptr);
        passi_.Log(passi_.Etichetta + ": scollegato (" + (e ? e->NomeTipo() : "errore") + "), " +
                   (definitivo ? std::string("serve un nuovo accesso")
                               : "nuovo tentativo tra " + std::to_string(attesa.count()) + " s"));
        try {
          passi_.Cambiato();
        } catch (...) {
        }
        if (definitivo) {
          finito_.Imposta();
          return;
        }
      }
      if (client) passi_.Chiudi(*client);
      if (!passi_.Attendi(st, attesa)) break;
      attesa = VelChiaveChat::Prossima(attesa);
    }
    Imposta({}, nullptr);
    finito_.Imposta();
  }

  Passi passi_;
  mutable std::mutex m_;
  VelStatoIrc stato_;
  std::shared_ptr<TClient> client_;
  std::atomic<bool> congedo_{false};
  WSegnale finito_;
  std::jthread thread_;
};
