// The one-line texts a failure is told with: every error line the program shows is made here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kelvaro {

// `text` fit for one line of the view: control characters (below blank, and DEL) dropped, since
// they would break the line or act on a terminal the text is pasted into. Library messages may
// quote names that hold any byte, so every outside text passes through here.
std::string OneLineText(std::string_view text);

// The line shown for a failure: "Ошибка: " and the reason, made one line.
std::string ErrorLine(std::string_view reason);

// `pattern` with each "{}" replaced by the next of `values`: the program's texts keep their
// words in one piece whatever language puts the values where.
std::string FilledText(std::string_view pattern, std::initializer_list<std::string> values);

}  // namespace kelvaro
