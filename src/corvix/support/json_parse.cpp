// Reading JSON text: a fast pass that builds the value, and the exact checks
// that name what is wrong when there is no value to build.
//
// The fast pass runs RapidJSON's event reader over the text and builds each
// container once, at its final size, from a stack of finished members: no
// member is copied, no member array grows. It accepts only what nlohmann's
// parser accepts, with the same values (its numbers are read by nlohmann's
// rules below, except that an integer beyond 64 bits keeps its digits:
// support/json.h), and is stricter in a few corners (exponents past 308,
// integers of more than 300 digits, numbers out of a double's range, NUL
// bytes, texts of 2 GiB and more).
// Whenever it refuses, the exact path decides in the order this reader has
// always checked (byte-order mark, UTF-8 over the whole text, depth, then
// nlohmann's parser, whose events build the value the same way), so a
// refused text gets the same error kind it always got and a text only the
// exact path accepts still reads. The parser's messages say where the text
// goes wrong, never what it holds: the bytes they quote are cut out.
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <sys/mman.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "corvix/support/json_reader.h"
#include "corvix/support/text.h"

namespace corvix::support {
namespace {

constexpr unsigned kReaderFlags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;

// Sizes RapidJSON counts in 32 bits; past this the exact path reads.
constexpr std::size_t kMaxFastText = std::size_t{1} << 31;

// The deepest nesting in `text`, counted outside strings; stops early once
// `limit` is passed. Cheap next to the parse itself, and it keeps a hostile
// document from reaching the parser at all.
bool deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// The checks that come before the parser, in their order.
void check_before_parsing(std::string_view text, int max_depth) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF")
    throw JsonReadError(JsonReadError::Kind::kByteOrderMark, "JSON text begins with a byte-order mark");
  if (!is_valid_utf8(text)) throw JsonReadError(JsonReadError::Kind::kInvalidUtf8, "JSON text is not valid UTF-8");
  if (deeper_than(text, max_depth))
    throw JsonReadError(JsonReadError::Kind::kTooDeep,
                        "JSON text is nested deeper than " + std::to_string(max_depth) + " levels");
}

bool fast_pass_applies(std::string_view text) {
  // RapidJSON's input ends at a NUL byte, which nlohmann's parser refuses.
  return text.size() < kMaxFastText && std::memchr(text.data(), '\0', text.size()) == nullptr;
}

bool is_integer_token(const char* data, const char* end) {
  return std::find_if(data, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) == end;
}

// The type a number is read as: digits alone are an integer, unsigned unless
// negative, when they fit in 64 bits, and an integer beyond them (a binary
// value, support/json.h) when they do not; anything else (a fraction, an
// exponent) is a double.
Json::value_t number_type(const char* data, const char* end) {
  if (!is_integer_token(data, end)) return Json::value_t::number_float;
  if (*data == '-') {
    std::int64_t value;
    if (std::from_chars(data, end, value).ec == std::errc()) return Json::value_t::number_integer;
  } else {
    std::uint64_t value;
    if (std::from_chars(data, end, value).ec == std::errc()) return Json::value_t::number_unsigned;
  }
  return Json::value_t::binary;
}

// The double nlohmann's parser reads: correctly rounded, 0 or a denormal
// below the range; nothing (it refuses the text) above it. The parser refuses
// an integer beyond that range too, so such an integer is read only when this
// says it is in range.
std::optional<double> read_double(const char* data, const char* end) {
  double value;
  const auto [ptr, ec] = std::from_chars(data, end, value);
  if (ec == std::errc::result_out_of_range) {
    // Rare enough to copy: strtod() tells overflow from underflow.
    value = std::strtod(std::string(data, end).c_str(), nullptr);
  } else if (ec != std::errc() || ptr != end) {
    return std::nullopt;
  }
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

// A text or key the fast pass keeps: strict UTF-8, which also refuses the
// bytes RapidJSON makes of an escaped lone low surrogate ("\udc00"), as
// nlohmann's parser does.
bool is_acceptable_text(const char* data, rapidjson::SizeType length) {
  return is_valid_utf8(std::string_view(data, length));
}

// Builds the value from the reader's events. Finished values wait on one
// stack, keys of open objects on another; a container is made when it
// closes, at its size, and its members move into it.
class TreeBuilder {
 public:
  explicit TreeBuilder(int max_depth) : max_depth_(max_depth) {}

  bool open(bool object) {
    if (frames_.size() >= static_cast<std::size_t>(max_depth_)) return false;
    frames_.push_back({values_.size(), keys_.size(), object});
    return true;
  }

  bool key(const char* data, rapidjson::SizeType length) {
    if (!is_acceptable_text(data, length)) return false;
    keys_.emplace_back(data, length);
    return true;
  }

  bool key(std::string&& key) {
    keys_.push_back(std::move(key));
    return true;
  }

  bool close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const std::size_t n = values_.size() - frame.first_value;
    Json container(frame.object ? Json::value_t::object : Json::value_t::array);
    if (frame.object) {
      auto& members = container.get_ref<Json::object_t&>();
      members.reserve(n);
      // A repeated key keeps its first place and takes the last value.
      for (std::size_t i = 0; i < n; ++i)
        members.insert_or_assign(std::move(keys_[frame.first_key + i]), std::move(values_[frame.first_value + i]));
      keys_.resize(frame.first_key);
    } else {
      auto& elements = container.get_ref<Json::array_t&>();
      elements.reserve(n);
      for (std::size_t i = 0; i < n; ++i) elements.push_back(std::move(values_[frame.first_value + i]));
    }
    values_.resize(frame.first_value);
    return add(std::move(container));
  }

  template <class V>
  bool add(V&& value) {
    if (frames_.empty()) root_ = Json(std::forward<V>(value));
    else values_.emplace_back(std::forward<V>(value));
    return true;
  }

  bool text(const char* data, rapidjson::SizeType length) {
    if (!is_acceptable_text(data, length)) return false;
    return add(std::string(data, length));
  }

  bool number(const char* data, rapidjson::SizeType length) {
    const char* end = data + length;
    switch (number_type(data, end)) {
      case Json::value_t::number_integer: {
        std::int64_t value = 0;
        std::from_chars(data, end, value);
        return add(value);
      }
      case Json::value_t::number_unsigned: {
        std::uint64_t value = 0;
        std::from_chars(data, end, value);
        return add(value);
      }
      case Json::value_t::binary:
        return read_double(data, end) && add(json_integer(std::string_view(data, length)));
      default: {
        const std::optional<double> value = read_double(data, end);
        return value && add(*value);
      }
    }
  }

  Json take() { return std::move(root_); }

 private:
  struct Frame {
    std::size_t first_value;
    std::size_t first_key;
    bool object;
  };

  int max_depth_;
  std::vector<Frame> frames_;
  std::vector<Json> values_;
  std::vector<std::string> keys_;
  Json root_;
};

// RapidJSON's handler interface over the builder. Numbers arrive as their
// text (kParseNumbersAsStringsFlag), never through Int()/Double().
struct BuildingHandler {
  TreeBuilder& builder;

