#pragma once
// What the fuzz targets share: a private home folder for the process, log
// lines that are formatted at every level and then dropped, in-memory
// streams that do or do not know their length, and a check that ends the
// run when a parser breaks one of its own promises.
//
// Every target is one .cpp file that defines LLVMFuzzerTestOneInput (and,
// when it needs set-up, LLVMFuzzerInitialize). The same file links against
// libFuzzer in the fuzz build and against ReplayMain.cpp in the normal
// build, where CTest replays its corpus and regression inputs.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/shared/Data.h"

// Aborts with the message when `cond` is false, in both builds.
#define FUZZ_CHECK(cond)                                                          \
  do {                                                                            \
    if (!(cond)) fuzzsupport::checkFailed(#cond, __FILE__, __LINE__);             \
  } while (0)

namespace fuzzsupport {

[[noreturn]] void checkFailed(const char* what, const char* file, int line);

// Once per process: HOME becomes a fresh temporary folder (removed at exit),
// every log level is switched on and every line goes to a sink that drops
// it, so the formatting of each message runs without filling a disk.
void setUpProcess();
// The private home folder.
const std::string& home();
// Drops log lines again after something (VTLog's first use) has installed
// another sink.
void dropLogLines();

// The fuzz input as bytes.
inline Data bytes(const uint8_t* data, size_t size) { return Data(data, data + size); }

// A reader over bytes held in memory, which knows how many are left (as a
// blob or a downloaded file is read).
std::shared_ptr<BufferedInputStream> memoryReader(Data data);
// A reader that hands the bytes out but cannot tell how many are left (as a
// pipe or a network body is read).
std::shared_ptr<BufferedInputStream> pipeReader(Data data);

// Writes the bytes to a file (created or replaced), making its folders;
// aborts when that fails.
void writeFile(const std::string& path, const Data& data);

}  // namespace fuzzsupport
