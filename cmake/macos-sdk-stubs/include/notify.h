/* Stand-in for the SDK's <notify.h>: the part of the notify(3) API c-ares'
 * resolver-change watcher calls (declarations from the notify(3) manual page;
 * the functions are in libSystem). */
#ifndef NETCHECK_STUB_NOTIFY_H
#define NETCHECK_STUB_NOTIFY_H

#include <stdint.h>

#define NOTIFY_STATUS_OK 0

#ifdef __cplusplus
extern "C" {
#endif

uint32_t notify_register_file_descriptor(const char *name, int *notify_fd, int flags,
                                         int *out_token);
uint32_t notify_cancel(int token);

#ifdef __cplusplus
}
#endif

#endif
