/*
 * Starts dnsmasq as a child process on a free loopback port, with all its settings on the command
 * line, and records whether that port came up. Its output goes to a log in the temporary folder,
 * which can be read back for failure messages.
 */
#include "tests/peers/Dnsmasq.h"

#include <stdexcept>

namespace velpeer {

std::optional<std::filesystem::path> Dnsmasq::Programma() { return TrovaProgramma("dnsmasq"); }

Dnsmasq::Dnsmasq(const std::vector<std::string>& record) {
  auto programma = Programma();
  if (!programma) throw std::runtime_error("dnsmasq missing");
  porta_ = PortaLibera();
  // --no-daemon keeps dnsmasq in the foreground, so p_ holds the server itself. /dev/null as
  // configuration file keeps the machine's own settings out.
  std::vector<std::string> argv{programma->string(),
                                "--no-daemon",
                                "--port=" + std::to_string(porta_),
                                "--listen-address=127.0.0.1",
                                "--bind-interfaces",
                                "--no-resolv",
                                "--no-hosts",
                                "--conf-file=/dev/null",
                                "--user=root",
                                "--pid-file=" + (dir_ / "pid").string()};
  argv.insert(argv.end(), record.begin(), record.end());
  p_ = std::make_unique<Processo>(argv, std::map<std::string, std::string>{}, dir_ / "dnsmasq.log");
  // dnsmasq also answers over TCP on the same port: accepting there means it is up.
  pronto_ = AttendiPorta(porta_);
}

std::string Dnsmasq::Registro() const { return veltest::LeggiFile(dir_ / "dnsmasq.log"); }

}  // namespace velpeer
