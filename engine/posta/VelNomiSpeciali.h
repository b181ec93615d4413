#pragma once
// The folder names (lower case) that reveal a special use on servers that do not mark their
// folders, and the special use a name reveals. Fixed tables, built once on first use
// (VelPostaTabelle.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

const std::vector<std::pair<std::string, std::vector<std::string>>>& VelNomiCartelleSpeciali();
// The special use a folder name reveals (compared ignoring case), or nothing.
std::optional<std::string> VelUsoDaNome(std::string_view nome);
