#pragma once
// Attachments read straight from a stored message file. The first request for a file parses its
// MIME structure once (where each attachment's body lies in the file; nothing is decoded) and keeps
// it for the last few files, so each attachment after that costs reading and decoding its own bytes
// only, a piece at a time. The attachments are the ones WMailMessage::Analizza gives for the file:
// same order, names, media types and bytes, however malformed the message. A message that has to be
// opened first (OpenPGP or S/MIME) or whose parse broke off is left to the caller ("nothing").
//
// A kept structure is tied to the file's identity (path, device, inode, size and last write): a
// file moved, rewritten or replaced is parsed again. Thread-safe; parses are made one at a time, so
// workers asking for attachments of one message at once wait for one parse instead of each making
// its own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class WFd;

class VelAllegatiEml {
 public:
  // Structures kept, and the largest one kept (names and offsets of a message of very many parts).
  static constexpr size_t Strutture = 4;
  static constexpr size_t PesoMassimo = 8u << 20;
  // Bytes read and decoded at a time.
  static constexpr size_t Pezzo = 1u << 20;

  struct Allegato {
    std::string Nome;
    std::string TipoMedia;
    std::string Dati;
  };

  // Attachment `indice` of the message file: name, media type and decoded bytes. Nothing when the
  // file cannot be opened or read whole (the caller's full read reports why), or when the message
  // is secured or its parse broke off. WFuoriIntervallo naming "indice" outside the attachments;
  // WAnnullato once `st` is stopped; WErroreIO when reading fails half-way.
  std::optional<Allegato> Leggi(const std::filesystem::path& file, int32_t indice, std::stop_token st = {});
  // Names and media types of every attachment (Dati empty), or nothing as above.
  std::optional<std::vector<Allegato>> Elenco(const std::filesystem::path& file);

  // Structures parsed so far (a kept one is not parsed again) and attachments read: for tests.
  uint64_t Analisi() const;
  uint64_t Letture() const;
  // Forgets the kept structures.
  void Svuota();

  struct Identita {
    dev_t Dispositivo = 0;
    ino_t Inode = 0;
    off_t Dimensione = 0;
    int64_t ModificaNs = 0;
    bool operator==(const Identita&) const = default;
  };
  struct Voce {
    uint64_t Inizio = 0, Lunghezza = 0;  // the body's bytes in the file
    std::string Codifica, Nome, TipoMedia;
  };
  struct Struttura {
    std::filesystem::path File;
    Identita Id;
    bool Intera = false;  // to be opened the full way
    std::vector<Voce> Voci;
    size_t Peso = 0;
  };

 private:
  // Opens the file into `fd` and gives its structure; null when it must be opened the full way.
  std::shared_ptr<const Struttura> Apri(const std::filesystem::path& file, WFd& fd);
  std::shared_ptr<const Struttura> Trova(const std::filesystem::path& file, const Identita& id) const;
  std::shared_ptr<const Struttura> StrutturaDi(const std::filesystem::path& file, int fd, const Identita& id);

  mutable std::mutex m_;
  std::vector<std::shared_ptr<const Struttura>> tenute_;  // most recent last
  std::mutex analisi_;
  uint64_t analisiFatte_ = 0;
  uint64_t lette_ = 0;
};
