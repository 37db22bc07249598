// The walk over the old project and the category of each audited file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <functional>
#include <system_error>
#include <vector>

#include "corvix/app/services/migration.h"
#include "corvix/support/text.h"
#include "corvix/support/work_pool.h"

namespace corvix::app::services::migration {
namespace {

namespace fs = std::filesystem;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view text) {
  return is_ascii(text) ? support::ascii_lower(text) : support::unicode_lower(text);
}

// The final name's suffix: from its last dot, unless that dot is the first or
// the last character (".md" and "Makefile" have none).
std::string_view suffix_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return {};
  return name.substr(dot);
}

bool has_audited_suffix(std::string_view name) {
  const std::string_view suffix = suffix_of(name);
  return !suffix.empty() && contains(AUDIT_SUFFIXES, lower(suffix));
}

[[noreturn]] void fail(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// Permission refusals and entries that vanished while walking leave a gap;
// anything else (no file descriptors left, an I/O error) would make the
// listing silently wrong, so it ends the scan.
bool is_skippable_listing_error(int err) {
  return err == EACCES || err == EPERM || err == ENOENT || err == ENOTDIR || err == ELOOP;
}

// Directories the walk keeps open at once, the deepest ones aside: each
// level below this gives up its parent's descriptor and finds the parent
// again through ".." on the way back, so a chain of any depth fits within
// any limit on open files.
constexpr std::size_t kOpenAncestors = 32;

// The status of the audited files is read on a few threads: one call per
// file is what the audit spends most on, and the kernel answers calls for
// many files at once. Each listed directory hands its candidates over as one
// batch with a descriptor of its own; at most kWaitingBatches wait, so the
// descriptors they hold stay bounded too.
constexpr std::size_t kStatusThreads = 4;
constexpr std::size_t kWaitingBatches = 16;

// The audited-looking entries of one directory, whose status is still to be
// read, and what reading it gave.
struct Batch {
  std::string relative;  // the directory, relative to the root, with a final "/"
  std::string names;     // each name followed by a NUL
  std::vector<std::pair<std::size_t, unsigned char>> entries;  // offset in `names`, d_type
  std::vector<FileRecord> records;  // in entry order
  int error = 0;                    // errno of the first status that failed
  std::string failed_name;

  const char* name(std::size_t i) const { return names.c_str() + entries[i].first; }

  // Reads the status of every entry through `dir` and classifies the files,
  // stopping at the first failure the audit cannot skip.
  void read_status(int dir, const std::function<std::string(std::string_view)>& classify) {
    records.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // Links are followed: a link to a file is listed with the file's
      // status, a link to a directory or a broken link is not a file.
      struct stat st {};
      if (::fstatat(dir, name(i), &st, 0) != 0) {
        if (entries[i].second == DT_LNK) continue;
        error = errno;
        failed_name = name(i);
        return;
      }
      if (!S_ISREG(st.st_mode)) continue;

      FileRecord record;
      record.path = relative;
      record.path += name(i);
      // A name that is not UTF-8 (a legacy GBK name) is recorded readably
      // and the audit goes on; the bytes on disk still make the fingerprint.
      if (!support::is_valid_utf8(record.path)) {
        record.raw_path = std::move(record.path);
        record.path = support::decode_utf8_lossy(record.raw_path);
      }
      record.size = static_cast<std::uintmax_t>(st.st_size);
      record.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
      record.category = classify(record.path);
      records.push_back(std::move(record));
    }
  }
};

class SourceWalk {
 public:
  SourceWalk(std::vector<FileRecord>& out, std::function<std::string(std::string_view)> classify)
      : out_(out), classify_(std::move(classify)), pool_(support::worker_count(kStatusThreads), kWaitingBatches) {}

  ~SourceWalk() {
    for (Frame& frame : stack_) frame.release();
  }

