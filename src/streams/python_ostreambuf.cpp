#include "module/vantorix.h"
