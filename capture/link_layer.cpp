#include "link_layer.h"
