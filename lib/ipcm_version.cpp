/* SPDX-License-Identifier: MIT */
/*
 * The library's version at run time, which may differ from the header that a
 * program was compiled with.
 */
#include "ipcm.h"

extern "C" const char *ipcm_version(void)
{
	return IPCM_VERSION_STRING;
}
