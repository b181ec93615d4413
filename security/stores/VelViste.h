#pragma once
// The records that carry the security layers' results to the rest of the program: the verdict on one
// opened message, the rows of the certificate store and of the OpenPGP key ring as the settings
// page lists them, and a refused server certificate awaiting the user's decision. Immutable
// values; nothing here holds a lock or touches a file.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/base/WTempo.h"
#include "foundation/schema/VelRecordChiavi.h"

// The verdict on one opened message.
struct VelSicurezza {
  bool Cifrato = false;
  bool Decifrato = false;
  bool Firmato = false;
  bool FirmaValida = false;
  bool Attendibile = false;
  std::optional<std::string> Firmatario;
  std::optional<std::string> Problema;
  std::string Metodo;  // "S/MIME" or "OpenPGP"
  bool ChiaveSconosciuta = false;

  // The message is fine: no problem text (an empty one counts), a signature both valid and trusted,
  // an encrypted layer decrypted.
  bool Buona() const noexcept {
    if (Problema) return false;
    if (Firmato && !(FirmaValida && Attendibile)) return false;
    if (Cifrato) return Decifrato;
    return true;
  }
  // A serious problem: a bad signature from a known key, or an encrypted layer left closed.
  bool Grave() const noexcept {
    if (Firmato && !FirmaValida && !ChiaveSconosciuta) return true;
    return Cifrato && !Decifrato;
  }
  // "VelSicurezza { Cifrato = True, ..., Buona = ..., Grave = ... }": every stored and derived field
  // as name and value (nothing for an absent text, dates in ISO 8601).
  std::string Testo() const;
  bool operator==(const VelSicurezza&) const = default;
};

enum class VelTipoCertificato : int32_t { Personale = 0, Corrispondente = 1, Autorita = 2 };

// One row of the certificate store.
struct VelCertificatoVista {
  std::string Impronta;  // SHA-1, 40 upper-case hexadecimal digits
  VelTipoCertificato Tipo = VelTipoCertificato::Corrispondente;
  std::string Email;     // lower case; empty when the certificate names no address
  std::string Nome;
  std::string Emittente;
  WDataOra Scadenza;     // local time
  // Before the current local time (ticks compared whatever the kind).
  bool Scaduto() const noexcept { return Scadenza.Ticks < WDataOra::Adesso().Ticks; }
  std::string Testo() const;
  bool operator==(const VelCertificatoVista&) const = default;
};

// One row of the OpenPGP key ring.
struct VelChiaveVista {
  std::string Impronta;
  std::string Identita;
  std::vector<std::string> Email;
  WDataOra Creata;
  std::optional<WDataOra> Scadenza;
  bool Propria = false;
  VelOrigineChiave Origine = VelOrigineChiave::Importata;
  bool Revocata = false;
  // The fingerprint in groups of four digits joined by one blank; a last short group is dropped.
  std::string ImprontaLeggibile() const {
    std::string r;
    for (size_t i = 0; i + 4 <= Impronta.size(); i += 4) {
      if (!r.empty()) r += ' ';
      r.append(Impronta, i, 4);
    }
    return r;
  }
  std::string Testo() const;
  bool operator==(const VelChiaveVista&) const = default;
};

// A server TLS certificate that was refused and awaits the user's decision.
struct VelCertificato {
  std::string Host;       // the name the connection used
  std::string Impronta;   // SHA-256 of the certificate, 64 upper-case hexadecimal digits
  std::string Soggetto;   // subject, one line
  std::string Emittente;  // issuer, one line
  WDataOra Scadenza;      // end of validity
  std::string Problema;   // why it was refused, for the user

  // The fingerprint as pairs of digits joined by ":" (an odd last digit dropped).
  std::string ImprontaLeggibile() const {
    std::string r;
    for (size_t i = 0; i + 1 < Impronta.size(); i += 2) {
      if (!r.empty()) r += ':';
      r.append(Impronta, i, 2);
    }
    return r;
  }
  std::string Testo() const;
  bool operator==(const VelCertificato&) const = default;
};
