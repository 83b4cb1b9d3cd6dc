// The loopback test HTTP server and the temporary home folder of the HTTP
// tests, built into the request-core test programs too.
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/http/support/TestHome.cpp"
