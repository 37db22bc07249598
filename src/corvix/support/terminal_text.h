// Text shown to people on a terminal. A message that a remote service or a
// file supplied, or a path, may hold control characters: an escape sequence
// could retitle or clear the terminal, move the cursor or fake output, and a
// bidirectional control could show the text around it in another order than
// it has. Shown through visible_controls() it prints as plain characters.
#pragma once

#include <string>
#include <string_view>

namespace corvix::support {

// `text` with every control character a terminal could act on written as
// "\x" and two lower-case hexadecimal digits of its code: C0 (U+0000 to
// U+001F) except tab and line feed, DEL (U+007F), C1 (U+0080 to U+009F),
// ESC among them ("\x1b", "\x7f", "\x9b"). A byte that is not part of valid
// UTF-8 is written the same way, so that no lone byte can act as a control
// either. The bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069) are written as "\u" and four lower-case
// hexadecimal digits ("\u202e"). Everything else, backslashes included,
// stays as it is.
std::string visible_controls(std::string_view text);

}  // namespace corvix::support
