#include "live_capture.h"