  bool Null() { return builder.add(nullptr); }
  bool Bool(bool value) { return builder.add(value); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* data, rapidjson::SizeType length, bool) { return builder.number(data, length); }
  bool String(const char* data, rapidjson::SizeType length, bool) { return builder.text(data, length); }
  bool StartObject() { return builder.open(true); }
  bool Key(const char* data, rapidjson::SizeType length, bool) { return builder.key(data, length); }
  bool EndObject(rapidjson::SizeType) { return builder.close(); }
  bool StartArray() { return builder.open(false); }
  bool EndArray(rapidjson::SizeType) { return builder.close(); }
};

// Remembers the type of the first value seen: the top-level one.
struct TopLevelType {
  std::optional<Json::value_t> top;

  bool seen(Json::value_t type) {
    if (!top) top = type;
    return true;
  }
};

// The same interface, building nothing: it tracks the depth and the type of
// the top-level value, and checks texts and keys as the builder does.
struct CheckingHandler : TopLevelType {
  explicit CheckingHandler(int max_depth) : max_depth(max_depth) {}

  int max_depth;
  int depth = 0;

  bool Null() { return seen(Json::value_t::null); }
  bool Bool(bool) { return seen(Json::value_t::boolean); }
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }
  bool RawNumber(const char* data, rapidjson::SizeType length, bool) {
    const Json::value_t type = number_type(data, data + length);
    const bool fits = type == Json::value_t::number_integer || type == Json::value_t::number_unsigned;
    return (fits || read_double(data, data + length)) && seen(type);
  }
  bool String(const char* data, rapidjson::SizeType length, bool) {
    return is_acceptable_text(data, length) && seen(Json::value_t::string);
  }
  bool Key(const char* data, rapidjson::SizeType length, bool) { return is_acceptable_text(data, length); }
  bool StartObject() { return open(Json::value_t::object); }
  bool StartArray() { return open(Json::value_t::array); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }
  bool open(Json::value_t type) {
    if (depth >= max_depth) return false;
    ++depth;
    return seen(type);
  }
  bool close() {
    --depth;
    return true;
  }
};

