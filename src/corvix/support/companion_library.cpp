/*
 * Locates the shared object holding this code through dladdr, loads the named companion from the
 * same directory with dlopen, and returns dlsym's address for the entry. Throws with dlerror's
 * reason when either step fails.
 */
#include "corvix/support/companion_library.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace corvix::support {

void* companion_entry(const char* file, const char* entry) {
  Dl_info self{};
  if (!::dladdr(reinterpret_cast<void*>(&companion_entry), &self) || !self.dli_fname)
    throw std::runtime_error(std::string("cannot find the directory of ") + file);
  std::string path = self.dli_fname;
  // Keeps everything up to and including the last "/", so the companion is looked for beside this
  // library.
  path = path.substr(0, path.find_last_of('/') + 1) + file;
  // dlopen() counts its loads: a second call finds the module already there.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  void* address = library ? ::dlsym(library, entry) : nullptr;
  if (!address) {
    const char* why = ::dlerror();
    throw std::runtime_error("cannot load " + path + ": " + (why ? why : "no entry " + std::string(entry)));
  }
  return address;
}

}  // namespace corvix::support
