#pragma once
// The Dropbox application's client identifier in the program's scrambled
// hex form, supplied with the build as the compile definition
// KIV_DROPBOX_CLIENT_ID ("" without one). Nothing in these programs uses
// it: a Dropbox target's secret is a long-lived access token.
#include <string>

#ifndef KIV_DROPBOX_CLIENT_ID
#define KIV_DROPBOX_CLIENT_ID ""
#endif

class DropboxConstants {
 public:
  DropboxConstants() = delete;
  static std::string clientId() { return KIV_DROPBOX_CLIENT_ID; }
};
