// The loopback test HTTP server and the temporary home folder of the HTTP
// tests, built into the Cloud Storage test programs too: the Cloud Storage
// and token fakes run on them.
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/http/support/TestHome.cpp"
