#pragma once
// Names of the XML property-list document, shared by XMLPListWriter,
// XMLPListReader and XMLPlistParser.
//
//   <plist version="1.0">
//     <dict>
//       <key>name</key>
//       <string>text escaped twice</string>
//       <key>count</key>
//       <integer>3</integer>           "%qi"
//       <real>0.500000</real>           "%f"
//       <true/>  <false/>
//       <array> ... </array>
//     </dict>
//   </plist>
#include <libxml/parser.h>

#include <mutex>

namespace XMLPListFormat {

inline constexpr const char* kPList = "plist";
inline constexpr const char* kVersionAttribute = "version";
inline constexpr const char* kVersion = "1.0";
inline constexpr const char* kDict = "dict";
inline constexpr const char* kKey = "key";
inline constexpr const char* kArray = "array";
inline constexpr const char* kString = "string";
inline constexpr const char* kInteger = "integer";
inline constexpr const char* kReal = "real";
inline constexpr const char* kTrue = "true";
inline constexpr const char* kFalse = "false";

// Initialises libxml2 once per process before its first use by the
// property-list classes (its own initialisation is not safe against two
// threads starting it at once).
inline void initialiseXMLLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace XMLPListFormat
