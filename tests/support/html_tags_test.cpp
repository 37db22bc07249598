/*
 * Checks HtmlTagReader, a base class that is fed HTML and calls the overridable handle_starttag
 * for each complete start tag, with a lower-cased name and its attributes. Recorder overrides that
 * hook to collect each tag as one line. The cases cover attribute syntax, places where tag-like
 * text must not be reported (comments, declarations, raw-text elements such as script), and
 * resolve_attribute_references, which decodes character references in attribute values.
 */
#include "corvix/support/html_tags.h"

#include <gtest/gtest.h>

namespace corvix::support {
namespace {

// Every start tag as "name a=v b" (a value-less attribute without "=").
class Recorder : public HtmlTagReader {
 public:
  std::vector<std::string> tags;

 protected:
  void handle_starttag(const std::string& tag, const std::vector<HtmlAttribute>& attrs) override {
    std::string line = tag;
    // An attribute with no value has an empty optional and prints bare; an empty value prints as
    // "name=".
    for (const auto& a : attrs) line += " " + a.name + (a.value ? "=" + *a.value : "");
    tags.push_back(line);
  }
};

// A fresh reader is made for each call, so no state carries over between cases.
std::vector<std::string> read(std::string_view html) {
  Recorder r;
  r.feed(html);
  return r.tags;
}

using Tags = std::vector<std::string>;

TEST(HtmlTags, NamesAreLowerCasedAndValuesKeptAsWritten) {
  EXPECT_EQ(read(R"(<A HREF="X.EXE" Data-Id='7' checked><IMG src=a.png/><br/>)"),
            (Tags{"a href=X.EXE data-id=7 checked", "img src=a.png/", "br"}));
  EXPECT_EQ(read("<a\nhref = \"x\"\tid=y >"), (Tags{"a href=x id=y"}));
  EXPECT_EQ(read(R"(<a href=x href=y>)"), (Tags{"a href=x href=y"}));  // repeats kept in order
  EXPECT_EQ(read(R"(<a href=>t</a><a href="">)"), (Tags{"a href=", "a href="}));
  // A '>' inside a quoted value does not end the tag.
  EXPECT_EQ(read(R"(<a title="1 > 0" href=x>)"), (Tags{"a title=1 > 0 href=x"}));
}

TEST(HtmlTags, NoTagsInCommentsDeclarationsOrRawText) {
  // Raw-text elements report their own start tag but nothing inside it until the matching end tag,
  // whose name is matched regardless of case. plaintext never ends, and an end tag's attributes
  // are skipped.
  const std::pair<std::string, Tags> cases[] = {
      {"<!-- <a href=x> --><b>", {"b"}},
      {"<!--> <a href=x> --><b>", {"a href=x", "b"}},  // "<!-->" is a whole comment
      {"<!-- a -- <i> --!><b>", {"b"}},
      {"<!-- never closed <a href=x>", {}},
      {"<!DOCTYPE html><?xml x?><![CDATA[<i>]]><b>", {"b"}},  // the CDATA section ends at its first ">"
      {"<script>if (a<b) document.write('<a href=x>')</script ><b>", {"script", "b"}},
      {"<SCRIPT>x='</scripts>'</Script><b>", {"script", "b"}},
      {"<style>a<i>{}</style><textarea><a href=x></textarea><title><i></title><b>",
       {"style", "textarea", "title", "b"}},
      {"<script><a href=x>", {"script"}},
      {"<plaintext><a href=x></plaintext><b>", {"plaintext"}},
      {"</a href='>'><b></><b>", {"b", "b"}},
      {"a < b <3 <a href=x", {}},  // a tag cut off by the end is not reported
      {"<noscript><a href=x></noscript>", {"noscript", "a href=x"}},
  };
  for (const auto& [html, expected] : cases) EXPECT_EQ(read(html), expected) << html;
}

TEST(HtmlTags, CharacterReferencesInAttributeValues) {
  // Zero, out-of-range and surrogate code points become U+FFFD. &#128; becomes the euro sign,
  // while &#x9d; stays U+009D, and a reference missing its final ';' still resolves.
  const std::pair<std::string, std::string> cases[] = {
      {"a&amp;b", "a&b"},
      {"https:&#x2F;&#X2f;x&#47;y", "https://x/y"},
      {"&lt;&gt;&quot;&apos;&#39;", "<>\"''"},
      {"&eacute;&eacute&NotEqualTilde;", "\u00e9\u00e9\u2242\u0338"},
      {"?a=1&copy=2&ampx", "?a=1&copy=2&ampx"},  // legacy name before "=" or an alphanumeric stays text
      {"&copy;x &copy x", "\u00a9x \u00a9 x"},
      {"&nosuch; & &# &#x; &", "&nosuch; & &# &#x; &"},
      {"&#0;&#x110000;&#xD800;&#128;&#x9d;&#65", "\ufffd\ufffd\ufffd\u20ac\u009dA"},
      {"&#99999999999999999999;", "\ufffd"},
  };
  for (const auto& [raw, expected] : cases) EXPECT_EQ(resolve_attribute_references(raw), expected) << raw;
  // References are resolved in both quoted and unquoted values before the reader reports them.
  EXPECT_EQ(read("<a href=\"x&amp;y\" title=a&lt;b>"), (Tags{"a href=x&y title=a<b"}));
}

}  // namespace
}  // namespace corvix::support
