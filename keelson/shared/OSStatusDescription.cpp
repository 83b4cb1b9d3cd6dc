/*
 * Turns a status number into a fixed English sentence through one switch, and formats a number
 * that has no case into a short text that still carries the code.
 */
#include "keelson/shared/OSStatusDescription.h"

#include "keelson/shared/StringFormat.h"

std::string OSStatusDescription::descriptionForOSStatus(int32_t status) {
  switch (status) {
    case 0: return "The operation completed successfully.";
    case -35: return "No such volume";
    case -36: return "I/O error";
    case -37: return "Bad file name";
    case -43: return "File not found";
    case -60001: return "The set parameter is invalid.";
    case -60002: return "The authorization parameter is invalid.";
    case -60004: return "The authorizedRights parameter is invalid.";
    case -60005:
      return "The Security Server denied authorization for one or more requested rights. This "
             "error is also returned if there was no definition found in the policy database, or "
             "a definition could not be created.";
    case -60006: return "The user canceled the operation";
    case -60007:
      return "The Security Server denied authorization because no user interaction is allowed.";
    case -60008: return "An unrecognized internal error occurred.";
    case -60009:
      return "The Security Server denied externalization of the authorization reference.";
    case -60010:
      return "The Security Server denied internalization of the authorization reference.";
    case -60011: return "The flags parameter is invalid.";
    case -60031: return "The tool failed to execute.";
    case -60032: return "The attempt to execute the tool failed to return a success or an error code.";
    // Gaps in the numbering end up here too: -60003 gives "error -60003". The cast to long goes
    // with the `l` in the format; without that letter the formatter narrows the value to 32 bits.
    default: return stringWithFormat("error %ld", static_cast<long>(status));
  }
}
