/*
 * Carries the nine schedule values between memory, a property-list dictionary and a byte stream.
 * The stream form holds no field names, so its reader and writer must handle the fields in the
 * same order, with the version number first. The dictionary path builds its result through the
 * field constructor, which replaces a validation interval of 0, while the stream path fills a
 * zeroed object directly and keeps a 0 as it is.
 */
#include "keelson/targets/TargetSchedule.h"

#include "keelson/io/BooleanIO.h"
#include "keelson/io/IntegerIO.h"
#include "keelson/plist/BooleanNode.h"
#include "keelson/plist/DictNode.h"
#include "keelson/plist/IntegerNode.h"

namespace {

constexpr uint32_t kStreamVersion = 1;

// Negative numbers are not refused: the cast wraps them, so a stored -1 comes back as 4294967295.
uint32_t uint32ForKey(const DictNode* plist, const char* key) {
  if (!plist) return 0;
  auto node = plist->integerNodeForKey(key);
  return node ? static_cast<uint32_t>(node->intValue()) : 0;
}

// A missing key and a stored false give the same answer, so a caller cannot tell them apart.
bool boolForKey(const DictNode* plist, const char* key) {
  if (!plist) return false;
  auto node = plist->booleanNodeForKey(key);
  return node && node->booleanValue();
}

}  // namespace

TargetSchedule TargetSchedule::withDefaults() {
  return TargetSchedule(0, 1, 0, 0, 720, kDefaultDataValidationIntervalHours, false, 0, 0);
}

// The validation interval is the one value adjusted: 0 becomes 1440, while 24 stays 24. No other
// value is range-checked, so an hour of 99 would be kept.
TargetSchedule::TargetSchedule(uint32_t type, uint32_t numberOfHours, uint32_t minutesAfterHour,
                               uint32_t backupHour, uint32_t budgetEnforcementIntervalHours,
                               uint32_t dataValidationIntervalHours, bool pauseDuringWindow,
                               uint32_t pauseFromHour, uint32_t pauseToHour)
    : type_(type),
      numberOfHours_(numberOfHours),
      minutesAfterHour_(minutesAfterHour),
      backupHour_(backupHour),
      budgetEnforcementIntervalHours_(budgetEnforcementIntervalHours),
      dataValidationIntervalHours_(dataValidationIntervalHours == 0
                                       ? kDefaultDataValidationIntervalHours
                                       : dataValidationIntervalHours),
      pauseDuringWindow_(pauseDuringWindow),
      pauseFromHour_(pauseFromHour),
      pauseToHour_(pauseToHour) {}

// "dataVersion" is not looked at, so a dictionary of any version is read by the same keys. A
// schedule that came from a stream with validation interval 0 does not survive a trip through this
// form unchanged, because it returns with 1440.
TargetSchedule TargetSchedule::withPlist(const DictNode* plist) {
  return TargetSchedule(uint32ForKey(plist, "type"), uint32ForKey(plist, "numberOfHours"),
                        uint32ForKey(plist, "minutesAfterHour"), uint32ForKey(plist, "backupHour"),
                        uint32ForKey(plist, "budgetEnforcementIntervalHours"),
                        uint32ForKey(plist, "dataValidationIntervalHours"),
                        boolForKey(plist, "pauseDuringWindow"), uint32ForKey(plist, "pauseFromHour"),
                        uint32ForKey(plist, "pauseToHour"));
}