// Line and column of the byte at `position`, as the library counts them.
std::string line_and_column(std::string_view text, std::size_t position) {
  const std::string_view read = text.substr(0, std::min(position, text.size()));
  const std::size_t line_start = read.rfind('\n') == std::string_view::npos ? 0 : read.rfind('\n') + 1;
  const auto lines = static_cast<std::size_t>(std::count(read.begin(), read.end(), '\n'));
  return "line " + std::to_string(lines + 1) + ", column " + std::to_string(read.size() - line_start);
}

// The library's refusal without the bytes it quotes ("last read: '...'", the
// number of an overflow), so that an error never carries a document's content
// to whoever sees it (an MCP caller, a log); where the fault lies stays.
std::string message_without_content(const nlohmann::json::exception& e, const std::string& last_token,
                                    std::size_t position, std::string_view text) {
  std::string message = e.what();
  const std::string quoted = "; last read: '" + last_token + "'";
  if (const std::size_t at = message.find(quoted); at != std::string::npos) message.erase(at, quoted.size());
  const std::string overflow = "number overflow parsing '" + last_token + "'";
  if (const std::size_t at = message.find(overflow); at != std::string::npos)
    message.replace(at, overflow.size(), "number overflow at " + line_and_column(text, position));
  return message;
}

// nlohmann's event interface: the events of its parser, and its refusal.
template <class Derived>
struct LibraryEvents {
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit LibraryEvents(std::string_view text) : text(text) {}

  std::string_view text;
  std::optional<std::string> error;

  bool binary(binary_t&) { return false; }  // JSON text has none
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::json::exception& e) {
    error = message_without_content(e, last_token, position, text);
    return false;
  }

  // Runs the parser over the text; the refusal as a JsonReadError.
  void parse() {
    if (Json::sax_parse(text.begin(), text.end(), static_cast<Derived*>(this))) return;
    throw JsonReadError(JsonReadError::Kind::kSyntax, error.value_or("JSON text could not be read"));
  }
};

// The exact path's builder: the library's events into the fast pass's tree
// builder, an integer beyond 64 bits kept whole as the fast pass keeps it.
struct ExactBuildingHandler : LibraryEvents<ExactBuildingHandler> {
  ExactBuildingHandler(std::string_view text, TreeBuilder& builder) : LibraryEvents(text), builder(builder) {}

  TreeBuilder& builder;

  bool null() { return builder.add(nullptr); }
  bool boolean(bool value) { return builder.add(value); }
  bool number_integer(number_integer_t value) { return builder.add(value); }
  bool number_unsigned(number_unsigned_t value) { return builder.add(value); }
  bool number_float(number_float_t value, const string_t& token) {
    if (is_integer_token(token.data(), token.data() + token.size())) return builder.add(json_integer(token));
    return builder.add(value);
  }
  bool string(string_t& value) { return builder.add(std::move(value)); }
  bool start_object(std::size_t) { return builder.open(true); }
  bool key(string_t& value) { return builder.key(std::move(value)); }
  bool end_object() { return builder.close(); }
  bool start_array(std::size_t) { return builder.open(false); }
  bool end_array() { return builder.close(); }
};

// The exact check: the type of the top-level value, nothing built.
struct ExactCheckingHandler : LibraryEvents<ExactCheckingHandler>, TopLevelType {
  using LibraryEvents::LibraryEvents;

  bool null() { return seen(Json::value_t::null); }
  bool boolean(bool) { return seen(Json::value_t::boolean); }
  bool number_integer(number_integer_t) { return seen(Json::value_t::number_integer); }
  bool number_unsigned(number_unsigned_t) { return seen(Json::value_t::number_unsigned); }
  bool number_float(number_float_t, const string_t& token) {
    const bool integer = is_integer_token(token.data(), token.data() + token.size());
    return seen(integer ? Json::value_t::binary : Json::value_t::number_float);
  }
  bool string(string_t&) { return seen(Json::value_t::string); }
  bool start_object(std::size_t) { return seen(Json::value_t::object); }
  bool key(string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return seen(Json::value_t::array); }
  bool end_array() { return true; }
};

template <class Handler, class Stream = rapidjson::MemoryStream>
bool read_events(std::string_view text, Handler& handler) {
  rapidjson::Reader reader;
  Stream stream(text.data(), text.size());
  return !reader.Parse<kReaderFlags>(stream, handler).IsError();
}

