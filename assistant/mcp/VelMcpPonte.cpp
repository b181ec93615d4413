/*
 * Connects the running application to the assistant channel: Avvia stores the application's
 * callbacks, and the channel calls NuovoMcp for each connection to build a handler from them. The
 * permission checks handed to that handler read the stored callbacks again at each call.
 */
#include "assistant/mcp/VelMcpPonte.h"

#include <mutex>

#include "assistant/mcp/VelMcpCanale.h"

namespace velmcpponte_detail {

struct StatoPonte {
  std::mutex m;
  VelMcpPonte::Applicazione app;
};

StatoPonte& Stato() {
  static StatoPonte* s = new StatoPonte;  // never destroyed: connection threads may outlive main
  return *s;
}

// Returns a copy so that the callbacks run without the lock held.
VelMcpPonte::Applicazione Copia() {
  auto& s = Stato();
  std::lock_guard lk(s.m);
  return s.app;
}

}  // namespace velmcpponte_detail

void VelMcpPonte::Avvia(const std::filesystem::path& archivio, Applicazione app) {
  {
    auto& s = velmcpponte_detail::Stato();
    std::lock_guard lk(s.m);
    // Stored before the channel opens, since a connection may call NuovoMcp at once.
    s.app = std::move(app);
  }
  VelMcpCanale::Avvia(archivio, &VelMcpPonte::NuovoMcp);
}

void VelMcpPonte::Ferma() { VelMcpCanale::Ferma(); }

bool VelMcpPonte::AssistentiAttivi() {
  const auto app = velmcpponte_detail::Copia();
  return app.AssistentiAi && app.AssistentiAi();
}

bool VelMcpPonte::InvioAttivo() {
  const auto app = velmcpponte_detail::Copia();
  return app.AssistentiAi && app.AssistentiAi() && app.AssistentiAiInvio && app.AssistentiAiInvio();
}

std::unique_ptr<VelMcp> VelMcpPonte::NuovoMcp() {
  const auto app = velmcpponte_detail::Copia();
  auto posta = app.Posta ? app.Posta() : nullptr;
  // A null result makes VelMcpCanale::Servi fall back to NonPronto.
  if (!posta || !app.Worker) return nullptr;
  return std::make_unique<VelMcp>(std::move(posta), *app.Worker, app.Conferma, &VelMcpPonte::AssistentiAttivi,
                                  &VelMcpPonte::InvioAttivo, app.Freno);
}

int VelMcpPonte::Esegui(int, char**) { return VelMcpCanale::Esegui(); }
