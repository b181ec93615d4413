#pragma once
// Attachments of an opened message: their record, and the rules that make a sender's file name safe
// to save or open, mark the kinds that can run code, and write sizes for people.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mail/model/VelAllegato.h"

struct VelAllegati {
  // An attachment as text: "<name> (<size>)".
  static std::string Testo(const VelAllegato& allegato);
  // A file name safe for this computer's file system: the last path component only, no control or
  // reserved characters, no trailing dots or blanks, never empty, never a device name, at most 150
  // characters (UTF-16 units) and at most 200 bytes (cut between whole characters, the extension
  // kept). Never names a folder above the one it is saved in.
  static std::string NomeSicuro(std::string_view nome);
  // The extension of the safe name with its dot, in lower case; empty when there is none.
  static std::string Estensione(std::string_view nome);
  // Whether the safe name's extension is of a kind that can run code when opened.
  static bool Pericoloso(std::string_view nome);
  // "<n> B" below 1 KiB, "<n> KB" below 1 MiB, else megabytes with one decimal in the interface
  // culture ("1,5 MB").
  static std::string Dimensione(int64_t byte);
  // The whole file when it exists and holds at most `massimo` bytes; nothing otherwise, and nothing
  // when it cannot be read.
  static std::optional<std::string> PerAnteprima(const std::filesystem::path& percorso, int64_t massimo);
};
