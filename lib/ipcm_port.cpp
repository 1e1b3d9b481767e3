#include "ipcm.h"
