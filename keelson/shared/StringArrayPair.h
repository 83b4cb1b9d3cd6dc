#pragma once
// A text paired with a list of texts, both fixed at construction.
#include <string>
#include <utility>
#include <vector>

class StringArrayPair {
 public:
  StringArrayPair(std::string left, std::vector<std::string> right)
      : left_(std::move(left)), right_(std::move(right)) {}

  const std::string& left() const { return left_; }
  const std::vector<std::string>& right() const { return right_; }

 private:
  const std::string left_;
  const std::vector<std::string> right_;
};
