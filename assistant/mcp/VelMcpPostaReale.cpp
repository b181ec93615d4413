/*
 * Passes the assistant server's mail operations to the engine behind posta_, one engine call per
 * method. Nothing here checks, caches, locks or catches, so exceptions reach the caller, and
 * cancellation works only through the stop token handed on.
 */
#include "assistant/mcp/IVelMcpPosta.h"

#include "engine/posta/VelPosta.h"

std::vector<VelCartellaVista> VelMcpPostaReale::Cartelle() { return posta_.Cartelle(); }

std::vector<RigaMessaggio> VelMcpPostaReale::Messaggi(const std::string& cartella) {
  return posta_.Messaggi(cartella);
}

VelEsitoRicerca VelMcpPostaReale::Cerca(std::string_view testo, int32_t quante, std::stop_token st) {
  return posta_.Cerca(testo, quante, std::move(st));
}

std::shared_ptr<VelMessaggioVista> VelMcpPostaReale::Leggi(int32_t id) { return posta_.Leggi(id); }

VelBozza VelMcpPostaReale::Rispondi(int32_t id, bool tutti) { return posta_.Rispondi(id, tutti); }

// The interface takes no argument here, so the engine's optional one goes in empty.
VelBozza VelMcpPostaReale::NuovaBozza() { return posta_.NuovaBozza(std::nullopt); }

std::vector<std::shared_ptr<const VelAccount>> VelMcpPostaReale::Account() { return posta_.Account(); }

std::optional<std::string> VelMcpPostaReale::SalvaBozzaAsync(VelBozza& bozza, std::stop_token st) {
  return posta_.SalvaBozzaAsync(bozza, std::move(st));
}

VelRisultatoInvio VelMcpPostaReale::InviaAsync(VelBozza& bozza, std::stop_token st) {
  return posta_.InviaAsync(bozza, std::move(st));
}
