// libFuzzer target: any bytes either fail to read as a document (a coded
// read error) or validate to a list; nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "corvix/app/services/pactwise.h"
#include "corvix/support/json_reader.h"

namespace {

// A small project the artifact paths of delivery mode can point into.
const std::filesystem::path& project_root() {
  static const std::filesystem::path root = [] {
    std::filesystem::path dir = std::filesystem::temp_directory_path() / "corvix-pactwise-fuzz";
    std::filesystem::create_directories(dir / "frontend");
    std::filesystem::create_directories(dir / "backend");
    return dir;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  corvix::support::Json document;
  try {
    document = corvix::support::parse_json_text(text);
  } catch (const corvix::support::JsonReadError&) {
    return 0;
  }
  namespace pw = corvix::app::services::pactwise;
  for (const char* mode : {"contract", "delivery"}) {
    const auto errors = pw::validate_document(document, {.mode = mode, .project_root = project_root()});
    for (const std::string& e : errors)
      if (e.find(": ") == std::string::npos) std::abort();
  }
  pw::validate_document(document, {.mode = "delivery"});
  return 0;
}
