#pragma once
// One attached disk image: the file behind it, and the device entry and
// mount point of its first mounted entity (both absent when no entity of
// the image is mounted). Made once, read-only.
//
// Linux stand-in: an attached image is a loop device with a backing file;
// its entities are the whole device ("/dev/loop0") and then its partitions
// ("/dev/loop0p1", …).
#include <optional>
#include <string>

class HDImage {
 public:
  HDImage(std::optional<std::string> device, std::optional<std::string> mountPoint, std::string imagePath)
      : device_(std::move(device)), mountPoint_(std::move(mountPoint)), imagePath_(std::move(imagePath)) {}

  const std::optional<std::string>& device() const { return device_; }
  const std::optional<std::string>& mountPoint() const { return mountPoint_; }
  const std::string& imagePath() const { return imagePath_; }

 private:
  const std::optional<std::string> device_;
  const std::optional<std::string> mountPoint_;
  const std::string imagePath_;
};
