#pragma once
// The target types, derived from a target's endpoint (Target::targetType).
// Neither form of the target record stores the number; other parts of the
// system compare these values. 2 and 3 are never produced.
#include <cstdint>

enum TargetType : int32_t {
  kTargetTypeAWS = 0,
  kTargetTypeSFTP = 1,
  kTargetTypeGoogleCloudStorage = 4,
  kTargetTypeS3Compatible = 5,
  kTargetTypeGoogleDrive = 6,
  kTargetTypeDropbox = 7,
  kTargetTypeOneDrive = 8,
  kTargetTypeAmazonDrive = 9,
  kTargetTypeKivPersonal = 10,
  kTargetTypeKivBusiness = 11,
  kTargetTypeLocal = 12,
  kTargetTypeB2 = 13,
  kTargetTypeWasabi = 14,
  kTargetTypeSharePoint = 15,
};
