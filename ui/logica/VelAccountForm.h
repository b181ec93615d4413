#pragma once
// The account editor's rules without the toolkit: when an address is complete, the port swap on a
// protocol change, the reading and checking of port fields, the sign-in mode and what it shows,
// the recognition note, and the account record built from the form's fields. Also the texts the
// two import windows build from the importers' records (remaining time, progress line, Outlook
// folder rows, Thunderbird account notes).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/schema/VelRecordAccount.h"

// The form's fields as the user left them (texts untrimmed, choices as indexes; -1: none selected).
struct VelCampiAccount {
  std::string Indirizzo;
  std::string Nome;
  int Protocollo = 0;
  std::string ServerImap;
  std::string PortaImap = "993";
  int Sicurezza = 0;
  std::string Utente;
  bool LasciaSulServer = true;
  double GiorniSulServer = 0;
  std::string ServerSmtp;
  std::string PortaSmtp = "465";
  int SicurezzaSmtp = 0;
  std::string UtenteSmtp;
  bool FirmaPropria = false;
  std::string Firma;
};

// What the sign-in mode shows (one flag or text per element of the form).
struct VelModoAccount {
  bool PulsantePassword = false;  // "Usa una password per le app"
  std::string TestoPulsantePassword;
  bool Accedi = false;  // "Accedi con …" / "Accedi di nuovo con …"
  std::string TestoAccedi;
  bool NotaNonAttivo = false;  // the sign-in-unavailable note
  std::string TestoNonAttivo;
  bool SezionePassword = false;
  bool Guida = false;  // the app-password guide box
  std::string EtichettaPassword;
  bool Salva = false;
  bool operator==(const VelModoAccount&) const = default;
};

struct VelAccountForm {
  // An address is complete when it holds an at sign and its first at sign stands before the last
  // three characters (counted in UTF-16 units).
  static bool Completo(std::string_view indirizzo);
  // The incoming port text after a protocol change: 993↔995 and 143↔110 follow POP3; any other
  // text stays, trimmed.
  static std::string ScambiaPorta(std::string_view porta, bool pop3);
  // A port field read as a whole number (white space around and a sign allowed); none when it
  // does not read or lies outside 1–65535.
  static std::optional<int32_t> LeggiPorta(std::string_view testo);
  // The error text for the first port field that is not a port, or none.
  static std::optional<std::string> ControllaPorte(const VelCampiAccount& campi);

  // The sign-in kind: Microsoft for Graph, password for JMAP, else the parameters' kind.
  static VelAutenticazione Autenticazione(int protocollo, VelAutenticazione parametri);
  static bool OAuth(VelAutenticazione k) { return k != VelAutenticazione::Password; }
  // Browser sign-in: OAuth, and Microsoft or no app password chosen.
  static bool ModoGoogle(VelAutenticazione k, bool passwordScelta);
  // What the form shows for sign-in kind `k`. `modificato`: the edited account's own kind (edit
  // mode); `client`: the program has a sign-in registration for `k`.
  static VelModoAccount Modo(VelAutenticazione k, bool passwordScelta, std::optional<VelAutenticazione> modificato,
                             bool client);
  // The recognition note: empty for an incomplete address; the guess's note, or "Fornitore
  // riconosciuto: <provider>" with ". <note>" when there is one.
  static std::string NotaRiconoscimento(std::string_view fornitore, std::string_view nota, bool completo);
  // The password as verified: a Google app password loses its spaces, any other stays as typed.
  static std::string PasswordDaUsare(const std::string& password, VelAutenticazione parametri);

  // The record the form describes. `modificato`: the edited account (its Id, Attivo and special
  // folders are kept), none when adding (a new Id, active). `certificati`: the accepted
  // certificates the window holds. Ports that do not read become 993 and 465; check them with
  // ControllaPorte first.
  static VelAccount Account(const VelCampiAccount& campi, const VelAccount* modificato,
                            const VelMappa<std::string>& certificati);
};

// Texts of the import windows.
struct VelImportaTesti {
  // The amount of a remaining time: whole minutes from one minute ("3 min"), else seconds raised
  // to 1 ("40 s", "1 s").
  static std::string Quantita(std::chrono::milliseconds restante);
  // "restano circa …", or empty without an estimate.
  static std::string Restante(const std::optional<std::chrono::milliseconds>& restante);
  // Progress bar position out of 1000 (0 when the total is not above 0).
  static double Posizione(int64_t fatti, int64_t totali);
  // "<folder> · <count> messaggi · <remaining>".
  static std::string Avanzamento(std::string_view cartella, int64_t importati,
                                 const std::optional<std::chrono::milliseconds>& restante);
  // An Outlook folder can be imported when it is not of kind "altro" and holds items.
  static bool Importabile(std::string_view tipo, int32_t elementi);
  // "<path>  ·  <count>" with "  ·  <note>" when there is a note.
  static std::string RigaCartellaPst(std::string_view percorso, int32_t elementi, std::string_view nota);
  // The note of a Thunderbird account row.
  static std::string NotaAccountTb(bool giaPresente, bool imap);
};
