#include "thread.h"

int start_worker_thread(pthread_t *thread, void *(*entry)(void *), void *argument)
{
    pthread_attr_t attributes;
    int rc = pthread_attr_init(&attributes);
    if (rc != 0)
        return rc;
    rc = pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    if (rc == 0)
        rc = pthread_create(thread, &attributes, entry, argument);
    pthread_attr_destroy(&attributes);
    return rc;
}
