#pragma once
// A writer of small Outlook data files for the tests: the node and block layer, heaps, B-trees on
// the heap, property and table contexts, folders and messages, laid out as the published format
// describes them (ANSI and Unicode, no encoding, permutation or cyclic encoding). It shares no code
// with the reader, and the peer tests check its files with two independent tools.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pstscrittore {

using Byte = std::vector<uint8_t>;

// One property as stored: identifier, type and value bytes (fixed-size types little-endian; strings
// given as UTF-8 are converted by the writer through Testo()).
struct Prop {
  uint16_t Id = 0;
  uint16_t Tipo = 0;
  Byte Valore;
  // Damage: the value names the subnode of the previous value stored in a subnode.
  bool RiusaSottonodo = false;
};

struct Messaggio;

struct Allegato {
  Allegato() = default;
  Allegato(std::string nome, Byte dati, std::shared_ptr<Messaggio> incorporato = nullptr)
      : Nome(std::move(nome)), Dati(std::move(dati)), Incorporato(std::move(incorporato)) {}
  std::string Nome;
  Byte Dati;
  std::shared_ptr<Messaggio> Incorporato;  // set: an embedded message instead of bytes
  bool SenzaSottonodo = false;             // damage: the table names a subnode that is not written
};

struct Destinatario {
  std::string Nome;
  std::string Indirizzo;
  int32_t Tipo = 1;  // 1 To, 2 Cc, 3 Bcc
};

struct Messaggio {
  std::string Classe = "IPM.Note";
  std::string Oggetto;
  std::string MittenteNome;
  std::string MittenteIndirizzo;
  std::string Corpo;
  int64_t Filetime = 133'000'000'000'000'000;  // 2022-06-18 04:26:40 UTC
  int32_t CodePage = 0;                         // written as PidTagMessageCodepage when not 0
  std::vector<Destinatario> Destinatari;
  std::vector<Allegato> Allegati;
  std::vector<Prop> Extra;
  bool RigaSenzaCeb = false;  // damage: its contents-table row has its cells but no existence bits
  bool BloccoMancante = false;  // damage: its node names a data block the file does not have
  int ColonneSovrapposte = 0;   // damage: recipient-table columns that all read the same cell
};

struct Cartella {
  Cartella() = default;
  explicit Cartella(std::string nome) : Nome(std::move(nome)) {}
  std::string Nome;
  std::string Classe = "IPF.Note";
  std::vector<Messaggio> Messaggi;
  std::vector<Cartella> Figli;
};

struct NomeNumerico {
  std::string Guid;  // "00062004-0000-0000-C000-000000000046"; PS_MAPI and PS_PUBLIC_STRINGS use their indices
  uint32_t Lid = 0;
};

struct Opzioni {
  bool Unicode = true;
  int Codifica = 0;               // 0 none, 1 permutation, 2 cyclic
  int LivelliSiblock = 0;         // SIBLOCK levels above every message's SLBLOCK
  std::string NomeArchivio = "Cartelle personali";
  Byte ChiaveArchivio;            // the store's record key (16 bytes); derived from NomeArchivio when empty
  // Named properties, in order: the first gets 0x8000 (a store always has some).
  std::vector<NomeNumerico> Nomi{{"00062004-0000-0000-C000-000000000046", 0x8083}};
  bool RigaCercaCartella = false; // a search folder row (type 0x03) in the root's hierarchy table
  int DimensioneBloccoMassima = 0;  // 0: the format's largest; smaller values force data trees
};

// The file bytes of a store whose user folders (below "Top of Personal Folders") are `cartelle`.
Byte Scrivi(const std::vector<Cartella>& cartelle, const Opzioni& opzioni);
// Writes the bytes to a file; throws std::runtime_error on failure.
void Salva(const std::string& percorso, const Byte& dati);

// Helpers for Prop values.
Byte I32(int32_t v);
Byte I16(int16_t v);
Byte I64(int64_t v);
// A PtypString property (UTF-16LE) from UTF-8 text.
Prop TestoUnicode(uint16_t id, const std::string& testo);

// The node ids the writer gives: folders in depth-first order from the first user folder, and the
// messages of a folder in order.
constexpr uint32_t kNidPrimaCartella = (0x420u << 5) | 0x02;
constexpr uint32_t kNidTop = 0x8022;

}  // namespace pstscrittore
