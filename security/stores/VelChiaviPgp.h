#pragma once
// The user's OpenPGP key ring: own keys (secret keys, armoured and protected, in the secret store with
// their pass phrase), public keys imported by the user and public keys learnt from Autocrypt headers
// (armoured ".asc" files with a ".json" origin beside them in the ring's folder). `Cambiate` is raised
// after every change.
//
// Beyond the plain rules:
// - a pass phrase the user typed (importing an own key) is never stored: the key is re-protected under
//   a random pass phrase, as the keys made here are;
// - Autocrypt headers are learnt only from messages that arrived after the last one seen from that
//   address (arrival times kept in "autocrypt.visti"; never the Date header, which the sender
//   writes), so that opening an old message never brings back an old key;
// - a key learnt from Autocrypt is never replaced silently: a different key for that address is
//   kept aside ("<fingerprint>.cambiata", listed in "autocrypt.cambiate") until the user accepts or
//   refuses it, and is not used meanwhile;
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
  // What a received Autocrypt header did: nothing, a first key learnt for the address, or a key that
  // differs from the one in use (kept aside for the user; also when it had been kept aside before).
  enum class EsitoAutocrypt { Nulla, Imparata, Cambiata };
  // Learns a key from a received Autocrypt header. `arrivo`: when the message arrived (UTC ticks).
  EsitoAutocrypt DaAutocrypt(std::optional<std::string_view> intestazione, std::optional<std::string_view> mittente,
                             int64_t arrivo);
  // A key kept aside: the address (lower case), the fingerprints of the key in use and of the one
  // that came, and when the message bringing it arrived.
  struct Cambiata {
    std::string Indirizzo;
    std::string Prima;
    std::string Nuova;
    int64_t Arrivo = 0;
    bool operator==(const Cambiata&) const = default;
  };
  std::vector<Cambiata> DaConfermare() const;
  // The new key takes the old one's place (as learnt from Autocrypt); false when nothing is kept
  // aside for the address any more.
  bool AccettaCambiata(std::string_view indirizzo);
  // Drops the key kept aside; the one in use stays.
  void RifiutaCambiata(std::string_view indirizzo);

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
  std::filesystem::path FileCambiate() const { return cartella_ / "autocrypt.cambiate"; }
  void ScriviCambiate(const std::vector<Cambiata>& c) const;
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
