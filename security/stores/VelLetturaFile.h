#pragma once
// Whole-file reading for the stores' imports: the bytes, or the system error of the file's kind
// (WErroreIO, WNonTrovato, WAccessoNegato) with its Italian text.

#include <filesystem>
#include <string>

std::string VelLeggiFileIntero(const std::filesystem::path& percorso);
