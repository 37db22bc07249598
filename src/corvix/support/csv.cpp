/*
 * Splits one line into fields with a four-state machine. A comma ends a field except inside
 * quotes, and quote handling depends on whether the field opened with one.
 */
#include "corvix/support/csv.h"

namespace corvix::support {

std::vector<std::string> parse_csv_record(std::string_view line) {
  std::vector<std::string> fields;
  if (line.empty()) return fields;
  enum class State { kFieldStart, kUnquoted, kQuoted, kQuoteInQuoted };
  State state = State::kFieldStart;
  std::string field;
  for (const char c : line) {
    switch (state) {
      case State::kFieldStart:
        if (c == '"') {
          state = State::kQuoted;
        } else if (c == ',') {
          fields.push_back(std::move(field));
          field.clear();
        } else {
          field += c;
          state = State::kUnquoted;
        }
        break;
      case State::kUnquoted:
        if (c == ',') {
          fields.push_back(std::move(field));
          field.clear();
          state = State::kFieldStart;
        } else {
          field += c;
        }
        break;
      case State::kQuoted:
        if (c == '"') state = State::kQuoteInQuoted;
        else field += c;
        break;
      // After a quote inside a quoted field, a second quote is kept as a literal one and a comma
      // ends the field. Anything else is kept and the field goes on unquoted, so "ab"c gives abc.
      case State::kQuoteInQuoted:
        if (c == '"') {
          field += '"';
          state = State::kQuoted;
        } else if (c == ',') {
          fields.push_back(std::move(field));
          field.clear();
          state = State::kFieldStart;
        } else {
          field += c;
          state = State::kUnquoted;
        }
        break;
    }
  }
  // The last field is always pushed, so "a," yields two fields, and a quoted field that is never
  // closed ends here with the rest of the line.
  fields.push_back(std::move(field));
  return fields;
}

}  // namespace corvix::support
