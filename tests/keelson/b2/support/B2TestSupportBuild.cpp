// The loopback test HTTP server, the temporary home folder of the HTTP
// tests and the harness that runs retriever under the fake parent, built
// into the B2 test programs too: the B2 fake runs on the server, and the
// end-to-end restore runs through the harness.
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/http/support/TestHome.cpp"
#include "restore/support/RetrieverHarness.cpp"