std::optional<TargetSchedule> TargetSchedule::withBufferedInputStream(BufferedInputStream& in,
                                                                      Error* error) {
  // Starting from the private default constructor bypasses the replacement of 0, so writing the
  // result again gives the values that were read.
  TargetSchedule s;
  uint32_t version = 0;
  // The chain stops at the first field that fails, leaving that reader's error in place. The order
  // must mirror writeTo. The version is read to move past it, but its value is not compared with
  // anything.
  if (!IntegerIO::readUInt32(&version, in, error) || !IntegerIO::readUInt32(&s.type_, in, error) ||
      !IntegerIO::readUInt32(&s.numberOfHours_, in, error) ||
      !IntegerIO::readUInt32(&s.minutesAfterHour_, in, error) ||
      !IntegerIO::readUInt32(&s.backupHour_, in, error) ||
      !IntegerIO::readUInt32(&s.budgetEnforcementIntervalHours_, in, error) ||
      !IntegerIO::readUInt32(&s.dataValidationIntervalHours_, in, error) ||
      !BooleanIO::read(&s.pauseDuringWindow_, in, error) ||
      !IntegerIO::readUInt32(&s.pauseFromHour_, in, error) ||
      !IntegerIO::readUInt32(&s.pauseToHour_, in, error)) {
    return std::nullopt;
  }
  return s;
}

std::shared_ptr<DictNode> TargetSchedule::toPlist() const {
  auto plist = std::make_shared<DictNode>();
  plist->putInt(1, "dataVersion");
  // The unsigned values go in as 64-bit integers because the upper half of their range, such as
  // 4294967295, does not fit a signed 32-bit one.
  plist->putLongLong(type_, "type");
  plist->putLongLong(numberOfHours_, "numberOfHours");
  plist->putLongLong(minutesAfterHour_, "minutesAfterHour");
  plist->putLongLong(backupHour_, "backupHour");
  plist->putLongLong(budgetEnforcementIntervalHours_, "budgetEnforcementIntervalHours");
  plist->putLongLong(dataValidationIntervalHours_, "dataValidationIntervalHours");
  plist->putBoolean(pauseDuringWindow_, "pauseDuringWindow");
  plist->putLongLong(pauseFromHour_, "pauseFromHour");
  plist->putLongLong(pauseToHour_, "pauseToHour");
  return plist;
}

bool TargetSchedule::writeTo(BufferedOutputStream& out, Error* error) const {
  // Encoding into memory first lets both overloads share one field order and leaves a single write
  // that can fail.
  Data data;
  writeTo(data);
  return out.writeFully(data.data(), data.size(), error);
}

// A field added, dropped or moved here needs the same change in withBufferedInputStream, or later
// fields are read from the wrong bytes.
void TargetSchedule::writeTo(Data& data) const {
  IntegerIO::writeUInt32(kStreamVersion, data);
  IntegerIO::writeUInt32(type_, data);
  IntegerIO::writeUInt32(numberOfHours_, data);
  IntegerIO::writeUInt32(minutesAfterHour_, data);
  IntegerIO::writeUInt32(backupHour_, data);
  IntegerIO::writeUInt32(budgetEnforcementIntervalHours_, data);
  IntegerIO::writeUInt32(dataValidationIntervalHours_, data);
  BooleanIO::write(pauseDuringWindow_, data);
  IntegerIO::writeUInt32(pauseFromHour_, data);
  IntegerIO::writeUInt32(pauseToHour_, data);
}

bool TargetSchedule::isEqualToTargetSchedule(const TargetSchedule& o) const {
  return type_ == o.type_ && numberOfHours_ == o.numberOfHours_ &&
         minutesAfterHour_ == o.minutesAfterHour_ && backupHour_ == o.backupHour_ &&
         budgetEnforcementIntervalHours_ == o.budgetEnforcementIntervalHours_ &&
         dataValidationIntervalHours_ == o.dataValidationIntervalHours_ &&
         pauseDuringWindow_ == o.pauseDuringWindow_ && pauseFromHour_ == o.pauseFromHour_ &&
         pauseToHour_ == o.pauseToHour_;
}

// Fields left out here only cause collisions, which equality then resolves. The defaults (type 0,
// 1 hour, backup hour 0, budget 720) go 0, 1, 31, then 31 * 31 + 720 = 1681.
size_t TargetSchedule::hash() const {
  size_t h = type_;
  h = h * 31 + numberOfHours_;
  h = h * 31 + backupHour_;
  h = h * 31 + budgetEnforcementIntervalHours_;
  return h;
}
