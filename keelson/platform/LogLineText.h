#pragma once
// The form in which a text is written to a log (the log files and the system
// log): one line, whatever the text holds. Line feed, carriage return and
// tab are written as "\n", "\r" and "\t", the other C0 control characters
// and DEL as "\x" with two lowercase hexadecimal digits (ESC as "\x1b", NUL
// as "\x00"). The C1 control characters U+0080 to U+009F and the line and
// paragraph separators U+2028 and U+2029, in UTF-8, are written as "\u"
// with four lowercase hexadecimal digits ("\u0085", "\u2028"): terminals
// take some of them for escape sequences, and viewers break lines at NEL
// and at the separators. Every other byte, printable ASCII (the backslash
// among it), other UTF-8 and bytes that are not UTF-8 alike, stays as it
// is: no text can break a line, and printable texts keep their exact form.
// A text with nothing to escape comes back unchanged.
//
// Thread-safe; no state.
#include <string>
#include <string_view>

std::string logLineText(std::string_view text);
