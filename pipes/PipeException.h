#pragma once
// The error the pipe unit raises when it is used wrongly.

#include "rtl/Exception.h"

ZB_DECLARE_EXCEPTION(EPipeException, Exception);
