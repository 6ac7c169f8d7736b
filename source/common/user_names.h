// The name of a user, from the system's name service. Kept in a file of its
// own so that a statically linked program, which has no name service and
// never calls this, does not link it.
#pragma once

#include <sys/types.h>

#include <string>

// The user's name, or "" when the name service knows none.
std::string sUserNameOf(uid_t uiUid);
