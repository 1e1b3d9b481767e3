/* The application's status report: one text line to the companion core's
 * console (port 2). */
#ifndef REPORT_H
#define REPORT_H

#ifdef __cplusplus
extern "C" {
#endif

/* 0 when the line was sent; -1 without a driver or a buffer; otherwise the
 * send's negative result. */
int report_status(const char *line);

#ifdef __cplusplus
}
#endif

#endif
