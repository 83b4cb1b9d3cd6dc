#pragma once
// The error domain of the Dropbox client (Dropbox::errorDomain()).
inline constexpr const char* kDropboxErrorDomain = "DropboxErrorDomain";
