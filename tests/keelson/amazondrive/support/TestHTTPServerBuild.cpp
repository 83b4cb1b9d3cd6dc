// The loopback test HTTP server and the temporary home folder of the HTTP
// tests, built into the Amazon Drive test programs: the Amazon Drive fake
// runs on them.
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/http/support/TestHome.cpp"
