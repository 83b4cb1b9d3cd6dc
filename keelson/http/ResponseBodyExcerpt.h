#pragma once
// The text of a response body as log lines show it: line feeds and carriage
// returns removed, and at most kMaxLoggedBodyBytes of it (cut at a UTF-8
// character boundary), followed by " ... (N bytes in all)" when it was
// longer. A server's body may be megabytes; a log line never is.
#include <cstddef>
#include <string>

#include "keelson/shared/Data.h"

inline constexpr size_t kMaxLoggedBodyBytes = 2048;

std::string responseBodyExcerpt(const Data& body);
// The same bound for a text already taken from a body.
std::string responseTextExcerpt(const std::string& text);
