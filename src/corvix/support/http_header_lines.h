// Internal to the HTTP clients: the header lines libcurl hands over, read
// into a reply.
#pragma once

#include <string_view>

#include "corvix/support/http_client.h"

namespace corvix::support::detail {

// Adds one raw header line (line end included or not) to `response`. A
// status line starts the reply afresh, so an interim 1xx reply leaves
// nothing behind; a line starting with a blank or tab continues the last
// header; the blank line ending the block is ignored.
void read_header_line(HttpResponse& response, std::string_view line);

}  // namespace corvix::support::detail
