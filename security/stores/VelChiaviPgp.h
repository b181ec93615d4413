#pragma once
// The user's OpenPGP key ring: own keys (secret keys, armoured and protected, in the secret store with
// their pass phrase), public keys imported by the user and public keys learnt from Autocrypt headers
// (armoured ".asc" files with a ".json" origin beside them in the ring's folder). `Cambiate` is raised
// after every change.
//
// Beyond the plain rules:
// - a pass phrase the user typed (importing an own key) is never stored: the key is re-protected under
//   a random pass phrase, as the keys made here are;
// - Autocrypt headers are learnt only from messages newer than the last one seen from that address
//   (dates kept in "autocrypt.visti"), so that opening an old message never brings back an old key;
// - caches are immutable snapshots, and the read-change-write updates of the files are serialised.
//
// Thread-safe.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/app/IVelSegreti.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordChiavi.h"
#include "security/pgp/WPgp.h"
#include "security/stores/VelViste.h"

class VelChiaviPgp {
 public:
  using Lista = std::shared_ptr<const WPgpChiavi>;

  // `cartella`: "openpgp" under the configuration folder. No file is touched.
  VelChiaviPgp(std::filesystem::path cartella, IVelSegreti& segreti);
  VelChiaviPgp(const VelChiaviPgp&) = delete;
  VelChiaviPgp& operator=(const VelChiaviPgp&) = delete;

  WEvento<> Cambiate;

  std::vector<std::string> LeggiProprie() const;
  void ScriviProprie(const std::vector<std::string>& impronte) const;
  void Cambiato();

  Lista Mie();
  Lista Note();

  VelChiaveVista Crea(std::string_view nome, std::string_view indirizzo);
  // Stores an own key (unlocked) protected under `passphrase`.
  void SalvaPropria(const std::shared_ptr<WPgpChiave>& chiave, std::string_view passphrase);
  // Imports every key of a file; nothing on success, else the text to show.
  [[nodiscard]] std::optional<std::string> Importa(const std::filesystem::path& percorso,
                                                   std::optional<std::string_view> passphrase);
  bool ContieneSegrete(const std::filesystem::path& percorso) const;
  void SalvaPubblica(const WPgpChiave& chiave, VelOrigineChiave origine);
  [[nodiscard]] bool SalvaPubblica(std::string_view impronta, const std::filesystem::path& percorso);
  VelOrigineChiavePgp OrigineDi(std::string_view impronta) const;
  // Learns a key from a received Autocrypt header. `quando`: the message's date (UTC ticks).
  void DaAutocrypt(std::optional<std::string_view> intestazione, std::optional<std::string_view> mittente,
                   int64_t quando);

  std::vector<VelChiaveVista> Elenco();
  static VelChiaveVista Vista(const WPgpChiave& chiave, bool propria, VelOrigineChiave origine);
  std::shared_ptr<WPgpChiave> MiaPer(std::string_view indirizzo);
  std::shared_ptr<WPgpChiave> Di(std::string_view indirizzo);
  bool HaChiaveDi(std::string_view indirizzo) { return Di(indirizzo) != nullptr; }

  [[nodiscard]] std::optional<std::string> EsportaPubblica(std::string_view impronta);
  [[nodiscard]] std::optional<std::string> EsportaSegreta(std::string_view impronta, std::string_view nuova);
  [[nodiscard]] bool SalvaCopia(std::string_view impronta, std::string_view nuova, const std::filesystem::path& percorso);
  void Elimina(std::string_view impronta);

 private:
  std::filesystem::path Proprie() const { return cartella_ / "proprie.json"; }
  std::filesystem::path Visti() const { return cartella_ / "autocrypt.visti"; }
  void CreaCartella() const;
  // The single key stored under "pgp-" + impronta (locked), with its pass phrase; nothing when absent.
  std::optional<std::pair<std::shared_ptr<WPgpChiave>, std::string>> LeggiSegreto(std::string_view impronta);

  std::filesystem::path cartella_;
  IVelSegreti& segreti_;
  std::recursive_mutex cache_;
  Lista mie_;
  Lista note_;
  std::recursive_mutex scrittura_;
};
