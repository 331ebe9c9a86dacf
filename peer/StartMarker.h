#pragma once
// Makes the application's start visible to whoever started it.

#include "peer/PeerOptions.h"

// Appends "<pid> <executable path>\r\n" to the marker file and sets the
// started event, as far as the options ask for them.
void AnnounceStart(const TPeerOptions& options);