  // The records in the order a walk on one thread finds them; the first
  // failure in that order, be it the walk's own or a status read's, is the
  // one thrown.
  void run(const fs::path& root) {
    try {
      walk(root);
    } catch (...) {
      pool_.wait();
      throw_first_status_failure();
      throw;
    }
    pool_.wait();
    throw_first_status_failure();
    std::size_t found = 0;
    for (const Batch& batch : batches_) found += batch.records.size();
    out_.reserve(out_.size() + found);
    for (Batch& batch : batches_) {
      for (FileRecord& record : batch.records) out_.push_back(std::move(record));
      batch = Batch();
    }
  }

 private:
  void walk(const fs::path& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      if (is_skippable_listing_error(errno)) return;
      fail(errno, "cannot list " + root.string());
    }
    root_ = root.string();
    enter(fd, 0);
    // A failed status read ends the walk early: what follows it could not
    // change the outcome.
    while (!stack_.empty() && !status_failed_.load(std::memory_order_relaxed)) {
      Frame& top = stack_.back();
      if (top.next == top.subdirectories.size()) {
        leave();
        continue;
      }
      const std::string& name = top.subdirectories[top.next++];
      // O_NOFOLLOW: a directory swapped for a link meanwhile is not entered.
      const int sub = ::openat(top.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (is_skippable_listing_error(errno)) continue;
        fail(errno, "cannot list " + where(name));
      }
      const std::size_t mark = relative_.size();
      relative_.append(name).push_back('/');
      if (stack_.size() > kOpenAncestors) {
        // Only its next subdirectory needs the parent's descriptor, and ".."
        // of that subdirectory leads back to it.
        top.release();
      }
      enter(sub, mark);
    }
  }

  struct Frame {
    // The directory's stream once listed (it owns `fd`), or none for a
    // directory found again through "..".
    DIR* stream = nullptr;
    int fd = -1;  // -1 while given up (see kOpenAncestors)
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> subdirectories;  // still to walk
    std::size_t next = 0;
    std::size_t relative_mark = 0;  // size of relative_ before this directory's name

    void release() {
      if (stream) ::closedir(stream);
      else if (fd >= 0) ::close(fd);
      stream = nullptr;
      fd = -1;
    }
  };

  // Lists the directory open as `fd` (taking ownership): its files go to a
  // batch, its subdirectories wait on the stack.
  void enter(int fd, std::size_t relative_mark) {
    Frame frame;
    frame.fd = fd;
    frame.relative_mark = relative_mark;
    // Only a directory deep enough to give up its descriptor is ever found
    // again, and checked to be the same one.
    if (stack_.size() >= kOpenAncestors) {
      struct stat st {};
      if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        fail(err, "cannot read the status of " + where());
      }
      frame.device = st.st_dev;
      frame.inode = st.st_ino;
    }
    stack_.push_back(std::move(frame));
    list(stack_.back());
  }

  // Done with the top directory: back to its parent, found again through
  // ".." when its descriptor was given up.
  void leave() {
    Frame& done = stack_.back();
    if (stack_.size() > 1) {
      Frame& parent = stack_[stack_.size() - 2];
      if (parent.fd < 0) {
        parent.fd = ::openat(done.fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st {};
        if (parent.fd < 0 || ::fstat(parent.fd, &st) != 0 || st.st_dev != parent.device ||
            st.st_ino != parent.inode)
          fail(parent.fd < 0 ? errno : ESTALE, "directory moved while it was audited: " + where());
      }
    }
    done.release();
    relative_.resize(done.relative_mark);
    stack_.pop_back();
  }

  void list(Frame& frame) {
    // The stream takes over the descriptor; it stays usable for openat and
    // fstatat once the listing is read.
    DIR* dir = ::fdopendir(frame.fd);
    if (!dir) fail(errno, "cannot list " + where());
    frame.stream = dir;

    Batch batch;
    try {
      for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
          if (errno != 0 && !is_skippable_listing_error(errno)) fail(errno, "cannot list " + where());
          break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || contains(IGNORED_PARTS, name)) continue;
        visit(frame, batch, name, entry->d_type);
      }
    } catch (...) {
      // What was found before the failure is read first, as one thread
      // would have read it before failing.
      dispatch(frame, std::move(batch));
      throw;
    }
    dispatch(frame, std::move(batch));
  }

  void visit(Frame& frame, Batch& batch, std::string_view name, unsigned char type) {
    if (type == DT_UNKNOWN) {
      const std::string name_text(name);
      struct stat st {};
      if (::fstatat(frame.fd, name_text.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return;
        fail(errno, "cannot read the status of " + where(name));
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
    }

    if (type == DT_DIR) {
      frame.subdirectories.emplace_back(name);
      return;
    }
    if (type != DT_REG && type != DT_LNK) return;
    if (!has_audited_suffix(name)) return;
    batch.entries.emplace_back(batch.names.size(), type);
    batch.names.append(name).push_back('\0');
  }

  // Queues the batch's status reads on its own descriptor of the directory,
  // or reads them here when no descriptor is left to be had.
  void dispatch(Frame& frame, Batch&& batch) {
    if (batch.entries.empty()) return;
    batch.relative = relative_;
    Batch& queued = batches_.emplace_back(std::move(batch));
    const int dir = ::fcntl(frame.fd, F_DUPFD_CLOEXEC, 0);
    if (dir < 0) {
      queued.read_status(frame.fd, classify_);
      if (queued.error != 0) status_failed_.store(true, std::memory_order_relaxed);
      return;
    }
    try {
      pool_.submit([this, &queued, dir] {
        queued.read_status(dir, classify_);
        ::close(dir);
        if (queued.error != 0) status_failed_.store(true, std::memory_order_relaxed);
      });
    } catch (...) {
      ::close(dir);
      throw;
    }
  }

  void throw_first_status_failure() const {
    for (const Batch& batch : batches_)
      if (batch.error != 0)
        fail(batch.error, "cannot read the status of " + root_ + "/" + batch.relative + batch.failed_name);
  }

  std::string where(std::string_view name = {}) const { return root_ + "/" + relative_ + std::string(name); }

  std::vector<FileRecord>& out_;
  std::function<std::string(std::string_view)> classify_;
  std::string root_;
  std::string relative_;  // of the directory being listed, with a final "/"
  std::vector<Frame> stack_;
  std::deque<Batch> batches_;  // in walk order; a deque keeps queued ones in place
  std::atomic<bool> status_failed_{false};
  support::WorkPool pool_;  // last: its threads end before what they use
};

}  // namespace

