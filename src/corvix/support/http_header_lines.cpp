/*
 * Turns raw header lines, given one at a time and in order, into the status, reason and header
 * list of an HttpResponse. Each call sees only the reply built so far.
 */
#include "corvix/support/http_header_lines.h"

#include <cstdlib>
#include <string>

#include "corvix/support/text.h"

namespace corvix::support::detail {
namespace {

// Drops every trailing CR and LF, so "Host: x\r\n" and "Host: x" read alike. A bare "\r\n" becomes
// empty and matches no branch below.
std::string_view strip_line_end(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

void read_header_line(HttpResponse& response, std::string_view raw) {
  const std::string_view line = strip_line_end(raw);
  if (line.substr(0, 5) == "HTTP/") {
    response = HttpResponse{};
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      const auto sp2 = line.find(' ', sp + 1);
      // For "HTTP/1.1 200 OK" the text between the two spaces is "200". With no second space
      // ("HTTP/2 200") the rest of the line is taken, and atoi gives 0 for text that is not a
      // number.
      const std::string code(
          line.substr(sp + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp - 1));
      response.status = std::atoi(code.c_str());
      if (sp2 != std::string_view::npos) response.reason = trim_blanks(line.substr(sp2 + 1));
    }
  } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
    // A continuation line that comes before any header is dropped.
    if (!response.headers.empty()) response.headers.back().value += " " + std::string(trim_blanks(line));
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    response.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  }
}

}  // namespace corvix::support::detail
