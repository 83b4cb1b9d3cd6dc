// The loopback HTTP server and the Graph, Dropbox and Amazon Drive fakes it runs, built
// into the restore test programs for the end-to-end restores from them.
#include "keelson/amazondrive/support/AmazonDriveFake.cpp"
#include "keelson/dropbox/support/DropboxFake.cpp"
#include "keelson/http/support/TestHTTPServer.cpp"
#include "keelson/onedrive/support/GraphFake.cpp"
