#pragma once
// What a file operation was doing when the system refused it: the context that LanciaErrno and
// ErroreDaErrno put before the system error's text ("apertura di tabella.log: accesso negato"),
// written in the interface's language like the system error itself (Italian until the translation
// service sets a language, see ImpostaTraduzioneErrno).

#include <string>
#include <string_view>

enum class WPassoFile {
  Apertura,                    // "apertura di <nome>"
  Lettura,                     // "lettura di <nome>"
  LetturaStato,                // "lettura dello stato di <nome>"
  Scrittura,                   // "scrittura di <nome>"
  Creazione,                   // "creazione di <nome>"
  CreazioneCartella,           // "creazione della cartella <nome>"
  Chiusura,                    // "chiusura di <nome>"
  Sincronizzazione,            // "sincronizzazione di <nome>"
  SincronizzaMessaggi,         // "sincronizzazione dei messaggi in <nome>"
  Spostamento,                 // "spostamento di <nome> in <altro>"
  Sostituzione,                // "sostituzione di <nome>"
  Eliminazione,                // "eliminazione di <nome>"
  Elenco,                      // "elenco di <nome>"
  Taglio,                      // "taglio di <nome>"
  Copia,                       // "copia di <nome>"
  Posizionamento,              // "posizionamento in <nome>"
  FineInattesa,                // "fine inattesa di <nome>"
  FileCorto,                   // "file più corto del previsto: <nome>"
  NonApribile,                 // "impossibile aprire <nome>"
  NonLeggibile,                // "impossibile leggere <nome>"
  NonRegolare,                 // "impossibile leggere <nome>: non è un file regolare"
  NonScrivibile,               // "impossibile scrivere <nome>"
  NonCreabile,                 // "impossibile creare <nome>"
  CartellaNonCreabile,         // "impossibile creare la cartella <nome>"
  NonSincronizzabile,          // "impossibile sincronizzare <nome>"
  CartellaNonSincronizzabile,  // "impossibile sincronizzare la cartella <nome>"
  NonSostituibile,             // "impossibile sostituire <nome>"
  PermessiNonImpostati,        // "impossibile impostare i permessi di <nome>"
  NonToglibile,                // "impossibile togliere <nome>"
  PercorsoNonValido,           // "percorso non valido <nome>"
};

// The context of `passo` on the file or folder `nome` (and, for Spostamento, its destination
// `altro`) in the interface's language. The names are put in as given, never translated; in a
// right-to-left language each between U+2068 and U+2069, so that a path keeps its order there.
std::string ContestoFile(WPassoFile passo, std::string_view nome, std::string_view altro = {});
