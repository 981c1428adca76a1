#include "capture_file.h"
