// The loopback test HTTP server and the temporary home folder of the HTTP
// tests, built into the Graph test programs: the Graph fake runs on them.
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/http/support/TestHome.cpp"
