// A reader of the start tags of an HTML document, for pulling links and
// similar attributes out of a page without building a document tree.
//
// The reader follows the tokenizer of the HTML standard where it matters for
// that: tag and attribute names are lower-cased (ASCII letters only, as HTML
// does), character references in attribute values are resolved (named,
// decimal and hexadecimal, with the standard's rules for a name that is not
// ended by ";"), and nothing inside a comment, a "<!...>" or "<?...>"
// declaration, or the raw text of script, style, xmp, iframe, noembed,
// noframes, textarea, title and plaintext is taken for a tag. A tag cut off
// by the end of the text is not reported. Unlike the standard, repeated
// attributes are all kept, in document order, so the caller decides which one
// wins.
//
// Not thread-safe; a reader is cheap, make one per document.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvix::support {

struct HtmlAttribute {
  std::string name;                  // lower-cased
  std::optional<std::string> value;  // references resolved; nothing when written without "="
  bool operator==(const HtmlAttribute&) const = default;
};

class HtmlTagReader {
 public:
  HtmlTagReader() = default;
  virtual ~HtmlTagReader() = default;
  HtmlTagReader(const HtmlTagReader&) = delete;
  HtmlTagReader& operator=(const HtmlTagReader&) = delete;

  // Reads `html` as a complete document (UTF-8 text) and calls
  // handle_starttag() for every start tag, self-closing ones included, in
  // document order.
  void feed(std::string_view html);

 protected:
  // Called once per start tag with its lower-cased name and its attributes
  // in document order.
  virtual void handle_starttag(const std::string& tag, const std::vector<HtmlAttribute>& attrs) = 0;
};

// An attribute value with its character references resolved by the rules
// that HTML applies inside attribute values.
std::string resolve_attribute_references(std::string_view value);

}  // namespace corvix::support
