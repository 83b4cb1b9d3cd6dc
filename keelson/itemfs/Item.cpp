/*
 * Formats five of an Item's nine fields as one line of log text.
 */
#include "keelson/itemfs/Item.h"

#include "keelson/shared/StringFormat.h"

std::string Item::description() const {
  return stringWithFormat("<Item: name=%@,id=%@,parent=%@,isDir=%@,fileSize=%qu>", name_, itemId_,
                          parentId_, isDirectory_ ? "YES" : "NO", fileSize_);
}
