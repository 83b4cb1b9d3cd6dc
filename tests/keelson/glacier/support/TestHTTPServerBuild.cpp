// The loopback test HTTP server and the temporary home folder of the HTTP
// tests, built into the vault tests too: the service fakes run on them.
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/http/support/TestHome.cpp"
