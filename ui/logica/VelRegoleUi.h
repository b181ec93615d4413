#pragma once
// The mail rules as the settings window shows and edits them, without the toolkit: the display
// names of fields, comparisons and actions, the shown target of an action, the one-line summary,
// the editor's folder and target choices, the checks that turn the editor's rows into a rule, and
// the list steps of the rules section.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/posta/VelCartellaVista.h"
#include "foundation/schema/VelRecordImpostazioni.h"

struct VelRegoleUi {
  // Display names by value; a value outside 0–3 gets the name of value 4.
  static std::string NomeCampo(int valore);
  static std::string NomeConfronto(int valore);
  static std::string NomeAzione(int valore);

  // The shown target: for a label the shown name of the first definition whose keyword equals the
  // value ignoring case (the value itself when none does); for the other actions the value after
  // its first "/" (the whole value when it has none).
  static std::string NomeValore(const VelAzioneDiRegola& azione, const std::vector<VelEtichetta>& etichette);
  // Conditions joined by " · " (all must hold) or " | " (one is enough), "  →  ", then the actions
  // joined by ", ".
  static std::string Riassunto(const VelRegola& regola, const std::vector<VelEtichetta>& etichette);

  // A folder choice of the editor: the path and the text shown.
  struct Cartella {
    std::string Percorso;
    std::string Testo;
    bool operator==(const Cartella&) const = default;
  };
  // Every folder under every top node, depth first, parents before children: root rows, saved
  // searches and rows without a path are left out (their children are not). The text is the top
  // node's name, " · " and the folder's path under its root.
  static std::vector<Cartella> Cartelle(const std::vector<VelCartellaVista>& albero);

  // What an action row's target choice offers for an action and its current value.
  struct Bersagli {
    std::vector<std::string> Valori;  // behind the items, in item order
    std::vector<std::string> Voci;    // the items shown
    bool Visibile = false;
    int Scelta = -1;                  // the current value's position, -1 when absent
    bool operator==(const Bersagli&) const = default;
  };
  // Folders for a move (a current value no longer among them first, so a folder that has gone stays
  // visible and selected), labels for a label, nothing for the others.
  static Bersagli BersagliDi(VelAzioneRegola tipo, const std::string& corrente, const std::vector<Cartella>& cartelle,
                             const std::vector<VelEtichetta>& etichette);

  // The editor's rows as typed.
  struct Modulo {
    std::string Nome;
    bool Tutte = true;
    bool Ferma = false;
    std::vector<VelCondizioneRegola> Condizioni;
    std::vector<VelAzioneDiRegola> Azioni;
  };
  struct Esito {
    std::optional<VelRegola> Regola;
    std::string Errore;  // the text of the first failing check
  };
  // The rule the rows make: name and condition texts trimmed, empty conditions and move or label
  // actions without a target dropped, then checked in order (name, conditions, actions). `attiva`
  // is the edited rule's state (true for a new rule).
  static Esito Componi(const Modulo& modulo, bool attiva);

  // The rules section's steps on a copy of the list; false when nothing changed (a position from an
  // older list, a state already set, a step past either end).
  static bool Cambia(std::vector<VelRegola>& regole, long posizione, bool attiva);
  static bool Sposta(std::vector<VelRegola>& regole, long posizione, int passo);
  static bool Togli(std::vector<VelRegola>& regole, long posizione);
  static bool Sostituisci(std::vector<VelRegola>& regole, long posizione, VelRegola regola);
};
