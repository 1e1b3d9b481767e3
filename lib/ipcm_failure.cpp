/* SPDX-License-Identifier: MIT */
/*
 * The failure record: which call the calling thread's last failed operation
 * failed on, so that a caller tells a failed open from a refused request or
 * from the library's own refusal whatever the result's value.
 */
#include "ipcm.h"
#include "ipcm_private.h"

namespace
{

/* Written only on failure paths; a successful operation never touches it. */
constinit thread_local IpcmFailure last_failure = {IPCM_CALL_NONE, 0};

} // namespace

void ipcm_note_failure(int call, int err)
{
	last_failure = {call, err};
}

extern "C" {

IpcmFailure ipcm_last_failure(void)
{
	return last_failure;
}

} /* extern "C" */
