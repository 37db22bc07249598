#include "corvix/support/media_type.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

TEST(MediaType, KnownExtensionsAnyCaseUnknownOnesNone) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"report.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"result.json", "application/json"},
      {"dir.d/RESULT.JSON", "application/json"},
      {"a.tar", "application/x-tar"},
      {"archive.tar.gz", "application/gzip"},
      {"photo.JPG", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"table.csv", "text/csv"},
      {"blob.unknownext", std::nullopt},
      {"Makefile", std::nullopt},
      {".json", std::nullopt},
      {"trailing.", std::nullopt},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(guess_media_type(name), type) << name;
}

}  // namespace
}  // namespace corvix::support
