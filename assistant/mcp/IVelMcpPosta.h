#pragma once
// The mail engine as the assistant server uses it: the few reading, composing and sending calls of
// VelPosta that the tools need. The application hands in VelMcpPostaReale over its one engine; tests
// and the fuzz target hand in engines of their own. Every member may be called from any thread and
// relies on the engine's own locking.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelCartellaVista.h"
#include "engine/posta/VelInvio.h"
#include "engine/posta/VelLettura.h"
#include "foundation/schema/VelRecordAccount.h"
#include "foundation/schema/VelRecordStato.h"
#include "foundation/schema/VelRecordUscita.h"

class VelPosta;

class IVelMcpPosta {
 public:
  virtual ~IVelMcpPosta() = default;
  // The folder tree: one root per account, then the local archives.
  virtual std::vector<VelCartellaVista> Cartelle() = 0;
  // The rows of a folder, newest first.
  virtual std::vector<RigaMessaggio> Messaggi(const std::string& cartella) = 0;
  virtual VelEsitoRicerca Cerca(std::string_view testo, int32_t quante, std::stop_token st) = 0;
  // The opened message; WNonTrovato when the archive does not hold the id.
  virtual std::shared_ptr<VelMessaggioVista> Leggi(int32_t id) = 0;
  // The reply draft (recipients, "Re: " subject, quote, signature, threading); WNonTrovato when the
  // archive does not hold the id.
  virtual VelBozza Rispondi(int32_t id, bool tutti) = 0;
  // A new draft on the first enabled account, with its signature block.
  virtual VelBozza NuovaBozza() = 0;
  // A snapshot of the accounts in list order.
  virtual std::vector<std::shared_ptr<const VelAccount>> Account() = 0;
  // Nothing on success, else the user's text.
  virtual std::optional<std::string> SalvaBozzaAsync(VelBozza& bozza, std::stop_token st) = 0;
  virtual VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st) = 0;
};

// The application's engine. The engine must outlive this object.
class VelMcpPostaReale final : public IVelMcpPosta {
 public:
  explicit VelMcpPostaReale(VelPosta& posta) : posta_(posta) {}
  std::vector<VelCartellaVista> Cartelle() override;
  std::vector<RigaMessaggio> Messaggi(const std::string& cartella) override;
  VelEsitoRicerca Cerca(std::string_view testo, int32_t quante, std::stop_token st) override;
  std::shared_ptr<VelMessaggioVista> Leggi(int32_t id) override;
  VelBozza Rispondi(int32_t id, bool tutti) override;
  VelBozza NuovaBozza() override;
  std::vector<std::shared_ptr<const VelAccount>> Account() override;
  std::optional<std::string> SalvaBozzaAsync(VelBozza& bozza, std::stop_token st) override;
  VelRisultatoInvio InviaAsync(VelBozza& bozza, std::stop_token st) override;

 private:
  VelPosta& posta_;
};
