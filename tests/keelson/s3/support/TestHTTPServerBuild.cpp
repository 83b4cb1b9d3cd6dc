// The loopback test HTTP server and the temporary home folder of the HTTP
// tests, built into the S3 test programs too: the scripted S3 fakes of
// these tests run on them.
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/http/support/TestHome.cpp"
