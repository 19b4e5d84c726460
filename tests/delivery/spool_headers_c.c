/* spool_headers_c.c - the spool header compiles as C, like every header the libraries publish.
 * Nothing here runs. */
#include "delivery/spool.h"

int spoolHeaderCompilesAsC(void);

int spoolHeaderCompilesAsC(void)
{
    Spool spool = {0};
    SpoolEntry entry = {0};
    spool.owner = "Alerts";
    spoolPass(&spool, 0, 0, 0);
    spoolRelease(&entry);
    return (int)spoolPending(0);
}
