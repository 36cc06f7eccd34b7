#pragma once
// Random (version 4) UUIDs.
#include <string>

namespace qavo::ids {

// A fresh random UUID in its 36-character lower-case hyphenated form
// ("xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", y one of 8, 9, a, b). Any thread
// may call it.
std::string uuid_v4();

}  // namespace qavo::ids
