#include "foundation/app/VelLog.h"

// Stand-in until the log engine lands: every call is ignored.
void VelLog::Avvia(const std::string&, bool) {}
void VelLog::Info(std::string_view) {}
void VelLog::Errore(std::string_view, const WErrore*) {}
void VelLog::Errore(std::string_view, const std::exception_ptr&) {}
std::string VelLog::Descrivi(const WErrore& e) { return std::string(e.NomeTipo()) + ": " + e.Messaggio(); }
