#pragma once
// The application's self-update service: it checks the signed update list, decides whether a newer
// version exists and can be installed here, downloads or reuses this platform's package, unpacks it
// into the update cache and holds it as the update that is ready; on request it starts the new
// executable in installer mode. One service exists per process.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "foundation/base/WEvento.h"
#include "foundation/base/WVersione.h"

class WHttp;

enum class VelEsitoAggiornamento { Aggiornato = 0, Pronto = 1, SoloAvviso = 2, Errore = 3 };

struct VelControlloAggiornamenti {
  VelEsitoAggiornamento Esito = VelEsitoAggiornamento::Aggiornato;
  std::string Versione;   // the announced version; "" after a failure
  std::string Note;       // release notes in the requested language; "" when up to date or failed
  std::string Messaggio;  // the failure's message, only with Errore
  bool operator==(const VelControlloAggiornamenti&) const = default;
  std::string ToString() const;
};

struct VelAggiornamentoPronto {
  std::string Versione;
  std::string Note;
  std::string Eseguibile;     // the new executable inside the cache
  std::string NuovaCartella;  // the unpacked program folder inside the cache
  bool operator==(const VelAggiornamentoPronto&) const = default;
  std::string ToString() const;
};

class VelAggiornamenti {
 public:
  // `indirizzo` and `chiave` default to the build's update list address and public key.
  VelAggiornamenti(std::string cartellaCache, std::string_view versione, std::optional<std::string> indirizzo = {},
                   std::optional<std::string> chiave = {});

  [[nodiscard]] std::optional<VelAggiornamentoPronto> Pronto() const;
  // Raised on the checking thread when an update becomes ready.
  WEvento<const VelAggiornamentoPronto&> DiventatoPronto;

  static std::string NomeNelPacchetto() { return "Velastro"; }
  static std::string EseguibileIn(const std::string& cartella);
  [[nodiscard]] bool Installabile() const;
  std::unique_ptr<WHttp> NuovoHttp() const;
  VelControlloAggiornamenti ControllaAsync(std::string_view lingua, std::stop_token st = {});
  [[nodiscard]] bool AvviaInstallazione();
  void Pulisci();

  // "linux-" and the build's architecture ("x64", "arm64", ...).
  static std::string PiattaformaCorrente();
  // The folder of the running executable; nothing when it cannot be told.
  [[nodiscard]] static std::optional<std::string> CartellaProgrammaCorrente();
  // The build's list address ($VELASTRO_AGGIORNAMENTI when set and not empty) and public key.
  static std::string IndirizzoPredefinito();
  static std::string ChiavePredefinita();

  const std::string& Indirizzo() const { return indirizzo_; }
  const std::string& Piattaforma() const { return piattaforma_; }
  const std::optional<std::string>& CartellaProgramma() const { return cartellaProgramma_; }
  // For packagers' checks and tests: another platform name or program folder than the running one's.
  void ImpostaPiattaforma(std::string p) { piattaforma_ = std::move(p); }
  void ImpostaCartellaProgramma(std::optional<std::string> c) { cartellaProgramma_ = std::move(c); }
  // Each request's time limit (600 s).
  std::chrono::milliseconds TempoLimite{600000};

 private:
  std::string cache_;
  WVersione versione_;
  std::string indirizzo_;
  std::string chiave_;
  std::string piattaforma_;
  std::optional<std::string> cartellaProgramma_;
  mutable std::mutex m_;
  std::optional<VelAggiornamentoPronto> pronto_;
};
