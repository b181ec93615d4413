#pragma once
// Engine family: folders.
// Owns the folder tree of the main window (accounts, their folders with counts and the Sent and
// Drafts marks, the local archives), the message rows of a folder, the folder names' rules and
// protected folders, and the folder commands (create, rename, delete: on the server first, then in
// the archive under the synchronisation gate), with the cache of each folder directory's name and
// server mark (reused while the directory's state file keeps its stamp).
// Lock: one of its own, the folder information cache's, held only to read or store an entry, never
// across the archive, a neighbour or an event.
// Core parts used: the archive (the record table's columns, folder directories, the offline action
// log), the PostaCambiata event (raised with no lock held) and the synchronisation gate; its
// neighbours (accounts and problems, special folders, snooze, row texts, the server operation and
// the queued actions, the JMAP and Graph folder commands, the pass) through IVelViciniCartelle.

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "engine/posta/VelCartellaVista.h"
#include "engine/posta/VelCartelleSpeciali.h"
#include "foundation/base/WEvento.h"
#include "foundation/schema/VelRecordStato.h"

class IVelViciniCartelle;
class VelCancello;
class WMailStore;

class VelPostaCartelle {
 public:
  // The parts of the engine's core the family uses; each must outlive it.
  struct Nucleo {
    WMailStore& Archivio;
    WEvento<>& PostaCambiata;
    VelCancello& SemaforoGiro;
  };
  VelPostaCartelle(Nucleo nucleo, IVelViciniCartelle& vicini);
  VelPostaCartelle(const VelPostaCartelle&) = delete;
  VelPostaCartelle& operator=(const VelPostaCartelle&) = delete;

  // The name and server mark of a folder directory (cached).
  VelInfoCartellaNodo InfoNodo(const std::filesystem::path& cartella);

  // Folder tree and message rows.
  std::vector<VelCartellaVista> Cartelle();
  static int32_t NonLetteInArrivo(const VelCartellaVista& riga);
  static bool UsoDiUscita(const std::optional<std::string>& uso);
  // The rows of a folder, newest first (a message without date last).
  std::vector<RigaMessaggio> Messaggi(const std::string& cartella);
  // The same rows made from the table's columns alone (SoloColonne: no record decoded).
  std::vector<RigaMessaggio> MessaggiDalleColonne(const std::string& cartella);
  // The same rows in their compact form (16 bytes a row, no texts), built in one vector.
  std::vector<RigaColonne> ColonneCartella(const std::string& cartella);
  // Reads the texts of the rows still SoloColonne, in one pass in ascending ids. Safe from any thread.
  void CompletaRighe(std::span<RigaMessaggio> righe);

  // The text refusing a (trimmed) folder name, or nothing.
  static std::optional<std::string> NomeNonValido(std::string_view nome);
  // The same, also refusing the server's hierarchy delimiter and the names "." and "..".
  static std::optional<std::string> NomeNonValido(std::string_view nome, const std::optional<std::string>& delimitatore);
  // An account root, a folder with a server special-use mark, or the server's INBOX.
  bool CartellaProtetta(const std::string& percorso);
  std::optional<std::string> CreaCartellaAsync(const std::string& genitore, const std::string& nome, std::stop_token st);
  std::optional<std::string> RinominaCartellaAsync(const std::string& percorso, const std::string& nome,
                                                   std::stop_token st);
  std::optional<std::string> EliminaCartellaAsync(const std::string& percorso, std::stop_token st);

 private:
  Nucleo n_;
  IVelViciniCartelle& vicini_;
  struct InfoMemo {
    VelInfoCartellaNodo Info;
    int64_t Tick = 0;
  };
  std::mutex infoM_;
  std::map<std::string, InfoMemo> info_;
};
