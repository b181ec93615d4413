// Fuzz target: a directory name made UTF-8. The result is valid UTF-8, a valid name comes back
// unchanged, the result is its own result, and no byte that a directory name cannot hold appears.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mail/archive/WFolderName.h"
#include "mail/model/WMimeCharset.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view nome(reinterpret_cast<const char*>(data), size);
  const std::string u = WFolderName::InUtf8(nome);
  if (!WMimeCharset::Utf8Valido(u.data(), u.size())) std::abort();
  if (WMimeCharset::Utf8Valido(nome.data(), nome.size()) && u != nome) std::abort();
  if (WFolderName::InUtf8(u) != u) std::abort();
  if (nome.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos &&
      u.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    std::abort();
  (void)WFolderName::FromFs(u);
  return 0;
}