// RapidJSON's MemoryStream, with blanks skipped in runs. Over a text the
// reader may destroy (kRelease), the whole pages it has passed go back to the
// system as it goes, so a file's text and the value built from it are not
// both held whole. The reader copies what it keeps (texts, numbers) and never
// looks back.
template <bool kRelease>
class TextStream {
 public:
  using Ch = char;

  TextStream(const char* data, std::size_t size) : begin_(data), src_(data), end_(data + size) {
    page_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    released_ = round_up(reinterpret_cast<std::uintptr_t>(data));
    next_ = src_ + kStep;
  }

  Ch Peek() const { return src_ == end_ ? '\0' : *src_; }
  Ch Take() {
    if (src_ == end_) return '\0';
    if (kRelease && src_ >= next_) release();
    return *src_++;
  }
  std::size_t Tell() const { return static_cast<std::size_t>(src_ - begin_); }

  // Past the white space at the reader (" ", "\n", "\r", "\t"): texts
  // written with indentation are a third blanks.
  void SkipWhitespace() {
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    // Most calls find a token at once, or after one blank.
    if (src_ == end_ || !blank(*src_)) return;
    const char* p = src_ + 1;
    if (p == end_ || !blank(*p)) {
      src_ = p;
      if (kRelease && src_ >= next_) release();
      return;
    }
#ifdef __SSE2__
    const __m128i space = _mm_set1_epi8(' '), newline = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'),
                  tab = _mm_set1_epi8('\t');
    while (end_ - p >= 16) {
      const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const __m128i blanks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, space), _mm_cmpeq_epi8(chunk, newline)),
                                         _mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, tab)));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(blanks));
      if (mask != 0xFFFF) {
        p += std::countr_one(mask);
        break;
      }
      p += 16;
    }
#endif
    while (p != end_ && blank(*p)) ++p;
    src_ = p;
    if (kRelease && src_ >= next_) release();
  }

  // Output and encoding detection are never used for reading.
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  std::size_t PutEnd(Ch*) { return 0; }
  const Ch* Peek4() const { return nullptr; }

 private:
  static constexpr std::size_t kStep = std::size_t{1} << 20;

  std::uintptr_t round_up(std::uintptr_t address) const { return (address + page_ - 1) / page_ * page_; }

  // Whole pages from the last release up to a page behind the reader.
  void release() {
    const std::uintptr_t behind = reinterpret_cast<std::uintptr_t>(src_) - page_;
    const std::uintptr_t upto = behind / page_ * page_;
    if (upto > released_) {
      ::madvise(reinterpret_cast<void*>(released_), upto - released_, MADV_DONTNEED);
      released_ = upto;
    }
    next_ = src_ + kStep;
  }

  const char* begin_;
  const char* src_;
  const char* end_;
  const char* next_;
  std::size_t page_;
  std::uintptr_t released_;
};

using ReleasingStream = TextStream<true>;
using KeepingStream = TextStream<false>;

}  // namespace
}  // namespace corvix::support

namespace rapidjson {
template <>
inline void SkipWhitespace(::corvix::support::ReleasingStream& is) {
  is.SkipWhitespace();
}
template <>
inline void SkipWhitespace(::corvix::support::KeepingStream& is) {
  is.SkipWhitespace();
}
}  // namespace rapidjson

namespace corvix::support {

Json parse_json_text(std::string_view text, int max_depth) {
  if (fast_pass_applies(text)) {
    TreeBuilder builder(max_depth);
    BuildingHandler handler{builder};
    if (read_events<BuildingHandler, KeepingStream>(text, handler)) return builder.take();
  }
  check_before_parsing(text, max_depth);
  TreeBuilder builder(max_depth);
  ExactBuildingHandler(text, builder).parse();
  return builder.take();
}

Json read_json_file(const std::filesystem::path& path, int max_depth) {
  std::string text = read_file_bytes(path);
  if (fast_pass_applies(text)) {
    TreeBuilder builder(max_depth);
    BuildingHandler handler{builder};
    // Past this point `text` is gone, page by page.
    if (read_events<BuildingHandler, ReleasingStream>(text, handler)) return builder.take();
    // The fast pass refused it: read the file again for the exact path, which
    // names the fault (or reads what only it accepts).
    text = read_file_bytes(path);
  }
  return parse_json_text(text, max_depth);
}

Json::value_t check_json_text(std::string_view text, int max_depth) {
  if (fast_pass_applies(text)) {
    CheckingHandler handler(max_depth);
    if (read_events<CheckingHandler, KeepingStream>(text, handler)) return *handler.top;
  }
  check_before_parsing(text, max_depth);
  ExactCheckingHandler handler(text);
  handler.parse();
  return *handler.top;
}

}  // namespace corvix::support
