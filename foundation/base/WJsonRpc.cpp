/*
 * Runs a JSON-RPC server loop over two streams. Servi takes a line from LeggiRiga, Elabora parses
 * it and passes the single request or each batch element to Richiesta, and Richiesta calls the
 * handler and builds the reply text. Scrivi is the one place that touches the output stream, and
 * its mutex keeps replies whole when other threads write too. The reading side has no lock:
 * saltaLf_ carries line-end state from one LeggiRiga call to the next, so one thread must do the
 * reading.
 */
#include "foundation/base/WJsonRpc.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <istream>
#include <ostream>

#include "foundation/base/WErrore.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WJsonBuilder.h"

namespace {

// Shortest round-trip form of a double as the invariant number printer writes it: plain digits for
// decimal exponents from -5 (exclusive) to 15 (exclusive), otherwise d.dddE+XX with at least two
// exponent digits.
std::string NumeroBreve(double v) {
  char buf[64];
  // Scientific form gives the shortest digits and the exponent separately, so the code below only
  // has to place the point: 1500 arrives as "1.5e+03", that is digits "15" and exponent 3.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!s.empty() && s.front() == '-') {
    out.push_back('-');
    s.remove_prefix(1);
  }
  const size_t e = s.find('e');
  std::string cifre;
  for (char c : s.substr(0, e))
    if (c != '.') cifre.push_back(c);
  const int esponente = std::atoi(std::string(s.substr(e + 1)).c_str());
  if (esponente > -5 && esponente < 15) {
    if (esponente >= 0) {
      const size_t intere = static_cast<size_t>(esponente) + 1;
      // With exponent 3 four integer digits are needed, so "15" is padded to "1500". With exponent
      // 0 the digits "35" are split after the first, giving "3.5".
      if (cifre.size() <= intere) {
        out += cifre;
        out.append(intere - cifre.size(), '0');
      } else {
        out += cifre.substr(0, intere);
        out.push_back('.');
        out += cifre.substr(intere);
      }
    } else {
      out += "0.";
      // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
      out.append(static_cast<size_t>(-esponente - 1), '0');
      out += cifre;
    }
    return out;
  }
  out.push_back(cifre[0]);
  if (cifre.size() > 1) {
    out.push_back('.');
    out += cifre.substr(1);
  }
  out.push_back('E');
  out.push_back(esponente < 0 ? '-' : '+');
  const int a = std::abs(esponente);
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

}  // namespace

WJsonRpc::WJsonRpc(std::istream& lettore, std::ostream& scrittore, Gestore gestore, size_t rigaMassima)
    : lettore_(lettore), scrittore_(scrittore), gestore_(std::move(gestore)), rigaMassima_(rigaMassima) {}

