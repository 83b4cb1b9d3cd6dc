#pragma once
// Byte data: a plain vector of bytes. Ownership and copying are those of
// std::vector; an empty vector is empty data (there is no separate "absent"
// data: callers that need one use std::optional<Data>).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using Data = std::vector<uint8_t>;

inline Data dataFromString(std::string_view s) { return Data(s.begin(), s.end()); }
inline std::string stringFromData(const Data& d) { return std::string(d.begin(), d.end()); }
