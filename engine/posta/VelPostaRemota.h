#pragma once
// The executor through which queued offline actions and folder commands reach a JMAP or Microsoft
// Graph server, and its two implementations.

#include <array>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "foundation/base/WErrore.h"
#include "mail/model/WMailFlags.h"

class WGraphPosta;
class WJmapClient;
struct WJmapEmail;

class IVelPostaRemota {
 public:
  virtual ~IVelPostaRemota() = default;
  // Protocol name for log lines.
  virtual std::string Nome() const = 0;
  virtual void SegnaAsync(const std::string& id, WMailFlags flag, bool metti, std::stop_token st) = 0;
  // The message's remote id after the move.
  virtual std::string SpostaAsync(const std::string& id, const std::string& cartellaId, std::stop_token st) = 0;
  virtual void EliminaAsync(const std::string& id, std::stop_token st) = 0;
  virtual void EtichetteAsync(const std::string& id, const std::string& etichetta, bool aggiungi,
                              const std::vector<std::string>& attuali, std::stop_token st) = 0;
  // The remote id of the new folder.
  virtual std::string CreaCartellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                        std::stop_token st) = 0;
  virtual void RinominaCartellaAsync(const std::string& id, const std::string& nome, std::stop_token st) = 0;
  virtual void EliminaCartellaAsync(const std::string& id, std::stop_token st) = 0;
  // True when the server refuses the action for good.
  virtual bool Scartata(const WErrore& errore) const = 0;
  // True when the server answered the request with a failure it may get over (a 5xx, a refusal of
  // this one message) rather than refusing the account's access: the action is tried again later.
  virtual bool Passeggera(const WErrore& errore) const = 0;
  // One cheap request, to tell a server that fails everything from one that fails a request.
  virtual void ProvaAsync(std::stop_token st) = 0;
};

// JMAP keywords and the archive flags they stand for, in the order flag changes are sent.
inline constexpr std::array<std::pair<const char*, WMailFlags>, 5> kParoleChiaveJmap{{
    {"$seen", WMailFlags::Letto},
    {"$flagged", WMailFlags::Contrassegnato},
    {"$answered", WMailFlags::Risposto},
    {"$forwarded", WMailFlags::Inoltrato},
    {"$draft", WMailFlags::Bozza},
}};

class VelGraphRemota : public IVelPostaRemota {
 public:
  explicit VelGraphRemota(WGraphPosta& client) : client_(client) {}
  std::string Nome() const override { return "Graph"; }
  void SegnaAsync(const std::string& id, WMailFlags flag, bool metti, std::stop_token st) override;
  std::string SpostaAsync(const std::string& id, const std::string& cartellaId, std::stop_token st) override;
  void EliminaAsync(const std::string& id, std::stop_token st) override;
  void EtichetteAsync(const std::string& id, const std::string& etichetta, bool aggiungi,
                      const std::vector<std::string>& attuali, std::stop_token st) override;
  std::string CreaCartellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                std::stop_token st) override;
  void RinominaCartellaAsync(const std::string& id, const std::string& nome, std::stop_token st) override;
  void EliminaCartellaAsync(const std::string& id, std::stop_token st) override;
  bool Scartata(const WErrore& errore) const override;
  bool Passeggera(const WErrore& errore) const override;
  void ProvaAsync(std::stop_token st) override;

 private:
  WGraphPosta& client_;
};

class VelJmapRemota : public IVelPostaRemota {
 public:
  explicit VelJmapRemota(WJmapClient& client) : client_(client) {}
  std::string Nome() const override { return "JMAP"; }
  void SegnaAsync(const std::string& id, WMailFlags flag, bool metti, std::stop_token st) override;
  std::string SpostaAsync(const std::string& id, const std::string& cartellaId, std::stop_token st) override;
  void EliminaAsync(const std::string& id, std::stop_token st) override;
  void EtichetteAsync(const std::string& id, const std::string& etichetta, bool aggiungi,
                      const std::vector<std::string>& attuali, std::stop_token st) override;
  std::string CreaCartellaAsync(const std::optional<std::string>& padreId, const std::string& nome,
                                std::stop_token st) override;
  void RinominaCartellaAsync(const std::string& id, const std::string& nome, std::stop_token st) override;
  void EliminaCartellaAsync(const std::string& id, std::stop_token st) override;
  bool Scartata(const WErrore& errore) const override;
  bool Passeggera(const WErrore& errore) const override;
  void ProvaAsync(std::stop_token st) override;

 private:
  WJmapClient& client_;
};
