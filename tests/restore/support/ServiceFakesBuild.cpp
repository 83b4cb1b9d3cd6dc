// The loopback HTTP server and the Graph and Dropbox fakes it runs, built
// into the restore test programs for the end-to-end restores from them.
#include "keelson/dropbox/support/DropboxFake.cpp"
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/onedrive/support/GraphFake.cpp"
