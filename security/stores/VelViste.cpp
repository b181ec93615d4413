/*
 * Writes the view records out as readable text. Each Testo() starts a TestoRecord with its type's
 * name, chains one call per field in the order shown, and takes the string from Fine(). Values go
 * in unescaped, so a comma or brace inside one looks like the record's own punctuation.
 */
#include "security/stores/VelViste.h"

#include "foundation/schema/VelJson.h"

namespace velviste_detail {

// Builds "Nome { Campo = valore, ... }".
class TestoRecord {
 public:
  explicit TestoRecord(const char* nome) : testo_(std::string(nome) + " {") {}
  // The first field follows the brace after a blank, later ones after a comma: "X {" becomes "X {
  // A = 1", then "X { A = 1, B = 2".
  TestoRecord& Campo(const char* nome, std::string_view valore) {
    testo_ += primo_ ? " " : ", ";
    primo_ = false;
    testo_ += nome;
    testo_ += " = ";
    testo_ += valore;
    return *this;
  }
  TestoRecord& Vero(const char* nome, bool valore) { return Campo(nome, valore ? "True" : "False"); }
  // An absent text and an empty one read the same: nothing after the equals sign.
  TestoRecord& Forse(const char* nome, const std::optional<std::string>& valore) {
    return Campo(nome, valore ? std::string_view(*valore) : std::string_view());
  }
  TestoRecord& Data(const char* nome, const WDataOra& valore) { return Campo(nome, VelJsonTestoData(valore)); }
  // Closes a copy, leaving testo_ open; a record without fields gives "Nome {}".
  std::string Fine() { return testo_ + (primo_ ? "}" : " }"); }

 private:
  std::string testo_;
  bool primo_ = true;
};

const char* NomeTipo(VelTipoCertificato t) {
  switch (t) {
    case VelTipoCertificato::Personale: return "Personale";
    case VelTipoCertificato::Corrispondente: return "Corrispondente";
    case VelTipoCertificato::Autorita: return "Autorita";
  }
  // Reached only by a number outside the enumeration, such as a cast 3.
  return "?";
}

const char* NomeOrigine(VelOrigineChiave o) {
  switch (o) {
    case VelOrigineChiave::Propria: return "Propria";
    case VelOrigineChiave::Importata: return "Importata";
    case VelOrigineChiave::Autocrypt: return "Autocrypt";
  }
  return "?";
}

}  // namespace velviste_detail

// Buona and Grave are worked out at the call and can both be False: an unencrypted message whose
// invalid signature comes from an unknown key.
std::string VelSicurezza::Testo() const {
  return velviste_detail::TestoRecord("VelSicurezza")
      .Vero("Cifrato", Cifrato)
      .Vero("Decifrato", Decifrato)
      .Vero("Firmato", Firmato)
      .Vero("FirmaValida", FirmaValida)
      .Vero("Attendibile", Attendibile)
      .Forse("Firmatario", Firmatario)
      .Forse("Problema", Problema)
      .Campo("Metodo", Metodo)
      .Vero("ChiaveSconosciuta", ChiaveSconosciuta)
      .Vero("Buona", Buona())
      .Vero("Grave", Grave())
      .Fine();
}

// Scaduto reads the clock, so an unchanged record can give a different text later.
std::string VelCertificatoVista::Testo() const {
  return velviste_detail::TestoRecord("VelCertificatoVista")
      .Campo("Impronta", Impronta)
      .Campo("Tipo", velviste_detail::NomeTipo(Tipo))
      .Campo("Email", Email)
      .Campo("Nome", Nome)
      .Campo("Emittente", Emittente)
      .Data("Scadenza", Scadenza)
      .Vero("Scaduto", Scaduto())
      .Fine();
}

std::string VelChiaveVista::Testo() const {
  std::string email = "[";
  // Two addresses give "[a, b]", none gives "[]".
  for (size_t i = 0; i < Email.size(); ++i) email += (i ? ", " : "") + Email[i];
  email += "]";
  // A key without an expiry shows an empty Scadenza.
  return velviste_detail::TestoRecord("VelChiaveVista")
      .Campo("Impronta", Impronta)
      .Campo("Identita", Identita)
      .Campo("Email", email)
      .Data("Creata", Creata)
      .Campo("Scadenza", Scadenza ? VelJsonTestoData(*Scadenza) : std::string())
      .Vero("Propria", Propria)
      .Campo("Origine", velviste_detail::NomeOrigine(Origine))
      .Vero("Revocata", Revocata)
      .Campo("ImprontaLeggibile", ImprontaLeggibile())
      .Fine();
}

std::string VelCertificato::Testo() const {
  return velviste_detail::TestoRecord("VelCertificato")
      .Campo("Host", Host)
      .Campo("Impronta", Impronta)
      .Campo("Soggetto", Soggetto)
      .Campo("Emittente", Emittente)
      .Data("Scadenza", Scadenza)
      .Campo("Problema", Problema)
      .Campo("ImprontaLeggibile", ImprontaLeggibile())
      .Fine();
}
