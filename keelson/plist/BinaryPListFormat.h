#pragma once
// The binary node format: a compact serialisation of a dictionary-node tree
// in the binary field encoding (big-endian; IntegerIO, StringIO, BooleanIO,
// DoubleIO). It is not the platform's binary property-list format.
//
//   document         = dictionary body of the root (no type number)
//   dictionary body  = UInt32 count N, then N x (String key, node)
//   node             = Int32 type number (PListNode::kType...), then:
//     1  integer     Int64
//     2  string      String (present flag 0 for an absent string)
//     4  Boolean     Boolean (one byte)
//     8  real        Double (a String holding "%f")
//     16 array       UInt32 count M, then M nodes
//     32 dictionary  dictionary body
//
// Shared by BinaryPListWriter and BinaryPListReader.
#include <cstdint>

namespace BinaryPListFormat {

// Largest entry or element count: one less than the largest UInt32.
inline constexpr uint32_t kMaxCount = 0xFFFFFFFEu;
// Deepest nesting of containers the reader follows; deeper documents are
// refused rather than exhausting the stack (the XML parser stops at the same
// depth).
inline constexpr int kMaxDepth = 256;

}  // namespace BinaryPListFormat
