// What the host program asks the module about its store, through the one
// query function that the module exports for hosts (vorel_host_status).
#pragma once

#include <string>

#include "session.h"
#include "vorel.h"

// The module's status; false when the loaded library does not export the
// query (status then holds no items).
bool module_status(const Session &session, vorel_status *status);
// Whether an item of that name is stored.
bool item_stored(const Session &session, const std::string &name);
