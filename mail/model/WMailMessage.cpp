/*
 * Turns the bytes of a message into a WMailMessage with addresses, subject, date, body texts and
 * attachments. The full analysis builds the part tree, reads the top headers, then visits the
 * leaves and sorts each into text, HTML, inline part or attachment. A part that cannot be decoded
 * adds an entry to Errori and keeps its raw content, so the others are still read. A failure
 * outside the parts ends the analysis and leaves the raw message as text. The headers-only path
 * shares the header reading but builds no tree.
 */
#include "mail/model/WMailMessage.h"

#include "foundation/base/WErrore.h"
#include "mail/model/WHtmlText.h"
#include "mail/model/WMailDate.h"
#include "mail/model/WMimeCharset.h"
#include "mail/model/WMimeTesto.h"

using detail::Trim;

std::string WMailAllegato::ToString() const {
  return Nome + " (" + TipoMedia + ", " + std::to_string(Dati.size()) + " byte)";
}

// The comparison is exact, so the type is expected in lower case. The results are literals and
// need no freeing.
const char* WMailMessage::NomePredefinito(std::string_view t) noexcept {
  if (t == "text/plain") return "testo.txt";
  if (t == "text/html") return "pagina.html";
  if (t == "text/calendar") return "invito.ics";
  if (t == "application/pdf") return "documento.pdf";
  if (t == "image/jpeg" || t == "image/jpg") return "immagine.jpg";
  if (t == "image/png") return "immagine.png";
  if (t == "image/gif") return "immagine.gif";
  if (t == "message/rfc822") return "messaggio.eml";
  return "allegato.bin";
}

namespace {

std::string Uniti(const WMimeHeaders& h, std::string_view nome) {
  std::string s;
  // A flag rather than a test for an empty s, so that an empty first value is still followed by
  // its comma. Repeated headers become one list: "a" and "b" give "a,b".
  bool primo = true;
  h.PerOgniValore(nome, [&](std::string_view v) {
    if (!primo) s.push_back(',');
    s.append(v);
    primo = false;
  });
  return s;
}

std::optional<std::string> Identificatore(const std::optional<std::string_view>& valore) {
  if (!valore || detail::SoloSpazi(*valore)) return std::nullopt;
  std::string_view t = Trim(*valore);
  // Takes what lies inside the first pair of angle brackets and drops text around it. Without a
  // complete pair the whole trimmed value is the identifier, and "<>" gives nothing.
  if (const size_t lt = t.find('<'); lt != std::string_view::npos) {
    if (const size_t gt = t.find('>', lt + 1); gt != std::string_view::npos) t = t.substr(lt + 1, gt - lt - 1);
  }
  t = Trim(t);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::vector<std::string> Riferimenti(std::optional<std::string_view> valore) {
  std::vector<std::string> r;
  if (!valore) return r;
  const std::string_view v = *valore;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '<') continue;
    size_t j = i + 1;
    while (j < v.size() && v[j] != '<' && v[j] != '>' && !detail::SpazioAscii(static_cast<unsigned char>(v[j]))) ++j;
    if (j < v.size() && v[j] == '>' && j > i + 1) r.emplace_back(v.substr(i + 1, j - i - 1));
    // The loop's ++i resumes exactly at j, so a "<" that cut off a broken identifier can open the
    // next: "<a<b>" gives just "b".
    i = j - 1;
  }
  return r;
}

void LeggiIntestazioni(WMailMessage& m, const WMimeHeaders& h) {
  m.Da = WMailAddress::Uno(Uniti(h, "From"));
  m.A = WMailAddress::Elenco(Uniti(h, "To"));
  m.Cc = WMailAddress::Elenco(Uniti(h, "Cc"));
  m.Ccn = WMailAddress::Elenco(Uniti(h, "Bcc"));
  m.RispondiA = WMailAddress::Elenco(Uniti(h, "Reply-To"));
  // Trimmed after decoding, so spaces that were inside encoded words at either end go as well.
  if (auto s = h.Valore("Subject")) m.Oggetto = std::string(Trim(WMimeHeaders::DecodificaParole(*s)));
  if (auto d = h.Valore("Date")) m.Data = WMailDate::Analizza(*d);
  m.MessageId = Identificatore(h.Valore("Message-ID"));
  m.InRispostaA = Identificatore(h.Valore("In-Reply-To"));
  m.Riferimenti = Riferimenti(h.Valore("References"));
}

std::string Messaggio(std::exception_ptr e) {
  const auto errore = WErrore::Da(e);
  return errore ? errore->Messaggio() : std::string("errore sconosciuto");
}