std::vector<FileRecord> MigrationService::_scan_source(const fs::path& source_root) {
  std::vector<FileRecord> files;
  SourceWalk(files, [this](std::string_view path) { return _classify(path); }).run(source_root);
  // Byte order of UTF-8 is code-point order; two names that read alike once
  // replaced keep the order of their bytes.
  std::sort(files.begin(), files.end(), [](const FileRecord& a, const FileRecord& b) {
    const int order = a.path.compare(b.path);
    return order != 0 ? order < 0 : a.raw_path < b.raw_path;
  });
  return files;
}

std::string MigrationService::_classify(std::string_view relative_path) {
  const std::string text = lower(relative_path);
  auto has = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string::npos; });
  };
  if (has({"router", "routes", "/route"})) return "route";
  if (has({"navigation", "navbar", "sidebar", "/menu"})) return "navigation";
  if (has({"/views/", "/pages/", "page."})) return "page";
  if (has({"/api/", "/clients/", "/services/"})) return "api";
  if (has({"test", "spec"})) return "test";
  const std::size_t slash = text.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(text) : std::string_view(text).substr(slash + 1);
  const std::string_view suffix = suffix_of(name);
  if (suffix == ".yaml" || suffix == ".yml" || suffix == ".json") return "config";
  return "source";
}

}  // namespace corvix::app::services::migration
