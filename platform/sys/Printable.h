#pragma once

#include <string>
#include <string_view>

// Text from outside (file names, the contents of a model's or tokenizer's files, a hub's answers) made safe to
// put in a message: on a terminal a control character can clear the screen, set the title or hide what follows,
// and a NUL cuts the message wherever it is passed on as a C string.
namespace platform::sys {

enum class Escape {
    controls,           // control characters (and DEL), for text that stands alone in a message
    controlsAndQuotes,  // backslashes and double quotes too, for text placed between quotes, so it cannot end them
};

// `text` with each byte `escape` names written as \xNN (upper-case hex); every other byte, UTF-8 included, kept.
std::string printable(std::string_view text, Escape escape = Escape::controlsAndQuotes);

}  // namespace platform::sys