std::string WJsonRpc::TestoId(const WJsonTool::Jnode* id) {
  if (!id || id->isNull) return "null";
  if (id->type == 2) {
    const double v = id->number;
    // NaN and infinity have no JSON form: the id is reported as unknown.
    if (!std::isfinite(v)) return "null";
    // Below 10^15 a whole double converts to int64_t exactly, so an id such as 7 comes back as 7
    // and not as 7.0.
    if (v == std::trunc(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<int64_t>(v));
    return NumeroBreve(v);
  }
  std::string out;
  // A boolean id also ends here and is echoed in quotes, as "true".
  WJsonBuilder::AppendQuoted(out, id->value);
  return out;
}

std::string WJsonRpc::RispostaErrore(std::string_view id, int32_t codice, std::string_view messaggio) {
  WJsonBuilder b;
  b.addStartJson();
  b.addStringObject("jsonrpc", "2.0");
  // The id goes in raw, so callers must pass JSON text such as the result of TestoId, with its
  // quotes if it is a string.
  b.addRawObject("id", id);
  b.addStartObjectName("error");
  b.addIntObject("code", codice);
  b.addStringObject("message", messaggio);
  b.addEndObject();
  b.addEndJson();
  // Buffer() returns a reference, so without the move the text would be copied.
  return std::move(b.Buffer());
}

std::string WJsonRpc::RispostaOk(std::string_view id, std::string_view risultato) {
  WJsonBuilder b;
  // The fixed envelope takes 33 bytes; the remainder covers a short id, and a longer one just
  // makes the buffer grow.
  b.Buffer().reserve(risultato.size() + 40);
  b.addStartJson();
  b.addStringObject("jsonrpc", "2.0");
  b.addRawObject("id", id);
  b.addRawObject("result", risultato);
  b.addEndJson();
  return std::move(b.Buffer());
}

std::optional<std::string> WJsonRpc::Richiesta(const WJsonTool::Jnode& nodo, WJsonTool& tool) {
  const WJsonTool::Jnode* jsonrpc = nullptr;
  const WJsonTool::Jnode* metodo = nullptr;
  const WJsonTool::Jnode* id = nullptr;
  const WJsonTool::Jnode* params = nullptr;
  // The chain runs from the last member to the first: the last assignment is the first in the line.
  for (const WJsonTool::Jnode* n = nodo.child.get(); n; n = n->next.get()) {
    // Since the walk goes backwards through the line, a repeated member resolves to its first
    // occurrence.
    if (n->name == "jsonrpc") jsonrpc = n;
    else if (n->name == "method") metodo = n;
    else if (n->name == "id") id = n;
    else if (n->name == "params") params = n;
  }
  const std::string idTesto = TestoId(id);
  // This comes before the notification test, so an invalid request is answered even without an id,
  // with "id":null. A batch element that is not an object has no members and ends here too.
  if (!jsonrpc || jsonrpc->value != "2.0" || !metodo || metodo->type != 1)
    return RispostaErrore(idTesto, -32600, "invalid request");

  Risposta r;
  try {
    r = gestore_(*this, metodo->value, params, tool);
  } catch (const WErrore& e) {
    r = Risposta::Errore(-32603, e.Messaggio());
  } catch (const std::exception& e) {
    r = Risposta::Errore(-32603, e.what());
  } catch (...) {
    r = Risposta::Errore(-32603, "errore sconosciuto nel gestore della richiesta");
  }
  // The handler has already run; for a notification its result or error is dropped. A present
  // "id":null is not a notification and does get a reply.
  if (!id) return std::nullopt;
  if (!r.Risultato) return RispostaErrore(idTesto, r.Codice != 0 ? r.Codice : -32603, r.Messaggio);
  return RispostaOk(idTesto, *r.Risultato);
}

std::optional<std::string> WJsonRpc::Elabora(std::string_view riga) {
  const std::string_view t = WRifila(riga);
  WJsonTool tool;
  std::unique_ptr<WJsonTool::Jnode> radice;
  // Parse also accepts bare scalars, so the first character is checked here to let through objects
  // and arrays only.
  if (!t.empty() && (t.front() == '{' || t.front() == '[')) {
    try {
      radice = tool.Parse(t);
    } catch (...) {
      radice.reset();
    }
  }
  if (!radice) return RispostaErrore("null", -32700, "parse error");
  if (t.front() == '{') return Richiesta(*radice, tool);

  if (!radice->items || radice->items->empty()) return RispostaErrore("null", -32600, "empty batch");
  std::string lotto;
  bool primo = true;
  for (const auto& elemento : *radice->items) {
    auto r = Richiesta(*elemento, tool);
    if (!r) continue;
    // The opening bracket is written with the first actual reply, so a batch made up of
    // notifications leaves primo true and returns nothing instead of "[]".
    lotto.push_back(primo ? '[' : ',');
    primo = false;
    lotto += *r;
  }
  if (primo) return std::nullopt;
  lotto.push_back(']');
  return lotto;
}

void WJsonRpc::Scrivi(std::string_view testo) {
  // The lock covers text, line end and flush together; otherwise two threads could mix their
  // messages on one line.
  std::lock_guard lk(scrittura_);
  scrittore_.write(testo.data(), static_cast<std::streamsize>(testo.size()));
  scrittore_.put('\n');
  scrittore_.flush();
  if (!scrittore_) throw WErroreIO("JSON-RPC: scrittura della risposta non riuscita");
}

std::optional<std::string> WJsonRpc::LeggiRiga(bool& troppoLunga) {
  using Tratti = std::char_traits<char>;
  troppoLunga = false;
  // Reading from the buffer directly bypasses the stream's own error handling, so an exception
  // thrown by the buffer reaches the caller instead of becoming a state flag.
  std::streambuf* buf = lettore_.rdbuf();
  if (!buf) return std::nullopt;
  std::string riga;
  bool letto = false;
  for (;;) {
    const int c = buf->sbumpc();
    if (c == Tratti::eof()) {
      saltaLf_ = false;
      // A last line without a line end is still returned; the end of input is reported when
      // nothing was read.
      if (!letto) return std::nullopt;
      break;
    }
    if (saltaLf_) {
      saltaLf_ = false;
      if (c == '\n') continue;  // the second half of a "\r\n" split across two reads
    }
    letto = true;
    if (c == '\n') break;
    if (c == '\r') {
      // Not waiting for the next character: a peer that ends a line in "\r" and then waits for
      // the reply must get it.
      saltaLf_ = true;
      break;
    }
    // The rest of an overlong line is consumed up to its line end, so the next call starts on a
    // fresh line.
    if (troppoLunga) continue;
    if (riga.size() >= rigaMassima_) {
      troppoLunga = true;
      // Swapping with an empty string releases the memory, which clear() need not do.
      std::string().swap(riga);
      continue;
    }
    riga.push_back(static_cast<char>(c));
  }
  return riga;
}

void WJsonRpc::Servi() {
  for (;;) {
    bool troppoLunga = false;
    auto riga = LeggiRiga(troppoLunga);
    if (!riga) return;
    if (troppoLunga) {
      // The line was not kept, so its id is unknown and the reply carries null.
      Scrivi(RispostaErrore("null", -32600,
                            "richiesta troppo lunga: oltre " + std::to_string(rigaMassima_) + " byte"));
      continue;
    }
    if (WRifila(*riga).empty()) continue;
    if (auto r = Elabora(*riga)) Scrivi(*r);
  }
}
