/* SPDX-License-Identifier: MIT */
/*
 * CHECK(cond) for the test programs written in C: a failed condition is
 * reported on standard error with its place and counted in check_failures;
 * the program goes on and ends with check_status().
 */
#ifndef IPCM_TESTS_C_CHECK_H
#define IPCM_TESTS_C_CHECK_H

#include <stdio.h>

static int check_failures;

#define CHECK(cond)                                                                                \
	do {                                                                                       \
		if (!(cond)) {                                                                     \
			fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);   \
			check_failures++;                                                          \
		}                                                                                  \
	} while (0)

/* The exit status: 0 when every check held, else 1 after a count line. */
static inline int check_status(void)
{
	if (check_failures)
		fprintf(stderr, "%d check(s) failed\n", check_failures);
	return check_failures ? 1 : 0;
}

#endif /* IPCM_TESTS_C_CHECK_H */
