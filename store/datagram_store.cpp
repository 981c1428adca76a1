#include "datagram_store.h"
