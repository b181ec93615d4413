/*
 * Consumes the text from the front one comma-separated piece at a time, and gives up on the whole
 * text at the first unreadable piece, so a caller never receives a partial list.
 */
#include "ui/logica/VelRilasci.h"

#include <charconv>

std::optional<std::vector<int32_t>> VelRilasci::Ids(std::string_view testo) {
  std::vector<int32_t> ids;
  while (!testo.empty()) {
    const size_t virgola = testo.find(',');
    std::string_view pezzo = testo.substr(0, virgola);
    testo = virgola == std::string_view::npos ? std::string_view() : testo.substr(virgola + 1);
    // Blanks around a number are allowed, as the integer reading of the lists' drags allows them.
    while (!pezzo.empty() && (pezzo.front() == ' ' || pezzo.front() == '\t')) pezzo.remove_prefix(1);
    while (!pezzo.empty() && (pezzo.back() == ' ' || pezzo.back() == '\t')) pezzo.remove_suffix(1);
    if (pezzo.empty()) continue;
    // from_chars accepts a minus sign but no plus.
    if (pezzo.front() == '+') pezzo.remove_prefix(1);
    int32_t v = 0;
    auto [fine, ec] = std::from_chars(pezzo.data(), pezzo.data() + pezzo.size(), v);
    // The end check refuses "12x", which from_chars alone would read as 12.
    if (ec != std::errc() || fine != pezzo.data() + pezzo.size()) return std::nullopt;
    ids.push_back(v);
  }
  return ids;
}
