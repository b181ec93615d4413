#pragma once
// The application's single instance: the lock of the archive folder under the name "Velastro". A
// second start asks the first to show its window ("mostra") and ends.

#include <filesystem>
#include <memory>

#include "foundation/base/WEvento.h"
#include "foundation/base/WIstanzaUnica.h"

class VelIstanza {
 public:
  // Takes the archive folder's lock, or returns null when another process holds it (that process
  // has then been asked to show itself, when it listens).
  [[nodiscard]] static std::unique_ptr<VelIstanza> Prendi(const std::filesystem::path& cartellaArchivio);
  [[nodiscard]] static std::unique_ptr<VelIstanza> Prendi(const std::filesystem::path& cartellaArchivio,
                                            const WIstanzaUnica::Tempi& tempi);

  ~VelIstanza();
  VelIstanza(const VelIstanza&) = delete;
  VelIstanza& operator=(const VelIstanza&) = delete;

  // Raised on the listener's thread for every message a second start sends, whatever its text; the
  // subscriber carries it over to the user-interface thread itself.
  WEvento<>& Mostra() { return *mostra_; }

  // Releases the lock. Idempotent.
  void Dispose();

 private:
  explicit VelIstanza(std::unique_ptr<WIstanzaUnica> guardia);
  std::unique_ptr<WIstanzaUnica> guardia_;
  // Shared with the guard's subscription, which may run on the listener after Dispose began.
  std::shared_ptr<WEvento<>> mostra_ = std::make_shared<WEvento<>>();
};
