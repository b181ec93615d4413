#include "engine/core/VelAttivitaLunga.h"

#include <pthread.h>

#include "foundation/app/VelLog.h"
#include "foundation/base/WErrore.h"

VelAttivitaLunga::VelAttivitaLunga(std::string nome, Corpo corpo, RegistroErrori registro)
    : nome_(std::move(nome)), finita_(std::make_shared<std::atomic<bool>>(false)) {
  if (!registro)
    registro = [](std::string_view testo, std::exception_ptr e) { VelLog::Errore(testo, e); };
  filo_ = std::jthread([nome = nome_, corpo = std::move(corpo), registro = std::move(registro),
                        finita = finita_](std::stop_token st) {
    // Linux limits thread names to 15 bytes; a cut in the middle of a UTF-8 sequence is harmless
    // for a name only debuggers show.
    pthread_setname_np(pthread_self(), nome.substr(0, 15).c_str());
    try {
      corpo(st);
    } catch (const WAnnullato&) {
      if (!st.stop_requested()) registro("attività " + nome + " terminata con errore", std::current_exception());
    } catch (...) {
      registro("attività " + nome + " terminata con errore", std::current_exception());
    }
    finita->store(true, std::memory_order_release);
  });
}

VelAttivitaLunga::~VelAttivitaLunga() { Ferma(); }

void VelAttivitaLunga::Ferma() {
  filo_.request_stop();
  if (filo_.joinable()) filo_.join();
}
