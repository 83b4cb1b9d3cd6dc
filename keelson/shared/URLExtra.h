#pragma once
// Adding a user name to a URL and removing it. Both rebuild the URL from its
// scheme, host, port and path (as written), dropping query and fragment.
// Stateless; any thread.
#include <optional>
#include <string>

#include "keelson/shared/URL.h"

// "<scheme>://<user>@<host>[:<port>]<path>", the user name percent-encoded
// for the user part of a URL (any user name and password of `url` are
// replaced). Nothing when the result does not parse as a URL.
std::optional<URL> urlByAddingUser(const URL& url, const std::string& user);

// `url` itself when it has no user name, else
// "<scheme>://<host>[:<port>]<path>". Nothing when the result does not parse.
std::optional<URL> urlByRemovingUser(const URL& url);
