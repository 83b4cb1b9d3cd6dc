/*
 * Keeps one wait setting per thread. A scope saves the current setting, installs its own and puts
 * the saved one back when destroyed, so scopes must end in reverse order of creation.
 */
#include "keelson/shared/WaitScope.h"

namespace {

// Outside every scope: no listener and no bound.
thread_local WaitScope::Setting threadSetting;

}  // namespace

WaitScope::WaitScope(WaitListener* listener, double statusIntervalSeconds, double limitSeconds)
    : WaitScope(Setting{listener, statusIntervalSeconds, limitSeconds}) {}

WaitScope::WaitScope(const Setting& setting) : previous_(threadSetting) { threadSetting = setting; }

WaitScope::~WaitScope() { threadSetting = previous_; }

WaitScope::Setting WaitScope::current() { return threadSetting; }
