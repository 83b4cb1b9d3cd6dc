#pragma once
// The error domain of the Microsoft Graph client (MSGraph::errorDomain()).
inline constexpr const char* kMSGraphErrorDomain = "MSGraphErrorDomain";
