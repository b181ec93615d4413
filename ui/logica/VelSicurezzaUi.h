#pragma once
// The security section's rules without the toolkit: the line of an S/MIME certificate and of an
// OpenPGP key, the address proposed for a new own key, and the names proposed for exported keys.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "security/stores/VelViste.h"

struct VelSicurezzaUi {
  // "e-mail · " (when there is one), subject, " · ", issuer, " · ", "SCADUTO il" or "scade il", a
  // blank and the expiry as the culture's short date. `adesso`: local ticks.
  static std::string RigaCertificato(const VelCertificatoVista& c, int64_t adesso);
  static bool Scaduto(const WDataOra& scadenza, int64_t adesso);
  // The identity (the addresses joined by ", " when it is empty), how a correspondent's key came,
  // the expiry and " · REVOCATA".
  static std::string RigaChiave(const VelChiaveVista& k, int64_t adesso);
  // "impronta " and the readable fingerprint.
  static std::string RigaImpronta(const VelChiaveVista& k);
  // The address to select among the enabled accounts' addresses: the first that no own key covers,
  // else the first; none when there are none.
  static std::optional<size_t> IndirizzoProposto(const std::vector<std::string>& indirizzi,
                                                 const std::vector<VelChiaveVista>& chiavi);
  // The key's first address (its fingerprint when it has none) followed by `suffisso`, made safe
  // as a file name.
  static std::string NomeFile(const VelChiaveVista& k, const std::string& suffisso);
};
