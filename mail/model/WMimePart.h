#pragma once
// The MIME tree: one WMimePart per part, each a view into the one shared buffer of the message
// bytes (nothing is copied while parsing), and the parser that builds it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/model/WMimeHeaders.h"

// A read-only stretch of a shared byte buffer; the buffer lives as long as any view of it.
class WVistaByte {
 public:
  WVistaByte() = default;
  // A view of all of `buffer`.
  explicit WVistaByte(std::shared_ptr<const std::string> buffer);
  explicit WVistaByte(std::shared_ptr<const std::vector<uint8_t>> buffer);
  // A view of [dati, dati + n) kept alive by `proprietario`.
  WVistaByte(std::shared_ptr<const void> proprietario, const char* dati, size_t n) noexcept
      : proprietario_(std::move(proprietario)), dati_(dati), n_(n) {}
  // A view of a new buffer holding a copy of the bytes.
  static WVistaByte Copia(std::string_view byte);

  const char* Dati() const noexcept { return dati_; }
  size_t Lunghezza() const noexcept { return n_; }
  bool Vuota() const noexcept { return n_ == 0; }
  std::string_view Byte() const noexcept { return {dati_ ? dati_ : "", n_}; }
  // The stretch [inizio, inizio + n) of this view (clamped to it), sharing the buffer.
  WVistaByte Sotto(size_t inizio, size_t n) const noexcept;
  const std::shared_ptr<const void>& Proprietario() const noexcept { return proprietario_; }

 private:
  std::shared_ptr<const void> proprietario_;
  const char* dati_ = nullptr;
  size_t n_ = 0;
};

// Limits of one parse, each with its default. Depth is counted in the parser's state, never on the
// call stack, so no message can exhaust the stack.
struct WMimeLimiti {
  // Multiparts at depths 0 .. ProfonditaMassima-1 are split; deeper ones stay one raw leaf.
  int ProfonditaMassima = 40;
  // Parts in one tree; the multipart that would go beyond keeps the rest of its body unsplit. Bounds
  // the memory a message of tiny parts ("--b\n--b\n...") can take.
  size_t PartiMassime = 100'000;
};

class WMimePart {
 public:
  WMimeHeaders Intestazioni;
  // Lower-case media type; "text/plain" when "Content-Type" is missing or has no "/".
  std::string TipoMedia = "text/plain";
  WMimeParametri ParametriTipo;
  // Lower-case main value of "Content-Disposition", or nothing.
  std::optional<std::string> Disposizione;
  WMimeParametri ParametriDisposizione;
  // "Content-Transfer-Encoding", trimmed and lower-cased; empty when missing.
  std::string Codifica;
  // Children in body order; empty for every part that is not a split multipart.
  std::vector<WMimePart> Parti;
  // The body: from the first byte after the blank line ending the headers to the end of the part.
  WVistaByte Corpo;
  // The whole part, header block included, byte for byte.
  WVistaByte Intero;

  bool Multipart() const noexcept { return TipoMedia.size() >= 10 && TipoMedia.compare(0, 10, "multipart/") == 0; }
  // The non-empty "charset" parameter of "Content-Type", or nothing.
  std::optional<std::string_view> Charset() const noexcept;
  // The disposition's "filename" when not blank, else the type's "name" when not blank (trimmed).
  std::optional<std::string> NomeFile() const;
  // "Content-ID" without its angle brackets and spaces; nothing when missing or empty.
  std::optional<std::string> ContentId() const;
  // The body with the transfer encoding undone (base64, quoted-printable; anything else copied).
  std::vector<uint8_t> CorpoDecodificato() const;
  // The same, appended to a byte string.
  void CorpoDecodificatoIn(std::string& out) const;
  // CorpoDecodificato as text under Charset() (missing or unknown charsets are guessed).
  std::string Testo() const;
};

class WMimeParser {
 public:
  // Parses the view as one part (with its subtree). Problems are appended to `errori` in document
  // order: a part's header problems, its boundary problems, then its children's, depth first.
  // `profondita` is 0 for a whole message. Never fails on malformed structure.
  static WMimePart Analizza(const WVistaByte& vista, std::vector<std::string>& errori, int profondita = 0,
                            const WMimeLimiti& limiti = {});
  // Length of the header block of `dati` (up to and including the line feed before the blank line);
  // `inizioCorpo` gets the offset of the first body byte (n when there is no blank line).
  static size_t FineIntestazioni(const void* dati, size_t n, size_t& inizioCorpo) noexcept;
};
