#pragma once
// A tiny PDF writer for the reader's tests: objects written as text, streams with their data, a
// classic cross-reference table or none, and incremental updates appended to an existing file.

#include <zlib.h>

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace pdfprova {

inline std::string Deflate(std::string_view dati) {
  uLongf n = compressBound(static_cast<uLong>(dati.size()));
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(dati.data()),
            static_cast<uLong>(dati.size()), 9);
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> Byte(std::string_view s) { return {s.begin(), s.end()}; }
inline std::string Testo(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }

class Pdf {
 public:
  // `base`: an existing file to append an incremental update to (empty for a new file).
  explicit Pdf(std::string base = {}) : corpo_(std::move(base)) {
    if (corpo_.empty()) corpo_ = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  }
  void Oggetto(int n, const std::string& testo) {
    if (!corpo_.empty() && corpo_.back() != '\n') corpo_ += '\n';
    offset_[n] = corpo_.size();
    corpo_ += std::to_string(n) + " 0 obj\n" + testo + "\nendobj\n";
  }
  // A stream; `diz` is the inside of its dictionary without /Length.
  void Flusso(int n, const std::string& diz, const std::string& dati) {
    Oggetto(n, "<< " + diz + " /Length " + std::to_string(dati.size()) + " >>\nstream\n" + dati +
                   "\nendstream");
  }
  // Appends the cross-reference table, the trailer (with `trailer` inside it) and startxref.
  std::string Chiudi(const std::string& trailer, long prev = -1) {
    const size_t xref = corpo_.size();
    std::string t = "xref\n";
    for (const auto& [n, off] : offset_) {
      char riga[32];
      snprintf(riga, sizeof riga, "%010zu 00000 n \n", off);
      t += std::to_string(n) + " 1\n" + riga;
    }
    int size = offset_.empty() ? 1 : offset_.rbegin()->first + 1;
    t += "trailer\n<< /Size " + std::to_string(size) + " " + trailer;
    if (prev >= 0) t += " /Prev " + std::to_string(prev);
    t += " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    corpo_ += t;
    return corpo_;
  }
  std::string& Corpo() { return corpo_; }

 private:
  std::string corpo_;
  std::map<int, size_t> offset_;
};

// The offset in the last "startxref" line of a file.
inline long UltimoXref(const std::string& f) {
  const size_t p = f.rfind("startxref");
  return p == std::string::npos ? -1 : std::stol(f.substr(p + 9));
}

}  // namespace pdfprova
