#pragma once
// The messaging level of an Outlook data file: the folder tree, the folder that holds the user's
// mail, the messages of a folder, messages with recipients, attachments and embedded messages, and
// the map of named properties.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "import/pst/WPstHeap.h"

class WPstCartella {
 public:
  uint32_t Nid = 0;
  std::string Nome;
  std::string Classe;
  int32_t Conteggio = 0;
  WPstCartella* Padre = nullptr;  // null for the root
  std::vector<std::unique_ptr<WPstCartella>> Figli;

  // Names from the first level below the root down to this folder (empty for the root).
  std::vector<std::string> Percorso() const;
  // This folder, then every folder below it, depth first in child order.
  std::vector<const WPstCartella*> Tutte() const;
};

class WPstMessaggio;

class WPstAllegato {
 public:
  WPstMappa Proprieta;
  std::optional<WPstByte> Dati;               // the attachment's bytes, when binary
  std::unique_ptr<WPstMessaggio> Messaggio;   // the embedded message, when it is one
  // The long file name, else the short one, else the display name, else "".
  std::string Nome() const;
};

class WPstMessaggio {
 public:
  uint32_t Nid = 0;
  WPstMappa Proprieta;
  std::vector<std::map<uint16_t, WPstValore>> Destinatari;
  std::vector<WPstAllegato> Allegati;

  // The value of a property, or null.
  const WPstValore* operator[](uint16_t id) const;
  std::string Stringa(uint16_t id) const;
  int32_t Intero(uint16_t id) const;
  std::optional<WDataOra> Data(uint16_t id) const;
};

class WPstReader {
 public:
  // Limits that keep a hostile file from multiplying work through shared sub-trees.
  struct Limiti {
    int ProfonditaCartelle = 64;
    int ProfonditaIncorporati = 8;
    int AllegatiPerMessaggio = 4096;  // across the whole tree of embedded messages
    int IncorporatiPerMessaggio = 256;
  };

  // Takes over an open file; nothing is read yet.
  explicit WPstReader(std::unique_ptr<WPstFile> file);
  WPstReader(std::unique_ptr<WPstFile> file, Limiti limiti);
  ~WPstReader() { Dispose(); }
  WPstReader(const WPstReader&) = delete;
  WPstReader& operator=(const WPstReader&) = delete;

  WPstFile& File() { return *file_; }

  // The root folder with the whole tree below it; throws WPstException when the root is unreadable.
  std::unique_ptr<WPstCartella> Cartelle();
  // The folder that holds the user's mail, or the root.
  const WPstCartella* CartellaUtente(const WPstCartella& radice);
  // The message node ids of a folder, in contents-table order.
  std::vector<uint32_t> Messaggi(const WPstCartella& cartella);
  // A message, or null when the node does not exist. Throws WPstException when its own property
  // context cannot be read.
  std::unique_ptr<WPstMessaggio> Messaggio(uint32_t nid);
  // The property identifier of a numeric named property, or nothing.
  [[nodiscard]] std::optional<uint16_t> IdConNome(const WPstGuid& guid, uint32_t lid);
  // The message store's record key (PidTagRecordKey), empty when absent.
  WPstByte ChiaveArchivio();

  void Dispose() noexcept;

 private:
  struct Conto {
    int Allegati = 0;
    int Incorporati = 0;
    uint64_t Byte = 0;  // attachment bytes read so far in the tree
  };
  std::unique_ptr<WPstCartella> LeggiCartella(uint32_t nid);
  void LeggiMessaggio(WPstMessaggio& m, const WPstNodoDati& nodo, int profondita, Conto& conto);

  std::unique_ptr<WPstFile> file_;
  Limiti limiti_;
  std::optional<std::map<std::pair<uint32_t, WPstGuid>, uint16_t>> nomi_;
};
