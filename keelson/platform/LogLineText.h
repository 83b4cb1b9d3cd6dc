#pragma once
// The form in which a text is written to a log (the log files and the system
// log): one line, whatever the text holds. Line feed, carriage return and
// tab are written as "\n", "\r" and "\t", the other C0 control characters
// and DEL as "\x" with two lowercase hexadecimal digits (ESC as "\x1b", NUL
// as "\x00"). Every other byte, printable ASCII (the backslash among them)
// and UTF-8 alike, stays as it is: no text can break a line, and printable
// texts keep their exact form.
// A text with nothing to escape comes back unchanged.
//
// Thread-safe; no state.
#include <string>
#include <string_view>

std::string logLineText(std::string_view text);
