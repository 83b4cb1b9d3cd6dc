#pragma once
// The backup schedule carried inside every storage target. No program of the
// system acts on it: it is read, carried and written unchanged (the meaning
// of the values is the desktop application's).
//
// A plain value; copyable; any thread once built.
#include <cstdint>
#include <memory>
#include <optional>

#include "keelson/io/BufferedInputStream.h"
#include "keelson/io/BufferedOutputStream.h"
#include "keelson/shared/Data.h"
#include "keelson/shared/Error.h"

class DictNode;

class TargetSchedule {
 public:
  // The stored value of dataValidationIntervalHours that the field
  // constructor and the plist reader put in place of 0.
  static constexpr uint32_t kDefaultDataValidationIntervalHours = 1440;

  // type 0, every 1 hour at minute 0, hour 0, budget every 720 hours,
  // validation every 1440 hours, no pause window.
  static TargetSchedule withDefaults();
  // A dataValidationIntervalHours of 0 is stored as 1440.
  TargetSchedule(uint32_t type, uint32_t numberOfHours, uint32_t minutesAfterHour,
                 uint32_t backupHour, uint32_t budgetEnforcementIntervalHours,
                 uint32_t dataValidationIntervalHours, bool pauseDuringWindow,
                 uint32_t pauseFromHour, uint32_t pauseToHour);
  // From the plist form; an absent key reads as 0 or NO, and no dictionary
  // at all as all zeros (validation 1440 as above).
  static TargetSchedule withPlist(const DictNode* plist);
  // From the stream form; values are taken unchanged. Nothing with the
  // field reader's error when a field fails.
  static std::optional<TargetSchedule> withBufferedInputStream(BufferedInputStream& in,
                                                               Error* error);

  // Keys in order: "dataVersion" (1), "type", "numberOfHours",
  // "minutesAfterHour", "backupHour", "budgetEnforcementIntervalHours",
  // "dataValidationIntervalHours", "pauseDuringWindow", "pauseFromHour",
  // "pauseToHour".
  std::shared_ptr<DictNode> toPlist() const;
  // Stream form: UInt32 1 (version), the six UInt32 values, Boolean
  // pauseDuringWindow, UInt32 pauseFromHour, UInt32 pauseToHour.
  bool writeTo(BufferedOutputStream& out, Error* error) const;
  void writeTo(Data& data) const;

  uint32_t type() const { return type_; }
  uint32_t numberOfHours() const { return numberOfHours_; }
  uint32_t minutesAfterHour() const { return minutesAfterHour_; }
  uint32_t backupHour() const { return backupHour_; }
  uint32_t budgetEnforcementIntervalHours() const { return budgetEnforcementIntervalHours_; }
  uint32_t dataValidationIntervalHours() const { return dataValidationIntervalHours_; }
  bool pauseDuringWindow() const { return pauseDuringWindow_; }
  uint32_t pauseFromHour() const { return pauseFromHour_; }
  uint32_t pauseToHour() const { return pauseToHour_; }

  // All nine fields equal.
  bool isEqualToTargetSchedule(const TargetSchedule& other) const;
  bool operator==(const TargetSchedule& other) const { return isEqualToTargetSchedule(other); }
  // Built from type, numberOfHours, backupHour and
  // budgetEnforcementIntervalHours, so equal schedules hash alike.
  size_t hash() const;

 private:
  TargetSchedule() = default;

  uint32_t type_ = 0;
  uint32_t numberOfHours_ = 0;
  uint32_t minutesAfterHour_ = 0;
  uint32_t backupHour_ = 0;
  uint32_t budgetEnforcementIntervalHours_ = 0;
  uint32_t dataValidationIntervalHours_ = 0;
  bool pauseDuringWindow_ = false;
  uint32_t pauseFromHour_ = 0;
  uint32_t pauseToHour_ = 0;
};
