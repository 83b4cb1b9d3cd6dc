#pragma once
// The application's OAuth client identifier with the Microsoft identity
// platform, in the program's scrambled hex form (kivEncodedString; turned
// back with kivDecodedString() at the moment of use). It belongs to the
// application's registration and is supplied with the build as the
// compile definition KIV_MSGRAPH_CLIENT_ID (72 hex characters); a build
// without one has none (""), and so has the registered redirect address,
// KIV_MSGRAPH_REDIRECT_URI. The client secret comes from EncodedSecrets.
#include <string>

#ifndef KIV_MSGRAPH_CLIENT_ID
#define KIV_MSGRAPH_CLIENT_ID ""
#endif
#ifndef KIV_MSGRAPH_REDIRECT_URI
#define KIV_MSGRAPH_REDIRECT_URI ""
#endif

class MSGraphConstants {
 public:
  MSGraphConstants() = delete;
  static std::string clientId() { return KIV_MSGRAPH_CLIENT_ID; }
  // The redirect address registered for the application (https, path
  // "/oauth"), in clear text.
  static std::string redirectURI() { return KIV_MSGRAPH_REDIRECT_URI; }
};
