/*
 * Serves a folder over HTTP with Python's built-in server and learns its port by reading the log
 * the process writes.
 */
#include "tests/peers/ServerCartella.h"


#include "tests/support/VelTest.h"

namespace velpeer {

bool ServerCartella::Disponibile() { return std::filesystem::exists("/usr/bin/python3"); }

ServerCartella::ServerCartella(std::filesystem::path cartella) {
  if (!Disponibile()) return;
  // The log lies beside the folder, not in it, so it is not among the served files.
  log_ = cartella.parent_path() / (cartella.filename().string() + ".server.log");
  // Port 0: the server takes a free port itself and names it on its first line.
  processo_ = std::make_unique<Processo>(
      std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                               "--directory", cartella.string()},
      std::map<std::string, std::string>{}, log_);
  veltest::AttendiCondizione(
      [&] {
        std::error_code ec;
        if (!std::filesystem::exists(log_, ec)) return false;
        std::string t = veltest::LeggiFile(log_);
        size_t p = t.find("port ");
        if (p == std::string::npos) return false;
        p += 5;
        int n = 0;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') n = n * 10 + (t[p++] - '0');
        // The number counts only once some character follows it. A log ending in "port 401" is
        // read again later, when "port 40123 (" gives 40123.
        if (p >= t.size() || n == 0) return false;
        porta_ = n;
        return true;
      },
      std::chrono::seconds(30));
  // A port that was announced but does not accept connections is put back to 0.
  if (porta_ > 0 && !AttendiPorta(porta_)) porta_ = 0;
}

ServerCartella::~ServerCartella() { processo_.reset(); }

std::string ServerCartella::Url(const std::string& percorso) const {
  return "http://127.0.0.1:" + std::to_string(porta_) + percorso;
}

}  // namespace velpeer
