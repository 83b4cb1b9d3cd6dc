/*
 * Looks up single fields in the stored JSON at the time of the call.
 */
#include "keelson/googlecloudstorage/GCSBucket.h"

#include "keelson/servicerequest/ServiceJSON.h"

std::optional<std::string> GCSBucket::name() const { return ServiceJSON::string(json_, {"name"}); }
std::optional<std::string> GCSBucket::storageClass() const { return ServiceJSON::string(json_, {"storageClass"}); }
