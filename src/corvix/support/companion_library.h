// Libraries that support loads on first use.
//
// A few internals lean on heavy libraries: the HTTP client on libcurl and
// the TLS stack behind it, SHA-256 on OpenSSL's libcrypto, case mapping,
// character classes and character sets beyond ASCII on ICU. Each such part is
// built as a companion module of its own, beside libcorvix_support.so, and
// loaded with dlopen() the first time a process uses it, so a command that
// never uses it never maps the library (nor pays for its relocations).
// A companion exports exactly one C function, its entry.
#pragma once

namespace corvix::support {

// The address of `entry` in the companion `file` (for example
// "libcorvix_support_http_curl.so") in the directory of libcorvix_support.so;
// the companion is loaded once and stays for the process. Throws
// std::runtime_error with the loader's reason when it cannot be loaded.
// Thread-safe.
void* companion_entry(const char* file, const char* entry);

}  // namespace corvix::support
