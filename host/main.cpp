// The corvix command: finds which command group the arguments name, loads
// that group's module, lets it add its commands, parses and runs.
//
// Every command group is built as a small loadable module
// (lib/corvix-commands/<file>.so beside bin/) that links only the
// deliverables its commands call; this executable links none of them. A
// command therefore maps only the libraries it uses, and `corvix --help` or
// `corvix app --help` loads no module at all: the table below names and
// describes every group.
//
// Adding a command group:
//   1. Write host/commands/<file>.cpp with
//      `void add_<group>_command(CLI::App& parent, int& exit_code)` (declared
//      in commands.h), adding one subcommand to `parent`, as every group does.
//   2. Add one row to kGroups below: the parent's name ("" for the top
//      level), the subcommand's name and its description (the text the
//      group passes to add_subcommand; a host test compares the two), and
//      <file>. A file that adds several subcommands has one row for each,
//      next to each other.
//   3. Add one line to host/CMakeLists.txt:
//        corvix_command_group(<file> add_<group>_command LINKS <deliverables>)
// A new parent (a word like "app" that only holds groups) is one row of
// kParents.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <iostream>
#include <map>
#include <string>
#include <string_view>

namespace {

struct Parent {
  const char* name;
  const char* description;
};

constexpr Parent kParents[] = {
    {"app", "dashboard-app workspace services"},
};

struct Group {
  const char* parent;
  const char* name;
  const char* description;
  const char* file;
};

constexpr Group kGroups[] = {
    {"app", "ensure-git", "check for a usable Git, and install it on request", "ensure_git"},
    {"app", "contract", "the project's data-contract document", "contract_validate"},
    {"app", "init", "bind a project directory to the app's repository", "app_init"},
    {"app", "push", "commit the working tree and push it to the app's repository", "app_push"},
    {"app", "probe", "read the commit at the tip of the app's remote branch", "app_probe"},
    {"app", "migrate", "migrate an old project into the template project", "migrate"},
    {"", "upload", "upload a file to the platform's file service and print its download URL", "upload"},
    {"app", "dev",
     "prepare the template project and run its backend and frontend development servers until Ctrl-C", "dev"},
    {"app", "dev-status", "report whether a local preview of the project runs, and where", "dev"},
    {"", "pricewell", "Pricewell product-data jobs", "pricewell"},
    {"", "mcp", "the MCP server of the project's tools", "mcp"},
    {"", "serve", "serve the HTTP API (/api/v1) and the guarded MCP endpoint (/mcp)", "serve"},
};

// The entry every module exports (see corvix_command_group()).
using AddCommandGroup = void (*)(CLI::App& parent, int& exit_code);
constexpr const char* kEntry = "corvix_add_command_group";

// The group the command line names: its first words (options skipped) are
// the parent's name and the group's, or the group's alone at the top level.
// Nothing when they name none, for help or a usage error.
const Group* requested_group(int argc, char** argv) {
  std::string_view words[2];
  int count = 0;
  for (int i = 1; i < argc && count < 2; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.empty() || arg[0] != '-') words[count++] = arg;
  }
  for (const Group& group : kGroups) {
    const std::string_view parent = group.parent;
    if (parent.empty() ? count >= 1 && words[0] == group.name
                       : count >= 2 && words[0] == parent && words[1] == group.name)
      return &group;
  }
  return nullptr;
}

// lib/corvix-commands/ beside the directory of this executable.
std::string module_path(const Group& group, const char* argv0) {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string executable = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string(argv0);
  return executable.substr(0, executable.find_last_of('/') + 1) + "../lib/corvix-commands/" + group.file + ".so";
}

// Loads the group's module and lets it add its subcommand; false (with a
// message) when the module cannot be loaded. Modules stay loaded: their
// subcommands live until the end of the process.
bool add_loaded_group(const Group& group, const char* argv0, CLI::App& parent, int& exit_code) {
  const std::string path = module_path(group, argv0);
  void* module = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  void* entry = module ? ::dlsym(module, kEntry) : nullptr;
  if (!entry) {
    const char* why = ::dlerror();
    std::cerr << "corvix: cannot load the commands of \"" << group.name << "\" (" << (why ? why : path) << ")\n";
    return false;
  }
  reinterpret_cast<AddCommandGroup>(entry)(parent, exit_code);
  return true;
}

}  // namespace

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds only. The command groups are loaded with dlopen, and the
// libraries they bring hold thread_local variables; LeakSanitizer's walk of
// that dynamic TLS (with glibc 2.36) can crash its tracer at exit, which
// depends on nothing but memory layout. Without the interception the leak
// check still runs, only without looking into dynamic TLS blocks.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  CLI::App corvix{"corvix: the Marlo platform command line"};
  corvix.require_subcommand(1);
  std::map<std::string_view, CLI::App*> parents;
  for (const Parent& parent : kParents) {
    CLI::App* app = corvix.add_subcommand(parent.name, parent.description);
    app->require_subcommand(1);
    parents[parent.name] = app;
  }

  int exit_code = 0;
  const Group* requested = requested_group(argc, argv);
  bool loaded = false;
  for (const Group& group : kGroups) {
    CLI::App& parent = *group.parent ? *parents.at(group.parent) : corvix;
    if (!requested || std::string_view(group.file) != requested->file) {
      // Named for help and usage errors only: never parsed into, as naming
      // it would have loaded it.
      parent.add_subcommand(group.name, group.description);
    } else if (!loaded) {
      // The module adds every subcommand of its file, here, at its first row.
      if (!add_loaded_group(*requested, argv[0], parent, exit_code)) return 1;
      loaded = true;
    }
  }

  try {
    corvix.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = corvix.exit(e);
    return code == 0 ? 0 : 2;
  }
  return exit_code;
}