// Files each leaf under the message, in document order. With dati false the attachments get name,
// type and identifier, but their Dati stays empty unless an error handler fills it.
void Percorri(WMailMessage& m, const WMimePart& radice, bool dati) {
  for (const WMimePart* foglia : WMailMessage::Foglie(radice)) {
    const WMimePart& p = *foglia;
    const WUsoParte uso = WMailMessage::Uso(p);
    if (uso == WUsoParte::Testo || uso == WUsoParte::Html) {
      const bool testo = uso == WUsoParte::Testo;
      std::string t;
      try {
        t = p.Testo();
      } catch (...) {
        m.Errori.push_back("testo non decodificabile: " + Messaggio(std::current_exception()));
        // The body is still shown, with its character set guessed from the undecoded bytes.
        t = WMimeCharset::Indovina(p.Corpo.Byte());
      }
      if (testo) {
        // Several plain parts are joined with a line break between them, while HTML parts are
        // appended directly.
        if (m.Testo) {
          m.Testo->push_back('\n');
          m.Testo->append(t);
        } else {
          m.Testo = std::move(t);
        }
      } else {
        if (m.Html) m.Html->append(t);
        else m.Html = std::move(t);
      }
      continue;
    }
    WMailAllegato a;
    try {
      if (dati) a.Dati = p.CorpoDecodificato();
    } catch (...) {
      m.Errori.push_back("allegato non decodificabile: " + Messaggio(std::current_exception()));
      const auto b = p.Corpo.Byte();
      // Keeps the bytes as they stand in the message, still in their transfer encoding.
      a.Dati.assign(b.begin(), b.end());
    }
    a.Nome = WMailMessage::NomeAllegato(p);
    a.TipoMedia = p.TipoMedia;
    a.ContentId = p.ContentId();
    if (uso == WUsoParte::Incorporato)
      m.Incorporati.push_back(std::move(a));
    else
      m.Allegati.push_back(std::move(a));
  }
}

}  // namespace

// The pointers lead into the tree under radice and hold only while it lives and its Parti are not
// changed. The explicit stack keeps deep nesting off the call stack.
std::vector<const WMimePart*> WMailMessage::Foglie(const WMimePart& radice) {
  std::vector<const WMimePart*> foglie;
  std::vector<const WMimePart*> pila{&radice};
  while (!pila.empty()) {
    const WMimePart& p = *pila.back();
    pila.pop_back();
    if (p.Multipart()) {
      // Pushed last to first, so that the first child is popped first: for a, b, c the stack
      // receives c, b, a. A multipart with no children adds no leaf.
      for (size_t k = p.Parti.size(); k-- > 0;) pila.push_back(&p.Parti[k]);
      continue;
    }
    foglie.push_back(&p);
  }
  return foglie;
}

WUsoParte WMailMessage::Uso(const WMimePart& p) {
  // A file name is enough to make a text part an attachment, even when its disposition does not
  // say so.
  const bool allegato = p.Disposizione == "attachment" || p.NomeFile().has_value();
  if (!allegato && p.TipoMedia == "text/plain") return WUsoParte::Testo;
  if (!allegato && p.TipoMedia == "text/html") return WUsoParte::Html;
  // A content identifier makes the part inline unless the disposition is explicitly "attachment".
  return p.ContentId() && p.Disposizione != "attachment" ? WUsoParte::Incorporato : WUsoParte::Allegato;
}

std::string WMailMessage::NomeAllegato(const WMimePart& p) {
  const auto nomeFile = p.NomeFile();
  return nomeFile ? *nomeFile : NomePredefinito(p.TipoMedia);
}

WMailMessage WMailMessage::Analizza(const WVistaByte& messaggio, const WMimeLimiti& limiti) {
  return AnalizzaTutto(messaggio, limiti, true);
}

WMailMessage WMailMessage::AnalizzaSenzaDati(const WVistaByte& messaggio, const WMimeLimiti& limiti) {
  return AnalizzaTutto(messaggio, limiti, false);
}

WMailMessage WMailMessage::AnalizzaTutto(const WVistaByte& messaggio, const WMimeLimiti& limiti, bool dati) {
  WMailMessage m;
  try {
    auto radice = std::make_shared<WMimePart>(WMimeParser::Analizza(messaggio, m.Errori, 0, limiti));
    // Stored before the steps that may throw, so the tree stays available if they do.
    m.Radice = radice;
    LeggiIntestazioni(m, radice->Intestazioni);
    Percorri(m, *radice, dati);
    // Nothing was filed, as with a multipart that has no parts: the raw body becomes the text, so
    // the message does not look empty.
    if (!m.Testo && !m.Html && m.Allegati.empty() && m.Incorporati.empty())
      m.Testo = WMimeCharset::Indovina(radice->Corpo.Byte());
  } catch (...) {
    const auto errore = WErrore::Da(std::current_exception());
    m.Errori.push_back(std::string("analisi interrotta: ") + (errore ? errore->NomeTipo() : "WErrore") + ": " +
                       (errore ? errore->Messaggio() : std::string()));
    // Headers and parts read before the failure stay in m, but Testo is replaced by the whole raw
    // message.
    m.SoloGrezzo = true;
    try {
      m.Testo = WMimeCharset::Indovina(messaggio.Byte());
    } catch (...) {
      m.Testo.reset();  // out of memory even for the raw text: the error above says why
    }
  }
  return m;
}

WMailMessage WMailMessage::AnalizzaIntestazioni(const void* dati, size_t n) {
  WMailMessage m;
  try {
    size_t inizioCorpo = 0;
    // Only the header block is passed on to the header parser, so the body may be absent from the
    // input.
    const size_t lunghezza = WMimeParser::FineIntestazioni(dati, n, inizioCorpo);
    const auto h = WMimeHeaders::Analizza(dati, lunghezza, &m.Errori);
    LeggiIntestazioni(m, h);
  } catch (...) {
    // Reported in Errori instead of thrown; the caller gets whatever fields were filled before.
    m.Errori.push_back("intestazioni illeggibili: " + Messaggio(std::current_exception()));
  }
  return m;
}

std::string WMailMessage::TestoPerIndice() const {
  // Plain text wins even when it is empty; HTML is converted only when there is no plain part.
  if (Testo) return *Testo;
  if (Html) return WHtmlText::ToPlain(*Html);
  return {};
}
